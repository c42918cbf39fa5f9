/*
 * Moves work from any thread to the one that calls Process. A submission passes the closed_ check
 * into the ring of its priority; a resume that the ring turns away goes onto a lock-free stack
 * instead. On the consumer side RunTurns first serves the thread's timers, then calls Take for one
 * job at a time, and Close uses the same Take to discard what is left. Timers never enter the
 * rings: a self-deleting context holds each function, and armed_timers_ keeps its id until it runs
 * or is cancelled.
 */
#include "merix/client/work_queue.h"

#include <exception>
#include <string>
#include <typeinfo>
#include <utility>

#include "common/local_timer.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {
namespace {

// Rethrows the exception being handled to find its type, so it works only while one is active:
// otherwise `throw;` ends in std::terminate.
std::string DescribeCurrentException() {
    try {
        throw;
    } catch (const std::exception& e) {
        return std::string(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace

// A one-shot timer of the work queue: owns its function and deletes itself once the timer has
// run or been cancelled, leaving the queue's armed set. Lives on the thread whose LocalTimer
// holds it.
class WorkQueue::TimerCtx : public common::LocalTimerContext {
  public:
    TimerCtx(WorkQueue* queue, WorkQueue::Job fn, common::CallSite origin)
        : queue_(queue), fn_(std::move(fn)), origin_(origin) {}

    void Run(uint64_t id) override {
        // The id goes before the function runs, so that a CancelTimers called from within fn_
        // cannot cancel, and thus delete, the context that is executing.
        queue_->armed_timers_.erase(id);
        try {
            fn_();
        } catch (...) {
            StopOnEscapedException("timer", origin_);
        }
        delete this;
    }
    void Cancel(uint64_t id) override {
        queue_->armed_timers_.erase(id);
        delete this;
    }

  private:
    WorkQueue* const queue_;
    WorkQueue::Job fn_;
    common::CallSite origin_;
};

WorkQueue::WorkQueue() {
    for (uint32_t prio = 0; prio < kPriorities; ++prio) {
        queues_[prio] = std::make_unique<Queue>(kCapacities[prio]);
    }
}

WorkQueue::~WorkQueue() {
    for (OverflowEntry* list :
         {overflow_taken_, overflow_pushed_.load(std::memory_order_acquire)}) {
        while (list != nullptr) {
            std::unique_ptr<OverflowEntry> entry(list);
            list = entry->next;
        }
    }
}

bool WorkQueue::SubmitJob(Job job, JobPrio prio, common::CallSite origin) {
    return Submit(std::move(job), prio, origin);
}

bool WorkQueue::SubmitJob(common::coroutine::CoroutineStep step, JobPrio prio,
                          common::CallSite origin) {
    return Submit(std::move(step), prio, origin);
}

void WorkQueue::SubmitResume(common::coroutine::CoroutineStep step, common::CallSite origin) {
    // Submit answers false both for a closed queue and for a full ring. Without this test a resume
    // refused by a closed queue would land in the overflow.
    if (closed_.load(std::memory_order_acquire)) {
        return;  // nobody would run it: the step goes now
    }
    if (Submit(std::move(step), kJobPrioCoroutine, origin)) {
        return;
    }
    // TryEmplace left `step` untouched.
    auto* entry = new OverflowEntry{QueuedJob{std::move(step), origin}};
    OverflowEntry* head = overflow_pushed_.load(std::memory_order_relaxed);
    // A failed exchange loads the current top into `head`, so `next` is set anew in each round.
    // The release order publishes the entry's content to the acquire exchange in TakeOverflow.
    do {
        entry->next = head;
    } while (!overflow_pushed_.compare_exchange_weak(head, entry, std::memory_order_release,
                                                     std::memory_order_relaxed));
}

bool WorkQueue::TakeOverflow(QueuedJob* job) {
    if (overflow_taken_ == nullptr) {
        // A cheap look that spares the exchange when nothing waits. Pushing A, B, C leaves the
        // stack C, B, A, which the loop turns into A, B, C; a later D waits until these are used
        // up.
        if (overflow_pushed_.load(std::memory_order_relaxed) == nullptr) {
            return false;
        }
        // Take the whole stack and turn it round, so that the oldest entry comes first.
        OverflowEntry* pushed = overflow_pushed_.exchange(nullptr, std::memory_order_acquire);
        while (pushed != nullptr) {
            OverflowEntry* next = pushed->next;
            pushed->next = overflow_taken_;
            overflow_taken_ = pushed;
            pushed = next;
        }
    }
    std::unique_ptr<OverflowEntry> entry(overflow_taken_);
    overflow_taken_ = entry->next;
    *job = std::move(entry->job);
    return true;
}

bool WorkQueue::Take(QueuedJob* job, JobPrio last) {
    if (TakeOverflow(job)) {
        return true;
    }
    for (uint32_t prio = 0; prio <= last && prio < kPriorities; ++prio) {
        if (queues_[prio]->TryPop(job)) {
            return true;
        }
    }
    return false;
}

void WorkQueue::Close() {
    // Set before draining, so that work submitted while the held objects are destroyed is refused
    // instead of refilling the queue.
    closed_.store(true, std::memory_order_release);
    QueuedJob job;
    while (Take(&job)) {
        job.work = Job();
    }
}

uint64_t WorkQueue::Process(uint64_t turns) {
    return RunTurns(turns, kJobPrioOperation);
}

uint64_t WorkQueue::ProcessCoroutines(uint64_t turns) {
    return RunTurns(turns, kJobPrioCoroutine);
}

uint64_t WorkQueue::RunTurns(uint64_t turns, JobPrio last) {
    common::LocalTimer::GetInstance()->Process();
    QueuedJob job;
    uint64_t turn = 0;
    // The turn count is tested before Take: the other way round, a job taken with no turn left
    // would be dropped unrun. With `turns` 0 only the timers run.
    for (; turn < turns && Take(&job, last); ++turn) {
        try {
            std::visit([](auto& work) { work(); }, job.work);
        } catch (...) {
            StopOnEscapedException("job", job.origin);
        }
        job.work = Job();  // what the job holds goes before the next one runs
    }
    return turn;
}

uint64_t WorkQueue::AddTimer(uint64_t ms, Job fn, common::CallSite origin) {
    const uint64_t id = common::LocalTimer::GetInstance()->StartTimer(
        ms, new TimerCtx(this, std::move(fn), origin));
    armed_timers_.insert(id);
    return id;
}

void WorkQueue::CancelTimers() {
    common::LocalTimer* timers = common::LocalTimer::GetInstance();
    // Starts from begin() each time because Cancel erases from the set, which would invalidate an
    // iterator held across the call.
    while (!armed_timers_.empty()) {
        timers->CancelTimer(*armed_timers_.begin());  // its Cancel leaves the set
    }
}

void StopOnEscapedException(const char* kind, const common::CallSite& origin) {
    CHANNEL_LOG(merixclient_logger, fatal)
        << "The client thread stops: a " << kind << " submitted at " << origin.file << ":"
        << origin.line << " threw " << DescribeCurrentException();
    ::zumet::vorn::assertion::Fail("no exception escapes a job of the client thread", origin.file,
                                   static_cast<int>(origin.line), kind, __func__, false);
}

}  // namespace zumet::vorn::merix::client
