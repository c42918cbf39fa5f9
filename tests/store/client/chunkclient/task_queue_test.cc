// The engine's task queues and polling: budgets per pass, queue growth beyond the reserved
// nodes, many producers, completions that arrive after teardown, the chunk object rings.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/client/chunkclient/chunk_object_ring.h"
#include "test_support.h"

namespace zumet::vorn::store::cc {
namespace {

using testing::ClusterEngineTest;

// The test thread owns the engine, and queued tasks run inside its polling calls. A test can
// therefore queue tasks, poll, and read the recorded order at once, with no waiting and no lock.
class TaskQueueTest : public ClusterEngineTest {
  protected:
    // Queues a task that records `id` when it runs.
    void PushRecorder(CompletionHandoff::Lane lane, int id) {
        // The task is handed over with the submission; the tests do not free one themselves.
        Task* task = MakeTask([this, id] { ran_.push_back(id); });
        if (lane == CompletionHandoff::Lane::kIO) {
            engine_->SubmitAsyncJob(task);
        } else {
            engine_->SubmitAsyncManageJob(task);
        }
    }
    // Takes the record and leaves it empty, so each check sees just the ids that ran since the
    // previous one.
    std::vector<int> Ran() { return std::exchange(ran_, {}); }

    std::vector<int> ran_;  // owning thread only
};

// The end is excluded: Range(0, 10) gives 0 to 9.
std::vector<int> Range(int first, int last) {
    std::vector<int> ids;
    for (int id = first; id < last; ++id) {
        ids.push_back(id);
    }
    return ids;
}

// The budget holds for each queue separately, and the I/O queue goes first. With 25 tasks in each
// queue and a budget of 10, two passes run 10 + 10 = 20 tasks each, the third runs the remaining 5
// + 5 = 10, and the fourth finds nothing.
TEST_F(TaskQueueTest, EachPassRunsUpToNOfEachQueueInOrder) {
    EXPECT_EQ(ChunkClientImpl::p_instance, engine_.get());
    for (int i = 0; i < 25; ++i) {
        PushRecorder(CompletionHandoff::Lane::kIO, i);
        PushRecorder(CompletionHandoff::Lane::kManage, 100 + i);
    }
    EXPECT_EQ(engine_->ProcessCompletion(0), 0u);
    EXPECT_TRUE(Ran().empty());

    std::vector<int> expected = Range(0, 10);
    for (int id : Range(100, 110)) {
        expected.push_back(id);
    }
    EXPECT_EQ(engine_->ProcessCompletion(10), 20u);
    EXPECT_EQ(Ran(), expected);

    expected = Range(10, 20);
    for (int id : Range(110, 120)) {
        expected.push_back(id);
    }
    EXPECT_EQ(engine_->ProcessCompletion(10), 20u);
    EXPECT_EQ(Ran(), expected);
    EXPECT_EQ(engine_->ProcessCompletion(10), 10u);
    EXPECT_EQ(engine_->ProcessCompletion(10), 0u);
}

// The pass runs 10 of the 30 I/O tasks and then the single management task, which makes 11. With a
// budget shared by both queues the management task would have to wait behind the I/O tasks.
TEST_F(TaskQueueTest, ManagementTaskIsNotHeldBackByALongIOQueue) {
    for (int i = 0; i < 30; ++i) {
        PushRecorder(CompletionHandoff::Lane::kIO, i);
    }
    PushRecorder(CompletionHandoff::Lane::kManage, 1000);
    EXPECT_EQ(engine_->ProcessCompletion(10), 11u);
    std::vector<int> expected = Range(0, 10);
    expected.push_back(1000);
    EXPECT_EQ(Ran(), expected);
}

// The first task adds to the very queue that is being worked off, so a pass must not settle
// beforehand how many tasks it will run.
TEST_F(TaskQueueTest, TaskQueuedByARunningTaskRunsInTheSamePassWhenBudgetIsLeft) {
    engine_->SubmitAsyncJob(MakeTask([this] {
        ran_.push_back(1);
        PushRecorder(CompletionHandoff::Lane::kIO, 2);
    }));
    EXPECT_EQ(engine_->ProcessCompletion(10), 2u);
    EXPECT_EQ(Ran(), (std::vector<int>{1, 2}));
}

TEST_F(TaskQueueTest, QueueGrowsWithoutBound) {
    constexpr uint32_t kTasks = 81921;  // more than the I/O traffic of a busy engine keeps queued
    uint32_t count = 0;
    for (uint32_t i = 0; i < kTasks; ++i) {
        engine_->SubmitAsyncJob(MakeTask([&count] { ++count; }));
    }
    uint32_t ran = 0;
    while (ran < kTasks) {
        // Since 81921 is 20 * 4096 + 1, full passes need 21 rounds, the last one for a single
        // task.
        const uint32_t now = engine_->PollingAsyncIOJobs(4096);
        // A pass that runs nothing while tasks are still due would keep this loop going forever,
        // so it ends the test.
        ASSERT_NE(now, 0u);
        ran += now;
    }
    EXPECT_EQ(ran, kTasks);
    EXPECT_EQ(count, kTasks);
    EXPECT_EQ(engine_->PollingAsyncIOJobs(1), 0u);
}

TEST_F(TaskQueueTest, FourProducersEveryTaskRunsOnceOnTheOwningThreadInProducerOrder) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 20000;
    const std::thread::id owner = std::this_thread::get_id();
    // last[p][lane]: the sequence number last run of producer p on that lane.
    std::vector<std::array<int, 2>> last(kProducers, {-1, -1});
    // Plain variables are enough for the counter and the flags: the tasks that change them run on
    // the polling thread, which on_owner confirms.
    int runs = 0;
    bool order_kept = true;
    bool on_owner = true;

    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            // Holds each producer back until all have been created, so that they submit at the
            // same time.
            while (!go.load()) {
            }
            for (int seq = 0; seq < kPerProducer; ++seq) {
                // Even numbers go to the I/O queue and odd ones to the management queue. Order is
                // checked per queue, because nothing orders one queue against the other.
                const int lane = seq % 2;
                Task* task = MakeTask([&, p, seq, lane] {
                    on_owner = on_owner && std::this_thread::get_id() == owner;
                    // The comparison is strict, so a task that runs twice is caught as well as one
                    // that runs out of order.
                    order_kept = order_kept && last[p][lane] < seq;
                    last[p][lane] = seq;
                    ++runs;
                });
                if (lane == 0) {
                    engine_->SubmitAsyncJob(task);
                } else {
                    engine_->SubmitAsyncManageJob(task);
                }
            }
        });
    }
    go.store(true);
    // Keeps a lost task from hanging the test; the count check below then fails instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (runs < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
        engine_->ProcessCompletion(64);
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    // With the producers joined nothing new can arrive from them, so polling down to zero also
    // brings out any surplus run before the counts are compared.
    while (engine_->ProcessCompletion(64) != 0) {
    }
    EXPECT_EQ(runs, kProducers * kPerProducer);
    EXPECT_TRUE(order_kept);
    EXPECT_TRUE(on_owner);
    for (const auto& lanes : last) {
        // Of the numbers 0 to 19999, the last even one is 19998 and the last odd one 19999.
        EXPECT_EQ(lanes[0], kPerProducer - 2);
        EXPECT_EQ(lanes[1], kPerProducer - 1);
    }
}

TEST_F(TaskQueueTest, TeardownRunsCompletionsThatArriveWithinItsBound) {
    leader().faults().knobs().SetDelay(std::chrono::milliseconds(300), {"DealPoolListRequest"});
    AioListPoolsInfoContext ctx;
    // Starts at a value other than success, so the 0 checked below must have been written by the
    // completion.
    ctx.ret = 1;
    ctx.user_arg = &ctx;
    // Clearing user_arg is the mark that the callback ran.
    ctx.callback = [](AioListPoolsInfoContext* done) { done->user_arg = nullptr; };
    ASSERT_EQ(engine_->AioListPoolsInfo(&ctx), 0);
    DestroyEngine();
    EXPECT_EQ(ctx.user_arg, nullptr);
    EXPECT_EQ(ctx.ret, 0);
    EXPECT_EQ(ctx.pools.size(), 1u);
    EXPECT_EQ(ChunkClientImpl::p_instance, nullptr);
}

TEST_F(TaskQueueTest, TeardownWaitsAtMostItsBoundAndLateCompletionsAreDropped) {
    leader().faults().knobs().DropNext(1, {"DealPoolListRequest"});
    AioListPoolsInfoContext ctx;
    ctx.user_arg = &ctx;
    ctx.callback = [](AioListPoolsInfoContext* done) { done->user_arg = nullptr; };
    ASSERT_EQ(engine_->AioListPoolsInfo(&ctx), 0);
    // A completion function taken before teardown and called after it, on another thread.
    ListPoolsInfoCallback late = engine_->ListPoolsInfoCompletion();

    // The call is never answered, and its own time-out of 10000 ms is longer than this wait, so
    // what ends the wait is teardown's bound of about two seconds.
    const int64_t took_ms = DestroyEngine();
    EXPECT_GE(took_ms, 1900);
    EXPECT_LT(took_ms, 3500);
    // The response is allocated for the completion and not freed here, even though the engine no
    // longer exists. Joining at once makes the call's effects visible to the check below.
    std::thread([&late, &ctx] { late(0, new ::store::PoolListResponse(), &ctx); }).join();
    late = nullptr;
    // The unanswered call (failed when its channel closed) finds the engine gone.
    cluster_.reset();
    // Still the value set at the start, so the user's callback ran neither for the late completion
    // nor for the failed call.
    EXPECT_EQ(ctx.user_arg, &ctx);
}

// Of the 2049 objects given back in order, the first 2048 are kept, so objects[2047] is the last
// one kept and comes out first, followed by objects[2046]. Giving one back and taking again
// returns that same object.
TEST(ChunkObjectRingTest, KeepsAtMost2048FreeObjectsAndHandsOutTheLastKeptFirst) {
    ChunkObjectRing ring;
    constexpr uint32_t kObjects = ChunkObjectRing::kCapacity + 1;
    std::vector<void*> objects;
    for (uint32_t i = 0; i < kObjects; ++i) {
        objects.push_back(ring.Take(64));
    }
    EXPECT_EQ(ring.in_use(), kObjects);
    for (void* object : objects) {
        ring.Give(object);
    }
    EXPECT_EQ(ring.in_use(), 0u);
    EXPECT_EQ(ring.free_count(), ChunkObjectRing::kCapacity);  // the 2049th went to the heap
    EXPECT_EQ(ring.Take(64), objects[kObjects - 2]);
    EXPECT_EQ(ring.Take(64), objects[kObjects - 3]);
    EXPECT_EQ(ring.in_use(), 2u);
    ring.Give(objects[kObjects - 3]);
    EXPECT_EQ(ring.Take(64), objects[kObjects - 3]);
    // Returns the two objects still taken, so that none is in use when the ring is destroyed.
    ring.Give(objects[kObjects - 3]);
    ring.Give(objects[kObjects - 2]);
}

}  // namespace
}  // namespace zumet::vorn::store::cc
