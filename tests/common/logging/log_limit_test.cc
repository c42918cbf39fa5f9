// The rate limiter: fixed windows per thread and per call site, driven by an injected clock.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/log_limit.h"
#include "vorn_log.h"

namespace zumet::vorn::common {
namespace {

int64_t g_now_s = 0;
int g_clock_reads = 0;
int64_t FakeClock() {
    ++g_clock_reads;
    return g_now_s;
}

constexpr const char* kFile = "/src/store/pool.cc";

class LogLimitRecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_now_s = 1000;
        g_clock_reads = 0;
    }

    // Returns the reported count when the statement passes, -1 when it is suppressed.
    int64_t Reach(int line, int64_t interval_s, uint64_t max_count, const char* file = kFile) {
        uint64_t count = 0;
        return recorder_.ShouldLimit(file, line, interval_s, max_count, &count)
                   ? -1
                   : static_cast<int64_t>(count);
    }

    LogLimitRecorder recorder_{&FakeClock};
};

TEST(MakeLimitStr, MaximumIntervalCountOrEmpty) {
    EXPECT_EQ(MakeLimitStr(0, 10, 3), "");
    EXPECT_EQ(MakeLimitStr(-5, 10, 3), "");
    EXPECT_EQ(MakeLimitStr(60, 20, 7), "[20/60:7]");
    EXPECT_EQ(MakeLimitStr(60, 10, 3), "[10/60:3]");
}

TEST_F(LogLimitRecorderTest, BurstThenNextWindowReportsTheWholeBurst) {
    for (int64_t i = 1; i <= 10; ++i) {
        EXPECT_EQ(Reach(7, 60, 10), i);
    }
    for (int i = 11; i <= 25; ++i) {
        EXPECT_EQ(Reach(7, 60, 10), -1) << "statement " << i;
    }
    g_now_s += 61;
    EXPECT_EQ(Reach(7, 60, 10), 26);
    EXPECT_EQ(Reach(7, 60, 10), 2);
}

TEST_F(LogLimitRecorderTest, WindowExpiresOnlyAfterMoreThanTheInterval) {
    EXPECT_EQ(Reach(7, 10, 1), 1);  // window starts at 1000
    g_now_s = 1010;                 // exactly the interval: the same window
    EXPECT_EQ(Reach(7, 10, 1), -1);
    g_now_s = 1011;
    EXPECT_EQ(Reach(7, 10, 1), 3);
    // Suppressed statements do not move the window: it started at 1011.
    g_now_s = 1021;
    EXPECT_EQ(Reach(7, 10, 1), -1);
    g_now_s = 1022;
    EXPECT_EQ(Reach(7, 10, 1), 3);
}

TEST_F(LogLimitRecorderTest, MaximumZeroPassesOnlyTheWindowOpener) {
    EXPECT_EQ(Reach(7, 1, 0), 1);
    EXPECT_EQ(Reach(7, 1, 0), -1);
    EXPECT_EQ(Reach(7, 1, 0), -1);
    g_now_s += 2;
    EXPECT_EQ(Reach(7, 1, 0), 4);
}

TEST_F(LogLimitRecorderTest, EarlyClockFallsIntoTheWindowStartingAtZero) {
    g_now_s = 5;  // shortly after boot: 5 - 0 is not above 10
    EXPECT_EQ(Reach(7, 10, 2), 1);
    EXPECT_EQ(Reach(7, 10, 2), 2);
    EXPECT_EQ(Reach(7, 10, 2), -1);
    g_now_s = 11;
    EXPECT_EQ(Reach(7, 10, 2), 4);
}

TEST_F(LogLimitRecorderTest, CallSitesAreCountedApart) {
    EXPECT_EQ(Reach(7, 60, 1), 1);
    EXPECT_EQ(Reach(7, 60, 1), -1);
    EXPECT_EQ(Reach(8, 60, 1), 1);                         // another line
    EXPECT_EQ(Reach(7, 60, 1, "/src/store/chunk.cc"), 1);  // another file
    // The same path text at another address (a header's __FILE__ in two translation units) is
    // the same call site.
    const std::string same_path(kFile);
    EXPECT_EQ(Reach(7, 60, 1, same_path.c_str()), -1);
}

TEST_F(LogLimitRecorderTest, ManySitesKeepTheirOwnWindows) {
    // More sites than the recent-site cache holds, reached in turns: none borrows another's entry.
    constexpr int kSites = 300;
    for (int round = 1; round <= 3; ++round) {
        for (int line = 1; line <= kSites; ++line) {
            EXPECT_EQ(Reach(line, 60, 2), round <= 2 ? round : -1) << "line " << line;
        }
    }
    g_now_s += 61;
    for (int line = kSites; line >= 1; --line) {
        EXPECT_EQ(Reach(line, 60, 2), 4) << "line " << line;
    }
}

TEST_F(LogLimitRecorderTest, UnlimitedStatementIsNeitherCountedNorTimed) {
    uint64_t count = 99;
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(recorder_.ShouldLimit(kFile, 7, 0, 0, &count));
        EXPECT_FALSE(recorder_.ShouldLimit(kFile, 7, -5, 0, &count));
    }
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(g_clock_reads, 0);
    EXPECT_FALSE(LogShouldLimit(kFile, 7, 0, 0, &count));
    EXPECT_EQ(count, 99u);
}

TEST(LogShouldLimit, EachThreadHasItsOwnWindow) {
    constexpr int kReached = 5;
    constexpr uint64_t kMax = 3;
    const auto reach_site = [] {
        std::vector<int64_t> counts;
        for (int i = 0; i < kReached; ++i) {
            uint64_t count = 0;
            counts.push_back(LogShouldLimit(__FILE__, 4242, 3600, kMax, &count)
                                 ? -1
                                 : static_cast<int64_t>(count));
        }
        return counts;
    };
    const std::vector<int64_t> expected{1, 2, 3, -1, -1};
    std::vector<int64_t> first;
    std::vector<int64_t> second;
    std::thread a([&] { first = reach_site(); });
    a.join();
    std::thread b([&] { second = reach_site(); });
    b.join();
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    EXPECT_EQ(reach_site(), expected);  // and the test's own thread
}

TEST(LogLimitRecorder, DefaultClockIsMonotonicWholeSeconds) {
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const int64_t now = LogLimitRecorder::GetTimeS();
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(now, before.tv_sec);
    EXPECT_LE(now, after.tv_sec);
}

}  // namespace
}  // namespace zumet::vorn::common
