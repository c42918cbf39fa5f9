// The load balancer: which channels an endpoint gets and which channel each send uses. There is
// one, of type 0, a constant table of operations; a NULL operation is skipped by its callers.
//
// In this build it is a stand-in that gives every endpoint one channel: create_channels asks the
// endpoint's transport for a main channel of the endpoint's first normal-priority domain (after
// switching that transport's pollers on), keeps it as the endpoint's balancer record (an endpoint
// that has one keeps it: a repeated load-balance message makes no second channel), and
// select_channel hands every send of a connected endpoint to the transport's select_channel over
// that record (or the channel itself when the transport has no selection of its own).
//
// Threads: select_channel runs on the sending worker; create_channels, destroy_channels, init and
// destroy on the connection thread or under the API lock.
#pragma once

#include <cstdint>

#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_worker_t;
struct qx_ep_t;
struct qx_channel_t;
struct qx_tx_wr_t;

struct qx_lb_policy_t {
    uint8_t type;
    // The channel of a send by `worker` over `ep`, or NULL.
    qx_channel_t* (*select_channel)(qx_ctx_t* ctx, qx_worker_t* worker, qx_ep_t* ep, qx_tx_wr_t* wr,
                                    BufVectorT* msg, Mode* mode);
    void (*update)(qx_ctx_t* ctx, qx_ep_t* ep);
    // 0, or -1757 when the channels cannot be made.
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
