// kwbuf_malloc/kwbuf_free of small buffers beside tcmalloc's tc_malloc/tc_free in the same run.
//
// An iteration allocates one batch of 1024 buffers of 64 B to 2 KiB (the same pseudo-random sizes
// for both allocators), writes a byte into each, and frees them in the order they came; each
// thread runs its own batches. The kwbuf batch and the tcmalloc batch alternate which goes first.
// The reported time is the kwbuf batch's; `ratio` = tcmalloc time / kwbuf time, that is kwbuf's
// operations per second as a fraction of tcmalloc's (at least 0.8 is the target).
#include <gperftools/tcmalloc.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tcpstack/kwbuf/kwbuf.h"

namespace zumet::vorn::tcpstack {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1024;

bool KwbufReady() {
    static const bool ready = [] {
        const int status = kwbuf_init(0, KWBUF_TOTAL_UNIT, nullptr);
        if (status != 0) {
            fprintf(stderr, "kwbuf_init: %d (run inside scripts/sandbox.sh with hugepages)\n",
                    status);
        }
        return status == 0;
    }();
    return ready;
}

std::vector<uint32_t> BatchSizes(int seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint32_t> size(64, 2048);
    std::vector<uint32_t> sizes(kBatch);
    for (uint32_t& s : sizes) {
        s = size(random);
    }
    return sizes;
}

template <typename Alloc, typename Free>
double TimeBatch(const std::vector<uint32_t>& sizes, std::vector<void*>& buffers, Alloc alloc,
                 Free release) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        auto* buffer = static_cast<char*>(alloc(sizes[i]));
        buffer[0] = static_cast<char>(i);
        buffers[i] = buffer;
    }
    for (int i = 0; i < kBatch; ++i) {
        release(buffers[i]);
    }
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SmallBuffers(benchmark::State& state) {
    if (!KwbufReady()) {
        state.SkipWithError("kwbuf_init failed");
        return;
    }
    const std::vector<uint32_t> sizes = BatchSizes(state.thread_index());
    std::vector<void*> buffers(kBatch);
    auto kwbuf_batch = [&] { return TimeBatch(sizes, buffers, kwbuf_malloc, kwbuf_free); };
    auto tcmalloc_batch = [&] {
        return TimeBatch(
            sizes, buffers, [](uint32_t size) { return tc_malloc(size); }, tc_free);
    };
    double kwbuf_seconds = 0;
    double tcmalloc_seconds = 0;
    bool kwbuf_first = true;
    for (auto _ : state) {
        double kwbuf_time = 0;
        if (kwbuf_first) {
            kwbuf_time = kwbuf_batch();
            tcmalloc_seconds += tcmalloc_batch();
        } else {
            tcmalloc_seconds += tcmalloc_batch();
            kwbuf_time = kwbuf_batch();
        }
        kwbuf_first = !kwbuf_first;
        kwbuf_seconds += kwbuf_time;
        state.SetIterationTime(kwbuf_time);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["ratio"] =
        benchmark::Counter(tcmalloc_seconds / kwbuf_seconds, benchmark::Counter::kAvgThreads);
    state.counters["tcmalloc_ops"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBatch / tcmalloc_seconds);
}
BENCHMARK(BM_SmallBuffers)->UseManualTime()->Threads(1)->Threads(8);

}  // namespace
}  // namespace zumet::vorn::tcpstack
