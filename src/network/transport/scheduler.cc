// The seven scheduling policies; see scheduler.h.
#include "network/transport/scheduler.h"

#include "network/transport/net_log.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

namespace {

qx_poller_t* NoPoller(qx_ctx_t*, qx_worker_t*, uint8_t, uint32_t) {
    return nullptr;
}

int NoStats(qx_ctx_t*, qx_worker_t*, char*, int) {
    return 0;
}

int InitNothing(qx_ctx_t*) {
    return 0;
}

void DestroyNothing(qx_ctx_t*) {}

constexpr qx_sched_policy_t Policy(uint8_t type) {
    qx_sched_policy_t policy{};
    policy.type = type;
    policy.next_poller = &NoPoller;
    policy.query_stats = &NoStats;
    policy.init = &InitNothing;
    policy.destroy = &DestroyNothing;
    return policy;
}

constexpr qx_sched_policy_t kPolicies[QX_SCHED_TYPE_NUM] = {
    Policy(QX_SCHED_XRC),      Policy(QX_SCHED_RC_DISTRIBUTED),
    Policy(QX_SCHED_OVAT_TCP), Policy(QX_SCHED_POSIX_TCP),
    Policy(QX_SCHED_XRC_TCP),  Policy(QX_SCHED_RC_DISTRIBUTED_TCP),
    Policy(QX_SCHED_TCP),
};

}  // namespace

const qx_sched_policy_t* get_sched_policy(int type) {
    if (type < 0 || type >= QX_SCHED_TYPE_NUM) {
        QX_LOG(QX_LOG_ERROR, "Schedule type %d is invaild.\n", type);
        return nullptr;
    }
    return &kPolicies[type];
}

int qx_sched_type_for_mask(unsigned mask) {
    constexpr unsigned kRdma = QX_TRANSPORT_RDMA_RC | QX_TRANSPORT_RDMA_XRC;
    constexpr unsigned kTcp = QX_TRANSPORT_OVAT_TCP | QX_TRANSPORT_POSIX_TCP;
    if (mask > (kRdma | kTcp) || (mask & kRdma) == kRdma) {
        return -1;
    }
    const unsigned rdma = mask & kRdma;
    const unsigned tcp = mask & kTcp;
    if (rdma == QX_TRANSPORT_RDMA_RC) {
        return tcp != 0 ? QX_SCHED_RC_DISTRIBUTED_TCP : QX_SCHED_RC_DISTRIBUTED;
    }
    if (rdma == QX_TRANSPORT_RDMA_XRC) {
        return tcp != 0 ? QX_SCHED_XRC_TCP : QX_SCHED_XRC;
    }
    switch (tcp) {
        case QX_TRANSPORT_OVAT_TCP:
            return QX_SCHED_OVAT_TCP;
        case QX_TRANSPORT_POSIX_TCP:
            return QX_SCHED_POSIX_TCP;
        case kTcp:
            return QX_SCHED_TCP;
        default:
            return QX_SCHED_XRC;  // mask 0: no transport at all
    }
}

}  // namespace zumet::vorn::network
