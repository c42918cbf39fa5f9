// An epoll set of the RPC runtime: the sockets registered with it (edge-triggered), tasks posted
// to it and its own delayed tasks. A loop has no thread of its own: one pool thread at a time
// polls it (see worker_pool.h), and what the loop keeps (the registered objects, the delayed
// tasks, and the read state of its sockets) is touched only by that thread, the poller. The
// pool hands the poller role from thread to thread under its lock, which orders one poller's
// work before the next one's.
//
// A loop holds a reference to each registered object until it is removed and looks objects up
// by id, so an event that arrives after a removal finds nothing.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zumet::vorn::rpc {

// Something with a file descriptor in an event loop.
class Pollable {
  public:
    Pollable();
    virtual ~Pollable() = default;
    // Poller: the epoll events of the descriptor.
    virtual void OnEvents(uint32_t events) = 0;
    uint64_t poll_id() const { return poll_id_; }

  private:
    const uint64_t poll_id_;
};

class EventLoop {
  public:
    // The loop for a new socket, round robin over the pool's loops.
    static EventLoop* Pick();

    // Runs `task` on the poller, after the events of the current round. Any thread.
    void Post(std::function<void()> task);
    // Runs `task` on the poller at `deadline_us` (MonotonicMicros) or soon after. Any thread.
    void RunAt(int64_t deadline_us, std::function<void()> task);

    // Registers fd for `events` (EPOLLET is added); the loop keeps `pollable` alive until
    // Remove. Any thread.
    void Add(std::shared_ptr<Pollable> pollable, int fd, uint32_t events);
    // Re-arms fd with `events` (EPOLLET added): an event that is ready now is reported again.
    // Any thread.
    void Modify(const Pollable& pollable, int fd, uint32_t events);
    // Unregisters fd and drops the loop's reference. Any thread.
    void Remove(uint64_t poll_id, int fd);
    // The same, returning once the poller has done it (at once on the poller itself).
    void RemoveAndWait(uint64_t poll_id, int fd);

  private:
    friend class WorkerPool;

    EventLoop();
    // Poller: waits for events (until the next delayed task is due) and handles them, then the
    // posted tasks and the due delayed tasks.
    void PollOnce();
    void RunPosted();
    void RunDueTimers();
    int NextTimeoutMs() const;
    void RemoveNow(uint64_t poll_id, int fd);
    bool PolledByCallingThread() const;

    int epfd_ = -1;
    int wakeup_fd_ = -1;
    std::mutex inbox_mu_;
    std::vector<std::function<void()>> inbox_;  // guarded by inbox_mu_
    // Poller only.
    std::unordered_map<uint64_t, std::shared_ptr<Pollable>> pollables_;
    std::multimap<int64_t, std::function<void()>> timers_;
};

}  // namespace zumet::vorn::rpc
