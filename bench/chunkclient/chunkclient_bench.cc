// BM_EmptyProcessCompletion: one ProcessCompletion pass of an engine with nothing queued, beside
// one read of the performance clock (counter "clock_reads"), the floor of a pass.
//
// BM_CompletionQueue/<producers>: producer threads push tasks into the I/O lane of the
// completion hand-off while this thread drains it, as RPC completions reach an engine; beside the
// same rounds through a std::mutex-guarded std::deque (counter "speedup_vs_mutex_deque").
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/perf_clock.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/completion_handoff.h"

namespace zumet::vorn::store::cc {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_EmptyProcessCompletion(benchmark::State& state) {
    common::PerfClock::Init();
    ChunkClientOptions options;
    options.use_brpc = true;
    options.cm_rpc_timeout_ms = 200;
    // Nobody listens there: the start-up's leader question fails at once, and the ask cycle
    // every 3 s costs one refused call.
    ChunkClientImpl engine({"127.0.0.1:1"}, 0, true);
    if (engine.Init(&options) != 0) {
        state.SkipWithError("engine start failed");
        return;
    }
    const Clock::time_point passes_start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.ProcessCompletion(16));
    }
    const double pass_s = SecondsSince(passes_start) / static_cast<double>(state.iterations());
    constexpr int kReads = 1 << 20;
    const Clock::time_point reads_start = Clock::now();
    for (int i = 0; i < kReads; ++i) {
        benchmark::DoNotOptimize(common::PerfClock::FioNow());
    }
    const double clock_read_s = SecondsSince(reads_start) / kReads;
    state.counters["clock_reads"] = pass_s / clock_read_s;
}
BENCHMARK(BM_EmptyProcessCompletion);

constexpr uint32_t kTasksPerRound = 1 << 16;

// The reference queue: one lock around a deque.
class MutexQueue {
  public:
    void Push(Task* task) {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(task);
    }
    uint32_t Run(uint32_t n) {
        uint32_t ran = 0;
        while (ran < n) {
            Task* task = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (tasks_.empty()) {
                    break;
                }
                task = tasks_.front();
                tasks_.pop_front();
            }
            task->Run();
            delete task;
            ++ran;
        }
        return ran;
    }

  private:
    std::mutex mutex_;
    std::deque<Task*> tasks_;
};

class HandoffQueue {
  public:
    void Push(Task* task) { handoff_.Push(CompletionHandoff::Lane::kIO, task); }
    uint32_t Run(uint32_t n) { return handoff_.Run(CompletionHandoff::Lane::kIO, n); }

  private:
    CompletionHandoff handoff_;
};

// One round: `producers` threads push kTasksPerRound tasks in all; this thread drains them.
template <class Queue>
void Round(Queue& queue, int producers, uint64_t* counter) {
    std::vector<std::thread> threads;
    const uint32_t per_producer = kTasksPerRound / static_cast<uint32_t>(producers);
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&queue, per_producer, counter] {
            for (uint32_t i = 0; i < per_producer; ++i) {
                queue.Push(MakeTask([counter] { ++*counter; }));
            }
        });
    }
    uint64_t ran = 0;
    const uint64_t total = uint64_t{per_producer} * static_cast<uint32_t>(producers);
    while (ran < total) {
        ran += queue.Run(64);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void BM_CompletionQueue(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    HandoffQueue handoff;
    uint64_t counter = 0;
    double handoff_s = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        Round(handoff, producers, &counter);
        handoff_s += SecondsSince(start);
    }
    MutexQueue reference;
    const Clock::time_point start = Clock::now();
    for (int64_t i = 0; i < state.iterations(); ++i) {
        Round(reference, producers, &counter);
    }
    const double reference_s = SecondsSince(start);
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations() * kTasksPerRound);
    state.counters["speedup_vs_mutex_deque"] = reference_s / handoff_s;
}
BENCHMARK(BM_CompletionQueue)->DenseRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zumet::vorn::store::cc
