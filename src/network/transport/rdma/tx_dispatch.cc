// Send completions of the RDMA transports (qx_rdma_dispatch_tx_done); see rdma_pollers.h.
//
// The work request id of a send is its send record; ids with bit 0 set belong to other users of
// the send queue (rendezvous transfers) and are left alone. A record is marked by its status,
// then its completion count (release), which the sending worker's send-done poller reads.
#include <atomic>

#include "network/transport/channel.h"
#include "network/transport/connection.h"
#include "network/transport/net_log.h"
#include "network/transport/rdma/rdma_cq.h"
#include "network/transport/rdma/rdma_pollers.h"
#include "network/transport/rdma/verbs/verbs_ops.h"

namespace zumet::vorn::network {

namespace {

constexpr uint64_t kForeignWrId = 0x1;

bool ResetsQp(ibv_wc_status status) {
    return status == IBV_WC_WR_FLUSH_ERR || status == IBV_WC_RETRY_EXC_ERR ||
           status == IBV_WC_RNR_RETRY_EXC_ERR;
}

// dump_tx_done_event: the debug line of a marked send, while send debugging is on.
void DumpTxDone(const qx_ctx_t* ctx, const qx_tx_wr_t* wr, int result) {
    if (ctx->trace_mask == QX_TRACE_MASK_VERBOSE && qx_log_enabled(QX_LOG_DEBUG)) {
        NetLogRedirect("dump_tx_done_event", __FILE__, __LINE__, QX_LOG_DEBUG,
                       "worker %d send result <%d>\n", wr->worker, result);
    }
}

void Complete(qx_tx_wr_t* wr, uint32_t status) {
    wr->status = status;
    std::atomic_ref<uint8_t> completions(wr->completions);
    completions.store(static_cast<uint8_t>(completions.load(std::memory_order_relaxed) + 1),
                      std::memory_order_release);
}

void DispatchOne(qx_ctx_t* ctx, const ibv_wc& wc) {
    if ((wc.wr_id & kForeignWrId) != 0) {
        return;
    }
    auto* wr = reinterpret_cast<qx_tx_wr_t*>(static_cast<uintptr_t>(wc.wr_id));
    qx_channel_t* channel = wr->channel;
    if (wc.status != IBV_WC_SUCCESS) {
        if (qx_channel_log_allowed(channel)) {
            QX_LOG(QX_LOG_ERROR, "ch 0x%lx tx_done with wrong status %d, opcode %d.\n",
                   reinterpret_cast<unsigned long>(channel), wc.status, wc.opcode);
        }
        if (ResetsQp(wc.status)) {
            qx_internal_channel_msg_notify(ctx, channel, QX_CHANNEL_MSG_QP_ERROR, nullptr, nullptr,
                                           0);
        }
        DumpTxDone(ctx, wr, wc.status);
        Complete(wr, QX_TX_STATUS_DEVICE);
        return;
    }
    if (wc.opcode == IBV_WC_SEND || wc.opcode == IBV_WC_RDMA_WRITE ||
        wc.opcode == IBV_WC_RDMA_READ) {
        DumpTxDone(ctx, wr, 0);
        Complete(wr, QX_TX_STATUS_OK);
        return;
    }
    if (qx_channel_log_allowed(channel)) {
        QX_LOG(QX_LOG_WARNING, "rdma_tx_cq wc opcode %d not recognized, status %d.\n", wc.opcode,
               0);
    }
}

}  // namespace

int qx_rdma_dispatch_tx_done(qx_ctx_t* ctx, qx_worker_t*, qx_cq_t* cq) {
    const VerbsOps* verbs = qx_verbs();
    ibv_cq* verbs_cq = qx_rdma_verbs_cq(cq);
    ibv_wc wcs[QX_RDMA_POLL_CQ_BATCH];
    int n = 0;
    do {
        n = verbs->poll_cq(verbs_cq, QX_RDMA_POLL_CQ_BATCH, wcs);
        for (int i = 0; i < n; ++i) {
            DispatchOne(ctx, wcs[i]);
        }
    } while (n == QX_RDMA_POLL_CQ_BATCH);
    return n;
}

}  // namespace zumet::vorn::network
