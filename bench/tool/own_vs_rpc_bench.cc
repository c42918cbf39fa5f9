// The chunk client's two roads for chunk I/O side by side on the sandbox's veth pair, in one run:
//   BM_RawTcpPump:  one TCP connection 198.18.0.1 -> 198.18.0.2, 1 MiB writes to a reader that
//                   discards: the reference bandwidth (MB_per_s);
//   BM_Append/road:<0 RPC, 1 own>/size:<bytes>:
//                   appends of <size> to chunks of a 3-replica pool, one in flight, from one
//                   chunk client of this process against vorn_testcluster in a process of its
//                   own (its chunk servers serve RPC on 127.0.0.1 and the own protocol on
//                   198.18.0.2; this process's network layer sits on 198.18.0.1, kernel TCP);
//   BM_Read/road:<0 RPC, 1 own>/size:4096:
//                   reads of 4 KiB at random offsets of chunks written before, one in flight.
// Counters: MB_per_s (payload), calls_per_s, p50_us and p99_us; on the own road own_vs_rpc (its
// calls/s over the RPC case's of the same size, measured earlier in this run); for appends
// x3_vs_pump (the bytes sent to the replicas, payload x 3, per second over the pump's bandwidth).
//
// Runs in the sandbox (scripts/sandbox.sh: veth pair, private /etc/vorn, where the cluster writes
// the client's vorn.conf). CPUs as cluster_process.h says.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cluster/own_protocol_endpoint.h"
#include "common/buffer/ioslice.h"
#include "common/crc32c.h"
#include "common/perf_clock.h"
#include "network/thread_init.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tool/cluster_process.h"
#include "tool/tcp_pump.h"
#include "vorn_log.h"

namespace zumet::vorn::store {
namespace {

using bench::ClusterProcess;
using bench::PinClient;
using Clock = std::chrono::steady_clock;

constexpr char kClientAddress[] = "198.18.0.1";
constexpr char kServerAddress[] = "198.18.0.2";
constexpr uint16_t kPumpPort = 9499;
constexpr uint64_t kPool = 1;
constexpr uint32_t kChunkSize = 4 << 20;
constexpr uint64_t kBytesPerCase = 128ULL << 20;
constexpr uint64_t kMaxCallsPerCase = 10000;
constexpr int kRpcRoad = 0;

// The cluster's chunk servers keep at most 512 MiB of shards each: all that one run writes, so
// that the reads find every chunk.
constexpr char kCluster[] = R"(
wwn vorn-own-vs-rpc-bench
chunk_server_memory 512M
master 127.0.0.1:0 leader
server cs0 127.0.0.1:0 data=198.18.0.2:9480
server cs1 127.0.0.1:0 data=198.18.0.2:9481
server cs2 127.0.0.1:0 data=198.18.0.2:9482
disk 1 cs0
disk 2 cs1
disk 3 cs2
pool 1 replicated 3 pgs=8 name=rep3 chunk_size=4M
)";

double& PumpMegabytesPerSecond() {
    static double reference = 0;
    return reference;
}

// calls/s of the RPC cases, by (kind, size): 0 append, 1 read.
std::map<std::pair<int, int64_t>, double>& RpcCallsPerSecond() {
    static std::map<std::pair<int, int64_t>, double> measured;
    return measured;
}

// The cluster and the chunk client library, started once for every case. The network layer
// reads the vorn.conf the cluster wrote into /etc/vorn.
ClusterProcess* Started(std::string* error) {
    static std::unique_ptr<ClusterProcess> cluster;
    static bool tried = false;
    if (!tried) {
        tried = true;
        cluster = ClusterProcess::Start(kCluster, "/etc/vorn", error);
        if (cluster != nullptr) {
            cc::ChunkClientOptions::GetInstance()->use_brpc = false;
            if (cc::ChunkClient::GlobalInit(1) != 0) {
                *error = "the chunk client library did not start";
                cluster.reset();
            } else {
                // Measured warm, as the cluster is: the own road's first walk over this
                // process's transport region would otherwise zero its pages inside the
                // measured calls.
                testcluster::FaultInTransportRegion();
            }
        }
    }
    return cluster.get();
}

// The engine of one road on the benchmark thread. Engines of one thread replace each other as
// the thread's engine, so only one is kept at a time.
cc::ChunkClient* ClientOf(int road) {
    static std::unique_ptr<cc::ChunkClient> client;
    static int current = -1;
    if (current != road) {
        client.reset();
        client =
            road == kRpcRoad
                ? std::make_unique<cc::ChunkClient>(true)
                : std::make_unique<cc::ChunkClient>(static_cast<int>(network::GetTlsSubQueueId()));
        cc::PoolInfo info;
        if (client->Init() != 0 || client->OpenPool(kPool, &info) != 0) {
            client.reset();
            current = -1;
            return nullptr;
        }
        current = road;
    }
    return client.get();
}

void BM_RawTcpPump(benchmark::State& state) {
    PumpMegabytesPerSecond() =
        bench::RunTcpPump(state, bench::PumpAddresses{kServerAddress, kPumpPort, kClientAddress});
}

// Percentile `p` (0..1) of sorted nanoseconds, in microseconds.
double PercentileUs(const std::vector<uint64_t>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
    return static_cast<double>(sorted[at]) / 1e3;
}

void Report(benchmark::State& state, int kind, int road, uint64_t size, double seconds,
            std::vector<uint64_t>* latencies_ns) {
    std::sort(latencies_ns->begin(), latencies_ns->end());
    const double calls = static_cast<double>(latencies_ns->size()) / seconds;
    state.counters["calls_per_s"] = calls;
    state.counters["MB_per_s"] = calls * static_cast<double>(size) / 1e6;
    state.counters["p50_us"] = PercentileUs(*latencies_ns, 0.50);
    state.counters["p99_us"] = PercentileUs(*latencies_ns, 0.99);
    const std::pair<int, int64_t> key{kind, static_cast<int64_t>(size)};
    if (road == kRpcRoad) {
        RpcCallsPerSecond()[key] = calls;
    } else if (RpcCallsPerSecond().count(key) != 0) {
        state.counters["own_vs_rpc"] = calls / RpcCallsPerSecond()[key];
    }
    if (kind == 0 && PumpMegabytesPerSecond() > 0) {
        state.counters["x3_vs_pump"] =
            3 * calls * static_cast<double>(size) / 1e6 / PumpMegabytesPerSecond();
    }
}

// Chunks written by the append cases, read back by the read cases.
std::vector<uint64_t>& WrittenChunks() {
    static std::vector<uint64_t> chunks;
    return chunks;
}

void BM_Append(benchmark::State& state) {
    const int road = static_cast<int>(state.range(0));
    const auto size = static_cast<uint32_t>(state.range(1));
    Logger::SetCoreSeverityLvl(severity_level::error);
    common::crc32_init();
    common::PerfClock::Init();
    PinClient();
    std::string error;
    if (Started(&error) == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    cc::ChunkClient* client = ClientOf(road);
    if (client == nullptr) {
        state.SkipWithError("the chunk client did not start");
        return;
    }
    common::IOSlice data;
    data.append(std::string(size, 'a'));
    common::IOSlice meta;
    meta.append(std::string(size / 64, 'm'));
    // A road's first append opens its connections to the three replicas: done before the clock
    // starts, on a chunk of its own, so that one set-up does not weigh on a case of few calls.
    std::vector<uint64_t> warm_up_chunk;
    uint32_t warm_up_length = 0;
    if (client->AllocChunk(kPool, 1, &warm_up_chunk) != 0 || warm_up_chunk.empty() ||
        client->AppendChunk(warm_up_chunk[0], data, meta, &warm_up_length) != 0) {
        state.SkipWithError("the warm-up append failed");
        return;
    }
    const uint64_t calls = std::min(kBytesPerCase / size, kMaxCallsPerCase);
    std::vector<uint64_t> latencies;
    latencies.reserve(calls);
    int failures = 0;
    double seconds = 0;
    for (auto _ : state) {
        uint64_t chunk = 0;
        uint32_t length = kChunkSize;
        const auto start = Clock::now();
        for (uint64_t i = 0; i < calls; ++i) {
            if (length + size > kChunkSize) {
                std::vector<uint64_t> ids;
                if (client->AllocChunk(kPool, 1, &ids) != 0 || ids.empty()) {
                    ++failures;
                    break;
                }
                chunk = ids[0];
                WrittenChunks().push_back(chunk);
                length = 0;
            }
            const auto call_start = Clock::now();
            if (client->AppendChunk(chunk, data, meta, &length) != 0) {
                ++failures;
                length = kChunkSize;  // take a fresh chunk
                continue;
            }
            latencies.push_back(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - call_start)
                    .count()));
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
    }
    if (failures != 0) {
        state.SkipWithError(("appends failed: " + std::to_string(failures)).c_str());
        return;
    }
    Report(state, 0, road, size, seconds, &latencies);
}

void BM_Read(benchmark::State& state) {
    const int road = static_cast<int>(state.range(0));
    const auto size = static_cast<uint32_t>(state.range(1));
    std::string error;
    if (Started(&error) == nullptr || WrittenChunks().empty()) {
        state.SkipWithError("no chunks written (the append cases run first)");
        return;
    }
    cc::ChunkClient* client = ClientOf(road);
    if (client == nullptr) {
        state.SkipWithError("the chunk client did not start");
        return;
    }
    // The first chunk of the 1 MiB cases is full; reads land anywhere in it.
    const uint64_t chunk = WrittenChunks().front();
    std::mt19937 random(7);
    const uint64_t calls = std::min(kBytesPerCase / size, kMaxCallsPerCase);
    std::vector<uint64_t> latencies;
    latencies.reserve(calls);
    int failures = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (uint64_t i = 0; i < calls; ++i) {
            const uint32_t offset = (random() % (kChunkSize / size)) * size;
            common::IOSlice out;
            common::IOSlice out_meta;
            const auto call_start = Clock::now();
            if (client->ReadChunk(chunk, offset, size, false, &out, &out_meta) != 0 ||
                out.size() != size) {
                ++failures;
                continue;
            }
            latencies.push_back(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - call_start)
                    .count()));
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
    }
    if (failures != 0) {
        state.SkipWithError(("reads failed: " + std::to_string(failures)).c_str());
        return;
    }
    Report(state, 1, road, size, seconds, &latencies);
}

BENCHMARK(BM_RawTcpPump)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
// Every RPC case first: the own road's ratios need the RPC figures, and the thread's engine is
// replaced once only (an own-protocol engine closing its connections just before another opens
// them would find them still closing).
#define VORN_ROAD_CASES(road)            \
    BENCHMARK(BM_Append)                 \
        ->ArgNames({"road", "size"})     \
        ->Args({road, 1 << 20})          \
        ->Args({road, 4096})             \
        ->Iterations(1)                  \
        ->UseManualTime()                \
        ->Unit(benchmark::kMillisecond); \
    BENCHMARK(BM_Read)                   \
        ->ArgNames({"road", "size"})     \
        ->Args({road, 4096})             \
        ->Iterations(1)                  \
        ->UseManualTime()                \
        ->Unit(benchmark::kMillisecond)
VORN_ROAD_CASES(0);
VORN_ROAD_CASES(1);

}  // namespace
}  // namespace zumet::vorn::store
