// Flow control: keeps a peer from burying a worker that does not keep up. There is one policy, the
// normal one of type 0, a constant table of operations followed by the hooks its init registers.
//
// Flow control acts only on RDMA endpoints. In this build no RDMA transport runs, so the policy
// never limits: check_send always allows, undo_send and force_timer do nothing, the endpoint
// operations keep no state and return 0, and init registers no hook.
//
// Threads: check_send and undo_send run on the sending worker; the endpoint operations on the
// connection thread or under the API lock; init and destroy under the API lock.
#pragma once

#include <cstdint>

#include "network/transport/hooks.h"

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_ep_t;

inline constexpr int QX_FC_HOOK_NUM = 4;

struct qx_fc_policy_t {
    uint8_t type;
    // 0: `count` messages towards the peer's worker `remote_sub_queue` may go; else refused
    // (the send fails with -1748).
    int (*check_send)(qx_ctx_t* ctx, qx_ep_t* ep, uint16_t remote_sub_queue, uint32_t count,
                      uint8_t domain);
    // Gives back what check_send counted for a send that then failed.
    void (*undo_send)(qx_ctx_t* ctx, qx_ep_t* ep, uint16_t remote_sub_queue, uint32_t count,
                      uint8_t domain);
    void (*force_timer)(qx_ctx_t* ctx);  // makes the flow-control timer due now
    int (*new_ep)(qx_ctx_t* ctx, qx_ep_t* ep);
    int (*del_ep)(qx_ctx_t* ctx, qx_ep_t* ep);
    int (*reset_ep)(qx_ctx_t* ctx, qx_ep_t* ep);
    int (*init)(qx_ctx_t* ctx);  // 0 or a code
    void (*destroy)(qx_ctx_t* ctx);
    qx_hook_t hooks[QX_FC_HOOK_NUM];  // registered by init; fn NULL: none
};

// The policy of type 0; NULL for any other type.
const qx_fc_policy_t* get_flow_control(int type);

}  // namespace zumet::vorn::network
