// The data path's fixed costs, against an empty function call of the same count, in one run.
//
// A context with one client worker and one connection over a null transport in the POSIX TCP
// slot: its post_send accepts at once and its two pollers find nothing, so what is measured is
// the core's own path.
// BM_SendMessage: SendMessage of one message (handle and worker checks, the load balancer's
// selection, flow control's check, the send record, the PRE_SEND hook point and post_send).
// BM_EmptyPoll: PollCompletion that finds nothing (domain lookup, the scheduling policy's two
// pollers with the hook points around each, the quiescent state).
// Each reports `path_ns` and `call_ns` (a call of an empty function that takes the same
// arguments) per call; target: path_ns under 100.
#include <benchmark/benchmark.h>

#include <chrono>

#include "network/transport/api_lock.h"
#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/load_balancer.h"
#include "network/transport/tcp/tcp_channel_set.h"
#include "network/transport/transport.h"
#include "transport/null_connection.h"

namespace zumet::vorn::network {
namespace {

using Clock = std::chrono::steady_clock;

using bench_support::g_channel;
using bench_support::NullConnection;

__attribute__((noinline)) int EmptySend(unsigned long conn, unsigned short worker, BufVectorT* msgs,
                                        int num, Mode* mode, void* user_ctx, int* sent) {
    benchmark::DoNotOptimize(conn);
    benchmark::DoNotOptimize(worker);
    benchmark::DoNotOptimize(msgs);
    benchmark::DoNotOptimize(num);
    benchmark::DoNotOptimize(mode);
    benchmark::DoNotOptimize(user_ctx);
    benchmark::DoNotOptimize(sent);
    return 0;
}

__attribute__((noinline)) int EmptyPoll(unsigned short worker, unsigned char service_type,
                                        unsigned char priority, int budget) {
    benchmark::DoNotOptimize(worker);
    benchmark::DoNotOptimize(service_type);
    benchmark::DoNotOptimize(priority);
    benchmark::DoNotOptimize(budget);
    return 0;
}

template <typename Call>
double NsPerCall(uint64_t calls, Call call) {
    const auto start = Clock::now();
    for (uint64_t i = 0; i < calls; ++i) {
        benchmark::DoNotOptimize(call());
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
           static_cast<double>(calls);
}

// Times `path` and `empty` over the same count, warm, and reports both.
template <typename Path, typename Empty>
void Compare(benchmark::State& state, Path path, Empty empty) {
    constexpr uint64_t kCalls = 2000000;
    NsPerCall(kCalls / 10, path);
    NsPerCall(kCalls / 10, empty);
    double path_ns = 0;
    double call_ns = 0;
    for (auto _ : state) {
        path_ns = NsPerCall(kCalls, path);
        call_ns = NsPerCall(kCalls, empty);
    }
    state.counters["path_ns"] = path_ns;
    state.counters["call_ns"] = call_ns;
}

void BM_SendMessage(benchmark::State& state) {
    NullConnection connection;
    if (!connection.ok()) {
        state.SkipWithError("no context");
        return;
    }
    Mode mode{1, QX_CHANNEL_PRIORITY_NORMAL, 0};
    int sent = 0;
    const unsigned long conn = connection.conn();
    BufVectorT* message = connection.message();
    Compare(
        state, [&] { return SendMessage(conn, 0, message, 1, &mode, nullptr, &sent); },
        [&] { return EmptySend(conn, 0, message, 1, &mode, nullptr, &sent); });
}
BENCHMARK(BM_SendMessage)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_EmptyPoll(benchmark::State& state) {
    NullConnection connection;
    if (!connection.ok()) {
        state.SkipWithError("no context");
        return;
    }
    Compare(
        state, [] { return PollCompletion(0, QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, 64); },
        [] { return EmptyPoll(0, QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, 64); });
}
BENCHMARK(BM_EmptyPoll)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zumet::vorn::network
