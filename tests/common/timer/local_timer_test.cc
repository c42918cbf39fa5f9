/*
 * Drives LocalTimer through arming, cancelling, firing and teardown, with each test stepping time
 * itself by calling Process. RecordingContext turns every callback into a string in a vector the
 * test owns, so order, ids and count are checked by one comparison. The fixture takes the calling
 * thread's timer set before each test and destroys it afterwards, so ids and pending timers do not
 * leak into the next test. The clock has to be calibrated before a test reads it, which a global
 * test environment takes care of.
 */
#include "common/local_timer.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zumet::vorn::common {
namespace {

// The timers run on the calibrated clock, calibrated once for this binary.
class CalibratedClock : public ::testing::Environment {
  public:
    // GoogleTest calls this before the first test and its fixture are set up, so FioNow in a test
    // body already reads a calibrated clock.
    void SetUp() override { PerfClock::Init(); }
};
// The variable exists so that the registration runs during static initialization, before the tests
// start. GoogleTest owns the environment and deletes it, so the pointer must not be deleted here.
const auto* const calibrated_clock = ::testing::AddGlobalTestEnvironment(new CalibratedClock);

constexpr uint64_t kLongAgo = 1;  // an instant every Process finds due

// Records every callback as "run:<id>" or "cancel:<id>" and runs an optional action inside Run.
class RecordingContext : public LocalTimerContext {
  public:
    // The vector is borrowed and must outlive the context. Two contexts may share one, which keeps
    // their callbacks in a single order.
    explicit RecordingContext(std::vector<std::string>* events) : events_(events) {}
    // The event is recorded before the action runs, so whatever the action causes appears after
    // its own "run" entry.
    void Run(uint64_t id) override {
        events_->push_back("run:" + std::to_string(id));
        if (on_run) {
            on_run(id);
        }
    }
    void Cancel(uint64_t id) override {
        events_->push_back("cancel:" + std::to_string(id));
        if (on_cancel) {
            on_cancel(id);
        }
    }
    // Both actions start empty, and then the callback is only recorded. A test sets them after
    // construction.
    std::function<void(uint64_t)> on_run;
    std::function<void(uint64_t)> on_cancel;

  private:
    std::vector<std::string>* events_;
};

// Members are built anew for each test, and timers hold a pointer to ctx_, so the order of
// teardown matters.
class LocalTimerTest : public ::testing::Test {
  protected:
    // Runs before ctx_ and events_ are destroyed, so no armed timer is left pointing at a dead
    // context.
    void TearDown() override { LocalTimer::Destroy(); }
    LocalTimer* timer_ = LocalTimer::GetInstance();
    std::vector<std::string> events_;
    RecordingContext ctx_{&events_};
};

TEST_F(LocalTimerTest, EqualExpiriesFireInArmingOrder) {
    // One microsecond in the past, so that a single Process finds all four timers due, even the
    // one shifted to expiry + 3.
    const uint64_t expiry = PerfClock::FioNow() - 1000;
    const uint64_t a = timer_->StartTimerAtInternal(expiry, &ctx_);
    const uint64_t b = timer_->StartTimerInternal(expiry, &ctx_);
    const uint64_t c = timer_->StartTimerInternal(expiry, &ctx_);
    // An occupied expiry moves the newcomer on by one nanosecond until it finds a free one.
    // Distinct timestamps then keep the arming order: a stays, b gets + 1, c gets + 2.
    EXPECT_EQ(timer_->GetTimestampNs(a), expiry);
    EXPECT_EQ(timer_->GetTimestampNs(b), expiry + 1);
    EXPECT_EQ(timer_->GetTimestampNs(c), expiry + 2);
    // A timer at expiry + 1 armed now walks past the whole run.
    const uint64_t d = timer_->StartTimerInternal(expiry + 1, &ctx_);
    EXPECT_EQ(timer_->GetTimestampNs(d), expiry + 3);
    timer_->Process();
    EXPECT_EQ(events_,
              (std::vector<std::string>{"run:" + std::to_string(a), "run:" + std::to_string(b),
                                        "run:" + std::to_string(c), "run:" + std::to_string(d)}));
    EXPECT_EQ(timer_->GetTimestampNs(a), 0u);
    EXPECT_FALSE(timer_->Exist(a));
}

TEST_F(LocalTimerTest, RelativeAndAbsoluteFormsComputeTheirExpiry) {
    // The clock is read on both sides of the arming, so the instant the timer itself used lies
    // between the two readings.
    const uint64_t before = PerfClock::FioNow();
    const uint64_t ms = timer_->StartTimer(5, &ctx_);
    const uint64_t us = timer_->StartTimerUs(7, &ctx_);
    const uint64_t after = PerfClock::FioNow();
    EXPECT_GE(timer_->GetTimestampNs(ms), before + 5000000);
    EXPECT_LE(timer_->GetTimestampNs(ms), after + 5000000);
    EXPECT_GE(timer_->GetTimestampNs(us), before + 7000);
    // The extra 1 leaves room for the one-nanosecond shift of an occupied expiry.
    EXPECT_LE(timer_->GetTimestampNs(us), after + 7000 + 1);
    // The absolute forms only scale their argument to nanoseconds and do not add the current time:
    // 3 ms gives 3000000, 3 us gives 3000.
    EXPECT_EQ(timer_->GetTimestampNs(timer_->StartTimerAt(3, &ctx_)), 3000000u);
    EXPECT_EQ(timer_->GetTimestampNs(timer_->StartTimerAtUs(3, &ctx_)), 3000u);
    // Far-off delays stay far off instead of wrapping into the past.
    constexpr uint64_t kFarFuture = uint64_t{1} << 62;
    // This many milliseconds times 1000000 does not fit in 64 bits, so the expiry is expected at
    // the cap of 2^62.
    const uint64_t never = timer_->StartTimer(UINT64_MAX / 1000, &ctx_);
    EXPECT_EQ(timer_->GetTimestampNs(never), kFarFuture);
    // Capped timers collide at 2^62 and are shifted like any others, which is why the next two
    // land on + 1 and + 2.
    EXPECT_EQ(timer_->GetTimestampNs(timer_->StartTimerAtUs(UINT64_MAX, &ctx_)), kFarFuture + 1);
    EXPECT_EQ(timer_->GetTimestampNs(timer_->StartTimerUs(UINT64_MAX - 5, &ctx_)), kFarFuture + 2);
    timer_->Process();
    EXPECT_TRUE(timer_->Exist(never));
}

TEST_F(LocalTimerTest, ZeroDelayIsDueAtTheNextProcessAndFutureTimersWait) {
    const uint64_t later = timer_->StartTimer(3600 * 1000, &ctx_);
    timer_->Process();
    EXPECT_TRUE(events_.empty());
    const uint64_t now = timer_->StartTimer(0, &ctx_);
    timer_->Process();
    EXPECT_EQ(events_, std::vector<std::string>{"run:" + std::to_string(now)});
    EXPECT_TRUE(timer_->Exist(later));
}

TEST_F(LocalTimerTest, CancelCallsCancelOnceAndOnlyForArmedTimers) {
    const uint64_t id = timer_->StartTimer(3600 * 1000, &ctx_);
    // Starts as true so that the check below also fails when the callback never runs.
    bool armed_inside_cancel = true;
    ctx_.on_cancel = [&](uint64_t cancelled) { armed_inside_cancel = timer_->Exist(cancelled); };
    timer_->CancelTimer(id);
    EXPECT_FALSE(armed_inside_cancel);
    EXPECT_EQ(events_, std::vector<std::string>{"cancel:" + std::to_string(id)});
    timer_->CancelTimer(id);   // already cancelled
    timer_->CancelTimer(999);  // never armed
    const uint64_t fired = timer_->StartTimerAtInternal(kLongAgo, &ctx_);
    timer_->Process();
    // A fired timer is no longer armed, so this adds no "cancel" event and the count stays at one
    // cancel and one run.
    timer_->CancelTimer(fired);
    EXPECT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_.back(), "run:" + std::to_string(fired));
}

TEST_F(LocalTimerTest, CallbacksSeeEveryDueTimerAlreadyDisarmed) {
    // A second context, because on_run of ctx_ must act for the first timer only.
    RecordingContext other(&events_);
    const uint64_t first = timer_->StartTimerAtInternal(kLongAgo, &ctx_);
    const uint64_t second = timer_->StartTimerAtInternal(kLongAgo + 10, &other);
    uint64_t armed_inside = 0;
    bool first_exists_inside = true;
    ctx_.on_run = [&](uint64_t id) {
        first_exists_inside = timer_->Exist(id);
        timer_->CancelTimer(second);                   // due in this pass: finds nothing
        armed_inside = timer_->StartTimer(0, &other);  // due, but waits for the next pass
    };
    timer_->Process();
    EXPECT_FALSE(first_exists_inside);
    // Process takes all due timers out before it calls the first callback. The second one
    // therefore runs in spite of the cancel, and the one armed inside is absent until the next
    // pass.
    EXPECT_EQ(events_, (std::vector<std::string>{"run:" + std::to_string(first),
                                                 "run:" + std::to_string(second)}));
    EXPECT_TRUE(timer_->Exist(armed_inside));
    timer_->Process();
    EXPECT_EQ(events_.back(), "run:" + std::to_string(armed_inside));
}

TEST_F(LocalTimerTest, DestroyDropsPendingTimersWithoutCallbacks) {
    // One timer is due and one is an hour away; neither may produce a "run" or a "cancel" event.
    timer_->StartTimerAtInternal(kLongAgo, &ctx_);
    timer_->StartTimer(3600 * 1000, &ctx_);
    LocalTimer::Destroy();
    LocalTimer* fresh = LocalTimer::GetInstance();
    fresh->Process();
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(fresh->StartTimer(1, &ctx_), 1u);  // ids start again
    LocalTimer::Destroy();
    LocalTimer::Destroy();  // nothing left to destroy
    // The pointer taken by the fixture went stale with the first Destroy.
    timer_ = LocalTimer::GetInstance();
}

// A callback may destroy the thread's timer set; the timers of the same pass still run.
TEST_F(LocalTimerTest, DestroyInsideACallback) {
    RecordingContext other(&events_);
    const uint64_t first = timer_->StartTimerAtInternal(kLongAgo, &ctx_);
    const uint64_t second = timer_->StartTimerAtInternal(kLongAgo + 1, &other);
    timer_->StartTimer(3600 * 1000, &other);
    // The first callback destroys the set while Process is still working through its batch. The
    // second timer was already taken out and runs, while the one an hour away disappears without
    // an event.
    ctx_.on_run = [](uint64_t) { LocalTimer::Destroy(); };
    timer_->Process();
    EXPECT_EQ(events_, (std::vector<std::string>{"run:" + std::to_string(first),
                                                 "run:" + std::to_string(second)}));
}

TEST(LocalTimerThreads, EveryThreadCountsItsOwnIds) {
    // Sized before any thread starts, so the references handed to the threads stay valid, and each
    // thread writes to its own element without a lock.
    std::vector<std::vector<uint64_t>> ids(3);
    std::vector<std::thread> threads;
    std::vector<std::string> unused;
    for (auto& mine : ids) {
        threads.emplace_back([&mine] {
            std::vector<std::string> events;
            RecordingContext ctx(&events);
            LocalTimer* timer = LocalTimer::GetInstance();
            for (int i = 0; i < 3; ++i) {
                mine.push_back(timer->StartTimer(3600 * 1000, &ctx));
            }
            // Has to come before ctx leaves scope, since the pending timers still point at it. It
            // affects this thread's set only.
            LocalTimer::Destroy();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& mine : ids) {
        // With a counter shared between threads, the nine ids would be spread over 1 to 9 instead
        // of each thread seeing 1, 2, 3.
        EXPECT_EQ(mine, (std::vector<uint64_t>{1, 2, 3}));
    }
}

}  // namespace
}  // namespace zumet::vorn::common
