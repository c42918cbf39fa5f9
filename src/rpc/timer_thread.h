// One process-wide thread that runs short functions at deadlines: the time-outs of calls in
// flight. Scheduling and cancelling take one lock and allocate nothing once the entry table has
// grown to the number of timers pending at once.
//
// A timer function runs on the timer thread, without the lock, with the argument it was
// scheduled with; it must be short (it fails a call and hands the completion on). After
// `Unschedule` returns false the function may be running or about to run: the argument must
// therefore identify its target by value (a correlation id), never by a pointer the caller
// may free.
#pragma once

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
    // after as the thread gets to it.
    TimerId Schedule(int64_t deadline_us, Function fn, uint64_t arg);
    // True when the timer was pending and will now never run.
    bool Unschedule(TimerId id);

  private:
    TimerThread();
    void Run();
    void HeapUp(uint32_t pos);
    void HeapDown(uint32_t pos);
    void HeapRemove(uint32_t pos);
    void HeapSwap(uint32_t a, uint32_t b);

    struct Entry {
        int64_t deadline_us = 0;
        Function fn = nullptr;
        uint64_t arg = 0;
        uint32_t version = 0;   // bumped at every reuse, part of the TimerId
        uint32_t heap_pos = 0;  // index in heap_ while pending
        bool pending = false;
    };

    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> free_;  // unused entry indexes
    std::vector<uint32_t> heap_;  // entry indexes, min-heap on deadline
    // The deadline the thread sleeps until; a timer due later needs no wake-up.
    int64_t wakeup_at_ = INT64_MAX;
    std::thread thread_;
};

// Microseconds of CLOCK_MONOTONIC.
int64_t MonotonicMicros();

}  // namespace zumet::vorn::rpc
