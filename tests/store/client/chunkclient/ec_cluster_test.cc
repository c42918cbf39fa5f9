// The erasure-coded backend end to end: a chunk client engine appending to and reading from 4+2
// and 8+3 pools of the loopback test cluster, one chunk server per shard. Appends leave exactly
// the shards the layout oracle computes; two-batch appends send the code shards only after
// every data shard took its bytes; reads and sparse reads are byte-exact with any m shards
// failing or their servers stopped, and fail with an error code beyond that; a stage-3 read
// completes without waiting for a slow shard; retries refuse with too few shards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/test_cluster.h"
#include "common/error_code.h"
#include "ec_test_support.h"
#include "store/chunk_server.pb.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/ec_chunk.h"
#include "store/client/chunkclient/pool.h"

namespace zumet::vorn::store::cc::ectest {
namespace {

constexpr uint32_t kUnit = 4096;
constexpr uint32_t kChunkSize = 1u << 20;
constexpr uint32_t kServers = 11;
constexpr int kShardError = error::kChunkServerChunkReadOrWriteIoError;

struct PoolShape {
    uint64_t pool_id;
    uint32_t k;
    uint32_t m;
};
constexpr PoolShape kFourPlusTwo{2, 4, 2};
constexpr PoolShape kEightPlusThree{3, 8, 3};

class ECClusterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testcluster::ClusterBuilder builder;
        builder.Master("127.0.0.1:0", true);
        std::vector<uint32_t> disks;
        for (uint32_t i = 0; i < kServers; ++i) {
            builder.ChunkServer(ServerName(i), "127.0.0.1:0").Disks(ServerName(i), {i + 1});
            disks.push_back(i + 1);
        }
        // One placement group each: shard s lives on disk s + 1, served by server s.
        for (const PoolShape& shape : {kFourPlusTwo, kEightPlusThree}) {
            testcluster::PoolSpec& pool = builder.ErasureCodedPool(
                static_cast<uint32_t>(shape.pool_id), shape.k, shape.m, kUnit, 1);
            pool.chunk_size = kChunkSize;
            pool.candidate_disks.assign(disks.begin(), disks.begin() + shape.k + shape.m);
        }
        testcluster::ClusterDescription description;
        std::string error;
        ASSERT_TRUE(builder.Build(&description, &error)) << error;
        cluster_ = testcluster::TestCluster::Start(description, &error);
        ASSERT_NE(cluster_, nullptr) << error;
        options_.use_brpc = true;
        options_.cm_addr_list = cluster_->master_addresses();
        options_.cm_rpc_timeout_ms = 1000;
        options_.cs_rpc_timeout_ms = 1000;
        engine_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 0, true);
        ASSERT_EQ(engine_->Init(&options_), 0);
        PoolInfo info;
        ASSERT_EQ(engine_->OpenPool(kFourPlusTwo.pool_id, &info), 0);
        ASSERT_EQ(engine_->OpenPool(kEightPlusThree.pool_id, &info), 0);
    }

    void TearDown() override {
        engine_.reset();
        cluster_.reset();
    }

    static std::string ServerName(uint32_t shard) { return "s" + std::to_string(shard); }
    testcluster::FakeChunkServer& Server(uint32_t shard) {
        return *cluster_->chunk_server(ServerName(shard));
    }

    bool PollUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            if (engine_->ProcessCompletion(16) == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        return true;
    }

    uint64_t Alloc(const PoolShape& shape) {
        std::vector<uint64_t> ids;
        EXPECT_EQ(engine_->AllocChunk(shape.pool_id, 1, &ids), 0);
        EXPECT_EQ(ids.size(), 1u);
        return ids.empty() ? 0 : ids[0];
    }

    int Append(uint64_t chunk_id, const std::string& data, const std::string& meta = {}) {
        uint32_t length = 0;
        return engine_->AppendChunk(chunk_id, SliceOf(data), SliceOf(meta), &length);
    }

    // Starts an append; `ctx` must outlive it.
    int StartAppend(AioAppendChunkContext* ctx, uint64_t chunk_id, const std::string& data) {
        ctx->chunk_id = chunk_id;
        ctx->data = SliceOf(data);
        ctx->user_arg = ctx;
        ctx->callback = [](AioAppendChunkContext* done) { done->user_arg = nullptr; };
        return engine_->AioAppendChunk(ctx);
    }

    struct Read {
        int ret = 0;
        std::string data;
        std::string meta;
    };

    Read ReadRange(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only = false) {
        common::IOSlice data;
        common::IOSlice meta;
        Read result;
        result.ret = engine_->ReadChunk(chunk_id, offset, length, meta_only, &data, &meta);
        result.data = StringOf(data);
        result.meta = StringOf(meta);
        return result;
    }

    // A sparse read; the segments' bytes back to back.
    Read SparseRead(uint64_t chunk_id, const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
        std::vector<ReadChunkSegment> segments(ranges.size());
        AioSparseReadChunkContext ctx;
        ctx.chunk_id = chunk_id;
        for (size_t i = 0; i < ranges.size(); ++i) {
            segments[i].offset = ranges[i].first;
            segments[i].length = ranges[i].second;
            ctx.segments.push_back(&segments[i]);
        }
        ctx.user_arg = &ctx;
        ctx.callback = [](AioSparseReadChunkContext* done) { done->user_arg = nullptr; };
        Read result;
        result.ret = engine_->AioSparseReadChunk(&ctx);
        if (result.ret != 0) {
            return result;
        }
        EXPECT_TRUE(PollUntil([&] { return ctx.user_arg == nullptr; }, 20000));
        result.ret = ctx.ret;
        for (const ReadChunkSegment& segment : segments) {
            result.data += StringOf(segment.data);
            result.meta += StringOf(segment.meta);
        }
        return result;
    }

    uint64_t Writes(uint32_t shard) {
        return Server(shard).faults().knobs().Received({"DealChunkIORequest", ::store::WRITE});
    }

    // Every shard of the chunk equals what the oracle computes from the bytes appended.
    void ExpectShardsMatchOracle(const PoolShape& shape, uint64_t chunk_id,
                                 const std::string& source, const std::string& meta) {
        const LayoutOracle oracle(shape.k, shape.m, kUnit);
        const std::vector<ShardImage> expected = oracle.Shards(source, meta);
        for (uint32_t i = 0; i < shape.k + shape.m; ++i) {
            testcluster::ShardSnapshot snapshot;
            const bool held = Server(i).store().Snapshot(chunk_id, i + 1, &snapshot);
            EXPECT_EQ(held || expected[i].data.empty(), true) << "shard " << i;
            EXPECT_TRUE(SameBytes(snapshot.data, expected[i].data)) << "shard " << i;
            EXPECT_TRUE(SameBytes(snapshot.meta, expected[i].meta)) << "shard " << i << " meta";
        }
    }

    ECChunk* ChunkOf(const PoolShape& shape, uint64_t chunk_id) {
        return dynamic_cast<ECChunk*>(engine_->GetPool(shape.pool_id)->GetChunk(chunk_id));
    }

    std::unique_ptr<testcluster::TestCluster> cluster_;
    ChunkClientOptions options_;
    std::unique_ptr<ChunkClientImpl> engine_;
};

// ---- Appends ----

TEST_F(ECClusterTest, AppendSequencesLeaveTheOracleShards) {
    for (const PoolShape& shape : {kFourPlusTwo, kEightPlusThree}) {
        for (const bool with_meta : {false, true}) {
            std::mt19937_64 random(shape.k * 10 + (with_meta ? 1 : 0));
            const uint64_t chunk_id = Alloc(shape);
            const uint32_t width = shape.k * kUnit;
            std::string source;
            std::string meta;
            for (int step = 0; step < 8; ++step) {
                const uint64_t length = with_meta ? uint64_t{kUnit} * (1 + random() % (3 * shape.k))
                                                  : 1 + random() % (3 * width);
                const std::string data = RandomBytes(&random, length);
                const std::string data_meta =
                    with_meta ? RandomBytes(&random, length >> 6) : std::string();
                ASSERT_EQ(Append(chunk_id, data, data_meta), 0) << "step " << step;
                source += data;
                meta += data_meta;
                ECChunk* chunk = ChunkOf(shape, chunk_id);
                ASSERT_NE(chunk, nullptr);
                EXPECT_EQ(chunk->writed_length(), source.size());
                EXPECT_EQ(chunk->GetDataCache()->length(), source.size() % width);
                EXPECT_EQ(chunk->GetWritingDataCache()->length(), 0u);
            }
            ExpectShardsMatchOracle(shape, chunk_id, source, meta);
            const Read read = ReadRange(chunk_id, 0, static_cast<uint32_t>(source.size()));
            EXPECT_EQ(read.ret, 0);
            EXPECT_TRUE(SameBytes(read.data, source));
        }
    }
}

// An append that completes a stored partial stripe sends the code shards only after every data
// shard took its bytes.
TEST_F(ECClusterTest, CodeShardsWaitForTheDataShards) {
    std::mt19937_64 random(1);
    const uint64_t chunk_id = Alloc(kFourPlusTwo);
    std::string source = RandomBytes(&random, 12288);
    ASSERT_EQ(Append(chunk_id, source), 0);
    for (uint32_t i = 0; i < 6; ++i) {
        Server(i).faults().knobs().ResetCounters();
    }
    Server(3).faults().knobs().SetDelay(std::chrono::milliseconds(300),
                                        {"DealChunkIORequest", ::store::WRITE});
    AioAppendChunkContext ctx;
    const std::string tail = RandomBytes(&random, 4096);
    ASSERT_EQ(StartAppend(&ctx, chunk_id, tail), 0);
    // While data shard 3 holds its answer back, no code shard has been asked.
    EXPECT_FALSE(PollUntil([&] { return ctx.user_arg == nullptr; }, 150));
    EXPECT_EQ(Writes(3), 1u);
    EXPECT_EQ(Writes(4), 0u);
    EXPECT_EQ(Writes(5), 0u);
    ASSERT_TRUE(PollUntil([&] { return ctx.user_arg == nullptr; }));
    EXPECT_EQ(ctx.ret, 0);
    EXPECT_EQ(ctx.chunk_length, 16384u);
    EXPECT_EQ(Writes(4), 1u);
    EXPECT_EQ(Writes(5), 1u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Writes(i), 0u) << "data shard " << i << " held its unit already";
    }
    EXPECT_EQ(ChunkOf(kFourPlusTwo, chunk_id)->GetDataCache()->length(), 0u);
    source += tail;
    ExpectShardsMatchOracle(kFourPlusTwo, chunk_id, source, {});
}

TEST_F(ECClusterTest, FailedDataShardStopsTheCodeShards) {
    std::mt19937_64 random(2);
    const uint64_t chunk_id = Alloc(kFourPlusTwo);
    ASSERT_EQ(Append(chunk_id, RandomBytes(&random, 12288)), 0);
    for (uint32_t i = 0; i < 6; ++i) {
        Server(i).faults().knobs().ResetCounters();
    }
    Server(3).faults().knobs().FailNext(1, kShardError, {"DealChunkIORequest", ::store::WRITE});
    AioAppendChunkContext ctx;
    ctx.chunk_length = 777;
    ASSERT_EQ(StartAppend(&ctx, chunk_id, RandomBytes(&random, 4096)), 0);
    ASSERT_TRUE(PollUntil([&] { return ctx.user_arg == nullptr; }));
    EXPECT_EQ(ctx.ret, -error::kChunkClientChunkNeedSeal);
    EXPECT_EQ(ctx.chunk_length, 777u);
    EXPECT_EQ(Writes(4), 0u);
    EXPECT_EQ(Writes(5), 0u);
    ECChunk* chunk = ChunkOf(kFourPlusTwo, chunk_id);
    EXPECT_EQ(chunk->writed_length(), 12288u);
    EXPECT_EQ(chunk->GetDataCache()->length(), 12288u);
    // The chunk keeps its failure.
    EXPECT_EQ(Append(chunk_id, RandomBytes(&random, 100)),
              -error::kChunkClientLastAppendChunkError);
}

TEST_F(ECClusterTest, FailedCodeShardFailsTheAppend) {
    std::mt19937_64 random(3);
    const uint64_t chunk_id = Alloc(kFourPlusTwo);
    ASSERT_EQ(Append(chunk_id, RandomBytes(&random, 12288)), 0);
    Server(5).faults().knobs().FailNext(1, kShardError, {"DealChunkIORequest", ::store::WRITE});
    AioAppendChunkContext ctx;
    ASSERT_EQ(StartAppend(&ctx, chunk_id, RandomBytes(&random, 4096)), 0);
    ASSERT_TRUE(PollUntil([&] { return ctx.user_arg == nullptr; }));
    EXPECT_EQ(ctx.ret, -error::kChunkClientChunkNeedSeal);
    EXPECT_EQ(ctx.chunk_length, 12288u);
    EXPECT_EQ(ChunkOf(kFourPlusTwo, chunk_id)->writed_length(), 12288u);

    // In one batch too: a failed shard of an append that sends everything at once.
    const uint64_t other = Alloc(kFourPlusTwo);
    Server(1).faults().knobs().FailNext(1, kShardError, {"DealChunkIORequest", ::store::WRITE});
    EXPECT_EQ(Append(other, RandomBytes(&random, 20000)), -error::kChunkClientChunkNeedSeal);
}

// ---- Degraded reads ----

class DegradedReadTest : public ECClusterTest {
  protected:
    // Fails every read and sparse read of the shard's server, or clears that.
    void FailReads(uint32_t shard, bool fail) {
        testcluster::FaultKnobs& knobs = Server(shard).faults().knobs();
        if (!fail) {
            knobs.Clear();
            return;
        }
        knobs.FailNext(1 << 30, kShardError, {"DealChunkIORequest", ::store::READ});
        knobs.FailNext(1 << 30, kShardError, {"DealChunkIORequest", ::store::SPARSE_READ});
    }

    // Plain and sparse reads over a grid of the chunk: every one byte-exact when `recoverable`,
    // otherwise a success must still be byte-exact.
    // The chunk holds three full stripes and then its tail.
    void ReadGrid(uint64_t chunk_id, const std::string& source, uint32_t width, bool recoverable,
                  const std::string& what) {
        const uint32_t length = static_cast<uint32_t>(source.size());
        const uint32_t tail = length - 3 * width;
        const std::vector<std::pair<uint32_t, uint32_t>> reads = {
            {0, length},
            {0, 100},
            {kUnit - 10, 20},
            {kUnit + 5, width},
            {width - 1, 2},
            {3 * width, tail},
            {length - 1, 1},
            {width + 7, 2 * width},
            {3 * width - 100, 500},
            {3 * width + tail / 2, tail - tail / 2},
            {3 * width + 1, tail - 2},
            {2 * width + 3, width + tail - 3},
        };
        for (const auto& [offset, size] : reads) {
            const std::string expected = source.substr(offset, size);
            const std::string where =
                what + " read " + std::to_string(offset) + "+" + std::to_string(size);
            const Read plain = ReadRange(chunk_id, offset, size);
            if (recoverable) {
                ASSERT_EQ(plain.ret, 0) << where;
            } else if (offset == 0 && size == length) {
                // The whole chunk needs every stripe: k - 1 shards cannot give it.
                ASSERT_NE(plain.ret, 0) << where;
            }
            if (plain.ret == 0) {
                ASSERT_TRUE(SameBytes(plain.data, expected)) << where;
            }
            if (offset < 2) {
                continue;
            }
            const Read sparse = SparseRead(chunk_id, {{offset / 2 - 1, 1}, {offset, size}});
            if (recoverable) {
                ASSERT_EQ(sparse.ret, 0) << where << " sparse";
            }
            if (sparse.ret == 0) {
                ASSERT_TRUE(SameBytes(sparse.data, source.substr(offset / 2 - 1, 1) + expected))
                    << where << " sparse";
            }
        }
    }

    // Every failure set of up to m + 1 shards (m + 1 only up to `extra_sets` of them).
    static std::vector<std::set<uint32_t>> FailureSets(uint32_t shards, uint32_t m,
                                                       size_t extra_sets) {
        std::vector<std::set<uint32_t>> sets{{}};
        for (uint32_t size = 1; size <= m + 1; ++size) {
            std::vector<std::set<uint32_t>> grown;
            for (const std::set<uint32_t>& set : sets) {
                if (set.size() != size - 1) {
                    continue;
                }
                for (uint32_t shard = set.empty() ? 0 : *set.rbegin() + 1; shard < shards;
                     ++shard) {
                    std::set<uint32_t> next = set;
                    next.insert(shard);
                    grown.push_back(next);
                    if (size == m + 1 && grown.size() == extra_sets) {
                        break;
                    }
                }
                if (size == m + 1 && grown.size() == extra_sets) {
                    break;
                }
            }
            sets.insert(sets.end(), grown.begin(), grown.end());
        }
        return sets;
    }

    // How the shards of a failure set fail.
    enum class Failure {
        kFailing,     // their servers answer every read with an error
        kStopped,     // their servers are stopped
        kMockedDown,  // the planner treats them as unavailable (reads go to code shards first)
    };

    // Three full stripes and a tail of `tail` bytes (less than a stripe), written in three
    // appends.
    void RunMatrix(const PoolShape& shape, Failure failure, size_t extra_sets,
                   uint32_t tail = 1000) {
        std::mt19937_64 random(shape.k);
        const uint32_t width = shape.k * kUnit;
        const uint64_t chunk_id = Alloc(shape);
        std::string source;
        for (const uint64_t length :
             {uint64_t{width + 100}, uint64_t{width - 100}, uint64_t{width} + tail}) {
            const std::string data = RandomBytes(&random, length);
            ASSERT_EQ(Append(chunk_id, data), 0);
            source += data;
        }
        const char* kNames[] = {" failing {", " stopped {", " mocked down {"};
        for (const std::set<uint32_t>& failed :
             FailureSets(shape.k + shape.m, shape.m, extra_sets)) {
            std::string what = std::to_string(shape.k) + "+" + std::to_string(shape.m) +
                               kNames[static_cast<int>(failure)];
            for (uint32_t shard : failed) {
                what += std::to_string(shard) + " ";
                if (failure == Failure::kStopped) {
                    ASSERT_EQ(cluster_->StopChunkServer(ServerName(shard)), 0);
                } else if (failure == Failure::kFailing) {
                    FailReads(shard, true);
                }
            }
            what += "}";
            if (failure == Failure::kMockedDown) {
                options_.mock_down_shard_ids.assign(failed.begin(), failed.end());
            }
            ReadGrid(chunk_id, source, width, failed.size() <= shape.m, what);
            options_.mock_down_shard_ids.clear();
            for (uint32_t shard : failed) {
                if (failure == Failure::kStopped) {
                    ASSERT_EQ(cluster_->RestartChunkServer(ServerName(shard)), 0);
                } else if (failure == Failure::kFailing) {
                    FailReads(shard, false);
                }
            }
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
        if (failure == Failure::kMockedDown) {
            // Full-stripe reads with code shards among the k were decoded.
            EXPECT_GT(engine_->GetDecodeLat(), 0u);
        }
    }
};

TEST_F(DegradedReadTest, FourPlusTwoWithFailingShards) {
    RunMatrix(kFourPlusTwo, Failure::kFailing, 6);
}
TEST_F(DegradedReadTest, FourPlusTwoWithStoppedServers) {
    RunMatrix(kFourPlusTwo, Failure::kStopped, 3);
}
TEST_F(DegradedReadTest, FourPlusTwoWithShardsMockedDown) {
    RunMatrix(kFourPlusTwo, Failure::kMockedDown, 3);
}
// A tail of two and a half units: the code shards' tail copies run past the one unit asked of
// the tail stripe, and a read that misses a data shard of the tail takes its bytes from them.
TEST_F(DegradedReadTest, FourPlusTwoWithALongTailAndFailingShards) {
    RunMatrix(kFourPlusTwo, Failure::kFailing, 6, 5 * kUnit / 2);
}
TEST_F(DegradedReadTest, FourPlusTwoWithALongTailAndShardsMockedDown) {
    RunMatrix(kFourPlusTwo, Failure::kMockedDown, 3, 5 * kUnit / 2);
}
TEST_F(DegradedReadTest, EightPlusThreeWithFailingShards) {
    RunMatrix(kEightPlusThree, Failure::kFailing, 4);
}
TEST_F(DegradedReadTest, EightPlusThreeWithShardsMockedDown) {
    RunMatrix(kEightPlusThree, Failure::kMockedDown, 4);
}

// ---- Stages and retries ----

// At stage 3 the k-th success completes the read; a shard that never answers is not waited
// for, and its late failure touches nothing of the completed record.
TEST_F(ECClusterTest, AllShardsReadCompletesWithoutTheSlowShard) {
    std::mt19937_64 random(4);
    const uint64_t chunk_id = Alloc(kFourPlusTwo);
    const std::string source = RandomBytes(&random, 3 * 16384);
    ASSERT_EQ(Append(chunk_id, source), 0);
    // Shard 1 mocked down: a read of its bytes reads all five other shards (stage 3).
    options_.mock_down_shard_ids = {1};
    Server(5).faults().knobs().DropNext(1, {"DealChunkIORequest", ::store::READ});
    auto* ctx = new AioReadChunkContext;
    ctx->chunk_id = chunk_id;
    ctx->offset = 16384 + 4096 + 10;
    ctx->length = 100;
    std::string delivered;
    ctx->user_arg = &delivered;
    ctx->callback = [](AioReadChunkContext* done) {
        *static_cast<std::string*>(done->user_arg) =
            done->ret == 0 ? StringOf(done->data) : "failed";
        delete done;  // the record is the caller's again at once
    };
    ASSERT_EQ(engine_->AioReadChunk(ctx), 0);
    // Well before the dropped call's time-out (cs_rpc_timeout_ms, 1000 ms).
    ASSERT_TRUE(PollUntil([&] { return !delivered.empty(); }, 800));
    EXPECT_TRUE(SameBytes(delivered, source.substr(16384 + 4096 + 10, 100)));
    // The dropped call ends with its time-out and only closes the group. (The read may complete
    // before the slow shard's server has even taken the call: counted afterwards.)
    EXPECT_FALSE(PollUntil([] { return false; }, 1500));
    EXPECT_EQ(Server(5).faults().knobs().Received({"DealChunkIORequest", ::store::READ}), 1u);
    options_.mock_down_shard_ids.clear();
}

// A stage-1 read whose shard fails retries at stage 3; with fewer than k shards available the
// retry is refused and the read fails with -12301 instead of completing without data.
TEST_F(ECClusterTest, RetryWithFewerThanKShardsIsRefused) {
    std::mt19937_64 random(5);
    const uint64_t chunk_id = Alloc(kFourPlusTwo);
    const std::string source = RandomBytes(&random, 2 * 16384);
    ASSERT_EQ(Append(chunk_id, source), 0);
    options_.mock_down_shard_ids = {0, 2, 3};
    Server(1).faults().knobs().FailNext(1, kShardError, {"DealChunkIORequest", ::store::READ});
    EXPECT_EQ(ReadRange(chunk_id, 4096 + 10, 100).ret, -error::kChunkClientNotEnoughChunkShard);
    options_.mock_down_shard_ids.clear();
    EXPECT_TRUE(SameBytes(ReadRange(chunk_id, 4096 + 10, 100).data, source.substr(4096 + 10, 100)));
}

// With every code shard unavailable the stage-3 retry has data shards only: it assembles from
// them.
TEST_F(ECClusterTest, RetryWithoutCodeShardsUsesTheDataShards) {
    std::mt19937_64 random(6);
    const uint64_t chunk_id = Alloc(kFourPlusTwo);
    const std::string source = RandomBytes(&random, 2 * 16384 + 500);
    ASSERT_EQ(Append(chunk_id, source), 0);
    options_.code_shard_down_num = 2;
    Server(0).faults().knobs().FailNext(1, kShardError, {"DealChunkIORequest", ::store::READ});
    const Read read = ReadRange(chunk_id, 100, 1000);
    EXPECT_EQ(read.ret, 0);
    EXPECT_TRUE(SameBytes(read.data, source.substr(100, 1000)));
    // A sparse read too, whose first attempt already reads the data shards only.
    Server(2).faults().knobs().FailNext(1, kShardError,
                                        {"DealChunkIORequest", ::store::SPARSE_READ});
    const Read sparse = SparseRead(chunk_id, {{10, 10}, {20000, 12000}});
    EXPECT_EQ(sparse.ret, 0);
    EXPECT_TRUE(SameBytes(sparse.data, source.substr(10, 10) + source.substr(20000, 12000)));
    options_.code_shard_down_num = 0;
}

TEST_F(ECClusterTest, MetaTravelsWithTheData) {
    std::mt19937_64 random(7);
    const uint64_t chunk_id = Alloc(kFourPlusTwo);
    const std::string source = RandomBytes(&random, 3 * 16384);
    const std::string meta = RandomBytes(&random, 3 * 256);
    ASSERT_EQ(Append(chunk_id, source, meta), 0);
    Read read = ReadRange(chunk_id, 4096, 8192);
    EXPECT_TRUE(SameBytes(read.data, source.substr(4096, 8192)));
    EXPECT_TRUE(SameBytes(read.meta, meta.substr(64, 128)));
    read = ReadRange(chunk_id, 16384, 32768, /*meta_only=*/true);
    EXPECT_EQ(read.ret, 0);
    EXPECT_TRUE(read.data.empty());
    EXPECT_TRUE(SameBytes(read.meta, meta.substr(256, 512)));
}

// A tail of three units written with meta (appends with meta are whole units), data shard 0
// failing: the tail's data and meta come from a code shard's tail copy, which runs past the unit
// asked of the tail stripe. (Decoded full stripes carry only the first half of each meta unit,
// so meta is compared over the tail.)
TEST_F(ECClusterTest, LongTailMetaComesFromTheCodeShards) {
    std::mt19937_64 random(8);
    const uint64_t chunk_id = Alloc(kFourPlusTwo);
    constexpr uint32_t kStripe = 4 * kUnit;
    const uint32_t length = kStripe + 3 * kUnit;
    const std::string source = RandomBytes(&random, length);
    const std::string meta = RandomBytes(&random, length >> 6);
    ASSERT_EQ(Append(chunk_id, source, meta), 0);
    Server(0).faults().knobs().FailNext(1 << 30, kShardError,
                                        {"DealChunkIORequest", ::store::READ});
    for (const auto& [offset, size] : std::vector<std::pair<uint32_t, uint32_t>>{
             {0, length}, {kStripe, 3 * kUnit}, {kStripe + kUnit, kUnit}}) {
        const std::string where = std::to_string(offset) + "+" + std::to_string(size);
        const uint32_t tail_from = (std::max(offset, kStripe) - offset) >> 6;  // in the reply
        const std::string tail_meta = meta.substr(std::max(offset, kStripe) >> 6);
        Read read = ReadRange(chunk_id, offset, size);
        ASSERT_EQ(read.ret, 0) << where;
        EXPECT_TRUE(SameBytes(read.data, source.substr(offset, size))) << where;
        ASSERT_EQ(read.meta.size(), size >> 6) << where;
        EXPECT_TRUE(
            SameBytes(read.meta.substr(tail_from), tail_meta.substr(0, (size >> 6) - tail_from)))
            << where;
        read = ReadRange(chunk_id, offset, size, /*meta_only=*/true);
        ASSERT_EQ(read.ret, 0) << where << " meta only";
        EXPECT_TRUE(read.data.empty());
        ASSERT_EQ(read.meta.size(), size >> 6) << where << " meta only";
        EXPECT_TRUE(
            SameBytes(read.meta.substr(tail_from), tail_meta.substr(0, (size >> 6) - tail_from)))
            << where << " meta only";
    }
    Server(0).faults().knobs().Clear();
}

}  // namespace
}  // namespace zumet::vorn::store::cc::ectest
