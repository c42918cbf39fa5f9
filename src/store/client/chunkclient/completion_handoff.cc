/*
 * Passes ownership of heap tasks through two lanes: Push gives a task away, Run or a drain pops
 * and deletes it, and the open flag decides whether Push queues at all.
 */
#include "store/client/chunkclient/completion_handoff.h"

namespace zumet::vorn::store::cc {

CompletionHandoff::~CompletionHandoff() {
    DeleteAll(manage_queue_);
    DeleteAll(io_queue_);
}

void CompletionHandoff::Push(Lane lane, Task* task) {
    if (!open_.load(std::memory_order_acquire)) {
        delete task;
        return;
    }
    queue(lane).Push(task);
}

uint32_t CompletionHandoff::Run(Lane lane, uint32_t n) {
    TaskQueue& tasks = queue(lane);
    uint32_t ran = 0;
    while (ran < n) {
        // Owned per iteration, so a finished task is deleted before the next is popped.
        std::unique_ptr<Task> task(tasks.Pop());
        if (task == nullptr) {
            break;
        }
        task->Run();
        ++ran;
    }
    return ran;
}

void CompletionHandoff::Close() {
    // Cleared before draining: in the reverse order, tasks pushed in between would stay queued
    // until destruction.
    open_.store(false, std::memory_order_release);
    DeleteAll(manage_queue_);
    DeleteAll(io_queue_);
}

void CompletionHandoff::DeleteAll(TaskQueue& queue) {
    while (Task* task = queue.Pop()) {
        delete task;
    }
}

}  // namespace zumet::vorn::store::cc
