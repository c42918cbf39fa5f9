#include "rpc/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "rpc/event_loop.h"
#include "rpc/flags.h"
#include "rpc/futex.h"
#include "rpc/timer_thread.h"

namespace zumet::vorn::rpc {
namespace {

// Per thread: work produced while it polls, handed over when the round ends, and the loop it
// offers while it runs a round's one item in place.
struct Batch {
    bool polling = false;
    std::vector<WorkItem> items;
    EventLoop* offered = nullptr;
};
thread_local Batch tls_batch;

// How long an idle thread looks for work before it sleeps.
constexpr int64_t kSpinMicros = 30;
// How long the watcher sleeps between two looks at the offered loops: a loop whose item runs
// (without waiting in the runtime) longer than this is polled again after one to two periods.
constexpr int64_t kWatchPeriodMicros = 1000;

int LoopCount() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores / 4, 1, 4);
}

}  // namespace

WorkerPool& WorkerPool::Instance() {
    // Never destroyed: its threads run until the process ends.
    static WorkerPool* instance = new WorkerPool;
    return *instance;
}

WorkerPool::WorkerPool() {
    for (int i = 0; i < LoopCount(); ++i) {
        loops_.push_back(new EventLoop);
    }
    unpolled_ = loops_;
    offered_.reserve(loops_.size());
}

EventLoop* WorkerPool::PickLoop() {
    GrowIfNeeded();
    std::lock_guard lock(mu_);
    return loops_[next_loop_++ % loops_.size()];
}

void WorkerPool::GrowIfNeeded() {
    const int wanted = WorkerConcurrency();
    if (grown_to_.load(std::memory_order_relaxed) >= wanted) {
        return;
    }
    std::lock_guard lock(mu_);
    if (slots_ >= wanted) {
        return;
    }
    const int added = wanted - slots_;
    // The first growth also starts one thread per loop and one for I/O items.
    const int threads = added + (threads_ == 0 ? static_cast<int>(loops_.size()) + 1 : 0);
    slots_ = wanted;
    grown_to_.store(wanted, std::memory_order_relaxed);
    free_slots_ += added;
    UpdatePendingLocked();
    for (int i = 0; i < threads; ++i) {
        ++threads_;
        std::thread([this] { Run(); }).detach();
    }
}

int WorkerPool::thread_count() {
    std::lock_guard lock(mu_);
    return threads_;
}

size_t WorkerPool::ToWakeLocked() {
    UpdatePendingLocked();
    // Work without a thread on its way: the spinning thread sees work without a wake-up.
    int uncovered = pending_.load(std::memory_order_relaxed) - signaled_;
    if (spinning_.load(std::memory_order_acquire)) {
        --uncovered;
    }
    const int wake = std::clamp(uncovered, 0, sleeping_ - signaled_);
    signaled_ += wake;
    return static_cast<size_t>(wake);
}

void WorkerPool::UpdatePendingLocked() {
    const size_t startable = std::min(queue_.size(), static_cast<size_t>(free_slots_));
    pending_.store(static_cast<int>(startable + io_queue_.size() + unpolled_.size()),
                   std::memory_order_release);
}

bool WorkerPool::MoreWorkLocked() const {
    return !io_queue_.empty() || (!queue_.empty() && free_slots_ > 0);
}

bool WorkerPool::SpinForWork() {
    if (spinning_.exchange(true, std::memory_order_acq_rel)) {
        return false;  // one spinning thread at a time
    }
    const int64_t until = MonotonicMicros() + kSpinMicros;
    bool found = false;
    while (!found && MonotonicMicros() < until) {
        // Yield rather than burn the processor: the thread this one just woke may be queued
        // on it.
        sched_yield();
        found = pending_.load(std::memory_order_acquire) > 0;
    }
    spinning_.store(false, std::memory_order_release);
    return found;
}

void WorkerPool::Wake(size_t count) {
    // Outside the lock: a woken thread does not run into the lock its waker still holds.
    if (count == 0) {
        return;
    }
    wake_seq_.fetch_add(1, std::memory_order_release);
    FutexWake(&wake_seq_, static_cast<int>(std::min<size_t>(count, INT32_MAX)));
}

void WorkerPool::Sleep(std::unique_lock<std::mutex>& lock) {
    // While rounds of one item go on, one sleeping thread watches their offers.
    bool watch = !watching_ && single_item_round_;
    watching_ = watching_ || watch;
    // Offers made up to here have run a whole period at the watcher's next look.
    uint64_t offered_before = offers_;
    bool woken = false;
    ++sleeping_;
    while (true) {
        // The sequence is read under the lock: a wake-up decided after this thread counted
        // itself sleeping advances it, and the wait then returns at once.
        const uint32_t seq = wake_seq_.load(std::memory_order_acquire);
        if (watch) {
            single_item_round_ = false;
        }
        lock.unlock();
        if (watch) {
            FutexWaitFor(&wake_seq_, seq, kWatchPeriodMicros);
        } else {
            FutexWait(&wake_seq_, seq);
        }
        lock.lock();
        // Any return of a plain sleeper counts as its wake-up.
        woken = !watch || wake_seq_.load(std::memory_order_relaxed) != seq;
        if (woken) {
            break;
        }
        // A look of the watcher: the loops whose item has run a whole period go to other
        // threads, this one first.
        if (TakeOffersLocked(offered_before) > 0) {
            break;
        }
        offered_before = offers_;
        if (!single_item_round_) {
            break;  // quiet for a whole period: sleep for good
        }
    }
    --sleeping_;
    if (woken && signaled_ > 0) {
        --signaled_;
    }
    if (watch) {
        // Offers still outstanding lose their watcher: they become loops without poller, which
        // Run's next look for work takes or wakes threads for.
        watching_ = false;
        TakeOffersLocked(offers_);
    }
}

bool WorkerPool::WithdrawOfferLocked(EventLoop* loop) {
    for (Offer& offer : offered_) {
        if (offer.loop == loop) {
            offer = offered_.back();
            offered_.pop_back();
            return true;
        }
    }
    return false;
}

size_t WorkerPool::TakeOffersLocked(uint64_t seq) {
    size_t taken = 0;
    for (size_t i = 0; i < offered_.size();) {
        if (offered_[i].seq <= seq) {
            unpolled_.push_back(offered_[i].loop);
            offered_[i] = offered_.back();
            offered_.pop_back();
            ++taken;
        } else {
            ++i;
        }
    }
    if (taken > 0) {
        UpdatePendingLocked();
    }
    return taken;
}

void WorkerPool::BeforeBlocking() {
    Batch& batch = tls_batch;
    if (batch.offered != nullptr) {
        EventLoop* loop = batch.offered;
        batch.offered = nullptr;
        Instance().HandOver(loop);
    }
}

void WorkerPool::HandOver(EventLoop* loop) {
    size_t wake = 0;
    {
        std::lock_guard lock(mu_);
        if (WithdrawOfferLocked(loop)) {
            unpolled_.push_back(loop);
            wake = ToWakeLocked();
        }
    }
    Wake(wake);
}

void WorkerPool::Submit(WorkItem item) {
    Batch& batch = tls_batch;
    if (batch.polling) {
        batch.items.push_back(item);
        return;
    }
    GrowIfNeeded();
    size_t wake;
    {
        std::lock_guard lock(mu_);
        queue_.push_back(item);
        wake = ToWakeLocked();
    }
    Wake(wake);
}

void WorkerPool::SubmitIo(WorkItem item) {
    GrowIfNeeded();
    size_t wake;
    {
        std::lock_guard lock(mu_);
        io_queue_.push_back(item);
        wake = ToWakeLocked();
    }
    Wake(wake);
}

void WorkerPool::Run() {
    pthread_setname_np(pthread_self(), "rpc_worker");
    std::unique_lock lock(mu_);
    while (true) {
        if (!unpolled_.empty()) {
            EventLoop* loop = unpolled_.back();
            unpolled_.pop_back();
            const size_t wake = ToWakeLocked();
            lock.unlock();
            Wake(wake);
            Poll(loop);
            lock.lock();
            continue;
        }
        if (!io_queue_.empty()) {
            const WorkItem item = io_queue_.front();
            io_queue_.pop_front();
            const size_t wake = ToWakeLocked();
            lock.unlock();
            Wake(wake);
            item.run(item.arg);
            lock.lock();
            continue;
        }
        if (!queue_.empty() && free_slots_ > 0) {
            const WorkItem item = queue_.front();
            queue_.pop_front();
            --free_slots_;
            const size_t wake = ToWakeLocked();
            lock.unlock();
            Wake(wake);
            item.run(item.arg);
            lock.lock();
            ++free_slots_;
            UpdatePendingLocked();
            continue;
        }
        lock.unlock();
        const bool found = SpinForWork();
        lock.lock();
        // Work submitted between the spin's last look and this lock found neither a sleeper
        // nor a spinner to wake: look again before sleeping.
        if (found || !unpolled_.empty() || MoreWorkLocked()) {
            continue;
        }
        Sleep(lock);
    }
}

void WorkerPool::Poll(EventLoop* loop) {
    Batch& batch = tls_batch;
    while (true) {
        batch.polling = true;
        loop->PollOnce();
        batch.polling = false;
        if (batch.items.empty()) {
            continue;
        }
        std::unique_lock lock(mu_);
        queue_.insert(queue_.end(), batch.items.begin(), batch.items.end() - 1);
        const WorkItem last = batch.items.back();
        const bool single_item = batch.items.size() == 1;
        batch.items.clear();
        if (free_slots_ == 0) {
            // Every slot is busy: the work waits, and this thread keeps the loop polled.
            queue_.push_back(last);
            continue;
        }
        --free_slots_;
        // A lone item runs in place of polling while the watcher covers the loop; otherwise
        // another thread takes the loop over. There is always one that runs no work, since the
        // pool has one thread per loop beyond the work slots.
        const bool in_place = single_item && watching_;
        single_item_round_ = single_item_round_ || single_item;
        if (in_place) {
            offered_.push_back(Offer{loop, ++offers_});
        } else {
            unpolled_.push_back(loop);
        }
        // Threads for the loop if it is handed over and for every queued item that may start
        // now, at once.
        size_t wake = ToWakeLocked();
        lock.unlock();
        Wake(wake);
        batch.offered = in_place ? loop : nullptr;
        last.run(last.arg);
        batch.offered = nullptr;
        lock.lock();
        ++free_slots_;
        if (in_place && WithdrawOfferLocked(loop)) {
            // Nobody took the loop over: poll it again, and start what the freed slot allows.
            wake = ToWakeLocked();
            lock.unlock();
            Wake(wake);
            continue;
        }
        UpdatePendingLocked();
        return;
    }
}

}  // namespace zumet::vorn::rpc
