// The workers' CPUs: the --cpu_set forms, the warnings, and the CPU each worker gets.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/store_tools/vorn_cc_flags.h"
#include "tools/store_tools/worker_runner.h"

namespace zumet::vorn::store {
namespace {

using ::testing::ElementsAreArray;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(GetIOThreadCPUs, TableOfCpuSets) {
    struct Case {
        const char* cpu_set;
        uint32_t threads;
        std::vector<int> cpus;
        const char* output;
    };
    // Lists shorter than the thread count still fill the vector but warn, so "2,3" with 4 threads
    // yields both CPUs. Zero threads or unbalanced brackets give an empty result silently, while a
    // bad number or a step of 0 also prints the reason.
    const Case cases[] = {
        {"2,3", 4, {2, 3}, "Warning: io thread cpu cnt 2 is smaller than io thread num 4\n"},
        {"2,3", 2, {2, 3}, ""},
        {"2", 4, {2}, "Warning: io thread cpu cnt 1 is smaller than io thread num 4\n"},
        {"[1:3]", 3, {1, 2, 3}, ""},
        {"1:3", 3, {1, 2, 3}, ""},
        {"[4]", 1, {4}, ""},
        {"", 4, {}, ""},
        {"2,3", 0, {}, ""},
        {"[1,2", 2, {}, ""},  // bracket not closed
        {"1,2]", 2, {}, ""},
        {"[1,[2]", 2, {}, ""},
        {"[]", 2, {}, ""},
        {"[1,x]", 2, {}, "Warning: invalid cpu list [1,x]: stoi\n"},
        {"[1:9:0]", 2, {}, "Warning: invalid cpu list [1:9:0]: cpu range step 0 is not positive\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpu_set);
        // The thread count reaches GetIOThreadCPUs through this flag, not an argument, so it must
        // be set before the call.
        FLAGS_thread_num = c.threads;
        std::vector<int> cpus;
        CaptureStdout();
        GetIOThreadCPUs(c.cpu_set, &cpus);
        EXPECT_EQ(c.output, GetCapturedStdout());
        EXPECT_THAT(cpus, ElementsAreArray(c.cpus));
    }
    // The flag is global to the process, so the last row's value would otherwise carry into later
    // tests.
    FLAGS_thread_num = 1;
}

TEST(WorkerCpu, RoundRobinOverTheListAndNeverCpuZero) {
    CaptureStdout();
    // An empty list means no CPU, reported as -1 without a warning.
    EXPECT_EQ(-1, WorkerCpu(0, {}, 8));
    EXPECT_EQ(2, WorkerCpu(0, {2, 3}, 8));
    EXPECT_EQ(3, WorkerCpu(1, {2, 3}, 8));
    // The index wraps by list size: 2 % 2 = 0 picks CPU 2 again.
    EXPECT_EQ(2, WorkerCpu(2, {2, 3}, 8));
    EXPECT_EQ(3, WorkerCpu(3, {2, 3}, 8));
    EXPECT_EQ("", GetCapturedStdout());

    CaptureStdout();
    EXPECT_EQ(-1, WorkerCpu(0, {0}, 8));
    // Worker 1 picks id 8, which equals the limit and is refused; the unpicked 0 adds no warning.
    EXPECT_EQ(-1, WorkerCpu(1, {0, 8}, 8));
    EXPECT_EQ(-1, WorkerCpu(0, {-2}, 8));
    EXPECT_EQ("Warning: invalid cpu id 0\nWarning: invalid cpu id 8\nWarning: invalid cpu id -2\n",
              GetCapturedStdout());
}

}  // namespace
}  // namespace zumet::vorn::store
