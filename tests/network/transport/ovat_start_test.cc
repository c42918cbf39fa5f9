// Start-up of the ovat TCP transport with DPDK's real environment and kwbuf on hugepages. One EAL
// and one kwbuf per process: every test runs as a ctest entry of its own (ovat_start_*), with the
// hugepages reserved for it.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "network/transport/api_lock.h"
#include "network/transport/context.h"
#include "network/transport/tcp/ovat_dpdk.h"
#include "network/transport/tcp/ovat_tcp_transport.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

namespace fs = std::filesystem;
using testing::kBaseMask;
using testing::kClient;
using testing::kOvatMask;
using testing::LogCapture;
using testing::Options;

// A configuration directory of the stack, removed afterwards.
class ConfDir {
  public:
    ConfDir() {
        char path[] = "/tmp/vorn_ovat_conf_XXXXXX";
        EXPECT_NE(mkdtemp(path), nullptr);
        path_ = path;
        qx_ovat_set_conf_dir(path_.c_str());
    }
    ~ConfDir() {
        qx_ovat_set_conf_dir(nullptr);
        fs::remove_all(path_);
    }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ + "/" + name) << text;
    }

  private:
    std::string path_;
};

// "[<cpu>]" for the first CPU this process may run on.
std::string FirstCpuList() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof(cpus), &cpus);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            return "[" + std::to_string(cpu) + "]";
        }
    }
    return "[0]";
}

// Hugepages of the default size in use by anyone, from /proc/meminfo.
long HugepagesInUse() {
    std::ifstream meminfo("/proc/meminfo");
    long total = -1;
    long free = -1;
    for (std::string key; meminfo >> key;) {
        if (key == "HugePages_Total:") {
            meminfo >> total;
        } else if (key == "HugePages_Free:") {
            meminfo >> free;
        }
    }
    return total - free;
}

bool HasLine(const LogCapture& log, const std::string& prefix) {
    for (const auto& line : log.Lines()) {
        if (line.text.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Without "zazur.conf" the transport fails with -1741 once DPDK's environment and kwbuf are up;
// the context runs on with POSIX TCP (-1759).
TEST(OvatStart, MissingZazurConfFailsAfterTheEalAndKwbufStarted) {
    ConfDir conf;
    conf.Write("eal_extra.conf", "--no-pci\n");
    std::string cpu = FirstCpuList();
    InitOptions options = Options(1, {kClient}, QX_TRANSPORT_OVAT_TCP | QX_TRANSPORT_POSIX_TCP);
    options.cpu = cpu.data();
    options.dpdk_init_flag = 1;
    const long before = HugepagesInUse();
    LogCapture log(QX_LOG_INFO);
    ASSERT_EQ(QxInit(&options, kBaseMask | kOvatMask), QX_E_NO_OVAT);

    // The EAL ran with the transport's list, kwbuf took 2 GiB (one device, no allow list).
    const std::string eal = "[DPDK EAL parameters] ovat --no-shconf -l " +
                            cpu.substr(1, cpu.size() - 2) + " --log-level=lib.eal:6";
    EXPECT_TRUE(HasLine(log, eal)) << eal;
    EXPECT_TRUE(qx_ovat_eal_running());
    EXPECT_GE(HugepagesInUse() - before, 1024);
    EXPECT_EQ(log.Count("Error initializing kwbuf.\n"), 0);
    EXPECT_EQ(log.Count("The configuration file of ovat is missing.\n"), 1);
    EXPECT_EQ(log.Count("Failed to init transport 2.\n"), 1);

    qx_ctx_t* ctx = get_qx_ctx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->transports[QX_TRANSPORT_TYPE_OVAT_TCP], nullptr);
    EXPECT_EQ(ctx->transport_mask, QX_TRANSPORT_POSIX_TCP);
    QxExit();
    EXPECT_EQ(get_qx_ctx(), nullptr);
}

}  // namespace
}  // namespace zumet::vorn::network
