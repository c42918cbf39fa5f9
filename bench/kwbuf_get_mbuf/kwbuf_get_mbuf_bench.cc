// kwbuf_get_mbuf: the mbuf that owns a payload address, looked up once per received segment.
//
//   BM_GetMbuf/1    the table holds one pool of 768 mbufs
//   BM_GetMbuf/256  255 pools of 3 mbufs added beside it (the table is full)
//
// Each iteration looks up 4096 addresses drawn at random from the objects of every pool in the
// table. `ns_per_lookup` is the time of one lookup (shown in seconds with an SI prefix); the
// target is at most 1.5 times the one-pool figure with 256 pools.
#include <rte_eal.h>
#include <rte_log.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/mem/kwbuf_mempool.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr int kLookups = 4096;
constexpr uint32_t kElement = sizeof(rte_mbuf) + 256;

bool Ready() {
    static const bool ready = [] {
        if (kwbuf_init(0, KWBUF_TOTAL_UNIT, nullptr) != 0) {
            fprintf(stderr, "kwbuf_init failed (run inside scripts/sandbox.sh with hugepages)\n");
            return false;
        }
        std::string prefix = "--file-prefix=bench_get_mbuf_" + std::to_string(getpid());
        std::vector<std::string> args = {"bench",    "--no-huge",      "-m",  "512",
                                         "--no-pci", "--no-telemetry", prefix};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        rte_openlog_stream(stderr);
        return rte_eal_init(static_cast<int>(argv.size()), argv.data()) >= 0;
    }();
    return ready;
}

// Every object of the pools made so far, as (object start, object size).
std::vector<std::pair<const char*, uint32_t>> g_objects;

void CollectObject(rte_mempool* mp, void*, void* obj, unsigned) {
    g_objects.emplace_back(static_cast<const char*>(obj) - mp->header_size,
                           mp->header_size + mp->elt_size + mp->trailer_size);
}

bool AddPools(int count, uint32_t mbufs) {
    for (int i = 0; i < count; ++i) {
        const std::string name = "bench" + std::to_string(g_kwbuf_mp.count.load());
        rte_mempool* mp = zazur_kwbuf_mempool_create(name.c_str(), mbufs, kElement, 0);
        if (mp == nullptr) {
            return false;
        }
        rte_mempool_obj_iter(mp, CollectObject, nullptr);
    }
    return true;
}

void BM_GetMbuf(benchmark::State& state) {
    const int pools = static_cast<int>(state.range(0));
    if (!Ready()) {
        state.SkipWithError("kwbuf or the EAL did not start");
        return;
    }
    if (g_kwbuf_mp.count.load() == 0 && !AddPools(1, 768)) {
        state.SkipWithError("no pool");
        return;
    }
    if (pools > g_kwbuf_mp.count.load() && !AddPools(pools - g_kwbuf_mp.count.load(), 3)) {
        state.SkipWithError("the table took fewer pools");
        return;
    }
    std::mt19937 random(pools);
    std::vector<const char*> addresses(kLookups);
    for (const char*& address : addresses) {
        const auto& [object, size] = g_objects[random() % g_objects.size()];
        address = object + random() % size;
    }
    uint64_t sum = 0;
    for (auto _ : state) {
        for (const char* address : addresses) {
            sum += reinterpret_cast<uint64_t>(kwbuf_get_mbuf(address));
        }
    }
    benchmark::DoNotOptimize(sum);
    const double lookups = static_cast<double>(state.iterations()) * kLookups;
    state.SetItemsProcessed(static_cast<int64_t>(lookups));
    state.counters["ns_per_lookup"] =
        benchmark::Counter(lookups, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["objects"] = static_cast<double>(g_objects.size());
}
BENCHMARK(BM_GetMbuf)->Arg(1)->Arg(256);

}  // namespace
}  // namespace zumet::vorn::tcpstack
