// The engine's latency windows: 15 one-second slots per metric, read with an injected clock.
#include <gtest/gtest.h>

#include "test_support.h"

namespace zumet::vorn::store::cc {
namespace {

using testing::ClusterEngineTest;
using testing::FakeClock;

// An engine that is never started: recording and reading need only its clock.
ChunkClientImpl UnstartedEngine() {
    return ChunkClientImpl({}, 0, true, &FakeClock::Now);
}

struct Metric {
    const char* name;
    void (ChunkClientImpl::*add)(int64_t, uint64_t);
    uint64_t (ChunkClientImpl::*get)();
    uint64_t ChunkClientLatencies::*field;
};

const Metric kMetrics[] = {
    {"send_append", &ChunkClientImpl::AddSendAppendIOReqLat, &ChunkClientImpl::GetSendAppendReqLat,
     &ChunkClientLatencies::send_append_req_lat},
    {"send_read", &ChunkClientImpl::AddSendReadIOReqLat, &ChunkClientImpl::GetSendReadReqLat,
     &ChunkClientLatencies::send_read_req_lat},
    {"encode", &ChunkClientImpl::AddEncodeLat, &ChunkClientImpl::GetEncodeLat,
     &ChunkClientLatencies::encode_lat},
    {"decode", &ChunkClientImpl::AddDecodeLat, &ChunkClientImpl::GetDecodeLat,
     &ChunkClientLatencies::decode_lat},
    {"ec_encode", &ChunkClientImpl::AddECEncodeLat, &ChunkClientImpl::GetECEncodeLat,
     &ChunkClientLatencies::ec_encode_lat},
    {"ec_decode", &ChunkClientImpl::AddECDecodeLat, &ChunkClientImpl::GetECDecodeLat,
     &ChunkClientLatencies::ec_decode_lat},
    {"new_req", &ChunkClientImpl::AddNewReqLat, &ChunkClientImpl::GetNewReqLat,
     &ChunkClientLatencies::new_req_lat},
    {"max_shard_append", &ChunkClientImpl::AddMaxShardAppendReplyLat,
     &ChunkClientImpl::GetMaxShardAppendReplyLat,
     &ChunkClientLatencies::max_shard_append_reply_lat},
    {"max_shard_read", &ChunkClientImpl::AddMaxShardReadReplyLat,
     &ChunkClientImpl::GetMaxShardReadReplyLat, &ChunkClientLatencies::max_shard_read_reply_lat},
};

TEST(LatencyWindowTest, AverageCoversTheLast15Seconds) {
    ChunkClientImpl engine = UnstartedEngine();
    FakeClock::SetSec(10);
    EXPECT_EQ(engine.GetSendReadReqLat(), 0u);
    engine.AddSendReadIOReqLat(10, 100);
    engine.AddSendReadIOReqLat(10, 300);
    engine.AddSendReadIOReqLat(11, 200);
    for (uint64_t second = 11; second <= 24; ++second) {
        FakeClock::SetSec(second);
        EXPECT_EQ(engine.GetSendReadReqLat(), 200u) << second;
    }
    FakeClock::SetSec(25);  // only second 11's sample is left
    EXPECT_EQ(engine.GetSendReadReqLat(), 200u);
    FakeClock::SetSec(26);
    EXPECT_EQ(engine.GetSendReadReqLat(), 0u);
}

TEST(LatencyWindowTest, EveryMetricAveragesItsOwnSamplesTruncated) {
    ChunkClientImpl engine = UnstartedEngine();
    FakeClock::SetSec(40);
    uint64_t base = 10;
    for (const Metric& metric : kMetrics) {
        (engine.*metric.add)(40, base + 1);
        (engine.*metric.add)(40, base + 2);  // several samples of one second share a slot
        base += 10;
    }
    base = 10;
    for (const Metric& metric : kMetrics) {
        EXPECT_EQ((engine.*metric.get)(), base + 1) << metric.name;  // (2b + 3) / 2
        base += 10;
    }
    EXPECT_EQ(engine.GetWaitinCompleteQueueLat(), 0u);
}

TEST(LatencyWindowTest, ReadingKeepsTheLastRecordedSecond) {
    ChunkClientImpl engine = UnstartedEngine();
    engine.AddEncodeLat(20, 10);
    FakeClock::SetSec(22);
    EXPECT_EQ(engine.GetEncodeLat(), 10u);
    engine.AddEncodeLat(20, 20);  // still second 20's slot
    EXPECT_EQ(engine.GetEncodeLat(), 15u);
    FakeClock::SetSec(35);
    EXPECT_EQ(engine.GetEncodeLat(), 0u);
}

using LatencySummaryTest = ClusterEngineTest;

TEST_F(LatencySummaryTest, SummaryFillsEveryFieldFromItsGetter) {
    FakeClock::SetSec(7);
    ChunkClientLatencies latencies;
    engine_->GetChunkClientLatencies(&latencies);
    for (const Metric& metric : kMetrics) {
        EXPECT_EQ(latencies.*metric.field, 0u) << metric.name;
    }
    uint64_t sample = 1000;
    for (const Metric& metric : kMetrics) {
        (engine_.get()->*metric.add)(7, sample++);
    }
    engine_->GetChunkClientLatencies(&latencies);
    sample = 1000;
    for (const Metric& metric : kMetrics) {
        EXPECT_EQ(latencies.*metric.field, sample++) << metric.name;
    }
    EXPECT_EQ(latencies.wait_complete_queue_lat, 0u);
    EXPECT_EQ(latencies.create_append_req_lat, engine_->GetCreateAppendReqLat());
    EXPECT_EQ(latencies.create_read_req_lat, engine_->GetCreateReadReqLat());
    engine_->GetChunkClientLatencies(nullptr);
}

}  // namespace
}  // namespace zumet::vorn::store::cc
