// Health checks: checkpoints that other parts register with a collector, run by the connection
// thread on every pass. There is one policy, of type 0, a constant table of operations.
//
// Each registration (a node) names a checkpoint of the table below and a collector. A run walks
// the nodes in id order; each runs over its scope (once, per worker slot, per endpoint of the
// connection list): the collector fills the 4096-byte state buffer for its target, the
// checkpoint's handler reads it and names an event, the event's action runs, and the buffer is
// cleared. Times are microseconds of the LPT clock unless said.
//
//   id  checkpoint            scope     handler's event when                         action
//   0   device state          once      every RDMA device fatal and no POSIX TCP,    report 0
//                                       or any device recovered
//   1   CQ overrun            once      the collector saw a CQ error                 report 0
//   2   reserved              once      never
//   3   worker flow control   worker    a domain Red above 30 s, first time since    report 0
//                                       every domain was at or under it (stats dumped)
//   4   channel state         endpoint  every live normal-priority channel down      report 0
//                                       above 15 s and dumped, no secondary channels
//   5   endpoint state        endpoint  in the error state since an earlier second   reset an
//   opened
//                                       (a due keepalive is sent first)              endpoint,
//                                       close
//                                                                                    an accepted
//                                                                                    one
//   6   send backlog          worker    never (logs a backlog of io_depth or more)
//   7   receive backlog       worker    never (logs one of twice io_depth or more)
//   8   worker poll state     worker    no poll for more than 60 s (logged above     report 0
//                                       50 ms unless the poll count kept pace)
//   9   secondary needed      endpoint  a worker without main channel for 50 ms      create
//   secondary 10  secondary idle        endpoint  every worker has a main channel and none destroy
//   secondary
//                                       used a secondary one for 10 s
//
// State buffer layouts (what each collector writes): 0: u32 fatal flag per device, then u32
// recovery flag per device; 1: u32 CQ-error flag; 3: u64 Red time per domain; 4: byte 0 the
// channel count n (at most 255), from offset 8 n pairs {channel pointer, u64 down time}; 6, 7:
// u64 backlog per domain; 8: u64 time since the last poll (0: never polled); 9: u64 time without
// main channel per worker; 10: u64 no-main-channel stamp per worker, then u64 time since the last
// secondary use per worker. Handlers never read past the buffer or past the counts of this
// context (devices, domains, workers), whatever a collector wrote.
//
// Threads: register and unregister take the context's health lock and run at init and teardown;
// run, every collector, handler and action run on the connection thread under the API lock.
// Handlers read counters that workers change concurrently: the values are samples.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

struct qx_ctx_t;

// Checkpoint ids.
enum qx_health_checkpoint_id_t : uint32_t {
    QX_HEALTH_DEVICE_STATE = 0,
    QX_HEALTH_CQ_STATE = 1,
    QX_HEALTH_RESERVED = 2,
    QX_HEALTH_WORKER_FC_STATE = 3,
    QX_HEALTH_CHANNEL_STATE = 4,
    QX_HEALTH_EP_STATE = 5,
    QX_HEALTH_TX_IO_STATE = 6,
    QX_HEALTH_RX_IO_STATE = 7,
    QX_HEALTH_WORKER_POLL_STATE = 8,
    QX_HEALTH_SEC_CHANNELS_NEEDED = 9,
    QX_HEALTH_SEC_CHANNELS_IDLE = 10,
    QX_HEALTH_CHECKPOINT_NUM = 11,
};

inline constexpr size_t QX_HEALTH_STATE_BYTES = 4096;
inline constexpr size_t QX_HEALTH_DUMP_BYTES = 32768;  // the stats dumps of checkpoints 3 and 4

// Scopes of a checkpoint.
enum qx_health_scope_t : uint32_t {
    QX_HEALTH_SCOPE_ONCE = 0,
    QX_HEALTH_SCOPE_WORKER = 1,
    QX_HEALTH_SCOPE_EP = 2,
};

// Events, the actions they select.
enum qx_health_event_t : uint32_t {
    QX_HEALTH_EV_NONE = 0,
    QX_HEALTH_EV_REPORT = 1,
    QX_HEALTH_EV_RESET_EP = 2,
    QX_HEALTH_EV_CREATE_SEC = 3,
    QX_HEALTH_EV_DESTROY_SEC = 4,
};

// Thresholds, microseconds.
inline constexpr uint64_t QX_HEALTH_FC_RED_US = 30000000;
inline constexpr uint64_t QX_HEALTH_CHANNEL_DOWN_US = 15000000;
inline constexpr uint64_t QX_HEALTH_POLL_WARN_US = 50000;
inline constexpr uint64_t QX_HEALTH_POLL_REPORT_US = 60000000;
inline constexpr uint64_t QX_HEALTH_SEC_NEEDED_US = 50000;
inline constexpr uint64_t QX_HEALTH_SEC_IDLE_US = 10000000;

// The transport query kind of checkpoint 4: a uint32_t, 0 while the channel's receive buffers
// are not all back.
inline constexpr int QX_QUERY_RX_BUFS_BACK = 5;

// Fills `state` (QX_HEALTH_STATE_BYTES) for one target: NULL, a worker or an endpoint by scope.
using qx_health_collector_t = void (*)(qx_ctx_t* ctx, uint8_t* state, void* target);

struct qx_health_node_t;

// A checkpoint's handler: the event for what the collector wrote into `state` about `target`.
using qx_health_handler_t = uint32_t (*)(qx_ctx_t* ctx, qx_health_node_t* node,
                                         const uint8_t* state, void* target);

struct qx_health_checkpoint_t {
    uint32_t id;
    uint32_t report_code;  // handed to the health callback by the report action
    uint32_t scope;        // qx_health_scope_t
    uint32_t event;        // qx_health_event_t of the action (the handler's own result for id 8)
    qx_health_handler_t handler;
};

struct qx_health_node_t {
    qx_health_node_t* next;
    qx_health_node_t* prev;
    uint32_t id;
    qx_health_collector_t collector;  // may be NULL
    const qx_health_checkpoint_t* checkpoint;
};

// A log-line limit of the handlers whose line counts depend on the context (connection thread).
struct qx_health_line_limit_t {
    uint64_t window_end_us;  // LPT time
    uint64_t lines_left;
};
inline constexpr int QX_HEALTH_LINE_LIMITS = 6;

// The context's health state, from QxInit to the teardown.
struct qx_health_ctx_t {
    pthread_spinlock_t lock;  // over the node list
    uint64_t count;
    qx_health_node_t* head;  // ascending id; equal ids in registration order
    qx_health_node_t* tail;
    HealthReportCallback report;  // NULL: reports are dropped
    uint64_t* poll_counts;        // per worker slot: its poll count at the last checkpoint 8
    uint8_t* state;               // QX_HEALTH_STATE_BYTES, cleared after every checkpoint run
    qx_health_line_limit_t limits[QX_HEALTH_LINE_LIMITS];  // by handler (health.cc)
};

struct qx_health_policy_t {
    uint8_t type;
    void (*run)(qx_ctx_t* ctx);
    // 0, -1741 (no health context: "Health is not init or already free.\n"; an id above 10:
    // "Reg is invaild.\n") or -1701 (no memory: "Failed to alloc memory.\n").
    int (*register_check)(qx_ctx_t* ctx, uint32_t id, qx_health_collector_t collector);
    // Removes the first node of that id and collector; nothing when there is none.
    void (*unregister_check)(qx_ctx_t* ctx, uint32_t id, qx_health_collector_t collector);
    // Creates ctx->health_ctx: 0 or -1701 ("Failed to alloc memory for health, errno %d.\n").
    int (*init)(qx_ctx_t* ctx, HealthReportCallback report);
    void (*clean)(qx_ctx_t* ctx);  // frees ctx->health_ctx and what is still registered
};

// The policy of type 0; NULL for any other type.
const qx_health_policy_t* get_health_policy(int type);

}  // namespace zumet::vorn::network
