// The worker threads of the RPC runtime: they run call completions (response parsing and the
// caller's closure) and server methods. Their number follows the flag bthread_concurrency; the
// pool starts with the first submission and grows when the flag is raised.
//
// Work submitted by an event-loop thread is batched per thread and handed over in one go when
// the loop finishes a round of events (FlushBatch), so that a read that completes many calls
// takes the queue lock once. A worker that runs out of work spins for a few microseconds before
// it sleeps (one worker at a time), so that back-to-back calls skip the wake-up of a sleeper.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace zumet::vorn::rpc {

struct WorkItem {
    void (*run)(void* arg);
    void* arg;
};

class WorkerPool {
  public:
    static WorkerPool& Instance();

    // Runs item.run(item.arg) on a worker thread, never on the calling thread.
    void Submit(WorkItem item);

    // Event-loop threads: Submit keeps items in a per-thread batch until FlushBatch.
    static void EnableBatching();
    static void FlushBatch();

    // Worker threads running now (for tests).
    int thread_count();

  private:
    WorkerPool() = default;
    void Push(const WorkItem* items, size_t count);
    void GrowIfNeeded();
    bool TryPop(WorkItem* item);
    bool SpinForWork(WorkItem* item);
    void Run();

    std::mutex mu_;
    std::condition_variable work_ready_;
    // Guarded by mu_.
    std::deque<WorkItem> queue_;
    int idle_ = 0;  // workers asleep on work_ready_
    // Mirrors of the queue's length and of the thread count, read without the lock.
    std::atomic<size_t> queued_{0};
    std::atomic<int> threads_{0};
    // Set while a worker spins for work.
    std::atomic<bool> spinning_{false};
};

}  // namespace zumet::vorn::rpc
