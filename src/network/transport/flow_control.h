// Flow control: keeps a peer from burying a worker that does not keep up. There is one policy, the
// normal one of type 0, a constant table of operations followed by the hooks its init registers.
//
// Colours. Every 5 ms (the LPT timer of the flow-control context, run by the worker holding the
// timer token) each worker gets a colour per domain, Green, Yellow or Red: the largest result of
// its colour policies (backlog of received messages not yet returned against the domain's
// io_depth; XRC receive buffers run out). Then every RDMA endpoint works out, per domain and local
// worker, a credit (the smallest result of its credit policies: the worker's colour, the free RC
// receive buffers) and the colour it means (unlimited Green, 0 Red, else Yellow), and when one
// changed while messages for that worker arrive (or the last announcement was not Green) it sends
// the peer an FC_SYNC message (kind 8) of one 8-byte slot per worker: byte 0 the colour, bytes 4
// to 7 the limit (little-endian; 0 for Red, the credit for Yellow, 0xFFFFFFFF for Green, the
// other bytes 0). A sync that the send path refuses changes no announced colour, so the change is
// sent again at the next tick. The receiving side stores the peer's colours and limits, and
// check_send then refuses sends towards a non-Green remote worker once `limit` messages went out
// since the last announcement (-1748). FC_SYNC itself is never held back by check_send, so two Red
// peers still exchange their announcements. TCP endpoints have records but never announce.
//
// Sync buffers. When the buffer-pool region is registered, one buffer of 4096 meta blocks is
// taken from a buffer domain of flow control's own and cut into the ring of sync buffers; an RDMA
// endpoint takes one per domain it carries when it is created and gives them back when freed. The
// slots of a sync message must stay out of the transport's part of the meta block and within the
// 128 bytes an RDMA meta part can carry: a sync carries the first min(worker count, (meta_block -
// 128) / 8, 16) workers, and workers beyond them are never limited by the peer. An endpoint made
// before any buffer pool exists has no sync buffers and never announces.
//
// Threads: check_send and undo_send run on the sending worker and change the remote entries with
// relaxed atomics (several local workers may send towards one remote worker: in flight is a best
// effort count); the receive hook runs on the receiving worker and overwrites them; the timer runs
// on the timer worker and alone writes colours and local entries; the endpoint operations run on
// the thread that creates, frees or resets the endpoint (the sync-buffer ring takes any number of
// producers and consumers); init and destroy under the API lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/transport/hooks.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_ep_t;
struct qx_worker_t;
struct qx_buf_t;
struct qx_ring_t;
struct qx_fc_worker_t;
struct qx_fc_ep_t;

inline constexpr int QX_FC_HOOK_NUM = 4;
inline constexpr uint8_t QX_MSG_KIND_FC_SYNC = 8;  // the transport message kind of a sync
inline constexpr uint32_t QX_FC_UNLIMITED = 0xFFFFFFFFu;
inline constexpr uint32_t QX_FC_SYNC_BUFS = 4096;      // sync buffers of the pool
inline constexpr uint32_t QX_FC_SLOT_LEN = 8;          // bytes of one worker's slot
inline constexpr uint32_t QX_FC_PEER_WORKERS = 32;     // remote entries per domain
inline constexpr uint32_t QX_FC_MAX_SYNC_BYTES = 128;  // an RDMA meta part's largest length
inline constexpr uint16_t QX_FC_TIMER_MS = 5;
inline constexpr uint8_t QX_FC_HOOK_PRIORITY = 90;

enum qx_fc_color_t : uint8_t {
    QX_FC_GREEN = 0,
    QX_FC_YELLOW = 1,
    QX_FC_RED = 2,
};

// "Green", "Yellow", "Red" by colour modulo 3.
const char* qx_fc_color_name(uint8_t color);

// Flow control's context (ctx->fc_ctx).
struct qx_fc_ctx_t {
    int32_t buf_domain;  // of the sync-buffer pool; -1: no pool
    qx_buf_t* pool;      // QX_FC_SYNC_BUFS meta blocks
    qx_ring_t* sync_ring;
    qx_lpt_timer_t timer;  // periodic, QX_FC_TIMER_MS
};

// A worker colour policy: the colour of (worker, domain).
using qx_fc_worker_policy_fn_t = uint8_t (*)(qx_ctx_t* ctx, qx_worker_t* worker,
                                             qx_fc_worker_t* record, uint8_t domain, void* user);
// An endpoint credit policy: the credit of (endpoint, domain, local worker); QX_FC_UNLIMITED
// means no limit.
using qx_fc_ep_policy_fn_t = uint32_t (*)(qx_ctx_t* ctx, qx_worker_t* worker,
                                          qx_fc_worker_t* worker_record, qx_ep_t* ep,
                                          qx_fc_ep_t* record, void* user, uint8_t domain);

inline constexpr int QX_FC_POLICIES = 2;

// A worker's state (worker->fc; written by the timer).
struct qx_fc_worker_domain_t {
    uint8_t color;
    std::atomic<uint64_t> red_since;  // LPT time it last became Red, 0 when not (health reads it)
    uint64_t received_snap;           // the worker's received_counted at the last colour pass
    uint64_t returned_snap;
};
struct qx_fc_worker_t {
    qx_fc_worker_domain_t domains[QX_MAX_DOMAIN_NUM];
    uint64_t policy_count;
    struct {
        qx_fc_worker_policy_fn_t fn;
        void* user;
    } policies[QX_FC_POLICIES];
};

// What this side announces for one local worker (timer).
struct qx_fc_local_t {
    uint8_t color;
    uint8_t announced;
    uint32_t credit;
    uint64_t received_snap;
    uint64_t returned_snap;
};
// What the peer announced for one of its workers.
struct qx_fc_remote_t {
    std::atomic<uint8_t> color;       // receiving worker
    std::atomic<uint32_t> limit;      // receiving worker
    std::atomic<uint32_t> in_flight;  // senders; reset by the receiving worker
};
struct qx_fc_ep_domain_t {
    std::atomic<uint8_t> sync_in_use;  // a sync of this endpoint and domain is being sent
    uint8_t* sync_buf;                 // a meta block of the pool; NULL: none
    qx_fc_local_t local[QX_MAX_WORKER_NUM];
    qx_fc_remote_t remote[QX_FC_PEER_WORKERS];
};
// An endpoint's record (ep->fc_priv). The local entries belong to the timer's worker: a reset of
// the endpoint (connection thread) only asks for them to be cleared, which the timer does before
// its next announcement of the endpoint.
struct qx_fc_ep_t {
    qx_fc_ep_domain_t domains[QX_MAX_DOMAIN_NUM];
    std::atomic<uint32_t> local_reset;  // resets asked since the timer last cleared the entries
    uint64_t policy_count;
    struct {
        qx_fc_ep_policy_fn_t fn;
        void* user;
    } policies[QX_FC_POLICIES];
};

struct qx_fc_policy_t {
    uint8_t type;
    // 0: `count` messages towards the peer's worker `remote_sub_queue` may go; -1748 when its
    // limit since the last announcement is reached. 0 without a record (TCP, no flow control).
    int (*check_send)(qx_ctx_t* ctx, qx_ep_t* ep, uint16_t remote_sub_queue, uint32_t count,
                      uint8_t domain);
    // Gives back what check_send counted for a send that then failed.
    void (*undo_send)(qx_ctx_t* ctx, qx_ep_t* ep, uint16_t remote_sub_queue, uint32_t count,
                      uint8_t domain);
    // Makes the flow-control timer due now: any thread (the receive-buffer balancing of every
    // refilling worker); the timer's worker applies it at its next timer pass.
    void (*force_timer)(qx_ctx_t* ctx);
    // 0, -1711 (a record exists), -1700 (no flow-control context), -1701 (no memory) or -1750
    // (fewer free sync buffers than domains; none kept).
    int (*new_ep)(qx_ctx_t* ctx, qx_ep_t* ep);
    int (*del_ep)(qx_ctx_t* ctx, qx_ep_t* ep);  // sync buffers back, record freed
    // Remote entries cleared; the local ones at the timer's next pass (see qx_fc_ep_t).
    int (*reset_ep)(qx_ctx_t* ctx, qx_ep_t* ep);
    int (*init)(qx_ctx_t* ctx);  // 0 or -1701
    void (*destroy)(qx_ctx_t* ctx);
    qx_hook_t hooks[QX_FC_HOOK_NUM];  // registered by init
};

// The policy of type 0; NULL for any other type.
const qx_fc_policy_t* get_flow_control(int type);

// The timer's pass (qx_normal_fc_timer), for the timer worker: colours, then announcements.
int qx_normal_fc_timer(qx_ctx_t* ctx, qx_worker_t* worker, void* arg, qx_lpt_timer_t* timer,
                       uint64_t new_expire_us);

}  // namespace zumet::vorn::network
