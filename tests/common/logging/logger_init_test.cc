// Logger::Init: the "global" configuration names the log settings file; once per process.
//
// The configuration file lies at the fixed path /etc/vorn/vorn.conf. So that no other test (nor
// the host) sees the files written here, each child mounts a private, empty /etc/vorn in a mount
// namespace of its own; where that is not permitted (not root, no /etc/vorn) the test is skipped.
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "test_files.h"
#include "vorn_log.h"

namespace zumet::vorn {
namespace {

using testing::ChildResult;
using testing::FilesIn;
using testing::LogFileCounter;
using testing::ReadFile;
using testing::RunInChild;
using testing::TempDir;
using testing::WriteFile;

constexpr int kNoPrivateEtc = 42;

// In the child: a private, empty /etc/vorn, or exit with kNoPrivateEtc.
void MountPrivateEtcVorn() {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("vorn-test-etc", "/etc/vorn", "tmpfs", 0, "mode=0755") != 0) {
        std::_Exit(kNoPrivateEtc);
    }
}

// Runs `body` in a child with a private /etc/vorn.
ChildResult RunWithPrivateEtc(const std::function<void()>& body) {
    return RunInChild([&] {
        MountPrivateEtcVorn();
        body();
    });
}

bool NoPrivateEtc(const ChildResult& child) {
    return WIFEXITED(child.status) && WEXITSTATUS(child.status) == kNoPrivateEtc;
}

std::string LogSettingsText(const std::filesystem::path& file_dir) {
    return "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\"" + file_dir.string() +
           "\"\nFormat=\"%Message%\"\n";
}

TEST(LoggerInit, GlobalConfigurationNamesTheSettingsFileAndInitRunsOnce) {
    TempDir dir;
    const auto settings = dir.path() / "log.conf";
    WriteFile(settings, LogSettingsText(dir.path() / "logs"));
    const ChildResult child = RunWithPrivateEtc([&] {
        // The process name "global" applies [global] only.
        WriteFile("/etc/vorn/vorn.conf", "[global]\nlog_config_file = " + settings.string() +
                                             "\n[vorn_fc]\nlog_config_file = /nowhere\n");
        Logger::Init(vorn_fc);
        CHANNEL_LOG(common_logger, info) << "first";
        // A second Init, even for another kind and another file, changes nothing.
        WriteFile("/etc/vorn/vorn.conf", "[global]\nlog_config_file = /nowhere\n");
        Logger::Init(vorn_cc);
        CHANNEL_LOG(common_logger, info) << "second";
    });
    if (NoPrivateEtc(child)) {
        GTEST_SKIP() << "no private /etc/vorn here (run the tests in scripts/sandbox.sh)";
    }
    ASSERT_TRUE(testing::ExitedNormally(child)) << child.err;
    const auto files = FilesIn(dir.path() / "logs");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(LogFileCounter(files[0].filename(), "vorn_fc", child.pid), 0) << files[0];
    const std::string log = ReadFile(files[0]);
    EXPECT_NE(log.find("] first\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] second\n"), std::string::npos) << log;
}

TEST(LoggerInit, DefaultsWithoutConfigurationFileAndRetryAfterAFailure) {
    TempDir dir;
    const ChildResult child = RunWithPrivateEtc([&] {
        // Neither file: the settings parser's error, and Init may be called again.
        try {
            Logger::Init(vorn_cc);
        } catch (const std::exception& e) {
            std::printf("%s\n", e.what());
        }
        // A configuration file that cannot be parsed: its reader's exception leaves Init.
        WriteFile("/etc/vorn/vorn.conf", "[global\n");
        try {
            Logger::Init(vorn_cc);
        } catch (const std::exception&) {
            std::printf("malformed configuration refused\n");
        }
        // No configuration file: the default /etc/vorn/vorn_log.conf.
        std::remove("/etc/vorn/vorn.conf");
        WriteFile("/etc/vorn/vorn_log.conf", LogSettingsText(dir.path() / "logs"));
        Logger::Init(vorn_cc);
        CHANNEL_LOG(chunkclient_logger, warning) << "after the retry";
    });
    if (NoPrivateEtc(child)) {
        GTEST_SKIP() << "no private /etc/vorn here (run the tests in scripts/sandbox.sh)";
    }
    ASSERT_TRUE(testing::ExitedNormally(child)) << child.err;
    EXPECT_EQ(child.out,
              "The input stream for parsing settings is not valid\n"
              "malformed configuration refused\n");
    const auto files = FilesIn(dir.path() / "logs");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(LogFileCounter(files[0].filename(), "vorn_cc", child.pid), 0) << files[0];
    EXPECT_NE(ReadFile(files[0]).find("] after the retry\n"), std::string::npos);
}

}  // namespace
}  // namespace zumet::vorn
