// Leader and map refresh, the pool registry and the pool and master operations, against the
// loopback cluster's chunk masters.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/client/chunkclient/pool.h"
#include "test_support.h"

namespace zumet::vorn::store::cc {
namespace {

using testing::ClusterEngineTest;
using testing::FakeClock;
using testing::PollUntil;

const testcluster::CallFilter kAsk{"DealAskRequest"};
const testcluster::CallFilter kMapFetch{"DealChunkDistributionMapRequest"};

// Two clocks are at work. FakeClock decides when an ask cycle is due, while requests, replies and
// injected delays take real time. Tests therefore set the fake time and then poll until the effect
// shows.
class RefreshTest : public ClusterEngineTest {
  protected:
    void SetUp() override {
        ClusterEngineTest::SetUp();
        // Drops whatever the base SetUp caused, so the exact counts in the tests start from 0.
        for (size_t i = 0; i < cluster_->master_count(); ++i) {
            cluster_->master(i).faults().knobs().ResetCounters();
        }
    }

    uint64_t Received(size_t master, const testcluster::CallFilter& filter) {
        return cluster_->master(master).faults().knobs().Received(filter);
    }
    // Moves the clock, polls once, and waits for every master to have received `asks` asks.
    bool AskCycleAt(uint64_t ms, uint64_t asks) {
        // `asks` is the total since SetUp, not the number in this cycle, so the second cycle
        // passes 2. The wait ends when the questions have arrived; the answers may still be
        // unhandled, which is why callers poll on for the result.
        FakeClock::SetMs(ms);
        engine_->ProcessCompletion(16);
        return PollUntil(*engine_,
                         [&] { return Received(0, kAsk) == asks && Received(1, kAsk) == asks; });
    }
    const PoolCdmapVersion& Table(uint8_t pool) { return engine_->pool_cdmap_version(pool); }
    // Lets answers that are on their way arrive and be handled.
    void Settle() {
        // Takes at least 20 x 5 = 100 ms of real time while the fake clock stands still, so no new
        // cycle becomes due. Used before checking that something did not happen.
        for (int i = 0; i < 20; ++i) {
            engine_->ProcessCompletion(16);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// The gap must be greater than 3000 ms. At 3000 nothing is sent, at 3001 the first cycle runs;
// 6001 is exactly 3000 later and stays quiet, 6002 runs the second.
TEST_F(RefreshTest, FirstAskCycleComesAfter3000MsThenEveryMoreThan3000Ms) {
    FakeClock::SetMs(3000);
    engine_->ProcessCompletion(16);
    Settle();
    EXPECT_EQ(Received(0, kAsk), 0u);
    EXPECT_FALSE(engine_->IsPoolValid(1));

    ASSERT_TRUE(AskCycleAt(3001, 1));
    // The leader's answer makes the engine fetch pool 1's map once and apply it.
    ASSERT_TRUE(PollUntil(*engine_, [&] { return engine_->IsPoolValid(1); }));
    EXPECT_EQ(Table(1).cdmap_ver, 1u);
    EXPECT_FALSE(Table(1).updating);
    EXPECT_NE(engine_->FindPool(1), nullptr);
    EXPECT_EQ(Received(0, kMapFetch), 1u);

    FakeClock::SetMs(6001);
    Settle();
    EXPECT_EQ(Received(0, kAsk), 1u);
    ASSERT_TRUE(AskCycleAt(6002, 2));
    Settle();
    EXPECT_EQ(Received(0, kMapFetch), 1u);  // same version: no fetch
}

// The `updating` flag must hold back a second fetch. Version 2 starts a slow fetch, version 3 is
// announced while it runs, and the fetch count stays at 2: the first map and the slow one.
TEST_F(RefreshTest, OneFetchPerNewerVersionWhileAFetchIsRunning) {
    ASSERT_TRUE(AskCycleAt(3001, 1));
    ASSERT_TRUE(PollUntil(*engine_, [&] { return Table(1).cdmap_ver == 1; }));

    leader().faults().knobs().SetDelay(std::chrono::milliseconds(500), kMapFetch);
    ASSERT_EQ(cluster_->state().BumpMapVersion(1), 0);
    ASSERT_TRUE(AskCycleAt(6002, 2));
    ASSERT_TRUE(PollUntil(*engine_, [&] { return Table(1).updating; }));
    ASSERT_EQ(cluster_->state().BumpMapVersion(1), 0);
    ASSERT_TRUE(AskCycleAt(9003, 3));
    // These 100 ms or so are well below the 500 ms delay, so the fetch should still be running at
    // the next check.
    Settle();
    EXPECT_TRUE(Table(1).updating);

    ASSERT_TRUE(PollUntil(*engine_, [&] { return !Table(1).updating; }));
    EXPECT_EQ(Received(0, kMapFetch), 2u);
    // The map as the master served it, at the end of its delay: version 2 or already 3.
    const uint64_t fetched = Table(1).cdmap_ver;
    EXPECT_GE(fetched, 2u);

    leader().faults().knobs().SetDelay(std::chrono::milliseconds(0), kMapFetch);
    ASSERT_TRUE(AskCycleAt(12004, 4));
    ASSERT_TRUE(PollUntil(*engine_, [&] { return Table(1).cdmap_ver == 3 && !Table(1).updating; }));
    Settle();
    // If the slow fetch already brought version 3, the fourth cycle finds nothing newer and the
    // total stays 2; if it brought 2, one more fetch makes 3.
    EXPECT_EQ(Received(0, kMapFetch), fetched == 3 ? 2u : 3u);
}

// A failure has to clear `updating` and leave the version at 0. Otherwise the next cycle would see
// a running fetch or no newer version, and the pool would stay invalid.
TEST_F(RefreshTest, FailedFetchIsRetriedOnTheNextCycle) {
    leader().faults().knobs().FailNext(1, 12201, kMapFetch);
    ASSERT_TRUE(AskCycleAt(3001, 1));
    ASSERT_TRUE(
        PollUntil(*engine_, [&] { return Received(0, kMapFetch) == 1 && !Table(1).updating; }));
    EXPECT_EQ(Table(1).cdmap_ver, 0u);
    EXPECT_FALSE(engine_->IsPoolValid(1));

    ASSERT_TRUE(AskCycleAt(6002, 2));
    ASSERT_TRUE(PollUntil(*engine_, [&] { return engine_->IsPoolValid(1); }));
    EXPECT_EQ(Table(1).cdmap_ver, 1u);
    EXPECT_EQ(Received(0, kMapFetch), 2u);
}

// Here the reply arrives but its map cannot be applied. The version may be recorded only after a
// successful apply, or the next cycle would not ask for the map again.
TEST_F(RefreshTest, MapTheDistributionMapRefusesIsFetchedAgain) {
    leader().faults().knobs().CorruptNext(1, testcluster::Corruption::kBrokenMap, kMapFetch);
    ASSERT_TRUE(AskCycleAt(3001, 1));
    ASSERT_TRUE(
        PollUntil(*engine_, [&] { return Received(0, kMapFetch) == 1 && !Table(1).updating; }));
    EXPECT_EQ(Table(1).cdmap_ver, 0u);
    EXPECT_FALSE(engine_->IsPoolValid(1));
    ASSERT_TRUE(AskCycleAt(6002, 2));
    ASSERT_TRUE(PollUntil(*engine_, [&] { return engine_->IsPoolValid(1); }));
}

TEST_F(RefreshTest, AnswerEntriesOfPoolsAbove255AreSkipped) {
    auto* answer = new ::store::AskChunkMasterResponse();
    answer->set_success(true);
    ::store::CDMapInfo* bad = answer->add_cdmap_info();
    // Table entries are indexed by uint8_t, and 257 cut to 8 bits is 1. Without the range check
    // this entry would start a fetch for pool 1, so the checks below look at pool 1.
    bad->set_pool_id(256 + 1);
    bad->set_cdmap_ver(9);
    // The answer is handed over here; the test does not delete it.
    engine_->HandleAskMasterResponse(answer, cluster_->master_addresses()[0]);
    Settle();
    EXPECT_EQ(Received(0, kMapFetch), 0u);
    EXPECT_EQ(Table(1).cdmap_ver, 0u);
    EXPECT_FALSE(Table(1).updating);
}

// The first map is let through so that only the second fetch stays open. Its reply is dropped,
// `updating` stays set, and the bounds leave slack around a wait of 2000 ms.
TEST_F(RefreshTest, TeardownWaitsAtMostAboutTwoSecondsForAFetchThatNeverAnswers) {
    ASSERT_TRUE(AskCycleAt(3001, 1));
    ASSERT_TRUE(PollUntil(*engine_, [&] { return Table(1).cdmap_ver == 1; }));
    leader().faults().knobs().DropNext(1, kMapFetch);
    ASSERT_EQ(cluster_->state().BumpMapVersion(1), 0);
    ASSERT_TRUE(AskCycleAt(6002, 2));
    ASSERT_TRUE(PollUntil(*engine_, [&] { return Table(1).updating; }));
    const int64_t took_ms = DestroyEngine();
    EXPECT_GE(took_ms, 1900);
    EXPECT_LT(took_ms, 3500);
}

// ---- Pool and master operations ----

class PoolOperationsTest : public ClusterEngineTest {
  protected:
    // Pools 2 to 5 with pool types outside and inside 1..5.
    void AdjustCluster(testcluster::ClusterBuilder& builder) override {
        // Pool 2 gets type 0, pool 3 type 2, pool 4 type 5 and pool 5 type 7; together with the
        // base fixture's pool 1 that makes five pools.
        const int types[] = {0, 2, 5, 7};
        uint32_t pool_id = 2;
        for (int type : types) {
            builder.ReplicatedPool(pool_id++, 3, 2).sla = static_cast<::store::PoolSLAType>(type);
        }
    }

    template <class Context>
    static void Wait(Context* ctx) {
        // user_arg serves as the "still running" mark: it points at the record itself until the
        // callback clears it. Wait must therefore be called before the operation starts, and Done
        // polls for the null.
        ctx->user_arg = ctx;
        ctx->callback = [](Context* done) { done->user_arg = nullptr; };
    }
    template <class Context>
    bool Done(Context* ctx) {
        return PollUntil(*engine_, [ctx] { return ctx->user_arg == nullptr; });
    }
};

TEST_F(PoolOperationsTest, OpenPoolLoadsTheMapAndFillsTheInfo) {
    EXPECT_FALSE(engine_->IsPoolValid(1));
    PoolInfo info;
    // Preset values show which fields OpenPool leaves alone: the name and topo_id survive, the
    // others are overwritten.
    info.pool_name = "kept";
    info.topo_id = 77;
    ASSERT_EQ(engine_->OpenPool(1, &info), 0);
    EXPECT_TRUE(engine_->IsPoolValid(1));
    EXPECT_EQ(info.pool_id, 1u);
    EXPECT_EQ(info.pool_ver, 1u);
    EXPECT_EQ(info.pool_type, 3u);
    EXPECT_EQ(info.chunk_size, 1u << 20);
    EXPECT_EQ(info.total_capacity, 1u << 20);
    EXPECT_EQ(info.available_capacity, 1u << 19);
    EXPECT_EQ(info.pool_name, "kept");
    EXPECT_EQ(info.topo_id, 77u);
    ASSERT_NE(engine_->FindPool(1), nullptr);
    EXPECT_EQ(engine_->FindPool(1)->pool_info().pool_id(), 1u);
    EXPECT_EQ(engine_->pool_cdmap_version(1).cdmap_ver, 0u);  // the refresh table is not touched

    // A failed open leaves the record as it was; pool_type 1 is the value a new PoolInfo starts
    // with. An unknown pool returns the master's code negated, while an id above 255 gets a
    // different code.
    PoolInfo untouched;
    untouched.pool_name = "x";
    EXPECT_EQ(engine_->OpenPool(9, &untouched), -12201);
    EXPECT_EQ(untouched.pool_name, "x");
    EXPECT_EQ(untouched.pool_type, 1u);
    EXPECT_EQ(engine_->FindPool(9), nullptr);
    EXPECT_EQ(engine_->OpenPool(256 + 1, &untouched), -12305);
}

TEST_F(PoolOperationsTest, AioOpenPoolCompletesOnThisThread) {
    AioOpenPoolContext ctx;
    ctx.pool_id = 1;
    // Unlike the synchronous call, the asynchronous one does not fill pool_ver, so the preset 99
    // stays.
    ctx.info.pool_ver = 99;
    Wait(&ctx);
    ASSERT_EQ(engine_->AioOpenPool(&ctx), 0);
    ASSERT_TRUE(Done(&ctx));
    EXPECT_EQ(ctx.ret, 0);
    EXPECT_EQ(ctx.info.pool_id, 1u);
    EXPECT_EQ(ctx.info.chunk_size, 1u << 20);
    EXPECT_EQ(ctx.info.pool_ver, 99u);
    EXPECT_TRUE(engine_->IsPoolValid(1));

    AioOpenPoolContext unknown;
    unknown.pool_id = 9;
    Wait(&unknown);
    // 0 means only that the request was accepted; the pool's failure arrives later in `ret`. An id
    // out of range, as below, is refused by the call itself.
    ASSERT_EQ(engine_->AioOpenPool(&unknown), 0);
    ASSERT_TRUE(Done(&unknown));
    EXPECT_EQ(unknown.ret, -12201);
    EXPECT_EQ(engine_->FindPool(9), nullptr);

    AioOpenPoolContext out_of_range;
    out_of_range.pool_id = 300;
    EXPECT_EQ(engine_->AioOpenPool(&out_of_range), -12305);
}

// Opening and listing replace an out-of-range type differently, and both results are pinned here.
// Pools 2 and 5 carry types 0 and 7, so they are the two that differ.
TEST_F(PoolOperationsTest, PoolTypesOutside1To5ShowAs1WhenOpenedAnd2WhenListed) {
    std::vector<PoolInfo> pools;
    ASSERT_EQ(engine_->ListPoolsInfo(&pools), 0);
    ASSERT_EQ(pools.size(), 5u);
    const uint32_t listed[] = {3, 2, 2, 5, 2};  // pools 1..5: types 3, 0, 2, 5, 7
    const uint32_t opened[] = {3, 1, 2, 5, 1};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pools[i].pool_id, i + 1);
        EXPECT_EQ(pools[i].pool_type, listed[i]) << "pool " << i + 1;
        PoolInfo info;
        ASSERT_EQ(engine_->OpenPool(i + 1, &info), 0);
        EXPECT_EQ(info.pool_type, opened[i]) << "pool " << i + 1;
    }
}

TEST_F(PoolOperationsTest, ListsAndCapacitiesAppendToTheCallersRecords) {
    std::vector<PoolInfo> pools;
    ASSERT_EQ(engine_->ListPoolsInfo(&pools), 0);
    ASSERT_EQ(engine_->ListPoolsInfo(&pools), 0);
    // The second call adds its five pools behind the first five, so pools[5] is pool 1 again.
    EXPECT_EQ(pools.size(), 10u);
    EXPECT_EQ(pools[5].chunk_size, 1u << 20);

    AioListPoolsInfoContext list;
    // One entry already in the record plus the five listed pools gives the 6 expected below.
    list.pools.resize(1);
    Wait(&list);
    ASSERT_EQ(engine_->AioListPoolsInfo(&list), 0);
    ASSERT_TRUE(Done(&list));
    EXPECT_EQ(list.ret, 0);
    EXPECT_EQ(list.pools.size(), 6u);

    CapicityInfo cap;
    // Capacities come back in the order of the ids asked for, so index 1 is pool 3.
    ASSERT_EQ(engine_->GetCapicityInfo({1, 3}, &cap), 0);
    ASSERT_EQ(cap.pool_caps.size(), 2u);
    EXPECT_EQ(cap.pool_caps[1].pool_id, 3u);
    EXPECT_EQ(cap.pool_caps[0].total_capacity, 1u << 20);
    EXPECT_NE(cap.total_cluster_capacity, 0u);
    CapicityInfo failed;
    EXPECT_EQ(engine_->GetCapicityInfo({9}, &failed), -12201);
    EXPECT_TRUE(failed.pool_caps.empty());

    AioGetPoolsCapContext caps;
    caps.pool_ids = {2};
    Wait(&caps);
    ASSERT_EQ(engine_->AioGetPoolsCap(&caps), 0);
    ASSERT_TRUE(Done(&caps));
    EXPECT_EQ(caps.ret, 0);
    ASSERT_EQ(caps.cap.pool_caps.size(), 1u);
    // The cluster totals do not depend on which pools were asked for.
    EXPECT_EQ(caps.cap.available_cluster_capacity, cap.available_cluster_capacity);

    AioGetClusterInfoContext cluster;
    Wait(&cluster);
    ASSERT_EQ(engine_->AioGetClusterInfo(&cluster), 0);
    ASSERT_TRUE(Done(&cluster));
    EXPECT_EQ(cluster.ret, 0);
    EXPECT_EQ(cluster.wwn, "core-test-cluster");

    leader().faults().knobs().FailNext(1, 12204, {"DealClusterInfoRequest"});
    AioGetClusterInfoContext refused;
    Wait(&refused);
    ASSERT_EQ(engine_->AioGetClusterInfo(&refused), 0);
    ASSERT_TRUE(Done(&refused));
    EXPECT_EQ(refused.ret, -12204);
    EXPECT_TRUE(refused.wwn.empty());
}

}  // namespace
}  // namespace zumet::vorn::store::cc
