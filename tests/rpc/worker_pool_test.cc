// The worker pool runs every submitted item, also one submitted from outside the pool at the
// moment the last idle thread stops spinning and goes to sleep.
#include "rpc/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "rpc/timer_thread.h"

namespace zumet::vorn::rpc {
namespace {

struct Ran {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
};

void CountRun(void* arg) {
    auto* ran = static_cast<Ran*>(arg);
    std::lock_guard lock(ran->mu);
    ++ran->count;
    ran->cv.notify_all();
}

TEST(WorkerPoolTest, ItemSubmittedFromOutsideRunsWhateverTheIdleThreadsAreDoing) {
    WorkerPool& pool = WorkerPool::Instance();
    Ran ran;
    // Each item is submitted a little later after the previous one ran, sweeping the moment at
    // which the idle threads pass from spinning to sleeping.
    constexpr int kItems = 3000;
    for (int i = 0; i < kItems; ++i) {
        const int64_t until = MonotonicMicros() + i % 80;
        while (MonotonicMicros() < until) {
        }
        pool.Submit(WorkItem{&CountRun, &ran});
        std::unique_lock lock(ran.mu);
        ASSERT_TRUE(ran.cv.wait_for(lock, std::chrono::seconds(5), [&] { return ran.count > i; }))
            << "item " << i << " never ran";
    }
}

}  // namespace
}  // namespace zumet::vorn::rpc
