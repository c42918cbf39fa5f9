// The 15-second request-build latency windows, driven by an injected clock.
#include <gtest/gtest.h>

#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "store/client/common/chunkserverclient/latency_window.h"

namespace zumet::vorn::store::cc {
namespace {

// The injected clock counts nanoseconds while the windows work in whole seconds, so the facade
// test scales its times by this.
constexpr uint64_t kNsPerSec = 1000000000ULL;

TEST(LatencyWindowTest, AveragesTheLastFifteenSeconds) {
    LatencyWindow window;
    EXPECT_EQ(window.Average(100), 0u);  // no samples

    window.AddSample(500, 100);
    EXPECT_EQ(window.Average(100), 500u);

    LatencyWindow mixed;
    mixed.AddSample(100, 200);
    mixed.AddSample(300, 200);
    mixed.AddSample(800, 202);
    // The mean is taken per sample, not per second: (100 + 300 + 800) / 3 = 400, where averaging
    // the two seconds first would give 500. At 215 the samples of second 200 are 15 seconds old,
    // which leaves 800 / 1.
    EXPECT_EQ(mixed.Average(202), 400u);
    EXPECT_EQ(mixed.Average(214), 400u);  // second 200 is still inside the window
    EXPECT_EQ(mixed.Average(215), 800u);  // ... and gone one second later
    EXPECT_EQ(mixed.Average(217), 0u);    // 15 seconds without samples
}

TEST(LatencyWindowTest, SampleAfterSixteenSecondsFindsEverySlotCleared) {
    LatencyWindow window;
    // Fifteen consecutive seconds give each second of a full window its own sample; the next
    // sample comes 16 seconds after the last of them.
    for (uint32_t second = 300; second < 315; ++second) {
        window.AddSample(1000, second);
    }
    EXPECT_EQ(window.Average(314), 1000u);
    window.AddSample(40, 330);
    EXPECT_EQ(window.Average(330), 40u);
    uint64_t total = 0;
    // The raw slots are summed instead of calling Average, so a stale value left in a slot would
    // show up here.
    for (uint64_t value : window.sum.slots) {
        total += value;
    }
    EXPECT_EQ(total, 40u);
}

TEST(LatencyWindowTest, ReadingKeepsLastSecondAndSlot) {
    LatencyRing ring;
    ring.Add(7, 31);
    EXPECT_EQ(ring.last_sec, 31u);
    EXPECT_EQ(ring.last_slot, 1u);
    // A read at a later time must not advance the ring. At 40 the sample is 9 seconds old and
    // counts; at 46 it is 15 seconds old and does not, yet last_sec stays 31 after both reads.
    EXPECT_EQ(ring.Total(40), 7u);
    EXPECT_EQ(ring.last_sec, 31u);
    EXPECT_EQ(ring.last_slot, 1u);
    EXPECT_EQ(ring.Total(46), 0u);
    EXPECT_EQ(ring.last_sec, 31u);
}

TEST(LatencyWindowTest, SecondsWrapInThirtyTwoBits) {
    LatencyWindow window;
    window.AddSample(600, 0xFFFFFFFEu);
    // The age has to come from unsigned 32-bit subtraction: 1 - 0xFFFFFFFE wraps to 3, so both
    // samples are in the window and (600 + 200) / 2 = 400.
    window.AddSample(200, 0x00000001u);  // three seconds later, across the wrap
    EXPECT_EQ(window.Average(0x00000001u), 400u);
}

// The facade's windows read the injected clock.
uint64_t g_fake_now_ns = 0;
uint64_t FakeNow() {
    return g_fake_now_ns;
}

TEST(LatencyWindowTest, FacadeReadsTheInjectedClock) {
    ChunkClientOptions options;
    ChunkServerClient client(/*sub_queue=*/0, &FakeNow);
    // Time starts at second 1000. Two samples fall there and one at 1002, which gives (100 + 300 +
    // 800) / 3 = 400; at 1017 the last sample is 15 seconds old and the average returns to 0.
    g_fake_now_ns = 1000 * kNsPerSec;
    ASSERT_EQ(client.Init(&options), 0);
    EXPECT_EQ(client.CreateReadReqLatency(), 0u);
    EXPECT_EQ(client.CreateAppendReqLatency(), 0u);

    client.SetCreateReadIOReqLatency(100);
    client.SetCreateReadIOReqLatency(300);
    g_fake_now_ns += 2 * kNsPerSec;
    client.SetCreateReadIOReqLatency(800);
    EXPECT_EQ(client.CreateReadReqLatency(), 400u);
    // Reads and appends keep separate windows, so the read samples must not show up here.
    EXPECT_EQ(client.CreateAppendReqLatency(), 0u);

    g_fake_now_ns += 15 * kNsPerSec;
    EXPECT_EQ(client.CreateReadReqLatency(), 0u);
    EXPECT_EQ(client.Shutdown(), 0);
}

}  // namespace
}  // namespace zumet::vorn::store::cc
