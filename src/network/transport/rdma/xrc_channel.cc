// The XRC data channel's part of the shared channel life (rdma_channel.h): its two QPs, moving
// them to INIT in alternating orders, its negotiation record, RTR and RTS of the receive QP, then
// of the send QP, the reset of a disconnected channel's QPs in place (destroyed only when the
// channel is freed), and the release once every message received on the channel's endpoint is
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

// Must name exactly the fields MoveToInit fills: modify_qp reads an attribute only when its bit is
// set, and a connected QP leaves RESET only when all of these are given.
constexpr int kInitMask = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;

unsigned long Hex(const void* pointer) {
    return reinterpret_cast<unsigned long>(pointer);
}

// The result is 0 or an errno value, as the table's int calls return it; errno itself need not be
// set. That is why the callers log the same rc as both "ret" and "errno".
int ModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
    return qx_verbs()->modify_qp(qp, attr, mask);
}

// ---- QP steps ----

int MoveToInit(qx_rdma_xrc_channel_t* channel, ibv_qp* qp) {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_INIT;
    attr.pkey_index = 0;
    attr.port_num = static_cast<uint8_t>(qx_xrc_dev(channel->base.dev)->base.port);
    // Remote access needs both this permission on the QP and the one on the memory region; without
    // these flags the QP would refuse the peer's RDMA writes and reads even to memory registered
    // for them.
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
        // A missing QP is skipped, so CreateXrcChannel can call this from its failure path
        // whichever of the two QPs it had got to.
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
    // fetch_add gives the count before this call: the device's first channel reads 0 and starts
    // with its send QP, the next reads 1 and starts with its receive QP, the third reads 2 and
    // starts with the send QP again. The counter belongs to the device, so a re-initialised
    // channel moves the order on as well.
    const uint64_t previous =
        qx_xrc_dev(channel->base.dev)->init_order.fetch_add(1, std::memory_order_acq_rel);
    ibv_qp* first = previous % 2 == 1 ? channel->recv_qp : channel->send_qp;
    ibv_qp* second = first == channel->recv_qp ? channel->send_qp : channel->recv_qp;
    // A QP enters INIT only from RESET or from INIT itself, so one that has been connected must
    // pass through ResetQps before it comes here. When the first move fails the second is not
    // tried, and the reset then covers both, whichever had moved.
    if (MoveToInit(channel, first) != 0 || MoveToInit(channel, second) != 0) {
        ResetQps(channel);
        return QX_E_MODIFY_QP;
    }
    return 0;
}

// Each pointer is cleared even when destroy_qp fails, so a second call does nothing and Build sees
// a channel without QPs. destroy_qp may block while asynchronous events of the QP are
// unacknowledged.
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

// Start PSN of the direction from receive QP to send QP, kept in the first four bytes of the
// record's reserved field. memcpy avoids any alignment demand, and the mask keeps the 24 bits a
// PSN has. CreateXrcChannel clears `local` and sets nothing in that field, so this side's receive
// QP starts at 0.
uint32_t ReservedPsn(const qx_xrc_nego_t& nego) {
    uint32_t value = 0;
    std::memcpy(&value, nego.reserved, sizeof(value));
    return value & 0xFFFFFF;
}

// connect_xrc_qp: the receive QP to RTR and RTS, then the send QP. 0 or the failing result.
int ConnectQps(qx_ctx_t* ctx, qx_rdma_xrc_channel_t* channel) {
    // One address serves both QPs, because the peer's two QPs sit behind the same port.
    // channel->peer must be filled by TakePeer before this runs.
    const ibv_ah_attr ah =
        rdma_channel_peer_address(ctx, channel, channel->peer.lid, channel->peer.gid);
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = static_cast<ibv_mtu>(channel->path_mtu);
    // The pairs cross over: the receive QP here talks to the peer's send QP, and the send QP below
    // to the peer's receive QP. The PSNs follow the pairs: if the peer's record says psn 0x1234,
    // its send QP starts at 0x1234 and this receive QP must expect 0x1234, or the first packet is
    // out of sequence.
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
        // The QPs stay in whatever state they had reached; nothing is undone here, and the caller
        // gets the errno value.
        return rc;
    }
    attr = ibv_qp_attr{};
    attr.qp_state = IBV_QPS_RTS;
    attr.timeout = QX_RC_TIMEOUT;
    attr.sq_psn = ReservedPsn(channel->local);
    // An XRC receive QP takes only the timeout and the send PSN on its way to RTS. Retry counts
    // and the number of outstanding reads belong to the requesting side, which is the send QP.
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
    // No IBV_QP_MAX_DEST_RD_ATOMIC or IBV_QP_MIN_RNR_TIMER here, unlike the receive QP: those
    // describe a responder, and an XRC send QP only issues requests.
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
    // Starts the send QP at the PSN that the negotiation record carries to the peer, whose receive
    // QP was told to expect it.
    return rdma_channel_qp_to_rts(channel, channel->send_qp, channel->local.psn, "send");
}

// An XRC receive QP belongs to the domain alone: it has no protection domain, CQ or queue depth of
// its own, since each SEND takes its buffer from the SRQ it names and completes on that SRQ's CQ.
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
    // tx_cq is set by the scheduler's attach_txq, so the channel must be placed before this QP is
    // created.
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
    // libibverbs writes the granted capacities back into init.cap, so this line can show larger
    // values than ctx asked for.
    QX_LOG(QX_LOG_INFO, "ch 0x%lx create send QP max_send_wr %d, max_send_sge %d.\n", Hex(channel),
           init.cap.max_send_wr, init.cap.max_send_sge);
    return qp;
}

// Does nothing for a channel that was never placed (tx_cq is null) or when the scheduler has no
// detach hook, so failure and teardown paths may call it unconditionally.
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
    // Placement comes first because the send QP needs the CQ. An attach that reports success but
    // leaves tx_cq null counts as a failure too.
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
    // One unwinding for every stage of failure, as each call skips what does not exist. Destroying
    // a receive QP whose send QP could not be created matters: Build looks only at send_qp, so its
    // retry would overwrite recv_qp and leak the old one.
    if (failed) {
        DetachTx(ctx, base);
        ResetQps(channel);
        DestroyQps(channel);
        channel_enter_state(base, QX_CHANNEL_STATE_INIT);
        return -1;
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    // The nanosecond part may be negative and the sum still holds: from 1.9 s to 2.1 s gives
    // 1000000 - 800000 = 200000 us.
    const auto cost_us = static_cast<unsigned long long>((end.tv_sec - start.tv_sec) * 1000000LL +
                                                         (end.tv_nsec - start.tv_nsec) / 1000);
    QX_LOG(QX_LOG_INFO, "ch 0x%lx create xrc recv qpn %d send qpn %d cost %llu us.\n", Hex(channel),
           channel->recv_qp->qp_num, channel->send_qp->qp_num, cost_us);
    // From this store on, the workers' look-up by receive QP number can find the channel; it loads
    // the number with acquire. Leave takes the number back by storing 0.
    channel->recv_qpn.store(channel->recv_qp->qp_num, std::memory_order_release);
    qx_rdma_xrc_dev_t* xrc_dev = qx_xrc_dev(base->dev);
    channel->local = qx_xrc_nego_t{};
    channel->local.lid = xrc_dev->base.lid;
    channel->local.send_qpn = channel->send_qp->qp_num;
    channel->local.recv_qpn = channel->recv_qp->qp_num;
    // Cut to the 24 bits of a PSN: 0x7ABCDEF0 becomes 0xBCDEF0. Drawn once when the QPs are
    // created; Reinit keeps the value.
    channel->local.psn = static_cast<uint32_t>(lrand48()) & 0xFFFFFF;
    std::memcpy(channel->local.gid, xrc_dev->base.gid.raw, sizeof(channel->local.gid));
    QX_LOG(QX_LOG_INFO,
           "create xrc channel 0x%lx domain %d channel_id %d dev_id %d send qp 0x%lx recv qp "
           "0x%lx\n",
           Hex(channel), base->domain, base->id, base->dev->index, Hex(channel->send_qp),
           Hex(channel->recv_qp));
    return 0;
}

// ---- The channel life's actions ----

qx_rdma_xrc_channel_t* Xrc(qx_rdma_channel_t* channel) {
    // The downcast holds because every channel opened with kXrcChannelOps was constructed as a
    // qx_rdma_xrc_channel_t.
    return static_cast<qx_rdma_xrc_channel_t*>(channel);
}
const qx_rdma_xrc_channel_t* Xrc(const qx_rdma_channel_t* channel) {
    return static_cast<const qx_rdma_xrc_channel_t*>(channel);
}

// Handles three cases: no QPs yet, so create them; QPs present but not in INIT, so move them
// there; QPs already in INIT, so only repeat the offer. A failed creation leaves the channel to a
// later retry, while a failed move to INIT marks it as failed to connect.
void Build(qx_ctx_t* ctx, qx_rdma_channel_t* common) {
    qx_rdma_xrc_channel_t* channel = Xrc(common);
    qx_channel_t* base = &channel->base;
    if ((qx_dev_flags(base->dev) & QX_RDMA_DEV_FATAL) != 0 ||
        (base->flags.load(std::memory_order_acquire) & QX_RC_STOP_NEGO) != 0) {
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
    // Only the client side offers; the server's QPs wait in INIT for the peer's message. If the
    // send fails, the state is not entered again.
    if (!qx_ep_is_server(base->ep) && qx_send_channel_msg(ctx, base, QX_CTRL_CHANNEL_INIT) == 0) {
        channel_enter_state(base, QX_CHANNEL_STATE_INIT);  // the next offer in 1000 ms
    }
}

// Both QPs to INIT again on a reused channel, then the build; a failure marks the channel.
void Reinit(qx_ctx_t* ctx, qx_rdma_channel_t* common) {
    qx_rdma_xrc_channel_t* channel = Xrc(common);
    // A channel without QPs goes straight to Build, which creates them. Otherwise the QPs must
    // have been through ResetChannel; after a successful InitQps, Build finds them in INIT and
    // only makes the offer.
    if (channel->send_qp != nullptr && InitQps(channel) != 0) {
        channel->base.flags.fetch_or(QX_CHANNEL_CONNECT_FAILED, std::memory_order_acq_rel);
        return;
    }
    Build(ctx, channel);
}

// The deferred reset: the QPs to RESET; they stay for the re-initialisation in place.
bool ResetChannel(qx_rdma_channel_t* common) {
    // The result is true whatever ResetQps returned; a failure there has been logged.
    ResetQps(Xrc(common));
    return true;
}

bool RxAllReturned(qx_ctx_t* ctx, qx_rdma_channel_t* channel) {
    return xrc_rx_all_returned(ctx, &channel->base);
}

// No worker finds the channel by its receive QP any more, and no sender places it.
void Leave(qx_ctx_t* ctx, qx_rdma_channel_t* common) {
    qx_rdma_xrc_channel_t* channel = Xrc(common);
    DetachTx(ctx, &channel->base);
    // The number must be cleared before the caches are told to reset. In the opposite order a
    // worker could empty its cache, find the channel again by its old number and cache a pointer
    // that outlives the channel.
    channel->recv_qpn.store(0, std::memory_order_release);
    xrc_request_cache_reset(ctx);
}

void FreeXrc(qx_rdma_channel_t* common) {
    qx_rdma_xrc_channel_t* channel = Xrc(common);
    DestroyQps(channel);
    // The memory came from calloc with placement new, so it takes an explicit destructor call and
    // free; delete would not match. `common` is dangling afterwards.
    channel->~qx_rdma_xrc_channel_t();
    std::free(channel);
}

uint32_t WriteRecord(qx_ctx_t* ctx, const qx_rdma_channel_t* common, void* payload) {
    const qx_rdma_xrc_channel_t* channel = Xrc(common);
    const qx_rdma_xrc_dev_t* xrc_dev = qx_xrc_dev(channel->base.dev);
    // Workers beyond QX_XRC_MAX_WORKERS are left out of the record. A peer that names one of them
    // finds no SRQ for it and sends to worker 0 instead.
    const uint32_t workers =
        ctx->worker_num < QX_XRC_MAX_WORKERS ? ctx->worker_num : QX_XRC_MAX_WORKERS;
    return xrc_write_nego(payload, channel->local, channel->path_mtu,
                          xrc_dev->domains[channel->base.domain].srqn, workers);
}

bool AcceptsRecord(const qx_rdma_channel_t* common) {
    const qx_rdma_xrc_channel_t* channel = Xrc(common);
    // Testing the send QP is enough for both: CreateXrcChannel leaves either two QPs or none.
    return (qx_dev_flags(channel->base.dev) & QX_RDMA_DEV_FATAL) == 0 &&
           channel->send_qp != nullptr;
}

int ReadRecord(const qx_rdma_channel_t* channel, const void* body, uint32_t body_len,
               qx_rdma_peer_record_t* record) {
    qx_xrc_peer_record_t xrc;
    // On failure `record` is untouched. The worker count is then read again only for the log, and
    // only if the body is long enough to hold it; otherwise the log shows 0.
    if (xrc_read_nego(body, body_len, &xrc) != 0) {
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
    static_assert(sizeof(record->nego) == sizeof(xrc.nego));
    static_assert(sizeof(record->srqn) == sizeof(xrc.srqn));
    std::memcpy(record->nego, &xrc.nego, sizeof(xrc.nego));
    record->mtu = xrc.mtu;
    record->workers = xrc.workers;
    // Copies only the SRQ numbers present, four bytes each: 8 workers make 32 bytes. Entries past
    // `workers` are not written.
    std::memcpy(record->srqn, xrc.srqn, 4 * xrc.workers);
    return 0;
}

void TakePeer(qx_rdma_channel_t* common, const qx_rdma_peer_record_t& record) {
    qx_rdma_xrc_channel_t* channel = Xrc(common);
    std::memcpy(&channel->peer, record.nego, sizeof(record.nego));
    channel->peer_workers = record.workers;
    // Entries past peer_workers may be left from an earlier peer record; the send path compares
    // the worker with peer_workers first and never reads them.
    std::memcpy(channel->peer_srqn, record.srqn, 4 * record.workers);
}

int Connect(qx_ctx_t* ctx, qx_rdma_channel_t* common) {
    return ConnectQps(ctx, Xrc(common));
}

// The shared channel life reaches the XRC steps through this table, both for channels opened with
// it and for negotiation messages. The initialisers must stay in the struct's declaration order,
// as C++ demands of designated ones.
constexpr qx_rdma_channel_ops_t kXrcChannelOps{
    .name = "xrc",
    .transport_type = QX_TRANSPORT_TYPE_XRC,
    .destroy_unconnected_leaves = true,
    .marks_connect_failed = true,
    .build = &Build,
    .reinit = &Reinit,
    .detach = nullptr,  // the send QP stays placed: the channel re-initialises in place
    .reset_qps = &ResetChannel,
    .rx_all_returned = &RxAllReturned,
    .release_rx = nullptr,  // its receive WRs belong to the workers' SRQs
    .leave = &Leave,
    .free = &FreeXrc,
    .write_record = &WriteRecord,
    .accepts_record = &AcceptsRecord,
    .read_record = &ReadRecord,
    .take_peer = &TakePeer,
    .connect = &Connect,
};

}  // namespace

// The counters are kept per endpoint, domain and worker, not per channel, so a message still held
// from another channel of the same endpoint and domain delays this one too. With 10 received and 8
// returned the answer is false; at 10 and 10 the next worker is checked.
bool xrc_rx_all_returned(qx_ctx_t* ctx, const qx_channel_t* channel) {
    for (uint16_t w = 0; w < ctx->worker_num; ++w) {
        const qx_ep_stat_t* stat = qx_ep_stat(channel->ep, channel->domain, w);
        // A worker without counters for this endpoint and domain has nothing to wait for.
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

qx_channel_t* qx_rdma_xrc_create_channel(qx_ctx_t* ctx, qx_dev_t* dev, qx_ep_t* ep, uint8_t domain,
                                         uint8_t) {
    if (qx_xrc_dev(dev) == nullptr) {
        QX_LOG(QX_LOG_ERROR, "xrc dev not initialized.\n");
        return nullptr;
    }
    auto* channel =
        static_cast<qx_rdma_xrc_channel_t*>(std::calloc(1, sizeof(qx_rdma_xrc_channel_t)));
    if (channel == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to allocate channel, errno %d.\n", errno);
        return nullptr;
    }
    // calloc gives only zeroed bytes; the placement new starts the lifetime of the object and its
    // atomic members.
    new (channel) qx_rdma_xrc_channel_t{};
    // Until this succeeds the channel belongs to this function, which must free it on failure.
    // Afterwards FreeXrc, reached through the table, is what releases it.
    if (rdma_channel_open(ctx, channel, &kXrcChannelOps, dev, ep, domain, QX_CHANNEL_XRC) != 0) {
        channel->~qx_rdma_xrc_channel_t();
        std::free(channel);
        return nullptr;
    }
    return &channel->base;
}

void qx_rdma_xrc_destroy_channel(qx_ctx_t* ctx, qx_channel_t* channel, void* table) {
    // The table's detach entry is null, so the placement on the send CQ is given up here before
    // the shared teardown starts. Leave calls DetachTx as well, which acts only while tx_cq is
    // set.
    DetachTx(ctx, channel);
    rdma_channel_destroy(ctx, channel, table);
}

// ---- Negotiation ----

int xrc_build_msg(qx_ctx_t* ctx, int type, void* payload, void* target) {
    // `target` must have been passed as a qx_rdma_xrc_channel_t pointer: a cast from void* adjusts
    // nothing, so a pointer to a base part is valid here only if it has the same address.
    return rdma_channel_build_msg(&kXrcChannelOps, ctx, type, payload,
                                  static_cast<qx_rdma_xrc_channel_t*>(target));
}

int qx_rdma_xrc_process_msg(qx_ctx_t* ctx, int type, const void* body, uint32_t body_len,
                            qx_channel_t* channel) {
    return rdma_channel_process_msg(&kXrcChannelOps, ctx, type, body, body_len,
                                    qx_rdma_channel(channel));
}

}  // namespace zumet::vorn::network
