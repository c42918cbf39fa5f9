// The life of an RDMA data channel (RC and XRC), from creation to free: one state table that both
// transports run, with the steps that differ between them given as per-transport actions
// (qx_rdma_channel_ops_t), and the handling of the channel control messages around the
// negotiation record.
//
// States and events (the table in rdma_channel.cc):
//   init          create: down time starts, build | check: build again once 1000 ms passed
//                 | reinit: the transport's re-initialisation | established: connected (event 5)
//                 | disconnect: disconnected and torn down | destroy: as disconnect, or (a
//                 transport whose unconnected channel leaves at once) off the endpoint now
//   connected     QP error: a reset to the peer, then as disconnect | disconnect, destroy:
//                 disconnected and torn down
//   disconnected  tear-down (again): torn down unless it is already | released: closed, and the
//                 release begins
//   closed        released: the release begins again | reinit: init and the re-initialisation
// Every other (state, event) pair does nothing.
//
// Tear-down: the transport detaches what pollers reach, and one RCU grace period later resets its
// QPs (a step that may ask to run again after a further grace period); a grace period after that
// raises `released`. Release: after two grace periods, and then each grace period until every
// receive WR of the channel is back (or the connection thread shuts down), the channel either
// re-initialises (event reinit) or, when its endpoint closes or the balancer destroyed it, leaves
// the endpoint and is freed after a further grace period.
//
// Threads: everything here runs on the connection thread under the API lock, the deferred steps in
// its reclaim pass.
#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>

#include "network/transport/channel.h"

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_rdma_channel_ops_t;

// Channel events of the RDMA transports beyond the common ones (channel.h).
inline constexpr int QX_RC_EV_CREATE = 0;
inline constexpr int QX_RC_EV_DISCONNECT = 1;
inline constexpr int QX_RC_EV_DESTROY = 2;
inline constexpr int QX_RC_EV_ESTABLISHED = 5;
inline constexpr int QX_RC_EV_TEARDOWN = 7;
inline constexpr int QX_RC_EV_TEARDOWN_AGAIN = 8;
inline constexpr int QX_RC_EV_RELEASED = 9;
inline constexpr int QX_RC_EV_REINIT = 10;

inline constexpr uint32_t QX_RC_NEGO_INTERVAL_MS = 1000;
inline constexpr uint16_t QX_RC_LOG_BUDGET = 100;

// QP attributes towards the peer.
inline constexpr uint8_t QX_RC_HOP_LIMIT = 5;
inline constexpr uint8_t QX_RC_TCLASS_HIGH = 128;  // a domain of priority 1
inline constexpr uint8_t QX_RC_TCLASS_NORMAL = 96;
inline constexpr uint8_t QX_RC_RD_ATOMIC = 16;
inline constexpr uint8_t QX_RC_MIN_RNR_TIMER = 12;
inline constexpr uint8_t QX_RC_TIMEOUT = 14;
inline constexpr uint8_t QX_RC_RETRY = 7;

// Channel flags (qx_channel_t::flags, beside the common ones).
inline constexpr uint8_t QX_RC_STOP_NEGO = 0x02;  // the peer has no such channel

// The part of an RC or XRC data channel the shared life works on; the transports' channel records
// derive from it (owner: the connection thread).
struct qx_rdma_channel_t {
    qx_channel_t base;
    const qx_rdma_channel_ops_t* ops;  // the channel's transport; set when it is created
    uint32_t path_mtu;                 // ibv_mtu: the device's active MTU, lowered to the peer's
    bool tearing_down;                 // detached, its QPs' reset deferred (until `released`)
    // Connections the channel made so far, modulo 256: raised before it enters connected, read by
    // workers (rendezvous names its messages with it, so that an answer sent for a message of an
    // earlier connection is known as such).
    std::atomic<uint8_t> connections;
};

inline qx_rdma_channel_t* qx_rdma_channel(qx_channel_t* channel) {
    return reinterpret_cast<qx_rdma_channel_t*>(channel);
}

// What a received negotiation record says, whatever the transport.
struct qx_rdma_peer_record_t {
    uint8_t nego[40];   // the transport's 40-byte negotiation values, as sent
    uint32_t mtu;       // ibv_mtu, as sent (checked by the shared handling)
    uint32_t workers;   // XRC: SRQ numbers that follow (at most 32); RC: 0
    uint32_t srqn[32];  // [0, workers) are set
};

// The steps of the channel life that differ between the transports. All run on the connection
// thread; `channel` is the transport's own record.
struct qx_rdma_channel_ops_t {
    const char* name;        // "rc" or "xrc", for the log lines
    uint8_t transport_type;  // QX_TRANSPORT_TYPE_RC or _XRC: the device record it uses
    // Destroying a channel that is not connected takes it off its endpoint at once (else it is
    // disconnected and torn down as a connected one).
    bool destroy_unconnected_leaves;
    // A failed connect marks the channel QX_CHANNEL_CONNECT_FAILED until a later one succeeds.
    bool marks_connect_failed;

    // Builds what the channel lacks (QPs, receive side) and, on the connecting side, offers the
    // local record (events create and check).
    void (*build)(qx_ctx_t* ctx, qx_rdma_channel_t* channel);
    // Event reinit after a release: the channel is built again for a new connection.
    void (*reinit)(qx_ctx_t* ctx, qx_rdma_channel_t* channel);
    // The first half of a tear-down, at once: what pollers reach is detached (may be NULL).
    void (*detach)(qx_ctx_t* ctx, qx_rdma_channel_t* channel);
    // The second half, one grace period later: the QPs are reset (and, for RC, destroyed). False
    // asks for another try after a further grace period.
    bool (*reset_qps)(qx_rdma_channel_t* channel);
    // Whether every receive WR the channel's messages took is back (the release waits for it).
    bool (*rx_all_returned)(qx_ctx_t* ctx, qx_rdma_channel_t* channel);
    // The receive side once every WR is back, before the channel re-initialises or leaves (may be
    // NULL).
    void (*release_rx)(qx_ctx_t* ctx, qx_rdma_channel_t* channel);
    // The channel leaves its endpoint: no poller or worker may find it any more (may be NULL).
    void (*leave)(qx_ctx_t* ctx, qx_rdma_channel_t* channel);
    // Frees the record and what it owns, one grace period after it left.
    void (*free)(qx_rdma_channel_t* channel);

    // Negotiation. The local record as the body of control message type 2: its length.
    uint32_t (*write_record)(qx_ctx_t* ctx, const qx_rdma_channel_t* channel, void* payload);
    // Whether a record can be programmed now (the channel has its QPs and its device works).
    bool (*accepts_record)(const qx_rdma_channel_t* channel);
    // Reads a received record: 0 taken; > 0 ignored (process_msg gives 0, the connecting side
    // offers again); < 0 refused (process_msg gives it). The channel is left as it was.
    int (*read_record)(const qx_rdma_channel_t* channel, const void* body, uint32_t body_len,
                       qx_rdma_peer_record_t* record);
    // Takes the peer's values of a record whose MTU is valid (path_mtu is already lowered).
    void (*take_peer)(qx_rdma_channel_t* channel, const qx_rdma_peer_record_t& record);
    // Moves the QPs to RTR and RTS towards the peer: 0 or the failing verbs result.
    int (*connect)(qx_ctx_t* ctx, qx_rdma_channel_t* channel);
};

// Sets the shared part of a new channel of `ep` on `dev` for `domain`, files it with its endpoint
// and raises event create: 0, or -1 when the endpoint has no free channel slot (nothing filed).
// The transport's part is set before.
int rdma_channel_open(qx_ctx_t* ctx, qx_rdma_channel_t* channel, const qx_rdma_channel_ops_t* ops,
                      qx_dev_t* dev, qx_ep_t* ep, uint8_t domain, uint8_t kind);
// The descriptor's destroy_channel: marks the channel destroyed (id 255) and gives it event
// destroy.
void rdma_channel_destroy(qx_ctx_t* ctx, qx_channel_t* channel, void* table);
// The descriptor's transfer_state, the state table: runs the step of (the channel's state,
// `event`). 0.
int rdma_channel_transfer_state(qx_channel_t* channel, int event, void* arg);
// The body of a control message of `type` for the channel of `ops`: the record for type 2 (its
// length, with the log line), else 0.
int rdma_channel_build_msg(const qx_rdma_channel_ops_t* ops, qx_ctx_t* ctx, int type, void* payload,
                           qx_rdma_channel_t* channel);
// A received channel message: reset (a connected channel disconnects), no-channel (the offers
// stop), or the peer's record (programmed while the channel is in init; a path MTU outside 1-5,
// or a failed RTR or RTS, sends a reset and disconnects). 0, the refusal of read_record, -1725
// (a failed connect) or the failure of rdma_update_local_ibv_info.
int rdma_channel_process_msg(const qx_rdma_channel_ops_t* ops, qx_ctx_t* ctx, int type,
                             const void* body, uint32_t body_len, qx_rdma_channel_t* channel);
// The address vector towards the peer whose record gave `peer_lid` and `peer_gid` (16 bytes): a
// global route (hop limit 5, traffic class 128 for a domain of priority 1, else 96) unless the
// GID's interface half (its last 8 bytes) is zero.
ibv_ah_attr rdma_channel_peer_address(qx_ctx_t* ctx, const qx_rdma_channel_t* channel,
                                      uint32_t peer_lid, const uint8_t* peer_gid);
// Moves the sending QP `qp` of the channel (named `what` in the log line) to RTS: time-out 14,
// retry and RNR retry 7, max_rd_atomic 16 and `sq_psn`. 0 or the verbs result.
int rdma_channel_qp_to_rts(const qx_rdma_channel_t* channel, ibv_qp* qp, uint32_t sq_psn,
                           const char* what);
// Receive depth T of a receive queue (an RC channel's, an XRC SRQ) by the devices' pairing class.
uint16_t rdma_rx_depth(const qx_ctx_t* ctx);
// The descriptor's process_msg: a load-balance record carries nothing for an RDMA transport;
// everything else goes to rdma_channel_process_msg with the channel's transport.
void rdma_channel_control_msg(qx_ctx_t* ctx, int type, const void* payload, uint32_t payload_len,
                              void* ep_or_channel, int, int);
// Moves the channel to `state` and tells the endpoint's state callbacks.
void rdma_channel_enter_state(qx_channel_t* channel, uint32_t state);
// Runs `fn(channel)` after a grace period of the channel's domain (logged when it cannot).
void rdma_channel_postpone(qx_ctx_t* ctx, qx_channel_t* channel, void (*fn)(void*));

}  // namespace zumet::vorn::network
