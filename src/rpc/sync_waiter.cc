#include "rpc/sync_waiter.h"

#include <mutex>
#include <vector>

#include "rpc/futex.h"
#include "rpc/worker_pool.h"

namespace zumet::vorn::rpc {
namespace {

// Waiters of exited threads, for new threads. Never destroyed, like the waiters.
struct FreeWaiters {
    std::mutex mu;
    std::vector<SyncWaiter*> waiters;
};
FreeWaiters& Free() {
    static FreeWaiters* free_waiters = new FreeWaiters;
    return *free_waiters;
}

}  // namespace

SyncWaiter* SyncWaiter::OfThisThread() {
    // Takes a waiter from the free list (or makes one) and gives it back when the thread exits.
    struct Holder {
        Holder() {
            FreeWaiters& free_waiters = Free();
            std::lock_guard lock(free_waiters.mu);
            if (free_waiters.waiters.empty()) {
                waiter = new SyncWaiter;
            } else {
                waiter = free_waiters.waiters.back();
                free_waiters.waiters.pop_back();
            }
        }
        ~Holder() {
            FreeWaiters& free_waiters = Free();
            std::lock_guard lock(free_waiters.mu);
            free_waiters.waiters.push_back(waiter);
        }
        SyncWaiter* waiter;
    };
    thread_local Holder holder;
    return holder.waiter;
}

void SyncWaiter::Wait() {
    uint32_t expected = kWaiting;
    if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) {
        return;  // ended meanwhile
    }
    WorkerPool::BeforeBlocking();
    while (state_.load(std::memory_order_acquire) == kSleeping) {
        FutexWait(&state_, kSleeping);
    }
}

void SyncWaiter::Signal() {
    // The address is taken before the store: from the store on, the caller may move on.
    std::atomic<uint32_t>* word = &state_;
    if (word->exchange(kDone, std::memory_order_acq_rel) == kSleeping) {
        FutexWake(word, 1);
    }
}

}  // namespace zumet::vorn::rpc
