// How close vorn_cc's appends come to what the machine's loopback TCP can carry, in one run:
//   BM_RawTcpPump:          one 127.0.0.1 connection, 1 MiB writes, a reader that discards:
//                           the reference bandwidth (MB_per_s);
//   BM_VornCcAppend/<size>: vorn_cc's bench_write loop (one append in flight, --length=<size>)
//                           against an in-process loopback cluster, a pool of 3 replicas, chunk
//                           I/O over RPC: payload MB_per_s, calls_per_s, p50_us and p99_us, and
//                           x3_vs_pump, the bytes sent to the replicas (payload x 3) per second
//                           over the pump's bandwidth.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/description_parser.h"
#include "cluster/test_cluster.h"
#include "common/crc32c.h"
#include "common/perf_clock.h"
#include "rpc/latency_recorder.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tools/store_tools/bench.h"
#include "tools/store_tools/tool_args.h"
#include "tools/store_tools/vorn_cc_flags.h"
#include "vorn_log.h"

namespace zumet::vorn::store {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPumpWrite = 1 << 20;
constexpr uint64_t kPumpBytes = 1ULL << 30;
constexpr uint32_t kChunkSize = 4 << 20;
constexpr uint64_t kAppendBytes = 128ULL << 20;  // payload per append case (x3 in the cluster)

double& PumpMegabytesPerSecond() {
    static double reference = 0;
    return reference;
}

// ---- the reference: a plain socket pump ----

void BM_RawTcpPump(benchmark::State& state) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no loopback listener");
        return;
    }
    double seconds = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        std::thread reader([listener] {
            const int fd = accept(listener, nullptr, nullptr);
            std::vector<char> sink(kPumpWrite);
            while (read(fd, sink.data(), sink.size()) > 0) {
            }
            close(fd);
        });
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        const std::string block(kPumpWrite, 'p');
        const auto start = Clock::now();
        for (uint64_t sent = 0; sent < kPumpBytes;) {
            const ssize_t n = write(fd, block.data(), block.size());
            if (n <= 0) {
                break;
            }
            sent += static_cast<uint64_t>(n);
        }
        close(fd);
        reader.join();  // every byte has been read
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        bytes += kPumpBytes;
    }
    close(listener);
    PumpMegabytesPerSecond() = static_cast<double>(bytes) / seconds / 1e6;
    state.counters["MB_per_s"] = PumpMegabytesPerSecond();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// ---- vorn_cc's appends ----

constexpr char kCluster[] = R"(
wwn vorn-tool-bench
master 127.0.0.1:0 leader
server cs0 127.0.0.1:0
server cs1 127.0.0.1:0
server cs2 127.0.0.1:0
disk 1,2 cs0
disk 3,4 cs1
disk 5,6 cs2
pool 1 replicated 3 pgs=4 name=rep3 chunk_size=4M
)";

void BM_VornCcAppend(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    Logger::SetCoreSeverityLvl(severity_level::error);
    common::crc32_init();
    common::PerfClock::Init();
    testcluster::ClusterDescription description;
    std::string error;
    if (!testcluster::ParseClusterDescription(kCluster, &description, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::unique_ptr<testcluster::TestCluster> cluster =
        testcluster::TestCluster::Start(description, &error);
    if (cluster == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The tool's own start-up, without a configuration file: chunk I/O over RPC to this cluster.
    cc::ChunkClientOptions* options = cc::ChunkClientOptions::GetInstance();
    options->use_brpc = true;
    options->cm_addr_list = cluster->master_addresses();

    const uint64_t appends_per_chunk = kChunkSize / size;
    FLAGS_pool_id = 1;
    FLAGS_chunk_num = std::max<uint64_t>(1, kAppendBytes / size / appends_per_chunk);
    rpc::LatencyRecorder recorder;
    Args args;
    args.type = "bench_write";
    args.length = size;
    args.pool_id = 1;
    args.recorder = &recorder;

    for (auto _ : state) {
        cc::ChunkClient client;
        cc::PoolInfo info;
        if (client.Init() != 0 || client.OpenPool(1, &info) != 0) {
            state.SkipWithError("the chunk client does not start");
            return;
        }
        const auto start = Clock::now();
        const int ret = do_bench_write(&client, &args, info);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        if (ret != 0) {
            state.SkipWithError(("bench_write failed: " + std::to_string(ret)).c_str());
            return;
        }
        const double calls = static_cast<double>(recorder.count());
        const double megabytes_per_s = calls * size / elapsed / 1e6;
        state.counters["calls_per_s"] = calls / elapsed;
        state.counters["MB_per_s"] = megabytes_per_s;
        state.counters["p50_us"] = static_cast<double>(recorder.latency_percentile(0.5, 600));
        state.counters["p99_us"] = static_cast<double>(recorder.latency_percentile(0.99, 600));
        if (PumpMegabytesPerSecond() > 0) {
            state.counters["x3_vs_pump"] = 3 * megabytes_per_s / PumpMegabytesPerSecond();
        }
    }
}

BENCHMARK(BM_RawTcpPump)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VornCcAppend)
    ->Arg(1 << 20)
    ->Arg(4096)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zumet::vorn::store
