// The RC channel's part of the shared channel life (rdma_channel.h): building the QP and its
// receive queue, its negotiation record, RTR and RTS with the peer's values, and the tear-down
// that destroys the QP. See rc_transport.h. Everything here runs on the connection thread under
// the API lock (or, for the deferred steps, in the connection thread's reclaim pass).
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

// The slot is null until qx_rdma_rc_init_ctx has set up the device, which
// qx_rdma_rc_create_channel checks before it makes a channel. The other callers here use the
// result without a test and rely on that check.
qx_rdma_dev_t* RcDev(const qx_dev_t* dev) {
    return static_cast<qx_rdma_dev_t*>(dev->transport_dev[QX_TRANSPORT_TYPE_RC]);
}

// True when at least one bit of `flag` is set, so a mask of several bits asks for any of them, not
// for all.
bool HasFlag(const qx_channel_t* channel, uint8_t flag) {
    return (channel->flags.load(std::memory_order_acquire) & flag) != 0;
}

// ---- QP steps ----

int ModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
    return qx_verbs()->modify_qp(qp, attr, mask);
}

// Both CQs must already be attached to the channel, since a QP is bound to its CQs for life.
// Returns null on failure and leaves channel->qp for the caller to set.
ibv_qp* CreateRcQp(qx_ctx_t* ctx, qx_rdma_rc_channel_t* channel) {
    qx_rdma_dev_t* rdma_dev = RcDev(channel->base.dev);
    ibv_qp_init_attr init{};
    init.send_cq = qx_rdma_verbs_cq(channel->base.tx_cq);
    init.recv_cq = qx_rdma_verbs_cq(channel->base.rx_cq);
    init.qp_type = IBV_QPT_RC;
    // With 0, only work requests that carry IBV_SEND_SIGNALED produce a send completion, so each
    // sender decides this per request.
    init.sq_sig_all = 0;
    init.cap.max_send_wr = ctx->sq_depth;
    init.cap.max_recv_wr = QX_RC_MAX_RECV_WR;
    init.cap.max_send_sge = ctx->max_send_sge;
    init.cap.max_recv_sge = ctx->max_recv_sge;
    // No inline data: the device reads the payload from the sender's registered buffers, which
    // must therefore stay valid until the send completes.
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
    // The nanosecond difference may be negative and the sum still comes out right: from
    // 1.999999000 s to 2.000001000 s gives 1000000 - 999998 = 2 us.
    const auto cost_us = static_cast<unsigned long long>((end.tv_sec - start.tv_sec) * 1000000LL +
                                                         (end.tv_nsec - start.tv_nsec) / 1000);
    QX_LOG(QX_LOG_INFO, "ch 0x%lx create rc qp 0x%lx qpn %d cost %llu us.\n", Hex(channel), Hex(qp),
           qp->qp_num, cost_us);
    return qp;
}

// RESET to INIT, the first step in which the QP accepts receive WRs. It needs nothing from the
// peer, so it runs at build time, long before the negotiation ends.
int InitRcQp(qx_rdma_rc_channel_t* channel) {
    qx_rdma_dev_t* rdma_dev = RcDev(channel->base.dev);
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_INIT;
    attr.pkey_index = 0;
    attr.port_num = static_cast<uint8_t>(rdma_dev->port);
    // Lets the peer read and write registered memory through this QP. Without these flags its
    // one-sided operations would be refused, whatever rights the memory region grants.
    attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
    // The mask tells the provider which fields of attr to read. These four are the ones an RC QP
    // must be given on the way to INIT; leaving one out makes the call fail.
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

// RTR then RTS towards the peer's values: 0 or the failing verbs result.
int ConnectRcQp(qx_ctx_t* ctx, qx_rdma_rc_channel_t* channel) {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = static_cast<ibv_mtu>(channel->path_mtu);
    attr.dest_qp_num = channel->peer.qpn;
    // The first packet number expected from the peer, so it must be the PSN the peer starts
    // sending with. The mirror of this is local.psn, given to the RTS step below and sent to the
    // peer in our record.
    attr.rq_psn = channel->peer.psn;
    attr.max_dest_rd_atomic = QX_RC_RD_ATOMIC;
    // The delay a sender is told to wait when it finds no receive WR posted here, before it tries
    // again.
    attr.min_rnr_timer = QX_RC_MIN_RNR_TIMER;
    attr.ah_attr = rdma_channel_peer_address(ctx, channel, channel->peer.lid, channel->peer.gid);
    const int rc = ModifyQp(channel->qp, &attr,
                            IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                                IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR,
               "ch 0x%lx failed to modify QP(0x%lx) to RTR, ret %d, errno %d, para: dest_qp_num "
               "%d, rq_psn %d, dlid %d, port_num %d, sgid_idx %d, qp state %d.\n",
               Hex(channel), Hex(channel->qp), rc, rc, attr.dest_qp_num, attr.rq_psn,
               attr.ah_attr.dlid, attr.ah_attr.port_num, attr.ah_attr.grh.sgid_index,
               query_qp_state(channel->qp));
        return rc;
    }
    return rdma_channel_qp_to_rts(channel, channel->qp, channel->local.psn, "rc");
}

// Used when a build fails part-way, before the QP has been connected. RESET drops the receives
// already posted, and the null pointer makes the next Build create a fresh QP.
void ResetAndDestroyQp(qx_rdma_rc_channel_t* channel) {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RESET;
    ModifyQp(channel->qp, &attr, IBV_QP_STATE);
    qx_verbs()->destroy_qp(channel->qp);
    channel->qp = nullptr;
}

// Works on a half-built channel too: each part is detached only if its CQ or poller pointer is set
// and the policy supplies the matching callback. That is why both the failure path of
// CreateRcChannel and the normal DetachRc can use it.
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
    const uint16_t depth = rdma_rx_depth(ctx);
    // The number of WRs the channel must own before it starts, three times the queue depth: a
    // depth of 1024 needs 3072. The product is 32 bits wide, so even the largest 16-bit depth
    // fits.
    const uint32_t watermark = QX_RC_RX_WM_FACTOR * depth;
    if (init_rdma_rx_info(ctx, channel->rx, base->domain, depth) != 0) {
        channel_enter_state(base, QX_CHANNEL_STATE_INIT);
        return -1;
    }
    // All or nothing: a partial fill is handed back at once, so that a channel that cannot start
    // does not keep WRs others could use.
    if (fill_wr(ctx, channel->rx, watermark) < watermark) {
        clean_rdma_rx_info(ctx, channel->rx);
        QX_LOG(QX_LOG_INFO, "channel 0x%lx recycle rdma rx, rx wr pool is not enough.\n",
               Hex(channel));
        channel_enter_state(base, QX_CHANNEL_STATE_INIT);
        return -1;
    }
    qx_rx_info_t* rx = channel->rx;
    pthread_spin_lock(&rx->lock);
    // Each WR must name its channel before it is posted, because a receive completion finds its
    // owner through wr->channel (RcOwner), and so does the return path. The list lock is held for
    // the whole walk.
    for (qx_rx_wr_t* wr = rx->head; wr != nullptr; wr = wr->next) {
        wr->channel = base;
    }
    pthread_spin_unlock(&rx->lock);
    const char* failure = nullptr;
    const qx_sched_policy_t* sched = ctx->sched;
    // The order of this chain matters. The CQs come first because CreateRcQp needs them, INIT
    // comes before the first receives because a QP in RESET takes none, and the refill poller
    // comes last, when there is a working QP to refill. The first step that fails skips the rest.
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
        // The QP exists at this point, so the clean-up below must destroy it as well; after a
        // failed CreateRcQp channel->qp is null and that step is skipped.
        failure = "Failed to init IBV QP\n";
    } else if (qx_rdma_rc_refill_rx_buffer(ctx, nullptr, base) != 0) {
        // Called directly, with no worker, so that the queue already holds receives before any
        // peer can be connected to it.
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
        // Taken back in this order: first off the CQs and poller, then the QP, and the WRs last.
        // While the QP lives, the device may still own the posted buffers, so they must not return
        // to the pool before it is gone.
        Detach(ctx, base);
        if (channel->qp != nullptr) {
            ResetAndDestroyQp(channel);
        }
        clean_rdma_rx_info(ctx, channel->rx);
        channel_enter_state(base, QX_CHANNEL_STATE_INIT);
        return -1;
    }
    qx_rdma_dev_t* rdma_dev = RcDev(base->dev);
    // The values the peer will need, kept for WriteRecord. They are set once per QP, so a repeated
    // offer carries the same QP number and PSN as the first.
    channel->local = qx_rc_nego_t{};
    channel->local.lid = rdma_dev->lid;
    channel->local.qpn = channel->qp->qp_num;
    channel->local.qpn_dup = channel->qp->qp_num;
    // PSNs are 24 bits wide, so the upper bits are cut off: 0x12ABCDEF becomes 0xABCDEF. A new
    // random start for every QP makes late packets of an earlier one unlikely to match.
    channel->local.psn = static_cast<uint32_t>(lrand48()) & 0xFFFFFF;
    std::memcpy(channel->local.gid, rdma_dev->gid.raw, sizeof(channel->local.gid));
    QX_LOG(QX_LOG_INFO, "create rc channel 0x%lx domain %d channel_id %d dev_id %d qp 0x%lx\n",
           Hex(channel), base->domain, base->id, base->dev->index, Hex(channel->qp));
    return 0;
}

// ---- The channel life's actions ----

qx_rdma_rc_channel_t* Rc(qx_rdma_channel_t* channel) {
    return static_cast<qx_rdma_rc_channel_t*>(channel);
}
const qx_rdma_rc_channel_t* Rc(const qx_rdma_channel_t* channel) {
    return static_cast<const qx_rdma_rc_channel_t*>(channel);
}

// Serves as both the build and the reinit action, and may run many times for one channel. With a
// QP in place it skips creation, so for the connecting side a further call only repeats the offer.
void Build(qx_ctx_t* ctx, qx_rdma_channel_t* common) {
    qx_rdma_rc_channel_t* channel = Rc(common);
    qx_channel_t* base = &channel->base;
    // On a device with a fatal error, or once negotiation was stopped, nothing is built or sent
    // and the state stays as it is.
    if ((qx_dev_flags(base->dev) & QX_RDMA_DEV_FATAL) != 0 || HasFlag(base, QX_RC_STOP_NEGO)) {
        return;
    }
    if (channel->qp == nullptr && CreateRcChannel(ctx, channel) != 0) {
        return;
    }
    // The accepting side sends no offer; it has its QP ready and waits for the peer's record.
    if (!qx_ep_is_server(base->ep)) {
        qx_send_channel_msg(ctx, base, QX_CTRL_CHANNEL_INIT);
        channel_enter_state(base, QX_CHANNEL_STATE_INIT);  // the next offer in 1000 ms
    }
}

// The receive statistics, then off the CQs and the refill poller.
void DetachRc(qx_ctx_t* ctx, qx_rdma_channel_t* common) {
    qx_rdma_rc_channel_t* channel = Rc(common);
    // Without a pool there are no receive statistics to print, as for a channel that was never
    // built.
    if (channel->rx->pool != nullptr) {
        dump_wr_stat(channel->rx);
    }
    Detach(ctx, &channel->base);
}

// reset_rc_channel (deferred): the QP to RESET and destroyed; a QP that will not be destroyed is
// tried again over grace periods, QX_RC_DESTROY_ATTEMPTS times in all, then forgotten.
bool ResetRcChannel(qx_rdma_channel_t* common) {
    qx_rdma_rc_channel_t* channel = Rc(common);
    if (channel->qp != nullptr) {
        ibv_qp_attr attr{};
        attr.qp_state = IBV_QPS_RESET;
        if (const int rc = ModifyQp(channel->qp, &attr, IBV_QP_STATE); rc != 0) {
            QX_LOG(QX_LOG_ERROR,
                   "ch 0x%lx Failed to modify QP(0x%lx) to RESET, ret %d, errno %d, cur qp state "
                   "%d.\n",
                   Hex(channel), Hex(channel->qp), rc, rc, query_qp_state(channel->qp));
        }
        // Tried even when the move to RESET failed, since destroying the QP does not depend on
        // that step.
        if (const int rc = qx_verbs()->destroy_qp(channel->qp); rc != 0) {
            QX_LOG(QX_LOG_WARNING, "Channel 0x%lx destroy QP %p filled. ret %d, errno %d\n",
                   Hex(channel), static_cast<void*>(channel->qp), rc, rc);
            // With 10 attempts, failures 1 to 9 return false and ask for another round. The tenth
            // falls through, so that one stubborn QP cannot hold up the channel's release for
            // ever.
            if (++channel->destroy_retry < QX_RC_DESTROY_ATTEMPTS) {
                return false;
            }
        }
    }
    // A null QP is what lets Build create a new one and makes AcceptsRecord turn records away
    // until then. The counter starts again from zero for the next QP.
    channel->qp = nullptr;
    channel->destroy_retry = 0;
    return true;
}

// Polled until the last message is back; the log line is limited because an application may hold a
// message for a long time.
bool RxAllReturned(qx_ctx_t*, qx_rdma_channel_t* common) {
    const qx_rdma_rc_channel_t* channel = Rc(common);
    if (recycle_rdma_rx_wr_is_completed(channel)) {
        return true;
    }
    const qx_rx_info_t* rx = channel->rx;
    QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_INFO,
                   "rc channel 0x%lx recycle rx(0x%lx) wr is not completed free_rx_wr_cnt %d, "
                   "post_wr_cnt %d, all_rx_wr_cnt %d\n",
                   Hex(channel), Hex(rx),
                   static_cast<int>(rx->pool != nullptr ? qx_wr_pool_count(rx->pool) : 0),
                   static_cast<int>(qx_rx_outstanding(rx)), static_cast<int>(rx->all));
    return false;
}

void ReleaseRx(qx_ctx_t* ctx, qx_rdma_channel_t* common) {
    clean_rdma_rx_info(ctx, Rc(common)->rx);
}

// Plain free matches the calloc in qx_rdma_rc_create_channel. The rx info goes first, as its only
// pointer here is read from the channel.
void FreeRc(qx_rdma_channel_t* common) {
    qx_rdma_rc_channel_t* channel = Rc(common);
    std::free(channel->rx);
    std::free(channel);
}

// Writes the full 48 bytes, so `payload` must have room for them. The message is zeroed first,
// which keeps the unused last field at zero on the wire.
uint32_t WriteRecord(qx_ctx_t*, const qx_rdma_channel_t* common, void* payload) {
    const qx_rdma_rc_channel_t* channel = Rc(common);
    qx_rc_nego_msg_t msg{};
    msg.nego = channel->local;
    msg.mtu = channel->path_mtu;
    std::memcpy(payload, &msg, sizeof(msg));
    return QX_RC_NEGO_MSG_LEN;
}

// Without a QP there is nothing to move to RTR, so a record that arrives before the build or after
// the tear-down cannot be used.
bool AcceptsRecord(const qx_rdma_channel_t* common) {
    return Rc(common)->qp != nullptr;
}

int ReadRecord(const qx_rdma_channel_t* channel, const void* body, uint32_t body_len,
               qx_rdma_peer_record_t* record) {
    if (body_len < QX_RC_NEGO_MIN_LEN) {
        // A short record: the connecting side offers again.
        QX_LOG(QX_LOG_WARNING, "channel 0x%lx recv init nego msg of %u bytes, ignored\n",
               Hex(channel), body_len);
        return 1;
    }
    qx_rc_nego_msg_t msg{};
    // Reads 44 bytes, the 40 of the values and the 4 of the MTU; the trailing unused field may be
    // missing, and longer bodies are accepted. Copying also avoids any demand on the alignment of
    // `body`.
    std::memcpy(&msg, body, QX_RC_NEGO_MIN_LEN);
    // The shared record holds the values as raw bytes. This check stops the build if the two sizes
    // ever drift apart, since TakePeer copies by the size of the raw field.
    static_assert(sizeof(record->nego) == sizeof(msg.nego));
    std::memcpy(record->nego, &msg.nego, sizeof(msg.nego));
    record->mtu = msg.mtu;
    record->workers = 0;
    return 0;
}

void TakePeer(qx_rdma_channel_t* common, const qx_rdma_peer_record_t& record) {
    std::memcpy(&Rc(common)->peer, record.nego, sizeof(record.nego));
}

int Connect(qx_ctx_t* ctx, qx_rdma_channel_t* common) {
    return ConnectRcQp(ctx, Rc(common));
}

// Connects the shared channel life to the functions above. The same table is passed on opening a
// channel, on building a message and on processing one, so the three always agree.
constexpr qx_rdma_channel_ops_t kRcChannelOps{
    .name = "rc",
    .transport_type = QX_TRANSPORT_TYPE_RC,
    .destroy_unconnected_leaves = false,
    .marks_connect_failed = false,
    .build = &Build,
    .reinit = &Build,  // a released channel has no QP: it builds a new one
    .detach = &DetachRc,
    .reset_qps = &ResetRcChannel,
    .rx_all_returned = &RxAllReturned,
    .release_rx = &ReleaseRx,
    .leave = nullptr,
    .free = &FreeRc,
    .write_record = &WriteRecord,
    .accepts_record = &AcceptsRecord,
    .read_record = &ReadRecord,
    .take_peer = &TakePeer,
    .connect = &Connect,
};

}  // namespace

// Counts only messages waiting on a worker or held by the application; WRs still posted on a QP
// are not part of the test. A channel without a pool has nothing to wait for. The acquire loads
// pair with the decrements in the receive hooks.
bool recycle_rdma_rx_wr_is_completed(const qx_rdma_rc_channel_t* channel) {
    const qx_rx_info_t* rx = channel->rx;
    if (rx == nullptr || rx->pool == nullptr) {
        return true;
    }
    return rx->queued.load(std::memory_order_acquire) == 0 &&
           rx->app_hold.load(std::memory_order_acquire) == 0;
}

// Only allocates and registers the channel. The QP stays null here and is created by the first
// Build.
qx_channel_t* qx_rdma_rc_create_channel(qx_ctx_t* ctx, qx_dev_t* dev, qx_ep_t* ep, uint8_t domain,
                                        uint8_t) {
    if (RcDev(dev) == nullptr) {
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
    // Constructed in place over calloc memory so that the atomics and other members start their
    // life properly, while std::free remains the matching release in FreeRc.
    new (channel) qx_rdma_rc_channel_t{};
    new (rx) qx_rx_info_t{};
    channel->rx = rx;
    // Until this succeeds both blocks belong to this function, so a failure frees them here and
    // not through FreeRc.
    if (rdma_channel_open(ctx, channel, &kRcChannelOps, dev, ep, domain, QX_CHANNEL_RC) != 0) {
        std::free(rx);
        std::free(channel);
        return nullptr;
    }
    return &channel->base;
}

// ---- Negotiation ----

int rc_build_msg(qx_ctx_t* ctx, int type, void* payload, void* target) {
    // `target` arrives untyped and is taken as a qx_rdma_rc_channel_t; the cast does no check, so
    // callers must pass exactly that type.
    return rdma_channel_build_msg(&kRcChannelOps, ctx, type, payload,
                                  static_cast<qx_rdma_rc_channel_t*>(target));
}

int qx_rdma_rc_process_msg(qx_ctx_t* ctx, int type, const void* body, uint32_t body_len,
                           qx_channel_t* channel) {
    return rdma_channel_process_msg(&kRcChannelOps, ctx, type, body, body_len,
                                    qx_rdma_channel(channel));
}

}  // namespace zumet::vorn::network
