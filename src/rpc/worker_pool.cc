#include "rpc/worker_pool.h"

#include <immintrin.h>
#include <pthread.h>

#include <thread>

#include "rpc/flags.h"
#include "rpc/timer_thread.h"

namespace zumet::vorn::rpc {
namespace {

// Per event-loop thread: items waiting for the end of the loop's round.
struct Batch {
    bool enabled = false;
    std::vector<WorkItem> items;
};
thread_local Batch tls_batch;

// How long a worker that ran out of work looks for more before it sleeps.
constexpr int64_t kSpinMicros = 50;

}  // namespace

WorkerPool& WorkerPool::Instance() {
    // Never destroyed: workers run until the process ends.
    static WorkerPool* instance = new WorkerPool;
    return *instance;
}

void WorkerPool::EnableBatching() {
    tls_batch.enabled = true;
}

void WorkerPool::FlushBatch() {
    Batch& batch = tls_batch;
    if (!batch.items.empty()) {
        Instance().Push(batch.items.data(), batch.items.size());
        batch.items.clear();
    }
}

void WorkerPool::Submit(WorkItem item) {
    Batch& batch = tls_batch;
    if (batch.enabled) {
        batch.items.push_back(item);
        return;
    }
    Push(&item, 1);
}

void WorkerPool::Push(const WorkItem* items, size_t count) {
    GrowIfNeeded();
    size_t wake;
    {
        std::lock_guard lock(mu_);
        queue_.insert(queue_.end(), items, items + count);
        queued_.store(queue_.size(), std::memory_order_release);
        wake = std::min<size_t>(count, static_cast<size_t>(idle_));
    }
    // A spinning worker takes one item without a wake-up. It re-checks the queue under the
    // lock before it sleeps, so an item it misses is not lost.
    if (wake > 0 && count == 1 && spinning_.load(std::memory_order_acquire)) {
        wake = 0;
    }
    if (wake == 1) {
        work_ready_.notify_one();
    } else if (wake > 1) {
        work_ready_.notify_all();
    }
}

void WorkerPool::GrowIfNeeded() {
    const int wanted = WorkerConcurrency();
    if (threads_.load(std::memory_order_relaxed) >= wanted) {
        return;
    }
    std::lock_guard lock(mu_);
    while (threads_.load(std::memory_order_relaxed) < wanted) {
        threads_.fetch_add(1, std::memory_order_relaxed);
        std::thread([this] { Run(); }).detach();
    }
}

int WorkerPool::thread_count() {
    return threads_.load(std::memory_order_relaxed);
}

bool WorkerPool::TryPop(WorkItem* item) {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
        return false;
    }
    *item = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    return true;
}

bool WorkerPool::SpinForWork(WorkItem* item) {
    if (spinning_.exchange(true, std::memory_order_acq_rel)) {
        return false;  // another worker spins already
    }
    bool found = false;
    const int64_t until = MonotonicMicros() + kSpinMicros;
    for (int i = 1; !found; ++i) {
        if (queued_.load(std::memory_order_acquire) > 0) {
            found = TryPop(item);
        } else if (i % 64 == 0 && MonotonicMicros() >= until) {
            break;
        } else {
            _mm_pause();
        }
    }
    spinning_.store(false, std::memory_order_release);
    return found;
}

void WorkerPool::Run() {
    pthread_setname_np(pthread_self(), "rpc_worker");
    WorkItem item;
    while (true) {
        if (TryPop(&item) || SpinForWork(&item)) {
            item.run(item.arg);
            continue;
        }
        {
            std::unique_lock lock(mu_);
            ++idle_;
            work_ready_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            item = queue_.front();
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_release);
        }
        item.run(item.arg);
    }
}

}  // namespace zumet::vorn::rpc
