// The LPT clock and timers, driven by a scripted CLOCK_MONOTONIC.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/lpt_timer.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::FakeMonotonic;
using testing::LogCapture;

// What a timer function saw on one call.
struct Call {
    std::string name;
    // The expiry handed to the function, which a periodic timer is armed with again.
    uint64_t new_expire_us;
};
std::vector<Call> g_calls;

// Reached through the timer's untyped arg pointer, so it must outlive every pass that can run the
// timer.
struct TimerArg {
    const char* name;
    int result;
};

// Ignores the context and worker, which is why the tests can pass null for both. The returned
// result decides whether the pass logs a failure.
int RecordCall(qx_ctx_t*, qx_worker_t*, void* arg, qx_lpt_timer_t*, uint64_t new_expire_us) {
    const auto* timer_arg = static_cast<const TimerArg*>(arg);
    g_calls.push_back(Call{timer_arg->name, new_expire_us});
    return timer_arg->result;
}

std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const Call& call : g_calls) {
        names.push_back(call.name);
    }
    return names;
}

class LptTimer : public ::testing::Test {
  protected:
    void SetUp() override {
        g_calls.clear();
        // Init reads the monotonic clock, so the scripted one must already be in place; as a
        // fixture member it is built before SetUp.
        ASSERT_EQ(lpt_timer_init(&clock_), 0);
    }
    void TearDown() override { lpt_timer_clean(&clock_); }

    // Returns an unarmed timer by value. Register it only once it sits in its final variable,
    // since the clock's list links timers by address.
    qx_lpt_timer_t Timer(TimerArg* arg, uint16_t timeout_ms, uint8_t type = QX_LPT_ONESHOT) {
        qx_lpt_timer_t timer{};
        timer.type = type;
        timer.timeout_ms = timeout_ms;
        timer.fn = &RecordCall;
        timer.arg = arg;
        return timer;
    }
    // Moves the monotonic clock, refreshes the LPT clock (the connection thread's pass) and runs
    // a timer pass (the timer poller's).
    int Pass(uint64_t advance_us) {
        monotonic_.AdvanceUs(advance_us);
        update_clock(clock_);
        return run_lpt_timers(nullptr, nullptr, clock_);
    }

    FakeMonotonic monotonic_;
    qx_lpt_clock_t* clock_ = nullptr;
};

TEST_F(LptTimer, ClockStartsAtTheMonotonicTimeAndMovesOnlyWhenUpdated) {
    EXPECT_EQ(get_current_time(clock_), monotonic_.NowUs());
    EXPECT_EQ(clock_->last_run_us, monotonic_.NowUs());
    EXPECT_EQ(clock_->min_timeout_ms, 5u);
    monotonic_.AdvanceUs(1234);
    // The cached time is still 1234 us behind, because reading it does not consult the monotonic
    // clock.
    EXPECT_EQ(get_current_time(clock_), monotonic_.NowUs() - 1234);
    update_clock(clock_);
    EXPECT_EQ(get_current_time(clock_), monotonic_.NowUs());

    LogCapture capture;
    monotonic_.Fail(true);
    // Moving the time while reads fail makes a kept value differ from the real one by 10 us;
    // otherwise the check below could not tell them apart.
    monotonic_.AdvanceUs(10);
    update_clock(clock_);
    EXPECT_EQ(get_current_time(clock_), monotonic_.NowUs() - 10);  // kept
    EXPECT_EQ(capture.Count("Failed to get time for update, errno 22.\n"), 1);
    monotonic_.Fail(false);
}

TEST_F(LptTimer, RegistrationRefusals) {
    LogCapture capture;
    TimerArg arg{"t", 0};
    const struct {
        const char* what;
        qx_lpt_timer_t timer;
        bool with_clock;
        bool clock_fails;
        int result;
        const char* line;
    } cases[] = {
        {"4 ms", Timer(&arg, 4), true, false, -1734,
         "Not support timer timeout 4ms less than 5ms.\n"},
        {"type 2", Timer(&arg, 5, 2), true, false, -1734, "timer type 2 not supported.\n"},
        {"no function",
         [&] {
             // Timer() fills in a function every time, so the variant without one is made by
             // changing a copy.
             qx_lpt_timer_t t = Timer(&arg, 5);
             t.fn = nullptr;
             return t;
         }(),
         true, false, -1734, "There is no timer function.\n"},
        {"no clock", Timer(&arg, 5), false, false, -1741, "Clock is not init or already free.\n"},
        {"clock unreadable", Timer(&arg, 5), true, true, -1700, "Failed to get time, errno 22.\n"},
    };
    for (const auto& c : cases) {
        capture.Clear();
        // Registration takes a timer it can modify, while the table is const, so each case works
        // on a copy.
        qx_lpt_timer_t timer = c.timer;
        // Reads fail only around the registration, so the failure can't leak into the next case.
        monotonic_.Fail(c.clock_fails);
        EXPECT_EQ(register_lpt_timer(c.with_clock ? clock_ : nullptr, &timer), c.result) << c.what;
        monotonic_.Fail(false);
        EXPECT_EQ(capture.Count(c.line), 1) << c.what;
        // A refused timer must not be linked or counted; this also gives the next case the same
        // empty list.
        EXPECT_EQ(clock_->count, 0u) << c.what;
        EXPECT_EQ(clock_->head, nullptr) << c.what;
    }
}

TEST_F(LptTimer, InitFailsWithoutAClockAndLeavesNothing) {
    LogCapture capture;
    // A separate pointer, because the fixture's clock is already initialised. It must still be
    // null after the failure, and cleaning has to accept that.
    qx_lpt_clock_t* clock = nullptr;
    monotonic_.Fail(true);
    EXPECT_EQ(lpt_timer_init(&clock), -1700);
    monotonic_.Fail(false);
    EXPECT_EQ(clock, nullptr);
    lpt_timer_clean(&clock);  // nothing to free
}

TEST_F(LptTimer, EqualExpiriesRunInRegistrationOrderOnlyOncePerClockMove) {
    TimerArg a{"a", 0};
    TimerArg b{"b", 0};
    TimerArg c{"c", 0};
    qx_lpt_timer_t ta = Timer(&a, 10);
    qx_lpt_timer_t tc = Timer(&c, 20);
    qx_lpt_timer_t tb = Timer(&b, 10);
    // Registered as a, c, b with timeouts of 10, 20 and 10 ms, so b has to be placed before c but
    // behind a, which has the same expiry.
    ASSERT_EQ(register_lpt_timer(clock_, &ta), 0);
    ASSERT_EQ(register_lpt_timer(clock_, &tc), 0);
    ASSERT_EQ(register_lpt_timer(clock_, &tb), 0);
    EXPECT_EQ(clock_->count, 3u);
    // 9999 us is one short of 10 ms, so nothing runs. The next microsecond makes now equal to the
    // expiry, which already counts as due, and both 10 ms timers run.
    EXPECT_EQ(Pass(9999), 0);
    EXPECT_EQ(Pass(1), 2);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(run_lpt_timers(nullptr, nullptr, clock_), 0);  // the clock has not moved
    // 10,000 us more brings the total to 20,000, the expiry of c.
    EXPECT_EQ(Pass(10000), 1);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(clock_->count, 0u);  // one-shot timers are disarmed once run
    EXPECT_EQ(Pass(100000), 0);
}

TEST_F(LptTimer, FailingPeriodicTimerKeepsRunningAndLogsEveryFailure) {
    LogCapture capture;
    TimerArg arg{"periodic", -5};
    qx_lpt_timer_t timer = Timer(&arg, 5, QX_LPT_PERIODIC);
    ASSERT_EQ(register_lpt_timer(clock_, &timer), 0);
    for (int period = 1; period <= 3; ++period) {
        // The pass counts timers run, not timers that succeeded, so it returns 1 although the
        // function returns -5.
        EXPECT_EQ(Pass(5000), 1) << period;
        ASSERT_EQ(g_calls.size(), static_cast<size_t>(period));
        // The function learns its next expiry; the timer is armed again by it.
        EXPECT_EQ(g_calls.back().new_expire_us, get_current_time(clock_) + 5000);
        EXPECT_EQ(timer.expire_us, get_current_time(clock_) + 5000);
        EXPECT_EQ(clock_->count, 1u);
    }
    char line[128];
    // The log names a timer by the address of its function, so the expected line has to be built
    // at run time.
    std::snprintf(line, sizeof(line), "timer %p process failed, errno -5.\n",
                  reinterpret_cast<void*>(&RecordCall));
    EXPECT_EQ(capture.Count(line), 3);
    // A periodic timer arms itself again after each run, even a failed one, so only this call
    // takes it off the list.
    unregister_lpt_timer(clock_, &timer);
    EXPECT_EQ(Pass(5000), 0);
}

TEST_F(LptTimer, ForcedTimerRunsAtTheNextPassWithoutClockMovement) {
    TimerArg early{"early", 0};
    TimerArg forced{"forced", 0};
    qx_lpt_timer_t t_early = Timer(&early, 10);
    qx_lpt_timer_t t_forced = Timer(&forced, 50);
    ASSERT_EQ(register_lpt_timer(clock_, &t_early), 0);
    ASSERT_EQ(register_lpt_timer(clock_, &t_forced), 0);
    // At 1 ms neither timer is due. The clock then stands still, so the run below can only come
    // from the forced expiry.
    EXPECT_EQ(Pass(1000), 0);
    // Armed behind a timer that is not due yet, and the clock stands still.
    lpt_timer_force_expired(clock_, &t_forced);
    EXPECT_EQ(run_lpt_timers(nullptr, nullptr, clock_), 1);
    EXPECT_EQ(Names(), std::vector<std::string>{"forced"});
    EXPECT_EQ(clock_->count, 1u);
    EXPECT_EQ(run_lpt_timers(nullptr, nullptr, clock_), 0);
    // 1000 us and 9000 us make the 10 ms of the early timer: forcing the other one did not shift
    // its expiry.
    EXPECT_EQ(Pass(9000), 1);
    EXPECT_EQ(Names(), (std::vector<std::string>{"forced", "early"}));
}

// Workers that are not the timer's (receive-buffer balancing) ask for an expiry: the list stays
// as it is until the timer's own run pass forces the timer, which then runs once.
TEST_F(LptTimer, AnExpiryAskedFromOtherThreadsIsAppliedByTheRunPass) {
    TimerArg early{"early", 0};
    TimerArg asked{"asked", 0};
    qx_lpt_timer_t t_early = Timer(&early, 10);
    qx_lpt_timer_t t_asked = Timer(&asked, 50);
    ASSERT_EQ(register_lpt_timer(clock_, &t_early), 0);
    ASSERT_EQ(register_lpt_timer(clock_, &t_asked), 0);
    EXPECT_EQ(Pass(1000), 0);
    // Saved to show that the requests leave the armed expiry untouched until the run pass.
    const uint64_t expiry = t_asked.expire_us;
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i) {
        askers.emplace_back([&] { lpt_timer_request_expiry(clock_, &t_asked); });
    }
    // Joining first means the plain reads of the list and the expiry below cannot race with the
    // asking threads.
    for (std::thread& asker : askers) {
        asker.join();
    }
    EXPECT_EQ(clock_->head, &t_early) << "the asking threads leave the list alone";
    EXPECT_EQ(t_asked.expire_us, expiry);
    EXPECT_EQ(run_lpt_timers(nullptr, nullptr, clock_), 1);
    EXPECT_EQ(Names(), std::vector<std::string>{"asked"});
    EXPECT_EQ(run_lpt_timers(nullptr, nullptr, clock_), 0) << "four requests, one run";
    EXPECT_EQ(Pass(9000), 1);
    EXPECT_EQ(Names(), (std::vector<std::string>{"asked", "early"}));
}

TEST_F(LptTimer, UnregisteringAnUnarmedTimerChangesNothing) {
    TimerArg a{"a", 0};
    TimerArg b{"b", 0};
    qx_lpt_timer_t armed = Timer(&a, 5);
    qx_lpt_timer_t idle = Timer(&b, 5);
    ASSERT_EQ(register_lpt_timer(clock_, &armed), 0);
    unregister_lpt_timer(clock_, &idle);
    EXPECT_EQ(clock_->count, 1u);
    EXPECT_EQ(clock_->head, &armed);
    // A null link shows that the idle timer was not pulled into the list by being unregistered.
    EXPECT_EQ(idle.next, nullptr);
    EXPECT_EQ(Pass(5000), 1);
    EXPECT_EQ(Names(), std::vector<std::string>{"a"});
    unregister_lpt_timer(clock_, &armed);  // already disarmed by its run
    // The run already lowered the count to 0, so a second removal must not lower it again.
    EXPECT_EQ(clock_->count, 0u);
}

}  // namespace
}  // namespace zumet::vorn::network
