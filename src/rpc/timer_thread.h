// One process-wide thread that runs short functions at deadlines: the time-outs of calls in
// flight. Every call schedules one and almost always cancels it, from many threads at once, so
// the timers are kept in shards, each with its own lock and heap, and a thread schedules into the
// shard it was given: two threads contend only when they share a shard, and scheduling a
// deadline later than the one the timer thread sleeps until costs no wake-up. Scheduling and
// cancelling allocate nothing once a shard's entry table has grown to the number of its timers
// pending at once.
//
// A timer function runs on the timer thread, without any lock, with the argument it was
// scheduled with; it must be short (it fails a call and hands the completion on). After
// `Unschedule` returns false the function may be running or about to run: the argument must
// therefore identify its target by value (a correlation id), never by a pointer the caller
// may free.
#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zumet::vorn::rpc {

class TimerThread {
  public:
    using Function = void (*)(uint64_t arg);
    // 0 is never a valid id.
    using TimerId = uint64_t;

    static TimerThread& Instance();

    // Runs fn(arg) at `deadline_us` (monotonic microseconds, see MonotonicMicros) or as soon
    // after as the thread gets to it. Any thread.
    TimerId Schedule(int64_t deadline_us, Function fn, uint64_t arg);
    // True when the timer was pending and will now never run. Any thread.
    bool Unschedule(TimerId id);

  private:
    struct Entry {
        int64_t deadline_us = 0;
        Function fn = nullptr;
        uint64_t arg = 0;
        uint32_t version = 0;   // bumped at every reuse, part of the TimerId
        uint32_t heap_pos = 0;  // index in heap while pending
        bool pending = false;
    };
    struct Due {
        Function fn;
        uint64_t arg;
    };
    struct alignas(64) Shard {
        std::mutex mu;
        // Guarded by mu.
        std::vector<Entry> entries;
        std::vector<uint32_t> free;  // unused entry indexes
        std::vector<uint32_t> heap;  // entry indexes, min-heap on deadline

        void HeapUp(uint32_t pos);
        void HeapDown(uint32_t pos);
        void HeapRemove(uint32_t pos);
        void HeapSwap(uint32_t a, uint32_t b);
    };
    // Power of two; the low bits of a TimerId's index part name the shard.
    static constexpr uint32_t kShardBits = 4;
    static constexpr uint32_t kShards = 1u << kShardBits;

    TimerThread();
    void Run();
    // Moves the shard's timers due at `now` to *due; returns its next deadline (INT64_MAX: none).
    static int64_t TakeDue(Shard& shard, int64_t now, std::vector<Due>* due);

    std::array<Shard, kShards> shards_;
    // The deadline the thread sleeps until: a timer due before it wakes the thread (kicked_).
    // INT64_MAX while the thread scans the shards, so that a timer scheduled into a shard
    // already scanned is never missed.
    std::atomic<int64_t> wakeup_at_{INT64_MAX};
    std::mutex thread_mu_;
    std::condition_variable wake_;
    bool kicked_ = false;  // guarded by thread_mu_
    std::atomic<uint32_t> next_shard_{0};
    std::thread thread_;
};

// Microseconds of CLOCK_MONOTONIC.
int64_t MonotonicMicros();

}  // namespace zumet::vorn::rpc
