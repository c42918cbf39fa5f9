// Pollers: the units of work a worker runs inside PollCompletion, as the scheduling policy hands
// them out (scheduler.h), with their run-time statistics.
//
// A poller is a function and its argument. The functions belong to the transports (the six RDMA
// pollers, the TCP socket and thread-message pollers); the policy builds the argument of each and
// the groups that hold them. Statistics are kept only while poller timing is on
// (QX_OPT_POLLER_TIMING or QxSet), since timing reads the clock twice per run.
//
// Threads: a poller and its statistics belong to the worker whose group holds it.
#pragma once

#include <cstdint>

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_worker_t;

// (context, worker, domain index, argument, budget) -> amount of work done (messages delivered
// for the receive pollers, 0 for the others).
using qx_poller_fn_t = int (*)(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg,
                               uint32_t budget);

// Run-time buckets in nanoseconds: a run counts in the last bucket whose lower bound it exceeds;
// a run of 50 ns or less counts in none.
inline constexpr uint64_t QX_POLLER_BUCKET_FLOOR_NS[] = {50, 100, 200, 1000, 10000};
inline constexpr int QX_POLLER_BUCKETS = 5;

// What a poller is to its group (the policy tests these, not the functions).
enum qx_poller_role_t : uint8_t {
    QX_POLLER_PLAIN = 0,
    QX_POLLER_RX_CQ = 1,  // RDMA receive-CQ poller: borrows receive CQs for its pass
    QX_POLLER_TIMER = 2,  // RDMA timer poller: runs only with the timer token
};

struct qx_poller_t {
    qx_poller_fn_t fn;
    void* arg;
    uint64_t total_ns;  // timed runs only
    uint64_t runs;
    uint64_t max_ns;
    uint64_t buckets[QX_POLLER_BUCKETS];  // (50, 100], (100, 200], (200, 1000], (1000, 10000],
                                          // above 10000
    uint8_t role;                         // qx_poller_role_t
};

// Adds one timed run of `ns` nanoseconds to the poller's statistics.
inline void qx_poller_account(qx_poller_t* poller, uint64_t ns) {
    poller->total_ns += ns;
    ++poller->runs;
    if (ns > poller->max_ns) {
        poller->max_ns = ns;
    }
    for (int b = QX_POLLER_BUCKETS - 1; b >= 0; --b) {
        if (ns > QX_POLLER_BUCKET_FLOOR_NS[b]) {
            ++poller->buckets[b];
            return;
        }
    }
}

}  // namespace zumet::vorn::network
