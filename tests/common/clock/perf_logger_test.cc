/*
 * Checks a logger that owns a range of point ids given as a first id and a count, and creates its
 * points only when something is recorded. The tests drive it through recording, timing from a
 * start stamp and counting events, then read the points back through Find, which gives null until
 * the first accepted sample.
 */
#include "common/perf_logger.h"

#include <csignal>

#include <gtest/gtest.h>

namespace zumet::vorn::common {
namespace {

TEST(PerfLogger, PointsExistFromTheFirstSampleOn) {
    PerfLogger logger("worker", 10, 30);
    EXPECT_EQ(logger.name(), "worker");
    EXPECT_TRUE(logger.enabled());
    EXPECT_EQ(logger.Find(10), nullptr);
    logger.RecordSince(12, 0);  // a start never stamped records nothing
    EXPECT_EQ(logger.Find(12), nullptr);

    // One sample brings the whole range 10 to 39 into being, so ids 10 and 39 exist with zero
    // counts while 9 and 40 stay null.
    logger.Record(12, 5000);
    ASSERT_NE(logger.Find(12), nullptr);
    EXPECT_EQ(logger.Find(12)->count, 1u);
    EXPECT_EQ(logger.Find(12)->total, 5000u);
    EXPECT_EQ(logger.Find(12)->buckets[5000], 1u);
    EXPECT_EQ(logger.Find(10)->count, 0u);
    EXPECT_EQ(logger.Find(39)->count, 0u);
    EXPECT_EQ(logger.Find(9), nullptr);
    EXPECT_EQ(logger.Find(40), nullptr);

    // Backdating the start by 1000 gives a lower bound on the elapsed time that holds however fast
    // the test runs.
    const uint64_t start = PerfClock::FioNow() - 1000;
    logger.RecordSince(39, start);
    EXPECT_EQ(logger.Find(39)->count, 1u);
    EXPECT_GE(logger.Find(39)->max, 1000u);
    logger.CountEvent(39);
    EXPECT_EQ(logger.Find(39)->started, 1u);
}

TEST(PerfLogger, SwitchedOffRecordsNothing) {
    PerfLogger logger("off", 0, 2);
    logger.set_enabled(false);
    logger.RecordSince(1, PerfClock::FioNow());
    logger.CountEvent(1);
    EXPECT_EQ(logger.Find(1), nullptr);
    logger.set_enabled(true);
    logger.RecordSince(1, PerfClock::FioNow());
    EXPECT_EQ(logger.Find(1)->count, 1u);
}

TEST(PerfLoggerDeathTest, PointIdOutOfRangeIsACallersBug) {
    PerfLogger logger("bad", 0, 30);
    EXPECT_EXIT(logger.Record(30, 1), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace zumet::vorn::common
