// IOSlice data-path operations beside memcpy of the same bytes in the same run.
//
// Each iteration runs one batch of the slice operation and one batch of the memcpy that moves the
// same bytes, alternating which goes first so that neither always meets a warm cache; resetting
// the slices between batches is not timed. The reported time is the slice batch's; the counters
// give `ratio` = memcpy time / slice time (above 1: the slice operation is cheaper than copying
// the bytes) and memcpy's throughput beside the reported one.
//
//   append/4096      64 appends of 4 KiB into a slice (copies into the thread's shared blocks)
//   append/1048576   one append of 1 MiB
//   cutn_slice/N     a 1 MiB slice cut into another slice N bytes at a time (shares blocks)
//   cutn_memory/N    a 1 MiB slice cut into memory N bytes at a time (copies)
//   append_to/N      every N-byte range of a 1 MiB slice appended to another slice (shares)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"

namespace zumet::vorn::common {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSliceBytes = 1 << 20;

template <typename Work>
double TimeOf(Work& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `slice_op` and `copy` once per iteration and `reset` after both, untimed.
template <typename SliceOp, typename Copy, typename Reset>
void RunBeside(benchmark::State& state, size_t batch_bytes, SliceOp slice_op, Copy copy,
               Reset reset) {
    double slice_seconds = 0;
    double copy_seconds = 0;
    bool slice_first = true;
    for (auto _ : state) {
        double slice_time = 0;
        if (slice_first) {
            slice_time = TimeOf(slice_op);
            copy_seconds += TimeOf(copy);
        } else {
            copy_seconds += TimeOf(copy);
            slice_time = TimeOf(slice_op);
        }
        slice_first = !slice_first;
        slice_seconds += slice_time;
        state.SetIterationTime(slice_time);
        reset();
    }
    const double bytes = static_cast<double>(batch_bytes) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["ratio"] = copy_seconds / slice_seconds;
    state.counters["memcpy_GBps"] = bytes / copy_seconds / 1e9;
}

std::string Bytes(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>(i * 131 + (i >> 10));
    }
    return bytes;
}

IOSlice SliceOf(const std::string& bytes) {
    IOSlice s;
    s.append(bytes.data(), bytes.size());
    return s;
}

void BM_Append(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t count = n < 65536 ? 64 : 1;
    const std::string source = Bytes(n);
    std::vector<char> destination(n * count);
    IOSlice slice;
    RunBeside(
        state, n * count,
        [&] {
            for (size_t i = 0; i < count; ++i) {
                slice.append(source.data(), n);
            }
            benchmark::DoNotOptimize(slice);
        },
        [&] {
            for (size_t i = 0; i < count; ++i) {
                std::memcpy(destination.data() + i * n, source.data(), n);
            }
            benchmark::DoNotOptimize(destination.data());
            benchmark::ClobberMemory();
        },
        [&] { slice.clear(); });
}
BENCHMARK(BM_Append)->Name("append")->Arg(4096)->Arg(1 << 20)->UseManualTime();

void BM_CutnSlice(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::string bytes = Bytes(kSliceBytes);
    const IOSlice full = SliceOf(bytes);
    std::vector<char> destination(kSliceBytes);
    IOSlice source = full;
    IOSlice out;
    RunBeside(
        state, kSliceBytes,
        [&] {
            while (source.cutn(&out, n) != 0) {
            }
            benchmark::DoNotOptimize(out);
        },
        [&] {
            for (size_t off = 0; off < kSliceBytes; off += n) {
                std::memcpy(destination.data() + off, bytes.data() + off, n);
            }
            benchmark::DoNotOptimize(destination.data());
            benchmark::ClobberMemory();
        },
        [&] {
            out.clear();
            source = full;
        });
}
BENCHMARK(BM_CutnSlice)->Name("cutn_slice")->Arg(4096)->Arg(65536)->UseManualTime();

void BM_CutnMemory(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::string bytes = Bytes(kSliceBytes);
    const IOSlice full = SliceOf(bytes);
    std::vector<char> slice_destination(kSliceBytes);
    std::vector<char> destination(kSliceBytes);
    IOSlice source = full;
    RunBeside(
        state, kSliceBytes,
        [&] {
            for (size_t off = 0; off < kSliceBytes; off += n) {
                source.cutn(slice_destination.data() + off, n);
            }
            benchmark::DoNotOptimize(slice_destination.data());
            benchmark::ClobberMemory();
        },
        [&] {
            for (size_t off = 0; off < kSliceBytes; off += n) {
                std::memcpy(destination.data() + off, bytes.data() + off, n);
            }
            benchmark::DoNotOptimize(destination.data());
            benchmark::ClobberMemory();
        },
        [&] { source = full; });
}
BENCHMARK(BM_CutnMemory)->Name("cutn_memory")->Arg(4096)->Arg(65536)->UseManualTime();

void BM_AppendTo(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::string bytes = Bytes(kSliceBytes);
    const IOSlice full = SliceOf(bytes);
    std::vector<char> destination(kSliceBytes);
    IOSlice out;
    RunBeside(
        state, kSliceBytes,
        [&] {
            for (size_t pos = 0; pos < kSliceBytes; pos += n) {
                full.append_to(&out, n, pos);
            }
            benchmark::DoNotOptimize(out);
        },
        [&] {
            for (size_t off = 0; off < kSliceBytes; off += n) {
                std::memcpy(destination.data() + off, bytes.data() + off, n);
            }
            benchmark::DoNotOptimize(destination.data());
            benchmark::ClobberMemory();
        },
        [&] { out.clear(); });
}
BENCHMARK(BM_AppendTo)->Name("append_to")->Arg(4096)->Arg(65536)->UseManualTime();

}  // namespace
}  // namespace zumet::vorn::common
