// The engine's latency statistics: moving averages over the last 15 one-second slots, recorded
// and read on the owning thread without locks. Seconds are the clock's nanoseconds / 10^9; the
// windows keep their low 32 bits.
#include "store/client/chunkclient/chunkclientimpl.h"

namespace zumet::vorn::store::cc {

namespace {

// Conversion to unsigned keeps the value modulo 2^32, so second 4294967301 becomes 5. Recording
// and reading must work on the same scale, or samples would land in slots that a read does not
// look at.
uint32_t WindowSecond(int64_t sec) {
    return static_cast<uint32_t>(sec);
}

}  // namespace

// The caller supplies the second, so a sample is filed under that time and not under the time of
// this call. AddSample takes the latency first and the second last, the reverse of this signature;
// both are integers, so a swap would still compile.
void ChunkClientImpl::AddSendAppendIOReqLat(int64_t sec, uint64_t latency) {
    send_append_req_lat_.AddSample(latency, WindowSecond(sec));
}

void ChunkClientImpl::AddSendReadIOReqLat(int64_t sec, uint64_t latency) {
    send_read_req_lat_.AddSample(latency, WindowSecond(sec));
}

void ChunkClientImpl::AddEncodeLat(int64_t sec, uint64_t latency) {
    encode_lat_.AddSample(latency, WindowSecond(sec));
}

void ChunkClientImpl::AddDecodeLat(int64_t sec, uint64_t latency) {
    decode_lat_.AddSample(latency, WindowSecond(sec));
}

// EC coding times have windows of their own and do not mix with the averages of AddEncodeLat and
// AddDecodeLat.
void ChunkClientImpl::AddECEncodeLat(int64_t sec, uint64_t latency) {
    ec_encode_lat_.AddSample(latency, WindowSecond(sec));
}

void ChunkClientImpl::AddECDecodeLat(int64_t sec, uint64_t latency) {
    ec_decode_lat_.AddSample(latency, WindowSecond(sec));
}

void ChunkClientImpl::AddNewReqLat(int64_t sec, uint64_t latency) {
    new_req_lat_.AddSample(latency, WindowSecond(sec));
}

// The value is averaged as given; picking the slowest shard of a request is up to the caller.
void ChunkClientImpl::AddMaxShardAppendReplyLat(int64_t sec, uint64_t latency) {
    max_shard_append_reply_lat_.AddSample(latency, WindowSecond(sec));
}

void ChunkClientImpl::AddMaxShardReadReplyLat(int64_t sec, uint64_t latency) {
    max_shard_read_reply_lat_.AddSample(latency, WindowSecond(sec));
}

// Reading passes the present second, so old samples drop out even when no new ones arrive: one
// recorded in second 100 no longer counts at second 120, being outside the 15 slots.
uint64_t ChunkClientImpl::GetSendAppendReqLat() {
    return send_append_req_lat_.Average(LatencySecond(clock_()));
}
uint64_t ChunkClientImpl::GetSendReadReqLat() {
    return send_read_req_lat_.Average(LatencySecond(clock_()));
}
uint64_t ChunkClientImpl::GetWaitinCompleteQueueLat() {
    return wait_complete_queue_lat_.Average(LatencySecond(clock_()));
}
uint64_t ChunkClientImpl::GetEncodeLat() {
    return encode_lat_.Average(LatencySecond(clock_()));
}
uint64_t ChunkClientImpl::GetDecodeLat() {
    return decode_lat_.Average(LatencySecond(clock_()));
}
uint64_t ChunkClientImpl::GetECEncodeLat() {
    return ec_encode_lat_.Average(LatencySecond(clock_()));
}
uint64_t ChunkClientImpl::GetECDecodeLat() {
    return ec_decode_lat_.Average(LatencySecond(clock_()));
}
uint64_t ChunkClientImpl::GetNewReqLat() {
    return new_req_lat_.Average(LatencySecond(clock_()));
}
uint64_t ChunkClientImpl::GetMaxShardAppendReplyLat() {
    return max_shard_append_reply_lat_.Average(LatencySecond(clock_()));
}
uint64_t ChunkClientImpl::GetMaxShardReadReplyLat() {
    return max_shard_read_reply_lat_.Average(LatencySecond(clock_()));
}

// The times for creating requests are held by the chunk server client, so this getter and the next
// read no window of the engine.
uint64_t ChunkClientImpl::GetCreateAppendReqLat() {
    return chunk_server_client_->CreateAppendReqLatency();
}

uint64_t ChunkClientImpl::GetCreateReadReqLat() {
    return chunk_server_client_->CreateReadReqLatency();
}

// Passes the value on without a second, unlike the Add* methods, so any timing of it is left to
// the client.
void ChunkClientImpl::SetCreateReadIOReqLat(uint64_t latency) {
    chunk_server_client_->SetCreateReadIOReqLatency(latency);
}

// Overwrites each field listed below and does nothing for a null target. The windowed getters each
// read the clock again, so a call that crosses a second boundary can mix averages taken at second
// 100 with others taken at second 101; the result is not one atomic snapshot.
void ChunkClientImpl::GetChunkClientLatencies(ChunkClientLatencies* latencies) {
    if (latencies == nullptr) {
        return;
    }
    latencies->send_append_req_lat = GetSendAppendReqLat();
    latencies->send_read_req_lat = GetSendReadReqLat();
    latencies->wait_complete_queue_lat = GetWaitinCompleteQueueLat();
    latencies->create_append_req_lat = GetCreateAppendReqLat();
    latencies->create_read_req_lat = GetCreateReadReqLat();
    latencies->encode_lat = GetEncodeLat();
    latencies->decode_lat = GetDecodeLat();
    latencies->ec_encode_lat = GetECEncodeLat();
    latencies->ec_decode_lat = GetECDecodeLat();
    latencies->new_req_lat = GetNewReqLat();
    latencies->max_shard_append_reply_lat = GetMaxShardAppendReplyLat();
    latencies->max_shard_read_reply_lat = GetMaxShardReadReplyLat();
}

}  // namespace zumet::vorn::store::cc
