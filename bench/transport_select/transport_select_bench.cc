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

namespace zumet::vorn::network {
namespace {

using Clock = std::chrono::steady_clock;

qx_channel_t g_channel{};

int NullPostSend(qx_ctx_t*, qx_worker_t*, qx_channel_t*, qx_tx_wr_t*, BufVectorT*, Mode*) {
    return 0;
}
qx_channel_t* NullCreateChannel(qx_ctx_t* ctx, qx_dev_t*, qx_ep_t* ep, uint8_t domain, uint8_t) {
    g_channel.ep = ep;
    g_channel.domain = domain;
    g_channel.main = 1;
    g_channel.transport = ctx->transports[QX_TRANSPORT_TYPE_POSIX_TCP];
    g_channel.state.store(QX_CHANNEL_STATE_CONNECTED);
    return qx_tcp_ch_set_add(ep, &g_channel, {1, 0, 0, 0}) == 0 ? &g_channel : nullptr;
}
qx_channel_t* SetSelect(void* set, qx_worker_t*) {
    return qx_tcp_select_channel(set);
}
int NullInit(qx_ctx_t*) {
    return 0;
}
int NullWorkerStart(qx_worker_t*, WorkerInitOptions*) {
    return 0;
}
int NullPoller(qx_ctx_t*, qx_worker_t*, uint8_t, void*, uint32_t) {
    return 0;
}

constexpr qx_transport_t kNull = [] {
    qx_transport_t descriptor{};
    descriptor.type = QX_TRANSPORT_TYPE_POSIX_TCP;
    descriptor.post_send = &NullPostSend;
    descriptor.create_channel = &NullCreateChannel;
    descriptor.select_channel = &SetSelect;
    descriptor.init_ctx = &NullInit;
    descriptor.worker_start = &NullWorkerStart;
    return descriptor;
}();
constexpr qx_transport_pollers_t kNullPollers{2, {&NullPoller, &NullPoller}, nullptr};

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

// The context, the worker and the connection for the benchmark's life.
class NullConnection {
  public:
    NullConnection() {
        qx_transport_override(QX_TRANSPORT_TYPE_POSIX_TCP, &kNull, &kNullPollers);
        SetNetLogLevels(QX_LOG_WARNING);
        InitOptions options{};
        options.worker_num = 1;
        options.domain_num = 1;
        options.domains[0] = DomainAttr{QX_CHANNEL_PRIORITY_NORMAL, 0, QX_SERVICE_CLIENT, 128};
        options.transport = QX_TRANSPORT_POSIX_TCP;
        options.ip_addr_num = 1;
        options.ip_addr[0][0] = 127;
        options.ip_addr[0][3] = 1;
        ok_ = QxInit(&options, QX_OPT_WORKER_NUM | QX_OPT_DOMAIN | QX_OPT_IP_ADDR_NUM |
                                   QX_OPT_IP_ADDR | QX_OPT_TRANSPORT) == 0;
        WorkerInitOptions worker{QX_SERVICE_CLIENT};
        ok_ = ok_ && QxWorkerInit(0, &worker) == 0;
        if (!ok_) {
            return;
        }
        qx_ctx_t* ctx = get_qx_ctx();
        qx_rpc_lock_writer();
        ep_ = qx_ep_alloc(ctx, QX_SERVICE_CLIENT);
        ep_->transport_type = QX_TRANSPORT_TYPE_POSIX_TCP;
        ep_->remote_worker_num = 1;
        ep_->state.store(QX_EP_STATE_CONNECTED);
        ep_->flags.fetch_or(QX_EP_READY);
        ok_ = ctx->lb->create_channels(ctx, ep_) == 0;
        qx_rpc_unlock_writer();
        message_ = BufVectorT{iov_, 2};
        iov_[0] = iovec{meta_, 64};
        iov_[1] = iovec{data_, sizeof(data_)};
    }
    ~NullConnection() {
        if (ep_ != nullptr) {
            qx_rpc_lock_writer();
            get_qx_ctx()->lb->destroy_channels(get_qx_ctx(), ep_);
            qx_rpc_unlock_writer();
        }
        QxExit();
        qx_ep_free(ep_);
        qx_transport_override(QX_TRANSPORT_TYPE_POSIX_TCP, nullptr);
    }
    bool ok() const { return ok_; }
    unsigned long conn() const { return ep_->conn; }
    BufVectorT* message() { return &message_; }

  private:
    bool ok_ = false;
    qx_ep_t* ep_ = nullptr;
    alignas(64) char meta_[QX_DEFAULT_META_BLOCK] = {};
    char data_[512] = {};
    iovec iov_[2];
    BufVectorT message_;
};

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
