// CPU lists: the parser's table of texts, refused ranges and broken invariants; the global
// list's hand-out, also across threads; pinning of the calling thread; the process mask.
#include "common/affinity_list.h"

#include <pthread.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock/log_capture.h"

namespace zumet::vorn::common::affinity_list {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<int> Iota(int first, int last) {
    std::vector<int> cpus;
    for (int cpu = first; cpu <= last; ++cpu) {
        cpus.push_back(cpu);
    }
    return cpus;
}

// The CPUs the calling thread may run on.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(0, sched_getaffinity(0, sizeof(set), &set));
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

class AffinityListTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetCPUs(); }
    void TearDown() override { ResetCPUs(); }
};

TEST(ParseCPURangeString, TableOfTexts) {
    struct Case {
        const char* text;
        std::vector<int> cpus;
    };
    const int nprocs = get_nprocs();
    const Case cases[] = {
        {"", {}},
        {"   \t", {}},
        {"7", {7}},
        {" 7 ", {7}},
        {"[7]", {7}},
        {"[]", {}},
        {"7a", {}},
        {"-7", {}},
        {"[0, 2,4]", {0, 2, 4}},
        {"[1,2,2]", {1, 2, 2}},
        {"[ 3 , 4 ]", {3, 4}},
        {"[1:3,5]", {1, 5}},  // a comma makes it an array; "1:3" reads as 1
        {"[-1,3]", {-1, 3}},  // array elements are signed
        {"[2:5]", {2, 3, 4, 5}},
        {"[0:3]", {0, 1, 2, 3}},
        {"[:2]", {0, 1, 2}},
        {"[ 1 : 3 ]", {1, 2, 3}},
        {"[0:8:2]", {0, 2, 4, 6, 8}},
        {"[0:8:]", Iota(0, 8)},
        {"[5:2]", {}},
        {"[1:2:3:4]", {}},
        {"[4:]", Iota(4, nprocs)},  // the end is the processor count itself
        {"[0:1023]", Iota(0, 1023)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_THAT(ParseCPURangeString(c.text), ElementsAreArray(c.cpus));
    }
}

TEST(ParseCPURangeString, RefusesBadElementsAndUnboundedRanges) {
    struct Case {
        const char* text;
        bool out_of_range;  // else invalid_argument
    };
    const Case cases[] = {
        {"[1,x]", false},          {"[1,,2]", false},    {"[x:3]", false},
        {"[1:5:0]", false},        {"[1:5:-1]", false},  {"[0:1024]", false},
        {"[0:2000000000]", false}, {"[-5000:3]", false}, {"[0:99999999999]", true},
        {"99999999999", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.out_of_range) {
            EXPECT_THROW(ParseCPURangeString(c.text), std::out_of_range);
        } else {
            EXPECT_THROW(ParseCPURangeString(c.text), std::invalid_argument);
        }
    }
}

// A failed ASSERTION prints its condition on standard output; the child sends it to standard
// error, where the death test looks for it.
#define EXPECT_ASSERTION_FAILS(statement, condition_text) \
    EXPECT_DEATH(                                         \
        {                                                 \
            ::dup2(STDERR_FILENO, STDOUT_FILENO);         \
            statement;                                    \
        },                                                \
        HasSubstr(condition_text))

TEST(ParseCPURangeStringDeathTest, BracketFormsAssertTheirInvariants) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<int> cpus;
    EXPECT_ASSERTION_FAILS(ParseNumberArrayString("", &cpus), "!cpu_range.empty() && cpu_list");
    EXPECT_ASSERTION_FAILS(ParseNumberRangeString("[1:2]", nullptr),
                           "!cpu_range.empty() && cpu_list");
    EXPECT_ASSERTION_FAILS(ParseNumberRangeString("[5]", &cpus), "strs.size() >= 2");
}

TEST(ParseNumberArrayString, ReplacesTheOutputList) {
    std::vector<int> cpus = {9, 9, 9};
    ParseNumberArrayString("[1,2]", &cpus);
    EXPECT_THAT(cpus, ElementsAre(1, 2));
}

TEST_F(AffinityListTest, HandsOutEachCpuOnceUntilRestarted) {
    EXPECT_EQ(-1, SelectOneCPU());
    InitCPUs(std::vector<int>{5, 6});
    EXPECT_EQ(5, SelectOneCPU());
    EXPECT_EQ(6, SelectOneCPU());
    EXPECT_EQ(-1, SelectOneCPU());
    EXPECT_EQ(-1, SelectOneCPU());

    InitCPUs(std::vector<int>{});  // changes nothing
    EXPECT_EQ(-1, SelectOneCPU());
    InitCPUs(std::vector<int>{9});  // the list is filled once: only the hand-out restarts
    EXPECT_EQ(5, SelectOneCPU());
    EXPECT_EQ(6, SelectOneCPU());
    EXPECT_EQ(-1, SelectOneCPU());

    ResetCPUs();
    InitCPUs(std::string("[2:3]"));
    EXPECT_EQ(2, SelectOneCPU());
    EXPECT_EQ(3, SelectOneCPU());
}

TEST_F(AffinityListTest, TextThatDoesNotParseIsLoggedAndChangesNothing) {
    InitCPUs(std::vector<int>{4});
    {
        testing::LogCapture log;
        InitCPUs(std::string("[1,x]"));
        EXPECT_THAT(log.Text(), HasSubstr("parse cpu range string: \"[1,x]\" failed: "));
    }
    EXPECT_EQ(4, SelectOneCPU());
    ResetCPUs();
    InitCPUs(std::string("[0:5:0]"));
    EXPECT_EQ(-1, SelectOneCPU());
}

TEST_F(AffinityListTest, ConcurrentHandOutGivesEveryPositionToOneThread) {
    InitCPUs(Iota(0, 999));
    constexpr int kThreads = 8;
    std::vector<std::vector<int>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&taken, t] {
            for (int cpu = SelectOneCPU(); cpu != -1; cpu = SelectOneCPU()) {
                taken[t].push_back(cpu);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<int> all;
    for (const std::vector<int>& cpus : taken) {
        all.insert(all.end(), cpus.begin(), cpus.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(Iota(0, 999), all);
}

TEST_F(AffinityListTest, SetSelfAffinityPinsTheThreadToTheNextCpu) {
    const std::vector<int> allowed = AllowedCpus();
    ASSERT_FALSE(allowed.empty());
    const int cpu = allowed.back();
    InitCPUs(std::vector<int>{cpu});
    std::thread([cpu] {
        EXPECT_EQ(-1, GetSelfAffinity());
        EXPECT_EQ(cpu, SetSelfAffinity(false));
        EXPECT_EQ(cpu, GetSelfAffinity());
        EXPECT_THAT(AllowedCpus(), ElementsAre(cpu));
        // Already pinned: the list is not consulted (it has nothing left).
        EXPECT_EQ(cpu, SetSelfAffinity(false));
        // Forced: the list is consulted and has nothing left.
        EXPECT_EQ(-1, SetSelfAffinity(true));
        EXPECT_EQ(-1, GetSelfAffinity());
    }).join();
    EXPECT_EQ(-1, GetSelfAffinity());  // per thread
}

TEST_F(AffinityListTest, SetSelfAffinityRefusesCpusOutsideTheMachine) {
    const int beyond = static_cast<int>(std::thread::hardware_concurrency());
    InitCPUs(std::vector<int>{beyond, -3});
    std::thread([beyond] {
        const std::vector<int> before = AllowedCpus();
        testing::LogCapture log;
        EXPECT_EQ(-1, SetSelfAffinity(false));
        EXPECT_THAT(log.Text(), HasSubstr("select cpu=" + std::to_string(beyond) +
                                          " not in system, hardware_concurrency: " +
                                          std::to_string(beyond) + "."));
        EXPECT_EQ(-1, SetSelfAffinity(false));
        EXPECT_THAT(log.Text(), HasSubstr("select cpu=-3 not in system"));
        EXPECT_EQ(-1, GetSelfAffinity());
        EXPECT_EQ(before, AllowedCpus());
    }).join();
}

// Runs SetProcessAffinity on a thread of its own (it changes the calling thread's mask) and
// returns the mask it leaves.
std::vector<int> MaskAfterSetProcessAffinity() {
    std::vector<int> after;
    std::thread([&after] {
        SetProcessAffinity();
        after = AllowedCpus();
    }).join();
    return after;
}

TEST_F(AffinityListTest, SetProcessAffinityKeepsTheProcessOffListedCpusAndCpusZeroAndOne) {
    const std::vector<int> allowed = AllowedCpus();
    if (allowed.size() < 4 || allowed[0] != 0 || allowed[1] != 1) {
        GTEST_SKIP() << "needs CPUs 0, 1 and two more";
    }
    // Listed: every allowed CPU from 2 on but the last: the last one is left.
    InitCPUs(std::vector<int>(allowed.begin() + 2, allowed.end() - 1));
    EXPECT_THAT(MaskAfterSetProcessAffinity(), ElementsAre(allowed.back()));

    // Listed: every allowed CPU from 2 on; removing 0 and 1 as well would leave none, so the
    // thread keeps CPUs 0 and 1.
    ResetCPUs();
    InitCPUs(std::vector<int>(allowed.begin() + 2, allowed.end()));
    EXPECT_THAT(MaskAfterSetProcessAffinity(), ElementsAre(0, 1));

    // Listed: everything: no step leaves a CPU, so the mask stays as it was.
    ResetCPUs();
    InitCPUs(allowed);
    EXPECT_EQ(allowed, MaskAfterSetProcessAffinity());

    // Nothing listed: only CPUs 0 and 1 go.
    ResetCPUs();
    EXPECT_EQ(std::vector<int>(allowed.begin() + 2, allowed.end()), MaskAfterSetProcessAffinity());
}

}  // namespace
}  // namespace zumet::vorn::common::affinity_list
