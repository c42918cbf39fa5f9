/*
 * Waits on an edge-triggered epoll set and handles socket events, then posted tasks, then due
 * timers, on whichever thread polls the loop. Other threads reach the poller's maps by queueing
 * closures in a locked inbox and writing an eventfd that ends the wait. RunAt, Add and Remove all
 * go through that inbox, so they take effect in the order they were posted; Modify calls epoll
 * directly and touches no map.
 */
#include "rpc/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "rpc/timer_thread.h"
#include "rpc/worker_pool.h"
#include "vorn_log.h"

namespace zumet::vorn::rpc {
namespace {

// Starts at 1 because 0 marks the wakeup descriptor. Ids are handed out in sequence, unlike
// descriptor numbers, which the kernel reuses, so a late event cannot reach a newer object.
std::atomic<uint64_t> g_next_poll_id{1};
constexpr uint64_t kWakeupId = 0;
constexpr int kMaxEvents = 256;

// The loop the calling thread polls now, if any.
thread_local const EventLoop* tls_polled_loop = nullptr;

}  // namespace

Pollable::Pollable() : poll_id_(g_next_poll_id.fetch_add(1, std::memory_order_relaxed)) {}

EventLoop* EventLoop::Pick() {
    return WorkerPool::Instance().PickLoop();
}

EventLoop::EventLoop() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeup_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    FATAL_ASSERTION(epfd_ >= 0 && wakeup_fd_ >= 0);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = kWakeupId;
    FATAL_ASSERTION(epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeup_fd_, &ev) == 0);
}

bool EventLoop::PolledByCallingThread() const {
    return tls_polled_loop == this;
}

void EventLoop::Post(std::function<void()> task) {
    {
        std::lock_guard lock(inbox_mu_);
        inbox_.push_back(std::move(task));
    }
    // Written after the push, so a poller woken by it finds the task in the inbox.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeup_fd_, &one, sizeof(one));
}

void EventLoop::RunAt(int64_t deadline_us, std::function<void()> task) {
    // Posted tasks run before due timers, so a deadline already past fires in the same round.
    Post([this, deadline_us, task = std::move(task)]() mutable {
        timers_.emplace(deadline_us, std::move(task));
    });
}

void EventLoop::Add(std::shared_ptr<Pollable> pollable, int fd, uint32_t events) {
    Post([this, pollable = std::move(pollable), fd, events]() mutable {
        epoll_event ev{};
        ev.events = events | EPOLLET;
        ev.data.u64 = pollable->poll_id();
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            // Only a full or broken epoll set gets here; report it as a socket error event.
            CHANNEL_LOG(common_logger, error)
                << "epoll_ctl ADD fd=" << fd << " failed: " << std::strerror(errno);
            pollable->OnEvents(EPOLLERR);
            return;
        }
        // No event is lost between the epoll ADD and this insert: both run on the poller, which
        // collects events only at its next epoll_wait.
        pollables_.emplace(pollable->poll_id(), std::move(pollable));
    });
}

void EventLoop::Modify(const Pollable& pollable, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLET;
    ev.data.u64 = pollable.poll_id();
    // Fails only once the descriptor has left the set, when nobody waits for its events.
    epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::RemoveNow(uint64_t poll_id, int fd) {
    auto it = pollables_.find(poll_id);
    // A second removal stops here, before the epoll call, so it cannot unregister a newer socket
    // that has been given the same descriptor number.
    if (it == pollables_.end()) {
        return;
    }
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    pollables_.erase(it);
}

void EventLoop::Remove(uint64_t poll_id, int fd) {
    Post([this, poll_id, fd] { RemoveNow(poll_id, fd); });
}

void EventLoop::RemoveAndWait(uint64_t poll_id, int fd) {
    // Posting and waiting on the poller itself would deadlock, since only this thread could run
    // the task.
    if (PolledByCallingThread()) {
        RemoveNow(poll_id, fd);
        return;
    }
    std::promise<void> removed;
    std::future<void> done = removed.get_future();
    Post([this, poll_id, fd, &removed] {
        RemoveNow(poll_id, fd);
        removed.set_value();
    });
    WorkerPool::BeforeBlocking();
    done.wait();
}

int EventLoop::NextTimeoutMs() const {
    if (timers_.empty()) {
        return -1;
    }
    const int64_t wait_us = timers_.begin()->first - MonotonicMicros();
    if (wait_us <= 0) {
        return 0;
    }
    // Rounds up so the poller does not wake early and spin: 1500 us waits 2 ms. The 60 s cap keeps
    // the value within int; a later deadline just takes more rounds.
    return static_cast<int>(std::min<int64_t>((wait_us + 999) / 1000, 60000));
}

void EventLoop::RunPosted() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(inbox_mu_);
        // Swapping the batch out lets tasks run without the lock, so they may call Post; what they
        // add waits for the next round.
        tasks.swap(inbox_);
    }
    for (auto& task : tasks) {
        task();
    }
}

void EventLoop::RunDueTimers() {
    // Read once, so timers that fall due while others run wait for the next round and cannot hold
    // the poller here.
    const int64_t now = MonotonicMicros();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        auto task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        task();
    }
}

void EventLoop::PollOnce() {
    tls_polled_loop = this;
    epoll_event events[kMaxEvents];
    const int n = epoll_wait(epfd_, events, kMaxEvents, NextTimeoutMs());
    if (n < 0 && errno != EINTR) {
        CHANNEL_LOG_LIMITED(common_logger, error, 10, 1)
            << "epoll_wait failed: " << std::strerror(errno);
    }
    // On an error n is -1 and the loop is skipped, yet posted tasks and timers still run.
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeupId) {
            uint64_t count;
            // Drained before RunPosted: a task posted after the inbox swap writes the eventfd
            // again and ends the next wait at once.
            [[maybe_unused]] const ssize_t r = read(wakeup_fd_, &count, sizeof(count));
            continue;
        }
        auto it = pollables_.find(events[i].data.u64);
        if (it != pollables_.end()) {
            // Keep the object alive while it handles its events, even if it removes itself.
            std::shared_ptr<Pollable> pollable = it->second;
            pollable->OnEvents(events[i].events);
        }
    }
    RunPosted();
    RunDueTimers();
    tls_polled_loop = nullptr;
}

}  // namespace zumet::vorn::rpc
