// The data path the RC and XRC transports share. See rdma_data_path.h.
#include "network/transport/rdma/rdma_data_path.h"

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

// Moves messages between the workers' queues and the verbs queues. A send is checked, turned into
// a scatter-gather list and posted with an immediate that describes it; on the other side the
// dispatch decodes that immediate, fills in the receive WR and queues it to a worker. The refill
// keeps receives posted for this to work. Sender and receiver must agree on
// ctx->meta_transport_off and ctx->raw_len, because the fixed-size header part is what makes the
// data start in the raw buffer. In both directions the wr_id of a work request is the address of
// its WR record.
unsigned long Hex(const void* pointer) {
    return reinterpret_cast<unsigned long>(pointer);
}

const char* TypeName(uint8_t type) {
    return type == QX_TRANSPORT_TYPE_XRC ? "xrc" : "rc";
}

// dump_tx_wr: the first two scatter-gather entries of a send, while send debugging is on.
void DumpTxWr(const qx_ctx_t* ctx, const qx_worker_t* worker, const qx_channel_t* channel,
              qx_tx_wr_t* wr, const ibv_sge* sge, int n) {
    // Both conditions must hold: the mask has to equal the verbose value exactly, and the debug
    // level has to be on. Otherwise wr->debug is left untouched.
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

// One receive completion of a dispatch.
void DispatchOne(qx_ctx_t* ctx, qx_worker_t* worker, const qx_cq_t* cq, const char* name,
                 qx_rdma_rx_lookup_t lookup, const ibv_wc& wc) {
    // The wr_id is the pointer that qx_rdma_refill stored when it posted this receive.
    auto* wr = reinterpret_cast<qx_rx_wr_t*>(static_cast<uintptr_t>(wc.wr_id));
    // The lookup comes before any use of the WR's fields here: without a queue record the WR may
    // no longer exist, so it is neither read nor returned.
    const qx_rdma_rx_owner_t owner = lookup(ctx, worker, cq, wc, wr);
    qx_rx_info_t* rx = owner.rx;
    if (rx == nullptr) {
        return;
    }
    // A completion uses up one posted receive whether it succeeded or not, so it is counted before
    // the early returns below.
    qx_rx_count_add(&rx->received, 1);
    qx_channel_t* channel = owner.channel;
    const bool log = channel == nullptr || qx_channel_log_allowed(channel);
    if (wc.status != IBV_WC_SUCCESS) {
        if (log) {
            QX_LOG(QX_LOG_ERROR,
                   "%s channel 0x%lx qp_num %u rx_done with wrong status %d, opcode %d.\n", name,
                   Hex(channel), wc.qp_num, wc.status, wc.opcode);
        }
        // A flush error alone is not enough for a reset: the lookup must also say that the
        // channel's own QP failed. The WR goes back to its queue in either case.
        if (wc.status == IBV_WC_WR_FLUSH_ERR && owner.flush_resets && channel != nullptr) {
            qx_internal_channel_msg_notify(ctx, channel, QX_CHANNEL_MSG_QP_ERROR, nullptr, nullptr,
                                           0);
        }
        return_wr(rx, 1, &wr);
        return;
    }
    if (wc.opcode != IBV_WC_RECV && wc.opcode != IBV_WC_RECV_RDMA_WITH_IMM) {
        if (log) {
            QX_LOG(QX_LOG_WARNING,
                   "Only send/write_with_imm are permmited. opcode %d, channel 0x%lx, qp_num %u.\n",
                   wc.opcode, Hex(channel), wc.qp_num);
        }
        return_wr(rx, 1, &wr);
        return;
    }
    // From here on the channel is dereferenced without further checks, so a message that no
    // channel owns has to end here.
    if (channel == nullptr) {
        QX_LOG(QX_LOG_ERROR, "rdma %s could not get channel by recv qpn %d.\n", name, wc.qp_num);
        return_wr(rx, 1, &wr);
        return;
    }
    // Undoes the htonl of qx_rdma_post_message; the kind, header length and worker bits are all
    // taken from the host-order value.
    const uint32_t imm = ntohl(wc.imm_data);
    const uint32_t meta_part = ctx->meta_transport_off;
    if (wc.opcode == IBV_WC_RECV) {
        // The peer's values decide lengths the application will read: a byte length below the
        // meta part, a header beyond it or data beyond the raw buffer is no message of ours.
        const uint32_t meta_len = qx_rc_imm_meta_len(imm);
        // A rendezvous ATS is its 16-byte header alone.
        const bool header_only = qx_rc_imm_kind(imm) == QX_RNDV_KIND_ATS &&
                                 wc.byte_len == meta_len && meta_len <= meta_part;
        // The order of the tests matters: byte_len is compared with the meta part first, so the
        // unsigned subtraction after it cannot wrap. With a meta part of 128 and a raw length of
        // 4096, a byte_len of 1152 passes and gives 1024 bytes of data, 100 is refused as too
        // short unless it is a lone ATS header, and 4225 is refused as one byte too many.
        if (!header_only && (wc.byte_len < meta_part || meta_len > meta_part ||
                             wc.byte_len - meta_part > ctx->raw_len)) {
            if (qx_channel_log_allowed(channel)) {
                QX_LOG(QX_LOG_ERROR,
                       "channel 0x%lx qp_num %u rx_done refused: byte_len %u, meta len %u, meta "
                       "part %u, raw len %u.\n",
                       Hex(channel), wc.qp_num, wc.byte_len, meta_len, meta_part, ctx->raw_len);
            }
            // The channel resets: its QP error goes to the connection thread (event 3).
            return_wr(rx, 1, &wr);
            qx_internal_channel_msg_notify(ctx, channel, QX_CHANNEL_MSG_QP_ERROR, nullptr, nullptr,
                                           0);
            return;
        }
        wr->meta_len = static_cast<uint16_t>(meta_len);
        wr->data_len = header_only ? 0 : wc.byte_len - meta_part;
    } else {
        // An RDMA write with immediate places its payload at the address the sender named, not in
        // this WR's buffers, so there is nothing in them to measure.
        wr->meta_len = 0;
        wr->data_len = 0;
    }
    wr->imm = imm;
    // Only the low four bits take the message kind and the high four keep what they held: flags
    // 0x35 with kind 2 become 0x32.
    wr->flags = static_cast<uint8_t>((wr->flags & 0xF0) | qx_rc_imm_kind(imm));
    wr->channel = channel;
    const uint8_t sub_queue = qx_rc_imm_sub_queue(imm);
    // The lookup's choice wins over the immediate. With a target of -1 and 8 workers, worker bits
    // of 5 select worker 5, while 9 is out of range and falls back to worker 0, which keeps the
    // index into ctx->workers valid.
    const auto target = static_cast<uint8_t>(
        owner.target >= 0 ? owner.target : (sub_queue < ctx->worker_num ? sub_queue : 0));
    wr->worker = target;
    const uint8_t domain = qx_rx_wr_domain(wr);
    qx_worker_domain_t* wd = &ctx->workers[target].domains[domain];
    qx_count_received(wd, qx_ep_stat(channel->ep, domain, target), 1);
    // The WR's fields and the counters are settled before the enqueue, since the target worker may
    // take the WR as soon as it is in the ring. They also stay as they are when the ring is full,
    // because the WR then waits on the overflow list instead.
    rx->queued.fetch_add(1, std::memory_order_relaxed);
    if (qx_ring_enqueue(wd->rx_evq, wr) != 0) {
        // The peer saw this SEND complete: the message must not be lost.
        if (qx_channel_log_allowed(channel)) {
            QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "worker (id=%d) rx_evq is full (%d).\n",
                           target, static_cast<int>(qx_ring_count(wd->rx_evq)));
        }
        qx_rdma_rx_overflow_push(wd, wr);
    }
}

}  // namespace

// Takes the value the verbs call returned, not the thread's errno. ENOMEM has a result of its own
// so that a caller can tell a full queue from a lasting failure.
int qx_rdma_map_post_error(int error) {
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

// All checks run before the post, and `wr` is tracked only after the provider has accepted it, so
// a nonzero result means that nothing was sent and `wr` is on no list. `msg` must hold at least
// one iovec, as the first is read as the header unconditionally.
int qx_rdma_post_message(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* channel,
                         qx_temp_buf_t* temp, uint8_t type, const qx_rdma_send_target_t& target,
                         qx_tx_wr_t* wr, BufVectorT* msg) {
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
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "%s msg header len %zu not in [%u, %u].\n",
                       TypeName(type), meta_len, QX_RC_META_MIN, meta_max);
        return QX_E_INVALID_PARAM;
    }
    uint64_t data_len = 0;
    for (int i = 1; i < msg->count; ++i) {
        // Summed in 64 bits so that large iovecs cannot wrap the total to a small number that
        // passes the comparison with raw_len.
        data_len += msg->iov[i].iov_len;
    }
    if (data_len > ctx->raw_len) {
        // The receiver's raw buffer cannot take it: its QP, and every message behind this one,
        // would fail.
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "%s msg data len %llu exceed raw len %u.\n",
                       TypeName(type), static_cast<unsigned long long>(data_len), ctx->raw_len);
        return QX_E_INVALID_PARAM;
    }
    const int n =
        get_sgl_from_iovs(ctx, temp->sge, msg->iov, msg->count, channel->dev->index, type, 0);
    if (n < 0) {
        return n;
    }
    // Splitting at region pieces can make more entries than there were iovecs: with a limit of 4,
    // four iovecs pass the first check, but one of them split in two gives 5 entries and is
    // refused here.
    if (n > max_sge) {
        QX_LOG(QX_LOG_ERROR, "iov num %d, sge_num %d exceed max_send_sge %d.\n", msg->count, n,
               max_sge);
        return QX_E_TOO_MANY_IOV;
    }
    // The header entry is stretched to the whole meta part, so the memory behind the header must
    // be readable and covered by the same key for that length. The receiver's first entry is just
    // as long, which makes the data land at the start of its raw buffer. With a meta part of 128,
    // a 40-byte header and 1000 bytes of data, 1128 bytes travel; the immediate says 40, and the
    // receiver computes 1128 - 128 = 1000.
    temp->sge[0].length = meta_part;
    ibv_send_wr& swr = temp->wr;
    swr.wr_id = reinterpret_cast<uintptr_t>(wr);
    swr.next = nullptr;
    swr.sg_list = temp->sge;
    swr.num_sge = n;
    swr.opcode = IBV_WR_SEND_WITH_IMM;
    swr.send_flags = IBV_SEND_SIGNALED;
    swr.imm_data =
        htonl(qx_rc_make_imm(wr->kind, static_cast<uint32_t>(meta_len), target.sub_queue));
    // Only an XRC queue pair reads this field; for RC the provider ignores it.
    swr.qp_type.xrc.remote_srqn = target.remote_srqn;
    DumpTxWr(ctx, worker, channel, wr, temp->sge, n);
    ibv_send_wr* bad = nullptr;
    // The provider reads the work request and its entry list during the call, so the scratch area
    // can be reused once it returns; the message buffers must stay untouched until the send
    // completes.
    const int error = qx_verbs()->post_send(target.qp, &swr, &bad);
    if (error != 0) {
        if (qx_channel_log_allowed(channel)) {
            QX_LOG(QX_LOG_ERROR,
                   "channel 0x%lx post send failed, QP(0x%lx) state %d, ret %d, errno %d.\n",
                   Hex(channel), Hex(target.qp), query_qp_state(target.qp), error, error);
        }
        return qx_rdma_map_post_error(error);
    }
    qx_rdma_track_send(worker, channel->domain, wr);
    return 0;
}

// Goes on only while batches come back full, since a short one means the CQ was drained. The cap
// is tested after a batch, so with batches of 64 and a limit of 256 a busy CQ is left after four
// rounds and the worker gets to its other duties.
int qx_rdma_dispatch_rx(qx_ctx_t* ctx, qx_worker_t* worker, qx_cq_t* cq, const char* name,
                        qx_rdma_rx_lookup_t lookup) {
    const VerbsOps* verbs = qx_verbs();
    ibv_cq* verbs_cq = qx_rdma_verbs_cq(cq);
    ibv_wc wcs[QX_RDMA_POLL_CQ_BATCH];
    uint32_t handled = 0;
    int n = 0;
    do {
        n = verbs->poll_cq(verbs_cq, QX_RDMA_POLL_CQ_BATCH, wcs);
        for (int i = 0; i < n; ++i) {
            DispatchOne(ctx, worker, cq, name, lookup, wcs[i]);
        }
        // A failed poll returns a negative number, which would become a huge count if it were
        // converted; it adds nothing and ends the loop.
        handled += n > 0 ? static_cast<uint32_t>(n) : 0;
    } while (n == QX_RDMA_POLL_CQ_BATCH && handled < QX_RC_DISPATCH_MAX);
    return 0;
}

int qx_rdma_refill(qx_ctx_t* ctx, qx_channel_t* channel, qx_rx_info_t* rx, uint8_t type, ibv_qp* qp,
                   ibv_srq* srq, qx_channel_t* stamp, int post_error) {
    const uint8_t dev_index = channel->dev->index;
    const uint32_t meta_part = ctx->meta_transport_off;
    for (;;) {
        balance_shared_pool(ctx, rx, stamp);
        const uint64_t outstanding = qx_rx_outstanding(rx);
        // Besides ending the refill, this keeps the unsigned subtraction below from wrapping when
        // more than `depth` are outstanding.
        if (outstanding >= rx->depth) {
            return 0;
        }
        const uint64_t room = rx->depth - outstanding;
        // With a depth of 512, 402 outstanding and chains of 64, the room is 110: the first pass
        // asks for 64 WRs and the next for the remaining 46.
        const uint32_t want =
            room < QX_RC_REFILL_CHAIN ? static_cast<uint32_t>(room) : QX_RC_REFILL_CHAIN;
        qx_rx_wr_t* wrs[QX_RC_REFILL_CHAIN];
        const uint32_t k = get_free_wr(rx, want, wrs);
        if (k == 0) {
            // Running out of free WRs is not an error. Hunger grows only when the queue has no
            // receive outstanding at all, that is, when it cannot take a message.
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
            // Two entries per receive, the first exactly the meta part long, mirror the layout
            // that qx_rdma_post_message sends; changing one side alone would shift data into the
            // wrong buffer.
            sges[i][0] = ibv_sge{meta, meta_part,
                                 get_mr_key_by_range(ctx, meta, meta_part, dev_index, type, 0)};
            sges[i][1] = ibv_sge{raw, ctx->raw_len,
                                 get_mr_key_by_range(ctx, raw, ctx->raw_len, dev_index, type, 0)};
            rwrs[i].wr_id = reinterpret_cast<uintptr_t>(wr);
            rwrs[i].sg_list = sges[i];
            rwrs[i].num_sge = 2;
            rwrs[i].next = i + 1 < k ? &rwrs[i + 1] : nullptr;
        }
        ibv_recv_wr* bad = nullptr;
        const int error = qp != nullptr ? qx_verbs()->post_recv(qp, rwrs, &bad)
                                        : qx_verbs()->post_srq_recv(srq, rwrs, &bad);
        if (error != 0) {
            // `bad` points at the first request that was refused, and those before it are posted.
            // If it is &rwrs[10] in a chain of 64, 10 count as posted and the 54 from wrs + 10 go
            // back; returning the first 10 too would hand out buffers the device may still write
            // to.
            const uint32_t posted = bad != nullptr ? static_cast<uint32_t>(bad - rwrs) : 0;
            if (qx_channel_log_allowed(channel)) {
                QX_LOG(QX_LOG_ERROR,
                       "failed to post %s recv, errno %d, ch 0x%lx, qp 0x%lx, srq 0x%lx, qp "
                       "state %d\n",
                       TypeName(type), error, Hex(channel), Hex(qp), Hex(srq),
                       qp != nullptr ? query_qp_state(qp) : -1);
            }
            qx_rx_count_add(&rx->posted, posted);
            return_wr(rx, k - posted, wrs + posted);
            return post_error;
        }
        qx_rx_count_add(&rx->posted, k);
    }
}

}  // namespace zumet::vorn::network
