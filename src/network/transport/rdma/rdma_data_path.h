// The data path the RC and XRC transports share: building and posting a message's SEND_WITH_IMM,
// the receive dispatch (one completion after another onto the target worker's receive event
// ring, with the transport's record lookup saying where each completion belongs), and refilling
// a receive queue or SRQ in chains. Nothing here allocates or takes a lock.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>

#include "network/transport/transport.h"
#include "network/transport/wr_pool.h"

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_worker_t;
struct qx_cq_t;
struct qx_temp_buf_t;

// A provider's post error as a transport result: EINVAL -1741, EOPNOTSUPP -1734, ENOMEM -1742
// (send queue full, retry), anything else -1743.
int qx_rdma_map_post_error(int error);

// What a message's SEND_WITH_IMM names of the receiver.
struct qx_rdma_send_target_t {
    ibv_qp* qp;            // the sending QP
    uint16_t sub_queue;    // the immediate's worker bits (RC: the peer's worker; XRC: 0)
    uint32_t remote_srqn;  // XRC: the SRQ of the peer's worker; RC: 0 (unused)
};

// Sends `msg` (its first iovec the header, the rest the data) as one signalled SEND_WITH_IMM of
// the transport `type` from the worker's scratch area `temp`, and tracks `wr` on the worker's
// in-flight list: 0, -1745 (more iovecs or scatter-gather entries than max_send_sge), -1741 (a
// header length outside 4 .. min(128, M - 128) or not a multiple of 4, more data than a raw
// buffer, or EINVAL of the provider), the other post errors of qx_rdma_map_post_error, or the
// negative result of get_sgl_from_iovs. On the sending worker.
int qx_rdma_post_message(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* channel,
                         qx_temp_buf_t* temp, uint8_t type, const qx_rdma_send_target_t& target,
                         qx_tx_wr_t* wr, BufVectorT* msg);

// Where a receive completion belongs, as the transport's record lookup finds it.
struct qx_rdma_rx_owner_t {
    qx_rx_info_t* rx;       // the queue's bookkeeping, where its WR goes back; NULL: the queue
                            // is gone (its WRs went with it) and the completion is dropped
    qx_channel_t* channel;  // the data channel; NULL when no channel owns the receive QP
    int target;             // the worker the message goes to; -1: the immediate's (a worker
                            // beyond the count gets worker 0)
    bool flush_resets;      // a flush error means the channel's own QP failed: reset it
};

// The transport's record lookup of a completion `wc` of `wr`, polled by `worker`.
using qx_rdma_rx_lookup_t = qx_rdma_rx_owner_t (*)(qx_ctx_t* ctx, qx_worker_t* worker,
                                                   const qx_cq_t* cq, const ibv_wc& wc,
                                                   const qx_rx_wr_t* wr);

// Polls `cq` (64 completions at a time, while full batches come, at most 256) and hands each
// completion on: an error status, an opcode other than a receive, a message without a channel, or
// one whose byte length or header length does not fit the meta part or raw buffer (the channel is
// reset) gives its WR back; a message goes to its target worker's receive event ring, or that
// worker's overflow list when the ring is full. `name` ("rc", "xrc") goes into the log lines.
// On the polling worker: 0.
int qx_rdma_dispatch_rx(qx_ctx_t* ctx, qx_worker_t* worker, qx_cq_t* cq, const char* name,
                        qx_rdma_rx_lookup_t lookup);

// Posts receive WRs of `rx` (meta part and raw buffer each) in chains of up to 64 until `depth`
// are outstanding, to `qp` or, when `qp` is NULL, to `srq`; balance_shared_pool runs before each
// chain (borrowed WRs stamped with `stamp`). 0, or `post_error` when the provider refuses a chain
// (the WRs it did not take go back). `channel` names the queue in the log lines. On the refill
// worker.
int qx_rdma_refill(qx_ctx_t* ctx, qx_channel_t* channel, qx_rx_info_t* rx, uint8_t type, ibv_qp* qp,
                   ibv_srq* srq, qx_channel_t* stamp, int post_error);

}  // namespace zumet::vorn::network
