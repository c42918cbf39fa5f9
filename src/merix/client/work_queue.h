// WorkQueue: the inbox of the client thread, jobs in two priorities plus the thread's timers.
//
// Any thread posts a job (a function without arguments) with SubmitJob; the client thread runs
// them in its loop through Process, right after it has polled the chunk client: first the due
// timers of its thread, then at most `turns` jobs, one per turn, taking a priority-0 job when one
// waits and a priority-1 job only in a turn in which none does. Client::CoroutineEnvImpl posts
// every coroutine start and resume with priority 0; the synchronous API posts its operations
// with priority 1, so operations in progress always go before new ones.
//
// Capacity: exactly Capacity(prio) jobs can wait per priority (65,536 and 512); the next
// submission is refused (false) and keeps nothing. Each priority is a ring of job slots
// (bounded_mpsc_ring.h) allocated once, by the constructor (std::bad_alloc when that fails): a
// submission moves the job into its slot with one compare-and-swap and allocates nothing beyond
// what the std::function holds. Jobs still queued when the queue is destroyed are destroyed
// without being run.
//
// Resumes are never refused: a completion that must wake a suspended coroutine (an RPC reply, a
// chunk-store completion, a map update) would otherwise leave the coroutine, and whoever waits
// for it, stuck for good. SubmitResume therefore keeps a resume that the full priority-0 ring
// cannot take in an overflow list (one allocation for that resume only), and Process runs the
// overflow before the rings, oldest first.
//
// Jobs and timers that throw: an exception escaping a job or a timer function is a broken
// invariant of the client thread (operations report failures as codes). It is caught in Process,
// logged at fatal on channel "merixclient" with the job's origin (the code that submitted it) and
// the exception's text, and the process stops through the assertion path (SIGABRT).
//
// Shutdown: the client thread's last turns run only coroutine steps (ProcessCoroutines), so that
// its own background work can finish without a new operation starting; CancelTimers then drops
// every timer of the queue still armed, with what its function holds.
//
// Threads: SubmitJob from any thread at any time (many producers, no lock). Process, AddTimer,
// ProcessCoroutines, CancelTimers and the destructor on the client thread only (the one consumer):
// the timers live in the calling thread's LocalTimer, so AddTimer must be called on the thread that
// calls Process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>
#include <variant>

#include "common/call_site.h"
#include "common/coroutine.h"
#include "merix/client/bounded_mpsc_ring.h"

namespace zumet::vorn::merix::client {

enum JobPrio : uint32_t {
    kJobPrioCoroutine = 0,  // coroutine starts and resumes (Client::CoroutineEnvImpl)
    kJobPrioOperation = 1,  // new operations of the synchronous API
};

class WorkQueue {
  public:
    using Job = std::function<void()>;

    // Jobs that can wait in each priority; 0 for a priority that does not exist.
    static constexpr uint64_t Capacity(JobPrio prio) {
        return prio < kPriorities ? kCapacities[prio] : 0;
    }

    WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;
    ~WorkQueue();

    // Queues `job` with priority `prio`; false (nothing kept) when the priority is unknown or its
    // queue is full. `origin` is reported if the job throws. A coroutine step (the first run or a
    // resume of a coroutine) is queued as it is, without a function around it.
    bool SubmitJob(Job job, JobPrio prio, common::CallSite origin = {});
    bool SubmitJob(common::coroutine::CoroutineStep step, JobPrio prio,
                   common::CallSite origin = {});
    // Queues the resume `step` with priority 0, into the overflow when the ring is full; never
    // refused. Throws std::bad_alloc only when an overflow entry cannot be allocated.
    void SubmitResume(common::coroutine::CoroutineStep step, common::CallSite origin = {});
    // Consumer side, once the consumer stops for good: every queued job is destroyed without
    // running, and from then on submissions are refused (false) and resumes dropped, so that
    // nothing a job holds (a coroutine, an operation's context, through them the client) is kept
    // alive by a queue nobody runs. A submission racing with Close may still be kept until the
    // queue is destroyed.
    void Close();
    // Runs the calling thread's due timers, then at most `turns` jobs (see the top of the file).
    // Returns early when both queues are empty; the number of jobs run.
    uint64_t Process(uint64_t turns);
    // As Process, but only coroutine steps (the overflow and priority 0) run.
    uint64_t ProcessCoroutines(uint64_t turns);
    // Runs `fn` once, from a later Process on this thread, when `ms` milliseconds have passed.
    // Returns the timer's id in the calling thread's LocalTimer.
    uint64_t AddTimer(uint64_t ms, Job fn, common::CallSite origin = {});
    // Cancels every timer of this queue still armed: its function is destroyed without running.
    void CancelTimers();

  private:
    class TimerCtx;

    // One slot of a ring: 56 bytes, so that a slot and its sequence fill one cache line.
    struct QueuedJob {
        std::variant<Job, common::coroutine::CoroutineStep> work;
        common::CallSite origin;
    };
    static_assert(sizeof(QueuedJob) <= 56);
    using Queue = BoundedMpscRing<QueuedJob>;

    static constexpr uint32_t kPriorities = 2;
    static constexpr std::array<uint64_t, kPriorities> kCapacities = {65536, 512};
    static_assert(Queue::IsValidCapacity(kCapacities[0]) && Queue::IsValidCapacity(kCapacities[1]));

    // A resume the priority-0 ring could not take.
    struct OverflowEntry {
        QueuedJob job;
        OverflowEntry* next = nullptr;
    };

    template <typename Work>
    bool Submit(Work&& work, JobPrio prio, common::CallSite origin) {
        return prio < kPriorities && !closed_.load(std::memory_order_acquire) &&
               queues_[prio]->TryEmplace(std::forward<Work>(work), origin);
    }
    // Moves the next job into `job`: the overflow first, then priority 0, then (up to `last`)
    // priority 1; false when all of them are empty.
    bool Take(QueuedJob* job, JobPrio last = kJobPrioOperation);
    // The due timers, then at most `turns` jobs of priorities up to `last`; the number run.
    uint64_t RunTurns(uint64_t turns, JobPrio last);
    bool TakeOverflow(QueuedJob* job);

    std::array<std::unique_ptr<Queue>, kPriorities> queues_;
    std::atomic<bool> closed_{false};  // set once by Close
    // Pushed by any thread, newest first (a lock-free stack).
    alignas(64) std::atomic<OverflowEntry*> overflow_pushed_{nullptr};
    // Client thread: the entries taken from overflow_pushed_ so far, oldest first.
    OverflowEntry* overflow_taken_ = nullptr;
    // Client thread: the ids of this queue's timers that are armed.
    std::unordered_set<uint64_t> armed_timers_;
};

// Stops the process through the assertion path for an exception that escaped a job or timer
// function submitted at `origin`; `kind` names which ("job", "timer"). Call inside a catch block.
[[noreturn]] void StopOnEscapedException(const char* kind, const common::CallSite& origin);

}  // namespace zumet::vorn::merix::client
