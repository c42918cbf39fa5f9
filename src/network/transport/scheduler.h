// Scheduling policies: which pollers a worker runs inside PollCompletion, and on which workers
// the queues that need polling are placed.
//
// The transport has no threads of its own on the data path: every worker does its transport work
// inside PollCompletion, which asks the policy for the worker's next poller (next_poller) with
// seq = 0, 1, 2 ... until it gets NULL. One policy is chosen for the process by QxInit from the
// transport mask (qx_sched_type_for_mask); each is a constant table of operations, where a NULL
// operation is skipped by its callers.
//
// Groups. At init every worker slot gets one poller group per active transport, built from that
// transport's poller set (transport.h) in run order: the six RDMA pollers (refill, send CQ, send
// done, receive CQ, receive done, timer), the three ovat or the two POSIX TCP pollers. A pass
// hands out at most the sequence limit of the policy: 6 for the RDMA policies (a group's cursor
// carries over from pass to pass), 3 for ovat and 2 for POSIX (the cursor moves before each
// pick). The mixed policies (XRC + TCP, RC + TCP, TCP) run an active list rebuilt by the worker
// at the start of a pass after enable_pollers or disable_pollers switched a transport's groups;
// until the first enable they hand out nothing.
//
// Timer token. The low-precision timers run only on the worker that holds the token: the RDMA
// timer poller is handed out only when the worker serves every domain and takes the context's
// clock out of the one-slot token ring; the after-poller hook puts it back when that run ends.
// So at most one worker runs timers at a time, and under the TCP-only policies they never run.
//
// Placement. RC receive CQs travel: each pass the receive-CQ poller borrows up to one CQ per RDMA
// device from its domain's ring and the after-poller hook returns them. RC and XRC send CQs are
// queued, at the first attach of a channel, on the send-CQ ring of the least loaded started
// worker serving their domain (ties: the lower worker), and RC refill duty likewise; XRC receive
// CQs and refill duty stay with the worker the XRC transport names. Worker exit moves the exiting
// worker's send CQs and RC refill duty to the others.
//
// Threads. next_poller, the after-poller hooks and the reload run on the polling worker; a
// worker's groups and active list are touched only there, apart from the enabled bits and the
// reload requests, which the switches write (connection thread or under the API lock). Attach,
// detach and reattach run under the API lock or on the connection thread. The token ring, the RC
// receive-CQ rings and the send-CQ and refill rings are multi-producer, multi-consumer rings. The
// poll path allocates nothing and takes no lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "network/transport/poller.h"
#include "network/transport/ring.h"
#include "network/transport/transport.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_worker_t;
struct qx_dev_t;
struct qx_channel_t;
struct qx_cq_t;

enum qx_sched_type_t : uint8_t {
    QX_SCHED_XRC = 0,
    QX_SCHED_RC_DISTRIBUTED = 1,
    QX_SCHED_OVAT_TCP = 2,
    QX_SCHED_POSIX_TCP = 3,
    QX_SCHED_XRC_TCP = 4,
    QX_SCHED_RC_DISTRIBUTED_TCP = 5,
    QX_SCHED_TCP = 6,
    QX_SCHED_TYPE_NUM = 7,
};

struct qx_sched_policy_t {
    uint8_t type;
    // The worker's next poller of pass step `seq` (0, 1, ...) for the domain, or NULL: the pass
    // ends.
    qx_poller_t* (*next_poller)(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, uint32_t seq);
    // Placement of a channel's queues: 0, -1700 (scheduler part not built), -1733 (nothing
    // suitable), -1735 (XRC: the transport named no worker). A channel that already has its CQ
    // or refill poller gets 0 and nothing changes.
    int (*attach_txq)(qx_ctx_t* ctx, qx_channel_t* channel);
    int (*detach_txq)(qx_ctx_t* ctx, qx_channel_t* channel);
    int (*reattach_txq)(qx_ctx_t* ctx, qx_worker_t* worker);  // worker exit; 0 or -1733
    int (*attach_rxq)(qx_ctx_t* ctx, qx_channel_t* channel);
    int (*detach_rxq)(qx_ctx_t* ctx, qx_channel_t* channel);
    int (*attach_refill)(qx_ctx_t* ctx, qx_channel_t* channel);
    int (*detach_refill)(qx_ctx_t* ctx, qx_channel_t* channel);
    int (*reattach_refill)(qx_ctx_t* ctx, qx_worker_t* worker);  // worker exit; 0 or -1733
    // Poller statistics of the worker as text into `buf` (at most `len` characters); 0 while
    // poller timing is off.
    int (*query_stats)(qx_ctx_t* ctx, qx_worker_t* worker, char* buf, int len);
    // Mixed policies: switch the groups of a transport type on or off in every worker.
    int (*enable_pollers)(qx_ctx_t* ctx, uint8_t transport_type);
    int (*disable_pollers)(qx_ctx_t* ctx, uint8_t transport_type);
    // After every transport's init_ctx: 0 or a code, and then nothing is left built.
    int (*init)(qx_ctx_t* ctx);
    void (*destroy)(qx_ctx_t* ctx);
};

// The policy of a type 0 to 6; NULL for another type ("Schedule type %d is invaild.\n").
const qx_sched_policy_t* get_sched_policy(int type);

// The policy type of a transport mask: 1 RC -> 1, 2 XRC -> 0, 4 ovat -> 2, 8 POSIX -> 3,
// RC with TCP -> 5, XRC with TCP -> 4, 12 (both TCP) -> 6, 0 -> 0. -1 for RC together with XRC
// and for bits above the low four.
int qx_sched_type_for_mask(unsigned mask);

// ---- Records of the policies ----

// The RDMA pollers of a group, in run order (index into qx_poller_group_t::pollers).
enum qx_rdma_poller_t : uint8_t {
    QX_RDMA_POLLER_REFILL = 0,   // argument: the group's qx_refill_ctx_t
    QX_RDMA_POLLER_TX_CQ = 1,    // argument: the group's send-CQ rings (qx_ring_t* [4])
    QX_RDMA_POLLER_TX_DONE = 2,  // argument: the worker
    QX_RDMA_POLLER_RX_CQ = 3,    // argument: the group's receive-CQ lists (qx_rx_cq_list_t [4])
    QX_RDMA_POLLER_RX_DONE = 4,  // argument: the worker
    QX_RDMA_POLLER_TIMER = 5,    // argument: the timer token while the worker holds it
    QX_RDMA_POLLER_NUM = 6,
};

inline constexpr uint32_t QX_SCHED_RDMA_SEQ_LIMIT = 6;
inline constexpr uint32_t QX_SCHED_OVAT_SEQ_LIMIT = 3;
inline constexpr uint32_t QX_SCHED_POSIX_SEQ_LIMIT = 2;
inline constexpr uint32_t QX_SCHED_MAX_ACTIVE = 16;
inline constexpr uint32_t QX_SCHED_MAX_RX_CQS = 16;  // QxInit takes at most 16 devices

// Receive CQs a worker polls in one domain: borrowed for one pass (RC) or its own (XRC).
struct qx_rx_cq_list_t {
    uint32_t count;
    qx_cq_t* cqs[QX_SCHED_MAX_RX_CQS];
};

// Argument of a refill poller: the channels whose receive queues the worker refills.
struct qx_refill_ctx_t {
    qx_ring_t* rings[QX_MAX_DOMAIN_NUM];  // channels per domain (128 x workers RC, 128 XRC)
    // Channels attached per domain, counting those a refill pass holds out of the ring: an attach
    // beyond the ring's capacity is refused, so a pass can always put its burst back. Raised by
    // attach, lowered when the slow path or a worker exit takes a channel off.
    std::atomic<uint32_t> attached[QX_MAX_DOMAIN_NUM];
    std::atomic<uint32_t> leaving;  // channels marked as leaving (detach_refill)
    uint32_t slow_passes;           // slow-path passes done (the refill poller)
    qx_refill_slowpath_fn_t slowpath;
    pthread_spinlock_t lock;
    uint8_t locked;  // the slow path takes `lock`
};

inline constexpr uint16_t QX_POLLER_GROUP_ENABLED = 0x1;  // mixed policies

// One worker's pollers of one transport type.
struct qx_poller_group_t {
    uint16_t cursor;
    std::atomic<uint16_t> flags;  // QX_POLLER_GROUP_*; written by the switches
    uint16_t count;
    qx_poller_t pollers[QX_MAX_TRANSPORT_POLLERS];
    // RDMA groups:
    qx_rx_cq_list_t rx_cqs[QX_MAX_DOMAIN_NUM];
    qx_ring_t* tx_cq_rings[QX_MAX_DOMAIN_NUM];  // send CQs this worker polls, per domain
    qx_refill_ctx_t refill;
};

// A worker's scheduler record.
struct qx_sched_worker_t {
    qx_poller_t* active[QX_SCHED_MAX_ACTIVE];  // mixed policies: the enabled groups' pollers
    uint32_t active_count;
    uint32_t active_cursor;
    std::atomic<uint32_t> reload_requests;  // raised by the switches
    uint32_t reloads_done;                  // the worker
    void (*reload)(qx_ctx_t* ctx, qx_worker_t* worker);
    qx_poller_group_t* groups[QX_TRANSPORT_TYPE_NUM];  // NULL: transport not active
};

// The CQs of one device: worker_num x domain_num, worker-major.
struct qx_dev_cqs_t {
    qx_dev_t* dev;
    qx_cq_t** cqs;
    uint32_t count;
};

// The RC and XRC parts of the scheduler context.
struct qx_sched_rdma_ctx_t {
    uint32_t dev_num;
    uint32_t seq_limit;
    qx_ring_t* rx_cq_rings[QX_MAX_DOMAIN_NUM];  // RC: receive CQs per domain
    qx_dev_cqs_t* tx_cqs;                       // dev_num
    qx_dev_cqs_t* rx_cqs;                       // RC: dev_num
};

// The ovat and POSIX TCP parts.
struct qx_sched_tcp_ctx_t {
    uint32_t dev_num;
    uint32_t seq_limit;
};

struct qx_sched_ctx_t {
    qx_ring_t* timer_ring;  // holds the context's clock while no worker has it
    qx_sched_rdma_ctx_t* rc;
    qx_sched_rdma_ctx_t* xrc;
    qx_sched_tcp_ctx_t* ovat;
    qx_sched_tcp_ctx_t* posix;
    bool hook_registered;
    bool rc_hook_registered;
};

// ---- Between the scheduler's files ----

// next_poller of each policy (sched_pollers.cc).
qx_poller_t* qx_sched_xrc_next_poller_for_worker(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain,
                                                 uint32_t seq);
qx_poller_t* qx_sched_rc_distributed_next_poller_for_worker(qx_ctx_t* ctx, qx_worker_t* worker,
                                                            uint8_t domain, uint32_t seq);
qx_poller_t* qx_sched_ovat_tcp_next_poller_for_worker(qx_ctx_t* ctx, qx_worker_t* worker,
                                                      uint8_t domain, uint32_t seq);
qx_poller_t* qx_sched_posix_tcp_next_poller_for_worker(qx_ctx_t* ctx, qx_worker_t* worker,
                                                       uint8_t domain, uint32_t seq);
qx_poller_t* qx_sched_xrc_tcp_next_poller_for_worker(qx_ctx_t* ctx, qx_worker_t* worker,
                                                     uint8_t domain, uint32_t seq);
qx_poller_t* qx_sched_rc_distributed_tcp_next_poller_for_worker(qx_ctx_t* ctx, qx_worker_t* worker,
                                                                uint8_t domain, uint32_t seq);
qx_poller_t* qx_sched_tcp_next_poller_for_worker(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain,
                                                 uint32_t seq);
// The after-poller hooks (hook type QX_HOOK_POST_POLL: ctx, worker, poller, &domain).
int32_t qx_sched_after_poller_fn(void* ctx, void* worker, void* poller, void* domain, void*);
int32_t qx_sched_rc_distributed_after_poller_fn(void* ctx, void* worker, void* poller, void* domain,
                                                void*);
// The reload operation of every worker record.
void qx_sched_reload_poller(qx_ctx_t* ctx, qx_worker_t* worker);

// Placement (sched_placement.cc).
int qx_sched_attach_rc_distributed_txq_by_average(qx_ctx_t* ctx, qx_channel_t* channel);
int qx_sched_attach_xrc_txq_by_average(qx_ctx_t* ctx, qx_channel_t* channel);
int qx_sched_detach_txq(qx_ctx_t* ctx, qx_channel_t* channel);
int qx_sched_reattach_rc_distributed_txq(qx_ctx_t* ctx, qx_worker_t* worker);
int qx_sched_reattach_xrc_txq(qx_ctx_t* ctx, qx_worker_t* worker);
int qx_sched_attach_rc_distributed_rxq_by_average(qx_ctx_t* ctx, qx_channel_t* channel);
int qx_sched_attach_xrc_rxq(qx_ctx_t* ctx, qx_channel_t* channel);
int qx_sched_detach_rxq(qx_ctx_t* ctx, qx_channel_t* channel);
int qx_sched_attach_rc_distributed_refill_by_average(qx_ctx_t* ctx, qx_channel_t* channel);
int qx_sched_attach_xrc_refill(qx_ctx_t* ctx, qx_channel_t* channel);
int qx_sched_detach_refill(qx_ctx_t* ctx, qx_channel_t* channel);
int qx_sched_reattach_rc_distributed_refill(qx_ctx_t* ctx, qx_worker_t* worker);

// The worker's group of a transport type, or NULL.
qx_poller_group_t* qx_sched_group(const qx_worker_t* worker, int transport_type);

}  // namespace zumet::vorn::network
