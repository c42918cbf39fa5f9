// LocalTimer: the one-shot timers of one thread, on the PerfClock nanosecond timeline.
//
// A thread arms timers with a callback object (LocalTimerContext) and an expiry; due timers fire
// only when the same thread calls Process() from its polling loop (no timer thread, no signal).
// Users: the network layer's reply time-outs, the chunk client's idle and seal-retry timers,
// the file-system client's delayed jobs.
//
// Ownership: the timer set does not own the contexts. The arming code keeps a context alive
// until its Run or Cancel has been called, or until it has cancelled the timer itself.
//
// Threads: each thread has at most one LocalTimer (GetInstance), which only that thread may
// use; no lock is taken. Callbacks run on that thread, inside Process or CancelTimer. Timer ids
// count per timer set from 1, are never reused within a set (0 never names a timer) and mean
// something only to the thread that armed them.
#pragma once

#include <cstdint>
#include <map>
#include <memory_resource>
#include <unordered_map>
#include <utility>

#include "common/perf_clock.h"

namespace zumet::vorn::common {

class LocalTimerContext {
  public:
    virtual ~LocalTimerContext() = default;
    // The timer expired; it is no longer armed.
    virtual void Run(uint64_t timer_id) = 0;
    // The timer was cancelled before it expired; it is no longer armed.
    virtual void Cancel(uint64_t timer_id) = 0;
};

class LocalTimer {
  public:
    // The calling thread's timer set, made empty (next id 1) on first use.
    static LocalTimer* GetInstance();
    // Deletes the calling thread's timer set, if any. Pending timers are dropped without Run or
    // Cancel. The next GetInstance on this thread makes a fresh set whose ids start at 1.
    static void Destroy();

    LocalTimer(const LocalTimer&) = delete;
    LocalTimer& operator=(const LocalTimer&) = delete;

    // Relative forms: the expiry is FioNow() plus the delay. Absolute forms: the expiry is the
    // given instant on the PerfClock timeline. Delays and instants of more than 2^62 ns (about
    // 146 years) are held there instead of wrapping around. All return the new timer's id.
    uint64_t StartTimer(uint64_t ms, LocalTimerContext* ctx);
    uint64_t StartTimerUs(uint64_t us, LocalTimerContext* ctx);
    uint64_t StartTimerAt(uint64_t ms, LocalTimerContext* ctx);
    uint64_t StartTimerAtUs(uint64_t us, LocalTimerContext* ctx);
    uint64_t StartTimerAtInternal(uint64_t ns, LocalTimerContext* ctx);
    // Arms a timer for `ns`. A timer already armed for that exact nanosecond pushes the new one
    // to the next free nanosecond after it, so timers armed for one instant fire in arming order.
    uint64_t StartTimerInternal(uint64_t ns, LocalTimerContext* ctx);

    // Disarms the timer and then calls its context's Cancel(id); an id that is not armed (fired,
    // cancelled, never armed) does nothing.
    void CancelTimer(uint64_t id);
    bool Exist(uint64_t id) const { return id_index_.count(id) != 0; }
    // The timer's expiry in nanoseconds; 0 for an id that is not armed.
    uint64_t GetTimestampNs(uint64_t id) const;

    // Fires every timer due at FioNow(): all of them are disarmed first, then their contexts'
    // Run(id) are called in expiry order. So a timer armed inside a callback waits for the next
    // Process, and cancelling another timer of the same pass inside a callback finds nothing
    // (that timer's Run still follows). One clock read and one comparison when nothing is due.
    void Process() {
        if (expiry_map_.empty()) {
            return;
        }
        const uint64_t now = PerfClock::FioNow();
        if (expiry_map_.begin()->first <= now) {
            RunDue(now);
        }
    }

  private:
    LocalTimer();
    void RunDue(uint64_t now);

    // The calling thread's set; owned by this pointer from GetInstance until Destroy.
    static thread_local LocalTimer* p_instance;

    // Nodes of both maps come from this pool, so arming and firing do not reach the allocator
    // once the set has held as many timers as it holds now. Declared first: destroyed last.
    std::pmr::unsynchronized_pool_resource node_pool_;
    // Both maps always hold the same timers; every expiry holds at most one timer.
    std::pmr::unordered_map<uint64_t, uint64_t> id_index_;                         // id -> expiry
    std::pmr::map<uint64_t, std::pair<uint64_t, LocalTimerContext*>> expiry_map_;  // ascending
    uint64_t next_id_ = 1;
};

}  // namespace zumet::vorn::common
