// The logger end to end: a settings file in a temporary directory, records in the log file with
// their heads, the file's name and permissions, rotation into a target directory, and the records
// still queued at a normal exit. Each test initialises the logger in a child process.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "test_files.h"
#include "vorn_log.h"

namespace zumet::vorn {
namespace {

using testing::ChildResult;
using testing::FilesIn;
using testing::LogFileCounter;
using testing::ModeOf;
using testing::ReadFile;
using testing::RunInChild;
using testing::TempDir;
using testing::WriteFile;

// No time stamp, so that lines can be compared exactly. The thread id, source position and
// function at the head of a record come in through %Message%.
constexpr const char* kFormat = "Format=\"[%Severity%] [%Channel%] %Message%\"\n";

// Writes <dir>/log.conf with a [Core] of Filter, FileDir and `extra`, and returns its path.
std::string WriteSettings(const TempDir& dir, const std::string& filter,
                          const std::filesystem::path& file_dir, const std::string& extra) {
    // The name is fixed, so a second call for the same directory reuses the path; the child that
    // read the earlier settings has ended by then.
    const auto path = dir.path() / "log.conf";
    WriteFile(path,
              "[Core]\nFilter=\"" + filter + "\"\nFileDir=\"" + file_dir.string() + "\"\n" + extra);
    return path.string();
}

// The size test must come first: for a text shorter than the ending the subtraction would wrap
// round and compare would throw out_of_range.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The line ends are dropped, a last line without one still counts, and an empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Set by LogSomeRecords in the child, which prints them for the parent.
int g_info_line = 0;
int g_limited_line = 0;
// Plain ints are enough for the two values written by the second thread, because they are read
// after join().
int g_thread_line = 0;
int g_thread_tid = 0;

// With the level at info this leaves 13 records: one info, one error, ten of the 25 limited
// warnings and one from the second thread. With the level at error just the network record is
// left.
void LogSomeRecords() {
    CHANNEL_LOG(common_logger, debug) << "below the level";
    // The two log statements must stay on the two lines right below this one, as the parent
    // expects the error record at g_info_line + 1. A line put between them would break the
    // expected heads.
    g_info_line = __LINE__ + 1;
    CHANNEL_LOG(common_logger, info) << "info on common " << 1 << ' ' << 2.5;
    CHANNEL_LOG(network_logger, error) << "error on network";
    for (int i = 0; i < 25; ++i) {
        // The site is reached 25 times with a maximum of 10 in 60 seconds, so i from 0 to 9 passes
        // and the other 15 are suppressed. Here too the statement must directly follow the
        // assignment.
        g_limited_line = __LINE__ + 1;
        CHANNEL_LOG_LIMITED(chunkclient_logger, warning, 60, 10) << "limited " << i;
    }
    std::thread([] {
        // The id belongs to the calling thread, so it has to be fetched in here. The join below
        // makes sure that this record is queued after the others and before the child's body
        // returns.
        g_thread_tid = common::sysutils::GetTid();
        g_thread_line = __LINE__ + 1;
        CHANNEL_LOG(merixclient_logger, info) << "from another thread";
    }).join();
}

TEST(LoggerFile, RecordsLandInTheNamedFileWithTheirHeads) {
    TempDir dir;
    // Neither of the two directory levels exists yet; the logger creates both, and their modes are
    // checked below.
    const auto file_dir = dir.path() / "logs" / "vorn";
    const std::string settings = WriteSettings(dir, "%Severity% >= info", file_dir, kFormat);
    const ChildResult child = RunInChild([&] {
        Logger::Initialize(settings, vorn_fc);
        std::printf("level=%d enabled=%d\n", Logger::GetCoreSeverityLvl(), Logger::Enabled());
        LogSomeRecords();
        std::printf("%d %d %d %d\n", g_info_line, g_limited_line, g_thread_line, g_thread_tid);
        // No flush: the records still queued are written by the stop at exit.
    });
    ASSERT_TRUE(testing::ExitedNormally(child))
        << "status " << child.status << " out " << child.out << " err " << child.err;
    std::istringstream out(child.out);
    std::string status_line;
    std::getline(out, status_line);
    // Boost's trivial levels count from trace as 0, so info is 2.
    EXPECT_EQ(status_line, "level=2 enabled=1");
    int info_line = 0;
    int limited_line = 0;
    int thread_line = 0;
    int thread_tid = 0;
    out >> info_line >> limited_line >> thread_line >> thread_tid;
    // The number stays 0 if the child's second line is missing or cannot be read, so this also
    // catches a failed extraction.
    ASSERT_GT(thread_tid, 0);
    EXPECT_NE(thread_tid, child.pid);

    const auto files = FilesIn(file_dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(LogFileCounter(files[0].filename(), "vorn_fc", child.pid), 0) << files[0];
    // Log files may hold samples of user data: owner and group only.
    EXPECT_EQ(ModeOf(files[0]) & 0037, 0u) << std::oct << ModeOf(files[0]);
    // The check above rules out write and execute for the group and everything for others; this
    // one requires read and write for the owner and read for the group.
    EXPECT_EQ(ModeOf(files[0]) & 0640, 0640u) << std::oct << ModeOf(files[0]);
    // Directories may be open to the group for reading and entering, as in 0750, but not for
    // writing, and not at all to others.
    EXPECT_EQ(ModeOf(file_dir) & 0027, 0u) << std::oct << ModeOf(file_dir);
    EXPECT_EQ(ModeOf(dir.path() / "logs") & 0027, 0u);

    const std::string pid = std::to_string(child.pid);
    // On the main thread the thread id is the process id, so the same head fits the records the
    // child logs there.
    const std::string head = "[" + pid + "] [logger_file_test.cc:";
    std::vector<std::string> expected{
        "[info] [common] " + head + std::to_string(info_line) +
            "] [LogSomeRecords()] info on common 1 2.5",
        "[error] [network] " + head + std::to_string(info_line + 1) +
            "] [LogSomeRecords()] error on network",
    };
    // The count in the prefix starts at 1 and the loop variable in the child at 0: the first line
    // ends in "[10/60:1] limited 0", the last in "[10/60:10] limited 9".
    for (int i = 1; i <= 10; ++i) {
        expected.push_back("[warning] [chunkclient] " + head + std::to_string(limited_line) +
                           "] [LogSomeRecords()] [10/60:" + std::to_string(i) + "] limited " +
                           std::to_string(i - 1));
    }
    // The other thread's record: its own thread id, the lambda's name.
    expected.push_back("[info] [merixclient] [" + std::to_string(thread_tid) +
                       "] [logger_file_test.cc:" + std::to_string(thread_line) +
                       "] [operator()()] from another thread");
    // Comparing the whole list checks the order as well, and that the debug record and the 15
    // suppressed warnings are absent.
    EXPECT_EQ(Lines(ReadFile(files[0])), expected);
}

TEST(LoggerFile, FilterAboveALevelAndDisabledLogging) {
    TempDir dir;
    {
        const std::string settings =
            WriteSettings(dir, "%Severity% > warning", dir.path() / "above", kFormat);
        const ChildResult child = RunInChild([&] {
            Logger::Initialize(settings, vorn_cc);
            std::printf("level=%d\n", Logger::GetCoreSeverityLvl());
            LogSomeRecords();
        });
        ASSERT_TRUE(testing::ExitedNormally(child))
            << "status " << child.status << " out " << child.out << " err " << child.err;
        // "> warning" is stored as the next level, error, which is 4.
        EXPECT_EQ(child.out, "level=4\n");
        const auto files = FilesIn(dir.path() / "above");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(LogFileCounter(files[0].filename(), "vorn_cc", child.pid), 0) << files[0];
        const auto lines = Lines(ReadFile(files[0]));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("error on network"), std::string::npos);
    }
    {
        // The filter lets every level through, so the switch alone must keep the records out.
        const std::string settings = WriteSettings(dir, "%Severity% >= trace", dir.path() / "off",
                                                   std::string(kFormat) + "DisableLogging=true\n");
        const ChildResult child = RunInChild([&] {
            Logger::Initialize(settings, vorn_cc);
            std::printf("enabled=%d\n", Logger::Enabled());
            LogSomeRecords();
        });
        ASSERT_TRUE(testing::ExitedNormally(child))
            << "status " << child.status << " out " << child.out << " err " << child.err;
        EXPECT_EQ(child.out, "enabled=0\n");
        // With logging disabled in the settings not even an empty file may appear.
        EXPECT_TRUE(FilesIn(dir.path() / "off").empty());
    }
}

TEST(LoggerFile, RotatedFilesMoveToTargetWithinItsLimits) {
    TempDir dir;
    const auto target = dir.path() / "archive";
    // Every record is about 60 bytes: a file holds two or three; the target keeps 600 bytes.
    const std::string settings =
        WriteSettings(dir, "info", dir.path() / "active",
                      "Format=\"%Message%\"\nRotationSize=150\nAutoFlush=true\nTarget=\"" +
                          target.string() + "\"\nMaxSize=600\n");
    const ChildResult child = RunInChild([&] {
        Logger::Initialize(settings, vorn_fc);
        // Forty records of about 60 bytes make about 2400 bytes, four times what the target may
        // keep, so older files have to be deleted along the way.
        for (int i = 0; i < 40; ++i) {
            CHANNEL_LOG(common_logger, info) << "record " << i;
        }
    });
    ASSERT_TRUE(testing::ExitedNormally(child))
        << "status " << child.status << " out " << child.out << " err " << child.err;

    // The active file is rotated into the target at exit as well.
    EXPECT_TRUE(FilesIn(dir.path() / "active").empty());
    const auto files = FilesIn(target);
    // At least two files show that rotation took place, and counters.front() below needs one.
    ASSERT_GE(files.size(), 2u);
    uintmax_t total = 0;
    std::vector<long> counters;
    for (const auto& file : files) {
        counters.push_back(LogFileCounter(file.filename(), "vorn_fc", child.pid));
        ASSERT_GE(counters.back(), 0) << file;
        total += std::filesystem::file_size(file);
        EXPECT_EQ(ModeOf(file) & 0037, 0u) << file;
    }
    EXPECT_LE(total, 600u);
    // The oldest files went; the newest holds the last record.
    std::sort(counters.begin(), counters.end());
    // The first file had counter 0, so a smallest counter above 0 means that it was deleted.
    EXPECT_GT(counters.front(), 0);
    bool last_found = false;
    for (const auto& file : files) {
        last_found |= ReadFile(file).find("record 39\n") != std::string::npos;
    }
    EXPECT_TRUE(last_found);
    EXPECT_EQ(ModeOf(target) & 0027, 0u);
}

// A link planted at a name the logger will choose (kind, process id, time and counter are all
// predictable) is never opened: the logger moves on to the next counter, and the link's target
// keeps its bytes and its mode.
TEST(LoggerFile, PlantedLinksAtFileNamesAreNeverOpened) {
    TempDir dir;
    const auto file_dir = dir.path() / "logs";
    const auto victim = dir.path() / "victim";
    // The mode 0604 set below is one the logger does not give its own files, so a change of mode
    // made through a link would show.
    WriteFile(victim, "keep me\n");
    ::chmod(victim.c_str(), 0604);
    // The directory has to exist before the links can be planted, and with 0750 the logger accepts
    // it.
    std::filesystem::create_directories(file_dir);
    ::chmod(file_dir.c_str(), 0750);
    const std::string settings = WriteSettings(dir, "info", file_dir, "Format=\"%Message%\"\n");
    const ChildResult child = RunInChild([&] {
        // Counters 0 to 2 for this second and the next few: whatever second the file opens in.
        const std::time_t now = std::time(nullptr);
        for (std::time_t t = now; t < now + 5; ++t) {
            std::tm local{};
            localtime_r(&t, &local);
            char stamp[32];
            std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
            for (int counter = 0; counter < 3; ++counter) {
                const std::string name = "vorn_cc_" + std::to_string(::getpid()) + "_" + stamp +
                                         "_" + std::to_string(counter) + ".log";
                std::filesystem::create_symlink(victim, file_dir / name);
            }
        }
        Logger::Initialize(settings, vorn_cc);
        CHANNEL_LOG(common_logger, info) << "written past the links";
    });
    ASSERT_TRUE(testing::ExitedNormally(child))
        << "status " << child.status << " out " << child.out << " err " << child.err;
    EXPECT_EQ(ReadFile(victim), "keep me\n");
    EXPECT_EQ(ModeOf(victim), 0604u);
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(file_dir)) {
        // The 15 links are still in the directory and are left out, so that the list holds just
        // what the logger created.
        if (!entry.is_symlink()) {
            logs.push_back(entry.path());
        }
    }
    ASSERT_EQ(logs.size(), 1u);
    // Counters 0, 1 and 2 are taken by links for the second in which the file is opened, so the
    // first free one is 3.
    EXPECT_EQ(LogFileCounter(logs[0].filename(), "vorn_cc", child.pid), 3) << logs[0];
    EXPECT_TRUE(EndsWith(ReadFile(logs[0]), "] written past the links\n")) << ReadFile(logs[0]);
    // Passing over the links is silent, and the directory itself was not refused.
    EXPECT_EQ(child.err, "");
}

// A log directory that others could fill with files or links, or that is no directory at all,
// is refused with one line on standard error and the records go to standard error; nothing is
// written anywhere else.
TEST(LoggerFile, UnsafeLogDirectoriesAreRefused) {
    struct Case {
        const char* what;
        // Prepares the directory (or what stands in its place) and returns its path.
        std::function<std::filesystem::path(const std::filesystem::path& base)> prepare;
        // A part of the refusal line that tells this cause from the others.
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a link to a directory",
         [](const std::filesystem::path& base) {
             std::filesystem::create_directories(base / "elsewhere");
             std::filesystem::create_symlink(base / "elsewhere", base / "logs");
             return base / "logs";
         },
         "it is a symbolic link"},
        {"the same link written with a trailing slash",
         [](const std::filesystem::path& base) {
             std::filesystem::create_directories(base / "elsewhere");
             std::filesystem::create_symlink(base / "elsewhere", base / "logs");
             // With a trailing slash the system follows the link even when asked about the link
             // itself, so the path would look like a plain directory unless the slash is dropped
             // before the check.
             return std::filesystem::path((base / "logs").string() + "/");
         },
         "it is a symbolic link"},
        {"a regular file",
         [](const std::filesystem::path& base) {
             WriteFile(base / "logs", "a file\n");
             return base / "logs";
         },
         "not a directory"},
        {"below a regular file",
         [](const std::filesystem::path& base) {
             WriteFile(base / "logs", "a file\n");
             return base / "logs" / "vorn";
         },
         "cannot create"},
        {"writable by the group",
         [](const std::filesystem::path& base) {
             // The mode is set in a second step because create_directories applies the umask,
             // which may remove the write bits this case depends on.
             std::filesystem::create_directories(base / "logs");
             ::chmod((base / "logs").c_str(), 0770);
             return base / "logs";
         },
         "writable by group or others"},
        {"writable by others",
         [](const std::filesystem::path& base) {
             // The group has no rights here, so the write bit for others must be enough for a
             // refusal.
             std::filesystem::create_directories(base / "logs");
             ::chmod((base / "logs").c_str(), 0707);
             return base / "logs";
         },
         "writable by group or others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Each case gets its own temporary directory, so the cases can all use the same names. The
        // preparation runs in the parent, before the fork.
        const std::filesystem::path file_dir = c.prepare(dir.path());
        const std::string settings =
            WriteSettings(dir, "info", file_dir, "Format=\"[%Severity%] %Message%\"\n");
        const ChildResult child = RunInChild([&] {
            Logger::Initialize(settings, vorn_cc);
            CHANNEL_LOG(common_logger, info) << "to standard error";
        });
        ASSERT_TRUE(testing::ExitedNormally(child))
            << "status " << child.status << " out " << child.out << " err " << child.err;
        const std::vector<std::string> lines = Lines(child.err);
        // One line for the refusal and one for the record: a second warning or a lost record would
        // fail here.
        ASSERT_EQ(lines.size(), 2u) << child.err;
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(lines[0].rfind("vorn log: log directory " + file_dir.string() + " refused: ", 0),
                  0u)
            << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("; logging to standard error"), std::string::npos) << lines[0];
        // The format from the settings still applies when the records go to standard error.
        EXPECT_EQ(lines[1].rfind("[info] [", 0), 0u) << lines[1];
        EXPECT_TRUE(EndsWith(lines[1], "] to standard error")) << lines[1];
        // For the two cases with a link this checks that nothing was written through it.
        EXPECT_TRUE(FilesIn(dir.path() / "elsewhere").empty());
    }
}

// Sticky, writable by all (as /tmp) is fine: nobody else may remove or rename what is there.
TEST(LoggerFile, StickyDirectoryWritableByAllIsAccepted) {
    TempDir dir;
    const auto file_dir = dir.path() / "shared";
    std::filesystem::create_directories(file_dir);
    ::chmod(file_dir.c_str(), 01777);
    const std::string settings = WriteSettings(dir, "info", file_dir, "Format=\"%Message%\"\n");
    const ChildResult child = RunInChild([&] {
        Logger::Initialize(settings, vorn_fc);
        CHANNEL_LOG(common_logger, info) << "in the file";
    });
    ASSERT_TRUE(testing::ExitedNormally(child)) << child.err;
    EXPECT_EQ(child.err, "");
    const auto files = FilesIn(file_dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(EndsWith(ReadFile(files[0]), "] in the file\n")) << ReadFile(files[0]);
}

// A directory of another user is refused even when this user may write into it (root may).
TEST(LoggerFile, DirectoryOfAnotherUserIsRefused) {
    TempDir dir;
    const auto file_dir = dir.path() / "theirs";
    std::filesystem::create_directories(file_dir);
    // Giving a directory away needs privileges, so for an ordinary user the test is skipped, not
    // failed.
    if (::chown(file_dir.c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "needs root (of the host's user namespace) to give a directory away";
    }
    const std::string settings = WriteSettings(dir, "info", file_dir, "Format=\"%Message%\"\n");
    const ChildResult child = RunInChild([&] {
        Logger::Initialize(settings, vorn_fc);
        CHANNEL_LOG(common_logger, info) << "to standard error";
    });
    ASSERT_TRUE(testing::ExitedNormally(child)) << child.err;
    const std::vector<std::string> lines = Lines(child.err);
    ASSERT_EQ(lines.size(), 2u) << child.err;
    // The uid is known, so the whole line can be compared. It must name the owner as the cause.
    EXPECT_EQ(lines[0], "vorn log: log directory " + file_dir.string() +
                            " refused: owned by uid 65534, not by this user; logging to standard "
                            "error");
    EXPECT_TRUE(EndsWith(lines[1], "] to standard error")) << lines[1];
    EXPECT_TRUE(FilesIn(file_dir).empty());
}

TEST(LoggerFile, SettingsThatFailToReadChangeNothing) {
    TempDir dir;
    // The filter and DisableLogging are valid and AutoFlush is not. If values were applied as they
    // are read, the level would be 4 and logging off by the time the error is thrown.
    const std::string settings =
        WriteSettings(dir, "%Severity% >= error", dir.path() / "logs",
                      std::string(kFormat) + "DisableLogging=1\nAutoFlush=maybe\n");
    const ChildResult child = RunInChild([&] {
        try {
            Logger::Initialize(settings, vorn_fc);
            std::printf("initialised\n");
        } catch (const std::exception& e) {
            std::printf("%s\n", e.what());
        }
        // Level 0, which is trace, and enabled are the values from before the failed call.
        std::printf("level=%d enabled=%d\n", Logger::GetCoreSeverityLvl(), Logger::Enabled());
        try {
            // A failed attempt does not block another one: this call gets as far as the file, and
            // a missing file is reported as a stream that cannot be read.
            Logger::Initialize((dir.path() / "missing.conf").string(), vorn_fc);
        } catch (const std::exception& e) {
            std::printf("%s\n", e.what());
        }
    });
    ASSERT_TRUE(testing::ExitedNormally(child))
        << "status " << child.status << " out " << child.out << " err " << child.err;
    EXPECT_EQ(child.out,
              "invalid value ofAutoFlush:maybe\nlevel=0 enabled=1\n"
              "The input stream for parsing settings is not valid\n");
    // The log directory must not be created before the settings have been read completely.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
}

TEST(GetTid, KernelThreadIdCachedPerThread) {
    // On Linux the main thread's id equals the process id.
    EXPECT_EQ(common::sysutils::GetTid(), ::getpid());  // the test's main thread
    EXPECT_EQ(common::sysutils::GetTid(), logger::GetSysTid());
    int other = 0;
    // The new thread must not get the value cached for the main thread. The result is read after
    // join(), so no further synchronisation is needed.
    std::thread([&] { other = common::sysutils::GetTid(); }).join();
    EXPECT_GT(other, 0);
    EXPECT_NE(other, common::sysutils::GetTid());
}

}  // namespace
}  // namespace zumet::vorn
