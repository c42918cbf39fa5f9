// The callback setters of connections and workers, and the connection and transport information
// queries (transport_api.h).
//
// Receive callbacks and contexts come in three layers: the context's default, each worker's
// default, and each endpoint's entry per worker. An endpoint takes, per worker, the worker's
// default or else the context's when it is made (endpoint.h); setting one for every worker
// (sub-queue 0xFFFF) on an endpoint overwrites only the entries that still hold a default, so an
// entry set explicitly for one worker stays. The setters write single pointers without a lock:
// they are meant for set-up, before traffic flows. A connection opened shared is the exception:
// every client that opens it registers its callbacks again while the connection's workers may
// already complete its sends and the connection thread report its status. The send callback is
// therefore written only when it changes (each client registers the same one), and the status
// callback and its context (which names the client that opened last) are stored atomically.
#include <atomic>
#include <cstring>

#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/net_log.h"

namespace zumet::vorn::network {

namespace {

constexpr unsigned short kEveryWorker = 0xFFFF;
// The rendezvous limit: a request's descriptor and state take 88 bytes of a raw buffer, and every
// data iovec 160 more (its scatter entries and READ work request).
constexpr uint32_t kRndvHeaderBytes = 88;
constexpr uint32_t kRndvSgeBytes = 160;

// Sets a receive callback or context (`value`) in the layer named by the handle and sub-queue;
// the three member pointers name the field in each layer.
template <typename T>
int SetReceiveField(unsigned long conn, unsigned short sub_queue, T value, T qx_ctx_t::*in_ctx,
                    T qx_worker_t::*in_worker, T qx_ep_rx_t::*in_ep) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "QX transport not initialized or already exit.\n");
        return -1;
    }
    qx_ep_t* ep = qx_ep_from_conn(conn);
    if (conn != 0 && ep == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Wrong connection ID,ep conn is 0x%lx conn 0x%lx.\n", 0ul, conn);
        return -1;
    }
    if (sub_queue == kEveryWorker) {
        if (ep == nullptr) {
            ctx->*in_ctx = value;
            return 0;
        }
        for (uint32_t w = 0; w < ctx->worker_num; ++w) {
            T& entry = ep->rx[w].*in_ep;
            if (entry == nullptr || entry == ctx->workers[w].*in_worker || entry == ctx->*in_ctx) {
                entry = value;
            }
        }
        return 0;
    }
    if (sub_queue >= ctx->worker_num) {
        QX_LOG(QX_LOG_ERROR, "Wrong sub_queue, sub_queue %d, worker_num is %d.\n", sub_queue,
               ctx->worker_num);
        return -1;
    }
    if (ep == nullptr) {
        ctx->workers[sub_queue].*in_worker = value;
    } else {
        ep->rx[sub_queue].*in_ep = value;
    }
    return 0;
}

void CopyAddress(const sockaddr_in& from, EntityAddrT* to) {
    std::memcpy(to->addr, &from.sin_addr.s_addr, sizeof(from.sin_addr.s_addr));
    to->port = from.sin_port;
}

}  // namespace

int RegisterReceiveCallback(unsigned long conn, unsigned short sub_queue, ReceiveCallback cb) {
    return SetReceiveField(conn, sub_queue, cb, &qx_ctx_t::default_rx_cb,
                           &qx_worker_t::default_rx_cb, &qx_ep_rx_t::cb);
}

int RegisterConnectionRxContext(unsigned long conn, unsigned short sub_queue, void* rx_ctx) {
    return SetReceiveField(conn, sub_queue, rx_ctx, &qx_ctx_t::default_rx_ctx,
                           &qx_worker_t::default_rx_ctx, &qx_ep_rx_t::ctx);
}

int RegisterSendCallback(unsigned long conn, SendCallback cb) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "QX transport not initialized or already exit.\n");
        return -1;
    }
    if (conn == 0) {
        ctx->default_send_cb = cb;
        return 0;
    }
    qx_ep_t* ep = qx_ep_from_conn(conn);
    if (ep == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Wrong connection ID,ep conn is 0x%lx conn 0x%lx.\n", 0ul, conn);
        return -1;
    }
    if (ep->send_cb != cb) {
        ep->send_cb = cb;
    }
    return 0;
}

int RegisterConnStatusCallback(unsigned long conn, ConnStatusCallback cb, void* user) {
    qx_ep_t* ep = qx_ep_from_conn(conn);
    if (ep == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Wrong connection ID, conn 0x%lx.\n", conn);
        return -1;
    }
    std::atomic_ref<ConnStatusCallback>(ep->status_cb).store(cb, std::memory_order_release);
    std::atomic_ref<void*>(ep->status_user).store(user, std::memory_order_release);
    return 0;
}

int GetConnInfo(unsigned long conn, ConnInfo* info) {
    qx_ep_t* ep = qx_ep_from_conn(conn);
    if (ep == nullptr || info == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Wrong connection ID,ep conn is 0x%lx conn 0x%lx.\n", 0ul, conn);
        return -1;
    }
    CopyAddress(ep->peer_addr, &info->peer);
    CopyAddress(qx_ep_local_addr(ep), &info->local);
    return 0;
}

int GetTransInfo(TransInfo* info) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr || info == nullptr) {
        return QX_E_NOT_INIT;
    }
    info->max_send_sge = ctx->max_send_sge;
    info->max_rndv_sge = static_cast<uint16_t>(
        ctx->raw_len > kRndvHeaderBytes ? (ctx->raw_len - kRndvHeaderBytes) / kRndvSgeBytes : 0);
    info->raw_len = ctx->raw_len;
    return 0;
}

}  // namespace zumet::vorn::network
