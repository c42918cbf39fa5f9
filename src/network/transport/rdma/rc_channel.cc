// RC channels from creation to free: building the QP and its receive queue, the negotiation over
// the control connection (RTR and RTS with the peer's values), the state machine, the tear-down
// through RCU grace periods and the re-initialisation in place. See rc_transport.h. Everything
// here runs on the connection thread under the API lock (or, for the deferred steps, in the
// connection thread's reclaim pass).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "network/transport/channel.h"
#include "network/transport/clock_source.h"
#include "network/transport/context.h"
#include "network/transport/control_msg.h"
#include "network/transport/endpoint.h"
#include "network/transport/load_balancer.h"
#include "network/transport/net_log.h"
#include "network/transport/rcu.h"
#include "network/transport/rdma/rc_transport.h"
#include "network/transport/rdma/rdma_cq.h"
#include "network/transport/rdma/rdma_device.h"
#include "network/transport/rdma/rdma_pollers.h"
#include "network/transport/rdma/verbs/verbs_ops.h"
#include "network/transport/scheduler.h"

namespace zumet::vorn::network {

namespace {

unsigned long Hex(const void* pointer) {
    return reinterpret_cast<unsigned long>(pointer);
}

qx_rdma_dev_t* RcDev(const qx_dev_t* dev) {
    return static_cast<qx_rdma_dev_t*>(dev->transport_dev[QX_TRANSPORT_TYPE_RC]);
}

// Receive depth T of a channel by the devices' pairing class.
uint16_t RxDepth(const qx_ctx_t* ctx) {
    switch (ctx->dev_pair_class) {
        case QX_DEV_PAIR_ONE:
            return 256;
        case QX_DEV_PAIR_TWO:
            return 192;
        default:
            return 80;
    }
}

bool EpClosing(const qx_ep_t* ep) {
    return (ep->flags.load(std::memory_order_acquire) & QX_EP_CLOSING) != 0;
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
        QX_LOG(QX_LOG_ERROR, "Failed to defer a step of rc channel 0x%lx.\n", Hex(channel));
    }
}

// ---- QP steps ----

int ModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
    return qx_verbs()->modify_qp(qp, attr, mask);
}

ibv_qp* CreateRcQp(qx_ctx_t* ctx, qx_rdma_rc_channel_t* channel) {
    qx_rdma_dev_t* rdma_dev = RcDev(channel->base.dev);
    ibv_qp_init_attr init{};
    init.send_cq = qx_rdma_verbs_cq(channel->base.tx_cq);
    init.recv_cq = qx_rdma_verbs_cq(channel->base.rx_cq);
    init.qp_type = IBV_QPT_RC;
    init.sq_sig_all = 0;
    init.cap.max_send_wr = ctx->sq_depth;
    init.cap.max_recv_wr = QX_RC_MAX_RECV_WR;
    init.cap.max_send_sge = ctx->max_send_sge;
    init.cap.max_recv_sge = ctx->max_recv_sge;
    init.cap.max_inline_data = 0;
    QX_LOG(QX_LOG_INFO, "ch 0x%lx create send QP max_send_wr %d, max_send_sge %d.\n", Hex(channel),
           init.cap.max_send_wr, init.cap.max_send_sge);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    ibv_qp* qp = qx_verbs()->create_qp(rdma_dev->pd, &init);
    if (qp == nullptr) {
        QX_LOG(QX_LOG_ERROR,
               "ch 0x%lx failed to create qp, errno %d, para: qp type %d, send cq 0x%lx, recv cq "
               "0x%lx,max_send_wr %d, max_send_sge %d, max_recv_wr %d, max_recv_sge %d.\n",
               Hex(channel), errno, init.qp_type, Hex(init.send_cq), Hex(init.recv_cq),
               init.cap.max_send_wr, init.cap.max_send_sge, init.cap.max_recv_wr,
               init.cap.max_recv_sge);
        return nullptr;
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    const auto cost_us = static_cast<unsigned long long>((end.tv_sec - start.tv_sec) * 1000000LL +
                                                         (end.tv_nsec - start.tv_nsec) / 1000);
    QX_LOG(QX_LOG_INFO, "ch 0x%lx create rc qp 0x%lx qpn %d cost %llu us.\n", Hex(channel), Hex(qp),
           qp->qp_num, cost_us);
    return qp;
}

int InitRcQp(qx_rdma_rc_channel_t* channel) {
    qx_rdma_dev_t* rdma_dev = RcDev(channel->base.dev);
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_INIT;
    attr.pkey_index = 0;
    attr.port_num = static_cast<uint8_t>(rdma_dev->port);
    attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
    const int rc = ModifyQp(channel->qp, &attr,
                            IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR,
               "ch 0x%lx failed to modify QP(0x%lx) to INIT, qp state %d ret %d, errno %d, para: "
               "ib port %d.\n",
               Hex(channel), Hex(channel->qp), query_qp_state(channel->qp), rc, rc, attr.port_num);
    }
    return rc;
}

bool InterfaceHalfZero(const uint8_t* gid) {
    for (int i = 8; i < 16; ++i) {
        if (gid[i] != 0) {
            return false;
        }
    }
    return true;
}

// RTR then RTS towards the peer's values: 0 or the failing verbs result.
int ConnectRcQp(qx_ctx_t* ctx, qx_rdma_rc_channel_t* channel) {
    qx_rdma_dev_t* rdma_dev = RcDev(channel->base.dev);
    QX_LOG(QX_LOG_INFO, "channel %p mtu %d.\n", static_cast<void*>(channel), channel->path_mtu);
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = static_cast<ibv_mtu>(channel->path_mtu);
    attr.dest_qp_num = channel->peer.qpn;
    attr.rq_psn = channel->peer.psn;
    attr.max_dest_rd_atomic = QX_RC_RD_ATOMIC;
    attr.min_rnr_timer = QX_RC_MIN_RNR_TIMER;
    attr.ah_attr.dlid = static_cast<uint16_t>(channel->peer.lid);
    attr.ah_attr.sl = 0;
    attr.ah_attr.port_num = static_cast<uint8_t>(rdma_dev->port);
    if (!InterfaceHalfZero(channel->peer.gid)) {
        attr.ah_attr.is_global = 1;
        std::memcpy(attr.ah_attr.grh.dgid.raw, channel->peer.gid, sizeof(channel->peer.gid));
        attr.ah_attr.grh.sgid_index = static_cast<uint8_t>(rdma_dev->gid_idx);
        attr.ah_attr.grh.hop_limit = QX_RC_HOP_LIMIT;
        attr.ah_attr.grh.traffic_class =
            ctx->domains[channel->base.domain].channel_priority == QX_CHANNEL_PRIORITY_HIGH
                ? QX_RC_TCLASS_HIGH
                : QX_RC_TCLASS_NORMAL;
        attr.ah_attr.grh.flow_label = 0;
    }
    int rc = ModifyQp(channel->qp, &attr,
                      IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                          IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR,
               "ch 0x%lx failed to modify QP(0x%lx) to RTR, ret %d, errno %d, para: dest_qp_num "
               "%d, rq_psn %d, dlid %d, port_num %d, sgid_idx %d, qp state %d.\n",
               Hex(channel), Hex(channel->qp), rc, rc, attr.dest_qp_num, attr.rq_psn,
               attr.ah_attr.dlid, attr.ah_attr.port_num, attr.ah_attr.grh.sgid_index,
               query_qp_state(channel->qp));
        return rc;
    }
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTS;
    attr.timeout = QX_RC_TIMEOUT;
    attr.retry_cnt = QX_RC_RETRY;
    attr.rnr_retry = QX_RC_RETRY;
    attr.sq_psn = channel->local.psn;
    attr.max_rd_atomic = QX_RC_RD_ATOMIC;
    rc = ModifyQp(channel->qp, &attr,
                  IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                      IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR,
               "ch 0x%lx failed to modify QP(0x%lx) to RTS, ret %d, errno %d, para: timeout %d, "
               "retry_cnt %d, rnr_retry %d, sq_psn %d, max_rd_atomic %d, qp state %d.\n",
               Hex(channel), Hex(channel->qp), rc, rc, attr.timeout, attr.retry_cnt, attr.rnr_retry,
               attr.sq_psn, attr.max_rd_atomic, query_qp_state(channel->qp));
    }
    return rc;
}

void ResetAndDestroyQp(qx_rdma_rc_channel_t* channel) {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RESET;
    ModifyQp(channel->qp, &attr, IBV_QP_STATE);
    qx_verbs()->destroy_qp(channel->qp);
    channel->qp = nullptr;
}

void Detach(qx_ctx_t* ctx, qx_channel_t* channel) {
    const qx_sched_policy_t* sched = ctx->sched;
    if (sched == nullptr) {
        return;
    }
    if (channel->tx_cq != nullptr && sched->detach_txq != nullptr) {
        sched->detach_txq(ctx, channel);
    }
    if (channel->rx_cq != nullptr && sched->detach_rxq != nullptr) {
        sched->detach_rxq(ctx, channel);
    }
    if (channel->refill_poller != nullptr && sched->detach_refill != nullptr) {
        sched->detach_refill(ctx, channel);
    }
}

// create_rc_channel: the channel's receive WRs, placement, QP in INIT with its first receives,
// and its local negotiation values. 0, or -1 with everything taken back (the channel stays in
// init and its next periodic check retries).
int CreateRcChannel(qx_ctx_t* ctx, qx_rdma_rc_channel_t* channel) {
    qx_channel_t* base = &channel->base;
    const uint16_t depth = RxDepth(ctx);
    const uint32_t watermark = QX_RC_RX_WM_FACTOR * depth;
    if (init_rdma_rx_info(ctx, channel->rx, base->domain, depth) != 0) {
        channel_enter_state(base, QX_CHANNEL_STATE_INIT);
        return -1;
    }
    if (fill_wr(ctx, channel->rx, watermark) < watermark) {
        clean_rdma_rx_info(ctx, channel->rx);
        QX_LOG(QX_LOG_INFO, "channel 0x%lx recycle rdma rx, rx wr pool is not enough.\n",
               Hex(channel));
        channel_enter_state(base, QX_CHANNEL_STATE_INIT);
        return -1;
    }
    qx_rx_info_t* rx = channel->rx;
    pthread_spin_lock(&rx->lock);
    for (qx_rx_wr_t* wr = rx->head; wr != nullptr; wr = wr->next) {
        wr->channel = base;
    }
    pthread_spin_unlock(&rx->lock);
    const char* failure = nullptr;
    const qx_sched_policy_t* sched = ctx->sched;
    if (sched == nullptr || sched->attach_txq == nullptr || sched->attach_txq(ctx, base) != 0 ||
        base->tx_cq == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to attach rdma rc channel(0x%lx) to tx CQ.\n", Hex(channel));
        failure = "";
    } else if (sched->attach_rxq == nullptr || sched->attach_rxq(ctx, base) != 0 ||
               base->rx_cq == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to attach rdma rc channel(0x%lx) to rx CQ.\n", Hex(channel));
        failure = "";
    } else if ((channel->qp = CreateRcQp(ctx, channel)) == nullptr) {
        failure = "Failed to create IBV QP\n";
    } else if (InitRcQp(channel) != 0) {
        failure = "Failed to init IBV QP\n";
    } else if (qx_rdma_rc_refill_rx_buffer(ctx, nullptr, base) != 0) {
        failure = "Failed to post recv IBV QP\n";
    } else if (sched->attach_refill == nullptr || sched->attach_refill(ctx, base) != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to attach rdma rc channel(0x%lx) to rx refill poller.\n",
               Hex(channel));
        failure = "";
    }
    if (failure != nullptr) {
        if (*failure != '\0') {
            QX_LOG(QX_LOG_ERROR, "%s", failure);
        }
        Detach(ctx, base);
        if (channel->qp != nullptr) {
            ResetAndDestroyQp(channel);
        }
        clean_rdma_rx_info(ctx, channel->rx);
        channel_enter_state(base, QX_CHANNEL_STATE_INIT);
        return -1;
    }
    qx_rdma_dev_t* rdma_dev = RcDev(base->dev);
    channel->local = qx_rc_nego_t{};
    channel->local.lid = rdma_dev->lid;
    channel->local.qpn = channel->qp->qp_num;
    channel->local.qpn_dup = channel->qp->qp_num;
    channel->local.psn = static_cast<uint32_t>(lrand48()) & 0xFFFFFF;
    std::memcpy(channel->local.gid, rdma_dev->gid.raw, sizeof(channel->local.gid));
    QX_LOG(QX_LOG_INFO, "create rc channel 0x%lx domain %d channel_id %d dev_id %d qp 0x%lx\n",
           Hex(channel), base->domain, base->id, base->dev->index, Hex(channel->qp));
    return 0;
}

// ---- State machine steps ----

void Build(qx_ctx_t* ctx, qx_rdma_rc_channel_t* channel) {
    qx_channel_t* base = &channel->base;
    if ((qx_dev_flags(base->dev) & QX_RDMA_DEV_FATAL) != 0 || HasFlag(base, QX_RC_STOP_NEGO)) {
        return;
    }
    if (channel->qp == nullptr && CreateRcChannel(ctx, channel) != 0) {
        return;
    }
    if (!qx_ep_is_server(base->ep)) {
        qx_send_channel_msg(ctx, base, QX_CTRL_CHANNEL_INIT);
        channel_enter_state(base, QX_CHANNEL_STATE_INIT);  // the next offer in 1000 ms
    }
}

void ResetRcChannel(void* arg);

void TearDown(qx_ctx_t* ctx, qx_rdma_rc_channel_t* channel) {
    if (channel->tearing_down) {
        return;
    }
    channel->tearing_down = true;
    if (channel->rx->pool != nullptr) {
        dump_wr_stat(channel->rx);
    }
    Detach(ctx, &channel->base);
    Postpone(ctx, &channel->base, &ResetRcChannel);
}

void RaiseReleased(void* arg) {
    rc_transfer_state(static_cast<qx_channel_t*>(arg), QX_RC_EV_RELEASED, nullptr);
}

// reset_rc_channel (deferred): the QP to RESET and destroyed, retried over grace periods.
void ResetRcChannel(void* arg) {
    auto* channel = static_cast<qx_rdma_rc_channel_t*>(arg);
    qx_ctx_t* ctx = get_qx_ctx();
    if (channel->qp != nullptr) {
        ibv_qp_attr attr{};
        attr.qp_state = IBV_QPS_RESET;
        if (const int rc = ModifyQp(channel->qp, &attr, IBV_QP_STATE); rc != 0) {
            QX_LOG(QX_LOG_ERROR,
                   "ch 0x%lx Failed to modify QP(0x%lx) to RESET, ret %d, errno %d, cur qp state "
                   "%d.\n",
                   Hex(channel), Hex(channel->qp), rc, rc, query_qp_state(channel->qp));
        }
        if (const int rc = qx_verbs()->destroy_qp(channel->qp); rc != 0) {
            QX_LOG(QX_LOG_WARNING, "Channel 0x%lx destroy QP %p filled. ret %d, errno %d\n",
                   Hex(channel), static_cast<void*>(channel->qp), rc, rc);
            if (++channel->destroy_retry < QX_RC_DESTROY_ATTEMPTS) {
                Postpone(ctx, &channel->base, &ResetRcChannel);
                return;
            }
        }
    }
    channel->qp = nullptr;
    channel->destroy_retry = 0;
    Postpone(ctx, &channel->base, &RaiseReleased);
}

void FreeChannel(void* arg) {
    auto* channel = static_cast<qx_rdma_rc_channel_t*>(arg);
    qx_ctx_t* ctx = get_qx_ctx();
    QX_LOG(QX_LOG_INFO, "totally free rc channel 0x%lx\n", Hex(channel));
    if (ctx != nullptr && ctx->lb != nullptr && ctx->lb->channel_count_change != nullptr) {
        ctx->lb->channel_count_change(ctx, channel->base.ep, -1);
    }
    std::free(channel->rx);
    std::free(channel);
}

// The channel's slot in its endpoint's balancer table, when the table still exists.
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

void ReleaseStep(void* arg);

// The release's first grace period has passed: the check waits for a second one.
void ReleaseAfterGrace(void* arg) {
    Postpone(get_qx_ctx(), static_cast<qx_channel_t*>(arg), &ReleaseStep);
}

void ReleaseStep(void* arg) {
    auto* channel = static_cast<qx_rdma_rc_channel_t*>(arg);
    qx_channel_t* base = &channel->base;
    qx_ctx_t* ctx = get_qx_ctx();
    const bool shutting_down =
        (ctx->conn_flags.load(std::memory_order_acquire) & QX_CONN_TEARDOWN) != 0;
    if (!recycle_rdma_rx_wr_is_completed(channel) && !shutting_down) {
        const qx_rx_info_t* rx = channel->rx;
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_INFO,
                       "rc channel 0x%lx recycle rx(0x%lx) wr is not completed free_rx_wr_cnt %d, "
                       "post_wr_cnt %d, all_rx_wr_cnt %d\n",
                       Hex(channel), Hex(rx),
                       static_cast<int>(rx->pool != nullptr ? qx_wr_pool_count(rx->pool) : 0),
                       static_cast<int>(qx_rx_outstanding(rx)), static_cast<int>(rx->all));
        Postpone(ctx, base, &ReleaseStep);
        return;
    }
    clean_rdma_rx_info(ctx, channel->rx);
    qx_ep_t* ep = base->ep;
    if (!EpClosing(ep) && !HasFlag(base, QX_CHANNEL_DESTROYING)) {
        rc_transfer_state(base, QX_RC_EV_REINIT, nullptr);
        return;
    }
    qx_ep_del_channel(ep, base);
    RetireSlot(ep, base);
    Postpone(ctx, base, &FreeChannel);
}

void Release(qx_ctx_t* ctx, qx_rdma_rc_channel_t* channel) {
    Postpone(ctx, &channel->base, &ReleaseAfterGrace);
}

}  // namespace

bool recycle_rdma_rx_wr_is_completed(const qx_rdma_rc_channel_t* channel) {
    const qx_rx_info_t* rx = channel->rx;
    if (rx == nullptr || rx->pool == nullptr) {
        return true;
    }
    return rx->queued.load(std::memory_order_acquire) == 0 &&
           rx->app_hold.load(std::memory_order_acquire) == 0;
}

int rc_transfer_state(qx_channel_t* base, int event, void*) {
    qx_rdma_rc_channel_t* channel = qx_rc_channel(base);
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        return 0;
    }
    switch (qx_channel_state(base)) {
        case QX_CHANNEL_STATE_INIT:
            switch (event) {
                case QX_RC_EV_CREATE:
                    base->down_since_us = get_current_time(ctx->clock);
                    Build(ctx, channel);
                    return 0;
                case QX_RC_EV_REINIT:
                    Build(ctx, channel);
                    return 0;
                case QX_CHANNEL_EV_CHECK:
                    if (is_state_timeout(base->state_time, QX_RC_NEGO_INTERVAL_MS)) {
                        Build(ctx, channel);
                    }
                    return 0;
                case QX_RC_EV_DISCONNECT:
                case QX_RC_EV_DESTROY:
                    EnterState(base, QX_CHANNEL_STATE_DISCONNECTED);
                    TearDown(ctx, channel);
                    return 0;
                case QX_RC_EV_ESTABLISHED:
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
                case QX_RC_EV_DISCONNECT:
                case QX_RC_EV_DESTROY:
                    EnterState(base, QX_CHANNEL_STATE_DISCONNECTED);
                    TearDown(ctx, channel);
                    return 0;
                default:
                    return 0;
            }
        case QX_CHANNEL_STATE_DISCONNECTED:
            switch (event) {
                case QX_RC_EV_TEARDOWN:
                case QX_RC_EV_TEARDOWN_AGAIN:
                    TearDown(ctx, channel);
                    return 0;
                case QX_RC_EV_RELEASED:
                    channel->tearing_down = false;
                    EnterState(base, QX_CHANNEL_STATE_CLOSED);
                    Release(ctx, channel);
                    return 0;
                default:
                    return 0;
            }
        case QX_CHANNEL_STATE_CLOSED:
            switch (event) {
                case QX_RC_EV_RELEASED:
                    Release(ctx, channel);
                    return 0;
                case QX_RC_EV_REINIT:
                    EnterState(base, QX_CHANNEL_STATE_INIT);
                    Build(ctx, channel);
                    return 0;
                default:
                    return 0;
            }
        default:
            return 0;
    }
}

qx_channel_t* qx_rdma_rc_create_channel(qx_ctx_t* ctx, qx_dev_t* dev, qx_ep_t* ep, uint8_t domain,
                                        uint8_t) {
    qx_rdma_dev_t* rdma_dev = RcDev(dev);
    if (rdma_dev == nullptr) {
        QX_LOG(QX_LOG_ERROR, "rc dev not initialized.\n");
        return nullptr;
    }
    auto* channel =
        static_cast<qx_rdma_rc_channel_t*>(std::calloc(1, sizeof(qx_rdma_rc_channel_t)));
    auto* rx = static_cast<qx_rx_info_t*>(std::calloc(1, sizeof(qx_rx_info_t)));
    if (channel == nullptr || rx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to allocate channel, errno %d.\n", errno);
        std::free(channel);
        std::free(rx);
        return nullptr;
    }
    new (&channel->base) qx_channel_t{};
    new (rx) qx_rx_info_t{};
    qx_channel_t* base = &channel->base;
    base->dev = dev;
    base->ep = ep;
    base->kind = QX_CHANNEL_RC;
    base->domain = domain;
    base->state.store(QX_CHANNEL_STATE_INIT, std::memory_order_relaxed);
    base->transport = ctx->transports[QX_TRANSPORT_TYPE_RC];
    base->log_budget = QX_RC_LOG_BUDGET;
    base->id = ep->channel_index;
    qx_read_monotonic(&base->state_time);
    channel->path_mtu = rdma_dev->active_mtu;
    channel->rx = rx;
    if (qx_ep_array_insert(ep->channels, base) < 0) {
        QX_LOG(QX_LOG_ERROR, "ep 0x%lx has no free channel slot.\n", ep->conn);
        std::free(rx);
        std::free(channel);
        return nullptr;
    }
    qx_ep_add_channel(ep, base);
    rc_transfer_state(base, QX_RC_EV_CREATE, nullptr);
    if (ctx->lb != nullptr && ctx->lb->channel_count_change != nullptr) {
        ctx->lb->channel_count_change(ctx, ep, 1);
    }
    return base;
}

void qx_rdma_rc_destroy_channel(qx_ctx_t*, qx_channel_t* channel, void*) {
    channel->flags.fetch_or(QX_CHANNEL_DESTROYING, std::memory_order_acq_rel);
    channel->id = 255;
    rc_transfer_state(channel, QX_RC_EV_DESTROY, nullptr);
}

// ---- Negotiation ----

int rc_build_msg(qx_ctx_t*, int type, void* payload, void* target) {
    if (type != QX_CTRL_CHANNEL_INIT) {
        return 0;
    }
    auto* channel = static_cast<qx_rdma_rc_channel_t*>(target);
    qx_rc_nego_msg_t msg{};
    msg.nego = channel->local;
    msg.mtu = channel->path_mtu;
    std::memcpy(payload, &msg, sizeof(msg));
    print_ep_ip(channel->base.ep, "rc channel 0x%lx send init nego msg\n", Hex(channel));
    return QX_RC_NEGO_MSG_LEN;
}

int qx_rdma_rc_process_msg(qx_ctx_t* ctx, int type, const void* body, uint32_t body_len,
                           qx_channel_t* base) {
    qx_rdma_rc_channel_t* channel = qx_rc_channel(base);
    switch (type) {
        case QX_CTRL_CHANNEL_RESET:
            QX_LOG(QX_LOG_INFO, "channel 0x%lx recv reset msg\n", Hex(channel));
            if (qx_channel_state(base) == QX_CHANNEL_STATE_CONNECTED) {
                rc_transfer_state(base, QX_RC_EV_DISCONNECT, nullptr);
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
    if (qx_channel_state(base) != QX_CHANNEL_STATE_INIT) {
        QX_LOG(QX_LOG_INFO, "server channel 0x%lx recv init nego msg, but channel is not in INIT\n",
               Hex(channel));
        return 0;
    }
    if (body_len < QX_RC_NEGO_MIN_LEN || channel->qp == nullptr) {
        // A short record, or no QP to program yet: the connecting side offers again.
        QX_LOG(QX_LOG_WARNING, "channel 0x%lx recv init nego msg of %u bytes, qp 0x%lx, ignored\n",
               Hex(channel), body_len, Hex(channel->qp));
        return 0;
    }
    qx_rdma_dev_t* rdma_dev = RcDev(base->dev);
    if ((qx_dev_flags(base->dev) & QX_RDMA_DEV_GID_CHANGED) != 0) {
        if (const int rc = rdma_update_local_ibv_info(rdma_dev); rc != 0) {
            QX_LOG(QX_LOG_WARNING, "channel 0x%lx update local ibv info failed\n", Hex(channel));
            return rc;
        }
        qx_dev_clear_flags(base->dev, QX_RDMA_DEV_GID_CHANGED);
    }
    qx_rc_nego_msg_t msg{};
    std::memcpy(&msg, body, QX_RC_NEGO_MIN_LEN);
    QX_LOG(QX_LOG_INFO, "channel 0x%lx recv init nego msg\n", Hex(channel));
    bool failed = false;
    if (msg.mtu < IBV_MTU_256 || msg.mtu > IBV_MTU_4096) {
        // Not a path MTU: programmed into the QP it would fail or mis-size every packet.
        QX_LOG(QX_LOG_ERROR, "channel 0x%lx peer mtu %u is invalid.\n", Hex(channel), msg.mtu);
        failed = true;
    } else {
        channel->peer = msg.nego;
        if (msg.mtu < channel->path_mtu) {
            channel->path_mtu = msg.mtu;
        }
        failed = ConnectRcQp(ctx, channel) != 0;
    }
    if (failed) {
        QX_LOG(QX_LOG_WARNING, "channel 0x%lx connect rc qp failed\n", Hex(channel));
        if (!qx_ep_is_server(base->ep) || msg.mtu < IBV_MTU_256 || msg.mtu > IBV_MTU_4096) {
            qx_send_channel_msg(ctx, base, QX_CTRL_CHANNEL_RESET);
        }
        rc_transfer_state(base, QX_RC_EV_DISCONNECT, nullptr);
        return QX_E_MODIFY_QP;
    }
    rc_transfer_state(base, QX_RC_EV_ESTABLISHED, nullptr);
    if (qx_ep_is_server(base->ep)) {
        qx_send_channel_msg(ctx, base, QX_CTRL_CHANNEL_INIT);
    }
    return 0;
}

}  // namespace zumet::vorn::network
