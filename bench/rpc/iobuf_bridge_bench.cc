// Taking an RPC reply's attachment into an IOSlice by reference, and comparing two IOBufs, for
// chains of 16 to 1024 blocks of 8 KiB (a 1 MiB read reply arrives as about 128 of them), beside
// memcpy / memcmp of the same bytes in the same run.
//
// Each iteration runs one batch of the operation and one batch of the reference, alternating
// which goes first so that neither always meets a warm cache. The reported time is the
// operation's; `ratio` = reference time / operation time (above 1: cheaper than touching every
// byte once).
//
//   ref_from_iobuf/N  RefFromIOBuf of an N-block chain, the slice then dropped; beside memcpy
//   equal/N           operator== of two N-block chains with the same bytes, their block
//                     boundaries apart; beside memcmp
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "base/iobuf.h"
#include "rpc/ioslice_bridge.h"

namespace zumet::vorn::rpc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlockBytes = 8192;

// Memory that outlives every chain made over it (the chains take no ownership of it).
std::vector<char>& Bytes(size_t n) {
    static std::vector<char> bytes;
    if (bytes.size() < n) {
        bytes.resize(n);
        for (size_t i = 0; i < n; ++i) {
            bytes[i] = static_cast<char>(i * 131 + (i >> 10));
        }
    }
    return bytes;
}

// A chain of `blocks` separate blocks over `bytes`, the first one `skew` bytes shorter.
IOBuf ChainOf(const char* bytes, size_t blocks, size_t skew) {
    IOBuf buf;
    size_t offset = 0;
    for (size_t i = 0; i < blocks; ++i) {
        const size_t size = i == 0 ? kBlockBytes - skew : kBlockBytes;
        buf.append_user_data(const_cast<char*>(bytes + offset), size, nullptr);
        offset += size;
    }
    if (skew != 0) {
        buf.append_user_data(const_cast<char*>(bytes + offset), skew, nullptr);
    }
    return buf;
}

template <typename Work>
double TimeOf(Work& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename Op, typename Reference>
void RunBeside(benchmark::State& state, size_t batch_bytes, Op op, Reference reference) {
    double op_seconds = 0;
    double reference_seconds = 0;
    bool op_first = true;
    for (auto _ : state) {
        double op_time = 0;
        if (op_first) {
            op_time = TimeOf(op);
            reference_seconds += TimeOf(reference);
        } else {
            reference_seconds += TimeOf(reference);
            op_time = TimeOf(op);
        }
        op_first = !op_first;
        op_seconds += op_time;
        state.SetIterationTime(op_time);
    }
    const double bytes = static_cast<double>(batch_bytes) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["ratio"] = reference_seconds / op_seconds;
}

void BM_RefFromIOBuf(benchmark::State& state) {
    const size_t blocks = static_cast<size_t>(state.range(0));
    const size_t total = blocks * kBlockBytes;
    const char* bytes = Bytes(total).data();
    const IOBuf buf = ChainOf(bytes, blocks, 0);
    std::vector<char> copy(total);
    RunBeside(
        state, total,
        [&] {
            common::IOSlice slice = common::buffer::RefFromIOBuf(buf);
            benchmark::DoNotOptimize(slice.size());
        },
        [&] {
            std::memcpy(copy.data(), bytes, total);
            benchmark::DoNotOptimize(copy.data());
        });
}
BENCHMARK(BM_RefFromIOBuf)->Name("ref_from_iobuf")->Arg(16)->Arg(128)->Arg(1024)->UseManualTime();

void BM_Equal(benchmark::State& state) {
    const size_t blocks = static_cast<size_t>(state.range(0));
    const size_t total = blocks * kBlockBytes;
    const char* bytes = Bytes(total).data();
    // The same bytes twice, at two addresses, so that the comparison reads both.
    std::vector<char> other(bytes, bytes + total);
    const IOBuf a = ChainOf(bytes, blocks, 0);
    const IOBuf b = ChainOf(other.data(), blocks, 100);
    bool same = false;
    RunBeside(
        state, total,
        [&] {
            same = a == b;
            benchmark::DoNotOptimize(same);
        },
        [&] {
            same = std::memcmp(bytes, other.data(), total) == 0;
            benchmark::DoNotOptimize(same);
        });
    if (!same) {
        state.SkipWithError("the chains differ");
    }
}
BENCHMARK(BM_Equal)->Name("equal")->Arg(16)->Arg(128)->Arg(1024)->UseManualTime();

}  // namespace
}  // namespace zumet::vorn::rpc
