// The normal flow-control policy; see flow_control.h.
#include "network/transport/flow_control.h"

namespace zumet::vorn::network {

namespace {

int AllowSend(qx_ctx_t*, qx_ep_t*, uint16_t, uint32_t, uint8_t) {
    return 0;
}

void UndoNothing(qx_ctx_t*, qx_ep_t*, uint16_t, uint32_t, uint8_t) {}

void NoTimer(qx_ctx_t*) {}

int NoEndpointState(qx_ctx_t*, qx_ep_t*) {
    return 0;
}

int InitNormal(qx_ctx_t*) {
    return 0;
}

void DestroyNormal(qx_ctx_t*) {}

constexpr qx_fc_policy_t kNormal = [] {
    qx_fc_policy_t policy{};
    policy.type = 0;
    policy.check_send = &AllowSend;
    policy.undo_send = &UndoNothing;
    policy.force_timer = &NoTimer;
    policy.new_ep = &NoEndpointState;
    policy.del_ep = &NoEndpointState;
    policy.reset_ep = &NoEndpointState;
    policy.init = &InitNormal;
    policy.destroy = &DestroyNormal;
    return policy;
}();

}  // namespace

const qx_fc_policy_t* get_flow_control(int type) {
    return type == 0 ? &kNormal : nullptr;
}

}  // namespace zumet::vorn::network
