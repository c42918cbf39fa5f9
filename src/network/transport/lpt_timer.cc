// The LPT clock and the armed-timer list; see lpt_timer.h.
#include "network/transport/lpt_timer.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "network/transport/clock_source.h"
#include "network/transport/net_log.h"

namespace zumet::vorn::network {

namespace {

// Inserts `timer` before the first armed timer with a later expiry (after equal ones).
void Arm(qx_lpt_clock_t* clock, qx_lpt_timer_t* timer) {
    qx_lpt_timer_t* prev = nullptr;
    qx_lpt_timer_t* next = clock->head;
    // With armed expiries 100, 200, 200 and 300, a new 200 stops at the 300 and goes in behind
    // both equal ones.
    while (next != nullptr && next->expire_us <= timer->expire_us) {
        prev = next;
        next = next->next;
    }
    timer->prev = prev;
    timer->next = next;
    if (next != nullptr) {
        next->prev = timer;
    }
    if (prev != nullptr) {
        prev->next = timer;
    } else {
        clock->head = timer;
    }
    ++clock->count;
}

// The timer must be armed. An idle one has both links NULL and would pass for the sole entry: head
// would become NULL, dropping every armed timer.
void Disarm(qx_lpt_clock_t* clock, qx_lpt_timer_t* timer) {
    if (timer->prev != nullptr) {
        timer->prev->next = timer->next;
    } else {
        clock->head = timer->next;
    }
    if (timer->next != nullptr) {
        timer->next->prev = timer->prev;
    }
    timer->next = nullptr;
    timer->prev = nullptr;
    --clock->count;
}

// Walks the list because the links cannot tell: a sole armed timer has both NULL, just like an
// idle one.
bool IsArmed(const qx_lpt_clock_t* clock, const qx_lpt_timer_t* timer) {
    for (const qx_lpt_timer_t* t = clock->head; t != nullptr; t = t->next) {
        if (t == timer) {
            return true;
        }
    }
    return false;
}

// Forces the expiry of every armed timer that another thread asked for (the timer worker's run
// pass). Each flag is cleared before its timer moves, so a timer that the move puts ahead of the
// walk is not forced twice.
void ApplyExpiryRequests(qx_lpt_clock_t* clock) {
    qx_lpt_timer_t* timer = clock->head;
    while (timer != nullptr) {
        // Saved before the move, which relinks the timer: its new next could lead back over timers
        // already visited.
        qx_lpt_timer_t* next = timer->next;
        if (std::atomic_ref<uint8_t>(timer->expiry_requested)
                .exchange(0, std::memory_order_relaxed) != 0) {
            lpt_timer_force_expired(clock, timer);
        }
        timer = next;
    }
}

}  // namespace

int lpt_timer_init(qx_lpt_clock_t** clock) {
    auto* created = static_cast<qx_lpt_clock_t*>(std::calloc(1, sizeof(qx_lpt_clock_t)));
    if (created == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to alloc memory for timer, errno %d.\n", errno);
        return QX_E_NO_MEM;
    }
    created->min_timeout_ms = QX_LPT_MIN_TIMEOUT_MS;
    timespec now;
    if (qx_read_monotonic(&now) != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to get time, errno %d.\n", errno);
        std::free(created);
        return QX_E_NOT_INIT;
    }
    created->current_us.store(qx_timespec_to_us(now), std::memory_order_relaxed);
    // Equal to current_us, so run passes do nothing until update_clock moves the time or an expiry
    // is forced.
    created->last_run_us = qx_timespec_to_us(now);
    *clock = created;
    return 0;
}

void lpt_timer_clean(qx_lpt_clock_t** clock) {
    std::free(*clock);
    *clock = nullptr;
}

void update_clock(qx_lpt_clock_t* clock) {
    timespec now;
    if (qx_read_monotonic(&now) != 0) {
        QX_LOG(QX_LOG_WARNING, "Failed to get time for update, errno %d.\n", errno);
        return;
    }
    clock->current_us.store(qx_timespec_to_us(now), std::memory_order_relaxed);
}

int register_lpt_timer(qx_lpt_clock_t* clock, qx_lpt_timer_t* timer) {
    if (clock == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Clock is not init or already free.\n");
        return QX_E_INVALID_PARAM;
    }
    if (timer->timeout_ms < clock->min_timeout_ms) {
        QX_LOG(QX_LOG_ERROR, "Not support timer timeout %dms less than %dms.\n", timer->timeout_ms,
               clock->min_timeout_ms);
        return QX_E_NOT_SUPPORTED;
    }
    if (timer->type > QX_LPT_PERIODIC) {
        QX_LOG(QX_LOG_ERROR, "timer type %d not supported.\n", timer->type);
        return QX_E_NOT_SUPPORTED;
    }
    if (timer->fn == nullptr) {
        QX_LOG(QX_LOG_ERROR, "There is no timer function.\n");
        return QX_E_NOT_SUPPORTED;
    }
    timespec now;
    if (qx_read_monotonic(&now) != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to get time, errno %d.\n", errno);
        return QX_E_NOT_INIT;
    }
    // Counts from a fresh reading because the cached time lags. With 100000 cached, 104000 real
    // and a 5 ms timeout, the expiry is 109000; the cached value would give 105000, only 1 ms
    // away. The timer must not be armed already, as Arm overwrites its links.
    timer->expire_us = qx_timespec_to_us(now) + uint64_t{timer->timeout_ms} * 1000;
    Arm(clock, timer);
    return 0;
}

void unregister_lpt_timer(qx_lpt_clock_t* clock, qx_lpt_timer_t* timer) {
    if (IsArmed(clock, timer)) {
        Disarm(clock, timer);
    }
}

void lpt_timer_force_expired(qx_lpt_clock_t* clock, qx_lpt_timer_t* timer) {
    // Takes the cached time, the one the run pass compares with; a fresh reading could lie ahead
    // of it and leave the timer not yet due.
    timer->expire_us = get_current_time(clock);
    clock->last_run_us = 0;
    // Move it to its place as a due timer: the run pass stops at the first timer that is not
    // due, so a forced timer left behind later ones would not run.
    if (IsArmed(clock, timer)) {
        Disarm(clock, timer);
        Arm(clock, timer);
    }
}

void lpt_timer_request_expiry(qx_lpt_clock_t* clock, qx_lpt_timer_t* timer) {
    // Must come before the clock's flag: in the other order a run pass could clear that flag, miss
    // this one and leave the request waiting.
    std::atomic_ref<uint8_t>(timer->expiry_requested).store(1, std::memory_order_relaxed);
    clock->expiry_requests.store(1, std::memory_order_release);  // publishes the timer's flag
}

int run_lpt_timers(qx_ctx_t* ctx, qx_worker_t* worker, qx_lpt_clock_t* clock) {
    // The plain load spares polls without requests the costlier exchange. The flag is cleared
    // before the walk, so a request raised during it triggers another walk on the next pass.
    if (clock->expiry_requests.load(std::memory_order_relaxed) != 0 &&
        clock->expiry_requests.exchange(0, std::memory_order_acquire) != 0) {
        ApplyExpiryRequests(clock);
    }
    // Read after the requests are applied, so it is not earlier than the expiries they just set.
    const uint64_t now = get_current_time(clock);
    if (now == clock->last_run_us) {
        return 0;
    }
    // Set before the timers run, so that a timer function that forces an expiry keeps its 0 and
    // the next pass is not skipped.
    clock->last_run_us = now;
    int run = 0;
    qx_lpt_timer_t* timer = clock->head;
    while (timer != nullptr && timer->expire_us <= now) {
        // Saved first because the run clears the timer's links and may arm it again further back.
        qx_lpt_timer_t* next = timer->next;
        qx_run_timer(ctx, worker, clock, timer, now);
        ++run;
        timer = next;
    }
    return run;
}

void qx_run_timer(qx_ctx_t* ctx, qx_worker_t* worker, qx_lpt_clock_t* clock, qx_lpt_timer_t* timer,
                  uint64_t now_us) {
    // Disarmed before the call, so a one-shot timer's function may register it again without
    // linking it twice.
    Disarm(clock, timer);
    const uint64_t new_expire = now_us + uint64_t{timer->timeout_ms} * 1000;
    const int result = timer->fn(ctx, worker, timer->arg, timer, new_expire);
    if (result != 0) {
        QX_LOG(QX_LOG_ERROR, "timer %p process failed, errno %d.\n",
               reinterpret_cast<void*>(timer->fn), result);
    }
    // Read after the function returns, so the record must outlive the call. A failed run is armed
    // again too. The new expiry counts from this pass: a 5 ms timer due at 10000 but run at 12000
    // is next due at 17000.
    if (timer->type == QX_LPT_PERIODIC) {
        timer->expire_us = new_expire;
        Arm(clock, timer);
    }
}

}  // namespace zumet::vorn::network
