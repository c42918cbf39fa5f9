// Shared fixture of the pool layer's tests: a loopback test cluster and a started chunk client
// engine on it (chunk I/O over RPC, short time-outs), with helpers to allocate, append, read and
// find the servers that hold a chunk's shards.
//
// The cluster: masters m0 (leader) and m1; chunk servers cs0, cs1, cs2 holding disks 1, 2, 3;
// pool 1 replicated with 3 replicas on 8 placement groups, chunk size 1 MiB. Subclasses add
// pools or disks in Describe and change the engine's options in AdjustOptions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/test_cluster.h"
#include "common/buffer/ioslice.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pool.h"

namespace zumet::vorn::store::cc::pooltest {

inline constexpr uint64_t kRepPool = 1;
inline constexpr uint32_t kRepPoolPgs = 8;
inline constexpr uint32_t kChunkSize = 1u << 20;

// Counts the completions of asynchronous records whose user_arg points at it.
struct Completions {
    int count = 0;
};

template <class Record>
void CountCompletion(Record* record) {
    ++static_cast<Completions*>(record->user_arg)->count;
}

// Points the record's completion at `done`.
template <class Record>
void Track(Record* record, Completions* done) {
    record->user_arg = done;
    record->callback = &CountCompletion<Record>;
}

// Deterministic pseudo-random bytes.
std::string Bytes(size_t length, uint32_t seed);
common::IOSlice Slice(const std::string& bytes);
std::string Text(const common::IOSlice& slice);

class PoolClusterTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The cluster's description; the default one is described above.
    virtual void Describe(testcluster::ClusterBuilder& builder);
    virtual void AdjustOptions(ChunkClientOptions* /*options*/) {}

    // A started engine on this thread with pool 1 opened. `use_rpc` false makes its chunk I/O
    // take the own protocol, which this build cannot send (every send fails at once).
    std::unique_ptr<ChunkClientImpl> MakeEngine(bool use_rpc, ChunkClientOptions* options);
    // Polls engine_ (or `engine`) until `done` holds; false after `timeout_ms`.
    bool PollUntil(const std::function<bool()>& done, int timeout_ms = 5000);
    static bool PollUntil(ChunkClientImpl& engine, const std::function<bool()>& done,
                          int timeout_ms = 5000);
    void PollFor(int ms);
    Pool* pool(uint64_t pool_id = kRepPool) { return engine_->GetPool(pool_id); }

    // Allocates through the engine (synchronous) and expects success.
    std::vector<uint64_t> AllocChunks(uint32_t count, uint64_t pool_id = kRepPool);
    // Starts an append of `length` pseudo-random bytes; the record must outlive the append.
    int StartAppend(AioAppendChunkContext* ctx, Completions* done, uint64_t chunk_id, size_t length,
                    uint32_t offset = kAppendAtEnd);
    // Delays every chunk server's replies of one request type (0: no delay).
    void DelayAll(int io_type, int ms);
    // Appends synchronously; the result code.
    int Append(uint64_t chunk_id, const std::string& data, const std::string& meta,
               uint32_t* chunk_length = nullptr);
    // The chunk server holding the chunk's shard at `position` of the map's shard list.
    testcluster::FakeChunkServer& ServerOfShard(uint64_t chunk_id, uint32_t position);
    std::string ServerNameOfDisk(uint32_t vdisk_id) const;
    // Calls received by a server for one chunk I/O request type (::store::ChunkIORequestType).
    uint64_t Received(testcluster::FakeChunkServer& server, int io_type);
    uint64_t ReceivedByAll(int io_type);
    void ResetCounters();

    std::unique_ptr<testcluster::TestCluster> cluster_;
    ChunkClientOptions options_;
    std::unique_ptr<ChunkClientImpl> engine_;
};

}  // namespace zumet::vorn::store::cc::pooltest
