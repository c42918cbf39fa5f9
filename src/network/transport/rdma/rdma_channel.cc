// The shared life of RC and XRC data channels: the state table, tear-down and release over RCU
// grace periods, leaving the endpoint, and the channel control messages. See rdma_channel.h.
#include "network/transport/rdma/rdma_channel.h"

#include <infiniband/verbs.h>

#include <cstring>

#include "network/transport/clock_source.h"
#include "network/transport/context.h"
#include "network/transport/control_msg.h"
#include "network/transport/endpoint.h"
#include "network/transport/ep_array.h"
#include "network/transport/load_balancer.h"
#include "network/transport/net_log.h"
#include "network/transport/rcu.h"
#include "network/transport/rdma/rdma_device.h"
#include "network/transport/rdma/verbs/verbs_ops.h"

namespace zumet::vorn::network {

namespace {

unsigned long Hex(const void* pointer) {
    return reinterpret_cast<unsigned long>(pointer);
}

// The acquire load pairs with the acq_rel updates of `flags` in this file, so whoever sees a bit
// also sees what was written before it was set.
bool HasFlag(const qx_channel_t* channel, uint8_t flag) {
    return (channel->flags.load(std::memory_order_acquire) & flag) != 0;
}

// Deferred steps receive the pointer rdma_channel_postpone handed over, a qx_channel_t*, so it is
// cast back to that type first. Going on to qx_rdma_channel_t is a reinterpret_cast, which works
// only while `base` stays the first member of that struct.
qx_rdma_channel_t* FromArg(void* arg) {
    return qx_rdma_channel(static_cast<qx_channel_t*>(arg));
}

// ---- The table ----

enum class Step : uint8_t {
    kCreate,        // down time starts; build
    kBuildWhenDue,  // build once the offer interval has passed
    kReinit,        // the transport's re-initialisation
    kEstablish,     // connected
    kDisconnect,    // disconnected and torn down
    kDestroy,       // as kDisconnect, or off the endpoint at once (the transport says)
    kResetPeer,     // a reset to the peer, then kDisconnect
    kTearDown,      // torn down unless it is already
    kClose,         // closed; the release begins
    kRelease,       // the release begins again
    kReopen,        // init, then the re-initialisation
};

struct Row {
    uint32_t state;
    int event;
    Step step;
};

// Each (state, event) pair occurs once, so the order of the rows has no meaning; a second row for
// a pair would never be reached. The only row that leaves DISCONNECTED is the one for RELEASED, so
// a reinit or an established event cannot cut a tear-down short. DESTROY has no row in
// DISCONNECTED or CLOSED: there the release under way picks up the destroyed flag instead.
constexpr Row kTable[] = {
    {QX_CHANNEL_STATE_INIT, QX_RC_EV_CREATE, Step::kCreate},
    {QX_CHANNEL_STATE_INIT, QX_RC_EV_REINIT, Step::kReinit},
    {QX_CHANNEL_STATE_INIT, QX_CHANNEL_EV_CHECK, Step::kBuildWhenDue},
    {QX_CHANNEL_STATE_INIT, QX_RC_EV_DISCONNECT, Step::kDisconnect},
    {QX_CHANNEL_STATE_INIT, QX_RC_EV_DESTROY, Step::kDestroy},
    {QX_CHANNEL_STATE_INIT, QX_RC_EV_ESTABLISHED, Step::kEstablish},
    {QX_CHANNEL_STATE_CONNECTED, QX_CHANNEL_EV_QP_ERROR, Step::kResetPeer},
    {QX_CHANNEL_STATE_CONNECTED, QX_RC_EV_DISCONNECT, Step::kDisconnect},
    {QX_CHANNEL_STATE_CONNECTED, QX_RC_EV_DESTROY, Step::kDisconnect},
    {QX_CHANNEL_STATE_DISCONNECTED, QX_RC_EV_TEARDOWN, Step::kTearDown},
    {QX_CHANNEL_STATE_DISCONNECTED, QX_RC_EV_TEARDOWN_AGAIN, Step::kTearDown},
    {QX_CHANNEL_STATE_DISCONNECTED, QX_RC_EV_RELEASED, Step::kClose},
    {QX_CHANNEL_STATE_CLOSED, QX_RC_EV_RELEASED, Step::kRelease},
    {QX_CHANNEL_STATE_CLOSED, QX_RC_EV_REINIT, Step::kReopen},
};

const Row* FindRow(uint32_t state, int event) {
    for (const Row& row : kTable) {
        if (row.state == state && row.event == event) {
            return &row;
        }
    }
    // Null means the event is ignored in this state. For example, ESTABLISHED on a DISCONNECTED
    // channel matches no row, and the caller does nothing.
    return nullptr;
}

// ---- Tear-down ----

void RaiseReleased(void* arg) {
    // The event goes through the table instead of closing the channel directly, so the state at
    // the time of the callback decides: DISCONNECTED closes, CLOSED starts the release again, INIT
    // and CONNECTED ignore it.
    rdma_channel_transfer_state(static_cast<qx_channel_t*>(arg), QX_RC_EV_RELEASED, nullptr);
}

// The deferred half of a tear-down: the QPs reset, retried over grace periods while the
// transport asks, then `released` after a further grace period.
void ResetStep(void* arg) {
    qx_rdma_channel_t* channel = FromArg(arg);
    qx_ctx_t* ctx = get_qx_ctx();
    // Until this succeeds the channel stays DISCONNECTED with `tearing_down` set. If the transport
    // answers false twice and then true, the QPs are reset after the third grace period from
    // TearDown and `released` is raised after the fourth.
    if (!channel->ops->reset_qps(channel)) {
        rdma_channel_postpone(ctx, &channel->base, &ResetStep);
        return;
    }
    rdma_channel_postpone(ctx, &channel->base, &RaiseReleased);
}

void TearDown(qx_ctx_t* ctx, qx_rdma_channel_t* channel) {
    // Makes the tear-down idempotent: a TEARDOWN event that arrives while one is running would
    // otherwise detach twice and queue a second chain of ResetStep, ending in a second `released`.
    if (channel->tearing_down) {
        return;
    }
    channel->tearing_down = true;
    // The detach has to come before the grace period is requested. Readers that found the QPs
    // earlier are then done with them when ResetStep runs, and new ones no longer find them.
    if (channel->ops->detach != nullptr) {
        channel->ops->detach(ctx, channel);
    }
    rdma_channel_postpone(ctx, &channel->base, &ResetStep);
}

void Disconnect(qx_ctx_t* ctx, qx_rdma_channel_t* channel) {
    // The state changes first because `released` closes the channel only from DISCONNECTED; raised
    // in CONNECTED or INIT it would match no row, and the release would never begin.
    rdma_channel_enter_state(&channel->base, QX_CHANNEL_STATE_DISCONNECTED);
    TearDown(ctx, channel);
}

// ---- Release ----

void FreeStep(void* arg) {
    qx_rdma_channel_t* channel = FromArg(arg);
    qx_ctx_t* ctx = get_qx_ctx();
    QX_LOG(QX_LOG_INFO, "totally free %s channel 0x%lx\n", channel->ops->name, Hex(channel));
    // Balances the +1 that rdma_channel_open reports. It must run before the free below, since it
    // reads the endpoint from the channel record.
    if (ctx != nullptr && ctx->lb != nullptr && ctx->lb->channel_count_change != nullptr) {
        ctx->lb->channel_count_change(ctx, channel->base.ep, -1);
    }
    channel->ops->free(channel);
}

// The channel's slot in its endpoint's channel array and balancer table.
void RetireSlot(qx_ep_t* ep, qx_channel_t* channel) {
    // Clears the array entry first, then every balancer slot that holds the channel. The scan does
    // not stop at the first match because one channel may fill several slots.
    qx_ep_array_remove(ep->channels, channel);
    auto* priv = static_cast<qx_lb_ep_priv_t*>(ep->lb_priv);
    if (priv == nullptr || priv->main == nullptr) {
        return;
    }
    auto* table = static_cast<qx_lb_rdma_table_t*>(priv->main);
    for (auto& slots : table->slots) {
        for (qx_channel_t*& slot : slots) {
            if (slot == channel) {
                slot = nullptr;
            }
        }
    }
    // Raised after the slots are cleared: a reader that acquires the new generation also sees the
    // emptied slots.
    table->generation.fetch_add(1, std::memory_order_acq_rel);
}

// The channel leaves its endpoint for good and is freed after a grace period.
void Leave(qx_ctx_t* ctx, qx_rdma_channel_t* channel) {
    qx_channel_t* base = &channel->base;
    if (channel->ops->leave != nullptr) {
        channel->ops->leave(ctx, channel);
    }
    qx_ep_del_channel(base->ep, base);
    RetireSlot(base->ep, base);
    // Queued last, once the transport, the endpoint's list, its array and the balancer table have
    // all let go of the channel. A grace period begun earlier would not cover a reader that picked
    // the pointer up from a place not yet cleared.
    rdma_channel_postpone(ctx, base, &FreeStep);
}

void ReleaseStep(void* arg) {
    qx_rdma_channel_t* channel = FromArg(arg);
    qx_channel_t* base = &channel->base;
    qx_ctx_t* ctx = get_qx_ctx();
    const bool shutting_down =
        (ctx->conn_flags.load(std::memory_order_acquire) & QX_CONN_TEARDOWN) != 0;
    // A retry queues this step itself and not ReleaseAfterGrace, so each further check costs one
    // grace period, not two. Shutdown overrides the wait, so release_rx can then run with receive
    // WRs still outstanding.
    if (!channel->ops->rx_all_returned(ctx, channel) && !shutting_down) {
        rdma_channel_postpone(ctx, base, &ReleaseStep);
        return;
    }
    if (channel->ops->release_rx != nullptr) {
        channel->ops->release_rx(ctx, channel);
    }
    const bool closing = (base->ep->flags.load(std::memory_order_acquire) & QX_EP_CLOSING) != 0;
    // The fork of the release: a channel still wanted goes from CLOSED back to INIT through the
    // table, while one that was destroyed, or whose endpoint is closing, leaves. The destroyed
    // flag may have been set at any time since the disconnect and is first acted on here.
    if (!closing && !HasFlag(base, QX_CHANNEL_DESTROYING)) {
        rdma_channel_transfer_state(base, QX_RC_EV_REINIT, nullptr);
        return;
    }
    Leave(ctx, channel);
}

// The release's first grace period has passed: the check waits for a second one.
void ReleaseAfterGrace(void* arg) {
    rdma_channel_postpone(get_qx_ctx(), static_cast<qx_channel_t*>(arg), &ReleaseStep);
}

void Release(qx_ctx_t* ctx, qx_rdma_channel_t* channel) {
    rdma_channel_postpone(ctx, &channel->base, &ReleaseAfterGrace);
}

// ---- Steps ----

void Run(qx_ctx_t* ctx, qx_rdma_channel_t* channel, Step step) {
    qx_channel_t* base = &channel->base;
    const qx_rdma_channel_ops_t* ops = channel->ops;
    switch (step) {
        case Step::kCreate:
            base->down_since_us = get_current_time(ctx->clock);
            ops->build(ctx, channel);
            return;
        case Step::kBuildWhenDue:
            // Counted from `state_time`, so frequent checks do not repeat the offer: one at 400 ms
            // does nothing, one after 1000 ms builds.
            if (is_state_timeout(base->state_time, QX_RC_NEGO_INTERVAL_MS)) {
                ops->build(ctx, channel);
            }
            return;
        case Step::kReinit:
            ops->reinit(ctx, channel);
            return;
        case Step::kEstablish:
            // Each new connection starts with a full log budget, whatever the previous one used
            // up.
            base->log_budget = QX_RC_LOG_BUDGET;
            channel->connections.fetch_add(1, std::memory_order_relaxed);
            rdma_channel_enter_state(base, QX_CHANNEL_STATE_CONNECTED);
            return;
        case Step::kDestroy:
            // Reached only from INIT. Leaving at once skips detach, reset_qps and the wait for
            // receive WRs, so a transport that chooses it must do all its cleaning up in `leave`
            // and `free`.
            if (ops->destroy_unconnected_leaves) {
                Leave(ctx, channel);
            } else {
                Disconnect(ctx, channel);
            }
            return;
        case Step::kResetPeer:
            // Sent before the disconnect, while the channel is still connected and nothing of it
            // is detached. The peer acts on it only if its own side is CONNECTED.
            qx_send_channel_msg(ctx, base, QX_CTRL_CHANNEL_RESET);
            Disconnect(ctx, channel);
            return;
        case Step::kDisconnect:
            Disconnect(ctx, channel);
            return;
        case Step::kTearDown:
            TearDown(ctx, channel);
            return;
        case Step::kClose:
            // Cleared here so that the next connection can be torn down; left set, TearDown would
            // return at once, and the QPs would never be reset nor `released` raised.
            channel->tearing_down = false;
            rdma_channel_enter_state(base, QX_CHANNEL_STATE_CLOSED);
            Release(ctx, channel);
            return;
        case Step::kRelease:
            Release(ctx, channel);
            return;
        case Step::kReopen:
            // INIT must be entered before the re-initialisation, because a peer's record is taken
            // only in that state.
            rdma_channel_enter_state(base, QX_CHANNEL_STATE_INIT);
            ops->reinit(ctx, channel);
            return;
    }
}

// Looks at bytes 8 to 15 of a 16-byte GID. fe80::1 has byte 15 set to 1 and gives false; fe80::
// with nothing after the prefix gives true.
bool InterfaceHalfZero(const uint8_t* gid) {
    for (int i = 8; i < 16; ++i) {
        if (gid[i] != 0) {
            return false;
        }
    }
    return true;
}

// The value is an ibv_mtu code, not a size in bytes: 3 stands for 1024 and passes, while a literal
// 1024 is refused.
bool ValidMtu(uint32_t mtu) {
    return mtu >= IBV_MTU_256 && mtu <= IBV_MTU_4096;
}

}  // namespace

uint16_t rdma_rx_depth(const qx_ctx_t* ctx) {
    switch (ctx->dev_pair_class) {
        case QX_DEV_PAIR_ONE:
            return 256;
        case QX_DEV_PAIR_TWO:
            return 192;
        // A pairing class without a case of its own gets the smallest depth.
        default:
            return 80;
    }
}

void rdma_channel_enter_state(qx_channel_t* channel, uint32_t state) {
    // Read before the change, since the callbacks are told both states; read afterwards, old and
    // new would be equal.
    const uint32_t old_state = qx_channel_state(channel);
    channel_enter_state(channel, state);
    channel_notify_state_change(channel, old_state, state);
}

void rdma_channel_postpone(qx_ctx_t* ctx, qx_channel_t* channel, void (*fn)(void*)) {
    if (rcu_postpone(ctx, channel->domain, fn, channel) != 0) {
        // Nothing can defer it: the channel stays as it is rather than be freed under a reader.
        QX_LOG(QX_LOG_ERROR, "Failed to defer a step of %s channel 0x%lx.\n",
               qx_rdma_channel(channel)->ops->name, Hex(channel));
    }
}

ibv_ah_attr rdma_channel_peer_address(qx_ctx_t* ctx, const qx_rdma_channel_t* channel,
                                      uint32_t peer_lid, const uint8_t* peer_gid) {
    const qx_channel_t* base = &channel->base;
    const auto* rdma_dev =
        static_cast<const qx_rdma_dev_t*>(base->dev->transport_dev[channel->ops->transport_type]);
    // Zeroed so that without a global route `is_global` and the whole `grh` stay 0, and the peer
    // is addressed by its LID alone.
    ibv_ah_attr ah{};
    ah.dlid = static_cast<uint16_t>(peer_lid);
    ah.sl = 0;
    ah.port_num = static_cast<uint8_t>(rdma_dev->port);
    if (!InterfaceHalfZero(peer_gid)) {
        ah.is_global = 1;
        std::memcpy(ah.grh.dgid.raw, peer_gid, sizeof(ah.grh.dgid.raw));
        ah.grh.sgid_index = static_cast<uint8_t>(rdma_dev->gid_idx);
        ah.grh.hop_limit = QX_RC_HOP_LIMIT;
        ah.grh.traffic_class =
            ctx->domains[base->domain].channel_priority == QX_CHANNEL_PRIORITY_HIGH
                ? QX_RC_TCLASS_HIGH
                : QX_RC_TCLASS_NORMAL;
        ah.grh.flow_label = 0;
    }
    return ah;
}

int rdma_channel_qp_to_rts(const qx_rdma_channel_t* channel, ibv_qp* qp, uint32_t sq_psn,
                           const char* what) {
    // The QP must already be in RTR. Verbs applies only the fields named in the mask below, so a
    // field added here needs its bit there too.
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RTS;
    // The time-out is an exponent: 4.096 us * 2^14, about 67 ms for each try.
    attr.timeout = QX_RC_TIMEOUT;
    attr.retry_cnt = QX_RC_RETRY;
    // For RNR, 7 means retry without limit, whereas the same 7 in `retry_cnt` is a real count.
    attr.rnr_retry = QX_RC_RETRY;
    attr.sq_psn = sq_psn;
    attr.max_rd_atomic = QX_RC_RD_ATOMIC;
    const int rc =
        qx_verbs()->modify_qp(qp, &attr,
                              IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                                  IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR,
               "ch 0x%lx failed to modify %s QP(0x%lx) to RTS, ret %d, errno %d, para: timeout %d, "
               "retry_cnt %d, rnr_retry %d, sq_psn %d, max_rd_atomic %d, qp state %d.\n",
               Hex(channel), what, Hex(qp), rc, rc, attr.timeout, attr.retry_cnt, attr.rnr_retry,
               attr.sq_psn, attr.max_rd_atomic, query_qp_state(qp));
    }
    return rc;
}

int rdma_channel_transfer_state(qx_channel_t* base, int event, void*) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        return 0;
    }
    // The result is 0 whether or not a row matched, so callers cannot learn from it that an event
    // was ignored; they have to look at the state.
    if (const Row* row = FindRow(qx_channel_state(base), event); row != nullptr) {
        Run(ctx, qx_rdma_channel(base), row->step);
    }
    return 0;
}

int rdma_channel_open(qx_ctx_t* ctx, qx_rdma_channel_t* channel, const qx_rdma_channel_ops_t* ops,
                      qx_dev_t* dev, qx_ep_t* ep, uint8_t domain, uint8_t kind) {
    qx_channel_t* base = &channel->base;
    // Everything down to `path_mtu` has to be set before the create event, which calls the
    // transport's `build` within this call. `transport_type` indexes both the context's transports
    // and the device's records.
    channel->ops = ops;
    base->dev = dev;
    base->ep = ep;
    base->kind = kind;
    base->domain = domain;
    base->state.store(QX_CHANNEL_STATE_INIT, std::memory_order_relaxed);
    base->transport = ctx->transports[ops->transport_type];
    base->log_budget = QX_RC_LOG_BUDGET;
    base->id = ep->channel_index;
    qx_read_monotonic(&base->state_time);
    channel->path_mtu =
        static_cast<qx_rdma_dev_t*>(dev->transport_dev[ops->transport_type])->active_mtu;
    // Done first among the filing steps because it can fail: at -1 no event was raised and no
    // count changed, and the record is not freed here, so it remains the caller's.
    if (qx_ep_array_insert(ep->channels, base) < 0) {
        QX_LOG(QX_LOG_ERROR, "ep 0x%lx has no free channel slot.\n", ep->conn);
        return -1;
    }
    qx_ep_add_channel(ep, base);
    rdma_channel_transfer_state(base, QX_RC_EV_CREATE, nullptr);
    if (ctx->lb != nullptr && ctx->lb->channel_count_change != nullptr) {
        ctx->lb->channel_count_change(ctx, ep, 1);
    }
    return 0;
}

void rdma_channel_destroy(qx_ctx_t*, qx_channel_t* channel, void*) {
    // The flag goes in before the event because the event may find no row. A DISCONNECTED or
    // CLOSED channel ignores DESTROY, and ReleaseStep later sees the flag and lets the channel
    // leave instead of reopening it.
    channel->flags.fetch_or(QX_CHANNEL_DESTROYING, std::memory_order_acq_rel);
    channel->id = 255;
    rdma_channel_transfer_state(channel, QX_RC_EV_DESTROY, nullptr);
}

int rdma_channel_build_msg(const qx_rdma_channel_ops_t* ops, qx_ctx_t* ctx, int type, void* payload,
                           qx_rdma_channel_t* channel) {
    if (type != QX_CTRL_CHANNEL_INIT) {
        return 0;
    }
    // No size is passed along, so `payload` must have room for the transport's whole record.
    const uint32_t len = ops->write_record(ctx, channel, payload);
    print_ep_ip(channel->base.ep, "%s channel 0x%lx send init nego msg\n", ops->name, Hex(channel));
    return static_cast<int>(len);
}

void rdma_channel_control_msg(qx_ctx_t* ctx, int type, const void* payload, uint32_t payload_len,
                              void* ep_or_channel, int, int) {
    // Checked before the cast below, because for this type the pointer need not be a channel.
    if (type == QX_CTRL_LB) {
        return;  // an RDMA endpoint's load-balance record carries nothing of ours
    }
    qx_rdma_channel_t* channel = qx_rdma_channel(static_cast<qx_channel_t*>(ep_or_channel));
    rdma_channel_process_msg(channel->ops, ctx, type, payload, payload_len, channel);
}

int rdma_channel_process_msg(const qx_rdma_channel_ops_t* ops, qx_ctx_t* ctx, int type,
                             const void* body, uint32_t body_len, qx_rdma_channel_t* channel) {
    qx_channel_t* base = &channel->base;
    switch (type) {
        case QX_CTRL_CHANNEL_RESET:
            QX_LOG(QX_LOG_INFO, "channel 0x%lx recv reset msg\n", Hex(channel));
            // The check matters because DISCONNECT also has a row in INIT: without it, a late
            // reset would tear down a channel that is already negotiating its next connection.
            if (qx_channel_state(base) == QX_CHANNEL_STATE_CONNECTED) {
                rdma_channel_transfer_state(base, QX_RC_EV_DISCONNECT, nullptr);
            }
            return 0;
        case QX_CTRL_NO_CHANNEL:
            QX_LOG(QX_LOG_INFO,
                   "channel 0x%lx recv err msg, stop sending init nego message to peer\n",
                   Hex(channel));
            base->flags.fetch_or(QX_RC_STOP_NEGO, std::memory_order_acq_rel);
            return 0;
        case QX_CTRL_CHANNEL_INIT:
            break;
        default:
            QX_LOG(QX_LOG_INFO, "channel 0x%lx recv wrong type %d msg\n", Hex(channel), type);
            return 0;
    }
    // A repeated or late record is dropped without an error or a reset, so it cannot reprogram the
    // QPs of a connected channel.
    if (qx_channel_state(base) != QX_CHANNEL_STATE_INIT) {
        QX_LOG(QX_LOG_INFO, "%s channel 0x%lx recv init nego msg, but channel is not in INIT\n",
               ops->name, Hex(channel));
        return 0;
    }
    if (!ops->accepts_record(channel)) {
        // No QP to program yet (or a failed device): the connecting side offers again.
        QX_LOG(QX_LOG_WARNING,
               "%s channel 0x%lx recv init nego msg of %u bytes, qp not ready, ignored\n",
               ops->name, Hex(channel), body_len);
        return 0;
    }
    // The record announces its own length: it is read only when the body holds all of it.
    qx_rdma_peer_record_t record;
    if (const int read = ops->read_record(channel, body, body_len, &record); read != 0) {
        return read < 0 ? read : 0;
    }
    // The local address is refreshed before connecting, as the address vector uses the device's
    // GID index. The flag is cleared only on success: after a failure the channel is still in
    // INIT, and the next record tries the refresh again.
    if ((qx_dev_flags(base->dev) & QX_RDMA_DEV_GID_CHANGED) != 0) {
        auto* rdma_dev = static_cast<qx_rdma_dev_t*>(base->dev->transport_dev[ops->transport_type]);
        if (const int rc = rdma_update_local_ibv_info(rdma_dev); rc != 0) {
            QX_LOG(QX_LOG_WARNING, "channel 0x%lx update local ibv info failed\n", Hex(channel));
            return rc;
        }
        qx_dev_clear_flags(base->dev, QX_RDMA_DEV_GID_CHANGED);
    }
    print_ep_ip(base->ep, "channel 0x%lx recv init nego msg\n", Hex(channel));
    // Kept apart from `failed` because the choice of who sends a reset below depends on which of
    // the two went wrong.
    const bool valid_mtu = ValidMtu(record.mtu);
    bool failed = !valid_mtu;
    if (!valid_mtu) {
        // Not a path MTU: programmed into a QP it would fail or mis-size every packet.
        QX_LOG(QX_LOG_ERROR, "channel 0x%lx peer mtu %u is invalid.\n", Hex(channel), record.mtu);
    } else {
        // Both ends must use the smaller MTU, and the codes sort like the sizes: local 5 (4096)
        // with peer 3 (1024) gives 3. It is lowered before `connect`, which programs the QPs.
        if (record.mtu < channel->path_mtu) {
            channel->path_mtu = record.mtu;
        }
        ops->take_peer(channel, record);
        QX_LOG(QX_LOG_INFO, "channel %p mtu %d.\n", static_cast<void*>(channel), channel->path_mtu);
        failed = ops->connect(ctx, channel) != 0;
    }
    if (failed) {
        if (ops->marks_connect_failed) {
            base->flags.fetch_or(QX_CHANNEL_CONNECT_FAILED, std::memory_order_acq_rel);
        }
        QX_LOG(QX_LOG_WARNING, "channel 0x%lx domain id %d connect %s qp failed\n", Hex(channel),
               base->domain, ops->name);
        // The connecting side reports every failure to its peer. The server does so only for an
        // invalid MTU; when its `connect` fails it disconnects without a message.
        if (!qx_ep_is_server(base->ep) || !valid_mtu) {
            qx_send_channel_msg(ctx, base, QX_CTRL_CHANNEL_RESET);
        }
        // From INIT this runs the full tear-down, so QPs that got only part of the way are reset
        // before the channel returns to INIT through the release.
        rdma_channel_transfer_state(base, QX_RC_EV_DISCONNECT, nullptr);
        return QX_E_MODIFY_QP;
    }
    if (ops->marks_connect_failed) {
        base->flags.fetch_and(static_cast<uint8_t>(~QX_CHANNEL_CONNECT_FAILED),
                              std::memory_order_acq_rel);
    }
    rdma_channel_transfer_state(base, QX_RC_EV_ESTABLISHED, nullptr);
    // The server answers only after its own QPs are connected, so the other side can start sending
    // as soon as it has processed the answer. The connecting side sends nothing back, which ends
    // the exchange.
    if (qx_ep_is_server(base->ep)) {
        qx_send_channel_msg(ctx, base, QX_CTRL_CHANNEL_INIT);
    }
    return 0;
}

}  // namespace zumet::vorn::network
