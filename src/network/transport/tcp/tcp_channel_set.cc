// TCP channel sets; see tcp_channel_set.h.
#include "network/transport/tcp/tcp_channel_set.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "network/transport/channel.h"
#include "network/transport/clock_source.h"
#include "network/transport/endpoint.h"
#include "network/transport/load_balancer.h"
#include "network/transport/net_log.h"

namespace zumet::vorn::network {

namespace {

// Keeps tables of channel sets, one set per pair of local and remote worker, and picks a channel
// from a set for a sender. qx_tcp_ch_set_add and qx_tcp_ch_set_remove change a set's per-device
// slots and then its device list and mode, which qx_tcp_select_channel reads without a lock. A
// selection can therefore meet a half-made change, which is why the order of stores matters and
// why loaded counts are checked before use. Apart from the sets, qx_tcp_transfer_state handles a
// channel's state events and notifies of up and down.
constexpr uint32_t kInitCheckMs = 1000;  // an init channel's periodic re-stamp

// Fields that senders read while another thread changes the set are accessed as relaxed atomics
// (channel slots with release and acquire, so that a channel seen is one fully entered).
template <typename T>
T Load(const T& field) {
    // The atomic_ref is formed over a non-const T, so the const is cast away; the field is only
    // read.
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <typename T>
void Store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
qx_channel_t* LoadChannel(qx_channel_t* const& slot) {
    return std::atomic_ref<qx_channel_t*>(const_cast<qx_channel_t*&>(slot))
        .load(std::memory_order_acquire);
}
void StoreChannel(qx_channel_t*& slot, qx_channel_t* channel) {
    std::atomic_ref<qx_channel_t*>(slot).store(channel, std::memory_order_release);
}

bool IsTcpType(uint8_t type) {
    return type == QX_TRANSPORT_TYPE_OVAT_TCP || type == QX_TRANSPORT_TYPE_POSIX_TCP;
}

// The table of `main`'s class on `ep`; *code says why there is none.
qx_tcp_ch_table_t* TableOf(const qx_ep_t* ep, uint8_t main, int* code) {
    const qx_lb_ep_priv_t* priv = qx_lb_ep_priv(ep);
    if (priv == nullptr) {
        *code = QX_TCP_SET_NO_TABLES;
        return nullptr;
    }
    // The main pointer is taken as a TCP table only when the endpoint's transport type is one of
    // the two TCP types; otherwise the endpoint counts as having no main table.
    qx_tcp_ch_table_t* table = main != 0 ? (IsTcpType(qx_ep_lb_field(ep->transport_type))
                                                ? static_cast<qx_tcp_ch_table_t*>(priv->main)
                                                : nullptr)
                                         : qx_lb_secondary_table(priv);
    *code = table != nullptr ? 0 : QX_TCP_SET_NO_TABLE;
    return table;
}

bool ValidPlace(const qx_tcp_ch_place_t& place) {
    return place.local_worker < QX_TCP_MAX_WORKERS && place.remote_worker < QX_TCP_MAX_WORKERS &&
           place.dev < QX_TCP_MAX_DEVS;
}

void RebuildDevList(qx_tcp_ch_set_t* set) {
    uint16_t n = 0;
    // Each round takes the lowest set bit and then clears it, so the list is in ascending device
    // order. A mask of binary 1010 gives dev_list 1, 3 and dev_count 2; entries past the count
    // keep their old values.
    for (uint32_t mask = set->dev_mask; mask != 0; mask &= mask - 1) {
        Store(set->dev_list[n++], static_cast<uint16_t>(__builtin_ctz(mask)));
    }
    Store(set->dev_count, n);
}

// The mode once a device lost its last channel: what the remaining devices support.
uint32_t ModeAfterDeviceLoss(const qx_tcp_ch_set_t* set) {
    if (set->dev_count == 0) {
        return QX_TCP_SEL_NONE;
    }
    if (set->dev_count == 1) {
        return set->ch_count[set->dev_list[0]] > 1 ? QX_TCP_SEL_CH_RR : QX_TCP_SEL_SINGLE;
    }
    return QX_TCP_SEL_DEV_CH_RR;
}

// Advances *cursor and takes that slot of device `dev`; NULL when the device has no channel.
qx_channel_t* RoundRobin(qx_tcp_ch_set_t* set, uint16_t* cursor, uint16_t dev) {
    const uint16_t count = Load(set->ch_count[dev]);
    // The count is loaded once, so the value checked here is also the divisor below, even if a
    // removal lowers the field meanwhile. Zero must be ruled out before the modulo.
    if (count == 0 || count > QX_TCP_SET_SLOTS) {
        return nullptr;
    }
    // A separate load and store, not one atomic step: two senders at once may take the same slot,
    // which affects only the balance. With the cursor at 4 and 3 channels, it becomes 5 and slot 2
    // is taken; after 65535 it wraps to 0.
    const auto at = static_cast<uint16_t>(Load(*cursor) + 1);
    Store(*cursor, at);
    return LoadChannel(set->channels[dev][at % count]);
}

// The list position that the device cursor, advanced, points at; -1 for an empty list.
int NextDevPosition(qx_tcp_ch_set_t* set) {
    const uint16_t count = Load(set->dev_count);
    if (count == 0 || count > QX_TCP_MAX_DEVS) {
        return -1;
    }
    const auto at = static_cast<uint16_t>(Load(set->dev_cursor) + 1);
    Store(set->dev_cursor, at);
    return at % count;
}

// The device at list position `p` (a device index below 16).
uint16_t DevAt(const qx_tcp_ch_set_t* set, int p) {
    return Load(set->dev_list[p]) % QX_TCP_MAX_DEVS;
}

}  // namespace

qx_tcp_ch_table_t* qx_tcp_ch_table_alloc() {
    // Zeroed memory makes every set pointer NULL, which is how qx_tcp_ch_set_add recognises a
    // worker pair without a set.
    return static_cast<qx_tcp_ch_table_t*>(std::calloc(1, sizeof(qx_tcp_ch_table_t)));
}

void qx_tcp_ch_table_free(qx_tcp_ch_table_t* table) {
    if (table == nullptr) {
        return;
    }
    // Frees the sets but not the channels in them. No sender may still hold a set of this table,
    // since selection works on the bare set pointer.
    for (qx_tcp_ch_set_t* set : table->sets) {
        std::free(set);
    }
    std::free(table);
}

qx_tcp_ch_set_t* qx_tcp_ch_set_of(const qx_tcp_ch_table_t* table, uint32_t local_worker,
                                  uint32_t remote_worker) {
    if (table == nullptr || local_worker >= QX_TCP_MAX_WORKERS ||
        remote_worker >= QX_TCP_MAX_WORKERS) {
        return nullptr;
    }
    // The acquire load pairs with the release store in qx_tcp_ch_set_add, so a set found here is
    // seen with its first channel, device list and mode filled in.
    return std::atomic_ref<qx_tcp_ch_set_t*>(
               const_cast<qx_tcp_ch_set_t*&>(
                   table->sets[local_worker * QX_TCP_MAX_WORKERS + remote_worker]))
        .load(std::memory_order_acquire);
}

int qx_tcp_ch_set_add(qx_ep_t* ep, qx_channel_t* channel, const qx_tcp_ch_place_t& place) {
    if (!ValidPlace(place)) {
        return QX_TCP_SET_BAD_INDEX;
    }
    int code = 0;
    qx_tcp_ch_table_t* table = TableOf(ep, place.main, &code);
    if (table == nullptr) {
        return code;
    }
    qx_tcp_ch_set_t*& entry =
        table->sets[place.local_worker * QX_TCP_MAX_WORKERS + place.remote_worker];
    const uint8_t d = place.dev;
    if (entry == nullptr) {
        auto* set = static_cast<qx_tcp_ch_set_t*>(std::calloc(1, sizeof(qx_tcp_ch_set_t)));
        if (set == nullptr) {
            return QX_TCP_SET_NO_MEM;
        }
        // Plain stores are enough while the set is private; the release store into the table is
        // what makes it visible, so it must come last.
        set->channels[d][0] = channel;
        set->ch_count[d] = 1;
        set->dev_mask = 1u << d;
        RebuildDevList(set);
        set->mode = QX_TCP_SEL_SINGLE;
        std::atomic_ref<qx_tcp_ch_set_t*>(entry).store(set, std::memory_order_release);
        return 0;
    }
    qx_tcp_ch_set_t* set = entry;
    const uint16_t used = set->ch_count[d];
    if (used >= QX_TCP_SET_SLOTS) {
        return QX_TCP_SET_FULL;
    }
    StoreChannel(set->channels[d][used], channel);  // filled before it is counted
    Store(set->ch_count[d], static_cast<uint16_t>(used + 1));
    Store(set->dev_mask, set->dev_mask | (1u << d));
    RebuildDevList(set);
    // A second channel on the same device leaves dev_count at 1 and gives QX_TCP_SEL_CH_RR; one on
    // another device makes it 2 and gives QX_TCP_SEL_DEV_CH_RR. A set that was emptied and is
    // filled again also passes here: its single channel is found by round robin, as any cursor
    // modulo 1 is 0.
    Store(set->mode,
          set->dev_count < 2 ? uint32_t{QX_TCP_SEL_CH_RR} : uint32_t{QX_TCP_SEL_DEV_CH_RR});
    return 0;
}

void qx_tcp_ch_set_remove(qx_ep_t* ep, qx_channel_t* channel, const qx_tcp_ch_place_t& place) {
    if (!ValidPlace(place)) {
        return;
    }
    int code = 0;
    // qx_tcp_ch_set_of accepts a NULL table and returns NULL, so the reason code is not needed.
    qx_tcp_ch_set_t* set =
        qx_tcp_ch_set_of(TableOf(ep, place.main, &code), place.local_worker, place.remote_worker);
    if (set == nullptr) {
        return;
    }
    const uint8_t d = place.dev;
    qx_channel_t** slots = set->channels[d];
    const uint16_t count = set->ch_count[d];
    uint16_t at = 0;
    while (at < count && slots[at] != channel) {
        ++at;
    }
    if (at == count) {
        return;
    }
    // Counted down first: a sender then never reaches the last slot while it is cleared.
    Store(set->ch_count[d], static_cast<uint16_t>(count - 1));
    // Closes the gap so that the used slots stay 0 to count - 1. Removing A from A, B, C sets the
    // count to 2, moves B to slot 0 and C to slot 1, then clears slot 2.
    for (uint16_t i = at; i + 1 < count; ++i) {
        StoreChannel(slots[i], slots[i + 1]);
    }
    StoreChannel(slots[count - 1], nullptr);
    // While the device keeps a channel the mode stays, since round robin also works with one. An
    // emptied set is not freed but remains in the table until qx_tcp_ch_table_free, so a sender's
    // pointer to it stays valid.
    if (count - 1 == 0) {
        Store(set->dev_mask, set->dev_mask & ~(1u << d));
        // Must precede the mode, because ModeAfterDeviceLoss reads the rebuilt dev_count and
        // dev_list.
        RebuildDevList(set);
        Store(set->mode, ModeAfterDeviceLoss(set));
    }
}

qx_channel_t* qx_tcp_select_channel(void* opaque) {
    auto* set = static_cast<qx_tcp_ch_set_t*>(opaque);
    if (set == nullptr) {
        return nullptr;
    }
    // The mode may be out of step with the counts during a change, so the cases check the device
    // count or mask themselves instead of relying on it.
    switch (Load(set->mode)) {
        case QX_TCP_SEL_SINGLE:
            return Load(set->dev_count) != 0 ? LoadChannel(set->channels[DevAt(set, 0)][0])
                                             : nullptr;
        case QX_TCP_SEL_DEV_RR: {
            const int p = NextDevPosition(set);
            return p >= 0 ? LoadChannel(set->channels[DevAt(set, p)][0]) : nullptr;
        }
        case QX_TCP_SEL_CH_RR:
            return Load(set->dev_count) != 0 ? RoundRobin(set, &set->ch_cursor[0], DevAt(set, 0))
                                             : nullptr;
        case QX_TCP_SEL_DEV_CH_RR: {
            const int p = NextDevPosition(set);
            // The channel cursor goes with the list position, not the device number. With devices
            // 1 and 3 listed and dev_cursor at 4, it becomes 5, position 1 is chosen, and device 3
            // is served using ch_cursor[1].
            return p >= 0 ? RoundRobin(set, &set->ch_cursor[p], DevAt(set, p)) : nullptr;
        }
        case QX_TCP_SEL_FIRST_LIVE: {
            // Bits above the device range are dropped, and zero returns early because
            // __builtin_ctz is undefined for 0.
            const uint32_t mask = Load(set->dev_mask) & ((1u << QX_TCP_MAX_DEVS) - 1);
            if (mask == 0) {
                return nullptr;
            }
            const auto d = static_cast<uint16_t>(__builtin_ctz(mask));
            // A single channel is taken without moving the cursor; a count that has just fallen to
            // 0 goes to RoundRobin, which returns NULL.
            return Load(set->ch_count[d]) == 1 ? LoadChannel(set->channels[d][0])
                                               : RoundRobin(set, &set->ch_cursor[d], d);
        }
        default:
            return nullptr;
    }
}

int qx_tcp_transfer_state(qx_channel_t* channel, int event, uint16_t local_worker,
                          uint16_t remote_worker) {
    if (channel == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Invalid entry parameter.<%p>\n", static_cast<void*>(channel));
        return QX_E_INVALID_PARAM;
    }
    uint32_t state = qx_channel_state(channel);
    qx_ep_t* ep = channel->ep;
    switch (state) {
        case QX_CHANNEL_STATE_CONNECTED:
            // The event plays no part in this state. An endpoint that is closing or already
            // reported up is not notified, so further channels connecting to it pass silently.
            if (ep != nullptr && (ep->flags.load(std::memory_order_acquire) &
                                  (QX_EP_CLOSING | QX_EP_UP_REPORTED)) == 0) {
                channel_notify_state_change(channel, QX_CHANNEL_STATE_INIT,
                                            QX_CHANNEL_STATE_CONNECTED);
            }
            break;
        case QX_CHANNEL_STATE_DISCONNECTED:
            // An accepted channel has no endpoint until its first frame binds it, so there is
            // nothing to notify.
            if (ep != nullptr) {
                channel_notify_state_change(channel, QX_CHANNEL_STATE_CONNECTED,
                                            QX_CHANNEL_STATE_DISCONNECTED);
            }
            break;
        case QX_CHANNEL_STATE_INIT:
            // An open event stamps the time at once; a check does so only after kInitCheckMs has
            // run out, so earlier checks leave the stamp alone.
            if (event == QX_TCP_CH_EV_OPEN ||
                (event == QX_CHANNEL_EV_CHECK &&
                 is_state_timeout(channel->state_time, kInitCheckMs))) {
                qx_read_monotonic(&channel->state_time);
            } else if ((event == QX_TCP_CH_EV_CLOSE || event == QX_TCP_CH_EV_ERROR) &&
                       channel->state.compare_exchange_strong(state,
                                                              QX_CHANNEL_STATE_DISCONNECTED)) {
                QX_LOG(QX_LOG_INFO,
                       "channel %p<%p> for local work %u remote work %u is seted disconnected.\n",
                       static_cast<void*>(channel), static_cast<void*>(ep), local_worker,
                       remote_worker);
            }
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace zumet::vorn::network
