// CRC-32C throughput of both implementations beside ISA-L's crc32_iscsi called directly on the
// same buffer.
//
// Each iteration times one batch of our path and one batch of the raw call (about 1 MiB of
// checksums each, so that the clock reads do not weigh on short inputs), alternating which goes
// first. The reported time is our path's; the counters give both throughputs and
// `ratio` = raw time / our time, so 1.0 means the dispatch costs nothing over raw ISA-L. The
// SSE4.2 path is expected within 10 % of raw ISA-L (ratio >= 0.9) from 64 KiB up.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>

#include <chrono>
#include <random>
#include <vector>

#include "common/crc32c.h"

namespace zumet::vorn::common {
namespace {

using Clock = std::chrono::steady_clock;

template <typename Op>
double TimeBatch(int repeats, Op&& op) {
    const auto start = Clock::now();
    for (int i = 0; i < repeats; ++i) {
        op();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void RunAgainstIsal(benchmark::State& state, crc32c_func_t ours) {
    crc32_init();
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<unsigned char> buffer(size + 64);
    std::mt19937 random(1);
    for (auto& byte : buffer) {
        byte = static_cast<unsigned char>(random());
    }
    unsigned char* data = buffer.data() + (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64);
    const int repeats = static_cast<int>(std::max<uint32_t>(1, (1u << 20) / size));
    uint32_t sink = 0;
    double our_seconds = 0;
    double raw_seconds = 0;
    bool ours_first = true;
    for (auto _ : state) {
        const auto our_batch = [&] {
            return TimeBatch(repeats, [&] { sink ^= ours(sink, data, size); });
        };
        const auto raw_batch = [&] {
            return TimeBatch(repeats,
                             [&] { sink ^= crc32_iscsi(data, static_cast<int>(size), sink); });
        };
        double ours_time;
        if (ours_first) {
            ours_time = our_batch();
            raw_seconds += raw_batch();
        } else {
            raw_seconds += raw_batch();
            ours_time = our_batch();
        }
        ours_first = !ours_first;
        our_seconds += ours_time;
        state.SetIterationTime(ours_time);
    }
    benchmark::DoNotOptimize(sink);
    const double bytes = static_cast<double>(state.iterations()) * repeats * size;
    state.counters["GB/s"] = bytes / our_seconds / 1e9;
    state.counters["isal_GB/s"] = bytes / raw_seconds / 1e9;
    state.counters["ratio"] = raw_seconds / our_seconds;
}

void BM_Crc32cSse42(benchmark::State& state) {
    RunAgainstIsal(state, &crc32c_intel_fast);
}
void BM_Crc32cSoftware(benchmark::State& state) {
    RunAgainstIsal(state, &crc32c_soft_sctp);
}
// The public entry: the dispatch pointer plus the call.
void BM_Crc32cDispatched(benchmark::State& state) {
    RunAgainstIsal(state, [](uint32_t crc, const unsigned char* data, uint32_t length) {
        return ::crc32c(data, length, crc);
    });
}

// Zero runs: no memory read; beside ISA-L over a real buffer of zeros.
void BM_Crc32cZeroRun(benchmark::State& state) {
    RunAgainstIsal(state, [](uint32_t crc, const unsigned char*, uint32_t length) {
        return crc32_iscsi_zero_00(nullptr, length, crc);
    });
}

#define CRC_SIZES ->UseManualTime()->Arg(64)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_Crc32cSse42) CRC_SIZES;
BENCHMARK(BM_Crc32cSoftware) CRC_SIZES;
BENCHMARK(BM_Crc32cDispatched) CRC_SIZES;
BENCHMARK(BM_Crc32cZeroRun) CRC_SIZES;
#undef CRC_SIZES

}  // namespace
}  // namespace zumet::vorn::common
