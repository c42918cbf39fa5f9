// The LPT (low-precision) clock and timers.
//
// Clock: microseconds of CLOCK_MONOTONIC as of the last update_clock, which the connection
// thread calls on every pass (at least every 5 ms). Reading it costs one load, so the data path
// uses it freely for time stamps, rate limits and health measurements; a reader may see the
// previous value. One clock per context, from QxInit until the teardown.
//
// Timers: a list of armed timers in ascending expiry (equal expiries in arming order). Periods
// are whole milliseconds, 5 ms at least. run_lpt_timers runs the due ones; it does nothing
// unless the clock moved since its last pass, so the timer poller may call it on every poll and
// timers never run more often than the clock is refreshed.
//
// Threads: the current time is written by the connection thread and read by any thread. The
// timer list has no lock: timers run on the one worker that holds the scheduler's timer token,
// and registration, unregistration and forced expiry happen at initialisation, at teardown or
// on that worker. Any other thread asks for an expiry with lpt_timer_request_expiry, which only
// raises two flags; that worker's next run pass applies it.
//
// Ownership: a timer record is owned and placed by its user and must stay alive while armed.
#pragma once

#include <atomic>
#include <cstdint>

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_worker_t;
struct qx_lpt_timer_t;

inline constexpr uint32_t QX_LPT_MIN_TIMEOUT_MS = 5;

enum qx_lpt_timer_type_t : uint8_t {
    QX_LPT_ONESHOT = 0,   // disarmed once run
    QX_LPT_PERIODIC = 1,  // armed again by its new expiry after each run
};

// A timer function: (ctx, worker that runs it, the timer's argument, the timer, its new expiry
// in microseconds). 0, or a non-zero failure that is only logged.
using qx_lpt_timer_fn_t = int (*)(qx_ctx_t* ctx, qx_worker_t* worker, void* arg,
                                  qx_lpt_timer_t* timer, uint64_t new_expire_us);

struct qx_lpt_timer_t {
    qx_lpt_timer_t* next;  // list links, NULL while idle
    qx_lpt_timer_t* prev;
    uint64_t expire_us;   // LPT time at which it is due
    uint8_t type;         // qx_lpt_timer_type_t
    uint16_t timeout_ms;  // period, QX_LPT_MIN_TIMEOUT_MS at least
    qx_lpt_timer_fn_t fn;
    void* arg;
    // 1 while an expiry asked by lpt_timer_request_expiry waits for the run pass (any thread
    // sets it, the run pass clears it; accessed atomically so that the record stays copyable).
    uint8_t expiry_requested;
};

struct qx_lpt_clock_t {
    std::atomic<uint64_t> current_us;      // as of the last update_clock (connection thread)
    uint32_t min_timeout_ms;               // QX_LPT_MIN_TIMEOUT_MS
    uint64_t last_run_us;                  // current_us at the last run pass; 0 forces the next
    uint64_t count;                        // armed timers
    qx_lpt_timer_t* head;                  // armed timers, ascending expiry
    std::atomic<uint8_t> expiry_requests;  // 1: some timer's expiry_requested may be set
};

// Creates the clock at the current CLOCK_MONOTONIC time: 0, -1701 (no memory; *clock stays
// NULL) or -1700 (the clock cannot be read).
int lpt_timer_init(qx_lpt_clock_t** clock);
// Frees the clock and clears *clock; armed timers are simply dropped (their records are their
// owners'). A NULL clock is ignored.
void lpt_timer_clean(qx_lpt_clock_t** clock);

// Refreshes the current time; a failed read is logged and keeps the old value.
void update_clock(qx_lpt_clock_t* clock);
// The current time in microseconds, without refresh.
inline uint64_t get_current_time(const qx_lpt_clock_t* clock) {
    return clock->current_us.load(std::memory_order_relaxed);
}

// Arms `timer` to expire timeout_ms after now (CLOCK_MONOTONIC read now, not the cached time).
// 0; -1741 without a clock; -1734 for a timeout below 5 ms, an unknown type or no function;
// -1700 when the clock cannot be read.
int register_lpt_timer(qx_lpt_clock_t* clock, qx_lpt_timer_t* timer);
// Disarms `timer` when it is armed; else nothing.
void unregister_lpt_timer(qx_lpt_clock_t* clock, qx_lpt_timer_t* timer);
// Makes an armed timer due now: it runs at the next run pass, even when the clock has not moved.
// On the timer worker only (it moves the timer in the list).
void lpt_timer_force_expired(qx_lpt_clock_t* clock, qx_lpt_timer_t* timer);
// From any thread: asks that `timer` be made due; the next run pass on the timer worker forces
// its expiry (as lpt_timer_force_expired) and runs it. Lock-free; the list is not touched here.
void lpt_timer_request_expiry(qx_lpt_clock_t* clock, qx_lpt_timer_t* timer);

// One run pass: applies the expiries asked from other threads, then, when the clock moved since
// the last pass (or a timer was forced), runs every armed timer whose expiry is not later than
// the current time, in list order. Returns the count run.
int run_lpt_timers(qx_ctx_t* ctx, qx_worker_t* worker, qx_lpt_clock_t* clock);
// Runs one due timer at time `now_us`: disarms it, calls its function with the new expiry
// now + timeout, logs a failure, and arms a periodic timer again by that expiry.
void qx_run_timer(qx_ctx_t* ctx, qx_worker_t* worker, qx_lpt_clock_t* clock, qx_lpt_timer_t* timer,
                  uint64_t now_us);

}  // namespace zumet::vorn::network
