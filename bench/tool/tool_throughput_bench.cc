// How close vorn_cc's appends come to what the machine's loopback TCP can carry, in one run, with
// the cluster in a process of its own so that what is measured is the client:
//   BM_RawTcpPump:   one 127.0.0.1 connection, 1 MiB writes from a client CPU to a reader on a
//                    cluster CPU that discards: the reference bandwidth (MB_per_s);
//   BM_VornCcAppend/pool:<id>/size:<bytes>/threads:<n>:
//                    vorn_cc's bench_write loop (each thread a chunk client of its own with one
//                    append in flight, --length=<size>, full chunks sealed) against a loopback
//                    cluster run by vorn_testcluster, chunk I/O over RPC. Pool 1 keeps 3
//                    replicas, pool 2 is erasure-coded 4+2; every shard of a chunk lies on a
//                    chunk server of its own.
// Each worker's chunk client starts (Init, OpenPool) and runs one unmeasured bench_write pass
// over a single chunk before the measured span, which holds a whole second bench_write pass
// (data built, chunks allocated, appends and seals) for every worker together.
// Counters: MB_per_s (payload appended), calls_per_s, mean_us, p50_us and p99_us (append
// latency), append_share (the part of the span the workers spent waiting for appends, the rest
// being seals, allocation and the loop itself), client_cpu_ms_per_MiB (this process's user and
// system CPU time per MiB appended, over the measured span; a worker's wait for its append
// polls, so this counts the wait as well), startup_ms (the chunk clients' start-up and warm-up
// pass, not measured otherwise), for pool 1
// x3_vs_pump (the bytes sent to the replicas, payload x 3, per second over the pump's
// bandwidth), and for more than one thread vs_1_thread (MB_per_s over the same pool's and
// size's one-thread case, measured earlier in this run).
//
// CPUs as cluster_process.h says: the client (this process, every thread) on one half of the
// CPUs, the cluster on the other. The cluster's chunk servers keep at most 64 MiB of shards each
// (the oldest sealed shards are dropped), so that long runs do not exhaust memory and every append
// lands in memory the server has written before.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/crc32c.h"
#include "common/perf_clock.h"
#include "rpc/latency_recorder.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tool/cluster_process.h"
#include "tool/tcp_pump.h"
#include "tools/store_tools/bench.h"
#include "tools/store_tools/tool_args.h"
#include "tools/store_tools/vorn_cc_flags.h"
#include "vorn_log.h"

namespace zumet::vorn::store {
namespace {

using bench::ClusterProcess;
using bench::PinClient;

using Clock = std::chrono::steady_clock;

constexpr uint32_t kChunkSize = 4 << 20;
// Payload per thread: 128 MiB, or 8192 appends of small sizes.
constexpr uint64_t kAppendBytesPerThread = 128ULL << 20;
constexpr uint64_t kMaxAppendsPerThread = 8192;
constexpr int kReplicatedPool = 1;
constexpr int kCodedPool = 2;

constexpr char kCluster[] = R"(
wwn vorn-tool-bench
chunk_server_memory 64M
master 127.0.0.1:0 leader
server cs0 127.0.0.1:0
server cs1 127.0.0.1:0
server cs2 127.0.0.1:0
server cs3 127.0.0.1:0
server cs4 127.0.0.1:0
server cs5 127.0.0.1:0
disk 1 cs0
disk 2 cs1
disk 3 cs2
disk 4 cs3
disk 5 cs4
disk 6 cs5
pool 1 replicated 3 pgs=8 name=rep3 chunk_size=4M
pool 2 ec 4+2 unit=4K pgs=8 name=ec42 chunk_size=4M
)";

ClusterProcess* SharedCluster(std::string* error) {
    static std::unique_ptr<ClusterProcess> cluster = ClusterProcess::Start(kCluster, "", error);
    return cluster.get();
}

// ---- the reference: a plain socket pump ----

double& PumpMegabytesPerSecond() {
    static double reference = 0;
    return reference;
}

void BM_RawTcpPump(benchmark::State& state) {
    PumpMegabytesPerSecond() = bench::RunTcpPump(state, bench::PumpAddresses{"127.0.0.1", 0, ""});
}

// ---- vorn_cc's appends ----

// MB/s of the one-thread cases, by (pool, size).
std::map<std::pair<int64_t, int64_t>, double>& OneThreadMegabytesPerSecond() {
    static std::map<std::pair<int64_t, int64_t>, double> measured;
    return measured;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One bench_write worker as vorn_cc runs it: its own chunk client, chunks of its own. Before
// the measured span the worker starts its chunk client and warms it with one bench_write pass
// over a single chunk (FLAGS_chunk_num is 1 until `started` has been counted down) that feeds no
// recorder: the pass opens the connections to the chunk servers and faults in the memory the
// data buffers and the runtime's blocks come from, so that the measured pass holds steady-state
// appends, not first-use costs. It then counts `started` down (also when anything failed) and
// appends once `go` has been counted down.
void AppendWorker(Args* args, std::latch* started, std::latch* go, int* result) {
    cc::ChunkClient client(static_cast<int>(args->index));
    cc::PoolInfo info;
    *result = client.Init();
    if (*result == 0) {
        *result = client.OpenPool(args->pool_id, &info);
    }
    if (*result == 0) {
        Args warm_up = *args;
        warm_up.recorder = nullptr;
        *result = do_bench_write(&client, &warm_up, info);
    }
    started->count_down();
    go->wait();
    if (*result == 0) {
        *result = do_bench_write(&client, args, info);
    }
}

void BM_VornCcAppend(benchmark::State& state) {
    const auto pool = static_cast<uint32_t>(state.range(0));
    const auto size = static_cast<uint32_t>(state.range(1));
    const auto threads = static_cast<uint32_t>(state.range(2));
    Logger::SetCoreSeverityLvl(severity_level::error);
    common::crc32_init();
    common::PerfClock::Init();
    PinClient();
    std::string error;
    ClusterProcess* cluster = SharedCluster(&error);
    if (cluster == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The tool's own start-up, without a configuration file: chunk I/O over RPC to this cluster.
    cc::ChunkClientOptions* options = cc::ChunkClientOptions::GetInstance();
    options->use_brpc = true;
    options->cm_addr_list = cluster->masters();

    const uint64_t appends_per_chunk = kChunkSize / size;
    FLAGS_pool_id = pool;
    const uint64_t appends = std::min(kAppendBytesPerThread / size, kMaxAppendsPerThread);
    const uint64_t measured_chunks = std::max<uint64_t>(1, appends / appends_per_chunk);
    rpc::LatencyRecorder recorder;
    std::vector<Args> args(threads);
    for (uint32_t i = 0; i < threads; ++i) {
        args[i].type = "bench_write";
        args[i].length = size;
        args[i].pool_id = pool;
        args[i].index = i;
        args[i].recorder = &recorder;
    }

    for (auto _ : state) {
        std::vector<int> results(threads, 0);
        std::latch started(threads);
        std::latch go(1);
        FLAGS_chunk_num = 1;  // the warm-up pass
        const auto startup_begin = Clock::now();
        std::vector<std::thread> workers;
        for (uint32_t i = 0; i < threads; ++i) {
            workers.emplace_back(AppendWorker, &args[i], &started, &go, &results[i]);
        }
        started.wait();
        FLAGS_chunk_num = measured_chunks;
        const double cpu_before = CpuSeconds();
        const auto start = Clock::now();
        go.count_down();
        for (std::thread& worker : workers) {
            worker.join();
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = CpuSeconds() - cpu_before;
        state.SetIterationTime(elapsed);
        for (int result : results) {
            if (result != 0) {
                state.SkipWithError(("bench_write failed: " + std::to_string(result)).c_str());
                return;
            }
        }
        // The recorder answers percentiles over whole seconds: let the last one close.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const double calls = static_cast<double>(recorder.count());
        const double megabytes_per_s = calls * size / elapsed / 1e6;
        state.counters["startup_ms"] =
            std::chrono::duration<double, std::milli>(start - startup_begin).count();
        state.counters["calls_per_s"] = calls / elapsed;
        state.counters["MB_per_s"] = megabytes_per_s;
        const double mean_us = static_cast<double>(recorder.latency(600));
        state.counters["mean_us"] = mean_us;
        state.counters["append_share"] = calls * mean_us / 1e6 / threads / elapsed;
        state.counters["p50_us"] = static_cast<double>(recorder.latency_percentile(0.5, 600));
        state.counters["p99_us"] = static_cast<double>(recorder.latency_percentile(0.99, 600));
        state.counters["client_cpu_ms_per_MiB"] = cpu * 1e3 / (calls * size / (1 << 20));
        if (pool == kReplicatedPool && PumpMegabytesPerSecond() > 0) {
            state.counters["x3_vs_pump"] = 3 * megabytes_per_s / PumpMegabytesPerSecond();
        }
        const auto key = std::make_pair(state.range(0), state.range(1));
        if (threads == 1) {
            OneThreadMegabytesPerSecond()[key] = megabytes_per_s;
        } else if (auto it = OneThreadMegabytesPerSecond().find(key);
                   it != OneThreadMegabytesPerSecond().end()) {
            state.counters["vs_1_thread"] = megabytes_per_s / it->second;
        }
    }
}

BENCHMARK(BM_RawTcpPump)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VornCcAppend)
    ->ArgNames({"pool", "size", "threads"})
    ->Args({kReplicatedPool, 1 << 20, 1})
    ->Args({kReplicatedPool, 4096, 1})
    ->Args({kCodedPool, 1 << 20, 1})
    ->Args({kCodedPool, 1 << 20, 4})
    ->Args({kCodedPool, 4096, 1})
    ->Args({kCodedPool, 4096, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zumet::vorn::store
