// The data path of the RC transport: sending (one SEND_WITH_IMM per message, built in the worker's
// scratch area), receive completions onto the target workers' event rings, refilling a channel's
// receive queue in chains, and ReturnMem. See rc_transport.h; nothing here allocates or locks.
#include <arpa/inet.h>

#include <atomic>
#include <cerrno>

#include "network/transport/channel.h"
#include "network/transport/connection.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/net_log.h"
#include "network/transport/rdma/rc_transport.h"
#include "network/transport/rdma/rdma_cq.h"
#include "network/transport/rdma/rdma_device.h"
#include "network/transport/rdma/rdma_mr.h"
#include "network/transport/rdma/rdma_pollers.h"
#include "network/transport/rdma/rndv.h"
#include "network/transport/rdma/verbs/verbs_ops.h"

namespace zumet::vorn::network {

namespace {

unsigned long Hex(const void* pointer) {
    return reinterpret_cast<unsigned long>(pointer);
}

// A counter several workers raise (the receiving worker's, raised by whoever polls the CQ).
void AtomicAdd(qx_stat_t* stat, int64_t n) {
    stat->value.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

int MapPostError(int error) {
    switch (error) {
        case EINVAL:
            return QX_E_INVALID_PARAM;
        case EOPNOTSUPP:
            return QX_E_NOT_SUPPORTED;
        case ENOMEM:
            return QX_E_SQ_FULL;
        default:
            return QX_E_POST_SEND;
    }
}

// dump_tx_wr: the first two scatter-gather entries of a send, while send debugging is on.
void DumpTxWr(const qx_ctx_t* ctx, const qx_worker_t* worker, const qx_channel_t* channel,
              qx_tx_wr_t* wr, const ibv_sge* sge, int n) {
    if (ctx->trace_mask != QX_TRACE_MASK_VERBOSE || !qx_log_enabled(QX_LOG_DEBUG)) {
        return;
    }
    static const char* const kNames[] = {"meta", "raw"};
    for (int i = 0; i < n && i < 2; ++i) {
        NetLogRedirect("dump_tx_wr", __FILE__, __LINE__, QX_LOG_DEBUG,
                       "worker %d conn=0x%lx %s <addr=0x%lx len=%u, lkey=0x%x>.\n", worker->id,
                       channel->ep->conn, kNames[i], static_cast<unsigned long>(sge[i].addr),
                       sge[i].length, sge[i].lkey);
        wr->debug[i] = sge[i].addr;
    }
}

// Gives a refused receive completion's WR back and resets the channel (its QP error goes to the
// connection thread, which raises event 3).
void RefuseRx(qx_ctx_t* ctx, qx_rdma_rc_channel_t* channel, qx_rx_wr_t* wr, const ibv_wc& wc,
              uint32_t meta_len) {
    if (qx_channel_log_allowed(&channel->base)) {
        QX_LOG(QX_LOG_ERROR,
               "channel 0x%lx qp 0x%lx rx_done refused: byte_len %u, meta len %u, meta part %u, "
               "raw len %u.\n",
               Hex(channel), Hex(channel->qp), wc.byte_len, meta_len, ctx->meta_transport_off,
               ctx->raw_len);
    }
    return_wr(channel->rx, 1, &wr);
    qx_internal_channel_msg_notify(ctx, &channel->base, QX_CHANNEL_MSG_QP_ERROR, nullptr, nullptr,
                                   0);
}

// One receive completion of a dispatch.
void DispatchOne(qx_ctx_t* ctx, const ibv_wc& wc) {
    auto* wr = reinterpret_cast<qx_rx_wr_t*>(static_cast<uintptr_t>(wc.wr_id));
    qx_rdma_rc_channel_t* channel = qx_rc_channel(wr->channel);
    qx_rx_info_t* rx = channel->rx;
    qx_rx_count_add(&rx->received, 1);
    if (wc.status != IBV_WC_SUCCESS) {
        if (qx_channel_log_allowed(&channel->base)) {
            QX_LOG(QX_LOG_ERROR,
                   "channel 0x%lx qp 0x%lx rx_done with wrong status %d, qp state %d, opcde %d.\n",
                   Hex(channel), Hex(channel->qp), wc.status, query_qp_state(channel->qp),
                   wc.opcode);
        }
        if (wc.status == IBV_WC_WR_FLUSH_ERR) {
            qx_internal_channel_msg_notify(ctx, &channel->base, QX_CHANNEL_MSG_QP_ERROR, nullptr,
                                           nullptr, 0);
        }
        return_wr(rx, 1, &wr);
        return;
    }
    if (wc.opcode != IBV_WC_RECV && wc.opcode != IBV_WC_RECV_RDMA_WITH_IMM) {
        if (qx_channel_log_allowed(&channel->base)) {
            QX_LOG(QX_LOG_WARNING,
                   "Only send/write_with_imm are permmited. opcode %d, qp state %d, channel "
                   "0x%lx, qp 0x%lx.\n",
                   wc.opcode, query_qp_state(channel->qp), Hex(channel), Hex(channel->qp));
        }
        return_wr(rx, 1, &wr);
        return;
    }
    const uint32_t imm = ntohl(wc.imm_data);
    const uint32_t meta_part = ctx->meta_transport_off;
    if (wc.opcode == IBV_WC_RECV) {
        // The peer's values decide lengths the application will read: a byte length below the
        // meta part, a header beyond it or data beyond the raw buffer is no message of ours.
        const uint32_t meta_len = qx_rc_imm_meta_len(imm);
        // A rendezvous ATS is its 16-byte header alone.
        const bool header_only = qx_rc_imm_kind(imm) == QX_RNDV_KIND_ATS &&
                                 wc.byte_len == meta_len && meta_len <= meta_part;
        if (!header_only && (wc.byte_len < meta_part || meta_len > meta_part ||
                             wc.byte_len - meta_part > ctx->raw_len)) {
            RefuseRx(ctx, channel, wr, wc, meta_len);
            return;
        }
        wr->meta_len = static_cast<uint16_t>(meta_len);
        wr->data_len = header_only ? 0 : wc.byte_len - meta_part;
    } else {
        wr->meta_len = 0;
        wr->data_len = 0;
    }
    wr->imm = imm;
    wr->flags = static_cast<uint8_t>((wr->flags & 0xF0) | qx_rc_imm_kind(imm));
    const uint8_t target =
        qx_rc_imm_sub_queue(imm) < ctx->worker_num ? qx_rc_imm_sub_queue(imm) : 0;
    wr->worker = target;
    const uint8_t domain = qx_rx_wr_domain(wr);
    qx_worker_domain_t* wd = &ctx->workers[target].domains[domain];
    AtomicAdd(&wd->received, 1);
    if (qx_ep_stat_t* stat = qx_ep_stat(channel->base.ep, domain, target); stat != nullptr) {
        AtomicAdd(&stat->received, 1);
    }
    rx->queued.fetch_add(1, std::memory_order_relaxed);
    if (qx_ring_enqueue(wd->rx_evq, wr) != 0) {
        // The peer saw this SEND complete: the message must not be lost.
        if (qx_channel_log_allowed(&channel->base)) {
            QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "worker (id=%d) rx_evq is full (%d).\n",
                           target, static_cast<int>(qx_ring_count(wd->rx_evq)));
        }
        qx_rdma_rx_overflow_push(wd, wr);
    }
}

}  // namespace

int qx_rdma_rc_post_send(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* base, qx_tx_wr_t* wr,
                         BufVectorT* msg, Mode* mode) {
    auto* temp = static_cast<qx_temp_buf_t*>(worker->transport_priv[QX_TRANSPORT_TYPE_RC]);
    if (temp == nullptr) {
        QX_LOG(QX_LOG_ERROR, "rc worker is not initialized.\n");
        return QX_E_WORKER_NOT_INIT;
    }
    const int max_sge = ctx->max_send_sge;
    // The scratch area holds two entries per iovec (an iovec may cross a region piece).
    if (msg->count > max_sge || 2 * msg->count > static_cast<int>(QX_RC_SCRATCH_SGES)) {
        QX_LOG(QX_LOG_ERROR, "iov num %d exceed max_send_sge %d.\n", msg->count, max_sge);
        return QX_E_TOO_MANY_IOV;
    }
    const size_t meta_len = msg->iov[0].iov_len;
    const uint32_t meta_part = ctx->meta_transport_off;
    const uint32_t meta_max = meta_part < QX_RC_META_MAX ? meta_part : QX_RC_META_MAX;
    // The immediate carries the header length in 5 bits of 4-byte units: anything else would
    // arrive cut, or spill into the receiving worker's bits.
    if (meta_len < QX_RC_META_MIN || meta_len > meta_max || meta_len % 4 != 0) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "rc msg header len %zu not in [%u, %u].\n",
                       meta_len, QX_RC_META_MIN, meta_max);
        return QX_E_INVALID_PARAM;
    }
    uint64_t data_len = 0;
    for (int i = 1; i < msg->count; ++i) {
        data_len += msg->iov[i].iov_len;
    }
    if (data_len > ctx->raw_len) {
        // The receiver's raw buffer cannot take it: its QP, and every message behind this one,
        // would fail.
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "rc msg data len %llu exceed raw len %u.\n",
                       static_cast<unsigned long long>(data_len), ctx->raw_len);
        return QX_E_INVALID_PARAM;
    }
    qx_rdma_rc_channel_t* channel = qx_rc_channel(base);
    const int n = get_sgl_from_iovs(ctx, temp->sge, msg->iov, msg->count, base->dev->index,
                                    QX_TRANSPORT_TYPE_RC, 0);
    if (n < 0) {
        return n;
    }
    if (n > max_sge) {
        QX_LOG(QX_LOG_ERROR, "iov num %d, sge_num %d exceed max_send_sge %d.\n", msg->count, n,
               max_sge);
        return QX_E_TOO_MANY_IOV;
    }
    const uint32_t imm =
        qx_rc_make_imm(wr->kind, static_cast<uint32_t>(meta_len), mode->remote_sub_queue);
    temp->sge[0].length = meta_part;
    ibv_send_wr& swr = temp->wr;
    swr.wr_id = reinterpret_cast<uintptr_t>(wr);
    swr.next = nullptr;
    swr.sg_list = temp->sge;
    swr.num_sge = n;
    swr.opcode = IBV_WR_SEND_WITH_IMM;
    swr.send_flags = IBV_SEND_SIGNALED;
    swr.imm_data = htonl(imm);
    DumpTxWr(ctx, worker, base, wr, temp->sge, n);
    ibv_send_wr* bad = nullptr;
    const int error = qx_verbs()->post_send(channel->qp, &swr, &bad);
    if (error != 0) {
        if (qx_channel_log_allowed(base)) {
            QX_LOG(QX_LOG_ERROR,
                   "channel 0x%lx post send failed, QP(0x%lx) state %d, ret %d, errno %d.\n",
                   Hex(channel), Hex(channel->qp), query_qp_state(channel->qp), error, error);
        }
        return MapPostError(error);
    }
    qx_rdma_track_send(worker, base->domain, wr);
    return 0;
}

int qx_rdma_rc_dispatch_rx_done(qx_ctx_t* ctx, qx_worker_t*, qx_cq_t* cq) {
    const VerbsOps* verbs = qx_verbs();
    ibv_cq* verbs_cq = qx_rdma_verbs_cq(cq);
    ibv_wc wcs[QX_RDMA_POLL_CQ_BATCH];
    uint32_t handled = 0;
    int n = 0;
    do {
        n = verbs->poll_cq(verbs_cq, QX_RDMA_POLL_CQ_BATCH, wcs);
        for (int i = 0; i < n; ++i) {
            DispatchOne(ctx, wcs[i]);
        }
        handled += n > 0 ? static_cast<uint32_t>(n) : 0;
    } while (n == QX_RDMA_POLL_CQ_BATCH && handled < QX_RC_DISPATCH_MAX);
    return 0;
}

int qx_rdma_rc_refill_rx_buffer(qx_ctx_t* ctx, qx_worker_t*, qx_channel_t* base) {
    qx_rdma_rc_channel_t* channel = qx_rc_channel(base);
    qx_rx_info_t* rx = channel->rx;
    if (rx == nullptr || rx->pool == nullptr || channel->qp == nullptr) {
        return 0;
    }
    const uint8_t dev_index = base->dev->index;
    const uint32_t meta_part = ctx->meta_transport_off;
    for (;;) {
        balance_shared_pool(ctx, rx, base);
        const uint64_t outstanding = qx_rx_outstanding(rx);
        if (outstanding >= rx->depth) {
            return 0;
        }
        const uint64_t room = rx->depth - outstanding;
        const uint32_t want =
            room < QX_RC_REFILL_CHAIN ? static_cast<uint32_t>(room) : QX_RC_REFILL_CHAIN;
        qx_rx_wr_t* wrs[QX_RC_REFILL_CHAIN];
        const uint32_t k = get_free_wr(rx, want, wrs);
        if (k == 0) {
            if (outstanding == 0) {
                ++rx->hunger;
            }
            return 0;
        }
        ibv_recv_wr rwrs[QX_RC_REFILL_CHAIN];
        ibv_sge sges[QX_RC_REFILL_CHAIN][2];
        for (uint32_t i = 0; i < k; ++i) {
            qx_rx_wr_t* wr = wrs[i];
            const auto meta = reinterpret_cast<uint64_t>(wr->meta);
            const auto raw = reinterpret_cast<uint64_t>(wr->raw);
            sges[i][0] = ibv_sge{
                meta, meta_part,
                get_mr_key_by_range(ctx, meta, meta_part, dev_index, QX_TRANSPORT_TYPE_RC, 0)};
            sges[i][1] = ibv_sge{
                raw, ctx->raw_len,
                get_mr_key_by_range(ctx, raw, ctx->raw_len, dev_index, QX_TRANSPORT_TYPE_RC, 0)};
            rwrs[i].wr_id = reinterpret_cast<uintptr_t>(wr);
            rwrs[i].sg_list = sges[i];
            rwrs[i].num_sge = 2;
            rwrs[i].next = i + 1 < k ? &rwrs[i + 1] : nullptr;
        }
        ibv_recv_wr* bad = nullptr;
        const int error = qx_verbs()->post_recv(channel->qp, rwrs, &bad);
        if (error != 0) {
            const uint32_t posted = bad != nullptr ? static_cast<uint32_t>(bad - rwrs) : 0;
            if (qx_channel_log_allowed(base)) {
                QX_LOG(QX_LOG_ERROR,
                       "failed to post rq recv, errno %d, ep 0x%lx ch 0x%lx, qp state %d\n", error,
                       base->ep->conn, Hex(channel), query_qp_state(channel->qp));
            }
            qx_rx_count_add(&rx->posted, posted);
            return_wr(rx, k - posted, wrs + posted);
            return QX_E_REFILL_RQ;
        }
        qx_rx_count_add(&rx->posted, k);
    }
}

void qx_rdma_rc_return_rx_wr(qx_ctx_t*, qx_worker_t* worker, qx_rx_wr_t* wr, BufVectorT*) {
    return_wr(qx_rc_channel(wr->channel)->rx, 1, &wr);
    AtomicAdd(&worker->domains[qx_rx_wr_domain(wr)].returned, 1);
}

}  // namespace zumet::vorn::network
