// SendMessage, PollCompletion and ReturnMem; see data_path.h.
//
// SendMessage checks the call (handle, worker, batch size, the peer's worker), the worker and the
// endpoint, then sends the messages in order and stops at the first failure: the messages before
// it are accepted (*sent, the worker's stat_tx), the failing one has given its credit back, and
// the ones after it were never tried. PollCompletion runs the worker's pollers for one domain as
// the scheduling policy hands them out, with the poller hooks around each run and its timing when
// switched on, then marks the end of the poll as the worker's quiescent point of that domain.
// ReturnMem finds the receive record behind a message's meta block and gives the buffers back to
// the transport that delivered them.
#include "network/transport/data_path.h"

#include <atomic>
#include <cstdlib>

#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/flow_control.h"
#include "network/transport/hooks.h"
#include "network/transport/load_balancer.h"
#include "network/transport/net_log.h"
#include "network/transport/perf_clock.h"
#include "network/transport/scheduler.h"
#include "network/transport/wr_pool.h"

namespace zumet::vorn::network {

namespace {

unsigned long Hex(const void* pointer) {
    return reinterpret_cast<unsigned long>(pointer);
}

// The first domain of (service type, channel priority), or -1.
int DomainOf(const qx_ctx_t* ctx, uint8_t service_type, uint8_t channel_priority) {
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        if (ctx->domains[d].channel_priority == channel_priority &&
            ctx->domains[d].service_type == service_type) {
            return static_cast<int>(d);
        }
    }
    return -1;
}

}  // namespace

int send_message_internal(qx_ctx_t* ctx, qx_ep_t* ep, qx_worker_t* worker, BufVectorT* msg,
                          Mode* mode, const uint8_t* kind, void* user_ctx) {
    if (msg->iov == nullptr || msg->count < 1 || msg->iov[0].iov_base == nullptr) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                       "ep 0x%lx message without a meta block, iov count %d.\n", ep->conn,
                       msg->count);
        return QX_E_INVALID_PARAM;
    }
    auto* wr =
        reinterpret_cast<qx_tx_wr_t*>(static_cast<char*>(msg->iov[0].iov_base) + ctx->tx_wr_off);
    qx_channel_t* channel = ctx->lb->select_channel != nullptr
                                ? ctx->lb->select_channel(ctx, worker, ep, wr, msg, mode)
                                : nullptr;
    if (channel == nullptr) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_100MS, QX_LOG_WARNING,
                       "ep 0x%lx No available channel, worker id %d channel priority %d remote "
                       "worker id %d.\n",
                       ep->conn, worker->id, mode->channel_priority, mode->remote_sub_queue);
        return QX_E_NO_CHANNEL;
    }
    const uint8_t domain = channel->domain;
    // A sync message of flow control is never held back by flow control: two peers that hold
    // each other at limit 0 still exchange their recovery.
    const bool fc = ctx->fc != nullptr && ctx->fc->check_send != nullptr &&
                    (kind == nullptr || (*kind & 0xF) != QX_MSG_KIND_FC_SYNC);
    if (fc && ctx->fc->check_send(ctx, ep, mode->remote_sub_queue, 1, domain) != 0) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_WARNING,
                       "Send limit by flow control, ep 0x%lx, worker_id %d channel priority %d "
                       "remote_sub_queue %d.\n",
                       ep->conn, worker->id, mode->channel_priority, mode->remote_sub_queue);
        return QX_E_NO_FC_CREDIT;
    }
    wr->channel = channel;
    wr->reserved = 0;
    wr->user_ctx = user_ctx;
    wr->status = QX_TX_STATUS_OK;
    wr->worker = static_cast<uint8_t>(worker->id);
    wr->completions = 0;
    wr->kind = kind != nullptr ? static_cast<uint8_t>(*kind & 0xF) : 0;
    int rc = qx_hook_run(QX_HOOK_PRE_SEND, ctx, worker, wr, msg, mode);
    if (rc == QX_HOOK_CONTINUE) {
        rc = channel->transport->post_send(ctx, worker, channel, wr, msg, mode);
    }
    if (rc == 0) {
        if (qx_ep_stat_t* stat = qx_ep_stat(ep, domain, worker->id); stat != nullptr) {
            stat->tx.add(1);
        }
        worker->domains[domain].tx.add(1);
        return 0;
    }
    if (fc && ctx->fc->undo_send != nullptr) {
        ctx->fc->undo_send(ctx, ep, mode->remote_sub_queue, 1, domain);
    }
    QX_LOG_LIMITED(QX_LOG_WINDOW_50MS, QX_LOG_WARNING,
                   "Failed to post send, errno %d, ep = 0x%lx, ch = 0x%lx, worker = 0x%lx.\n", rc,
                   ep->conn, Hex(channel), Hex(worker));
    return rc;
}

int SendMessage(unsigned long conn, unsigned short worker_id, BufVectorT* msgs, int num, Mode* mode,
                void* user_ctx, int* sent) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        return QX_E_NOT_INIT;
    }
    qx_worker_t* worker = worker_id < ctx->worker_num ? &ctx->workers[worker_id] : nullptr;
    qx_ep_t* ep = qx_ep_from_conn(conn);
    if (sent == nullptr || ep == nullptr || worker == nullptr || num > QX_MAX_SEND_BATCH ||
        mode == nullptr || (msgs == nullptr && num > 0)) {
        QX_LOG(QX_LOG_ERROR, "Invalid param, ep->conn 0x%lx, conn 0x%lx num %d, max %d.\n",
               ep != nullptr ? ep->conn : 0ul, conn, num, QX_MAX_SEND_BATCH);
        return QX_E_BAD_CONN;
    }
    if ((worker->flags.load(std::memory_order_acquire) & QX_WORKER_STARTED) == 0) {
        QX_LOG(QX_LOG_ERROR, "worker id %d is not valid\n", worker_id);
        return QX_E_BAD_SUB_QUEUE;
    }
    if (ep->state.load(std::memory_order_acquire) == QX_EP_STATE_ERROR) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                       "ep 0x%lx is in error state, could never be recovered\n", conn);
        return QX_E_CONN_BROKEN;
    }
    const uint16_t flags = ep->flags.load(std::memory_order_acquire);
    if ((flags & QX_EP_READY) == 0) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_INFO, "ep 0x%lx is in initialization<flags:0x%x>\n",
                       conn, flags);
        return QX_E_CONN_INITIALIZING;
    }
    // The peer's worker indexes per-peer tables of 32 workers (the TCP channel table, flow
    // control's entries) and must be one the peer has: a value from outside is checked before it
    // reaches them.
    const uint8_t remote_workers = qx_ep_lb_field(ep->remote_worker_num);
    if (mode->remote_sub_queue >= QX_MAX_REMOTE_SUB_QUEUE ||
        mode->remote_sub_queue >= remote_workers) {
        QX_LOG_LIMITED(
            QX_LOG_WINDOW_1S, QX_LOG_ERROR,
            "ep 0x%lx remote sub queue %d is out of range, max %d.\n", conn, mode->remote_sub_queue,
            (remote_workers < QX_MAX_REMOTE_SUB_QUEUE ? remote_workers : QX_MAX_REMOTE_SUB_QUEUE) -
                1);
        return QX_E_SUB_QUEUE_RANGE;
    }
    int rc = 0;
    int done = 0;
    for (; done < num; ++done) {
        rc = send_message_internal(ctx, ep, worker, &msgs[done], mode, nullptr, user_ctx);
        if (rc != 0) {
            break;
        }
    }
    *sent = done;
    worker->stat_tx.add(static_cast<uint64_t>(done));
    return rc;
}

int poll_completion_internal(unsigned short worker_id, unsigned char service_type,
                             unsigned char channel_priority, int budget) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr || ctx->workers == nullptr || ctx->sched == nullptr ||
        worker_id >= ctx->worker_num) {
        QX_LOG(QX_LOG_ERROR, "Not initialized, or Wrong worker ID. worker id %d, worker num %d \n",
               worker_id, ctx != nullptr ? ctx->worker_num : 0);
        return 0;
    }
    const int found = DomainOf(ctx, service_type, channel_priority);
    if (found < 0) {
        QX_LOG(QX_LOG_ERROR, "could not get domain id, service type %d, channel priority %d.\n",
               service_type, channel_priority);
        return 0;
    }
    uint8_t domain = static_cast<uint8_t>(found);
    qx_worker_t* worker = &ctx->workers[worker_id];
    const bool timing =
        (ctx->runtime_flags.load(std::memory_order_relaxed) & QX_RUNTIME_POLLER_TIMING) != 0;
    int remaining = budget;
    for (uint32_t seq = 0;; ++seq) {
        qx_poller_t* poller = ctx->sched->next_poller(ctx, worker, domain, seq);
        if (poller == nullptr) {
            break;
        }
        qx_hook_run(QX_HOOK_PRE_POLL, ctx, worker, poller, &domain);
        // Poller timing reads the TSC clock (CLOCK_MONOTONIC until it is calibrated).
        const uint64_t start = timing ? perf_now() : 0;
        const int done = poller->fn(ctx, worker, domain, poller->arg,
                                    remaining > 0 ? static_cast<uint32_t>(remaining) : 0u);
        if (timing) {
            const uint64_t end = perf_now();
            qx_poller_account(poller, end > start ? end - start : 0);
        }
        qx_hook_run(QX_HOOK_POST_POLL, ctx, worker, poller, &domain);
        remaining -= done;
    }
    worker->last_poll_us.value.store(get_current_time(ctx->clock), std::memory_order_relaxed);
    worker->poll_count.add(1);
    rcu_quiescent_state(ctx->rcu[domain], &worker->rcu[domain]);
    return budget - remaining;
}

void ReturnMem(BufVectorT* msg) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "QX context not initialized or already exit.\n");
        return;
    }
    const qx_mr_t* mr = msg != nullptr && msg->iov != nullptr && msg->count > 0
                            ? qx_mr_lookup(ctx, msg->iov[0].iov_base)
                            : nullptr;
    if (mr == nullptr || (mr->flags & QX_MR_META_RX) == 0) {
        QX_LOG(QX_LOG_ERROR, "The first iov of message is not META_RX.\n");
        return;
    }
    auto* wr =
        reinterpret_cast<qx_rx_wr_t*>(static_cast<char*>(msg->iov[0].iov_base) + ctx->rx_wr_off);
    if (wr->worker >= ctx->worker_num) {
        QX_LOG(QX_LOG_ERROR, "Wrong worker id in rx WR, recv worker id is %d, worker_num is %d.\n",
               wr->worker, ctx->worker_num);
        return;
    }
    qx_channel_t* channel = wr->channel;
    if (channel == nullptr) {
        QX_LOG(QX_LOG_WARNING, "No channel in rx WR.\n");
        return;
    }
    qx_worker_t* worker = &ctx->workers[wr->worker];
    worker->stat_rx_done.add(1);
    if (qx_hook_run(QX_HOOK_RETURN_MEM, ctx, worker, wr) != QX_HOOK_CONTINUE) {
        return;
    }
    const uint8_t domain = qx_rx_wr_domain(wr);
    channel->transport->return_rx_wr(ctx, worker, wr, msg);
    const qx_worker_domain_t& counts = worker->domains[domain];
    if (counts.returned.get() > counts.received.get()) {
        // The caller returned a message twice or one it never received: its buffers may already
        // be in use again, so nothing can be trusted from here on.
        QX_LOG(QX_LOG_FATAL,
               "worker %d domain %d returned %llu messages of %llu received: a message was "
               "returned twice.\n",
               worker->id, domain, static_cast<unsigned long long>(counts.returned.get()),
               static_cast<unsigned long long>(counts.received.get()));
        std::abort();
    }
    if (qx_ep_stat_t* stat = qx_ep_stat(channel->ep, channel->domain, worker->id);
        stat != nullptr) {
        stat->returned.add(1);
    }
}

}  // namespace zumet::vorn::network

int PollCompletion(unsigned short worker_id, unsigned char service_type,
                   unsigned char channel_priority, int budget) {
    return zumet::vorn::network::poll_completion_internal(worker_id, service_type, channel_priority,
                                                          budget);
}
