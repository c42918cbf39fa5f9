// WorkQueue and Client::CoroutineEnvImpl: capacities, the priority rule, timers before jobs,
// many producers, and the stop on a job that throws.
#include "merix/client/work_queue.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include "common/error_code.h"
#include "merix/client/coroutine_env_test.h"

namespace zumet::vorn::merix::client::testing {
namespace {

class WorkQueueTest : public CoroutineEnvTest {
  protected:
    // Queues `count` jobs of `prio` that append `mark` to the trace.
    void Queue(JobPrio prio, int count, char mark) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(queue_->SubmitJob([this, mark] { trace += mark; }, prio));
        }
    }

    std::string trace;
};

TEST_F(WorkQueueTest, EachPriorityHoldsExactlyItsCapacity) {
    struct Case {
        JobPrio prio;
        uint64_t capacity;
    };
    for (const Case& c : {Case{kJobPrioCoroutine, 65536}, Case{kJobPrioOperation, 512}}) {
        SCOPED_TRACE(c.prio);
        EXPECT_EQ(WorkQueue::Capacity(c.prio), c.capacity);
        EXPECT_EQ(FillQueue(c.prio), c.capacity);
        EXPECT_FALSE(queue_->SubmitJob([] {}, c.prio));
        queue_->Process(1);  // one place frees up
        EXPECT_TRUE(queue_->SubmitJob([] {}, c.prio));
        EXPECT_FALSE(queue_->SubmitJob([] {}, c.prio));
        Drain();
    }
    EXPECT_FALSE(queue_->SubmitJob([] {}, static_cast<JobPrio>(2)));
}

TEST_F(WorkQueueTest, TheEnvAnswersBusyWhenThePriorityZeroQueueIsFull) {
    FillQueue(kJobPrioCoroutine);
    EXPECT_EQ(env_.Run([] {}), error::kMerixClientClientIsBusy);
    EXPECT_TRUE(queue_->SubmitJob([] {}, kJobPrioOperation));  // the other priority still takes
    Drain();
    EXPECT_EQ(env_.Run([] {}), 0);
}

TEST_F(WorkQueueTest, PriorityOneRunsOnlyInTurnsWithoutPriorityZeroWork) {
    struct Case {
        int zeros;
        int ones;
        uint64_t turns;
        const char* ran;
    };
    const Case cases[] = {
        {0, 3, 10, "111"},          // three waiting, ten turns: all three
        {20, 5, 10, "0000000000"},  // ten turns, all taken by priority 0
        {2, 3, 4, "0011"},          // priority 1 once priority 0 is empty
        {0, 0, 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ran);
        Queue(kJobPrioOperation, c.ones, '1');
        Queue(kJobPrioCoroutine, c.zeros, '0');
        trace.clear();
        queue_->Process(c.turns);
        EXPECT_EQ(trace, c.ran);
        Drain();
    }
}

TEST_F(WorkQueueTest, AJobQueuedByAJobRunsInTheSameCallWhileTurnsAreLeft) {
    ASSERT_TRUE(queue_->SubmitJob(
        [this] {
            trace += 'a';
            queue_->SubmitJob([this] { trace += 'b'; }, kJobPrioCoroutine);
        },
        kJobPrioOperation));
    EXPECT_EQ(queue_->Process(2), 2u);  // the jobs run, which the client thread's loop counts
    EXPECT_EQ(trace, "ab");
    EXPECT_EQ(queue_->Process(2), 0u);

    ASSERT_TRUE(queue_->SubmitJob(
        [this] {
            trace += 'c';
            queue_->SubmitJob([this] { trace += 'd'; }, kJobPrioCoroutine);
        },
        kJobPrioCoroutine));
    queue_->Process(1);
    EXPECT_EQ(trace, "abc");
    queue_->Process(1);
    EXPECT_EQ(trace, "abcd");
}

TEST_F(WorkQueueTest, DueTimersRunBeforeJobsAndWithZeroTurns) {
    queue_->AddTimer(0, [this] { trace += 't'; });
    env_.AddTimer([this] { trace += 'e'; }, 0);
    Queue(kJobPrioCoroutine, 1, 'j');
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(queue_->Process(0), 0u);  // timers are no jobs
    EXPECT_EQ(trace, "te");
    EXPECT_EQ(queue_->Process(1), 1u);
    EXPECT_EQ(trace, "tej");
}

TEST_F(WorkQueueTest, ATimerWaitsForItsDelayAndRunsOnce) {
    int runs = 0;
    const auto start = std::chrono::steady_clock::now();
    queue_->AddTimer(30, [&] { ++runs; });
    ASSERT_TRUE(PollUntil([&] { return runs == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    queue_->Process(10);
    EXPECT_EQ(runs, 1);
}

// The client thread's last turns: only coroutine steps run, and the queue's armed timers are
// dropped with what their functions hold, unrun; a timer that already ran is not touched again.
TEST_F(WorkQueueTest, LastTurnsRunOnlyCoroutineStepsAndCancelledTimersNeverRun) {
    Queue(kJobPrioOperation, 2, 'o');
    Queue(kJobPrioCoroutine, 2, 'c');
    queue_->ProcessCoroutines(10);
    EXPECT_EQ(trace, "cc");
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    queue_->AddTimer(0, [this] { trace += 't'; });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    queue_->ProcessCoroutines(0);  // the due timer runs and leaves the armed set
    queue_->AddTimer(60000, [this, token] { trace += 'x'; });
    token.reset();
    queue_->CancelTimers();
    EXPECT_TRUE(watch.expired());
    queue_->CancelTimers();  // nothing left: harmless
    EXPECT_EQ(trace, "cct");
    queue_->Process(10);
    EXPECT_EQ(trace, "cctoo");
}

TEST(WorkQueueLifetime, JobsStillQueuedAtDestructionAreDestroyedUnrun) {
    auto queue = std::make_unique<WorkQueue>();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    ASSERT_TRUE(queue->SubmitJob([token, &ran] { ran = true; }, kJobPrioOperation));
    ASSERT_TRUE(queue->SubmitJob([token, &ran] { ran = true; }, kJobPrioCoroutine));
    token.reset();
    queue.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(ran);
}

TEST_F(WorkQueueTest, AClosedQueueDropsWhatItHeldAndTakesNothingMore) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    ASSERT_TRUE(queue_->SubmitJob([token, &ran] { ran = true; }, kJobPrioOperation));
    auto coroutine = std::make_shared<common::coroutine::AnonymousCoroutine>(
        [](std::weak_ptr<common::coroutine::CoroutineBase>) { return 0; });
    ASSERT_EQ(env_.Spawn(coroutine), 0);
    token.reset();
    queue_->Close();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(coroutine.use_count(), 1);  // its first run was dropped
    EXPECT_FALSE(queue_->SubmitJob([&ran] { ran = true; }, kJobPrioCoroutine));
    EXPECT_EQ(env_.AsyncResume(coroutine, 1), 0);  // a resume is never refused: it is dropped
    EXPECT_EQ(coroutine.use_count(), 1);
    Drain();
    EXPECT_FALSE(ran);
    EXPECT_EQ(coroutine->state(), common::coroutine::CoroutineBase::kPrepared);
}

// Four threads submit far more jobs than fit while the test thread first waits for the queue to
// fill, then processes: every accepted job runs exactly once, and refused ones are submitted
// again until accepted.
TEST_F(WorkQueueTest, FourProducersAtTheCapacityEdgeLoseNoJob) {
    constexpr int kProducers = 4;
    constexpr int kJobsPerProducer = 40000;
    std::vector<std::atomic<int>> runs(kProducers * kJobsPerProducer);
    std::atomic<bool> refused_once{false};
    std::atomic<int> producers_done{0};
    std::atomic<bool> given_up{false};  // the test failed: producers stop so they can be joined
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kJobsPerProducer; ++i) {
                const int id = p * kJobsPerProducer + i;
                const JobPrio prio = id % 8 == 0 ? kJobPrioOperation : kJobPrioCoroutine;
                while (!queue_->SubmitJob([&runs, id] { runs[id].fetch_add(1); }, prio)) {
                    if (given_up) {
                        return;
                    }
                    refused_once = true;
                    std::this_thread::yield();
                }
            }
            ++producers_done;
        });
    }
    const bool filled = PollUntilWithoutProcessing([&] { return refused_once.load(); });
    // 160,000 submissions, most of them refused and retried: the bound is generous for a
    // sanitizer build on a busy machine (the producers' spinning takes the processors).
    const bool submitted =
        filled && PollUntil([&] { return producers_done == kProducers; }, std::chrono::minutes(3));
    given_up = !submitted;
    for (std::thread& producer : producers) {
        producer.join();
    }
    ASSERT_TRUE(filled);
    ASSERT_TRUE(submitted);
    Drain();
    for (size_t id = 0; id < runs.size(); ++id) {
        ASSERT_EQ(runs[id].load(), 1) << id;
    }
}

// Death tests see standard error only; the log has no sink of its own in tests.
void LogToStandardError() {
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
    backend->auto_flush(true);
    boost::log::core::get()->add_sink(
        boost::make_shared<boost::log::sinks::synchronous_sink<decltype(backend)::element_type>>(
            backend));
}

void ProcessAJobThatThrows() {
    LogToStandardError();
    WorkQueue queue;
    queue.SubmitJob([] { throw std::runtime_error("lost track"); }, kJobPrioOperation);
    queue.Process(1);
}

TEST(WorkQueueDeathTest, AJobThatThrowsStopsTheProcessNamingWhereItWasSubmitted) {
    EXPECT_EXIT(ProcessAJobThatThrows(), ::testing::KilledBySignal(SIGABRT),
                "a job submitted at .*work_queue_test.cc:[0-9]+ .*threw .*lost track");
}

void RunATimerThatThrows() {
    LogToStandardError();
    WorkQueue queue;
    queue.AddTimer(0, [] { throw 7; });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    queue.Process(0);
}

TEST(WorkQueueDeathTest, ATimerThatThrowsStopsTheProcess) {
    EXPECT_EXIT(RunATimerThatThrows(), ::testing::KilledBySignal(SIGABRT),
                "a timer submitted at .*work_queue_test.cc:[0-9]+ .*threw an exception of "
                "unknown type");
}

}  // namespace
}  // namespace zumet::vorn::merix::client::testing
