// The pool layer against the loopback test cluster: the chunk cache and idle recycling,
// allocation, teardown, delete, query, seal with its retries, and the placement-group backends'
// shard lists.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "common/error_code.h"
#include "common/local_timer.h"
#include "common/perf_clock.h"
#include "pool_test_support.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/rep_backend.h"
#include "store/store_type.pb.h"

namespace zumet::vorn::store::cc::pooltest {
namespace {

using std::chrono::milliseconds;
using testcluster::CallFilter;

// Calls and contexts report a failure as the negated error code, so the expected results are held
// negative. The last two constants stay positive because the fault knobs take a code the way a
// server puts it in its reply; a test that injects kInvalidParameter therefore expects
// -kInvalidParameter from the client.
constexpr int kNotEnoughShard = -error::kChunkClientNotEnoughChunkShard;
constexpr int kNoChunk = -error::kChunkClientNoChunkToBeAppended;
constexpr int kAppending = -error::kChunkClientChunkIsAppending;
constexpr int kWrongParameters = -error::kChunkClientWrongParameters;
constexpr int kInflightIO = -error::kChunkClientChunkHaveInflightingIo;
constexpr int kConnectFail = -error::kChunkClientConnectFail;
constexpr int kCdmapCheckError = -error::kChunkServerCdmapCheckError;
constexpr int kNotExist = -error::kChunkServerChunkIsNotExist;
constexpr int kAlreadySealed = -error::kChunkServerSealAlreadySealed;
constexpr int kNoRecoveryTxn = -error::kChunkServerAcquireVerifyRecoveryTransactionFail;
constexpr int kIoError = error::kChunkServerChunkReadOrWriteIoError;         // as a server sends it
constexpr int kInvalidParameter = error::kChunkServerChunkInvalidParameter;  // as a server sends it

// Seals, purges and queries share one request name and differ in the IO type. Filtering on both
// keeps a counted fault for the intended kind: without the type, a fault meant for a SEAL could be
// used up by some other request.
CallFilter Io(int io_type) {
    return {"DealChunkIORequest", io_type};
}

// The cast truncates, so 999.9 ms counts as 999 and a lower bound such as 1000 is met only once
// the full time has passed. The steady clock keeps wall-clock adjustments out of the result.
int64_t MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

class PoolTest : public PoolClusterTest {
  protected:
    // Returns only the result of the submission; the outcome arrives later in ctx->ret, once
    // polling has raised done->count. Both objects must therefore outlive the seal. A length of 0
    // means a seal without a length, which takes the slower retry path between shards.
    int StartSeal(AioSealChunkContext* ctx, Completions* done, uint64_t chunk_id, uint32_t length) {
        ctx->chunk_id = chunk_id;
        ctx->length = length;
        Track(ctx, done);
        return engine_->AioSealChunk(ctx);
    }
};

// ---- Chunk cache ----

TEST_F(PoolTest, AllocationCachesFreshChunkObjectsInTheMastersOrder) {
    const std::vector<uint64_t> ids = AllocChunks(4);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(pool()->cached_chunk_count(), 4u);
    // Each cached chunk holds one object of the ring, so four cached chunks mean four in use. A
    // larger number here would mean an object was taken and lost.
    EXPECT_EQ(engine_->rep_chunk_ring().in_use(), 4u);
    for (uint64_t id : ids) {
        Chunk* chunk = pool()->GetChunk(id);
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(chunk->chunk_id(), id);
        EXPECT_EQ(chunk->kind(), Chunk::kRepChunk);
        EXPECT_EQ(chunk->GetType(), ::store::PROTECT_POLICY_REP);
        EXPECT_EQ(chunk->writed_length(), 0u);
        EXPECT_EQ(chunk->max_length(), kChunkSize);
        // The idle timer is armed when the chunk is cached, not at its first append, so a chunk
        // that is allocated and then left alone is recycled too.
        EXPECT_NE(chunk->idle_timer_id(), 0u);
        EXPECT_FALSE(chunk->Busy());
        EXPECT_EQ(chunk->GetDataCache(), nullptr);
        EXPECT_EQ(chunk->GetWritingMetaCache(), nullptr);
    }
}

TEST_F(PoolTest, ClearChunkRecyclesOnceAndLaterAppendsAreRefused) {
    const std::vector<uint64_t> ids = AllocChunks(2);
    Chunk* cleared = pool()->GetChunk(ids[0]);
    // The timer id is read before the clear, because afterwards the object belongs to the ring
    // again and no longer tells which timer it had.
    const uint64_t timer_id = cleared->idle_timer_id();
    const uint32_t free_before = engine_->rep_chunk_ring().free_count();

    pool()->ClearChunk(ids[0]);
    EXPECT_EQ(pool()->GetChunk(ids[0]), nullptr);
    EXPECT_FALSE(common::LocalTimer::GetInstance()->Exist(timer_id));
    EXPECT_EQ(engine_->rep_chunk_ring().in_use(), 1u);
    EXPECT_EQ(engine_->rep_chunk_ring().free_count(), free_before + 1);
    // Clearing an id that is no longer cached must change nothing. If the object went back to the
    // ring twice, two later chunks could be handed the same one; the free count therefore stays at
    // free_before + 1.
    pool()->ClearChunk(ids[0]);
    EXPECT_EQ(engine_->rep_chunk_ring().free_count(), free_before + 1);
    EXPECT_EQ(pool()->cached_chunk_count(), 1u);

    EXPECT_EQ(Append(ids[0], Bytes(100, 1), ""), kNoChunk);
    // The next chunk reuses the object given back last.
    const std::vector<uint64_t> more = AllocChunks(1);
    // The ring hands out the object returned last, so the pointer kept from before is now the new
    // chunk. Code that holds a Chunk pointer across a clear can thus end up looking at a different
    // chunk.
    EXPECT_EQ(pool()->GetChunk(more[0]), cleared);
    EXPECT_EQ(cleared->writed_length(), 0u);
}

TEST_F(PoolTest, AddChunkNeverReplacesACachedChunk) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    // The append gives the cached chunk a state of its own: a replacement would show up as a
    // written length of 0 instead of 4096.
    ASSERT_EQ(Append(ids[0], Bytes(4096, 2), Bytes(64, 3)), 0);
    Chunk* chunk = pool()->GetChunk(ids[0]);
    const uint64_t timer_id = chunk->idle_timer_id();

    // An empty list is accepted and does nothing. Adding a cached id also returns 0, but keeps the
    // object, its length and its running timer, and takes no second object from the ring.
    EXPECT_EQ(pool()->AddChunk({}), 0);
    EXPECT_EQ(pool()->AddChunk({ids[0]}), 0);
    EXPECT_EQ(pool()->GetChunk(ids[0]), chunk);
    EXPECT_EQ(chunk->writed_length(), 4096u);
    EXPECT_EQ(chunk->idle_timer_id(), timer_id);
    EXPECT_EQ(pool()->cached_chunk_count(), 1u);
    EXPECT_EQ(engine_->rep_chunk_ring().in_use(), 1u);
}

TEST_F(PoolTest, AddChunkRefusesIdsOfAnotherPool) {
    // The top byte of a chunk id holds the pool number and the lower bits the number within the
    // pool, so this is chunk 7 of pool 2.
    const uint64_t foreign = (uint64_t{2} << 56) | 7;
    // The refusal covers the call as a whole and leaves the cache empty.
    EXPECT_EQ(pool()->AddChunk({foreign, 0}), kWrongParameters);
    EXPECT_EQ(pool()->cached_chunk_count(), 0u);
}

TEST_F(PoolTest, ClearChunkWhileAnAppendIsInFlightWaitsForItsEnd) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    // The delayed write keeps the append in flight while the chunk is cleared below; with a quick
    // reply the clear could find an idle chunk and recycle it directly.
    DelayAll(::store::WRITE, 200);
    AioAppendChunkContext ctx;
    Completions done;
    ASSERT_EQ(StartAppend(&ctx, &done, ids[0], 3000), 0);

    // With an append in flight, the clear only retires the chunk: its idle timer is cancelled and
    // new appends are refused as if it were gone, but it stays in the cache. The object goes back
    // to the ring when the append ends.
    pool()->ClearChunk(ids[0]);
    Chunk* chunk = pool()->GetChunk(ids[0]);
    ASSERT_NE(chunk, nullptr);  // its reply must still find it
    EXPECT_TRUE(chunk->retired());
    EXPECT_EQ(chunk->idle_timer_id(), 0u);
    EXPECT_EQ(Append(ids[0], Bytes(10, 4), ""), kNoChunk);

    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    // Retiring does not disturb the append already under way: it still succeeds and reports the
    // new length of 3000.
    EXPECT_EQ(ctx.ret, 0);
    EXPECT_EQ(ctx.chunk_length, 3000u);
    EXPECT_EQ(pool()->GetChunk(ids[0]), nullptr);
    EXPECT_EQ(engine_->rep_chunk_ring().in_use(), 0u);
}

TEST_F(PoolTest, AnAppendReplyWhoseChunkIsGoneFailsItsRecord) {
    AioAppendChunkContext ctx;
    Completions done;
    Track(&ctx, &done);
    // The request is built by hand for an id that was not allocated, with two replicas and so two
    // expected answers. It must come from new, since the reply handler takes it over and frees it.
    auto* request = new ReplicaChunkIORequest;
    request->chunk_id = (kRepPool << 56) | 999;
    request->replica_count = 2;
    request->context = &ctx;
    pool()->HandleReplicaAppendReply(0, request);
    // One of two answers is in, so the context must not complete yet. Completing here would call
    // back twice, or leave the second answer with a freed request.
    EXPECT_EQ(done.count, 0);
    pool()->HandleReplicaAppendReply(kConnectFail, request);  // the last answer frees it
    EXPECT_EQ(done.count, 1);
    // The missing chunk decides the result: it is neither the first answer's 0 nor the second
    // one's connect failure.
    EXPECT_EQ(ctx.ret, kNoChunk);
}

// ---- Idle recycling ----

class IdlePoolTest : public PoolTest {
  protected:
    void AdjustOptions(ChunkClientOptions* options) override {
        // Short enough that chunks expire within a test, so tests on this fixture must not count
        // on a chunk surviving a longer pause.
        options->cc_chunk_not_append_timeout = 150;
    }
};

TEST_F(IdlePoolTest, AChunkWithoutAppendsIsRecycled) {
    const std::vector<uint64_t> ids = AllocChunks(2);
    // Waiting has to poll, since the idle timers fire from the polling thread. The 2000 ms limit
    // leaves ample room over the 150 ms idle period.
    ASSERT_TRUE(PollUntil([&] { return pool()->cached_chunk_count() == 0; }, 2000));
    EXPECT_EQ(engine_->rep_chunk_ring().in_use(), 0u);
    EXPECT_EQ(Append(ids[0], Bytes(100, 5), ""), kNoChunk);
}

// An idle period far longer than an append takes on a loaded machine, so that only the calls'
// restarts, never a slow append, decide whether the chunk stays.
class LongIdlePoolTest : public PoolTest {
  protected:
    void AdjustOptions(ChunkClientOptions* options) override {
        options->cc_chunk_not_append_timeout = 3000;
    }
};

TEST_F(LongIdlePoolTest, EveryAppendCallRestartsTheIdlePeriod) {
    // The idle timers live in this thread's timer set and fire only while it polls: each call
    // must leave one armed a whole idle period after the call began.
    const std::vector<uint64_t> ids = AllocChunks(1);
    Chunk* chunk = pool()->GetChunk(ids[0]);
    ASSERT_NE(chunk, nullptr);
    common::LocalTimer* timers = common::LocalTimer::GetInstance();
    const uint64_t idle_ns = pool()->idle_recycle_ms() * 1000000;
    for (int round = 0; round < 6; ++round) {
        AioAppendChunkContext ctx;
        Completions done;
        // The time is taken before the call, so a timer armed during it cannot expire before
        // called_ns + idle_ns. One left over from an earlier round was armed before called_ns and
        // expires too early to pass, which is how a missing restart shows.
        const uint64_t called_ns = common::PerfClock::FioNow();
        // Even rounds 0, 2 and 4 send a real append of 64 bytes, odd rounds 1, 3 and 5 a call that
        // is refused. Both kinds have to restart the period.
        if (round % 2 == 0) {
            ASSERT_EQ(StartAppend(&ctx, &done, ids[0], 64), 0) << "round " << round;
        } else {
            ctx.chunk_id = ids[0];  // no data: refused, and still a call on the chunk
            EXPECT_EQ(engine_->AioAppendChunk(&ctx), kWrongParameters) << "round " << round;
        }
        ASSERT_NE(chunk->idle_timer_id(), 0u) << "round " << round;
        EXPECT_GE(timers->GetTimestampNs(chunk->idle_timer_id()), called_ns + idle_ns)
            << "round " << round;
        if (round % 2 == 0) {
            // The append must finish inside the round: ctx and done are locals of the loop body,
            // and a later completion would write to dead objects.
            ASSERT_TRUE(PollUntil([&] { return done.count == 1; })) << "round " << round;
            EXPECT_EQ(ctx.ret, 0) << "round " << round;
        }
        ASSERT_EQ(pool()->GetChunk(ids[0]), chunk) << "round " << round;
    }
    // Without calls the chunk is recycled.
    ASSERT_TRUE(PollUntil([&] { return pool()->GetChunk(ids[0]) == nullptr; }, 30000));
}

TEST_F(IdlePoolTest, TheIdleTimerWaitsForAnAppendInFlight) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    // With an idle period of 150 ms, a 400 ms write spans two expiries, at about 150 and 300 ms.
    // Recycling at either one would take the chunk away from the pending reply.
    DelayAll(::store::WRITE, 400);
    AioAppendChunkContext ctx;
    Completions done;
    ASSERT_EQ(StartAppend(&ctx, &done, ids[0], 2048), 0);
    PollFor(300);  // the idle time passed twice while the append was out
    ASSERT_EQ(done.count, 0);
    ASSERT_NE(pool()->GetChunk(ids[0]), nullptr);
    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    EXPECT_EQ(ctx.ret, 0);
    // The timer was put off, not dropped: once the append is done and no other follows, the chunk
    // is still recycled.
    ASSERT_TRUE(PollUntil([&] { return pool()->GetChunk(ids[0]) == nullptr; }, 2000));
}

// ---- Allocation ----

TEST_F(PoolTest, AsynchronousAllocationCachesTheNewChunks) {
    AioAllocChunkContext ctx;
    Completions done;
    ctx.pool_id = kRepPool;
    ctx.chunk_cnt = 4;
    ctx.chunk_ids = {42};  // replaced
    Track(&ctx, &done);
    ASSERT_EQ(engine_->AioAllocChunk(&ctx), 0);
    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    EXPECT_EQ(ctx.ret, 0);
    ASSERT_EQ(ctx.chunk_ids.size(), 4u);
    // The set removes duplicates, so a size of 4 proves that the four ids differ.
    EXPECT_EQ(std::set<uint64_t>(ctx.chunk_ids.begin(), ctx.chunk_ids.end()).size(), 4u);
    for (uint64_t id : ctx.chunk_ids) {
        EXPECT_EQ(GetPoolId(id), kRepPool);
        EXPECT_NE(pool()->GetChunk(id), nullptr);
    }
}

TEST_F(PoolTest, AllocationFailuresLeaveThePoolUsable) {
    // Two failures are armed, one for the synchronous call and one for the asynchronous call
    // below. The allocation at the end is the third request and reaches a working master, so a
    // hidden retry in either call would upset the count.
    cluster_->master(0).faults().knobs().FailNext(2, error::kChunkMasterAllocChunksLessThanWanted,
                                                  {"DealChunkAllocRequest"});
    std::vector<uint64_t> ids;
    EXPECT_EQ(engine_->AllocChunk(kRepPool, 4, &ids),
              -error::kChunkMasterAllocChunksLessThanWanted);
    EXPECT_TRUE(ids.empty());

    AioAllocChunkContext ctx;
    Completions done;
    ctx.pool_id = kRepPool;
    ctx.chunk_cnt = 4;
    Track(&ctx, &done);
    // Submission succeeds even though the master will refuse; the error comes through the
    // completion. Callers have to look at ctx.ret as well as the return value.
    ASSERT_EQ(engine_->AioAllocChunk(&ctx), 0);
    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    EXPECT_EQ(ctx.ret, -error::kChunkMasterAllocChunksLessThanWanted);
    EXPECT_TRUE(ctx.chunk_ids.empty());
    EXPECT_EQ(pool()->cached_chunk_count(), 0u);

    EXPECT_EQ(AllocChunks(2).size(), 2u);
    EXPECT_EQ(pool()->cached_chunk_count(), 2u);
}

TEST_F(PoolTest, AnUnreachableMasterFailsAllocation) {
    ASSERT_EQ(cluster_->StopMaster(0), 0);
    std::vector<uint64_t> ids;
    EXPECT_EQ(engine_->AllocChunk(kRepPool, 2, &ids), kConnectFail);
    EXPECT_TRUE(ids.empty());

    AioAllocChunkContext ctx;
    Completions done;
    ctx.pool_id = kRepPool;
    ctx.chunk_cnt = 2;
    Track(&ctx, &done);
    // Even with the master stopped the asynchronous call returns 0, and the connect failure
    // arrives by completion, whereas the synchronous call above returns it directly.
    ASSERT_EQ(engine_->AioAllocChunk(&ctx), 0);
    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    EXPECT_EQ(ctx.ret, kConnectFail);
    EXPECT_EQ(pool()->cached_chunk_count(), 0u);
}

// ---- Teardown ----

TEST_F(PoolTest, TeardownCancelsIdleTimersAndPendingSealRetries) {
    const std::vector<uint64_t> ids = AllocChunks(3);
    ASSERT_EQ(Append(ids[0], Bytes(5000, 6), ""), 0);
    std::vector<uint64_t> timer_ids;
    for (uint64_t id : ids) {
        timer_ids.push_back(pool()->GetChunk(id)->idle_timer_id());
    }
    // A seal without a length whose first shard fails waits 1000 ms before the next shard.
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, kIoError, Io(::store::SEAL));
    testcluster::FakeChunkServer& next_shard = ServerOfShard(ids[0], 1);
    AioSealChunkContext seal;
    Completions done;
    seal.chunk_id = ids[0];
    Track(&seal, &done);
    ASSERT_EQ(engine_->AioSealChunk(&seal), 0);
    // By 200 ms the first shard's failure has come back and the retry is waiting, far from its
    // 1000 ms. The engine is thus destroyed with a seal retry pending and three idle timers armed.
    PollFor(200);
    ASSERT_EQ(done.count, 0);

    engine_.reset();
    for (uint64_t timer_id : timer_ids) {
        EXPECT_FALSE(common::LocalTimer::GetInstance()->Exist(timer_id));
    }
    // About 1300 ms after the seal began, a surviving retry timer would be due. The engine that
    // normally polls is gone, so the timer set is processed by hand to give such a timer its
    // chance.
    std::this_thread::sleep_for(milliseconds(1100));
    common::LocalTimer::GetInstance()->Process();  // nothing of the pool is left to fire
    EXPECT_EQ(Received(next_shard, ::store::SEAL), 0u);
    // Teardown drops the pending seal without completing it. A caller waiting for this completion
    // would wait forever, so outstanding work has to be settled before the engine goes.
    EXPECT_EQ(done.count, 0);
}

// ---- Delete ----

TEST_F(PoolTest, DeleteReachesEveryShardAndDropsTheChunk) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    ASSERT_EQ(Append(ids[0], Bytes(4096, 7), ""), 0);
    EXPECT_EQ(engine_->DeleteChunk(ids[0]), 0);
    EXPECT_EQ(ReceivedByAll(::store::PURGE), 3u);
    EXPECT_EQ(pool()->GetChunk(ids[0]), nullptr);
    // The refusal comes from the cache, which no longer holds the chunk. The query below does not
    // depend on the cache and learns from a shard that the chunk is gone.
    EXPECT_EQ(Append(ids[0], Bytes(10, 8), ""), kNoChunk);
    ChunkInfo info;
    EXPECT_EQ(engine_->QueryChunk(ids[0], &info), kNotExist);
}

TEST_F(PoolTest, DeleteCountsShardsWithoutTheChunkAsDone) {
    const std::vector<uint64_t> ids = AllocChunks(1);  // never written: every shard says 12117
    // A shard that lacks the chunk is already in the state a delete wants, so its answer does not
    // turn the result into a failure. This makes deleting an allocated but unwritten chunk
    // succeed.
    EXPECT_EQ(engine_->DeleteChunk(ids[0]), 0);
    EXPECT_EQ(ReceivedByAll(::store::PURGE), 3u);
    EXPECT_EQ(pool()->GetChunk(ids[0]), nullptr);
}

TEST_F(PoolTest, DeleteEndsAfterTheLastShardWithTheFailureHandledLast) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    ASSERT_EQ(Append(ids[0], Bytes(4096, 9), ""), 0);
    // Shard 0 fails at once, shard 1 succeeds, and shard 2 fails with another code after 300 ms.
    // The two codes differ so that the result shows which failure was kept: the one handled last.
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, kIoError, Io(::store::PURGE));
    testcluster::FaultKnobs& last = ServerOfShard(ids[0], 2).faults().knobs();
    last.FailNext(1, kInvalidParameter, Io(::store::PURGE));
    last.SetDelay(milliseconds(300), Io(::store::PURGE));
    AioDeleteChunkContext ctx;
    Completions done;
    ctx.chunk_id = ids[0];
    Track(&ctx, &done);
    ASSERT_EQ(engine_->AioDeleteChunk(&ctx), 0);
    // At 150 ms the first two answers are in but the third is not, so a completion now would mean
    // that the delete ended on a failure without waiting for the last shard.
    PollFor(150);
    EXPECT_EQ(done.count, 0);
    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    EXPECT_EQ(ctx.ret, -kInvalidParameter);
    // The chunk leaves the cache even though the delete failed; no further append can go to a
    // chunk whose shards may be partly purged.
    EXPECT_EQ(pool()->GetChunk(ids[0]), nullptr);
}

TEST_F(PoolTest, DeleteAndSealAreRefusedWhileAnAppendIsInFlight) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    DelayAll(::store::WRITE, 200);
    AioAppendChunkContext append;
    Completions appended;
    ASSERT_EQ(StartAppend(&append, &appended, ids[0], 1000), 0);

    AioDeleteChunkContext del;
    Completions deleted;
    del.chunk_id = ids[0];
    Track(&del, &deleted);
    // The refusal is given at submission, so no completion follows and the context is free again
    // at once. The chunk stays cached, because the append still needs it.
    EXPECT_EQ(engine_->AioDeleteChunk(&del), kInflightIO);
    AioSealChunkContext seal;
    Completions sealed;
    EXPECT_EQ(StartSeal(&seal, &sealed, ids[0], 0), kInflightIO);
    EXPECT_NE(pool()->GetChunk(ids[0]), nullptr);

    // A query has no such check.
    AioQueryChunkContext query;
    Completions queried;
    query.chunk_id = ids[0];
    Track(&query, &queried);
    EXPECT_EQ(engine_->AioQueryChunk(&query), 0);

    ASSERT_TRUE(PollUntil([&] { return appended.count == 1 && queried.count == 1; }));
    EXPECT_EQ(append.ret, 0);
    // No purge or seal reached a server, and neither refused context was completed later, after
    // the append had ended.
    EXPECT_EQ(ReceivedByAll(::store::PURGE) + ReceivedByAll(::store::SEAL), 0u);
    EXPECT_EQ(deleted.count + sealed.count, 0);
}

TEST_F(PoolTest, AppendsAreRefusedWhileADeleteOrASealIsInFlight) {
    const std::vector<uint64_t> ids = AllocChunks(2);
    ASSERT_EQ(Append(ids[1], Bytes(5000, 10), ""), 0);
    DelayAll(::store::PURGE, 200);
    DelayAll(::store::SEAL, 200);
    AioDeleteChunkContext del;
    Completions deleted;
    del.chunk_id = ids[0];
    Track(&del, &deleted);
    // The first chunk was not written, so its shards answer that it does not exist, which a delete
    // counts as done. The second has data, which the seal without a length needs in order to
    // succeed.
    ASSERT_EQ(engine_->AioDeleteChunk(&del), 0);
    AioSealChunkContext seal;
    Completions sealed;
    ASSERT_EQ(StartSeal(&seal, &sealed, ids[1], 0), 0);

    // The code says busy rather than missing: the chunk remains cached until the delete or seal
    // completes, and only then is it dropped.
    EXPECT_EQ(Append(ids[0], Bytes(10, 11), ""), kAppending);
    EXPECT_EQ(Append(ids[1], Bytes(10, 12), ""), kAppending);
    ASSERT_TRUE(PollUntil([&] { return deleted.count == 1 && sealed.count == 1; }));
    EXPECT_EQ(del.ret, 0);
    EXPECT_EQ(seal.ret, 0);
    EXPECT_EQ(pool()->cached_chunk_count(), 0u);
}

// ---- Query ----

TEST_F(PoolTest, QueryMovesToTheNextShardAfterAFailure) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    ASSERT_EQ(Append(ids[0], Bytes(5000, 13), ""), 0);
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, kIoError, Io(::store::QUERY));
    ChunkInfo info;
    EXPECT_EQ(engine_->QueryChunk(ids[0], &info), 0);
    EXPECT_EQ(info.chunk_id, ids[0]);
    EXPECT_EQ(info.length, 5000u);
    EXPECT_FALSE(info.is_sealed);
    // Shards are asked one after another and the first good answer ends the query: shard 0 fails,
    // shard 1 answers, shard 2 gets no request.
    EXPECT_EQ(Received(ServerOfShard(ids[0], 1), ::store::QUERY), 1u);
    EXPECT_EQ(Received(ServerOfShard(ids[0], 2), ::store::QUERY), 0u);
}

TEST_F(PoolTest, QueryStopsAtTheFirstShardWithoutTheChunk) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    // The result is filled with other values first, so that zeros afterwards prove the failed
    // query cleared it instead of leaving old content behind.
    ChunkInfo info{7, 7, true};
    EXPECT_EQ(engine_->QueryChunk(ids[0], &info), kNotExist);
    // Not existing is taken as a final answer, unlike an IO error, after which the next shard
    // would be asked.
    EXPECT_EQ(ReceivedByAll(::store::QUERY), 1u);
    EXPECT_EQ(info.chunk_id, 0u);
    EXPECT_EQ(info.length, 0u);
}

TEST_F(PoolTest, QueryFailingOnEveryShardReturnsTheLastFailure) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    ASSERT_EQ(Append(ids[0], Bytes(100, 14), ""), 0);
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, kIoError, Io(::store::QUERY));
    ServerOfShard(ids[0], 1).faults().knobs().FailNext(1, kIoError, Io(::store::QUERY));
    // The last shard fails with a different code from the other two, which tells the last failure
    // apart from the first.
    ServerOfShard(ids[0], 2).faults().knobs().FailNext(1, kInvalidParameter, Io(::store::QUERY));
    ChunkInfo info{7, 7, true};
    EXPECT_EQ(engine_->QueryChunk(ids[0], &info), -kInvalidParameter);
    EXPECT_EQ(info.length, 0u);
    EXPECT_FALSE(info.is_sealed);
}

// ---- Seal ----

TEST_F(PoolTest, SealEndsAtTheFirstShardThatSeals) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    ASSERT_EQ(Append(ids[0], Bytes(5000, 15), ""), 0);
    AioSealChunkContext seal;
    Completions done;
    ASSERT_EQ(StartSeal(&seal, &done, ids[0], 0), 0);
    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    EXPECT_EQ(seal.ret, 0);
    // The length field works both ways: it goes in as the requested length, here 0 for none, and
    // comes back as the sealed one.
    EXPECT_EQ(seal.length, 5000u);  // the sealed length the shard reported
    EXPECT_EQ(Received(ServerOfShard(ids[0], 0), ::store::SEAL), 1u);
    EXPECT_EQ(ReceivedByAll(::store::SEAL), 1u);
    EXPECT_EQ(pool()->GetChunk(ids[0]), nullptr);

    // Sealed before: the first shard ends the next seal with its sealed length.
    AioSealChunkContext again;
    Completions again_done;
    // The chunk is no longer cached, yet a seal still goes out to its shards. The answer that it
    // is already sealed ends the call after one request, and the requested 100 is overwritten by
    // the true 5000.
    ASSERT_EQ(StartSeal(&again, &again_done, ids[0], 100), 0);
    ASSERT_TRUE(PollUntil([&] { return again_done.count == 1; }));
    EXPECT_EQ(again.ret, kAlreadySealed);
    EXPECT_EQ(again.length, 5000u);
    EXPECT_EQ(ReceivedByAll(::store::SEAL), 2u);
}

TEST_F(PoolTest, SealWithALengthAsksTheNextShardAtOnce) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    ASSERT_EQ(Append(ids[0], Bytes(5000, 16), ""), 0);
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, error::kChunkClientConnectFail,
                                                       Io(::store::SEAL));
    AioSealChunkContext seal;
    Completions done;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(StartSeal(&seal, &done, ids[0], 5000), 0);
    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    // A bound below 1000 ms shows that the waiting path was not taken. Giving a length is what
    // selects the immediate move to the next shard.
    EXPECT_LT(MsSince(start), 800);
    EXPECT_EQ(seal.ret, 0);
    EXPECT_EQ(Received(ServerOfShard(ids[0], 1), ::store::SEAL), 1u);
    EXPECT_EQ(Received(ServerOfShard(ids[0], 2), ::store::SEAL), 0u);
}

TEST_F(PoolTest, SealWithoutALengthAsksTheNextShardASecondLater) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    ASSERT_EQ(Append(ids[0], Bytes(5000, 17), ""), 0);
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, kIoError, Io(::store::SEAL));
    AioSealChunkContext seal;
    Completions done;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(StartSeal(&seal, &done, ids[0], 0), 0);
    // At 600 ms the failure of shard 0 is known but the one-second wait still runs, so shard 1
    // must not have been asked yet.
    PollFor(600);
    EXPECT_EQ(Received(ServerOfShard(ids[0], 1), ::store::SEAL), 0u);
    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    EXPECT_GE(MsSince(start), 1000);
    EXPECT_EQ(seal.ret, 0);
    EXPECT_EQ(seal.length, 5000u);
    EXPECT_EQ(Received(ServerOfShard(ids[0], 1), ::store::SEAL), 1u);
}

TEST_F(PoolTest, RecoveryTransactionFailureRetriesTheSameShardOnce) {
    const std::vector<uint64_t> ids = AllocChunks(2);
    for (uint64_t id : ids) {
        ASSERT_EQ(Append(id, Bytes(5000, 18), ""), 0);
    }
    // The retry fails too: the seal ends, no other shard is asked.
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(
        2, error::kChunkServerAcquireVerifyRecoveryTransactionFail, Io(::store::SEAL));
    AioSealChunkContext seal;
    Completions done;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(StartSeal(&seal, &done, ids[0], 5000), 0);
    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    EXPECT_GE(MsSince(start), 100);  // cma_seal_txn_timeout_ms
    EXPECT_EQ(seal.ret, kNoRecoveryTxn);
    // Both requests went to shard 0: the first attempt and its single retry, using up the two
    // armed failures. This error does not move the seal on to shard 1, even though a length was
    // given.
    EXPECT_EQ(Received(ServerOfShard(ids[0], 0), ::store::SEAL), 2u);
    EXPECT_EQ(ReceivedByAll(::store::SEAL), 2u);
    EXPECT_EQ(pool()->GetChunk(ids[0]), nullptr);

    // The retry succeeds.
    ResetCounters();
    // One armed failure lets the retry through. The counters were reset just before, so the two
    // seals counted below belong to this chunk alone.
    ServerOfShard(ids[1], 0).faults().knobs().FailNext(
        1, error::kChunkServerAcquireVerifyRecoveryTransactionFail, Io(::store::SEAL));
    AioSealChunkContext second;
    Completions second_done;
    ASSERT_EQ(StartSeal(&second, &second_done, ids[1], 0), 0);
    ASSERT_TRUE(PollUntil([&] { return second_done.count == 1; }));
    EXPECT_EQ(second.ret, 0);
    EXPECT_EQ(Received(ServerOfShard(ids[1], 0), ::store::SEAL), 2u);
}

TEST_F(PoolTest, SealFailuresOnEveryShardEndWithTheLastOne) {
    const std::vector<uint64_t> ids = AllocChunks(2);
    for (uint64_t id : ids) {
        ASSERT_EQ(Append(id, Bytes(5000, 19), ""), 0);
    }
    // The last shard's recovery-transaction failure ends the seal at once.
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, kIoError, Io(::store::SEAL));
    ServerOfShard(ids[0], 1).faults().knobs().FailNext(1, kIoError, Io(::store::SEAL));
    ServerOfShard(ids[0], 2).faults().knobs().FailNext(
        1, error::kChunkServerAcquireVerifyRecoveryTransactionFail, Io(::store::SEAL));
    AioSealChunkContext seal;
    Completions done;
    // Shards 0 and 1 fail with IO errors and shard 2 with the recovery-transaction code, giving
    // three requests in all. A fourth would mean the same-shard retry also applies after the seal
    // has moved on to its last shard.
    ASSERT_EQ(StartSeal(&seal, &done, ids[0], 5000), 0);
    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    EXPECT_EQ(seal.ret, kNoRecoveryTxn);
    EXPECT_EQ(ReceivedByAll(::store::SEAL), 3u);

    ServerOfShard(ids[1], 0).faults().knobs().FailNext(1, kIoError, Io(::store::SEAL));
    ServerOfShard(ids[1], 1).faults().knobs().FailNext(1, kIoError, Io(::store::SEAL));
    ServerOfShard(ids[1], 2).faults().knobs().FailNext(1, kInvalidParameter, Io(::store::SEAL));
    AioSealChunkContext second;
    Completions second_done;
    // The requested 4000 differs from the 5000 bytes appended, so the check below can tell an
    // untouched request from a length reported by a shard.
    ASSERT_EQ(StartSeal(&second, &second_done, ids[1], 4000), 0);
    ASSERT_TRUE(PollUntil([&] { return second_done.count == 1; }));
    EXPECT_EQ(second.ret, -kInvalidParameter);
    EXPECT_EQ(second.length, 4000u);  // the requested length stays
    EXPECT_EQ(pool()->cached_chunk_count(), 0u);
}

// ---- A placement group with a disk whose address the client cannot use ----

// Pool 5: two replicas on one placement group, the second on disk 4, whose published address has
// no control address: every send to it is refused at once.
class UnreachableDiskTest : public PoolTest {
  protected:
    static constexpr uint64_t kPool = 5;

    void Describe(testcluster::ClusterBuilder& builder) override {
        PoolClusterTest::Describe(builder);
        builder.Disk(4, "cs0", "nowhere,nowhere,nowhere");
        testcluster::PoolSpec& spec = builder.ReplicatedPool(kPool, 2, 1);
        spec.chunk_size = kChunkSize;
        spec.candidate_disks = {2, 4};
        // Fixing the order puts shard 0 on the reachable disk 2 and shard 1 on disk 4. The seal
        // test depends on this: its first request must get an answer and its second must be
        // refused.
        spec.pgs[0].disks = {2, 4};
    }
    void SetUp() override {
        // The base set-up has to run first, as it provides the engine with which the extra pool is
        // opened.
        PoolTest::SetUp();
        PoolInfo info;
        ASSERT_EQ(engine_->OpenPool(kPool, &info), 0);
    }
};

TEST_F(UnreachableDiskTest, ADeleteWithARefusedSendStillAsksTheOtherShards) {
    const std::vector<uint64_t> ids = AllocChunks(1, kPool);
    // The reachable shard has no such chunk, which counts as done, so the connect failure can only
    // come from the refused send. The chunk is dropped from the cache all the same.
    EXPECT_EQ(engine_->DeleteChunk(ids[0]), kConnectFail);
    EXPECT_EQ(Received(*cluster_->chunk_server("cs1"), ::store::PURGE), 1u);
    EXPECT_EQ(pool(kPool)->GetChunk(ids[0]), nullptr);
}

TEST_F(UnreachableDiskTest, ARefusedSealRetryCountsAsThatShardsFailure) {
    const std::vector<uint64_t> ids = AllocChunks(1, kPool);
    // Never written: the first shard answers 12102; a second later the retry's send to the
    // second shard is refused, which ends the seal (no shard is left).
    AioSealChunkContext seal;
    Completions done;
    ASSERT_EQ(StartSeal(&seal, &done, ids[0], 0), 0);
    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    EXPECT_EQ(seal.ret, kConnectFail);
    EXPECT_EQ(Received(*cluster_->chunk_server("cs1"), ::store::SEAL), 1u);
}

TEST_F(UnreachableDiskTest, ReplicatedAppendsFailWhenASendIsRefused) {
    const std::vector<uint64_t> ids = AllocChunks(1, kPool);
    // A failed append marks the chunk: the first call reports that it needs a seal, and the same
    // call repeated is refused because the last append failed. The chunk cannot be appended to
    // again by simply retrying.
    EXPECT_EQ(Append(ids[0], Bytes(100, 20), ""), -error::kChunkClientChunkNeedSeal);
    EXPECT_EQ(Append(ids[0], Bytes(100, 20), ""), -error::kChunkClientLastAppendChunkError);
}

// ---- Placement groups: backends, shard lists, map content ----

class PlacementGroupTest : public PoolTest {
  protected:
    static constexpr uint64_t kECPool = 2;
    static constexpr uint64_t kPartialPool = 3;  // 4 of 8 placement groups in the map
    static constexpr uint64_t kVxcPool = 4;      // an erasure code this platform cannot make

    void Describe(testcluster::ClusterBuilder& builder) override {
        PoolClusterTest::Describe(builder);
        // Disk 4 starts outside the candidate lists of the pools added here, leaving it as a
        // target to which a shard can be moved later.
        builder.Disks("cs0", {4});
        testcluster::PoolSpec& ec = builder.ErasureCodedPool(kECPool, 2, 1, 4096, 4);
        ec.candidate_disks = {1, 2, 3};
        testcluster::PoolSpec& partial = builder.ReplicatedPool(kPartialPool, 3, 8);
        partial.available_pg_count = 4;
        partial.candidate_disks = {1, 2, 3};
        testcluster::PoolSpec& vxc = builder.ErasureCodedPool(kVxcPool, 2, 1, 4096, 2);
        vxc.ec_type = ::store::EC_VXC;
        vxc.candidate_disks = {1, 2, 3};
    }
    void SetUp() override {
        PoolTest::SetUp();
        PoolInfo info;
        for (uint64_t pool_id : {kECPool, kPartialPool, kVxcPool}) {
            // Opening succeeds for all three pools, even the one whose erasure code cannot be made
            // and the one with a partial map. Such trouble appears only when a placement group is
            // used.
            ASSERT_EQ(engine_->OpenPool(pool_id, &info), 0) << pool_id;
        }
    }
    PGBackend* BackendOf(uint64_t chunk_id) {
        Pool::PlacementGroup pg;
        // A non-fatal check is needed here, since the fatal ASSERT macros return without a value
        // and do not compile in a function that returns one.
        EXPECT_EQ(pool(GetPoolId(chunk_id))->FindPlacementGroup(chunk_id, &pg), 0);
        return pg.backend;
    }
};

TEST_F(PlacementGroupTest, ActiveShardsFollowTheMap) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    PGBackend* backend = BackendOf(ids[0]);
    ASSERT_NE(backend, nullptr);
    // This is a copy, not a reference, so it still holds the old shards after the map has changed
    // and can be compared with the new list.
    const std::vector<ShardInfoS> before = backend->active_shards();
    ASSERT_EQ(before.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(before[i].shard_idx, i);
        ASSERT_NE(backend->GetShardInfoById(i), nullptr);
        EXPECT_EQ(backend->GetShardInfoById(i)->vdisk_id, before[i].vdisk_id);
    }
    // Three shards have indexes 0 to 2; the first index past the end yields null instead of a
    // neighbouring entry.
    EXPECT_EQ(backend->GetShardInfoById(3), nullptr);
    EXPECT_EQ(backend->GetStripeWidth(), engine_->GetStripeSizeByChunkId(ids[0]));

    // The map moves shard 1 to disk 4; the refreshed list follows.
    const uint32_t pg_index = engine_->cdmap()->GetPGIdByChunkId(ids[0]) & 0xFFFFFF;
    // The low 24 bits of a placement group id are the group's index within its pool, which is what
    // the cluster state expects here.
    ASSERT_EQ(cluster_->state().MoveShard(kRepPool, pg_index, 1, 4), 0);
    ASSERT_EQ(engine_->UpdateCDMAP(kRepPool), 0);
    // The update request returning 0 does not mean the list has changed yet, hence the polling.
    // The same backend pointer is used throughout: a map change refreshes the backend in place.
    ASSERT_TRUE(PollUntil([&] { return backend->active_shards()[1].vdisk_id == 4; }));
    EXPECT_EQ(backend->active_shards().size(), 3u);
    EXPECT_EQ(backend->active_shards()[0].vdisk_id, before[0].vdisk_id);
    // The moved shard gets a new generation along with its new disk, while shard 0 keeps its disk.
    EXPECT_NE(backend->active_shards()[1].shard_gen, before[1].shard_gen);
}

TEST_F(PlacementGroupTest, ChunksOutsideTheMapAreNotCached) {
    // Placement group 5 of pool 3 lies beyond the map's available groups.
    const uint64_t beyond = (kPartialPool << 56) | 5;
    EXPECT_EQ(pool(kPartialPool)->AddChunk({beyond}), kCdmapCheckError);
    EXPECT_EQ(pool(kPartialPool)->cached_chunk_count(), 0u);
    Pool::PlacementGroup pg;
    // The same missing group is reported differently by layer: the lookup says the pool is
    // deleted, adding a chunk says the map check failed, and the stripe width is simply 0. Callers
    // must test for the form their call uses.
    EXPECT_EQ(pool(kPartialPool)->FindPlacementGroup(beyond, &pg),
              -error::kChunkMasterPoolIsAlreadyDeleted);
    EXPECT_EQ(pool(kPartialPool)->GetStripeWidth(engine_->cdmap()->GetPGIdByChunkId(beyond)), 0u);
}

TEST_F(PlacementGroupTest, StripeWidthsComeFromTheMapBeforeAnyBackendExists) {
    const uint64_t ec_chunk = (kECPool << 56) | 1;
    const uint32_t pg_id = engine_->cdmap()->GetPGIdByChunkId(ec_chunk);
    EXPECT_EQ(pool(kECPool)->GetPGBackend(pg_id), nullptr);
    // Two data shards of 4096 bytes give a stripe of 8192; the parity shard adds nothing to the
    // width.
    EXPECT_EQ(engine_->GetStripeSizeByChunkId(ec_chunk), 2 * 4096);
    EXPECT_EQ(pool(kECPool)->GetPGBackend(pg_id), nullptr);  // asking made none
}

TEST_F(PlacementGroupTest, AnErasureCodeThatCannotBeMadeFailsItsGroups) {
    std::vector<uint64_t> ids;
    // What matters here is that the master's id is handed back, so the return value plays no part;
    // the read below needs an id in this pool.
    engine_->AllocChunk(kVxcPool, 1, &ids);
    ASSERT_EQ(ids.size(), 1u);
    common::IOSlice data;
    common::IOSlice meta;
    // The read has to resolve the chunk's group to a backend, and without one it fails as a map
    // check error before any data can be returned.
    EXPECT_EQ(engine_->ReadChunk(ids[0], 0, 4096, false, &data, &meta), kCdmapCheckError);
}

}  // namespace
}  // namespace zumet::vorn::store::cc::pooltest
