// The nanosecond clock beside the system's monotonic clock, and latency recording.
//
// BM_FioNow times batches of 1,000 reads (the reported time is a batch's) and reports
// `ns_per_read` and `ratio` = clock_gettime(CLOCK_MONOTONIC) time / FioNow time over the same
// number of reads in the same iteration (above 1: FioNow is cheaper). BM_PerfPointRecord records
// nanosecond values spread over the histogram's ranges.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "common/perf_clock.h"
#include "common/perf_point.h"

namespace zumet::vorn::common {
namespace {

using Clock = std::chrono::steady_clock;

void BM_FioNow(benchmark::State& state) {
    PerfClock::Init();
    constexpr int kReads = 1000;
    uint64_t sink = 0;
    double fio_seconds = 0;
    double mono_seconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kReads; ++i) {
            sink += PerfClock::FioNow();
        }
        const double fio = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        for (int i = 0; i < kReads; ++i) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            sink += static_cast<uint64_t>(now.tv_nsec);
        }
        mono_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        fio_seconds += fio;
        state.SetIterationTime(fio);
    }
    benchmark::DoNotOptimize(sink);
    state.counters["ns_per_read"] =
        fio_seconds * 1e9 / (static_cast<double>(state.iterations()) * kReads);
    state.counters["ratio"] = mono_seconds / fio_seconds;
    state.counters["calibrated"] = PerfClock::cycles_per_msec != 0;
}
BENCHMARK(BM_FioNow)->UseManualTime();

void BM_PerfPointRecord(benchmark::State& state) {
    auto point = std::make_unique<PerfPoint>(PerfPoint{});
    std::mt19937_64 random(7);
    std::vector<uint64_t> values(4096);
    for (auto& value : values) {
        value = random() >> (random() % 64);  // every magnitude, 0 to 2^64
    }
    size_t i = 0;
    for (auto _ : state) {
        point->Record(values[i++ & 4095]);
    }
    benchmark::DoNotOptimize(point->count);
}
BENCHMARK(BM_PerfPointRecord);

}  // namespace
}  // namespace zumet::vorn::common
