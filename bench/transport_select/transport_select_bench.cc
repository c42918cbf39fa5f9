// Channel selection on the send path, against references measured in the same run.
//
// BM_SendMessageSelect: SendMessage of one message over a TCP endpoint of a null transport (its
// post_send accepts at once) in the POSIX TCP slot, through the load balancer: the endpoint's
// main table and the channel set of (worker 0, remote worker 0) holding one channel. The
// reference is the same SendMessage with the context's balancer replaced by one that hands every
// send the endpoint's one channel without any table (the stand-in balancer the load balancer
// replaced). Reports `path_ns`, `one_channel_ns` and `ratio` (target: at most 1.5).
// BM_SelectChannel/<mode>: qx_tcp_select_channel over a set of two devices with four channels
// each, forced to the mode; reports `select_ns` per call.
#include <benchmark/benchmark.h>

#include <array>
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

// The reference balancer: the connected endpoint's one channel, no table.
qx_channel_t* OneChannel(qx_ctx_t*, qx_worker_t*, qx_ep_t* ep, qx_tx_wr_t*, BufVectorT*, Mode*) {
    return ep->state.load(std::memory_order_acquire) == QX_EP_STATE_CONNECTED ? &g_channel
                                                                              : nullptr;
}
constexpr qx_lb_policy_t kOneChannel = [] {
    qx_lb_policy_t policy{};
    policy.select_channel = &OneChannel;
    return policy;
}();

template <typename Call>
double NsPerCall(uint64_t calls, Call call) {
    const auto start = Clock::now();
    for (uint64_t i = 0; i < calls; ++i) {
        benchmark::DoNotOptimize(call());
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
           static_cast<double>(calls);
}

void BM_SendMessageSelect(benchmark::State& state) {
    NullConnection connection;
    if (!connection.ok()) {
        state.SkipWithError("no context");
        return;
    }
    constexpr uint64_t kCalls = 2000000;
    qx_ctx_t* ctx = get_qx_ctx();
    const qx_lb_policy_t* balancer = ctx->lb;
    Mode mode{1, QX_CHANNEL_PRIORITY_NORMAL, 0};
    int sent = 0;
    const unsigned long conn = connection.conn();
    BufVectorT* message = connection.message();
    auto send = [&] { return SendMessage(conn, 0, message, 1, &mode, nullptr, &sent); };
    double path_ns = 0;
    double one_ns = 0;
    for (auto _ : state) {
        ctx->lb = balancer;
        NsPerCall(kCalls / 10, send);
        path_ns = NsPerCall(kCalls, send);
        ctx->lb = &kOneChannel;  // no control entry runs meanwhile: the test thread alone sends
        NsPerCall(kCalls / 10, send);
        one_ns = NsPerCall(kCalls, send);
    }
    ctx->lb = balancer;
    state.counters["path_ns"] = path_ns;
    state.counters["one_channel_ns"] = one_ns;
    state.counters["ratio"] = one_ns > 0 ? path_ns / one_ns : 0;
}
BENCHMARK(BM_SendMessageSelect)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SelectChannel(benchmark::State& state) {
    qx_ep_t ep{};
    qx_lb_ep_priv_t priv{};
    qx_tcp_ch_table_t* table = qx_tcp_ch_table_alloc();
    priv.main = table;
    ep.transport_type = QX_TRANSPORT_TYPE_POSIX_TCP;
    ep.lb_priv = &priv;
    std::array<qx_channel_t, 8> channels{};
    for (size_t i = 0; i < channels.size(); ++i) {
        qx_tcp_ch_set_add(&ep, &channels[i], {1, 0, 0, static_cast<uint8_t>(i % 2)});
    }
    qx_tcp_ch_set_t* set = qx_tcp_ch_set_of(table, 0, 0);
    set->mode = static_cast<uint32_t>(state.range(0));
    constexpr uint64_t kCalls = 10000000;
    double select_ns = 0;
    for (auto _ : state) {
        select_ns = NsPerCall(kCalls, [set] { return qx_tcp_select_channel(set); });
    }
    state.counters["select_ns"] = select_ns;
    qx_tcp_ch_table_free(table);
}
BENCHMARK(BM_SelectChannel)
    ->Arg(QX_TCP_SEL_SINGLE)
    ->Arg(QX_TCP_SEL_DEV_RR)
    ->Arg(QX_TCP_SEL_CH_RR)
    ->Arg(QX_TCP_SEL_DEV_CH_RR)
    ->Arg(QX_TCP_SEL_FIRST_LIVE)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zumet::vorn::network
