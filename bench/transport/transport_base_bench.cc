// The transport's base services against their plain alternatives, as ratios from one run.
//
// BM_RingVsMutexDeque/producers_and_consumers:N: N producers and N consumers (4 is the target
// case; 1 and 2 show the trend) move the same number of pointers through a qx_ring of 4096
// entries and through a std::deque bounded to 4096 entries under a std::mutex: single puts,
// takes of up to 32 at once, a processor pause when full or empty, on both. Reports `ring_mops`
// and `deque_mops` (million transfers per second) and `ratio` = ring / deque (target at 4: at
// least 3). Spinning threads: run it on otherwise idle cores (or under `chrt -f 1`), since a
// thread preempted between reserving and publishing a slot holds up its side of the ring.
// BM_PerfNowVsMonotonic: batches of 1,000 reads; `ns_per_read` of perf_now and `ratio` =
// clock_gettime(CLOCK_MONOTONIC) time / perf_now time (target: at least 2).
// BM_EmptyHookPoint: qx_hook_run at a point with nothing registered (target: under 2 ns).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "network/transport/hooks.h"
#include "network/transport/perf_clock.h"
#include "network/transport/ring.h"

namespace zumet::vorn::network {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kPerProducer = 250000;
constexpr unsigned kCapacity = 4096;
constexpr unsigned kBurst = 32;

// Runs producers and consumers over `put` and `take`; seconds for all transfers.
template <typename Put, typename Take>
double Transfer(int pairs, Put put, Take take) {
    std::atomic<uint64_t> consumed{0};
    std::atomic<bool> go{false};
    const uint64_t total = pairs * kPerProducer;
    std::vector<std::thread> threads;
    for (int p = 0; p < pairs; ++p) {
        threads.emplace_back([&, p] {
            while (!go.load()) {
            }
            for (uint64_t i = 1; i <= kPerProducer; ++i) {
                void* entry = reinterpret_cast<void*>((uint64_t(p) << 32) | i);
                while (!put(entry)) {
                    __builtin_ia32_pause();
                }
            }
        });
    }
    for (int c = 0; c < pairs; ++c) {
        threads.emplace_back([&] {
            void* out[kBurst];
            while (!go.load()) {
            }
            while (consumed.load(std::memory_order_relaxed) < total) {
                const unsigned got = take(out);
                if (got == 0) {
                    __builtin_ia32_pause();
                    continue;
                }
                benchmark::DoNotOptimize(out[0]);
                consumed.fetch_add(got, std::memory_order_relaxed);
            }
        });
    }
    const auto start = Clock::now();
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double RingSeconds(int pairs) {
    qx_ring_t* ring = qx_ring_create(kCapacity);
    const double seconds = Transfer(
        pairs, [ring](void* entry) { return qx_ring_enqueue(ring, entry) == 0; },
        [ring](void** out) { return qx_ring_dequeue_burst(ring, out, kBurst); });
    qx_ring_free(ring);
    return seconds;
}

double DequeSeconds(int pairs) {
    std::mutex mutex;
    std::deque<void*> deque;
    return Transfer(
        pairs,
        [&](void* entry) {
            std::lock_guard<std::mutex> guard(mutex);
            if (deque.size() >= kCapacity) {
                return false;
            }
            deque.push_back(entry);
            return true;
        },
        [&](void** out) {
            std::lock_guard<std::mutex> guard(mutex);
            unsigned got = 0;
            while (got < kBurst && !deque.empty()) {
                out[got++] = deque.front();
                deque.pop_front();
            }
            return got;
        });
}

void BM_RingVsMutexDeque(benchmark::State& state) {
    const int pairs = static_cast<int>(state.range(0));
    double ring_seconds = 0;
    double deque_seconds = 0;
    for (auto _ : state) {
        const double ring = RingSeconds(pairs);
        deque_seconds += DequeSeconds(pairs);
        ring_seconds += ring;
        state.SetIterationTime(ring);
    }
    const double transfers = static_cast<double>(state.iterations()) * pairs * kPerProducer;
    state.counters["ring_mops"] = transfers / ring_seconds / 1e6;
    state.counters["deque_mops"] = transfers / deque_seconds / 1e6;
    state.counters["ratio"] = deque_seconds / ring_seconds;
}
BENCHMARK(BM_RingVsMutexDeque)
    ->ArgName("producers_and_consumers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_PerfNowVsMonotonic(benchmark::State& state) {
    qx_perf_clock_init();
    constexpr int kReads = 1000;
    uint64_t sink = 0;
    double perf_seconds = 0;
    double mono_seconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kReads; ++i) {
            sink += perf_now();
        }
        const double perf = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        for (int i = 0; i < kReads; ++i) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            sink += static_cast<uint64_t>(now.tv_nsec);
        }
        mono_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        perf_seconds += perf;
        state.SetIterationTime(perf);
    }
    benchmark::DoNotOptimize(sink);
    state.counters["ns_per_read"] =
        perf_seconds * 1e9 / (static_cast<double>(state.iterations()) * kReads);
    state.counters["ratio"] = mono_seconds / perf_seconds;
    state.counters["calibrated"] = qx_perf_clock.cycles_per_msec != 0;
}
BENCHMARK(BM_PerfNowVsMonotonic)->UseManualTime();

void BM_EmptyHookPoint(benchmark::State& state) {
    qx_hooks_init();
    int domain = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qx_hook_run(QX_HOOK_PRE_POLL, nullptr, nullptr, nullptr, &domain));
    }
}
BENCHMARK(BM_EmptyHookPoint);

}  // namespace
}  // namespace zumet::vorn::network
