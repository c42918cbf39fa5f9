// The RDMA collectors of the health checks; see rdma_health.h.
#include "network/transport/rdma/rdma_health.h"

#include <cstring>

#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/health.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/rdma/rdma_device.h"

namespace zumet::vorn::network {

namespace {

// Pairs a checkpoint id with the collector that fills its buffer. Init and clean both walk the one
// table below, so the set removed matches the set registered.
struct Registration {
    uint32_t id;
    qx_health_collector_t collector;
};

constexpr Registration kChecks[] = {
    {QX_HEALTH_DEVICE_STATE, &rdma_check_dev_recover},
    {QX_HEALTH_CQ_STATE, &rdma_check_cq_err},
    {QX_HEALTH_CHANNEL_STATE, &rdma_check_channel_down},
    {QX_HEALTH_TX_IO_STATE, &rdma_check_tx_inflight},
    {QX_HEALTH_RX_IO_STATE, &rdma_check_rx_held},
};

// `at` counts bytes, not elements. The copy goes through memcpy because a byte buffer promises no
// alignment for T; the caller must know that the value fits.
template <typename T>
void Put(uint8_t* state, size_t at, T value) {
    std::memcpy(state + at, &value, sizeof(value));
}

// One u64 per domain of the worker: counter `a` minus counter `b`.
void PutDomainDifference(const qx_ctx_t* ctx, uint8_t* state, const qx_worker_t* worker,
                         qx_stat_t qx_worker_domain_t::*a, qx_stat_t qx_worker_domain_t::*b) {
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        const qx_worker_domain_t& domain = worker->domains[d];
        Put<uint64_t>(state, d * sizeof(uint64_t), (domain.*a).get() - (domain.*b).get());
    }
}

}  // namespace

void qx_rdma_health_check_init(qx_ctx_t* ctx) {
    if (ctx->health == nullptr) {
        return;
    }
    for (const Registration& check : kChecks) {
        ctx->health->register_check(ctx, check.id, check.collector);
    }
}

void qx_rdma_health_check_clean(qx_ctx_t* ctx) {
    if (ctx->health == nullptr) {
        return;
    }
    for (const Registration& check : kChecks) {
        ctx->health->unregister_check(ctx, check.id, check.collector);
    }
}

void rdma_check_dev_recover(qx_ctx_t* ctx, uint8_t* state, void*) {
    // Doubles as the length of the first array and the base of the second. With 3 devices, device
    // 1 has its fatal word at byte 4 and its found-again word at byte (3 + 1) * 4 = 16.
    const uint32_t n = ctx->dev_num;
    for (uint32_t i = 0; i < n; ++i) {
        qx_dev_t& dev = ctx->devs[i];
        const bool fatal = (qx_dev_flags(&dev) & QX_RDMA_DEV_FATAL) != 0;
        Put<uint32_t>(state, i * sizeof(uint32_t), fatal ? 1 : 0);
        if (!fatal) {
            continue;
        }
        // The lookup writes into locals, so a failed one leaves the name in the device record as
        // it was. Port and GID index are only required by the call; the record takes just the
        // name.
        char name[QX_DEV_NAME_LEN] = {};
        uint32_t port = 0;
        uint32_t gid_idx = 0;
        if (get_ib_device_by_ip_addr(name, &port, &gid_idx, dev.addr) == 0) {
            std::memcpy(dev.name, name, QX_DEV_NAME_LEN);  // NUL-terminated within the buffer
            Put<uint32_t>(state, (n + i) * sizeof(uint32_t), 1);
        }
    }
}

void rdma_check_cq_err(qx_ctx_t* ctx, uint8_t* state, void*) {
    uint32_t error = 0;
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        if ((qx_dev_flags(&ctx->devs[i]) & QX_RDMA_DEV_CQ_ERROR) != 0) {
            error = 1;
        }
    }
    // Written once after the loop, so a zero is stored too when no device has the flag.
    Put<uint32_t>(state, 0, error);
}

void rdma_check_channel_down(qx_ctx_t* ctx, uint8_t* state, void* target) {
    const auto* ep = static_cast<const qx_ep_t*>(target);
    // Stored ahead of the type test, so the handler learns the type even of an endpoint that
    // yields no entries.
    state[1] = ep->transport_type;
    uint32_t n = 0;
    if (ep->transport_type == QX_TRANSPORT_TYPE_RC || ep->transport_type == QX_TRANSPORT_TYPE_XRC) {
        const uint64_t now = get_current_time(ctx->clock);
        for (const qx_channel_t* channel = ep->channel_head;
             channel != nullptr && n < QX_RDMA_HEALTH_MAX_CHANNELS; channel = channel->next) {
            // A skipped channel takes no slot: n advances only for RC and XRC channels, which
            // keeps the pairs contiguous.
            if (channel->kind != QX_CHANNEL_RC && channel->kind != QX_CHANNEL_XRC) {
                continue;
            }
            const uint64_t since = channel->down_since_us;
            // Each pair takes 16 bytes: entry 2 starts at 8 + 32 = 40 and its duration is at 48.
            // All 255 pairs end at byte 4088.
            const size_t at = QX_RDMA_HEALTH_CHANNELS_AT + n * 2 * sizeof(uint64_t);
            Put<uint64_t>(state, at, reinterpret_cast<uintptr_t>(channel));
            // A start time that is not before `now` gives 0, because the unsigned subtraction
            // would otherwise wrap to a huge duration. Down since 900 and sampled at 1500 gives
            // 600.
            Put<uint64_t>(state, at + sizeof(uint64_t),
                          since != 0 && now > since ? now - since : 0);
            ++n;
        }
    }
    // The loop bound of 255 keeps the count within this byte.
    state[0] = static_cast<uint8_t>(n);
}

void rdma_check_tx_inflight(qx_ctx_t* ctx, uint8_t* state, void* worker) {
    PutDomainDifference(ctx, state, static_cast<const qx_worker_t*>(worker),
                        &qx_worker_domain_t::tx, &qx_worker_domain_t::tx_done);
}

void rdma_check_rx_held(qx_ctx_t* ctx, uint8_t* state, void* worker) {
    PutDomainDifference(ctx, state, static_cast<const qx_worker_t*>(worker),
                        &qx_worker_domain_t::received, &qx_worker_domain_t::returned);
}

}  // namespace zumet::vorn::network
