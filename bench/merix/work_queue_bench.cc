// Work-queue throughput beside a bare boost::lockfree::queue, in one run.
//
// Each iteration moves one round of kRound jobs from `range(0)` producer threads to the benchmark
// thread, which plays the client thread: once through WorkQueue (SubmitJob of a job that counts,
// Process with the client's default of 10 turns), once through a bare boost::lockfree::queue of
// pointers (push, pop, count). Producers that meet a full queue retry. The two rounds alternate
// which goes first; the reported time is the work queue's. Counters: `jobs_per_s` of the work
// queue, `bare_per_s` of the bare queue and `x_bare` = work-queue rate / bare rate (at least 0.5).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <boost/lockfree/queue.hpp>

#include "merix/client/work_queue.h"

namespace zumet::vorn::merix::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kRound = 1 << 18;

// Starts `producers` threads that each call `push(i)` for their share of kRound items (retrying
// while it returns false), and runs `consume()` on this thread until `consumed` reaches kRound.
// Returns the seconds from the start of the threads to the last item consumed.
template <typename Push, typename Consume>
double RunRound(int producers, Push push, Consume consume, const uint64_t& consumed) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            while (!go.load(std::memory_order_acquire)) {
            }
            const uint64_t share = kRound / static_cast<uint64_t>(producers);
            for (uint64_t i = 0; i < share; ++i) {
                while (!push(static_cast<uint64_t>(p) * share + i)) {
                    std::this_thread::yield();
                }
            }
        });
    }
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    while (consumed < kRound) {
        consume();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::thread& thread : threads) {
        thread.join();
    }
    return seconds;
}

void BM_WorkQueueJobs(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    WorkQueue queue;
    boost::lockfree::queue<uint64_t*> bare(65536);
    uint64_t token = 0;
    double queue_seconds = 0;
    double bare_seconds = 0;
    bool queue_first = true;
    for (auto _ : state) {
        uint64_t ran = 0;
        auto queue_round = [&] {
            ran = 0;
            return RunRound(
                producers,
                [&](uint64_t) { return queue.SubmitJob([&ran] { ++ran; }, kJobPrioCoroutine); },
                [&] { queue.Process(10); }, ran);
        };
        uint64_t popped = 0;
        auto bare_round = [&] {
            popped = 0;
            return RunRound(
                producers, [&](uint64_t) { return bare.bounded_push(&token); },
                [&] {
                    uint64_t* item = nullptr;
                    if (bare.pop(item)) {
                        ++*item;
                        ++popped;
                    }
                },
                popped);
        };
        double queue_time = 0;
        if (queue_first) {
            queue_time = queue_round();
            bare_seconds += bare_round();
        } else {
            bare_seconds += bare_round();
            queue_time = queue_round();
        }
        queue_first = !queue_first;
        queue_seconds += queue_time;
        state.SetIterationTime(queue_time);
    }
    const double jobs = static_cast<double>(state.iterations()) * kRound;
    state.SetItemsProcessed(static_cast<int64_t>(jobs));
    state.counters["jobs_per_s"] = jobs / queue_seconds;
    state.counters["bare_per_s"] = jobs / bare_seconds;
    state.counters["x_bare"] = bare_seconds / queue_seconds;
}
BENCHMARK(BM_WorkQueueJobs)->ArgName("producers")->Arg(1)->Arg(4)->UseManualTime();

}  // namespace
}  // namespace zumet::vorn::merix::client
