// The steps both TCP transports share around their sockets; see tcp_socket_transport.h.
#include "network/transport/tcp/tcp_socket_transport.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <new>

#include "network/transport/clock_source.h"
#include "network/transport/endpoint.h"
#include "network/transport/net_log.h"
#include "network/transport/tcp/tcp_channel_set.h"
#include "network/transport/tcp/tcp_lb_record.h"
#include "network/transport/tcp/tcp_registry.h"

namespace zumet::vorn::network {

namespace {

// Per transport type, shared by every connecting thread without a lock: a lost update only
// changes which device is tried first.
std::atomic<uint8_t> g_dev_cursor[QX_TRANSPORT_TYPE_NUM];

// Makes, connects, serves and closes the data channels of both TCP transports, with their
// differing socket work behind the `ops` table. The connecting side goes from the peer's stored
// record to a device and an address, opens the connection, enters the channel in the channel set
// and the registry, posts its event and arms polling last. Accepted channels are completed by
// qx_tcp_adopt_accepted instead. Later socket events pass through qx_tcp_handle_event, and both
// failures there and a worker stop end in qx_tcp_close_channel. The functions at the end fit
// shared helpers to the transport's callback signatures.
bool Ovat(const qx_tcp_sock_ops_t* ops) {
    return ops->transport_type == QX_TRANSPORT_TYPE_OVAT_TCP;
}

bool Closing(const qx_tcp_channel_t* channel) {
    return (channel->tcp_flags & QX_TCP_CLOSING) != 0;
}

// `dev` when its port has link, else the first device with link (round robin from the
// transport's cursor), else the last tried.
qx_dev_t* ChooseDevice(const qx_tcp_sock_ops_t* ops, qx_ctx_t* ctx, qx_dev_t* dev) {
    if (dev != nullptr && ops->link_up(dev)) {
        return dev;
    }
    std::atomic<uint8_t>& cursor = g_dev_cursor[ops->transport_type];
    // Stays null only when there are no devices, which qx_tcp_connect_channel rules out first.
    // With every link down the last device tried is returned and the connect goes ahead on it.
    qx_dev_t* chosen = nullptr;
    // One lap at most: with 3 devices and the cursor at 7, untouched by other threads, the order
    // is 1, 2, 0.
    for (uint32_t tries = 0; tries < ctx->dev_num; ++tries) {
        chosen = &ctx->devs[cursor.fetch_add(1, std::memory_order_relaxed) % ctx->dev_num];
        if (ops->link_up(chosen)) {
            break;
        }
    }
    return chosen;
}

// The first of the peer's addresses reached from `dev` (network order), false when none is.
bool ChoosePeerAddress(const qx_tcp_sock_ops_t* ops, const qx_ep_t* ep,
                       const qx_tcp_lb_store_t* store, const qx_dev_t* dev, uint32_t* peer_ip) {
    uint8_t peer[QX_TCP_LB_ADDR_LEN];
    // The accessor ends the loop by returning false past the peer's device count, so the peer's
    // own order decides which reachable address wins.
    for (uint32_t i = 0; qx_tcp_lb_peer_addr(ep, store, i, peer); ++i) {
        std::memcpy(peer_ip, peer, sizeof(*peer_ip));
        if (ops->reaches(dev, *peer_ip)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Only allocates and fills in the channel: it has no socket, registry entry or event yet, so a
// caller giving up at this point can simply delete it. Returns null when memory runs out.
qx_tcp_channel_t* qx_tcp_new_channel(qx_ctx_t* ctx, const qx_tcp_sock_ops_t* ops,
                                     qx_worker_t* worker, uint8_t domain) {
    auto* channel = new (std::nothrow) qx_tcp_channel_t{};
    if (channel == nullptr) {
        return nullptr;
    }
    channel->kind = ops->channel_kind;
    channel->domain = domain;
    channel->log_budget = 100;
    channel->transport = ctx->transports[ops->transport_type];
    channel->ops = ops;
    channel->worker = worker;
    channel->local_worker = worker->id;
    channel->remote_worker = QX_TCP_NO_WORKER;
    // 0 is a valid descriptor, so -1 marks both as not open.
    channel->fd = -1;
    channel->epfd = -1;
    qx_read_monotonic(&channel->state_time);
    return channel;
}

void qx_tcp_reset_device_cursor(const qx_tcp_sock_ops_t* ops) {
    g_dev_cursor[ops->transport_type].store(0, std::memory_order_relaxed);
}

// Returns null for failures up to the channel set, after undoing what was built. Once the channel
// is in the registry a failure closes it instead, and the caller still gets the pointer.
qx_tcp_channel_t* qx_tcp_connect_channel(const qx_tcp_sock_ops_t* ops, qx_ctx_t* ctx, qx_dev_t* dev,
                                         qx_ep_t* ep, uint16_t remote_index, uint16_t local_worker,
                                         uint16_t retry, uint8_t domain, uint8_t main) {
    const qx_tcp_lb_store_t* store = qx_tcp_lb_peer_store(ep, main);
    qx_tcp_lb_worker_t entry{};
    // The store is tested before it is read, and the same condition fills `entry`. A
    // `remote_index` past the peer's workers or an unknown local worker ends here without a log
    // line.
    if (store == nullptr || !qx_tcp_lb_peer_worker(ep, store, remote_index, &entry) ||
        local_worker >= ctx->worker_num) {
        return nullptr;
    }
    // With no devices ChooseDevice could return null, which the address search and the channel
    // would then take.
    if (ctx->dev_num == 0) {
        QX_LOG(QX_LOG_ERROR, "%s, no link eth port to find.\n", ops->name);
        return nullptr;
    }
    dev = ChooseDevice(ops, ctx, dev);
    uint32_t peer_ip = 0;
    if (!ChoosePeerAddress(ops, ep, store, dev, &peer_ip)) {
        QX_LOG(QX_LOG_ERROR, "%s, no vaild server ip to find.\n", ops->name);
        return nullptr;
    }
    qx_worker_t* worker = &ctx->workers[local_worker];
    qx_tcp_channel_t* channel = qx_tcp_new_channel(ctx, ops, worker, domain);
    if (channel == nullptr) {
        QX_LOG(QX_LOG_ERROR, "failed to calloc memory for ovat sock.\n");
        return nullptr;
    }
    channel->dev = dev;
    channel->ep = ep;
    channel->main = main;
    // `remote_index` is only a position in the peer's record; the peer's worker id is the one
    // stored in that entry.
    channel->remote_worker = entry.worker_id;
    channel->reconnect_count = retry;
    channel->tcp_flags = QX_TCP_DATA;
    channel->peer_ip = peer_ip;
    sockaddr_in control{};
    socklen_t control_len = sizeof(control);
    // On the connecting side the local port of the control socket is its source port, kept in host
    // order. If the lookup fails, the field keeps its initial value and the connect goes on.
    if (getsockname(ep->fd, reinterpret_cast<sockaddr*>(&control), &control_len) == 0) {
        channel->control_port = ntohs(control.sin_port);
    }
    // This path deletes the channel without calling release_socket, unlike the one below, so a
    // failing open_connection must leave no socket behind.
    if (ops->open_connection(ctx, channel, entry.port) != 0) {
        delete channel;
        return nullptr;
    }
    // Comes before the flow count, the registry and the event, so that a refusal needs only the
    // socket released and the channel deleted.
    if (const int rc = qx_tcp_channel_set_add(channel); rc != 0) {
        if (Ovat(ops)) {
            QX_LOG(QX_LOG_ERROR, "ovat io channel can't update lb cache,ret:%d.\n", rc);
        } else {
            QX_LOG(QX_LOG_ERROR, "posix io channel can't update lb cache, ret:%d.\n", rc);
        }
        ops->release_socket(channel);
        delete channel;
        return nullptr;
    }
    qx_read_monotonic(&channel->connect_time);
    qx_tcp_wrk(worker, ops->transport_type)->tcp_flow.fetch_add(1, std::memory_order_relaxed);
    qx_tcp_registry_add(channel);
    qx_tcp_post_channel_event(ctx, channel, true);
    // Last: from here the worker may poll it.
    if (ops->arm(channel) != 0) {
        // The set, the registry and the posted event already know the channel, so it is closed
        // rather than deleted. The flag goes up first, and from then on qx_tcp_transfer_state_op
        // leaves the channel's state alone.
        channel->flags.fetch_or(QX_CHANNEL_DESTROYING, std::memory_order_acq_rel);
        qx_tcp_close_channel(ctx, channel);
    }
    return channel;
}

// The channel's `worker` and `ops` must be set beforehand: the flow count uses both, and the
// registry's collect matches on them. Neither the endpoint nor the channel set is touched here.
void qx_tcp_adopt_accepted(qx_tcp_channel_t* channel, const qx_tcp_channel_t* listener,
                           uint32_t peer_ip) {
    channel->dev = listener->dev;
    channel->peer_ip = peer_ip;
    channel->tcp_flags = QX_TCP_DATA;
    qx_read_monotonic(&channel->connect_time);
    qx_tcp_wrk(channel->worker, channel->ops->transport_type)
        ->tcp_flow.fetch_add(1, std::memory_order_relaxed);
    qx_tcp_registry_add(channel);
}

// The exchange succeeds only from the init state, so a channel that has already moved on is not
// pulled back to connected. The flag bit is set either way.
void qx_tcp_mark_connected(qx_tcp_channel_t* channel) {
    channel->tcp_flags |= QX_TCP_CONNECTED;
    uint32_t expected = QX_CHANNEL_STATE_INIT;
    channel->state.compare_exchange_strong(expected, QX_CHANNEL_STATE_CONNECTED,
                                           std::memory_order_acq_rel);
}

// Returns true only while the channel stays open; after false the caller should not go on working
// with it. `events` and `index` serve the log lines alone.
bool qx_tcp_handle_event(qx_ctx_t* ctx, qx_tcp_channel_t* channel, bool readable, bool failed,
                         uint32_t events, int index) {
    if (Closing(channel)) {
        return false;  // closed earlier in this batch
    }
    // Reading comes before the failure is handled, so bytes that arrived ahead of a hang-up are
    // still taken.
    if (readable) {
        qx_tcp_on_readable(ctx, channel);
    }
    // Reading can close the channel itself; without this second test it would be logged and closed
    // again.
    if (Closing(channel)) {
        return false;
    }
    if (!failed) {
        return true;
    }
    if ((channel->tcp_flags & QX_TCP_HUP_LOGGED) == 0) {
        channel->tcp_flags |= QX_TCP_HUP_LOGGED;
        if (Ovat(channel->ops)) {
            print_ep_ip(channel->ep, "ovat io sock %p:%p,need to close.<events[%d].events:0x%x>\n",
                        static_cast<void*>(channel->stack_sock), static_cast<void*>(channel), index,
                        events);
        } else {
            print_ep_ip(channel->ep,
                        "posix ch %p,ep: %p for lwrk %u rwrk %u need to close.<events:0x%x>\n",
                        static_cast<void*>(channel), static_cast<void*>(channel->ep),
                        channel->local_worker, channel->remote_worker, events);
        }
    }
    qx_tcp_close_channel(ctx, channel);
    return false;
}

// Works in batches: 600 channels take rounds of 256, 256 and 88, and a fourth round finds none.
// The loop ends only because closing makes a channel fail the collect's tests, so
// qx_tcp_close_channel must keep doing that. Must run on the worker's own thread or while the
// worker is not running.
void qx_tcp_close_worker_channels(qx_ctx_t* ctx, const qx_tcp_sock_ops_t* ops,
                                  qx_worker_t* worker) {
    qx_tcp_channel_t* channels[256];
    for (size_t n;
         (n = qx_tcp_registry_collect(ops->transport_type, worker, channels, 256)) != 0;) {
        for (size_t i = 0; i < n; ++i) {
            channels[i]->flags.fetch_or(QX_CHANNEL_DESTROYING, std::memory_order_acq_rel);
            qx_tcp_close_channel(ctx, channels[i]);
        }
    }
}

// Empties the worker's queue for one domain without delivering anything. `domain` picks both the
// queue and the pool, so each work request goes back to the ring of its own domain.
void qx_tcp_drop_received(qx_ctx_t* ctx, TcpWrkPriv_t* wrk, uint8_t domain) {
    for (qx_rx_wr_t* wr; (wr = wrk->received[domain].pop_front()) != nullptr;) {
        qx_ring_enqueue(ctx->wr_pools[domain]->ring, wr);
    }
}

// A channel being destroyed reports 0 without a transition. A null channel is still passed on,
// with 0 for both worker ids.
int qx_tcp_transfer_state_op(qx_channel_t* channel, int event, void*) {
    if (channel != nullptr &&
        (channel->flags.load(std::memory_order_acquire) & QX_CHANNEL_DESTROYING) != 0) {
        return 0;
    }
    const qx_tcp_channel_t* tcp = channel != nullptr ? qx_tcp_channel(channel) : nullptr;
    return qx_tcp_transfer_state(channel, event, tcp != nullptr ? tcp->local_worker : 0,
                                 tcp != nullptr ? tcp->remote_worker : 0);
}

qx_channel_t* qx_tcp_select_channel_op(void* set, qx_worker_t*) {
    return qx_tcp_select_channel(set);
}

// `type` is handed on as the record's `mode`, so any value but 0 is ignored. The result is
// dropped, which leaves the log line as the only sign of a malformed record.
void qx_tcp_process_msg_op(qx_ctx_t* ctx, int type, const void* payload, uint32_t len, void* ep,
                           int, int) {
    qx_tcp_process_lb_record(ctx, type, payload, len, static_cast<qx_ep_t*>(ep));
}

}  // namespace zumet::vorn::network
