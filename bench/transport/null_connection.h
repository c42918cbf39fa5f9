// A context with one client worker and one connection over a null transport in the POSIX TCP
// slot, for the transport benchmarks: post_send accepts at once, the two pollers find nothing,
// and the connection's one channel sits in the channel set of (worker 0, remote worker 0) of its
// main table, so a send measures the core's own path.
#pragma once

#include <sys/uio.h>

#include "network/transport/api_lock.h"
#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/load_balancer.h"
#include "network/transport/tcp/tcp_channel_set.h"
#include "network/transport/transport.h"

namespace zumet::vorn::network::bench_support {

// One channel object serves the whole process, and NullCreateChannel refills it on each call, so
// keep only one NullConnection alive at a time.
inline qx_channel_t g_channel{};

// Returns success without touching the send record or the message, so nothing is copied or queued
// here and the payload size adds no cost.
inline int NullPostSend(qx_ctx_t*, qx_worker_t*, qx_channel_t*, qx_tx_wr_t*, BufVectorT*, Mode*) {
    return 0;
}
// Hands out the static g_channel, so the result must not be freed. The channel is marked connected
// before it joins the set, because no handshake will do it later; a failed add yields null.
inline qx_channel_t* NullCreateChannel(qx_ctx_t* ctx, qx_dev_t*, qx_ep_t* ep, uint8_t domain,
                                       uint8_t) {
    g_channel.ep = ep;
    g_channel.domain = domain;
    g_channel.transport = ctx->transports[QX_TRANSPORT_TYPE_POSIX_TCP];
    g_channel.main = 1;
    g_channel.state.store(QX_CHANNEL_STATE_CONNECTED);
    return qx_tcp_ch_set_add(ep, &g_channel, {1, 0, 0, 0}) == 0 ? &g_channel : nullptr;
}
// Forwards to the real TCP selection, which keeps the cost of choosing from the set inside the
// measured send.
inline qx_channel_t* NullSelect(void* set, qx_worker_t*) {
    return qx_tcp_select_channel(set);
}
inline int NullInit(qx_ctx_t*) {
    return 0;
}
inline int NullWorkerStart(qx_worker_t*, WorkerInitOptions*) {
    return 0;
}
inline int NullPoller(qx_ctx_t*, qx_worker_t*, uint8_t, void*, uint32_t) {
    return 0;
}

// Members not assigned here stay zero from the value initialization.
inline constexpr qx_transport_t kNull = [] {
    qx_transport_t descriptor{};
    descriptor.type = QX_TRANSPORT_TYPE_POSIX_TCP;
    descriptor.post_send = &NullPostSend;
    descriptor.create_channel = &NullCreateChannel;
    descriptor.select_channel = &NullSelect;
    descriptor.init_ctx = &NullInit;
    descriptor.worker_start = &NullWorkerStart;
    return descriptor;
}();
inline constexpr qx_transport_pollers_t kNullPollers{2, {&NullPoller, &NullPoller}, nullptr};

// The context, the worker and the connection for the benchmark's life.
class NullConnection {
  public:
    // The override goes in before QxInit so that the context starts on the null transport. If
    // either init call fails, the constructor returns early with ep_ still null.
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
        // The endpoint is filled in by hand, under the writer lock, in place of a real connection
        // setup. Its state and worker count are set before create_channels receives it.
        ep_ = qx_ep_alloc(ctx, QX_SERVICE_CLIENT);
        ep_->transport_type = QX_TRANSPORT_TYPE_POSIX_TCP;
        ep_->remote_worker_num = 1;
        ep_->state.store(QX_EP_STATE_CONNECTED);
        ep_->flags.fetch_or(QX_EP_READY);
        ok_ = ctx->lb->create_channels(ctx, ep_) == 0;
        qx_rpc_unlock_writer();
        // message_ points into this object's own iov_, so the object must stay where it was built.
        // Each message is 64 + 512 = 576 bytes.
        message_ = BufVectorT{iov_, 2};
        iov_[0] = iovec{meta_, 64};
        iov_[1] = iovec{data_, sizeof(data_)};
    }
    // Channels go first, while the context and its balancer still exist; the override is cleared
    // only after QxExit.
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
    // Call only when ok() is true, since ep_ is null after a failed init.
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

}  // namespace zumet::vorn::network::bench_support
