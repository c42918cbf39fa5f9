// ClientConfigs: defaults without a file, section precedence, refused files, one read per process.
#include "merix/client/client_configs.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/error_code.h"

namespace zumet::vorn::merix::client {
namespace {

// Constant-initialised, so no later static initialisation overwrites what the constructor function
// stores here. It stays false if any step of the setup fails, and the shared-instance test then
// skips itself rather than write into the host's /etc/vorn.
bool private_etc_vorn = false;

// Before main and before any thread exists (a mount namespace is per thread): this process gets
// /etc/vorn to itself, so the instance read from the default path meets no other test's file.
__attribute__((constructor(101))) void MountPrivateEtcVorn() {
    // The && chain stops at the first failure, so nothing is mounted unless unshare has given the
    // process its own mount namespace. The directory must already exist because tmpfs needs a
    // mount point. Remounting "/" as recursively private has to come before the tmpfs mount,
    // otherwise shared propagation could carry that mount back into the host's namespace.
    private_etc_vorn =
        ::geteuid() == 0 && ::access("/etc/vorn", F_OK) == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("vorn-merix-client-test-etc", "/etc/vorn", "tmpfs", 0, "mode=0755") == 0;
}

class ClientConfigsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkstemp replaces the trailing X characters in place; path_ can
        // only be taken from it afterwards.
        char name[] = "/tmp/merix_client_conf_XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = name;
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // The temporary stream is destroyed at the end of the statement, which flushes and closes it,
    // so a ClientConfigs built on the next line reads the whole text. Truncation lets a loop reuse
    // the same path for each case.
    void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

    std::string path_;
};

TEST_F(ClientConfigsTest, WithoutAFileEveryKeyKeepsItsDefault) {
    ClientConfigs configs("/nonexistent/vorn.conf");
    EXPECT_EQ(configs.read_result, 0);
    EXPECT_EQ(configs.options, store::cc::ChunkClientOptions::GetInstance());
    const common::Configs& c = *configs.configs;
    EXPECT_EQ(c.name, "merix_client");
    EXPECT_EQ(c.mrx_client_polling_count_cc, 10u);
    EXPECT_EQ(c.mrx_client_polling_count_wq, 10u);
    EXPECT_EQ(c.mrx_client_brpc_timeout_ms, 10000u);
    EXPECT_EQ(c.mrx_client_op_max_retry, 30u);
    EXPECT_EQ(c.mrx_client_op_retry_period_ms, 1000u);
    EXPECT_EQ(c.cma_seal_txn_timeout_ms, 3000u);
    EXPECT_EQ(c.mrx_client_max_append_io_size, 1048576u);
    EXPECT_EQ(c.mrx_client_max_list_count, 4096u);
    EXPECT_TRUE(c.mrx_client_use_backgroud_io);
    EXPECT_TRUE(c.cc_fc_use_rdma);
}

TEST_F(ClientConfigsTest, MerixClientSectionOverridesGlobalAndOtherSectionsAreIgnored) {
    // Three outcomes in one file: the retry limit is 5 in global but 7 in the client's own
    // section, so 7 wins; the timeout appears only in global, so 500 applies; 99 sits in a foreign
    // section, so the polling count stays 10.
    Write(
        "[global]\n"
        "mrx_client_op_max_retry = 5\n"
        "mrx_client_brpc_timeout_ms = 500\n"
        "[chunkclient]\n"
        "mrx_client_polling_count_cc = 99\n"
        "[merix_client]\n"
        "mrx_client_op_max_retry = 7\n"
        "mrx_client_use_backgroud_io = false\n");
    ClientConfigs configs(path_);
    EXPECT_EQ(configs.read_result, 0);
    EXPECT_EQ(configs.configs->mrx_client_op_max_retry, 7u);
    EXPECT_EQ(configs.configs->mrx_client_brpc_timeout_ms, 500u);
    EXPECT_EQ(configs.configs->mrx_client_polling_count_cc, 10u);
    EXPECT_FALSE(configs.configs->mrx_client_use_backgroud_io);
}

// A refused file changes nothing, not even the keys given before the refused line.
TEST_F(ClientConfigsTest, ARefusedFileKeepsEveryDefaultAndSaysWhy) {
    struct Case {
        const char* line;
        const char* named;  // what read_error must name besides the file
    };
    const Case cases[] = {
        {"mrx_client_max_append_io_size = 0", "mrx_client_max_append_io_size"},
        {"mrx_client_max_read_io_size = 0", "mrx_client_max_read_io_size"},
        {"mrx_client_max_list_count = -0", "mrx_client_max_list_count"},
        {"mrx_client_polling_count_wq = 0", "mrx_client_polling_count_wq"},
        {"mrx_client_heartbeat_timeout_ms = 0", "mrx_client_heartbeat_timeout_ms"},
        {"mrx_client_polling_count_cc = many", ""},
        {"[merix_client", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The valid limit of 3 comes before the refused line, so finding the default of 30 below
        // shows that a file is applied as a whole or not at all.
        Write(std::string("[merix_client]\nmrx_client_op_max_retry = 3\n") + c.line + "\n");
        ClientConfigs configs(path_);
        EXPECT_EQ(configs.read_result, error::kReadConfigFailed);
        EXPECT_NE(configs.read_error.find(path_), std::string::npos) << configs.read_error;
        EXPECT_NE(configs.read_error.find(c.named), std::string::npos) << configs.read_error;
        EXPECT_EQ(configs.configs->mrx_client_op_max_retry, 30u);
        EXPECT_EQ(configs.configs->mrx_client_max_append_io_size, 1048576u);
        EXPECT_EQ(configs.configs->mrx_client_polling_count_wq, 10u);
    }
}

// Relies on nothing in this process having called GetInstance earlier: the single read must happen
// after the file with the value 3 is written.
TEST(ClientConfigsInstance, IsReadOnceAndSharedByEveryThread) {
    if (!private_etc_vorn) {
        GTEST_SKIP() << "needs a private /etc/vorn (run inside the test sandbox)";
    }
    // Taken from a fresh Configs, so the test writes to the path its default names instead of
    // repeating it here.
    const std::string path = common::Configs("merix_client").config_file;
    std::ofstream(path, std::ios::trunc) << "[merix_client]\nmrx_client_polling_count_wq = 3\n";

    // Each thread writes only its own slot and the slots are read after both joins, so no lock is
    // needed.
    ClientConfigs* seen[2] = {};
    std::thread a([&] { seen[0] = ClientConfigs::GetInstance(); });
    std::thread b([&] { seen[1] = ClientConfigs::GetInstance(); });
    a.join();
    b.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0]->configs->mrx_client_polling_count_wq, 3u);

    // The file now says 4, yet the same pointer and the value 3 must come back, since a later call
    // does not read again.
    std::ofstream(path, std::ios::trunc) << "[merix_client]\nmrx_client_polling_count_wq = 4\n";
    EXPECT_EQ(ClientConfigs::GetInstance(), seen[0]);
    EXPECT_EQ(ClientConfigs::GetInstance()->configs->mrx_client_polling_count_wq, 3u);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace zumet::vorn::merix::client
