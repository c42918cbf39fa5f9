// The load balancer of type 0; see load_balancer.h.
#include "network/transport/load_balancer.h"

#include "network/transport/net_log.h"

namespace zumet::vorn::network {

namespace {

int InitBalancer(qx_ctx_t*) {
    return 0;
}

void DestroyBalancer(qx_ctx_t*) {}

constexpr qx_lb_policy_t kBalancer = [] {
    qx_lb_policy_t policy{};
    policy.type = 0;
    policy.init = &InitBalancer;
    policy.destroy = &DestroyBalancer;
    return policy;
}();

}  // namespace

const qx_lb_policy_t* get_load_balancer(int type) {
    if (type != 0) {
        QX_LOG(QX_LOG_ERROR, "LB type %d is invaild.\n", type);
        return nullptr;
    }
    return &kBalancer;
}

}  // namespace zumet::vorn::network
