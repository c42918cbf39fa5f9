#include "rpc/sync_waiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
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

int SyncWaiter::WaitReadable(int fd) {
    if (wake_fd_ < 0) {
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd_ < 0) {
            return -1;
        }
    }
    uint32_t expected = kWaiting;
    // Release: a Signal that sees kPolling reads wake_fd_ after its exchange.
    if (!state_.compare_exchange_strong(expected, kPolling, std::memory_order_acq_rel)) {
        return 0;  // ended meanwhile
    }
    WorkerPool::BeforeBlocking();
    pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    expected = kPolling;
    // Fails when Signal has run: the state then stays kDone.
    state_.compare_exchange_strong(expected, kWaiting, std::memory_order_acquire);
    if (fds[1].revents != 0) {
        uint64_t count;
        [[maybe_unused]] const ssize_t n = read(wake_fd_, &count, sizeof(count));
    }
    return fds[0].revents;
}

void SyncWaiter::Signal() {
    // The address is taken before the store: from the store on, the caller may move on. The
    // waiter itself is never freed and its eventfd never changes once a poll has begun, so
    // reading wake_fd_ after the store is safe.
    std::atomic<uint32_t>* word = &state_;
    switch (word->exchange(kDone, std::memory_order_acq_rel)) {
        case kSleeping:
            FutexWake(word, 1);
            break;
        case kPolling: {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof(one));
            break;
        }
        default:
            break;
    }
}

}  // namespace zumet::vorn::rpc
