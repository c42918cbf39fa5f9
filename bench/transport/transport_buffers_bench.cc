// Transport buffers and deferred free, against their plain alternatives, as ratios from one run.
//
// BM_BufVsMalloc/size:N: batches of 32 takes then 32 returns of N bytes from one buffer domain
// (4 MiB chunks of a 64 MiB pool), and the same batches with malloc and free; one byte of every
// buffer is written. Reports `buf_ns` and `malloc_ns` per take-and-return pair and `ratio` =
// malloc / buf (target: at least 3, with buf_ns in the tens of nanoseconds).
// BM_RcuPostponeReclaim: per object, rcu_postpone of its free and the reclaiming pass that runs
// it, in batches of 64 objects with one worker that ends a poll before each pass. Reports
// `ns_per_object`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "network/transport/buf.h"
#include "network/transport/context.h"
#include "network/transport/memory_region.h"
#include "network/transport/rcu.h"

namespace zumet::vorn::network {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 32;
constexpr uint64_t kPoolBytes = 64ull << 20;

// One buffer domain over a pool of its own for the benchmark's life.
class Pool {
  public:
    Pool() {
        region_ = static_cast<char*>(std::aligned_alloc(4096, kPoolBytes));
        qx_buf_domain_init();
        qx_mr_t mr{};
        mr.addr = region_;
        mr.len = kPoolBytes;
        qx_buf_init(&mr);
        domain_ = qx_domain_id_alloc();
    }
    ~Pool() {
        qx_domain_id_free(domain_);
        qx_buf_uninit();
        qx_buf_domain_uninit();
        std::free(region_);
    }
    int domain() const { return domain_; }

  private:
    char* region_;
    int domain_;
};

template <typename Batch>
double NsPerPair(uint64_t batches, Batch batch) {
    const auto start = Clock::now();
    for (uint64_t i = 0; i < batches; ++i) {
        batch();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
           static_cast<double>(batches * kBatch);
}

void BM_BufVsMalloc(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    Pool pool;
    qx_buf_t* bufs[kBatch];
    void* blocks[kBatch];
    auto buf_batch = [&] {
        for (qx_buf_t*& buf : bufs) {
            buf = qx_buf_get(pool.domain(), size, 0);
            static_cast<char*>(buf->addr)[0] = 1;
        }
        benchmark::ClobberMemory();
        for (qx_buf_t* buf : bufs) {
            qx_buf_put(buf);
        }
    };
    auto malloc_batch = [&] {
        for (void*& block : blocks) {
            block = std::malloc(size);
            static_cast<char*>(block)[0] = 1;
            benchmark::DoNotOptimize(block);
        }
        benchmark::ClobberMemory();
        for (void* block : blocks) {
            std::free(block);
        }
    };
    constexpr uint64_t kBatches = 20000;
    NsPerPair(kBatches / 10, buf_batch);  // warm: pages of the pool, malloc's thresholds
    NsPerPair(kBatches / 10, malloc_batch);
    double buf_ns = 0;
    double malloc_ns = 0;
    for (auto _ : state) {
        buf_ns = NsPerPair(kBatches, buf_batch);
        malloc_ns = NsPerPair(kBatches, malloc_batch);
    }
    state.counters["buf_ns"] = buf_ns;
    state.counters["malloc_ns"] = malloc_ns;
    state.counters["ratio"] = malloc_ns / buf_ns;
}
BENCHMARK(BM_BufVsMalloc)
    ->ArgName("size")
    ->Arg(64)
    ->Arg(512)
    ->Arg(4096)
    ->Arg(16896)
    ->Arg(32768)
    ->Arg(131072)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void FreeObject(void* object) {
    std::free(object);
}

void BM_RcuPostponeReclaim(benchmark::State& state) {
    auto ctx = std::make_unique<qx_ctx_t>();
    rcu_init(ctx.get(), 0);
    rcu_node_t worker{};
    register_rcu_thread(ctx.get(), 0, &worker);
    start_rcu_thread(&worker);
    constexpr int kObjects = 64;
    void* objects[kObjects];
    uint64_t count = 0;
    double ns = 0;
    for (auto _ : state) {
        for (void*& object : objects) {
            object = std::malloc(64);
        }
        const auto start = Clock::now();
        for (void* object : objects) {
            rcu_postpone(ctx.get(), 0, &FreeObject, object);
        }
        rcu_quiescent_state(ctx->rcu[0], &worker);
        rcu_try_free(ctx.get(), 0, 0);
        ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        count += kObjects;
    }
    state.counters["ns_per_object"] = ns / static_cast<double>(count);
    unregister_rcu_thread(ctx.get(), 0, &worker);
    rcu_clean(ctx.get(), 0);
    rcu_destroy(ctx.get(), 0);
}
BENCHMARK(BM_RcuPostponeReclaim);

}  // namespace
}  // namespace zumet::vorn::network
