// The RDMA XRC transport (type 1): the same messages as the RC transport over extended reliable
// connections. Each channel owns an XRC send QP and an XRC receive QP; receive buffers are posted
// once per worker, device and domain to a shared receive queue (SRQ) instead of once per channel,
// and a sender picks the receiving worker by naming that worker's SRQ number in each request.
//
// Connecting. A channel creates its two QPs (placed on a send CQ by the scheduling policy), moves
// them to INIT (receive QP first on every other channel of a device, so concurrent channels take
// opposite orders), and negotiates over the endpoint's control connection as the RC transport
// does, with the record below; the receive QP then goes to RTR and RTS, then the send QP. A
// failed connect marks the channel (QX_CHANNEL_CONNECT_FAILED) until a later one succeeds. A
// disconnected channel keeps its QPs: they are reset and re-initialised in place, and destroyed
// only when the channel is freed.
//
// Receiving. Every worker owns, per device and domain, an SRQ channel: an XRC SRQ completing on
// one of the worker's receive CQs, with its own rx info (depth T as for RC) refilled by the same
// worker. Its WRs come when the buffer-domain pool is registered (3 x T each, else the SRQ is
// destroyed and the registration fails with -1746) and go back before it is unregistered. A
// completion names the receive QP; the worker finds the channel through an 8-entry cache of
// (device index << 32 | receive QP number) -> channel, emptied whenever an XRC channel is freed.
//
// Sending. As RC, but the immediate carries no worker: the request names the peer's SRQ of the
// chosen worker (the Mode's remote sub-queue, worker 0 when the peer has no such worker).
//
// Threads. An SRQ, its rx info and its pool belong to one worker: its CQ is polled and its refill
// runs only there, and ReturnMem of an XRC message must run on the receiving worker. The channel
// side runs on the connection thread under the API lock, with the deferred steps after grace
// periods of the channel's domain, as for RC.
//
// Negotiation record, 56 + 4 x n bytes, host byte order, n the sender's worker count (at most 32):
//   0 LID (4), 4 send QP number (4), 8 receive QP number (4), 12 initial PSN (4, 24 bits),
//   16 reserved zero (8), 24 GID (16), 40 path MTU (4, an ibv_mtu), 44 zero (4), 48 n (4),
//   52 the SRQ number of each of the sender's workers for the channel's domain, in worker order
//   (4 x n), then 4 zero bytes.
//
// Domain file. Every process of the host that opens the XRC domain through the same file shares
// one domain. The file is "xrc_domain" in a directory of the service account (a transport
// setting, "/run/vorn" by default, made 0700 when absent), opened read-only, created with mode
// 0440, never through a symbolic link, and used only when it is a regular file of this process's
// user; otherwise the domain is opened without a file (private to the process).
#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>

#include "network/transport/channel.h"
#include "network/transport/rdma/rc_transport.h"
#include "network/transport/rdma/rdma_device.h"
#include "network/transport/transport.h"
#include "network/transport/wr_pool.h"

namespace zumet::vorn::network {

// The negotiation values of one side (host byte order, as stored in the record).
struct qx_xrc_nego_t {
    uint32_t lid;       // 16 significant bits
    uint32_t send_qpn;  // the XRC send QP
    uint32_t recv_qpn;  // the XRC receive QP
    uint32_t psn;       // initial send PSN, 24 bits
    uint8_t reserved[8];
    uint8_t gid[16];
};
static_assert(sizeof(qx_xrc_nego_t) == 40);

inline constexpr uint32_t QX_XRC_MAX_WORKERS = 32;  // SRQ numbers a record carries at most
inline constexpr uint32_t QX_XRC_DOMAINS = 4;
inline constexpr uint32_t QX_XRC_MAX_DEVS = 16;
inline constexpr uint32_t QX_XRC_SRQ_SLOTS = QX_XRC_MAX_DEVS * QX_XRC_DOMAINS;
inline constexpr uint32_t QX_XRC_SRQ_MAX_WR = 4096;
inline constexpr uint32_t QX_XRC_CACHE_ENTRIES = 8;
inline constexpr uint32_t QX_XRC_NEGO_FIXED_LEN = 56;  // the record without its SRQ numbers

// The length of a record with `workers` SRQ numbers.
inline constexpr uint32_t qx_xrc_nego_len(uint32_t workers) {
    return QX_XRC_NEGO_FIXED_LEN + 4 * workers;
}

// What a received record says.
struct qx_xrc_peer_record_t {
    qx_xrc_nego_t nego;
    uint32_t mtu;                       // ibv_mtu, as sent (not checked here)
    uint32_t workers;                   // at most QX_XRC_MAX_WORKERS
    uint32_t srqn[QX_XRC_MAX_WORKERS];  // [0, workers) are set
};

// Writes the record of `local`, `mtu` and the `workers` SRQ numbers (at most QX_XRC_MAX_WORKERS,
// the caller's invariant) at `out`, which has room for qx_xrc_nego_len(workers) bytes; returns
// that length. The bytes the record does not define are zero.
uint32_t xrc_write_nego(void* out, const qx_xrc_nego_t& local, uint32_t mtu, const uint32_t* srqns,
                        uint32_t workers);

// Reads a record of `body_len` bytes into `record`: 0, or -1 with `record` untouched when the
// body is too short for its fixed part or for the SRQ numbers it announces, or announces more
// than QX_XRC_MAX_WORKERS workers.
int xrc_read_nego(const void* body, uint32_t body_len, qx_xrc_peer_record_t* record);

// ---- The domain file ----

inline constexpr char QX_XRC_DOMAIN_DIR_DEFAULT[] = "/run/vorn";
inline constexpr char QX_XRC_DOMAIN_FILE[] = "xrc_domain";

// The directory of the domain file for contexts initialised from now on (copied; at most 255
// bytes, longer is refused with -1741); NULL restores the default. 0 or -1741. Any thread, while
// no context initialises.
int qx_xrc_set_domain_dir(const char* dir);

// Opens the domain file in the configured directory as described above: the descriptor (the
// caller closes it), or -1 with the reason logged and errno set (ELOOP for a symbolic link,
// EPERM for a file of another user, EINVAL for anything but a regular file).
int xrc_open_domain_file();

// Opens the XRC domain of `context` through the file `fd` (-1: a private domain), with open flag
// O_CREAT: the domain, or NULL with errno (EOPNOTSUPP on a device without XRC).
ibv_xrcd* xrc_open_xrcd(ibv_context* context, int fd);

// ---- Records ----

// One device as the XRC transport uses it (owner: the transport's context).
struct qx_rdma_xrc_dev_t {
    qx_rdma_dev_t base;  // the part shared with RC; first, so the device layer takes it
    std::atomic<uint64_t> init_order;  // channels that moved their QPs to INIT
    ibv_xrcd* xrcd;
    int xrcd_fd;  // the domain file, -1 without
    struct {
        uint32_t count;                     // SRQs of the domain
        uint32_t srqn[QX_XRC_MAX_WORKERS];  // by worker id
    } domains[QX_XRC_DOMAINS];
};

// An XRC data channel (kind QX_CHANNEL_XRC; owner: the connection thread).
struct qx_rdma_xrc_channel_t : qx_rdma_channel_t {
    qx_xrc_nego_t local;
    qx_xrc_nego_t peer;
    ibv_qp* send_qp;
    ibv_qp* recv_qp;
    // The receive QP's number once the channel can be found by it (0: not yet); read by workers.
    std::atomic<uint32_t> recv_qpn;
    uint32_t peer_workers;
    uint32_t peer_srqn[QX_XRC_MAX_WORKERS];
};

inline qx_rdma_xrc_channel_t* qx_xrc_channel(qx_channel_t* channel) {
    return static_cast<qx_rdma_xrc_channel_t*>(qx_rdma_channel(channel));
}

// One worker's SRQ of one device and domain (kind QX_CHANNEL_XRC_SRQ; owner: that worker).
struct qx_rdma_srq_channel_t {
    qx_channel_t base;
    ibv_srq* srq;
    uint32_t srqn;
    qx_rx_info_t rx;
    uint16_t worker;
};

// The 8-entry receive-QP cache of a worker.
struct qx_xrc_qpn_cache_t {
    uint32_t count;
    uint32_t next;  // entry replaced next once full
    struct {
        uint64_t key;  // device index << 32 | receive QP number
        qx_channel_t* channel;
    } entries[QX_XRC_CACHE_ENTRIES];
};

// A worker's XRC record (transport_priv of type XRC; owner: that worker, except as noted).
struct qx_xrc_worker_t {
    qx_temp_buf_t temp;                             // scratch area of the send path
    qx_rdma_srq_channel_t* srqs[QX_XRC_SRQ_SLOTS];  // by device index x 4 + domain
    qx_xrc_qpn_cache_t cache;
    std::atomic<uint32_t> cache_reset_requested;  // raised by the connection thread
    uint32_t cache_reset_done;
};

inline uint64_t qx_xrc_qpn_key(uint8_t dev_index, uint32_t qpn) {
    return (uint64_t{dev_index} << 32) | qpn;
}

// ---- Query types (qx_transport_t::query) ----

inline constexpr int QX_XRC_QUERY_WORKER = 0;  // SRQ channel -> uint16_t owning worker
inline constexpr int QX_XRC_QUERY_QPS = 1;     // data channel -> qx_rdma_channel_qps_t
inline constexpr int QX_XRC_QUERY_FREE_WRS =
    2;                                          // worker; in: bytes {domain, device}; out: uint32_t
inline constexpr int QX_XRC_QUERY_RX_INFO = 4;  // worker; in: bytes {device, domain}; out:
                                                // qx_rc_rx_snapshot_t
inline constexpr int QX_XRC_QUERY_RX_BACK = 5;  // data channel -> uint32_t 1 when all returned

// ---- Operations ----

const qx_transport_t* get_rdma_xrc_transport();

// Send path (the sending worker): as RC's, and -1720 for a worker without XRC record.
int qx_rdma_xrc_post_send(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* channel, qx_tx_wr_t* wr,
                          BufVectorT* msg, Mode* mode);
// Refill of one SRQ channel (its worker): 0 or -1731.
int qx_rdma_xrc_refill_rx_buffer(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* channel);
// Receive completions of an SRQ's CQ (the owning worker): 0.
int qx_rdma_xrc_dispatch_rx_done(qx_ctx_t* ctx, qx_worker_t* worker, qx_cq_t* cq);
// ReturnMem of one message (the receiving worker).
void qx_rdma_xrc_return_rx_wr(qx_ctx_t* ctx, qx_worker_t* worker, qx_rx_wr_t* wr, BufVectorT* msg);
// The data channel of `worker` received on `dev_index`'s receive QP `qpn`, or NULL.
qx_channel_t* xrc_find_channel(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t dev_index, uint32_t qpn);
// Asks every worker to empty its receive-QP cache before its next look-up. Any thread.
void xrc_request_cache_reset(qx_ctx_t* ctx);

// Channel side (connection thread, API lock).
qx_channel_t* qx_rdma_xrc_create_channel(qx_ctx_t* ctx, qx_dev_t* dev, qx_ep_t* ep, uint8_t domain,
                                         uint8_t main);
// Takes the channel off its send CQ, then destroys it as rdma_channel_destroy does.
void qx_rdma_xrc_destroy_channel(qx_ctx_t* ctx, qx_channel_t* channel, void* table);
// The body of a type-2 message (56 + 4 x workers, with the log line), else 0.
int xrc_build_msg(qx_ctx_t* ctx, int type, void* payload, void* channel);
// A received channel message: 0, -1 (a record that is too short or announces more than 32
// workers: the channel is left as it was), -1725 (the connect failed) or the failure of
// rdma_update_local_ibv_info.
int qx_rdma_xrc_process_msg(qx_ctx_t* ctx, int type, const void* body, uint32_t body_len,
                            qx_channel_t* channel);
int xrc_query(qx_ctx_t* ctx, int type, void* target, void* out);
int qx_rdma_xrc_init_ctx(qx_ctx_t* ctx);
void qx_rdma_xrc_clean_ctx(qx_ctx_t* ctx);

// Whether every message of the channel's domain received on its endpoint has been returned, on
// every worker.
bool xrc_rx_all_returned(qx_ctx_t* ctx, const qx_channel_t* channel);

// The XRC record of the device record `dev`, or NULL.
inline qx_rdma_xrc_dev_t* qx_xrc_dev(const qx_dev_t* dev) {
    return static_cast<qx_rdma_xrc_dev_t*>(dev->transport_dev[QX_TRANSPORT_TYPE_XRC]);
}

}  // namespace zumet::vorn::network
