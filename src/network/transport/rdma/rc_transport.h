// The RDMA RC transport (type 0): one reliable-connected queue pair per channel, that is per
// (endpoint, domain, device pair) the load balancer creates.
//
// Connecting. A channel builds its QP at once (INIT, first receives posted, placed on a send CQ,
// a receive CQ and a refill poller by the scheduling policy) and then negotiates over the
// endpoint's control connection: the connecting side (client endpoint) sends its 48-byte
// negotiation record (control message type 2) every 1000 ms while the channel is in init; the
// accepting side moves its QP to RTR and RTS with the peer's values and answers with its own
// record, and the connecting side does the same on the answer. Both then are connected (event 5).
// A peer that has no such channel answers type 4, which stops the re-sending; a failed RTR or
// RTS, or a peer record with a path MTU outside 1-5, resets the channel (-1725).
//
// Messages. One signalled SEND_WITH_IMM per message: the first M - 128 bytes of the sender's meta
// block (M = meta-block size) and the data iovecs, without copies. The immediate (network order on
// the wire) carries the kind (bits 0-3), the header length in 4-byte units minus one (bits 4-8;
// 4 to 128 bytes) and the receiving worker (bits 9-16; a worker beyond the receiver's count gets
// worker 0). The receiver's meta part lands in a receive meta block and the data in a raw buffer
// of R bytes (qx_rx_wr_t, wr_pool.h). A completion whose byte length or header length does not fit
// the receiver's meta part or raw buffer is refused: the WR goes back and the channel resets.
//
// States (rdma_channel.h): init -> connected (event 5); init or connected -> disconnected
// (events 1, 2; event 3 also sends the peer a reset); a disconnected channel is detached from
// its CQs and poller and, one RCU grace period later, its QP is reset and destroyed (event 9:
// closed). Once every receive WR is back the channel either re-initialises in place with a new QP
// (event 10) or, when its endpoint closes or the balancer destroyed it, leaves the endpoint and
// is freed after a further grace period.
//
// Threads. Sending runs on the sending worker (its scratch area, its in-flight list). A receive
// CQ is polled by one worker, whose dispatch queues each message on the target worker's receive
// event ring (multi-producer; atomic counters). Refills run on the worker that holds the channel's
// refill duty. State changes, negotiation and clean-up run on the connection thread under the API
// lock; what pollers may still touch is released only after grace periods of the channel's
// domain. Nothing on the data path allocates or takes a lock.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>

#include "network/transport/channel.h"
#include "network/transport/rdma/rdma_channel.h"
#include "network/transport/transport.h"
#include "network/transport/wr_pool.h"

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_worker_t;
struct qx_ep_t;
struct qx_dev_t;
struct qx_cq_t;

// The negotiation values of one side (host byte order, as stored in the record).
struct qx_rc_nego_t {
    uint32_t lid;      // 16 significant bits
    uint32_t qpn;      // the QP number
    uint32_t qpn_dup;  // the QP number again
    uint32_t psn;      // initial send PSN, 24 bits
    uint8_t reserved[8];
    uint8_t gid[16];
};
static_assert(sizeof(qx_rc_nego_t) == 40);

// Body of control message type 2 from an RC channel.
struct qx_rc_nego_msg_t {
    qx_rc_nego_t nego;
    uint32_t mtu;     // ibv_mtu
    uint32_t unused;  // written as zero
};
inline constexpr uint32_t QX_RC_NEGO_MSG_LEN = 48;
inline constexpr uint32_t QX_RC_NEGO_MIN_LEN = 44;  // what a receiver reads of it
static_assert(sizeof(qx_rc_nego_msg_t) == QX_RC_NEGO_MSG_LEN);

inline constexpr uint32_t QX_RC_DESTROY_ATTEMPTS = 10;
inline constexpr uint32_t QX_RC_MAX_RECV_WR = 4096;
inline constexpr uint32_t QX_RC_SCRATCH_SGES = 64;
inline constexpr uint32_t QX_RC_REFILL_CHAIN = 64;   // receive WRs posted per chain
inline constexpr uint32_t QX_RC_DISPATCH_MAX = 256;  // completions per dispatch call
inline constexpr uint32_t QX_RC_META_MIN = 4;        // header length bounds (bytes)
inline constexpr uint32_t QX_RC_META_MAX = 128;
inline constexpr uint32_t QX_RC_RX_WM_FACTOR = 3;  // receive WRs a channel needs: 3 x T

// Query types (qx_transport_t::query) of the RC transport.
inline constexpr int QX_RC_QUERY_QPS = 1;       // qx_rdma_channel_qps_t
inline constexpr int QX_RC_QUERY_FREE_WRS = 2;  // uint32_t: free WRs of the local pool
inline constexpr int QX_RC_QUERY_RX_INFO = 4;   // qx_rc_rx_snapshot_t
inline constexpr int QX_RC_QUERY_RX_BACK = 5;   // uint32_t: 1 when every receive WR is back

// An RC channel (owner: the connection thread; see Threads above).
struct qx_rdma_rc_channel_t : qx_rdma_channel_t {
    qx_rc_nego_t local;
    qx_rc_nego_t peer;
    ibv_qp* qp;
    qx_rx_info_t* rx;  // allocated with the channel
    uint32_t destroy_retry;
};

inline qx_rdma_rc_channel_t* qx_rc_channel(qx_channel_t* channel) {
    return static_cast<qx_rdma_rc_channel_t*>(qx_rdma_channel(channel));
}

// A worker's scratch area for building one send (owner: that worker).
struct qx_temp_buf_t {
    ibv_sge sge[QX_RC_SCRATCH_SGES];
    ibv_send_wr wr;
};

// What query type 4 copies out of a channel's rx info.
struct qx_rc_rx_snapshot_t {
    uint64_t posted;
    uint64_t received;
    uint64_t all;
    uint32_t free;
    uint32_t queued;
    uint32_t app_hold;
    uint16_t depth;
    uint16_t max_depth;
    uint32_t hunger;
};

// ---- The immediate ----

// The immediate (host order) of a message of `kind` whose header is `meta_len` bytes (4 to 128,
// a multiple of 4) for the peer's worker `sub_queue` (its low 8 bits).
inline constexpr uint32_t qx_rc_make_imm(uint8_t kind, uint32_t meta_len, uint16_t sub_queue) {
    return (kind & 0xFu) | (((meta_len / 4 - 1) & 0x1Fu) << 4) | ((sub_queue & 0xFFu) << 9);
}
inline constexpr uint8_t qx_rc_imm_kind(uint32_t imm) {
    return static_cast<uint8_t>(imm & 0xF);
}
inline constexpr uint16_t qx_rc_imm_meta_len(uint32_t imm) {
    return static_cast<uint16_t>(4 * ((imm >> 4) & 0x1F) + 4);
}
inline constexpr uint8_t qx_rc_imm_sub_queue(uint32_t imm) {
    return static_cast<uint8_t>((imm >> 9) & 0xFF);
}
// rc_set_wr_subqueue: bits 9-16 replaced by the low 8 bits of `sub_queue`, the rest kept.
inline constexpr uint32_t qx_rc_imm_with_sub_queue(uint32_t imm, uint16_t sub_queue) {
    return (imm & ~(0xFFu << 9)) | ((sub_queue & 0xFFu) << 9);
}

// ---- Operations (the descriptor's slots) ----

// The descriptor of type 0.
const qx_transport_t* get_rdma_rc_transport();

// Send path (the sending worker): 0, -1720 (worker without scratch area), -1745 (more iovecs or
// scatter-gather entries than max_send_sge), -1741 (a header length outside 4 .. min(128, M - 128)
// or not a multiple of 4, or more data than a raw buffer; also EINVAL of the provider), -1734
// (EOPNOTSUPP), -1742 (ENOMEM: send queue full, retry), -1743 (any other post failure), or the
// negative result of get_sgl_from_iovs.
int qx_rdma_rc_post_send(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* channel, qx_tx_wr_t* wr,
                         BufVectorT* msg, Mode* mode);
// Refill of one channel's receive queue (its refill worker): 0 or -1732.
int qx_rdma_rc_refill_rx_buffer(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* channel);
// Receive completions of `cq` onto the target workers' event rings (the polling worker): 0.
int qx_rdma_rc_dispatch_rx_done(qx_ctx_t* ctx, qx_worker_t* worker, qx_cq_t* cq);
// ReturnMem of one message (any thread).
void qx_rdma_rc_return_rx_wr(qx_ctx_t* ctx, qx_worker_t* worker, qx_rx_wr_t* wr, BufVectorT* msg);
// A new channel of `ep` on `dev` for `domain` (connection thread, API lock), or NULL.
qx_channel_t* qx_rdma_rc_create_channel(qx_ctx_t* ctx, qx_dev_t* dev, qx_ep_t* ep, uint8_t domain,
                                        uint8_t main);
// Control messages of a channel: the body of type 2 (48, with the log line), else 0.
int rc_build_msg(qx_ctx_t* ctx, int type, void* payload, void* channel);
// A received channel message: 0, -1725 (refused or failed negotiation) or the failure of
// rdma_update_local_ibv_info.
int qx_rdma_rc_process_msg(qx_ctx_t* ctx, int type, const void* body, uint32_t body_len,
                           qx_channel_t* channel);
int rc_query(qx_ctx_t* ctx, int type, void* target, void* out);
int qx_rdma_rc_init_ctx(qx_ctx_t* ctx);
void qx_rdma_rc_clean_ctx(qx_ctx_t* ctx);

// Whether every receive WR of the channel is back (none queued on a worker or held by the
// application).
bool recycle_rdma_rx_wr_is_completed(const qx_rdma_rc_channel_t* channel);

}  // namespace zumet::vorn::network
