// XRC data channels from creation to free: their two QPs, moving them to INIT in alternating
// orders, the negotiation over the control connection (RTR and RTS of the receive QP, then of the
// send QP), the state machine, the reset of a disconnected channel's QPs in place, and the
// release through RCU grace periods once every message received on the channel's endpoint is
// back. See xrc_transport.h. Everything here runs on the connection thread under the API lock (or
// in its reclaim pass for the deferred steps).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "network/transport/channel.h"
#include "network/transport/clock_source.h"
#include "network/transport/context.h"
#include "network/transport/control_msg.h"
#include "network/transport/endpoint.h"
#include "network/transport/ep_array.h"
#include "network/transport/load_balancer.h"
#include "network/transport/net_log.h"
#include "network/transport/rcu.h"
#include "network/transport/rdma/rdma_cq.h"
#include "network/transport/rdma/verbs/verbs_ops.h"
#include "network/transport/rdma/xrc_transport.h"
#include "network/transport/scheduler.h"

namespace zumet::vorn::network {

namespace {

// Channel events (as RC's; the common ones in channel.h).
constexpr int kEvCreate = QX_RC_EV_CREATE;
constexpr int kEvDisconnect = QX_RC_EV_DISCONNECT;
constexpr int kEvDestroy = QX_RC_EV_DESTROY;
constexpr int kEvEstablished = QX_RC_EV_ESTABLISHED;
constexpr int kEvTeardown = QX_RC_EV_TEARDOWN;
constexpr int kEvTeardownAgain = QX_RC_EV_TEARDOWN_AGAIN;
constexpr int kEvReleased = QX_RC_EV_RELEASED;
constexpr int kEvReinit = QX_RC_EV_REINIT;

constexpr int kInitMask = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;

unsigned long Hex(const void* pointer) {
    return reinterpret_cast<unsigned long>(pointer);
}

bool HasFlag(const qx_channel_t* channel, uint8_t flag) {
    return (channel->flags.load(std::memory_order_acquire) & flag) != 0;
}

void EnterState(qx_channel_t* channel, uint32_t state) {
    const uint32_t old_state = qx_channel_state(channel);
    channel_enter_state(channel, state);
    channel_notify_state_change(channel, old_state, state);
}

void Postpone(qx_ctx_t* ctx, qx_channel_t* channel, rcu_fn_t fn) {
    if (rcu_postpone(ctx, channel->domain, fn, channel) != 0) {
        // Nothing can defer it: the channel stays as it is rather than be freed under a reader.
        QX_LOG(QX_LOG_ERROR, "Failed to defer a step of xrc channel 0x%lx.\n", Hex(channel));
    }
}

int ModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
    return qx_verbs()->modify_qp(qp, attr, mask);
}

// ---- QP steps ----

int MoveToInit(qx_rdma_xrc_channel_t* channel, ibv_qp* qp) {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_INIT;
    attr.pkey_index = 0;
    attr.port_num = static_cast<uint8_t>(qx_xrc_dev(channel->base.dev)->base.port);
    attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
    const int rc = ModifyQp(qp, &attr, kInitMask);
    if (rc != 0) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                       "ch 0x%lx failed to modify QP(0x%lx) to INIT, ret %d, errno %d, para: "
                       "qp_state %d, pkey_index %d, port_num %d, qp_access_flags %d, state %d.\n",
                       Hex(channel), Hex(qp), rc, rc, attr.qp_state, attr.pkey_index, attr.port_num,
                       attr.qp_access_flags, query_qp_state(qp));
    }
    return rc;
}

// reset_xrc_qp: the send QP, then the receive QP, to RESET. 0 or -1725.
int ResetQps(qx_rdma_xrc_channel_t* channel) {
    const struct {
        ibv_qp* qp;
        const char* name;
    } qps[] = {{channel->send_qp, "send"}, {channel->recv_qp, "recv"}};
    for (const auto& entry : qps) {
        if (entry.qp == nullptr) {
            continue;
        }
        ibv_qp_attr attr{};
        attr.qp_state = IBV_QPS_RESET;
        if (const int rc = ModifyQp(entry.qp, &attr, IBV_QP_STATE); rc != 0) {
            QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                           "ch 0x%lx failed to modify %s QP(0x%lx) to RESET, ret %d, errno %d, qp "
                           "state %d.\n",
                           Hex(channel), entry.name, Hex(entry.qp), rc, rc,
                           query_qp_state(entry.qp));
            return QX_E_MODIFY_QP;
        }
    }
    return 0;
}

// xrc_init_qps: both QPs to INIT, the receive QP first when the device's previous count was odd,
// so two channels of a device connecting at once take opposite orders. 0 or -1725 (both reset).
int InitQps(qx_rdma_xrc_channel_t* channel) {
    const uint64_t previous =
        qx_xrc_dev(channel->base.dev)->init_order.fetch_add(1, std::memory_order_acq_rel);
    ibv_qp* first = previous % 2 == 1 ? channel->recv_qp : channel->send_qp;
    ibv_qp* second = first == channel->recv_qp ? channel->send_qp : channel->recv_qp;
    if (MoveToInit(channel, first) != 0 || MoveToInit(channel, second) != 0) {
        ResetQps(channel);
        return QX_E_MODIFY_QP;
    }
    return 0;
}

void DestroyQps(qx_rdma_xrc_channel_t* channel) {
    if (channel->send_qp != nullptr) {
        if (const int rc = qx_verbs()->destroy_qp(channel->send_qp); rc != 0) {
            QX_LOG(QX_LOG_WARNING, "channel 0x%lx destroy send_qp failed, ret %d, errno %d",
                   Hex(channel), rc, rc);
        }
        channel->send_qp = nullptr;
    }
    if (channel->recv_qp != nullptr) {
        if (const int rc = qx_verbs()->destroy_qp(channel->recv_qp); rc != 0) {
            QX_LOG(QX_LOG_WARNING, "channel 0x%lx destroy recv_qp failed, ret %d, errno %d",
                   Hex(channel), rc, rc);
        }
        channel->recv_qp = nullptr;
    }
}

bool InterfaceHalfZero(const uint8_t* gid) {
    for (int i = 8; i < 16; ++i) {
        if (gid[i] != 0) {
            return false;
        }
    }
    return true;
}

// The address vector towards the peer, as the RC transport builds it.
ibv_ah_attr PeerAddress(qx_ctx_t* ctx, const qx_rdma_xrc_channel_t* channel) {
    const qx_rdma_xrc_dev_t* xrc_dev = qx_xrc_dev(channel->base.dev);
    ibv_ah_attr ah{};
    ah.dlid = static_cast<uint16_t>(channel->peer.lid);
    ah.port_num = static_cast<uint8_t>(xrc_dev->base.port);
    if (!InterfaceHalfZero(channel->peer.gid)) {
        ah.is_global = 1;
        std::memcpy(ah.grh.dgid.raw, channel->peer.gid, sizeof(channel->peer.gid));
        ah.grh.sgid_index = static_cast<uint8_t>(xrc_dev->base.gid_idx);
        ah.grh.hop_limit = QX_RC_HOP_LIMIT;
        ah.grh.traffic_class =
            ctx->domains[channel->base.domain].channel_priority == QX_CHANNEL_PRIORITY_HIGH
                ? QX_RC_TCLASS_HIGH
                : QX_RC_TCLASS_NORMAL;
    }
    return ah;
}

uint32_t ReservedPsn(const qx_xrc_nego_t& nego) {
    uint32_t value = 0;
    std::memcpy(&value, nego.reserved, sizeof(value));
    return value & 0xFFFFFF;
}

// connect_xrc_qp: the receive QP to RTR and RTS, then the send QP. 0 or the failing result.
int ConnectQps(qx_ctx_t* ctx, qx_rdma_xrc_channel_t* channel) {
    const ibv_ah_attr ah = PeerAddress(ctx, channel);
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = static_cast<ibv_mtu>(channel->path_mtu);
    attr.dest_qp_num = channel->peer.send_qpn;
    attr.rq_psn = channel->peer.psn & 0xFFFFFF;
    attr.max_dest_rd_atomic = QX_RC_RD_ATOMIC;
    attr.min_rnr_timer = QX_RC_MIN_RNR_TIMER;
    attr.ah_attr = ah;
    int rc = ModifyQp(channel->recv_qp, &attr,
                      IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                          IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR,
               "ch 0x%lx failed to modify recv QP(0x%lx) to RTR, qp state %d, ret %d, errno %d, "
               "para: dest_qp_num %d rq_psn %d, dlid %d, port_num %d sgid_idx %d.\n",
               Hex(channel), Hex(channel->recv_qp), query_qp_state(channel->recv_qp), rc, rc,
               attr.dest_qp_num, attr.rq_psn, ah.dlid, ah.port_num, ah.grh.sgid_index);
        return rc;
    }
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTS;
    attr.timeout = QX_RC_TIMEOUT;
    attr.sq_psn = ReservedPsn(channel->local);
    rc = ModifyQp(channel->recv_qp, &attr, IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_SQ_PSN);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR,
               "ch 0x%lx failed to modify recv QP(0x%lx) to RTS, qp state %d, ret %d, errno %d, "
               "para:timeout %d, sq_psn %d.\n",
               Hex(channel), Hex(channel->recv_qp), query_qp_state(channel->recv_qp), rc, rc,
               attr.timeout, attr.sq_psn);
        return rc;
    }
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = static_cast<ibv_mtu>(channel->path_mtu);
    attr.dest_qp_num = channel->peer.recv_qpn;
    attr.rq_psn = ReservedPsn(channel->peer);
    attr.ah_attr = ah;
    rc = ModifyQp(channel->send_qp, &attr,
                  IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR,
               "ch 0x%lx failed to modify send QP(0x%lx) to RTR, qp state %d, ret %d, errno %d, "
               "para: dest_qp_num %d, path_mtu %d rq_psn %d, dlid %d, sl %d, port_num %d.\n",
               Hex(channel), Hex(channel->send_qp), query_qp_state(channel->send_qp), rc, rc,
               attr.dest_qp_num, attr.path_mtu, attr.rq_psn, ah.dlid, ah.sl, ah.port_num);
        return rc;
    }
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTS;
    attr.timeout = QX_RC_TIMEOUT;
    attr.retry_cnt = QX_RC_RETRY;
    attr.rnr_retry = QX_RC_RETRY;
    attr.sq_psn = channel->local.psn;
    attr.max_rd_atomic = QX_RC_RD_ATOMIC;
    rc = ModifyQp(channel->send_qp, &attr,
                  IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                      IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR,
               "ch 0x%lx failed to modify send QP(0x%lx) to RTS, qp state %d, ret %d, errno %d, "
               "para: timeout %d, retry_cnt %d rnr_retry %d sq_psn %d, max_rd_atomic %d.\n",
               Hex(channel), Hex(channel->send_qp), query_qp_state(channel->send_qp), rc, rc,
               attr.timeout, attr.retry_cnt, attr.rnr_retry, attr.sq_psn, attr.max_rd_atomic);
    }
    return rc;
}

ibv_qp* CreateRecvQp(qx_rdma_xrc_channel_t* channel) {
    qx_rdma_xrc_dev_t* xrc_dev = qx_xrc_dev(channel->base.dev);
    ibv_qp_init_attr_ex init{};
    init.qp_type = IBV_QPT_XRC_RECV;
    init.comp_mask = IBV_QP_INIT_ATTR_XRCD;
    init.xrcd = xrc_dev->xrcd;
    ibv_qp* qp = qx_verbs()->create_qp_ex(xrc_dev->base.context, &init);
    if (qp == nullptr) {
        QX_LOG(QX_LOG_ERROR,
               "ch 0x%lx couldn't create recv QP errno %d, para: type %d comp_mask %d xrcd "
               "0x%lx.\n",
               Hex(channel), errno, init.qp_type, init.comp_mask, Hex(init.xrcd));
    }
    return qp;
}

ibv_qp* CreateSendQp(qx_ctx_t* ctx, qx_rdma_xrc_channel_t* channel) {
    qx_rdma_xrc_dev_t* xrc_dev = qx_xrc_dev(channel->base.dev);
    ibv_qp_init_attr_ex init{};
    init.qp_type = IBV_QPT_XRC_SEND;
    init.comp_mask = IBV_QP_INIT_ATTR_PD;
    init.pd = xrc_dev->base.pd;
    init.send_cq = qx_rdma_verbs_cq(channel->base.tx_cq);
    init.cap.max_send_wr = ctx->sq_depth;
    init.cap.max_send_sge = ctx->max_send_sge;
    ibv_qp* qp = qx_verbs()->create_qp_ex(xrc_dev->base.context, &init);
    if (qp == nullptr) {
        QX_LOG(QX_LOG_ERROR,
               "ch 0x%lx couldn't create send QP errno %d, para: type %d, cq 0x%lx, max_send_wr "
               "%d max_send_sge %d, comp_mask %d, pd 0x%lx.\n",
               Hex(channel), errno, init.qp_type, Hex(init.send_cq), init.cap.max_send_wr,
               init.cap.max_send_sge, init.comp_mask, Hex(init.pd));
        return nullptr;
    }
    QX_LOG(QX_LOG_INFO, "ch 0x%lx create send QP max_send_wr %d, max_send_sge %d.\n", Hex(channel),
           init.cap.max_send_wr, init.cap.max_send_sge);
    return qp;
}

void DetachTx(qx_ctx_t* ctx, qx_channel_t* channel) {
    const qx_sched_policy_t* sched = ctx->sched;
    if (sched != nullptr && channel->tx_cq != nullptr && sched->detach_txq != nullptr) {
        sched->detach_txq(ctx, channel);
    }
}

// create_xrc_channel: placement on a send CQ, the two QPs in INIT, the channel findable by its
// receive QP, and the local negotiation values. 0, or -1 with everything taken back (the channel
// stays in init and its next periodic check retries).
int CreateXrcChannel(qx_ctx_t* ctx, qx_rdma_xrc_channel_t* channel) {
    qx_channel_t* base = &channel->base;
    const qx_sched_policy_t* sched = ctx->sched;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool failed = false;
    if (sched == nullptr || sched->attach_txq == nullptr || sched->attach_txq(ctx, base) != 0 ||
        base->tx_cq == nullptr) {
        QX_LOG(QX_LOG_ERROR, "ch 0x%lx failed to attach rdma xrc channel to tx CQ.\n",
               Hex(channel));
        failed = true;
    } else if ((channel->recv_qp = CreateRecvQp(channel)) == nullptr ||
               (channel->send_qp = CreateSendQp(ctx, channel)) == nullptr) {
        QX_LOG(QX_LOG_ERROR, "ch 0x%lx domain id %d Failed to create IBV QP.\n", Hex(channel),
               base->domain);
        failed = true;
    } else if (InitQps(channel) != 0) {
        QX_LOG(QX_LOG_ERROR, "ch 0x%lx domain id %d Failed to init IBV QP.\n", Hex(channel),
               base->domain);
        failed = true;
    }
    if (failed) {
        DetachTx(ctx, base);
        ResetQps(channel);
        DestroyQps(channel);
        channel_enter_state(base, QX_CHANNEL_STATE_INIT);
        return -1;
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    const auto cost_us = static_cast<unsigned long long>((end.tv_sec - start.tv_sec) * 1000000LL +
                                                         (end.tv_nsec - start.tv_nsec) / 1000);
    QX_LOG(QX_LOG_INFO, "ch 0x%lx create xrc recv qpn %d send qpn %d cost %llu us.\n", Hex(channel),
           channel->recv_qp->qp_num, channel->send_qp->qp_num, cost_us);
    channel->recv_qpn.store(channel->recv_qp->qp_num, std::memory_order_release);
    qx_rdma_xrc_dev_t* xrc_dev = qx_xrc_dev(base->dev);
    channel->local = qx_xrc_nego_t{};
    channel->local.lid = xrc_dev->base.lid;
    channel->local.send_qpn = channel->send_qp->qp_num;
    channel->local.recv_qpn = channel->recv_qp->qp_num;
    channel->local.psn = static_cast<uint32_t>(lrand48()) & 0xFFFFFF;
    std::memcpy(channel->local.gid, xrc_dev->base.gid.raw, sizeof(channel->local.gid));
    QX_LOG(QX_LOG_INFO,
           "create xrc channel 0x%lx domain %d channel_id %d dev_id %d send qp 0x%lx recv qp "
           "0x%lx\n",
           Hex(channel), base->domain, base->id, base->dev->index, Hex(channel->send_qp),
           Hex(channel->recv_qp));
    return 0;
}

// ---- State machine steps ----

void Build(qx_ctx_t* ctx, qx_rdma_xrc_channel_t* channel) {
    qx_channel_t* base = &channel->base;
    if ((qx_dev_flags(base->dev) & QX_RDMA_DEV_FATAL) != 0 || HasFlag(base, QX_RC_STOP_NEGO)) {
        return;
    }
    if (channel->send_qp == nullptr) {
        if (CreateXrcChannel(ctx, channel) != 0) {
            return;
        }
    } else if (query_qp_state(channel->send_qp) != IBV_QPS_INIT && InitQps(channel) != 0) {
        base->flags.fetch_or(QX_CHANNEL_CONNECT_FAILED, std::memory_order_acq_rel);
        return;
    }
    if (!qx_ep_is_server(base->ep) && qx_send_channel_msg(ctx, base, QX_CTRL_CHANNEL_INIT) == 0) {
        channel_enter_state(base, QX_CHANNEL_STATE_INIT);  // the next offer in 1000 ms
    }
}

// Both QPs to INIT again on a reused channel, then the build; a failure marks the channel.
void Reinit(qx_ctx_t* ctx, qx_rdma_xrc_channel_t* channel) {
    if (channel->send_qp != nullptr && InitQps(channel) != 0) {
        channel->base.flags.fetch_or(QX_CHANNEL_CONNECT_FAILED, std::memory_order_acq_rel);
        return;
    }
    Build(ctx, channel);
}

void RaiseReleased(void* arg) {
    xrc_transfer_state(static_cast<qx_channel_t*>(arg), kEvReleased, nullptr);
}

// The deferred reset: the QPs to RESET (they stay), then event 9 after another grace period.
void ResetChannel(void* arg) {
    auto* channel = static_cast<qx_rdma_xrc_channel_t*>(arg);
    ResetQps(channel);
    Postpone(get_qx_ctx(), &channel->base, &RaiseReleased);
}

void DeferReset(qx_ctx_t* ctx, qx_rdma_xrc_channel_t* channel) {
    if (channel->tearing_down) {
        return;
    }
    channel->tearing_down = true;
    Postpone(ctx, &channel->base, &ResetChannel);
}

void FreeChannel(void* arg) {
    auto* channel = static_cast<qx_rdma_xrc_channel_t*>(arg);
    qx_ctx_t* ctx = get_qx_ctx();
    QX_LOG(QX_LOG_INFO, "totally free xrc channel 0x%lx\n", Hex(channel));
    DestroyQps(channel);
    if (ctx != nullptr && ctx->lb != nullptr && ctx->lb->channel_count_change != nullptr) {
        ctx->lb->channel_count_change(ctx, channel->base.ep, -1);
    }
    channel->~qx_rdma_xrc_channel_t();
    std::free(channel);
}

// The channel's slot in its endpoint's channel array and balancer table.
void RetireSlot(qx_ep_t* ep, qx_channel_t* channel) {
    qx_ep_array_remove(ep->channels, channel);
    auto* priv = static_cast<qx_lb_ep_priv_t*>(ep->lb_priv);
    if (priv == nullptr || priv->main == nullptr) {
        return;
    }
    auto* table = static_cast<qx_lb_rdma_table_t*>(priv->main);
    for (auto& slots : table->slots) {
        for (qx_channel_t*& slot : slots) {
            if (slot == channel) {
                slot = nullptr;
            }
        }
    }
    table->generation.fetch_add(1, std::memory_order_acq_rel);
}

// The channel leaves its endpoint for good: no worker finds it any more, and it is freed after a
// grace period.
void Leave(qx_ctx_t* ctx, qx_rdma_xrc_channel_t* channel) {
    qx_channel_t* base = &channel->base;
    DetachTx(ctx, base);
    channel->recv_qpn.store(0, std::memory_order_release);
    xrc_request_cache_reset(ctx);
    qx_ep_del_channel(base->ep, base);
    RetireSlot(base->ep, base);
    Postpone(ctx, base, &FreeChannel);
}

void ReleaseStep(void* arg);

void ReleaseAfterGrace(void* arg) {
    Postpone(get_qx_ctx(), static_cast<qx_channel_t*>(arg), &ReleaseStep);
}

void ReleaseStep(void* arg) {
    auto* channel = static_cast<qx_rdma_xrc_channel_t*>(arg);
    qx_channel_t* base = &channel->base;
    qx_ctx_t* ctx = get_qx_ctx();
    const bool shutting_down =
        (ctx->conn_flags.load(std::memory_order_acquire) & QX_CONN_TEARDOWN) != 0;
    if (!xrc_rx_all_returned(ctx, base) && !shutting_down) {
        Postpone(ctx, base, &ReleaseStep);
        return;
    }
    const bool closing = (base->ep->flags.load(std::memory_order_acquire) & QX_EP_CLOSING) != 0;
    if (!closing && !HasFlag(base, QX_CHANNEL_DESTROYING)) {
        xrc_transfer_state(base, kEvReinit, nullptr);
        return;
    }
    Leave(ctx, channel);
}

void Release(qx_ctx_t* ctx, qx_rdma_xrc_channel_t* channel) {
    Postpone(ctx, &channel->base, &ReleaseAfterGrace);
}

}  // namespace

bool xrc_rx_all_returned(qx_ctx_t* ctx, const qx_channel_t* channel) {
    for (uint16_t w = 0; w < ctx->worker_num; ++w) {
        const qx_ep_stat_t* stat = qx_ep_stat(channel->ep, channel->domain, w);
        if (stat == nullptr) {
            continue;
        }
        const uint64_t received = stat->received.get();
        const uint64_t returned = stat->returned.get();
        if (received > returned) {
            QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_INFO,
                           "xrc channel 0x%lx recycle rx wr is not completed, worker id %d, "
                           "received %d, returned %d\n",
                           Hex(channel), w, static_cast<int>(received), static_cast<int>(returned));
            return false;
        }
    }
    return true;
}

int xrc_transfer_state(qx_channel_t* base, int event, void*) {
    qx_rdma_xrc_channel_t* channel = qx_xrc_channel(base);
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        return 0;
    }
    switch (qx_channel_state(base)) {
        case QX_CHANNEL_STATE_INIT:
            switch (event) {
                case kEvCreate:
                    base->down_since_us = get_current_time(ctx->clock);
                    Build(ctx, channel);
                    return 0;
                case kEvReinit:
                    Reinit(ctx, channel);
                    return 0;
                case QX_CHANNEL_EV_CHECK:
                    if (is_state_timeout(base->state_time, QX_RC_NEGO_INTERVAL_MS)) {
                        Build(ctx, channel);
                    }
                    return 0;
                case kEvDisconnect:
                    EnterState(base, QX_CHANNEL_STATE_DISCONNECTED);
                    DeferReset(ctx, channel);
                    return 0;
                case kEvDestroy:
                    Leave(ctx, channel);
                    return 0;
                case kEvEstablished:
                    base->log_budget = QX_RC_LOG_BUDGET;
                    EnterState(base, QX_CHANNEL_STATE_CONNECTED);
                    return 0;
                default:
                    return 0;
            }
        case QX_CHANNEL_STATE_CONNECTED:
            switch (event) {
                case QX_CHANNEL_EV_QP_ERROR:
                    qx_send_channel_msg(ctx, base, QX_CTRL_CHANNEL_RESET);
                    [[fallthrough]];
                case kEvDisconnect:
                case kEvDestroy:
                    EnterState(base, QX_CHANNEL_STATE_DISCONNECTED);
                    DeferReset(ctx, channel);
                    return 0;
                default:
                    return 0;
            }
        case QX_CHANNEL_STATE_DISCONNECTED:
            switch (event) {
                case kEvTeardown:
                case kEvTeardownAgain:
                    DeferReset(ctx, channel);
                    return 0;
                case kEvReleased:
                    channel->tearing_down = false;
                    EnterState(base, QX_CHANNEL_STATE_CLOSED);
                    Release(ctx, channel);
                    return 0;
                default:
                    return 0;
            }
        case QX_CHANNEL_STATE_CLOSED:
            switch (event) {
                case kEvReleased:
                    Release(ctx, channel);
                    return 0;
                case kEvReinit:
                    EnterState(base, QX_CHANNEL_STATE_INIT);
                    Reinit(ctx, channel);
                    return 0;
                default:
                    return 0;
            }
        default:
            return 0;
    }
}

qx_channel_t* qx_rdma_xrc_create_channel(qx_ctx_t* ctx, qx_dev_t* dev, qx_ep_t* ep, uint8_t domain,
                                         uint8_t) {
    qx_rdma_xrc_dev_t* xrc_dev = qx_xrc_dev(dev);
    if (xrc_dev == nullptr) {
        QX_LOG(QX_LOG_ERROR, "xrc dev not initialized.\n");
        return nullptr;
    }
    auto* channel =
        static_cast<qx_rdma_xrc_channel_t*>(std::calloc(1, sizeof(qx_rdma_xrc_channel_t)));
    if (channel == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to allocate channel, errno %d.\n", errno);
        return nullptr;
    }
    new (channel) qx_rdma_xrc_channel_t{};
    qx_channel_t* base = &channel->base;
    base->dev = dev;
    base->ep = ep;
    base->kind = QX_CHANNEL_XRC;
    base->domain = domain;
    base->state.store(QX_CHANNEL_STATE_INIT, std::memory_order_relaxed);
    base->transport = ctx->transports[QX_TRANSPORT_TYPE_XRC];
    base->log_budget = QX_RC_LOG_BUDGET;
    base->id = ep->channel_index;
    qx_read_monotonic(&base->state_time);
    channel->path_mtu = xrc_dev->base.active_mtu;
    if (qx_ep_array_insert(ep->channels, base) < 0) {
        QX_LOG(QX_LOG_ERROR, "ep 0x%lx has no free channel slot.\n", ep->conn);
        std::free(channel);
        return nullptr;
    }
    qx_ep_add_channel(ep, base);
    xrc_transfer_state(base, kEvCreate, nullptr);
    if (ctx->lb != nullptr && ctx->lb->channel_count_change != nullptr) {
        ctx->lb->channel_count_change(ctx, ep, 1);
    }
    return base;
}

void qx_rdma_xrc_destroy_channel(qx_ctx_t* ctx, qx_channel_t* channel, void*) {
    const qx_sched_policy_t* sched = ctx->sched;
    if (sched != nullptr && channel->tx_cq != nullptr && sched->detach_txq != nullptr) {
        sched->detach_txq(ctx, channel);
    }
    channel->flags.fetch_or(QX_CHANNEL_DESTROYING, std::memory_order_acq_rel);
    channel->id = 255;
    xrc_transfer_state(channel, kEvDestroy, nullptr);
}

// ---- Negotiation ----

int xrc_build_msg(qx_ctx_t* ctx, int type, void* payload, void* target) {
    if (type != QX_CTRL_CHANNEL_INIT) {
        return 0;
    }
    auto* channel = static_cast<qx_rdma_xrc_channel_t*>(target);
    const qx_rdma_xrc_dev_t* xrc_dev = qx_xrc_dev(channel->base.dev);
    const uint32_t workers =
        ctx->worker_num < QX_XRC_MAX_WORKERS ? ctx->worker_num : QX_XRC_MAX_WORKERS;
    const uint32_t len = xrc_write_nego(payload, channel->local, channel->path_mtu,
                                        xrc_dev->domains[channel->base.domain].srqn, workers);
    print_ep_ip(channel->base.ep, "xrc channel 0x%lx send init nego msg\n", Hex(channel));
    return static_cast<int>(len);
}

int qx_rdma_xrc_process_msg(qx_ctx_t* ctx, int type, const void* body, uint32_t body_len,
                            qx_channel_t* base) {
    qx_rdma_xrc_channel_t* channel = qx_xrc_channel(base);
    switch (type) {
        case QX_CTRL_CHANNEL_RESET:
            QX_LOG(QX_LOG_INFO, "channel 0x%lx recv reset msg\n", Hex(channel));
            if (qx_channel_state(base) == QX_CHANNEL_STATE_CONNECTED) {
                xrc_transfer_state(base, kEvDisconnect, nullptr);
            }
            return 0;
        case QX_CTRL_NO_CHANNEL:
            QX_LOG(QX_LOG_INFO,
                   "channel 0x%lx recv err msg, stop sending init nego message to peer\n",
                   Hex(channel));
            base->flags.fetch_or(QX_RC_STOP_NEGO, std::memory_order_acq_rel);
            return 0;
        case QX_CTRL_CHANNEL_INIT:
            break;
        default:
            QX_LOG(QX_LOG_INFO, "channel 0x%lx recv wrong type %d msg\n", Hex(channel), type);
            return 0;
    }
    if ((qx_dev_flags(base->dev) & QX_RDMA_DEV_FATAL) != 0 ||
        qx_channel_state(base) != QX_CHANNEL_STATE_INIT || channel->send_qp == nullptr) {
        QX_LOG(QX_LOG_INFO, "channel 0x%lx recv init nego msg, but channel is not in INIT\n",
               Hex(channel));
        return 0;
    }
    // The record announces its own length: it is read only when the body holds all of it.
    qx_xrc_peer_record_t record;
    if (xrc_read_nego(body, body_len, &record) != 0) {
        uint32_t workers = 0;
        if (body_len >= QX_XRC_NEGO_FIXED_LEN) {
            std::memcpy(&workers, static_cast<const uint8_t*>(body) + 48, sizeof(workers));
        }
        QX_LOG(QX_LOG_ERROR,
               "channel 0x%lx nego msg worker num is wrong, worker_num %d, max num %d, body %u "
               "bytes.\n",
               Hex(channel), static_cast<int>(workers), static_cast<int>(QX_XRC_MAX_WORKERS),
               body_len);
        return -1;
    }
    if ((qx_dev_flags(base->dev) & QX_RDMA_DEV_GID_CHANGED) != 0) {
        if (const int rc = rdma_update_local_ibv_info(&qx_xrc_dev(base->dev)->base); rc != 0) {
            QX_LOG(QX_LOG_WARNING, "channel 0x%lx update local ibv info failed\n", Hex(channel));
            return rc;
        }
        qx_dev_clear_flags(base->dev, QX_RDMA_DEV_GID_CHANGED);
    }
    print_ep_ip(base->ep, "channel 0x%lx recv init nego msg\n", Hex(channel));
    bool failed = false;
    if (record.mtu < IBV_MTU_256 || record.mtu > IBV_MTU_4096) {
        // Not a path MTU: programmed into the QPs it would fail or mis-size every packet.
        QX_LOG(QX_LOG_ERROR, "channel 0x%lx peer mtu %u is invalid.\n", Hex(channel), record.mtu);
        failed = true;
    } else {
        channel->peer = record.nego;
        if (record.mtu < channel->path_mtu) {
            channel->path_mtu = record.mtu;
        }
        channel->peer_workers = record.workers;
        std::memcpy(channel->peer_srqn, record.srqn, 4 * record.workers);
        QX_LOG(QX_LOG_INFO, "channel %p mtu %d.\n", static_cast<void*>(channel), channel->path_mtu);
        failed = ConnectQps(ctx, channel) != 0;
    }
    if (failed) {
        base->flags.fetch_or(QX_CHANNEL_CONNECT_FAILED, std::memory_order_acq_rel);
        QX_LOG(QX_LOG_WARNING, "channel 0x%lx domain id %d connect xrc qp failed\n", Hex(channel),
               base->domain);
        if (!qx_ep_is_server(base->ep)) {
            qx_send_channel_msg(ctx, base, QX_CTRL_CHANNEL_RESET);
        }
        xrc_transfer_state(base, kEvDisconnect, nullptr);
        return 1;
    }
    base->flags.fetch_and(static_cast<uint8_t>(~QX_CHANNEL_CONNECT_FAILED),
                          std::memory_order_acq_rel);
    xrc_transfer_state(base, kEvEstablished, nullptr);
    if (qx_ep_is_server(base->ep)) {
        qx_send_channel_msg(ctx, base, QX_CTRL_CHANNEL_INIT);
    }
    return 0;
}

}  // namespace zumet::vorn::network
