// Scheduling policies: which pollers a worker runs inside PollCompletion, and on which workers the
// queues that need polling are placed. One policy is chosen for the process by QxInit from the
// transport mask (qx_sched_type_for_mask); each is a constant table of operations, where a NULL
// operation is skipped by its callers.
//
// The pollers themselves belong to the transports. In this build no transport provides any, so
// every policy hands out no poller and places nothing: `next_poller` gives NULL on the first call
// of a pass, and `init`, `destroy` and `query_stats` have nothing to build, free or report.
//
// Threads: `next_poller` runs on the polling worker; `init` and `destroy` under the API lock.
#pragma once

#include <cstdint>

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_worker_t;
struct qx_channel_t;
struct qx_poller_t;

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
    int (*attach_txq)(qx_ctx_t* ctx, qx_channel_t* channel);
    int (*detach_txq)(qx_ctx_t* ctx, qx_channel_t* channel);
    int (*reattach_txq)(qx_ctx_t* ctx, qx_worker_t* worker);  // worker exit; 0 or -1733
    int (*attach_rxq)(qx_ctx_t* ctx, qx_channel_t* channel);
    int (*detach_rxq)(qx_ctx_t* ctx, qx_channel_t* channel);
    int (*attach_refill)(qx_ctx_t* ctx, qx_channel_t* channel);
    int (*detach_refill)(qx_ctx_t* ctx, qx_channel_t* channel);
    int (*reattach_refill)(qx_ctx_t* ctx, qx_worker_t* worker);  // worker exit
    // Characters of poller statistics written into `buf` (at most `len`).
    int (*query_stats)(qx_ctx_t* ctx, qx_worker_t* worker, char* buf, int len);
    int (*enable_pollers)(qx_ctx_t* ctx, uint8_t transport_type);
    int (*disable_pollers)(qx_ctx_t* ctx, uint8_t transport_type);
    int (*init)(qx_ctx_t* ctx);  // after every transport's init_ctx; 0 or a code
    void (*destroy)(qx_ctx_t* ctx);
};

// The policy of a type 0 to 6; NULL for another type ("Schedule type %d is invaild.\n").
const qx_sched_policy_t* get_sched_policy(int type);

// The policy type of a transport mask: 1 RC -> 1, 2 XRC -> 0, 4 ovat -> 2, 8 POSIX -> 3,
// RC with TCP -> 5, XRC with TCP -> 4, 12 (both TCP) -> 6, 0 -> 0. -1 for RC together with XRC
// and for bits above the low four.
int qx_sched_type_for_mask(unsigned mask);

}  // namespace zumet::vorn::network
