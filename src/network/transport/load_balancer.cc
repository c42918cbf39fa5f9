// The load balancer of type 0; see load_balancer.h.
#include "network/transport/load_balancer.h"

#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/net_log.h"
#include "network/transport/scheduler.h"

namespace zumet::vorn::network {

namespace {

const qx_transport_t* TransportOf(const qx_ctx_t* ctx, const qx_ep_t* ep) {
    return ep->transport_type < QX_TRANSPORT_TYPE_NUM ? ctx->transports[ep->transport_type]
                                                      : nullptr;
}

qx_channel_t* SelectChannel(qx_ctx_t* ctx, qx_worker_t* worker, qx_ep_t* ep, qx_tx_wr_t*,
                            BufVectorT*, Mode*) {
    if (ep->lb_priv == nullptr ||
        ep->state.load(std::memory_order_acquire) != QX_EP_STATE_CONNECTED) {
        return nullptr;
    }
    const qx_transport_t* transport = TransportOf(ctx, ep);
    return transport != nullptr && transport->select_channel != nullptr
               ? transport->select_channel(ep->lb_priv, worker)
               : static_cast<qx_channel_t*>(ep->lb_priv);
}

int CreateChannels(qx_ctx_t* ctx, qx_ep_t* ep) {
    if (ep->lb_priv != nullptr) {
        return 0;  // a repeated load-balance message keeps the channel it has
    }
    const qx_transport_t* transport = TransportOf(ctx, ep);
    if (transport == nullptr || transport->create_channel == nullptr) {
        return QX_E_LB_CHANNELS;
    }
    if (ctx->sched != nullptr && ctx->sched->enable_pollers != nullptr) {
        ctx->sched->enable_pollers(ctx, ep->transport_type);
    }
    uint8_t domain = 0;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        if ((ep->domain_mask & (1u << d)) != 0 &&
            ctx->domains[d].channel_priority == QX_CHANNEL_PRIORITY_NORMAL) {
            domain = static_cast<uint8_t>(d);
            break;
        }
    }
    qx_channel_t* channel = transport->create_channel(ctx, nullptr, ep, domain, 1);
    if (channel == nullptr) {
        return QX_E_LB_CHANNELS;
    }
    ep->lb_priv = channel;
    return 0;
}

int DestroyChannels(qx_ctx_t* ctx, qx_ep_t* ep) {
    auto* channel = static_cast<qx_channel_t*>(ep->lb_priv);
    if (channel == nullptr) {
        return 0;
    }
    ep->lb_priv = nullptr;
    if (channel->transport->destroy_channel != nullptr) {
        channel->transport->destroy_channel(ctx, channel, nullptr);
    }
    return 0;
}

int InitBalancer(qx_ctx_t*) {
    return 0;
}

void DestroyBalancer(qx_ctx_t*) {}

constexpr qx_lb_policy_t kBalancer = [] {
    qx_lb_policy_t policy{};
    policy.type = 0;
    policy.select_channel = &SelectChannel;
    policy.create_channels = &CreateChannels;
    policy.destroy_channels = &DestroyChannels;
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
