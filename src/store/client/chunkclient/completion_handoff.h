// CompletionHandoff: the two task queues through which RPC completions reach the thread that owns
// a chunk client engine, and the guard that keeps late completions away from a destroyed engine.
//
// Lanes: kIO carries the completions of reads, sparse reads and appends, kManage every other
// completion, so that answers of pool, map and master calls are not held back behind data
// traffic. Each lane is a TaskQueue linked through the tasks: a push allocates nothing and never
// fails, however many tasks wait.
//
// Lifetime: the engine and every completion function it hands out share the object. A
// completion holds a CompletionRef, which keeps the queues alive and counts it as live, so a
// completion that runs after its engine is gone still pushes into live memory. Close() (engine
// teardown) stops all running: a task pushed afterwards is deleted at once without running, and
// tasks still queued are deleted by Close or, when they race with it, by the destructor. A task
// deleted without running frees what it holds (see task.h) and never touches the engine.
//
// Threads: Push and CompletionRef copies from any thread; Run, Close and live_completions only on
// the owning thread (the destructor on whichever thread drops the last reference). Lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "store/client/chunkclient/task.h"

namespace zumet::vorn::store::cc {

class CompletionHandoff {
  public:
    enum class Lane { kIO, kManage };

    CompletionHandoff() = default;
    // Deletes, without running, every task still queued.
    ~CompletionHandoff();
    CompletionHandoff(const CompletionHandoff&) = delete;
    CompletionHandoff& operator=(const CompletionHandoff&) = delete;

    // Any thread. Appends the task at the back of the lane, or deletes it at once after Close.
    void Push(Lane lane, Task* task);

    // Owning thread. Runs and deletes up to `n` tasks from the front of the lane, in the order
    // they were pushed (a task pushed meanwhile may run in the same call); 0 when n is 0. Returns
    // how many ran. Must not be called after Close.
    uint32_t Run(Lane lane, uint32_t n);

    // Owning thread, once, at engine teardown: nothing runs any more; queued tasks are deleted.
    void Close();

    // Completion functions (CompletionRef holders) alive anywhere: calls still in flight.
    uint64_t live_completions() const { return live_.load(std::memory_order_acquire); }

  private:
    friend class CompletionRef;
    TaskQueue& queue(Lane lane) { return lane == Lane::kIO ? io_queue_ : manage_queue_; }
    static void DeleteAll(TaskQueue& queue);

    TaskQueue io_queue_;
    TaskQueue manage_queue_;
    std::atomic<bool> open_{true};
    std::atomic<uint64_t> live_{0};
};

// A counted reference to a CompletionHandoff, held by every completion function an engine hands
// to the RPC layers. Copying counts one more live completion, destruction one fewer.
class CompletionRef {
  public:
    explicit CompletionRef(std::shared_ptr<CompletionHandoff> handoff)
        : handoff_(std::move(handoff)) {
        handoff_->live_.fetch_add(1, std::memory_order_relaxed);
    }
    CompletionRef(const CompletionRef& other) : handoff_(other.handoff_) {
        handoff_->live_.fetch_add(1, std::memory_order_relaxed);
    }
    // A moved-from reference counts nothing and must not be used.
    CompletionRef(CompletionRef&& other) noexcept = default;
    CompletionRef& operator=(const CompletionRef&) = delete;
    CompletionRef& operator=(CompletionRef&&) = delete;
    ~CompletionRef() {
        if (handoff_ != nullptr) {
            handoff_->live_.fetch_sub(1, std::memory_order_release);
        }
    }

    void Push(CompletionHandoff::Lane lane, Task* task) const { handoff_->Push(lane, task); }

  private:
    std::shared_ptr<CompletionHandoff> handoff_;
};

}  // namespace zumet::vorn::store::cc
