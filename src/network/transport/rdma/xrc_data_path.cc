// The XRC transport's side of the shared data path (rdma_data_path.h): a message names the SRQ of
// the peer's worker; a receive completion of a worker's SRQ belongs to the channel found by its
// receive QP through the worker's cache and stays with that worker; an SRQ is refilled by its
// worker; ReturnMem gives a WR back to the receiving worker's SRQ. See xrc_transport.h. Nothing
// here allocates or locks; an SRQ and its pool have one owner worker.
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
#include "network/transport/rdma/rdma_data_path.h"
#include "network/transport/rdma/rdma_mr.h"
#include "network/transport/rdma/rdma_pollers.h"
#include "network/transport/rdma/rndv.h"
#include "network/transport/rdma/verbs/verbs_ops.h"
#include "network/transport/rdma/xrc_transport.h"

namespace zumet::vorn::network {

namespace {

qx_xrc_worker_t* XrcWorker(const qx_worker_t* worker) {
    return static_cast<qx_xrc_worker_t*>(worker->transport_priv[QX_TRANSPORT_TYPE_XRC]);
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

// Record lookup: the SRQ of the polling worker for the CQ's device and the WR's domain, and the
// data channel that owns the receive QP the completion names. The message stays with the polling
// worker; a flush error concerns the shared SRQ, not one channel's QP.
qx_rdma_rx_owner_t XrcOwner(qx_ctx_t* ctx, qx_worker_t* worker, const qx_cq_t* cq, const ibv_wc& wc,
                            const qx_rx_wr_t* wr) {
    const uint8_t dev_index = cq->dev->index;
    qx_rdma_srq_channel_t* srq =
        XrcWorker(worker)->srqs[dev_index * QX_XRC_DOMAINS + qx_rx_wr_domain(wr)];
    if (srq == nullptr) {
        return {nullptr, nullptr, 0, false};  // its SRQ was destroyed: the WR went back with it
    }
    return {&srq->rx, xrc_find_channel(ctx, worker, dev_index, wc.qp_num), worker->id, false};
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
    const qx_rdma_xrc_channel_t* channel = qx_xrc_channel(base);
    // The peer's worker is named by its SRQ; one it does not have gets its worker 0.
    const uint32_t sub_queue = mode->remote_sub_queue & 0xFFu;
    const uint32_t peer_worker = sub_queue < channel->peer_workers ? sub_queue : 0;
    const qx_rdma_send_target_t target{channel->send_qp, 0, channel->peer_srqn[peer_worker]};
    return qx_rdma_post_message(ctx, worker, base, &record->temp, QX_TRANSPORT_TYPE_XRC, target, wr,
                                msg);
}

int qx_rdma_xrc_dispatch_rx_done(qx_ctx_t* ctx, qx_worker_t* worker, qx_cq_t* cq) {
    if (XrcWorker(worker) == nullptr || cq->dev == nullptr || cq->dev->index >= QX_XRC_MAX_DEVS) {
        return 0;
    }
    return qx_rdma_dispatch_rx(ctx, worker, cq, "xrc", &XrcOwner);
}

int qx_rdma_xrc_refill_rx_buffer(qx_ctx_t* ctx, qx_worker_t*, qx_channel_t* base) {
    auto* srq = reinterpret_cast<qx_rdma_srq_channel_t*>(base);
    if (base->kind != QX_CHANNEL_XRC_SRQ || srq->rx.pool == nullptr || srq->srq == nullptr) {
        return 0;
    }
    return qx_rdma_refill(ctx, base, &srq->rx, QX_TRANSPORT_TYPE_XRC, nullptr, srq->srq, nullptr,
                          QX_E_REFILL_SRQ);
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
    worker->domains[domain].returned.value.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zumet::vorn::network
