// The workers of a client-side TCP endpoint's channels; see tcp_channel_plan.h.
#include "network/transport/tcp/tcp_channel_plan.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/net_log.h"
#include "network/transport/rcu.h"
#include "network/transport/tcp/tcp_lb_record.h"

namespace zumet::vorn::network {

namespace {

// Turns one request for an endpoint's channels into connect_one calls, made at once or from a
// postponed retry. qx_tcp_create_channels checks the endpoint and walks the local workers: a
// started one goes straight to ConnectWorker, while one not yet started gets a heap CreateRetry,
// which CreateChannelRetry posts again until the worker has started. A retry outlives the call
// that made it, so it carries the endpoint's handle and looks the endpoint up afresh on each run.
bool ServesDomain(const qx_worker_t* worker, uint8_t domain) {
    return (worker->domain_mask & (1u << domain)) != 0;
}

bool Started(const qx_worker_t* worker) {
    return (worker->flags.load(std::memory_order_acquire) & QX_WORKER_STARTED) != 0;
}

bool Closing(const qx_ep_t* ep) {
    return (ep->flags.load(std::memory_order_acquire) & QX_EP_CLOSING) != 0;
}

// A worker not started when its endpoint's channels were planned.
struct CreateRetry {
    unsigned long conn;
    uint16_t worker;
    uint8_t domain;
    uint8_t main;
    qx_tcp_connect_one_fn connect_one;
};

// The channels of local worker `worker`: one per peer worker with the server bit.
void ConnectWorker(qx_ctx_t* ctx, qx_ep_t* ep, uint16_t worker, uint8_t domain, uint8_t main,
                   qx_tcp_connect_one_fn connect_one) {
    const qx_tcp_lb_store_t* store = qx_tcp_lb_peer_store(ep, main);
    if (store == nullptr) {
        return;
    }
    qx_tcp_lb_worker_t entry{};
    // The index i is the peer's worker number and also counts the entries passed over. With the
    // server bit on entries 0 and 2 only, connect_one is called with 0 and then 2.
    for (uint32_t i = 0; qx_tcp_lb_peer_worker(ep, store, i, &entry); ++i) {
        if ((entry.service_mask & QX_SERVICE_SERVER) != 0 &&
            !connect_one(ctx, ep, worker, static_cast<uint16_t>(i), domain, main)) {
            return;
        }
    }
}

void CreateChannelRetry(void* arg) {
    auto* retry = static_cast<CreateRetry*>(arg);
    qx_ctx_t* ctx = get_qx_ctx();
    qx_ep_t* ep = ctx != nullptr ? qx_ep_lookup(ctx, retry->conn) : nullptr;
    if (ep == nullptr || Closing(ep) ||
        (ctx->conn_flags.load(std::memory_order_acquire) & QX_CONN_TEARDOWN) != 0) {
        delete retry;
        return;
    }
    qx_worker_t* worker = &ctx->workers[retry->worker];
    if (!Started(worker)) {
        // The same record is posted again. On success the postponed call owns it, so this run must
        // return without deleting it; on failure it is still ours to free.
        if (rcu_postpone(ctx, retry->domain, &CreateChannelRetry, retry) != 0) {
            delete retry;
        }
        return;
    }
    // The planning loop queues a retry without testing the domain, so the test falls here, and a
    // worker that does not serve the domain ends without channels.
    if (ServesDomain(worker, retry->domain)) {
        ConnectWorker(ctx, ep, retry->worker, retry->domain, retry->main, retry->connect_one);
    }
    delete retry;
}

}  // namespace

qx_channel_t* qx_tcp_create_channels(qx_ctx_t* ctx, qx_ep_t* ep, uint8_t domain, uint8_t main,
                                     qx_tcp_connect_one_fn connect_one) {
    if (ctx == nullptr || ep == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(ctx),
               static_cast<void*>(ep));
        return nullptr;
    }
    if (qx_ep_is_server(ep)) {
        return nullptr;  // the peer connects; its channels are bound as they arrive
    }
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    // Only the success of the call matters here; the address itself is not used further in this
    // function.
    if (getsockname(ep->fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        QX_LOG(QX_LOG_ERROR, "failed to get the ep %p ctrl conn source port.<ret=%d,errno=%d>\n",
               static_cast<void*>(ep), -1, errno);
        return nullptr;
    }
    if (ep->creating_worker == QX_EP_NO_WORKER) {
        QX_LOG(QX_LOG_ERROR, "ep current work id<%u> isn't assign.\n",
               static_cast<unsigned>(QX_EP_NO_WORKER));
        return nullptr;
    }
    // Sampled once for both the dedicated and the general path; a retry tests the endpoint again
    // when it runs.
    const bool closing = Closing(ep);
    if ((ep->flags.load(std::memory_order_acquire) & QX_EP_DEDICATED) != 0) {
        if (!closing) {
            ConnectWorker(ctx, ep, ep->creating_worker, domain, main, connect_one);
        }
        return nullptr;
    }
    for (uint16_t i = 0; i < ctx->worker_num && !closing; ++i) {
        qx_worker_t* worker = &ctx->workers[i];
        if (Started(worker)) {
            if (ServesDomain(worker, domain)) {
                ConnectWorker(ctx, ep, i, domain, main, connect_one);
            }
            continue;
        }
        auto* retry = new (std::nothrow) CreateRetry{ep->conn, i, domain, main, connect_one};
        if (retry == nullptr) {
            QX_LOG(QX_LOG_ERROR, "failed to alloc msg memory.\n");
            // Workers already handled keep their channels and retries; the workers after this one
            // are not planned.
            return nullptr;
        }
        if (rcu_postpone(ctx, domain, &CreateChannelRetry, retry) != 0) {
            delete retry;
        }
    }
    return nullptr;
}

}  // namespace zumet::vorn::network
