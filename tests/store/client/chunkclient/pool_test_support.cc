/*
 * Gives each test a running loopback cluster and a chunk client engine connected to it. SetUp
 * passes the result of Describe through the builder, starts the cluster, copies its master
 * addresses into the options, lets AdjustOptions change them and builds the engine last. Nothing
 * here polls in the background: a test that starts an asynchronous record has to drive the engine
 * through PollUntil or PollFor. Faults and request counters belong to the fake chunk servers and
 * are reached through cluster_.
 */
#include "pool_test_support.h"

#include <chrono>
#include <random>
#include <thread>

#include "store/chunk_server.pb.h"

namespace zumet::vorn::store::cc::pooltest {

// The generator's sequence is fixed by the C++ standard and each byte takes the low 8 bits of one
// draw. Equal arguments therefore give equal strings, and Bytes(100, s) is the first 100 bytes of
// Bytes(200, s).
std::string Bytes(size_t length, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

common::IOSlice Slice(const std::string& bytes) {
    common::IOSlice slice;
    slice.append(bytes);
    return slice;
}

std::string Text(const common::IOSlice& slice) {
    return slice.to_string();
}

void PoolClusterTest::Describe(testcluster::ClusterBuilder& builder) {
    // Port 0 lets the system pick free ports, so the real addresses are known only once the
    // cluster runs; SetUp reads them from there.
    builder.Master("127.0.0.1:0", true).Master("127.0.0.1:0");
    builder.ChunkServer("cs0", "127.0.0.1:0").ChunkServer("cs1", "127.0.0.1:0");
    builder.ChunkServer("cs2", "127.0.0.1:0");
    builder.Disks("cs0", {1}).Disks("cs1", {2}).Disks("cs2", {3});
    testcluster::PoolSpec& pool = builder.ReplicatedPool(kRepPool, 3, kRepPoolPgs);
    pool.chunk_size = kChunkSize;
    pool.candidate_disks = {1, 2, 3};
}

void PoolClusterTest::SetUp() {
    testcluster::ClusterBuilder builder;
    Describe(builder);
    testcluster::ClusterDescription description;
    std::string error;
    // A fatal failure here ends SetUp and skips the test body, but TearDown still runs; it copes
    // with null pointers.
    ASSERT_TRUE(builder.Build(&description, &error)) << error;
    cluster_ = testcluster::TestCluster::Start(description, &error);
    ASSERT_NE(cluster_, nullptr) << error;
    options_.use_brpc = true;
    options_.cm_addr_list = cluster_->master_addresses();
    options_.cm_rpc_timeout_ms = 1000;
    options_.cs_rpc_timeout_ms = 1000;
    options_.cma_seal_txn_timeout_ms = 100;
    // Runs after the defaults are set, so a subclass's values win, and before the engine reads
    // them in Init.
    AdjustOptions(&options_);
    engine_ = MakeEngine(true, &options_);
    ASSERT_NE(engine_, nullptr);
}

void PoolClusterTest::TearDown() {
    // The engine goes first, while the servers it talks to are still there.
    engine_.reset();
    cluster_.reset();
}

// Returns a value, so it can use only EXPECT checks: a failed Init or OpenPool marks the test
// failed and the engine is still returned.
std::unique_ptr<ChunkClientImpl> PoolClusterTest::MakeEngine(bool use_rpc,
                                                             ChunkClientOptions* options) {
    auto engine = std::make_unique<ChunkClientImpl>(options->cm_addr_list, 0, use_rpc);
    EXPECT_EQ(engine->Init(options), 0);
    PoolInfo info;
    EXPECT_EQ(engine->OpenPool(kRepPool, &info), 0);
    return engine;
}

bool PoolClusterTest::PollUntil(const std::function<bool()>& done, int timeout_ms) {
    return PollUntil(*engine_, done, timeout_ms);
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// time-out of 0. The thread sleeps only after a poll that handled nothing.
bool PoolClusterTest::PollUntil(ChunkClientImpl& engine, const std::function<bool()>& done,
                                int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (engine.ProcessCompletion(16) == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return true;
}

void PoolClusterTest::PollFor(int ms) {
    // The condition never holds, so this polls for the whole time; the false result is expected
    // and dropped.
    PollUntil([] { return false; }, ms);
}

std::vector<uint64_t> PoolClusterTest::AllocChunks(uint32_t count, uint64_t pool_id) {
    std::vector<uint64_t> chunk_ids;
    EXPECT_EQ(engine_->AllocChunk(pool_id, count, &chunk_ids), 0);
    EXPECT_EQ(chunk_ids.size(), count);
    return chunk_ids;
}

int PoolClusterTest::StartAppend(AioAppendChunkContext* ctx, Completions* done, uint64_t chunk_id,
                                 size_t length, uint32_t offset) {
    ctx->chunk_id = chunk_id;
    // The seed comes from the chunk id and the length, so a test can rebuild the bytes that were
    // sent.
    ctx->data = Slice(Bytes(length, static_cast<uint32_t>(chunk_id + length)));
    ctx->offset = offset;
    Track(ctx, done);
    return engine_->AioAppendChunk(ctx);
}

void PoolClusterTest::DelayAll(int io_type, int ms) {
    for (const char* name : {"cs0", "cs1", "cs2"}) {
        cluster_->chunk_server(name)->faults().knobs().SetDelay(std::chrono::milliseconds(ms),
                                                                {"DealChunkIORequest", io_type});
    }
}

int PoolClusterTest::Append(uint64_t chunk_id, const std::string& data, const std::string& meta,
                            uint32_t* chunk_length) {
    uint32_t length = 0;
    const int ret = engine_->AppendChunk(chunk_id, Slice(data), Slice(meta), &length);
    if (chunk_length != nullptr) {
        *chunk_length = length;
    }
    return ret;
}

// Searches the cluster's current state; a disk that no server lists gives an empty name.
std::string PoolClusterTest::ServerNameOfDisk(uint32_t vdisk_id) const {
    for (const testcluster::ChunkServerSpec& server : cluster_->state().Servers()) {
        for (uint32_t disk : cluster_->state().DisksOf(server.name)) {
            if (disk == vdisk_id) {
                return server.name;
            }
        }
    }
    return {};
}

// Goes from the chunk to its shard list in the engine's map, then from the shard's disk to the
// server. Which server holds position 0 depends on the chunk, so tests ask here and do not assume
// cs0.
testcluster::FakeChunkServer& PoolClusterTest::ServerOfShard(uint64_t chunk_id, uint32_t position) {
    std::vector<ShardInfoS>* shards = nullptr;
    const uint32_t count = engine_->cdmap()->GetAddrsByChunkId(chunk_id, &shards);
    EXPECT_LT(position, count);
    testcluster::FakeChunkServer* server =
        cluster_->chunk_server(ServerNameOfDisk((*shards)[position].vdisk_id));
    EXPECT_NE(server, nullptr);
    return *server;
}

uint64_t PoolClusterTest::Received(testcluster::FakeChunkServer& server, int io_type) {
    return server.faults().knobs().Received({"DealChunkIORequest", io_type});
}

uint64_t PoolClusterTest::ReceivedByAll(int io_type) {
    uint64_t total = 0;
    for (const char* name : {"cs0", "cs1", "cs2"}) {
        // A name without a server adds nothing to the sum.
        if (testcluster::FakeChunkServer* server = cluster_->chunk_server(name)) {
            total += Received(*server, io_type);
        }
    }
    return total;
}

void PoolClusterTest::ResetCounters() {
    for (const char* name : {"cs0", "cs1", "cs2"}) {
        if (testcluster::FakeChunkServer* server = cluster_->chunk_server(name)) {
            server->faults().knobs().ResetCounters();
        }
    }
}

}  // namespace zumet::vorn::store::cc::pooltest
