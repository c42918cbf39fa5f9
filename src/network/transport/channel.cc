// Channel states shared by every transport, and the rule that turns them into the endpoint's up
// and down reports; see channel.h.
#include "network/transport/channel.h"

#include "network/transport/clock_source.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/load_balancer.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/transport.h"

namespace zumet::vorn::network {

namespace {

// Stops at the first connected channel. The lock guards the links of the list, not the states, so
// the answer may be outdated once it returns; channel_notify_state_change therefore settles races
// with an atomic flag afterwards.
bool AnyChannelConnected(qx_ep_t* ep) {
    bool connected = false;
    pthread_spin_lock(&ep->channel_lock);
    for (qx_channel_t* channel = ep->channel_head; channel != nullptr && !connected;
         channel = channel->next) {
        connected = qx_channel_state(channel) == QX_CHANNEL_STATE_CONNECTED;
    }
    pthread_spin_unlock(&ep->channel_lock);
    return connected;
}

// Does nothing when the context, the balancer or its update hook is absent, so state changes can
// be reported without a balancer.
void TellBalancer(qx_ep_t* ep) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx != nullptr && ctx->lb != nullptr && ctx->lb->update != nullptr) {
        ctx->lb->update(ctx, ep);
    }
}

uint64_t LptNow() {
    const qx_ctx_t* ctx = get_qx_ctx();
    return ctx != nullptr && ctx->clock != nullptr ? get_current_time(ctx->clock) : 0;
}

}  // namespace

const char* qx_channel_state_name(uint32_t state) {
    static const char* const kNames[] = {"init", "connected", "disconnected", "closed"};
    // The value is the index, so the names must stay in the order of qx_channel_state_t; 4 and
    // above give "invalid".
    return state < sizeof(kNames) / sizeof(kNames[0]) ? kNames[state] : "invalid";
}

int channel_enter_state(qx_channel_t* channel, uint32_t state) {
    if (state > QX_CHANNEL_STATE_CLOSED) {
        return -1;
    }
    // Read for the log line only. The caller must remember the old state itself, as
    // channel_notify_state_change needs both.
    const uint32_t old_state = qx_channel_state(channel);
    print_ep_ip(channel->ep, "channel 0x%lx change state from %s to %s\n",
                reinterpret_cast<unsigned long>(channel), qx_channel_state_name(old_state),
                qx_channel_state_name(state));
    // The release store pairs with the acquire load in qx_channel_state.
    channel->state.store(state, std::memory_order_release);
    qx_read_monotonic(&channel->state_time);
    return 0;
}

int channel_transfer_state(qx_channel_t* channel, int event, void* arg) {
    const qx_transport_t* transport = channel->transport;
    if (transport == nullptr || transport->transfer_state == nullptr) {
        return 0;
    }
    // fetch_and clears the mark and returns the flags as they were, so only one check consumes it.
    // Flags 0x50 become 0x10 and the QP error is raised first; its result is dropped, and the
    // caller gets that of the check itself.
    if (event == QX_CHANNEL_EV_CHECK &&
        (channel->flags.fetch_and(static_cast<uint8_t>(~QX_CHANNEL_QP_ERROR_PENDING),
                                  std::memory_order_acq_rel) &
         QX_CHANNEL_QP_ERROR_PENDING) != 0) {
        transport->transfer_state(channel, QX_CHANNEL_EV_QP_ERROR, nullptr);
    }
    return transport->transfer_state(channel, event, arg);
}

void channel_notify_state_change(qx_channel_t* channel, uint32_t old_state, uint32_t new_state) {
    qx_ep_t* ep = channel->ep;
    if (old_state == QX_CHANNEL_STATE_INIT && new_state == QX_CHANNEL_STATE_CONNECTED) {
        ep->flags.fetch_or(QX_EP_READY, std::memory_order_acq_rel);
        // The returned old value picks the reporter: when two channels connect at once, the first
        // sees the bit clear and reports up, the second sees it set and stays silent.
        const uint16_t before = ep->flags.fetch_or(QX_EP_UP_REPORTED, std::memory_order_acq_rel);
        if ((before & QX_EP_UP_REPORTED) == 0) {
            qx_ep_report(ep, QX_CONN_UP);
        }
        channel->down_since_us = 0;
        TellBalancer(ep);
    } else if (old_state == QX_CHANNEL_STATE_CONNECTED &&
               new_state == QX_CHANNEL_STATE_DISCONNECTED) {
        // The plain load spares the list walk when up was never reported. Two channels going down
        // together may both find none connected, so the fetch_and below lets one of them report.
        if ((ep->flags.load(std::memory_order_acquire) & QX_EP_UP_REPORTED) != 0 &&
            !AnyChannelConnected(ep)) {
            const uint16_t before = ep->flags.fetch_and(static_cast<uint16_t>(~QX_EP_UP_REPORTED),
                                                        std::memory_order_acq_rel);
            if ((before & QX_EP_UP_REPORTED) != 0) {
                qx_ep_report(ep, QX_CONN_DOWN);
            }
        }
        // Set before the balancer is told, so that its update can already read the new value.
        channel->down_since_us = LptNow();
        TellBalancer(ep);
    }
}

void qx_ep_add_channel(qx_ep_t* ep, qx_channel_t* channel) {
    pthread_spin_lock(&ep->channel_lock);
    channel->next = nullptr;
    // On an empty list the tail is null: prev becomes null and the next line sets the head instead
    // of a neighbour's link.
    channel->prev = ep->channel_tail;
    (ep->channel_tail != nullptr ? ep->channel_tail->next : ep->channel_head) = channel;
    ep->channel_tail = channel;
    ++ep->channel_count;
    pthread_spin_unlock(&ep->channel_lock);
}

// The channel must be in this list. One with null links counts as the sole member, so removing it
// twice would empty the head and tail while others are still linked.
void qx_ep_del_channel(qx_ep_t* ep, qx_channel_t* channel) {
    pthread_spin_lock(&ep->channel_lock);
    (channel->prev != nullptr ? channel->prev->next : ep->channel_head) = channel->next;
    (channel->next != nullptr ? channel->next->prev : ep->channel_tail) = channel->prev;
    channel->next = nullptr;
    channel->prev = nullptr;
    --ep->channel_count;
    pthread_spin_unlock(&ep->channel_lock);
}

// Both fields are compared because ids are unique only within a kind. The lock is released before
// the return and does not keep the found channel alive.
qx_channel_t* lookup_channnel(qx_ep_t* ep, uint8_t channel_id, uint8_t kind) {
    pthread_spin_lock(&ep->channel_lock);
    qx_channel_t* found = ep->channel_head;
    while (found != nullptr && (found->id != channel_id || found->kind != kind)) {
        found = found->next;
    }
    pthread_spin_unlock(&ep->channel_lock);
    return found;
}

}  // namespace zumet::vorn::network
