// One real start of the network layer over the POSIX TCP transport on 198.18.0.1 (the sandbox's
// address): GlobalInit, two I/O threads that join, take transport buffers through IOSlice, poll
// for a while and clear, then GlobalClear. It runs in a fresh child process: the transport's
// context and the IOSlice allocator are process-wide, and sub-queue ids are never reused.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/buffer/ioslice.h"
#include "network/global_init.h"
#include "network/thread_init.h"

namespace zumet::vorn::network {
namespace {

constexpr int kIoThreads = 2;
constexpr uint32_t kIoDepth = 256;
// Above workers x io_depth x (meta block + raw buffer) = 2 x 256 x 17,152 bytes.
constexpr uint64_t kProxyBytes = 32 << 20;

// Exits with 0 when everything held, else with the number of the first failed step (named on
// standard error).
[[noreturn]] void StartPollAndClear() {
    const auto fail = [](int step, const char* what, int code) {
        std::fprintf(stderr, "step %d failed: %s: %d\n", step, what, code);
        std::exit(step);
    };
    InitNetOption option;
    option.data_network_addr = "198.18.0.1";
    option.data_network_type = "kernel-tcp";
    option.max_io_worker_num = kIoThreads;
    option.data_crc_method = "sample";
    option.domains = {{QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, 0, kIoDepth}};
    option.tcp_mem = kProxyBytes;
    if (const int code = GlobalInit(option).Code(); code != 0) {
        fail(1, "GlobalInit", code);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kIoThreads; ++i) {
        threads.emplace_back([&] {
            const int sub_queue = GetTlsSubQueueId();
            if (const int code = ThreadLocalInit({sub_queue, {QX_SERVICE_CLIENT}}).Code();
                code != 0) {
                std::fprintf(stderr, "ThreadLocalInit: %d\n", code);
                failures += 1;
                return;
            }
            {
                // A block of registered memory from the thread's buffer domain.
                common::IOSlice data;
                data.append(std::string(64 << 10, 'v'));
                if (data.size() != 64u << 10) {
                    failures += 1;
                }
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (std::chrono::steady_clock::now() < until) {
                if (PollCompletion(static_cast<uint16_t>(sub_queue), QX_SERVICE_CLIENT,
                                   QX_CHANNEL_PRIORITY_NORMAL, 64) < 0) {
                    failures += 1;
                }
            }
            ThreadLocalClear();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (failures != 0) {
        fail(2, "I/O threads", failures);
    }
    GlobalClear();
    std::exit(0);
}

TEST(PosixStartDeathTest, TwoIoThreadsPollAndClear) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StartPollAndClear(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zumet::vorn::network
