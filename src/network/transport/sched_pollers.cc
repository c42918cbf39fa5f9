// The poll side of the scheduling policies: next_poller of each policy, the timer token, the
// RC receive CQs borrowed for one pass, and the after-poller hooks that give both back; see
// scheduler.h. Everything here runs on the polling worker, without a lock or an allocation.
#include <cstdlib>

#include "network/transport/context.h"
#include "network/transport/cq.h"
#include "network/transport/hooks.h"
#include "network/transport/net_log.h"
#include "network/transport/scheduler.h"

namespace zumet::vorn::network {

namespace {

// How a policy treats the special RDMA pollers it meets.
struct RdmaRules {
    bool check_clock;    // XRC policies: the token must be the context's clock
    bool borrow_rx_cqs;  // RC policies: the receive-CQ poller borrows its domain's CQs
};

constexpr RdmaRules kXrcRules{true, false};
constexpr RdmaRules kRcRules{false, true};
constexpr RdmaRules kTcpRules{false, false};

// The timer poller runs only with the token: on a worker that serves every domain, after taking
// the context's clock out of the token ring. False: skip the poller.
bool TakeTimerToken(qx_ctx_t* ctx, qx_worker_t* worker, qx_poller_t* poller, bool check_clock) {
    qx_ring_t* ring = ctx->sched_ctx->timer_ring;
    if ((worker->flags.load(std::memory_order_relaxed) & QX_WORKER_ALL_DOMAINS) == 0 ||
        qx_ring_count(ring) == 0) {
        return false;
    }
    void* token = nullptr;
    if (qx_ring_dequeue_burst(ring, &token, 1) == 0) {
        return false;  // another worker took it since the look
    }
    if (check_clock && token != ctx->clock) {
        QX_LOG(QX_LOG_ERROR, "dequeue invalid clock, dequeue clock = %p, expected clock = %p\n",
               token, static_cast<void*>(ctx->clock));
        std::abort();
    }
    poller->arg = token;
    return true;
}

// Borrows up to one receive CQ per RDMA device from the domain's ring for this pass.
void BorrowRxCqs(qx_ctx_t* ctx, qx_poller_t* poller, uint8_t domain) {
    const qx_sched_rdma_ctx_t* rc = ctx->sched_ctx->rc;
    qx_rx_cq_list_t& list = static_cast<qx_rx_cq_list_t*>(poller->arg)[domain];
    const uint32_t want = rc->dev_num < QX_SCHED_MAX_RX_CQS ? rc->dev_num : QX_SCHED_MAX_RX_CQS;
    list.count =
        qx_ring_dequeue_up_to(rc->rx_cq_rings[domain], reinterpret_cast<void**>(list.cqs), want);
}

// Whether `poller` runs now under `rules` (taking what it needs for the run).
bool TakeTurn(qx_ctx_t* ctx, qx_worker_t* worker, qx_poller_t* poller, uint8_t domain,
              const RdmaRules& rules) {
    switch (poller->role) {
        case QX_POLLER_TIMER:
            return TakeTimerToken(ctx, worker, poller, rules.check_clock);
        case QX_POLLER_RX_CQ:
            if (rules.borrow_rx_cqs) {
                BorrowRxCqs(ctx, poller, domain);
            }
            return true;
        default:
            return true;
    }
}

// The next poller of a group at its cursor, skipping pollers that may not run now (a skipped
// poller is not handed out and does not count against the sequence limit).
qx_poller_t* NextOfRing(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain,
                        qx_poller_t* const* ring, uint32_t count, uint32_t* cursor,
                        const RdmaRules& rules) {
    for (uint32_t tries = 0; tries < count; ++tries) {
        qx_poller_t* poller = ring[*cursor];
        *cursor = *cursor + 1 < count ? *cursor + 1 : 0;
        if (TakeTurn(ctx, worker, poller, domain, rules)) {
            return poller;
        }
    }
    return nullptr;
}

qx_poller_t* RdmaNext(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, uint32_t seq, int type,
                      const RdmaRules& rules) {
    qx_poller_group_t* group = qx_sched_group(worker, type);
    if (group == nullptr) {
        return nullptr;  // the transport is not active (a group exists only with its part)
    }
    const qx_sched_rdma_ctx_t* part =
        type == QX_TRANSPORT_TYPE_RC ? ctx->sched_ctx->rc : ctx->sched_ctx->xrc;
    if (seq >= part->seq_limit) {
        return nullptr;
    }
    qx_poller_t* ring[QX_MAX_TRANSPORT_POLLERS];
    for (uint32_t i = 0; i < group->count; ++i) {
        ring[i] = &group->pollers[i];
    }
    uint32_t cursor = group->cursor;
    qx_poller_t* poller = NextOfRing(ctx, worker, domain, ring, group->count, &cursor, rules);
    group->cursor = static_cast<uint16_t>(cursor);
    return poller;
}

qx_poller_t* TcpNext(const qx_sched_tcp_ctx_t* part, qx_worker_t* worker, uint32_t seq, int type) {
    const uint32_t limit = part != nullptr ? part->seq_limit : 0;
    qx_poller_group_t* group = qx_sched_group(worker, type);
    if (group == nullptr || group->count == 0 || seq >= limit) {
        return nullptr;
    }
    if (group->count < 2) {
        return &group->pollers[0];
    }
    ++group->cursor;
    return &group->pollers[group->cursor % group->count];
}

qx_poller_t* MixedNext(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, uint32_t seq,
                       const RdmaRules& rules) {
    qx_sched_worker_t* sched = worker->sched;
    if (sched == nullptr) {
        return nullptr;
    }
    if (seq == 0 && sched->reload_requests.load(std::memory_order_acquire) != sched->reloads_done) {
        sched->reload(ctx, worker);
        ++sched->reloads_done;
    }
    if (seq >= sched->active_count) {
        return nullptr;
    }
    return NextOfRing(ctx, worker, domain, sched->active, sched->active_count,
                      &sched->active_cursor, rules);
}

}  // namespace

qx_poller_t* qx_sched_xrc_next_poller_for_worker(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain,
                                                 uint32_t seq) {
    return RdmaNext(ctx, worker, domain, seq, QX_TRANSPORT_TYPE_XRC, kXrcRules);
}

qx_poller_t* qx_sched_rc_distributed_next_poller_for_worker(qx_ctx_t* ctx, qx_worker_t* worker,
                                                            uint8_t domain, uint32_t seq) {
    return RdmaNext(ctx, worker, domain, seq, QX_TRANSPORT_TYPE_RC, kRcRules);
}

qx_poller_t* qx_sched_ovat_tcp_next_poller_for_worker(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t,
                                                      uint32_t seq) {
    return TcpNext(ctx->sched_ctx->ovat, worker, seq, QX_TRANSPORT_TYPE_OVAT_TCP);
}

qx_poller_t* qx_sched_posix_tcp_next_poller_for_worker(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t,
                                                       uint32_t seq) {
    return TcpNext(ctx->sched_ctx->posix, worker, seq, QX_TRANSPORT_TYPE_POSIX_TCP);
}

qx_poller_t* qx_sched_xrc_tcp_next_poller_for_worker(qx_ctx_t* ctx, qx_worker_t* worker,
                                                     uint8_t domain, uint32_t seq) {
    return MixedNext(ctx, worker, domain, seq, kXrcRules);
}

qx_poller_t* qx_sched_rc_distributed_tcp_next_poller_for_worker(qx_ctx_t* ctx, qx_worker_t* worker,
                                                                uint8_t domain, uint32_t seq) {
    return MixedNext(ctx, worker, domain, seq, kRcRules);
}

qx_poller_t* qx_sched_tcp_next_poller_for_worker(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain,
                                                 uint32_t seq) {
    return MixedNext(ctx, worker, domain, seq, kTcpRules);
}

int32_t qx_sched_after_poller_fn(void* ctx_arg, void*, void* poller_arg, void*, void*) {
    auto* ctx = static_cast<qx_ctx_t*>(ctx_arg);
    auto* poller = static_cast<qx_poller_t*>(poller_arg);
    if (poller->role == QX_POLLER_TIMER && poller->arg != nullptr) {
        qx_ring_t* ring = ctx->sched_ctx->timer_ring;
        if (qx_ring_enqueue(ring, poller->arg) != 0) {
            QX_LOG(QX_LOG_ERROR, "timer %p failed to return to timer ring, num %d.\n", poller->arg,
                   static_cast<int>(qx_ring_count(ring)));
        }
        poller->arg = nullptr;
    }
    return QX_HOOK_CONTINUE;
}

int32_t qx_sched_rc_distributed_after_poller_fn(void* ctx_arg, void* worker_arg, void* poller_arg,
                                                void* domain_arg, void*) {
    auto* ctx = static_cast<qx_ctx_t*>(ctx_arg);
    auto* poller = static_cast<qx_poller_t*>(poller_arg);
    if (poller->role != QX_POLLER_RX_CQ) {
        return QX_HOOK_CONTINUE;
    }
    const uint8_t domain = *static_cast<const uint8_t*>(domain_arg);
    qx_rx_cq_list_t& list = static_cast<qx_rx_cq_list_t*>(poller->arg)[domain];
    if (list.count == 0) {
        return QX_HOOK_CONTINUE;
    }
    qx_ring_t* ring = ctx->sched_ctx->rc->rx_cq_rings[domain];
    const unsigned back =
        qx_ring_enqueue_n(ring, reinterpret_cast<void* const*>(list.cqs), list.count, false);
    if (back != list.count) {
        QX_LOG(QX_LOG_ERROR,
               "worker %d domain %d rx cq failed to return to rx_cqs_ring num %d, active rx cqs "
               "num %d.\n",
               static_cast<qx_worker_t*>(worker_arg)->id, domain,
               static_cast<int>(qx_ring_count(ring)), static_cast<int>(list.count));
    }
    list.count = 0;
    return QX_HOOK_CONTINUE;
}

}  // namespace zumet::vorn::network
