// The network layer's per-thread hot calls over the real transport, each beside the raw
// operation it wraps, measured in the same run. The process starts the network once (GlobalInit
// over POSIX TCP on 198.18.0.1, one I/O thread, a 64 MiB proxy region) and the benchmark thread
// joins it (ThreadLocalInit); nothing is connected, so every poll finds no work.
//
// BM_EmptyPoll: PollCompletion of the I/O thread (perf points, the transport's poll, due timers,
// returned buffers), per call; target under 200 ns. BM_TransportPoll: the transport's own poll
// through TransportInterface, the reference. The time column is the time per call (pair).
// BM_HeadPoolTakeGiveBack: GetMem(124) and ReturnMem of the thread's head pool, per pair;
// target under 30 ns. BM_MallocFree: malloc(124) and free, the reference.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "network/global_init.h"
#include "network/interface.h"
#include "network/mempool/block_pool.h"
#include "network/thread_init.h"
#include "vorn_log.h"

namespace zumet::vorn::network {
namespace {

constexpr int kBudget = 64;
constexpr int32_t kHeaderBytes = 124;  // a chunk I/O request's header buffer

// Starts the network and joins the calling thread once; false (with the reason set on `state`)
// when it cannot run here.
bool Started(benchmark::State& state) {
    static const common::Error start = [] {
        // As a configured process runs: the pools' per-call debug lines are not formatted.
        Logger::SetCoreSeverityLvl(severity_level::info);
        InitNetOption option;
        option.data_network_addr = "198.18.0.1";
        option.data_network_type = "kernel-tcp";
        option.max_io_worker_num = 1;
        option.data_crc_method = "sample";
        option.domains = {{QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, 0, 256}};
        option.tcp_mem = 64 << 20;
        if (common::Error error = GlobalInit(option); error.Code() != 0) {
            return error;
        }
        return ThreadLocalInit({GetTlsSubQueueId(), {QX_SERVICE_CLIENT}});
    }();
    if (start.Code() != 0) {
        state.SkipWithError("network start-up failed (run in the sandbox)");
        return false;
    }
    return true;
}

void BM_EmptyPoll(benchmark::State& state) {
    if (!Started(state)) {
        return;
    }
    const auto sub_queue = static_cast<uint16_t>(GetTlsSubQueueId());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            PollCompletion(sub_queue, QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, kBudget));
    }
}
BENCHMARK(BM_EmptyPoll);

void BM_TransportPoll(benchmark::State& state) {
    if (!Started(state)) {
        return;
    }
    const auto sub_queue = static_cast<uint16_t>(GetTlsSubQueueId());
    TransportInterface* transport = TransportInterface::Get();
    for (auto _ : state) {
        benchmark::DoNotOptimize(transport->PollCompletion(sub_queue, QX_SERVICE_CLIENT,
                                                           QX_CHANNEL_PRIORITY_NORMAL, kBudget));
    }
}
BENCHMARK(BM_TransportPoll);

void BM_HeadPoolTakeGiveBack(benchmark::State& state) {
    if (!Started(state)) {
        return;
    }
    mempool::BlockPool& pool = mempool::GetHeadPool();
    void* addr = nullptr;
    int32_t len = 0;
    for (auto _ : state) {
        pool.GetMem(kHeaderBytes, &addr, &len);
        benchmark::DoNotOptimize(addr);
        pool.ReturnMem(addr);
    }
}
BENCHMARK(BM_HeadPoolTakeGiveBack);

void BM_MallocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* addr = std::malloc(kHeaderBytes);
        benchmark::DoNotOptimize(addr);
        std::free(addr);
    }
}
BENCHMARK(BM_MallocFree);

}  // namespace
}  // namespace zumet::vorn::network
