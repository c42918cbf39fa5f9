// The event-loop threads of the RPC runtime: each owns an epoll set and serves the sockets
// registered with it (edge-triggered), runs tasks posted to it and its own delayed tasks. A
// loop holds a reference to each registered object until it is removed, and looks objects up
// by id, so an event that arrives after a removal finds nothing.
//
// Loops start with the first use; their number is fixed for the process (a quarter of the
// cores, 1 to 4).
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zumet::vorn::rpc {

// Something with a file descriptor in an event loop.
class Pollable {
  public:
    Pollable();
    virtual ~Pollable() = default;
    // Loop thread: the epoll events of the descriptor.
    virtual void OnEvents(uint32_t events) = 0;
    uint64_t poll_id() const { return poll_id_; }

  private:
    const uint64_t poll_id_;
};

class EventLoop {
  public:
    // The loop for a new socket, round robin.
    static EventLoop* Pick();

    // Runs `task` on the loop thread, after the events of the current round.
    void Post(std::function<void()> task);
    // Runs `task` on the loop thread at `deadline_us` (MonotonicMicros) or soon after.
    void RunAt(int64_t deadline_us, std::function<void()> task);

    // Registers fd for `events` (EPOLLET is added); the loop keeps `pollable` alive until
    // Remove. Any thread.
    void Add(std::shared_ptr<Pollable> pollable, int fd, uint32_t events);
    // Re-arms fd with `events` (EPOLLET added): an event that is ready now is reported again.
    void Modify(const Pollable& pollable, int fd, uint32_t events);
    // Unregisters fd and drops the loop's reference. Any thread.
    void Remove(uint64_t poll_id, int fd);
    // The same, returning once the loop has done it (at once on the loop thread itself).
    void RemoveAndWait(uint64_t poll_id, int fd);

  private:
    EventLoop();
    void Run();
    void RunPosted();
    void RunDueTimers();
    int NextTimeoutMs() const;
    void Wake();
    void RemoveNow(uint64_t poll_id, int fd);

    int epfd_ = -1;
    int wakeup_fd_ = -1;
    std::mutex inbox_mu_;
    std::vector<std::function<void()>> inbox_;
    // Loop thread only.
    std::unordered_map<uint64_t, std::shared_ptr<Pollable>> pollables_;
    std::multimap<int64_t, std::function<void()>> timers_;
    std::thread thread_;
    std::thread::id thread_id_;
};

}  // namespace zumet::vorn::rpc
