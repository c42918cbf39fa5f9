// Health checks: checkpoints that other parts register with a collector, run by the connection
// thread on every pass. There is one policy, of type 0, a constant table of operations.
//
// The checkpoints' handlers and actions (reports, endpoint resets, secondary channels) judge
// devices, channels, endpoints and flow control. In this build none of those exist, so the
// policy's checkpoint table is empty: registration keeps its nodes (by id, so that every part can
// unregister what it registered), and a run judges nothing.
//
// Threads: register and unregister take the context's health lock and run at init and teardown;
// run runs on the connection thread under the API lock.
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

// Fills `state` (QX_HEALTH_STATE_BYTES) for one target: NULL, a worker or an endpoint by scope.
using qx_health_collector_t = void (*)(qx_ctx_t* ctx, uint8_t* state, void* target);

struct qx_health_node_t {
    qx_health_node_t* next;
    qx_health_node_t* prev;
    uint32_t id;
    qx_health_collector_t collector;  // may be NULL
};

// The context's health state, from QxInit to the teardown.
struct qx_health_ctx_t {
    pthread_spinlock_t lock;  // over the node list
    uint64_t count;
    qx_health_node_t* head;  // ascending id; equal ids in registration order
    qx_health_node_t* tail;
    HealthReportCallback report;  // NULL: reports are dropped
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
