// The RC transport's side of the shared data path (rdma_data_path.h): a message goes on the
// channel's QP with the receiving worker in its immediate; a receive completion belongs to the
// channel its WR was posted on, and its immediate names the target worker; the channel's own
// receive queue is refilled; ReturnMem gives a WR back to its channel. See rc_transport.h.
#include <atomic>

#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/net_log.h"
#include "network/transport/rdma/rc_transport.h"
#include "network/transport/rdma/rdma_data_path.h"

namespace zumet::vorn::network {

namespace {

// Record lookup: the WR names its channel, whose QP failed when a receive flushes.
qx_rdma_rx_owner_t RcOwner(qx_ctx_t*, qx_worker_t*, const qx_cq_t*, const ibv_wc&,
                           const qx_rx_wr_t* wr) {
    return {qx_rc_channel(wr->channel)->rx, wr->channel, -1, true};
}

}  // namespace

int qx_rdma_rc_post_send(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* base, qx_tx_wr_t* wr,
                         BufVectorT* msg, Mode* mode) {
    auto* temp = static_cast<qx_temp_buf_t*>(worker->transport_priv[QX_TRANSPORT_TYPE_RC]);
    if (temp == nullptr) {
        QX_LOG(QX_LOG_ERROR, "rc worker is not initialized.\n");
        return QX_E_WORKER_NOT_INIT;
    }
    const qx_rdma_send_target_t target{qx_rc_channel(base)->qp, mode->remote_sub_queue, 0};
    return qx_rdma_post_message(ctx, worker, base, temp, QX_TRANSPORT_TYPE_RC, target, wr, msg);
}

int qx_rdma_rc_dispatch_rx_done(qx_ctx_t* ctx, qx_worker_t* worker, qx_cq_t* cq) {
    return qx_rdma_dispatch_rx(ctx, worker, cq, "rc", &RcOwner);
}

int qx_rdma_rc_refill_rx_buffer(qx_ctx_t* ctx, qx_worker_t*, qx_channel_t* base) {
    qx_rdma_rc_channel_t* channel = qx_rc_channel(base);
    qx_rx_info_t* rx = channel->rx;
    if (rx == nullptr || rx->pool == nullptr || channel->qp == nullptr) {
        return 0;
    }
    return qx_rdma_refill(ctx, base, rx, QX_TRANSPORT_TYPE_RC, channel->qp, nullptr, base,
                          QX_E_REFILL_RQ);
}

void qx_rdma_rc_return_rx_wr(qx_ctx_t*, qx_worker_t* worker, qx_rx_wr_t* wr, BufVectorT*) {
    return_wr(qx_rc_channel(wr->channel)->rx, 1, &wr);
    worker->domains[qx_rx_wr_domain(wr)].returned.value.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zumet::vorn::network
