// Endpoint records and the connection list; see endpoint.h.
#include "network/transport/endpoint.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "network/transport/net_log.h"

namespace zumet::vorn::network {

qx_ep_t* qx_ep_alloc(qx_ctx_t* ctx, uint16_t service_type) {
    const size_t bytes = sizeof(qx_ep_t) + sizeof(qx_ep_rx_t) * ctx->worker_num;
    void* memory = std::calloc(1, bytes);
    if (memory == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to allocate endpoint, worker num %d errno %d.\n",
               ctx->worker_num, errno);
        return nullptr;
    }
    auto* ep = new (memory) qx_ep_t{};
    ep->rx = reinterpret_cast<qx_ep_rx_t*>(ep + 1);
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        if (ctx->domains[d].service_type != service_type) {
            continue;
        }
        void* stats = std::calloc(ctx->worker_num, sizeof(qx_ep_stat_t));
        if (stats == nullptr) {
            qx_ep_free(ep);
            QX_LOG(QX_LOG_ERROR, "Failed to get valid domain for ep.\n");
            return nullptr;
        }
        ep->stats[d] = static_cast<qx_ep_stat_t*>(stats);
        std::uninitialized_value_construct_n(ep->stats[d], ctx->worker_num);
        ep->domain_mask = static_cast<uint8_t>(ep->domain_mask | (1u << d));
    }
    if (ep->domain_mask == 0) {
        qx_ep_free(ep);
        QX_LOG(QX_LOG_ERROR, "Failed to get valid domain for ep.\n");
        return nullptr;
    }
    ep->conn = reinterpret_cast<unsigned long>(ep);
    ep->ref_cnt = 1;
    ep->send_cb = ctx->default_send_cb;
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        const qx_worker_t& worker = ctx->workers[w];
        ep->rx[w] = worker.default_rx_cb != nullptr
                        ? qx_ep_rx_t{worker.default_rx_cb, worker.default_rx_ctx}
                        : qx_ep_rx_t{ctx->default_rx_cb, ctx->default_rx_ctx};
    }
    return ep;
}

void qx_ep_free(qx_ep_t* ep) {
    if (ep == nullptr) {
        return;
    }
    for (qx_ep_stat_t* stats : ep->stats) {
        std::free(stats);
    }
    ep->conn = 0;  // a stale handle no longer names the record while its memory is reused
    ep->~qx_ep_t();
    std::free(ep);
}

void qx_ep_list_add(qx_ctx_t* ctx, qx_ep_t* ep) {
    pthread_spin_lock(&ctx->conn_lock);
    ep->next = nullptr;
    ep->prev = ctx->conn_tail;
    (ctx->conn_tail != nullptr ? ctx->conn_tail->next : ctx->conn_head) = ep;
    ctx->conn_tail = ep;
    ++ctx->conn_count;
    pthread_spin_unlock(&ctx->conn_lock);
}

void qx_ep_list_remove(qx_ctx_t* ctx, qx_ep_t* ep) {
    pthread_spin_lock(&ctx->conn_lock);
    (ep->prev != nullptr ? ep->prev->next : ctx->conn_head) = ep->next;
    (ep->next != nullptr ? ep->next->prev : ctx->conn_tail) = ep->prev;
    ep->next = nullptr;
    ep->prev = nullptr;
    --ctx->conn_count;
    pthread_spin_unlock(&ctx->conn_lock);
}

}  // namespace zumet::vorn::network
