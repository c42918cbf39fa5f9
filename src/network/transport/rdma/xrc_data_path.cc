// The data path of the XRC transport: sending (one SEND_WITH_IMM per message naming the peer
// worker's SRQ), receive completions of a worker's SRQ onto its event rings, finding a message's
// channel by its receive QP through the worker's cache, refilling an SRQ in chains, and ReturnMem.
// See xrc_transport.h. Nothing here allocates or locks; an SRQ and its pool have one owner worker.
#include <arpa/inet.h>

#include <atomic>
#include <cerrno>

#include "network/transport/channel.h"
#include "network/transport/connection.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/ep_array.h"
#include "network/transport/net_log.h"
#include "network/transport/rdma/rdma_cq.h"
#include "network/transport/rdma/rdma_mr.h"
#include "network/transport/rdma/rdma_pollers.h"
#include "network/transport/rdma/rndv.h"
#include "network/transport/rdma/verbs/verbs_ops.h"
#include "network/transport/rdma/xrc_transport.h"

namespace zumet::vorn::network {

namespace {

unsigned long Hex(const void* pointer) {
    return reinterpret_cast<unsigned long>(pointer);
}

qx_xrc_worker_t* XrcWorker(const qx_worker_t* worker) {
    return static_cast<qx_xrc_worker_t*>(worker->transport_priv[QX_TRANSPORT_TYPE_XRC]);
}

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

// Gives one WR back to the SRQ it was posted to.
void GiveBack(qx_rdma_srq_channel_t* srq, qx_rx_wr_t* wr) {
    put_xrc_free_wr(&srq->rx, 1, &wr);
}

// The walk of one endpoint's channels for a look-up.
struct FindArg {
    uint8_t dev_index;
    uint32_t qpn;
    qx_channel_t* found;
};

void MatchChannel(void* p, void* arg) {
    auto* find = static_cast<FindArg*>(arg);
    auto* channel = static_cast<qx_channel_t*>(p);
    if (find->found == nullptr && channel->kind == QX_CHANNEL_XRC &&
        channel->dev->index == find->dev_index &&
        qx_xrc_channel(channel)->recv_qpn.load(std::memory_order_acquire) == find->qpn) {
        find->found = channel;
    }
}

void MatchEndpoint(void* p, void* arg) {
    auto* ep = static_cast<qx_ep_t*>(p);
    if (static_cast<FindArg*>(arg)->found == nullptr &&
        ep->transport_type == QX_TRANSPORT_TYPE_XRC && ep->channels != nullptr) {
        qx_ep_array_for_each(ep->channels, &MatchChannel, arg);
    }
}

// One receive completion of an SRQ of `worker`.
void DispatchOne(qx_ctx_t* ctx, qx_worker_t* worker, qx_xrc_worker_t* record, uint8_t dev_index,
                 const ibv_wc& wc) {
    auto* wr = reinterpret_cast<qx_rx_wr_t*>(static_cast<uintptr_t>(wc.wr_id));
    const uint8_t domain = qx_rx_wr_domain(wr);
    qx_rdma_srq_channel_t* srq = record->srqs[dev_index * QX_XRC_DOMAINS + domain];
    if (srq == nullptr) {
        return;  // its SRQ was destroyed: the WR went back with it
    }
    ++srq->rx.received;
    qx_channel_t* channel = xrc_find_channel(ctx, worker, dev_index, wc.qp_num);
    const bool log = channel == nullptr || qx_channel_log_allowed(channel);
    if (wc.status != IBV_WC_SUCCESS) {
        if (log) {
            QX_LOG(QX_LOG_ERROR, "rx_done with wrong status %d, qp_num %d, opcode %d.\n", wc.status,
                   wc.qp_num, wc.opcode);
        }
        GiveBack(srq, wr);
        return;
    }
    if (wc.opcode != IBV_WC_RECV && wc.opcode != IBV_WC_RECV_RDMA_WITH_IMM) {
        if (log) {
            QX_LOG(QX_LOG_WARNING, "Only send/write_with_imm are permmited, opcode %d, qpn %d.\n",
                   wc.opcode, wc.qp_num);
        }
        GiveBack(srq, wr);
        return;
    }
    if (channel == nullptr) {
        QX_LOG(QX_LOG_ERROR, "rdma xrc could not get channel by recv qpn %d.\n", wc.qp_num);
        GiveBack(srq, wr);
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
            if (qx_channel_log_allowed(channel)) {
                QX_LOG(QX_LOG_ERROR,
                       "channel 0x%lx rx_done refused: byte_len %u, meta len %u, meta part %u, "
                       "raw len %u.\n",
                       Hex(channel), wc.byte_len, meta_len, meta_part, ctx->raw_len);
            }
            GiveBack(srq, wr);
            qx_internal_channel_msg_notify(ctx, channel, QX_CHANNEL_MSG_QP_ERROR, nullptr, nullptr,
                                           0);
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
    wr->channel = channel;
    wr->worker = static_cast<uint8_t>(worker->id);
    qx_worker_domain_t* wd = &worker->domains[domain];
    AtomicAdd(&wd->received, 1);
    if (qx_ep_stat_t* stat = qx_ep_stat(channel->ep, domain, worker->id); stat != nullptr) {
        AtomicAdd(&stat->received, 1);
    }
    srq->rx.queued.fetch_add(1, std::memory_order_relaxed);
    if (qx_ring_enqueue(wd->rx_evq, wr) != 0) {
        // The peer saw this SEND complete: the message must not be lost.
        if (qx_channel_log_allowed(channel)) {
            QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "worker (id=%d) rx_evq is full(%d).\n",
                           worker->id, static_cast<int>(qx_ring_count(wd->rx_evq)));
        }
        qx_rdma_rx_overflow_push(wd, wr);
    }
}

}  // namespace

void xrc_request_cache_reset(qx_ctx_t* ctx) {
    for (uint16_t w = 0; w < ctx->worker_num; ++w) {
        if (qx_xrc_worker_t* record = XrcWorker(&ctx->workers[w]); record != nullptr) {
            record->cache_reset_requested.fetch_add(1, std::memory_order_acq_rel);
        }
    }
}

qx_channel_t* xrc_find_channel(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t dev_index,
                               uint32_t qpn) {
    qx_xrc_worker_t* record = XrcWorker(worker);
    qx_xrc_qpn_cache_t& cache = record->cache;
    const uint32_t requested = record->cache_reset_requested.load(std::memory_order_acquire);
    if (requested != record->cache_reset_done) {
        cache.count = 0;
        cache.next = 0;
        record->cache_reset_done = requested;
    }
    const uint64_t key = qx_xrc_qpn_key(dev_index, qpn);
    for (uint32_t i = 0; i < cache.count; ++i) {
        if (cache.entries[i].key == key) {
            return cache.entries[i].channel;
        }
    }
    FindArg find{dev_index, qpn, nullptr};
    qx_ep_array_for_each(ctx->ep_array, &MatchEndpoint, &find);
    if (find.found == nullptr) {
        return nullptr;
    }
    uint32_t slot = 0;
    if (cache.count < QX_XRC_CACHE_ENTRIES) {
        slot = cache.count++;
    } else {
        slot = cache.next;
        cache.next = (cache.next + 1) % QX_XRC_CACHE_ENTRIES;
    }
    cache.entries[slot].key = key;
    cache.entries[slot].channel = find.found;
    return find.found;
}

int qx_rdma_xrc_post_send(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* base, qx_tx_wr_t* wr,
                          BufVectorT* msg, Mode* mode) {
    qx_xrc_worker_t* record = XrcWorker(worker);
    if (record == nullptr) {
        QX_LOG(QX_LOG_ERROR, "xrc worker is not initialized.\n");
        return QX_E_WORKER_NOT_INIT;
    }
    qx_temp_buf_t* temp = &record->temp;
    const int max_sge = ctx->max_send_sge;
    if (msg->count > max_sge || 2 * msg->count > static_cast<int>(QX_RC_SCRATCH_SGES)) {
        QX_LOG(QX_LOG_ERROR, "iov num %d exceed max_send_sge %d.\n", msg->count, max_sge);
        return QX_E_TOO_MANY_IOV;
    }
    const size_t meta_len = msg->iov[0].iov_len;
    const uint32_t meta_part = ctx->meta_transport_off;
    const uint32_t meta_max = meta_part < QX_RC_META_MAX ? meta_part : QX_RC_META_MAX;
    if (meta_len < QX_RC_META_MIN || meta_len > meta_max || meta_len % 4 != 0) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "xrc msg header len %zu not in [%u, %u].\n",
                       meta_len, QX_RC_META_MIN, meta_max);
        return QX_E_INVALID_PARAM;
    }
    uint64_t data_len = 0;
    for (int i = 1; i < msg->count; ++i) {
        data_len += msg->iov[i].iov_len;
    }
    if (data_len > ctx->raw_len) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "xrc msg data len %llu exceed raw len %u.\n",
                       static_cast<unsigned long long>(data_len), ctx->raw_len);
        return QX_E_INVALID_PARAM;
    }
    qx_rdma_xrc_channel_t* channel = qx_xrc_channel(base);
    const int n = get_sgl_from_iovs(ctx, temp->sge, msg->iov, msg->count, base->dev->index,
                                    QX_TRANSPORT_TYPE_XRC, 0);
    if (n < 0) {
        return n;
    }
    if (n > max_sge) {
        QX_LOG(QX_LOG_ERROR, "iov num %d, sge_num %d exceed max_send_sge %d.\n", msg->count, n,
               max_sge);
        return QX_E_TOO_MANY_IOV;
    }
    // The peer's worker is named by its SRQ; one it does not have gets its worker 0.
    const uint32_t sub_queue = mode->remote_sub_queue & 0xFFu;
    const uint32_t peer_worker = sub_queue < channel->peer_workers ? sub_queue : 0;
    temp->sge[0].length = meta_part;
    ibv_send_wr& swr = temp->wr;
    swr.wr_id = reinterpret_cast<uintptr_t>(wr);
    swr.next = nullptr;
    swr.sg_list = temp->sge;
    swr.num_sge = n;
    swr.opcode = IBV_WR_SEND_WITH_IMM;
    swr.send_flags = IBV_SEND_SIGNALED;
    swr.imm_data = htonl(qx_rc_make_imm(wr->kind, static_cast<uint32_t>(meta_len), 0));
    swr.qp_type.xrc.remote_srqn = channel->peer_srqn[peer_worker];
    ibv_send_wr* bad = nullptr;
    const int error = qx_verbs()->post_send(channel->send_qp, &swr, &bad);
    if (error != 0) {
        if (qx_channel_log_allowed(base)) {
            QX_LOG(QX_LOG_ERROR,
                   "channel 0x%lx post send failed, QP(0x%lx) state %d, ret %d, errno %d.\n",
                   Hex(channel), Hex(channel->send_qp), query_qp_state(channel->send_qp), error,
                   error);
        }
        return MapPostError(error);
    }
    qx_rdma_track_send(worker, base->domain, wr);
    return 0;
}

int qx_rdma_xrc_dispatch_rx_done(qx_ctx_t* ctx, qx_worker_t* worker, qx_cq_t* cq) {
    qx_xrc_worker_t* record = XrcWorker(worker);
    if (record == nullptr || cq->dev == nullptr || cq->dev->index >= QX_XRC_MAX_DEVS) {
        return 0;
    }
    const VerbsOps* verbs = qx_verbs();
    ibv_cq* verbs_cq = qx_rdma_verbs_cq(cq);
    ibv_wc wcs[QX_RDMA_POLL_CQ_BATCH];
    uint32_t handled = 0;
    int n = 0;
    do {
        n = verbs->poll_cq(verbs_cq, QX_RDMA_POLL_CQ_BATCH, wcs);
        for (int i = 0; i < n; ++i) {
            DispatchOne(ctx, worker, record, cq->dev->index, wcs[i]);
        }
        handled += n > 0 ? static_cast<uint32_t>(n) : 0;
    } while (n == QX_RDMA_POLL_CQ_BATCH && handled < QX_RC_DISPATCH_MAX);
    return 0;
}

int qx_rdma_xrc_refill_rx_buffer(qx_ctx_t* ctx, qx_worker_t*, qx_channel_t* base) {
    auto* srq = reinterpret_cast<qx_rdma_srq_channel_t*>(base);
    qx_rx_info_t* rx = &srq->rx;
    if (base->kind != QX_CHANNEL_XRC_SRQ || rx->pool == nullptr || srq->srq == nullptr) {
        return 0;
    }
    const uint8_t dev_index = base->dev->index;
    const uint32_t meta_part = ctx->meta_transport_off;
    for (;;) {
        balance_shared_pool(ctx, rx, nullptr);
        const uint64_t outstanding = rx->posted - rx->received;
        if (outstanding >= rx->depth) {
            return 0;
        }
        const uint64_t room = rx->depth - outstanding;
        const uint32_t want =
            room < QX_RC_REFILL_CHAIN ? static_cast<uint32_t>(room) : QX_RC_REFILL_CHAIN;
        qx_rx_wr_t* wrs[QX_RC_REFILL_CHAIN];
        const uint32_t k = get_xrc_free_wr(rx, want, wrs);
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
                get_mr_key_by_range(ctx, meta, meta_part, dev_index, QX_TRANSPORT_TYPE_XRC, 0)};
            sges[i][1] = ibv_sge{
                raw, ctx->raw_len,
                get_mr_key_by_range(ctx, raw, ctx->raw_len, dev_index, QX_TRANSPORT_TYPE_XRC, 0)};
            rwrs[i].wr_id = reinterpret_cast<uintptr_t>(wr);
            rwrs[i].sg_list = sges[i];
            rwrs[i].num_sge = 2;
            rwrs[i].next = i + 1 < k ? &rwrs[i + 1] : nullptr;
        }
        ibv_recv_wr* bad = nullptr;
        const int error = qx_verbs()->post_srq_recv(srq->srq, rwrs, &bad);
        if (error != 0) {
            const uint32_t posted = bad != nullptr ? static_cast<uint32_t>(bad - rwrs) : 0;
            if (qx_channel_log_allowed(base)) {
                QX_LOG(QX_LOG_ERROR, "failed to post srq recv, errno %d, ch 0x%lx, srq 0x%lx.\n",
                       error, Hex(srq), Hex(srq->srq));
            }
            rx->posted += posted;
            put_xrc_free_wr(rx, k - posted, wrs + posted);
            return QX_E_REFILL_SRQ;
        }
        rx->posted += k;
    }
}

void qx_rdma_xrc_return_rx_wr(qx_ctx_t*, qx_worker_t* worker, qx_rx_wr_t* wr, BufVectorT*) {
    qx_xrc_worker_t* record = worker != nullptr ? XrcWorker(worker) : nullptr;
    if (record == nullptr) {
        QX_LOG(QX_LOG_WARNING, "No worker when return rx wr in XRC.\n");
        return;
    }
    const uint8_t domain = qx_rx_wr_domain(wr);
    const uint32_t slot = wr->channel->dev->index * QX_XRC_DOMAINS + domain;
    if (slot < QX_XRC_SRQ_SLOTS && record->srqs[slot] != nullptr) {
        put_xrc_free_wr(&record->srqs[slot]->rx, 1, &wr);
    }
    AtomicAdd(&worker->domains[domain].returned, 1);
}

}  // namespace zumet::vorn::network
