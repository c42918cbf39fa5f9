/*
 * Pins down a histogram that files values into buckets of growing width and derives percentiles, a
 * p99 test and summary figures from the bucket counts. Values are mapped to an index by
 * PlatVal2Idx and back to a representative value by PlatIdx2Val, and the later tests rely on that
 * round trip when they predict percentiles. Reset is called between scenarios because counts,
 * total and maximum build up in the same point.
 */
#include "common/perf_point.h"

#include <cstdint>
#include <memory>
#include <random>

#include <gtest/gtest.h>

namespace zumet::vorn::common {
namespace {

// The histogram has 0x2C000 = 180224 counters, too bulky to put on the stack of each test.
std::unique_ptr<PerfPoint> MakePoint() {
    return std::make_unique<PerfPoint>(PerfPoint{});
}

// Below 2^14 each value has its own bucket. Above that, each power of two is cut into 8192 equal
// buckets, so 24576 (top bit 14) lies in one 2 wide and 70000 (top bit 16) in one 8 wide.
uint64_t BucketWidth(uint64_t value) {
    if (value < (1u << 14)) {
        return 1;
    }
    const int msb = 63 - __builtin_clzll(value);
    return uint64_t{1} << (msb - 13);
}

TEST(PerfPoint, BucketIndexEdges) {
    const struct {
        uint64_t value;
        uint32_t index;
    } cases[] = {
        {0, 0},
        {1, 1},
        {16383, 16383},
        {16384, 16384},
        {16385, 16384},  // buckets 2 wide from 2^14 to 2^15
        {16386, 16385},
        {24576, 20480},
        {32767, 24575},
        {32768, 24576},
        {(uint64_t{1} << 34) - (uint64_t{1} << 20) - 1, 0x2BFFE},
        {(uint64_t{1} << 34) - (uint64_t{1} << 20), 0x2BFFF},
        {(uint64_t{1} << 34) - 1, 0x2BFFF},
        {uint64_t{1} << 34, 0x2BFFF},
        {uint64_t{1} << 40, 0x2BFFF},
        {UINT64_MAX, 0x2BFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PerfPoint::PlatVal2Idx(c.value), c.index) << c.value;
    }
    // An exact bucket reads back as its own value; bucket 16384 holds 16384 and 16385 and reads as
    // its lower edge plus half the width, 16385.
    EXPECT_EQ(PerfPoint::PlatIdx2Val(16383), 16383u);
    EXPECT_EQ(PerfPoint::PlatIdx2Val(16384), 16385u);
    EXPECT_EQ(PerfPoint::PlatIdx2Val(20480), 24577u);
}

// Every value below 2^34 comes back within half its bucket's width.
TEST(PerfPoint, RepresentativeValueIsTheMiddleOfTheBucket) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 200000; ++i) {
        // Drawing the bit count first spreads the samples over small and large magnitudes; plain
        // 34-bit draws would hardly ever reach the narrow buckets.
        const int bits = static_cast<int>(rng() % 35);
        const uint64_t value = bits == 0 ? 0 : rng() & ((uint64_t{1} << bits) - 1);
        const uint64_t back = PerfPoint::PlatIdx2Val(PerfPoint::PlatVal2Idx(value));
        const uint64_t distance = back > value ? back - value : value - back;
        // Doubling the distance avoids halving a width of 1, where the round trip has to be exact.
        ASSERT_LE(distance * 2, BucketWidth(value)) << value;
    }
}

TEST(PerfPoint, PercentilesWalkTheBucketsOnce) {
    auto point = MakePoint();
    // Starting from ones shows that an empty point writes zeros instead of leaving the output
    // alone.
    uint64_t out[5] = {1, 1, 1, 1, 1};
    point->CalcPercent(out);
    for (uint64_t value : out) {
        EXPECT_EQ(value, 0u);
    }
    point->Record(1000);
    point->CalcPercent(out);
    for (uint64_t value : out) {
        EXPECT_EQ(value, 1000u);
    }
    point->Reset();
    // Each value up to 10000 has a bucket to itself, so a percentile equals its rank: 99.9 % of
    // 10000 samples is rank 9990.
    for (uint64_t value = 1; value <= 10000; ++value) {
        point->Record(value);
    }
    point->CalcPercent(out);
    const uint64_t expected[5] = {5000, 9000, 9900, 9990, 9999};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(out[i], expected[i]) << PerfPoint::PERCENT_LIST[i];
    }
    // Values past the last bucket read as its middle.
    point->Reset();
    point->Record(uint64_t{1} << 40);
    point->CalcPercent(out);
    EXPECT_EQ(out[4], PerfPoint::PlatIdx2Val(0x2BFFF));
}

TEST(PerfPoint, IsP99NeedsTwoHundredFiftySixSamples) {
    auto point = MakePoint();
    for (uint64_t value = 1; value <= 255; ++value) {
        point->Record(value);
    }
    // With one sample too few, even the largest possible value is not reported as p99.
    EXPECT_FALSE(point->IsP99(UINT64_MAX));
    point->Record(256);
    // Top 1 % of 256 samples is 2.56 samples: buckets 256, 255 and 254.
    EXPECT_TRUE(point->IsP99(254));
    EXPECT_TRUE(point->IsP99(100000));
    EXPECT_FALSE(point->IsP99(253));
    // Every sample in bucket 0: the scan runs down to bucket 1 and falls back to bucket 0.
    point->Reset();
    for (int i = 0; i < 300; ++i) {
        point->Record(0);
    }
    EXPECT_TRUE(point->IsP99(0));
}

TEST(PerfPoint, ResetKeepsOperationsInFlight) {
    auto point = MakePoint();
    point->started = 10;
    for (uint64_t value : {5u, 70000u, 3u, 3u, 9u, 1u, 2u}) {
        point->Record(value);
    }
    PerfStat stat{};
    point->GetPerfStat(stat);
    // The total is 70023, and integer division by 7 gives 10003.
    EXPECT_EQ(stat.avg, 70023u / 7);
    EXPECT_EQ(stat.started, 10u);
    EXPECT_EQ(stat.count, 7u);
    EXPECT_EQ(stat.max, 70000u);
    EXPECT_EQ(stat.percentiles[0], 3u);
    // The percentile comes from a bucket 8 wide and so may be up to 4 away from 70000, while the
    // maximum above is kept exactly.
    EXPECT_EQ(stat.percentiles[4], PerfPoint::PlatIdx2Val(PerfPoint::PlatVal2Idx(70000)));
    point->Reset();
    // Ten operations started and seven finished, so three are carried over.
    EXPECT_EQ(point->started, 3u);
    EXPECT_EQ(point->count, 0u);
    EXPECT_EQ(point->total, 0u);
    EXPECT_EQ(point->max, 0u);
    for (uint32_t bucket : point->buckets) {
        ASSERT_EQ(bucket, 0u);
    }
    point->GetPerfStat(stat);
    EXPECT_EQ(stat.avg, 0u);
    point->started = 5;
    point->Record(1);
    point->Record(1);
    // Forces more completions than starts; the difference 5 - 7 must end at 0 and not wrap to a
    // huge unsigned number.
    point->count = 7;
    point->Reset();
    EXPECT_EQ(point->started, 0u);
}

}  // namespace
}  // namespace zumet::vorn::common
