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
    g_channel.transport = ctx->transports[QX_TRANSPORT_TYPE_POSIX_TCP];
    g_channel.main = 1;
    g_channel.state.store(QX_CHANNEL_STATE_CONNECTED);
    return qx_tcp_ch_set_add(ep, &g_channel, {1, 0, 0, 0}) == 0 ? &g_channel : nullptr;
}
qx_channel_t* NullSelect(void* set, qx_worker_t*) {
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
    descriptor.select_channel = &NullSelect;
    descriptor.init_ctx = &NullInit;
    descriptor.worker_start = &NullWorkerStart;
    return descriptor;
}();
constexpr qx_transport_pollers_t kNullPollers{2, {&NullPoller, &NullPoller}, nullptr};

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
