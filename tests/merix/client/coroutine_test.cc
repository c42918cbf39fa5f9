// The coroutine framework (common/coroutine.h) on the client's own environment: signs, Call,
// SleepMs, refusals, Collector, exceptions, lifetime and the stack's guard page.
#include "common/coroutine.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock/log_capture.h"
#include "common/coroutine_stack.h"
#include "common/error_code.h"
#include "merix/client/coroutine_env_test.h"

namespace zumet::vorn::merix::client::testing {
namespace {

using common::coroutine::AnonymousCoroutine;
using common::coroutine::Collector;
using common::coroutine::CoroutineBase;
using common::coroutine::GetSign;

using Body = std::function<int(std::shared_ptr<CoroutineBase>)>;

// A coroutine whose body gets a strong reference to itself.
std::shared_ptr<AnonymousCoroutine> MakeCoroutine(Body body) {
    // The weak reference is locked when the body starts, and the strong one lives on as the body's
    // argument. A coroutine suspended in its body therefore owns itself, and a test that leaves
    // one suspended for good would leak it.
    return std::make_shared<AnonymousCoroutine>(
        [body = std::move(body)](std::weak_ptr<CoroutineBase> self) { return body(self.lock()); });
}

// A child that returns the value it was made with; the template form of Call builds it.
class CoReturn : public CoroutineBase {
  public:
    explicit CoReturn(int value) : value_(value) {}

  protected:
    int CoEntry(std::weak_ptr<CoroutineBase>) override { return value_; }

  private:
    int value_;
};

// A coroutine that waits once for a sign it publishes, then returns `result`.
struct Waiter {
    // The body captures `this`, so a Waiter must stay at one address and outlive its coroutine's
    // run. Tests that keep several in a vector hold them by unique_ptr, since growth of the vector
    // would otherwise move them.
    explicit Waiter(int result) {
        coroutine = MakeCoroutine([this, result](std::shared_ptr<CoroutineBase> self) {
            // The sign is stored before the suspension because code outside the coroutine can read
            // it only from here, and nothing else ends the wait.
            sign = GetSign();
            self->Suspend(sign);
            return result;
        });
    }
    std::shared_ptr<AnonymousCoroutine> coroutine;
    // Stays 0 until the body has reached its wait, so a test has to run the queue after Spawn
    // before it resumes with this value.
    uint32_t sign = 0;
};

// Each test gets a fresh queue and environment from the fixture. Spawn and AsyncResume only queue
// work, which runs on the test thread inside Drain, Process or PollUntil, whereas a direct Resume
// continues the coroutine before it returns.
class CoroutineTest : public CoroutineEnvTest {};

TEST_F(CoroutineTest, SignsCountUpFromTheLastOne) {
    const uint32_t first = GetSign();
    // The difference is exactly one because nothing else takes a sign between the two calls. Zero
    // is ruled out as a sign, so a field still holding 0 cannot match a real wait.
    EXPECT_EQ(GetSign(), first + 1);
    EXPECT_NE(first, 0u);
}

TEST_F(CoroutineTest, OnlyTheSignOfTheSuspensionInForceResumes) {
    std::vector<int> trace;
    uint32_t first = 0;
    uint32_t second = 0;
    auto co = MakeCoroutine([&](std::shared_ptr<CoroutineBase> self) {
        trace.push_back(1);
        first = GetSign();
        self->Suspend(first);
        trace.push_back(2);
        self->Resume(first);  // on itself while running: nothing
        second = GetSign();
        self->Suspend(second);
        trace.push_back(3);
        return 5;
    });
    ASSERT_EQ(env_.Spawn(co), 0);
    Drain();
    EXPECT_EQ(co->state(), CoroutineBase::kSuspended);

    // Neither sign matches the wait in force, so the trace stays at 1. Signs are compared for
    // equality: a larger number than the current one resumes no more than a smaller one does.
    co->Resume(first + 1000);  // a sign never taken
    co->Resume(0);
    EXPECT_EQ(trace, (std::vector<int>{1}));

    // Resume runs the body up to its next Suspend within this call, so the trace and the new sign
    // can be checked at once, without a Drain.
    co->Resume(first);
    EXPECT_EQ(trace, (std::vector<int>{1, 2}));
    EXPECT_EQ(co->sign(), second);

    co->Resume(first);                          // a late duplicate of the first wait's resume
    ASSERT_EQ(env_.AsyncResume(co, first), 0);  // the same from another thread's job
    Drain();
    EXPECT_EQ(trace, (std::vector<int>{1, 2}));

    // Only this resume carries the second sign. It goes through the queue, so the body reaches its
    // end, and the result 5 is set, during the Drain that follows.
    ASSERT_EQ(env_.AsyncResume(co, second), 0);
    Drain();
    EXPECT_EQ(trace, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(co->state(), CoroutineBase::kFinished);
    EXPECT_EQ(co->result(), 5);

    co->Resume(second);  // finished: nothing
    EXPECT_EQ(co->state(), CoroutineBase::kFinished);
}

TEST_F(CoroutineTest, TwoResumeCallbacksOfOneWaitContinueItOnce) {
    int steps = 0;
    std::function<void()> callback;
    uint32_t newer = 0;
    auto co = MakeCoroutine([&](std::shared_ptr<CoroutineBase> self) {
        uint32_t sign = 0;
        // The callback is bound to the sign written here, and the wait must use that same sign.
        // Making the callback before suspending leaves no moment at which the coroutine waits and
        // nobody can wake it.
        callback = self->GenResumeCallback(&sign);
        self->Suspend(sign);
        ++steps;
        newer = GetSign();
        self->Suspend(newer);  // a newer wait, which the callback does not end
        ++steps;
        return 0;
    });
    ASSERT_EQ(env_.Spawn(co), 0);
    Drain();
    // The copy carries the same sign as the original, like a completion that is reported twice.
    // The first call moves the coroutine on to `newer`, which makes the second call stale.
    std::function<void()> duplicate = callback;

    callback();
    EXPECT_EQ(steps, 1);
    duplicate();  // the coroutine waits with a newer sign
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(co->state(), CoroutineBase::kSuspended);
    co->Resume(newer);
    EXPECT_EQ(steps, 2);
}

TEST_F(CoroutineTest, ResumeCallbackOfAFinishedCoroutineDoesNothing) {
    std::function<void()> callback;
    auto co = MakeCoroutine([&](std::shared_ptr<CoroutineBase> self) {
        uint32_t sign = 0;
        callback = self->GenResumeCallback(&sign);
        self->Suspend(sign);
        return 3;
    });
    ASSERT_EQ(env_.Spawn(co), 0);
    Drain();
    callback();
    EXPECT_EQ(co->state(), CoroutineBase::kFinished);
    callback();
    EXPECT_EQ(co->result(), 3);

    // With a null output pointer there is nowhere to put the sign to wait with, so both forms
    // return an empty callback instead of one that could never match a wait.
    uint32_t* no_sign = nullptr;
    EXPECT_FALSE(co->GenResumeCallback(no_sign));
    EXPECT_FALSE(co->GenResumeCallback(nullptr, nullptr));
}

TEST_F(CoroutineTest, CallReturnsTheChildsResult) {
    int result = -1;
    auto parent = MakeCoroutine([](std::shared_ptr<CoroutineBase> self) {
        // Both forms of Call start the child through the environment and suspend the parent until
        // the child is done. The first yields 7 and the second builds a CoReturn from its argument
        // and yields 30, so the parent returns 37.
        const int first = self->Call(MakeCoroutine([](auto) { return 7; }));
        const int second = self->Call<CoReturn>(30);
        return first + second;
    });
    ASSERT_EQ(env_.Spawn(parent, [&](CoroutineBase*, int r) { result = r; }), 0);
    Drain();
    EXPECT_EQ(result, 37);
}

TEST_F(CoroutineTest, RefusedSpawnLeavesTheCoroutinePreparedAndNeverRun) {
    EXPECT_EQ(FillQueue(kJobPrioCoroutine), WorkQueue::Capacity(kJobPrioCoroutine));
    bool ran = false;
    auto co = MakeCoroutine([&](auto) {
        ran = true;
        return 0;
    });
    // A spawn that finds the ring full is refused with a code, while the AsyncResume below returns
    // 0 on the same full ring. New work may be turned away, but losing a resume would leave a
    // coroutine waiting for ever.
    EXPECT_EQ(env_.Spawn(co), error::kMerixClientClientIsBusy);
    EXPECT_EQ(co->state(), CoroutineBase::kPrepared);
    EXPECT_EQ(env_.AsyncResume(co, 1), 0);  // kept, but a prepared coroutine ignores it
    Drain();
    EXPECT_FALSE(ran);
    EXPECT_EQ(co->state(), CoroutineBase::kPrepared);
}

// A completion that arrives while the client thread is swamped must still wake its coroutine:
// the env keeps the resume and the queue runs it before the jobs that filled it.
TEST_F(CoroutineTest, ResumesThatFindTheQueueFullAreKeptAndRunFirstOldestFirst) {
    std::vector<std::unique_ptr<Waiter>> waiters;
    std::vector<int> finished;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<Waiter>(i));
        ASSERT_EQ(env_.Spawn(waiters.back()->coroutine,
                             [&finished](CoroutineBase*, int r) { finished.push_back(r); }),
                  0);
    }
    // Runs each body up to its wait. Before this the signs are still 0, and the resumes posted
    // below would match nothing.
    Drain();
    std::string trace;
    ASSERT_EQ(FillQueue(kJobPrioCoroutine), WorkQueue::Capacity(kJobPrioCoroutine));
    // A job of another priority is still accepted while the coroutine ring is full, so each
    // priority has room of its own. The trace checked at the end shows that the kept resumes did
    // not push this job out.
    ASSERT_TRUE(queue_->SubmitJob([&trace] { trace += 'j'; }, kJobPrioOperation));
    // The order 2, 0, 1 differs from the order of spawning, so the later check tells the order of
    // posting from the order of creation.
    for (int i : {2, 0, 1}) {
        EXPECT_EQ(env_.AsyncResume(waiters[i]->coroutine, waiters[i]->sign), 0);
    }
    EXPECT_TRUE(finished.empty());
    // The budget is three jobs, exactly the number of kept resumes. Had a filler or the operation
    // job run first, fewer than three coroutines would have finished here.
    queue_->Process(3);
    EXPECT_EQ(finished, (std::vector<int>{2, 0, 1}));
    Drain();
    EXPECT_EQ(trace, "j");
    EXPECT_EQ(finished.size(), 3u);
}

TEST_F(CoroutineTest, ResumesStillKeptWhenTheQueueGoesReleaseTheirCoroutinesUnrun) {
    // The test uses its own queue and environment rather than the fixture's, because it has to
    // destroy both while a resume is still kept.
    auto queue = std::make_shared<WorkQueue>();
    auto env = std::make_unique<Client::CoroutineEnvImpl>(queue);
    Waiter waiter(7);
    ASSERT_EQ(env->Spawn(waiter.coroutine), 0);
    queue->Process(1);
    while (queue->SubmitJob([] {}, kJobPrioCoroutine)) {
    }
    // The baseline is taken after the first run, when the suspended body already holds a reference
    // to its coroutine. The one extra reference seen below can then come only from the kept
    // resume.
    const long before = waiter.coroutine.use_count();
    ASSERT_EQ(env->AsyncResume(waiter.coroutine, waiter.sign), 0);
    EXPECT_EQ(waiter.coroutine.use_count(), before + 1);  // the kept resume holds it
    // Both are dropped before the count is checked again. The kept resume must release its
    // reference without running: the count returns to the baseline and the state is still
    // suspended.
    env.reset();
    queue.reset();
    EXPECT_EQ(waiter.coroutine.use_count(), before);
    EXPECT_EQ(waiter.coroutine->state(), CoroutineBase::kSuspended);
    waiter.coroutine->Resume(waiter.sign);  // let it end, so that nothing leaks
    EXPECT_EQ(waiter.coroutine->result(), 7);
}

TEST_F(CoroutineTest, CallThatCannotBeScheduledReturns12530WithoutSuspending) {
    std::vector<std::string> trace;
    auto parent = MakeCoroutine([&](std::shared_ptr<CoroutineBase> self) {
        // Process takes the parent's own job off the ring before running it, so the ring has to be
        // filled from inside the body. Filled beforehand, it would have refused the parent itself.
        FillQueue(kJobPrioCoroutine);
        const int r = self->Call(MakeCoroutine([&](auto) {
            trace.push_back("child");
            return 0;
        }));
        trace.push_back("parent " + std::to_string(r));
        return r;
    });
    ASSERT_EQ(env_.Spawn(parent), 0);
    queue_->Process(1);  // the parent's first run only
    EXPECT_EQ(trace, (std::vector<std::string>{"parent 12530"}));
    EXPECT_EQ(parent->state(), CoroutineBase::kFinished);
    // Runs the fillers. The trace still has one entry afterwards, so the refused child was not
    // left in the queue to run late.
    Drain();
    EXPECT_EQ(trace.size(), 1u);
}

TEST_F(CoroutineTest, SleepOfZeroDoesNotYieldAndASleepWaitsForItsTimer) {
    std::vector<std::string> trace;
    auto sleeper = [&](const std::string& name, unsigned ms) {
        // The name and the delay are captured by value because the body runs after `sleeper` has
        // returned. Only the trace, which outlives the coroutines, is captured by reference.
        return MakeCoroutine([&trace, name, ms](std::shared_ptr<CoroutineBase> self) {
            trace.push_back(name + " before");
            self->SleepMs(ms);
            trace.push_back(name + " after");
            return 0;
        });
    };
    auto other = MakeCoroutine([&](auto) {
        trace.push_back("other");
        return 0;
    });
    ASSERT_EQ(env_.Spawn(sleeper("zero", 0)), 0);
    ASSERT_EQ(env_.Spawn(sleeper("twenty", 20)), 0);
    ASSERT_EQ(env_.Spawn(other), 0);
    Drain();
    // The two "zero" entries are adjacent, so a sleep of 0 ms let nothing else run. The 20 ms
    // sleeper does yield, which is why "other" comes before its second entry, the fifth and last.
    EXPECT_EQ(trace,
              (std::vector<std::string>{"zero before", "zero after", "twenty before", "other"}));
    ASSERT_TRUE(PollUntil([&] { return trace.size() == 5; }));
    EXPECT_EQ(trace.back(), "twenty after");
}

TEST_F(CoroutineTest, DoneCallbackRunsOnceAndTheFirstOneInstalledStays) {
    std::vector<std::string> calls;
    auto co = MakeCoroutine([](auto) { return 4; });
    co->SetCallback([&](CoroutineBase*, int r) { calls.push_back("first " + std::to_string(r)); });
    co->SetCallback([&](CoroutineBase*, int) { calls.push_back("second"); });
    // The callback given to Spawn counts as a later installation too. Of the three callbacks only
    // the first one runs, and it receives the result 4.
    ASSERT_EQ(env_.Spawn(co, [&](CoroutineBase*, int) { calls.push_back("spawn"); }), 0);
    Drain();
    EXPECT_EQ(calls, (std::vector<std::string>{"first 4"}));
}

TEST_F(CoroutineTest, ASpawnedCoroutineKeepsItselfAliveUntilItsBodyEnds) {
    std::function<void()> resume;
    std::weak_ptr<CoroutineBase> watch;
    {
        auto co = MakeCoroutine([&](std::shared_ptr<CoroutineBase> self) {
            uint32_t sign = 0;
            resume = self->GenResumeCallback(&sign);
            self->Suspend(sign);
            return 0;
        });
        watch = co;
        // The pointer is moved in, so the test keeps no strong reference and `watch` shows only
        // what the framework and the body hold.
        ASSERT_EQ(env_.Spawn(std::move(co)), 0);
    }
    EXPECT_FALSE(watch.expired());  // held by its queued first run
    Drain();
    EXPECT_FALSE(watch.expired());  // held by its own body while suspended
    resume();
    resume = nullptr;  // the callback's reference goes last
    EXPECT_TRUE(watch.expired());
}

TEST_F(CoroutineTest, AFinishedCoroutineGivesItsStackBackToTheThread) {
    uintptr_t inside = 0;
    auto co = MakeCoroutine([&](auto) {
        int local = 0;
        // The address of a local variable tells which stack the body ran on. It is compared with
        // the range of the stack acquired after the body has ended.
        inside = reinterpret_cast<uintptr_t>(&local);
        return 0;
    });
    ASSERT_EQ(env_.Spawn(co), 0);
    Drain();
    void* stack = common::coroutine::AcquireStack();  // the most recently given back
    const auto base = reinterpret_cast<uintptr_t>(stack);
    EXPECT_GE(inside, base);
    EXPECT_LT(inside, base + common::coroutine::kCoroutineStackSize);
    // The stack was taken only to learn its address. Without this call the thread's pool would be
    // one stack short for whatever runs next.
    common::coroutine::ReleaseStack(stack);
}

// --- Exceptions and misuse ---

TEST_F(CoroutineTest, AnExceptionFromTheFirstRunIsRethrownFromRun) {
    bool done = false;
    auto co = MakeCoroutine([](auto) -> int { throw std::runtime_error("first run"); });
    // Binding, preparing and running by hand takes the place of Spawn and keeps the queue out of
    // it, so the exception comes out of Run in the test itself. The state then stays at running
    // and the done callback is skipped.
    co->BindEnv(&env_);
    co->SetCallback([&](CoroutineBase*, int) { done = true; });
    co->Prepare();
    EXPECT_THROW(co->Run(), std::runtime_error);
    EXPECT_EQ(co->state(), CoroutineBase::kRunning);
    EXPECT_FALSE(done);
}

TEST_F(CoroutineTest, AnExceptionAfterAResumeIsRethrownFromResume) {
    uint32_t sign = 0;
    bool done = false;
    auto co = MakeCoroutine([&](std::shared_ptr<CoroutineBase> self) -> int {
        sign = GetSign();
        self->Suspend(sign);
        throw std::logic_error("after resume");
    });
    co->BindEnv(&env_);
    co->SetCallback([&](CoroutineBase*, int) { done = true; });
    co->Prepare();
    co->Run();
    // The exception surfaces in whoever continued the coroutine, here the caller of Resume and not
    // the earlier caller of Run. No result is stored, so it keeps its initial 0.
    EXPECT_THROW(co->Resume(sign), std::logic_error);
    EXPECT_EQ(co->state(), CoroutineBase::kRunning);
    EXPECT_EQ(co->result(), 0);
    EXPECT_FALSE(done);
    co->Resume(sign);  // nothing left to run
}

TEST_F(CoroutineTest, AnEmptyAnonymousBodyThrowsBadFunctionCall) {
    auto co = std::make_shared<AnonymousCoroutine>(nullptr);
    co->BindEnv(&env_);
    co->Prepare();
    EXPECT_THROW(co->Run(), std::bad_function_call);
}

TEST_F(CoroutineTest, ACoroutineNotOwnedBySharedPtrIsRefused) {
    AnonymousCoroutine co([](auto) { return 0; });
    co.BindEnv(&env_);
    // Prepare and GenResumeCallback need a shared reference to the coroutine itself, and an object
    // on the stack has no owner to share with. The throw comes before any change of state, so the
    // coroutine is still new.
    EXPECT_THROW(co.Prepare(), std::bad_weak_ptr);
    uint32_t sign = 0;
    EXPECT_THROW(co.GenResumeCallback(&sign), std::bad_weak_ptr);
    EXPECT_EQ(co.state(), CoroutineBase::kNew);
}

TEST_F(CoroutineTest, DestroyingAPreparedCoroutineLogsTheAbnormalState) {
    zumet::vorn::testing::LogCapture log;
    {
        auto never_run = MakeCoroutine([](auto) { return 0; });
        never_run->BindEnv(&env_);
        never_run->Prepare();
        // The control case: this one runs to its end, so its destruction must log nothing. Both
        // are destroyed at the end of the block, before the log is read.
        auto finished = MakeCoroutine([](auto) { return 0; });
        ASSERT_EQ(env_.Spawn(finished), 0);
        Drain();
    }
    const std::string text = log.Text();
    const std::string message =
        "Coroutine destruct with abnormal state which may cause a potential memleak.";
    ASSERT_NE(text.find(message), std::string::npos) << text;
    // The first and last positions are equal only if the message occurs once, which accounts for
    // the prepared coroutine alone.
    EXPECT_EQ(text.find(message), text.rfind(message)) << "the finished one logs nothing";
}

// A parent waiting in Call for a child that waits for a sign nobody will give: unwinding ends
// both where they wait, runs the destructors of their stacks, never continues either body nor
// runs the parent's done callback, and frees the child, which only the coroutines held.
TEST_F(CoroutineTest, UnwindStartedEndsEveryWaitingCoroutineWithItsStack) {
    struct StackObject {
        bool* destroyed;
        ~StackObject() { *destroyed = true; }
    };
    bool parent_stack_gone = false;
    bool child_stack_gone = false;
    bool continued = false;
    bool parent_done = false;
    std::weak_ptr<CoroutineBase> child;
    auto parent = MakeCoroutine([&](std::shared_ptr<CoroutineBase> self) {
        const StackObject object{&parent_stack_gone};
        auto waiting = MakeCoroutine([&](std::shared_ptr<CoroutineBase> me) {
            const StackObject inner{&child_stack_gone};
            // The sign is not stored anywhere, so no resume can match this wait and only unwinding
            // can end it.
            me->Suspend(GetSign());
            continued = true;
            return 0;
        });
        child = waiting;
        // The move leaves the test with no strong reference to the child. Its later expiry then
        // proves that unwinding released the references held on both coroutine stacks.
        const int r = self->Call(std::move(waiting));
        continued = true;
        return r;
    });
    ASSERT_EQ(env_.Spawn(parent, [&](CoroutineBase*, int) { parent_done = true; }), 0);
    Drain();
    ASSERT_EQ(parent->state(), CoroutineBase::kSuspended);
    ASSERT_FALSE(child.expired());

    env_.UnwindStarted();
    EXPECT_TRUE(parent_stack_gone);
    EXPECT_TRUE(child_stack_gone);
    EXPECT_FALSE(continued);
    EXPECT_FALSE(parent_done);
    EXPECT_EQ(parent->state(), CoroutineBase::kUnwound);
    EXPECT_TRUE(child.expired());
    env_.UnwindStarted();  // nothing left: nothing happens
    Drain();
    EXPECT_FALSE(continued);
}

// --- Collector ---

class CollectorTest : public CoroutineEnvTest {
  protected:
    // A parent that starts the waiters (handles 0, 1, ...), then collects until -11201 into
    // `collected` as (result, handle).
    std::shared_ptr<AnonymousCoroutine> CollectingParent(std::vector<Waiter*> children) {
        // The parent writes to `collected` through `this`, so it has to finish within the test.
        // The list of children is copied, but the Waiters it points to must outlive the run.
        return MakeCoroutine([this, children](std::shared_ptr<CoroutineBase> self) {
            auto collector = std::make_shared<Collector<int>>(self);
            for (size_t i = 0; i < children.size(); ++i) {
                EXPECT_EQ(collector->AddTarget(children[i]->coroutine, static_cast<int>(i)), 0);
            }
            int handle = -1;
            int r = 0;
            // Collect returns either a child's result or the negative code for an empty collector
            // through the same int, so a child used here must not itself return -11201.
            while ((r = collector->Collect(&handle)) != -error::kCoroutineCollectorEmpty) {
                collected.emplace_back(r, handle);
            }
            return 0;
        });
    }

    std::vector<std::pair<int, int>> collected;
};

TEST_F(CollectorTest, ResultsComeInTheOrderInWhichChildrenFinish) {
    Waiter a(10);
    Waiter b(11);
    Waiter c(12);
    auto parent = CollectingParent({&a, &b, &c});
    ASSERT_EQ(env_.Spawn(parent), 0);
    Drain();
    EXPECT_EQ(parent->state(), CoroutineBase::kSuspended);

    // Finishing c, a, b in turn yields (12, 2), (10, 0), (11, 1): the handle is the position in
    // the list, not the order of finishing. Draining after each resume lets the parent collect one
    // result before the next child ends.
    for (Waiter* w : {&c, &a, &b}) {
        ASSERT_EQ(env_.AsyncResume(w->coroutine, w->sign), 0);
        Drain();
    }
    EXPECT_EQ(collected, (std::vector<std::pair<int, int>>{{12, 2}, {10, 0}, {11, 1}}));
    EXPECT_EQ(parent->state(), CoroutineBase::kFinished);
}

TEST_F(CollectorTest, AResultThatArrivesWhileTheParentWaitsElsewhereIsQueued) {
    std::vector<std::string> trace;
    uint32_t other_wait = 0;
    auto parent = MakeCoroutine([&](std::shared_ptr<CoroutineBase> self) {
        auto collector = std::make_shared<Collector<std::string>>(self);
        collector->AddTarget(MakeCoroutine([](auto) { return 1; }), "quick");
        other_wait = GetSign();
        // The parent waits here with a sign of its own, not in Collect. The child's completion
        // must not end this wait, and the empty trace after the Drain shows that it did not.
        self->Suspend(other_wait);  // the child finishes meanwhile
        // Remaining counts results not yet collected, so the child still counts although it has
        // finished. It drops out once Collect has handed over its result.
        trace.push_back("remaining " + std::to_string(collector->Remaining()));
        std::string handle;
        const int r = collector->Collect(&handle);
        trace.push_back(handle + " " + std::to_string(r));
        trace.push_back("empty " + std::to_string(collector->Collect(&handle)));
        return 0;
    });
    ASSERT_EQ(env_.Spawn(parent), 0);
    Drain();
    EXPECT_TRUE(trace.empty());
    parent->Resume(other_wait);  // Collect finds the result without suspending
    EXPECT_EQ(trace, (std::vector<std::string>{"remaining 1", "quick 1", "empty -11201"}));
    EXPECT_EQ(parent->state(), CoroutineBase::kFinished);
}

TEST_F(CollectorTest, RefusedChildrenAreCollectedAsTheirCodesThenEmpty) {
    std::vector<std::pair<int, int>> results;
    auto parent = MakeCoroutine([&](std::shared_ptr<CoroutineBase> self) {
        auto collector = std::make_shared<Collector<int>>(self);
        int handle = -1;
        EXPECT_EQ(collector->Collect(&handle), -error::kCoroutineCollectorEmpty);
        FillQueue(kJobPrioCoroutine);
        // A refused child is reported twice: AddTarget returns the code, and the same code is
        // queued as that child's result. A parent that ignores the return value still gets one
        // result per target.
        EXPECT_EQ(collector->AddTarget(MakeCoroutine([](auto) { return 0; }), 1),
                  error::kMerixClientClientIsBusy);
        EXPECT_EQ(collector->AddTarget(MakeCoroutine([](auto) { return 0; }), 2),
                  error::kMerixClientClientIsBusy);
        EXPECT_EQ(collector->Remaining(), 2u);
        int r = 0;
        while ((r = collector->Collect(&handle)) != -error::kCoroutineCollectorEmpty) {
            results.emplace_back(r, handle);
        }
        return 0;
    });
    ASSERT_EQ(env_.Spawn(parent), 0);
    // One job is enough for the whole body. The results are there already, so Collect never
    // suspends, and the children, which never ran, are not waited for.
    queue_->Process(1);
    EXPECT_EQ(parent->state(), CoroutineBase::kFinished);
    EXPECT_EQ(results, (std::vector<std::pair<int, int>>{{12530, 1}, {12530, 2}}));
    Drain();
}

TEST_F(CollectorTest, LateChildrenQueueTheirResultsAndKeepParentAndCollectorAlive) {
    Waiter first(1);
    auto late = std::make_unique<Waiter>(2);
    std::weak_ptr<Collector<int>> collector_watch;
    uint64_t remaining_at_return = 0;
    std::weak_ptr<CoroutineBase> parent_watch;
    {
        auto parent = MakeCoroutine([&](std::shared_ptr<CoroutineBase> self) {
            auto collector = std::make_shared<Collector<int>>(self);
            collector_watch = collector;
            collector->AddTarget(first.coroutine, 1);
            collector->AddTarget(late->coroutine, 2);
            int handle = 0;
            EXPECT_EQ(collector->Collect(&handle), 1);
            remaining_at_return = collector->Remaining();
            return 0;  // stops collecting with a child still running
        });
        parent_watch = parent;
        ASSERT_EQ(env_.Spawn(std::move(parent)), 0);
    }
    Drain();
    // The child runs to its end inside this call, and its completion continues the parent in the
    // same call. That is why the parent can be checked without a Drain.
    first.coroutine->Resume(first.sign);
    EXPECT_EQ(parent_watch.lock()->state(), CoroutineBase::kFinished);
    EXPECT_EQ(remaining_at_return, 1u);

    // The late child finishes: its result is queued, the finished parent ignores the resume.
    late->coroutine->Resume(late->sign);
    EXPECT_EQ(late->coroutine->state(), CoroutineBase::kFinished);
    // The parent's body has ended and the test holds only weak pointers. What remains is a chain:
    // the child's done callback holds the collector, and the collector holds the parent.
    ASSERT_FALSE(collector_watch.expired());
    EXPECT_EQ(collector_watch.lock()->Remaining(), 1u);
    EXPECT_FALSE(parent_watch.expired());

    first.coroutine.reset();
    late.reset();  // the last child goes, with its done callback
    EXPECT_TRUE(collector_watch.expired());
    EXPECT_TRUE(parent_watch.expired());
}

// --- Many threads resuming ---

TEST_F(CoroutineTest, ResumesFromFourThreadsContinueEveryCoroutineExactlyOnce) {
    constexpr int kCoroutines = 2000;
    std::vector<std::unique_ptr<Waiter>> waiters;
    std::vector<int> finished(kCoroutines, 0);
    for (int i = 0; i < kCoroutines; ++i) {
        waiters.push_back(std::make_unique<Waiter>(i));
        // Nothing runs before the Drain below, so all 2000 first runs have to fit in the ring at
        // once. The callback uses the result as an index, which makes `finished` a count of
        // completions per coroutine.
        ASSERT_EQ(env_.Spawn(waiters.back()->coroutine,
                             [&finished](CoroutineBase*, int r) { ++finished[r]; }),
                  0);
    }
    Drain();

    // The ring starts full, so that many resumes take the overflow while the test thread runs
    // the queue down; none is refused.
    FillQueue(kJobPrioCoroutine);
    std::atomic<int> posted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Thread t takes t, t + 4, t + 8 and so on, so the four threads share the coroutines
            // without overlap, 500 each. The signs were all written before the threads started and
            // are only read here.
            for (int i = t; i < kCoroutines; i += 4) {
                const Waiter& w = *waiters[i];
                // The right sign twice (one is a duplicate) and a stale one.
                for (uint32_t sign : {w.sign, w.sign - 1, w.sign}) {
                    EXPECT_EQ(env_.AsyncResume(w.coroutine, sign), 0);
                }
                // Counted after all three posts, so a total of 2000 means that all 6000 resumes
                // have been handed over, though some may still be queued until the last Drain.
                ++posted;
            }
        });
    }
    ASSERT_TRUE(PollUntil([&] { return posted == kCoroutines; }));
    for (std::thread& thread : threads) {
        thread.join();
    }
    Drain();
    for (int i = 0; i < kCoroutines; ++i) {
        ASSERT_EQ(finished[i], 1) << i;
    }
}

// --- The guard page ---

char* g_guard_low = nullptr;
// The guard range is half-open and ends where the usable stack begins. With a guard of 0x1000
// bytes below a stack at 0x10000, a fault at 0xFFFF counts as a hit and one at 0x10000 does not.
// These are globals because a signal handler takes no arguments of its own.
char* g_guard_high = nullptr;
// Volatile, so the compiler cannot assume a value and has to keep the test in Recurse. At INT_MAX
// the recursion runs out of stack long before it reaches the limit.
volatile int g_depth_limit = INT_MAX;
// The exit code carries the verdict out of the child process. Both codes differ from the 0 used
// when the recursion comes back without a fault.
constexpr int kHitTheGuardPage = 42;
constexpr int kFaultedElsewhere = 43;

void ExitOnSegv(int, siginfo_t* info, void*) {
    char* address = static_cast<char*>(info->si_addr);
    // Leaves with _exit, which may be called in a signal handler. Returning would repeat the
    // faulting access.
    _exit(address >= g_guard_low && address < g_guard_high ? kHitTheGuardPage : kFaultedElsewhere);
}

int Recurse(int depth) {
    // Each level takes at least 512 bytes and touches both ends of its array, so the stack is used
    // up in small steps that land in the guard page instead of jumping over it.
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    frame[511] = static_cast<char>(depth);
    if (depth >= g_depth_limit) {
        return 0;
    }
    // Adding a byte of the frame after the call keeps the frame in use until the call returns, so
    // the recursion cannot be turned into a loop that needs no stack.
    return Recurse(depth + 1) + frame[depth % 512];
}

void RecursePastTheStackOfACoroutine() {
    // The handler needs a stack of its own, because the fault happens when the coroutine's stack
    // is used up. Without SA_ONSTACK and this buffer the handler could not start. It is registered
    // for the calling thread, the one that later runs Process.
    static char handler_stack[64 * 1024];
    stack_t alternate = {};
    alternate.ss_sp = handler_stack;
    alternate.ss_size = sizeof(handler_stack);
    sigaltstack(&alternate, nullptr);
    struct sigaction action = {};
    action.sa_sigaction = &ExitOnSegv;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &action, nullptr);

    // Stacks are reused last in, first out: the coroutine gets this one.
    void* stack = common::coroutine::AcquireStack();
    // The pointer from AcquireStack is the lowest usable address. Stacks grow downwards, so the
    // guard lies just below it.
    g_guard_high = static_cast<char*>(stack);
    g_guard_low = g_guard_high - common::coroutine::GuardSize();
    common::coroutine::ReleaseStack(stack);

    auto queue = std::make_shared<WorkQueue>();
    Client::CoroutineEnvImpl env(queue);
    env.Spawn(std::make_shared<AnonymousCoroutine>([](auto) { return Recurse(0); }));
    queue->Process(1);
    // Reached only if the recursion did not fault, and then the exit code 0 fails the test.
    _exit(0);
}

// The statement runs in a child process, so its signal handler and its crash do not touch the
// other tests. GoogleTest runs suites whose names end in DeathTest first, before other tests have
// started threads.
TEST(CoroutineStackDeathTest, RecursionPastTheStackFaultsOnTheGuardPage) {
    EXPECT_EXIT(RecursePastTheStackOfACoroutine(), ::testing::ExitedWithCode(kHitTheGuardPage), "");
}

}  // namespace
}  // namespace zumet::vorn::merix::client::testing
