// Endpoint records, the connection list and handle lookup; see endpoint.h.
#include "network/transport/endpoint.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <new>

#include "network/transport/net_log.h"

namespace zumet::vorn::network {

// The table is indexed by the numeric value of qx_ep_state_t, so its order must follow the enum:
// state 2 gives "connected", and 5 or more falls through to "invalid". A new state needs its name
// added at the same position.
const char* qx_ep_state_name(uint32_t state) {
    static const char* const kNames[] = {"init", "error", "connected", "disconnected", "waiting"};
    return state < sizeof(kNames) / sizeof(kNames[0]) ? kNames[state] : "invalid";
}

qx_ep_t* qx_ep_lookup(const qx_ctx_t* ctx, unsigned long conn) {
    if (ctx == nullptr || ctx->ep_array == nullptr || conn == 0) {
        return nullptr;
    }
    // The cast only forms a pointer to compare. Nothing is read through it here, so a handle to
    // freed memory can be passed in.
    auto* ep = reinterpret_cast<qx_ep_t*>(conn);
    return qx_ep_array_contains(ctx->ep_array, ep) ? ep : nullptr;
}

qx_ep_t* qx_ep_alloc(qx_ctx_t* ctx, uint16_t service_type) {
    // The receive entries sit directly behind the record in one block, which is why `ep + 1` is
    // their start and why freeing the record frees them too. They have no free of their own.
    const size_t bytes = sizeof(qx_ep_t) + sizeof(qx_ep_rx_t) * ctx->worker_num;
    void* memory = std::calloc(1, bytes);
    if (memory == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to allocate endpoint, worker num %d errno %d.\n",
               ctx->worker_num, errno);
        return nullptr;
    }
    // Value initialisation sets fd to -1, where zeroed memory alone would leave 0, a valid
    // descriptor. It also nulls the pointers, so qx_ep_free can run after a failure at any later
    // step.
    auto* ep = new (memory) qx_ep_t{};
    ep->rx = reinterpret_cast<qx_ep_rx_t*>(ep + 1);
    // Comes before the first failure path, because qx_ep_free destroys this lock unconditionally.
    pthread_spin_init(&ep->channel_lock, PTHREAD_PROCESS_PRIVATE);
    ep->ctrl_buf = static_cast<uint8_t*>(std::calloc(1, QX_CTRL_BUF_LEN));
    ep->channels = qx_ep_array_create(QX_EP_ARRAY_CHANNELS);
    ep->no_channel_since = static_cast<uint64_t*>(std::calloc(ctx->worker_num, sizeof(uint64_t)));
    ep->secondary_last_use = static_cast<uint64_t*>(std::calloc(ctx->worker_num, sizeof(uint64_t)));
    if (ep->ctrl_buf == nullptr || ep->channels == nullptr || ep->no_channel_since == nullptr ||
        ep->secondary_last_use == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to allocate endpoint, worker num %d errno %d.\n",
               ctx->worker_num, errno);
        qx_ep_free(ep);
        return nullptr;
    }
    // Domains of the other side keep a null stats pointer and a clear mask bit, which makes
    // qx_ep_stat return NULL for them. If domains 0 and 2 match, domain_mask ends as 1 | 4 = 5.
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
    // Until this store conn is 0, so qx_ep_from_conn does not accept the record's address as a
    // handle.
    ep->conn = reinterpret_cast<unsigned long>(ep);
    ep->ref_cnt = 1;
    ep->creating_worker = QX_EP_NO_WORKER;
    ep->send_cb = ctx->default_send_cb;
    // Callback and context are chosen as a pair. A worker without its own callback takes both from
    // the context, and its default_rx_ctx is ignored.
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
    std::free(ep->no_channel_since);
    std::free(ep->secondary_last_use);
    qx_ep_array_free(ep->channels);
    std::free(ep->ctrl_buf);
    pthread_spin_destroy(&ep->channel_lock);
    ep->conn = 0;  // a stale handle no longer names the record while its memory is reused
    ep->~qx_ep_t();
    std::free(ep);
}

// If the endpoint serves domains 1 and 3, the result is 1 when 1 has normal priority, otherwise 3
// whatever the priority of 3. An empty mask would give 0, but qx_ep_alloc refuses such an
// endpoint.
uint32_t qx_ep_rcu_domain(const qx_ctx_t* ctx, const qx_ep_t* ep) {
    uint32_t last = 0;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        if ((ep->domain_mask & (1u << d)) == 0) {
            continue;
        }
        if (ctx->domains[d].channel_priority == QX_CHANNEL_PRIORITY_NORMAL) {
            return d;
        }
        last = d;
    }
    return last;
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

// The endpoint must be on the list. With both links null, head and tail are both overwritten with
// null, which is right for a sole entry but would drop the whole list for one that is not on it.
void qx_ep_list_remove(qx_ctx_t* ctx, qx_ep_t* ep) {
    pthread_spin_lock(&ctx->conn_lock);
    (ep->prev != nullptr ? ep->prev->next : ctx->conn_head) = ep->next;
    (ep->next != nullptr ? ep->next->prev : ctx->conn_tail) = ep->prev;
    ep->next = nullptr;
    ep->prev = nullptr;
    --ctx->conn_count;
    pthread_spin_unlock(&ctx->conn_lock);
}

void print_ep_ip(const qx_ep_t* ep, const char* fmt, ...) {
    if (ep == nullptr) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    qx_log_ep_ip(ep->conn, qx_ep_local_addr(ep), ep->peer_addr, fmt, args);
    va_end(args);
}

}  // namespace zumet::vorn::network
