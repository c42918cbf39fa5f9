// The load balancer: which channels an endpoint gets and which channel each send uses. There is
// one, of type 0, a constant table of operations; a NULL operation is skipped by its callers.
//
// Channels come from the transports' create_channel. In this build no transport creates any, so
// the balancer has nothing to build at init and nothing to free at destroy, and its channel
// operations are absent.
//
// Threads: init and destroy run under the API lock (QxInit, the teardown).
#pragma once

#include <cstdint>

#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_worker_t;
struct qx_ep_t;
struct qx_channel_t;

struct qx_lb_policy_t {
    uint8_t type;
    // The channel of a send by `worker` over `ep`, or NULL.
    qx_channel_t* (*select_channel)(qx_ctx_t* ctx, qx_worker_t* worker, qx_ep_t* ep, Mode* mode);
    void (*update)(qx_ctx_t* ctx, qx_ep_t* ep);
    int (*create_channels)(qx_ctx_t* ctx, qx_ep_t* ep);
    int (*destroy_channels)(qx_ctx_t* ctx, qx_ep_t* ep);
    int (*create_secondary_channels)(qx_ctx_t* ctx, qx_ep_t* ep);
    int (*destroy_secondary_channels)(qx_ctx_t* ctx, qx_ep_t* ep);
    void (*channel_count_change)(qx_ctx_t* ctx, qx_ep_t* ep, int delta);
    int (*init)(qx_ctx_t* ctx);  // 0 or a code
    void (*destroy)(qx_ctx_t* ctx);
};

// The balancer of type 0; NULL for any other type ("LB type %d is invaild.\n").
const qx_lb_policy_t* get_load_balancer(int type);

}  // namespace zumet::vorn::network
