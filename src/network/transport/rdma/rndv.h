// Rendezvous transfers of the RDMA transports: a message whose data is larger than one receive
// buffer travels as a small request to send (RTS) carrying its meta part and a scatter list of
// where the data lies in the sender's registered memory; the receiver pulls the data with RDMA
// READs into a buffer of its own buffer domain, answers with an acknowledgement (ATS) and then
// delivers the message as if it had arrived whole (the sender's meta part, then the pulled data).
// The sender's message completes (send callback) when the ATS arrives.
//
// Everything runs inside hooks (hooks.h) around the normal send and receive paths of the RC and
// XRC transports, which switch it on from their init_ctx (rndv_init) and off from their
// clean_ctx (rndv_uninit):
//   before a send       a message of more than QX_RNDV_THRESHOLD data bytes goes as an RTS
//   send completion     RTS, READ chain and ATS completions
//   message received    RTS (READs posted), ATS (the sender's message completes), delivery of a
//                       pulled message
//   ReturnMem           the pulled buffer goes back
//   worker statistics   the counters
//
// Message kinds (4 bits of a send record, of a receive record and of the immediate):
// QX_RNDV_KIND_DELIVER (local), QX_RNDV_KIND_RTS, QX_RNDV_KIND_ATS, QX_RNDV_KIND_READ (local).
//
// Wire (little-endian). RTS: one SEND with immediate (kind 2, the meta length of the message's
// first iovec), the sender's M = meta_block - 128 byte meta part, then the 32-byte descriptor
// and its n 16-byte scatter entries, which land at the start of the receiver's raw buffer. ATS:
// one SEND with immediate 0x34 (kind 4, 16-byte meta) of 16 bytes.
//
// State. An RTS's whole transfer lives in the receive buffer that got it: the descriptor and the
// peer's entries at its start, then n local entries and n READ requests (160 x n bytes from
// byte 32), and qx_rndv_state_t in its last 40 bytes; the receive record's send view (the send
// record slot of its meta block) carries it through the worker's in-flight list. Nothing is
// allocated but the pulled buffer.
//
// Threads. All steps of one RTS run on the worker whose receive event ring got it (the worker
// the sender named): its pulled buffer comes from that worker's buffer domain and goes back
// there, so ReturnMem of a pulled message must run on the receiving worker. The counters are
// written by their worker only; the only shared write is the pool's queued count (atomic).
// rndv_init and rndv_uninit run at transport start and stop, under the API lock.
#pragma once

#include <infiniband/verbs.h>

#include <bit>
#include <cstdint>

namespace zumet::vorn::network {

struct qx_channel_t;
struct qx_worker_t;
struct qx_rx_info_t;
struct qx_buf_t;

static_assert(std::endian::native == std::endian::little,
              "rendezvous records are written in host order, which must be little-endian");

// What a transport lends the rendezvous module.
struct qx_rndv_ops_t {
    int type;  // QX_TRANSPORT_TYPE_RC or QX_TRANSPORT_TYPE_XRC
    // Completes a send request of `channel` for the peer's worker `remote_sub_queue`.
    void (*prepare)(ibv_send_wr* wr, qx_channel_t* channel, uint16_t remote_sub_queue);
    // The receive bookkeeping whose local pool RTS records come from and go back to.
    qx_rx_info_t* (*get_pool)(qx_channel_t* channel, qx_worker_t* worker);
    // The queue pair to post on.
    ibv_qp* (*get_qp)(qx_channel_t* channel);
};

inline constexpr uint8_t QX_RNDV_KIND_DELIVER = 1;
inline constexpr uint8_t QX_RNDV_KIND_RTS = 2;
inline constexpr uint8_t QX_RNDV_KIND_ATS = 4;
inline constexpr uint8_t QX_RNDV_KIND_READ = 6;

// Messages of more data bytes than this go by rendezvous.
inline constexpr uint32_t QX_RNDV_THRESHOLD = 16896;
inline constexpr uint32_t QX_RNDV_ATS_IMM = 0x34;  // kind 4, 16-byte meta (host order)
inline constexpr uint32_t QX_RNDV_READ_SIGNAL_EVERY = 8;

// The RTS descriptor (32 bytes on the wire), followed by num_sge entries.
struct qx_rndv_desc_t {
    uint64_t orig_wr;           // the sender's send record (the channel's connection count in the
                                // top byte), echoed in the ATS
    uint64_t rts_wr;            // 0 on the wire
    uint32_t local_sub_queue;   // the sender's worker
    uint32_t remote_sub_queue;  // the receiving worker
    uint32_t length;            // data bytes
    uint32_t num_sge;
};
static_assert(sizeof(qx_rndv_desc_t) == 32);

// One scatter entry of an RTS (the layout of ibv_sge, with the remote key in the key slot).
struct qx_rndv_sge_t {
    uint64_t addr;
    uint32_t length;
    uint32_t rkey;
};
static_assert(sizeof(qx_rndv_sge_t) == 16 && sizeof(qx_rndv_sge_t) == sizeof(ibv_sge));

// The ATS payload (16 bytes).
struct qx_rndv_ats_t {
    uint64_t orig_wr;
    uint32_t status;  // 0
    uint32_t length;
};
static_assert(sizeof(qx_rndv_ats_t) == 16);

// Target state of one RTS, in the last 40 bytes of the receive buffer that got it.
inline constexpr uint8_t QX_RNDV_DELIVERED = 0x1;  // delivered, not yet returned
inline constexpr uint8_t QX_RNDV_ATS_BUSY = 0x2;   // the ATS is not yet completed
struct qx_rndv_state_t {
    uint8_t flags;  // QX_RNDV_DELIVERED | QX_RNDV_ATS_BUSY (atomic_ref: ReturnMem may race)
    uint8_t pad[3];
    uint32_t retry;          // passes the RTS waited
    ibv_send_wr* remainder;  // READs of the chain not yet posted, or NULL
    qx_buf_t* buf;           // the pulled data
    qx_rndv_ats_t ats;
};
static_assert(sizeof(qx_rndv_state_t) == 40);

// Bytes an RTS of `n` entries needs of the receive buffer (the state excluded).
inline constexpr uint64_t qx_rndv_target_bytes(uint64_t n) {
    return sizeof(qx_rndv_desc_t) + (2 * sizeof(ibv_sge) + sizeof(ibv_send_wr)) * n;
}
static_assert(sizeof(ibv_send_wr) == 128, "a READ request takes 128 bytes of the receive buffer");
// The most entries a sender puts in an RTS for raw buffers of `raw_len` bytes: the limit the
// transport announces to the network layer (TransInfo::max_rndv_sge), 16 bytes stricter than
// what a receiver of the same raw_len takes.
inline constexpr uint32_t qx_rndv_max_sge(uint32_t raw_len) {
    return raw_len > 88 ? (raw_len - 88) / 160 : 0;
}

// Per-worker counters (written by that worker only).
struct qx_rndv_stat_t {
    uint32_t send_rts;
    uint32_t send_ats;
    uint32_t send_rdma_read;
    uint32_t recv_rts;
    uint32_t recv_ats;
    uint32_t recv_rdma_read;  // nothing counts it
    uint32_t comp_rts;
    uint32_t comp_ats;
    uint32_t comp_rdma_read;
    uint64_t send_latency_ns;  // RTS posted to ATS received, summed
    uint64_t read_latency_ns;  // READ chain posted to its last completion, summed
};

// Starts rendezvous for a transport type (the first call registers the hooks): 0; -22 for a type
// other than RC or XRC or a missing operation; the hook registration's code when that fails.
int rndv_init(const qx_rndv_ops_t* ops);
// Stops it for `type`; the last one deregisters the hooks. Unknown types are ignored.
void rndv_uninit(int type);

// The counters of worker `worker` (a snapshot; any thread, for statistics and tests).
qx_rndv_stat_t rndv_worker_stat(uint16_t worker);

// The RTS descriptor's and an ATS's bytes as they go on the wire: what was written.
uint32_t rndv_write_desc(void* out, const qx_rndv_desc_t& desc);
uint32_t rndv_write_ats(void* out, const qx_rndv_ats_t& ats);

}  // namespace zumet::vorn::network
