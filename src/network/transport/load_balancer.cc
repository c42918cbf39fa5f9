// The load balancer of type 0; see load_balancer.h.
#include "network/transport/load_balancer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/control_msg.h"
#include "network/transport/endpoint.h"
#include "network/transport/health.h"
#include "network/transport/net_log.h"
#include "network/transport/rcu.h"
#include "network/transport/scheduler.h"
#include "network/transport/tcp/tcp_channel_set.h"

namespace zumet::vorn::network {

namespace {

bool IsTcpType(uint8_t type) {
    return type == QX_TRANSPORT_TYPE_OVAT_TCP || type == QX_TRANSPORT_TYPE_POSIX_TCP;
}

const qx_transport_t* TransportOf(const qx_ctx_t* ctx, uint8_t type) {
    return type < QX_TRANSPORT_TYPE_NUM ? ctx->transports[type] : nullptr;
}

qx_lb_ep_priv_t* PrivOf(const qx_ep_t* ep) {
    return qx_lb_ep_priv(ep);
}

void PublishPriv(qx_ep_t* ep, qx_lb_ep_priv_t* priv) {
    std::atomic_ref<void*>(ep->lb_priv).store(priv, std::memory_order_release);
}

void SetSecondary(qx_lb_ep_priv_t* priv, qx_tcp_ch_table_t* table) {
    std::atomic_ref<qx_tcp_ch_table_t*>(priv->secondary).store(table, std::memory_order_release);
}

uint64_t LptNow(const qx_ctx_t* ctx) {
    return get_current_time(ctx->clock);
}

// A worker's time stamp of an endpoint: written by the sending worker (and by the connection
// thread at creation and reset), read by the health collectors on the connection thread.
uint64_t LoadStamp(uint64_t* stamps, uint32_t worker) {
    return std::atomic_ref<uint64_t>(stamps[worker]).load(std::memory_order_relaxed);
}
void StoreStamp(uint64_t* stamps, uint32_t worker, uint64_t value) {
    std::atomic_ref<uint64_t>(stamps[worker]).store(value, std::memory_order_relaxed);
}

void EnablePollers(qx_ctx_t* ctx, uint8_t type) {
    if (ctx->sched != nullptr && ctx->sched->enable_pollers != nullptr) {
        ctx->sched->enable_pollers(ctx, type);
    }
}

// The first domain of `ep` whose channel priority is `priority`, or -1.
int DomainOfPriority(const qx_ctx_t* ctx, const qx_ep_t* ep, uint8_t priority) {
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        if ((ep->domain_mask & (1u << d)) != 0 && ctx->domains[d].channel_priority == priority) {
            return static_cast<int>(d);
        }
    }
    return -1;
}

bool Connected(const qx_channel_t* channel) {
    return channel != nullptr && qx_channel_state(channel) == QX_CHANNEL_STATE_CONNECTED;
}

// Calls `destroy_channel` of `type` with `table` for every channel of `ep` of that type whose
// main flag is `main` (any flag when main is negative). The transport unlinks the channel.
void DestroyChannelsOf(qx_ctx_t* ctx, qx_ep_t* ep, uint8_t type, int main, void* table) {
    const qx_transport_t* transport = TransportOf(ctx, type);
    if (transport == nullptr || transport->destroy_channel == nullptr) {
        return;
    }
    qx_channel_t* channel = ep->channel_head;
    while (channel != nullptr) {
        qx_channel_t* next = channel->next;
        if (channel->transport != nullptr && channel->transport->type == type &&
            (main < 0 || channel->main == main)) {
            transport->destroy_channel(ctx, channel, table);
        }
        channel = next;
    }
}

// ---- TCP ----

// Gives `ep` a table of `type` as its main or secondary table, published before the transport
// fills it (its channels join their sets through the published record): the table, or NULL
// (transport not in use, no memory). A main table comes with the record: `priv`, not yet
// published, is published with it.
qx_tcp_ch_table_t* TcpCreateChannels(qx_ctx_t* ctx, qx_ep_t* ep, qx_lb_ep_priv_t* priv,
                                     uint8_t type, uint8_t main) {
    const qx_transport_t* transport = TransportOf(ctx, type);
    if (transport == nullptr || transport->create_channel == nullptr) {
        return nullptr;
    }
    qx_tcp_ch_table_t* table = qx_tcp_ch_table_alloc();
    if (table == nullptr) {
        QX_LOG(QX_LOG_ERROR, "failed to allocate tcp LB ep private data, errno %d.\n", errno);
        return nullptr;
    }
    const int domain = DomainOfPriority(ctx, ep, QX_CHANNEL_PRIORITY_NORMAL);
    if (main != 0) {
        priv->main = table;
        PublishPriv(ep, priv);
    } else {
        SetSecondary(priv, table);
    }
    transport->create_channel(ctx, nullptr, ep, static_cast<uint8_t>(domain < 0 ? 0 : domain),
                              main);
    return table;
}

// ---- RDMA ----

// Gives `ep` its RDMA table with the record `priv` (published here) and one channel per device
// pair and priority: 0, or -1757 (no memory; nothing published).
int RdmaCreateChannels(qx_ctx_t* ctx, qx_ep_t* ep, qx_lb_ep_priv_t* priv) {
    auto* table = static_cast<qx_lb_rdma_table_t*>(std::calloc(1, sizeof(qx_lb_rdma_table_t)));
    if (table == nullptr) {
        QX_LOG(QX_LOG_ERROR, "failed to allocate LB ep private data, errno %d.\n", errno);
        return QX_E_LB_CHANNELS;
    }
    new (table) qx_lb_rdma_table_t{};
    priv->main = table;
    PublishPriv(ep, priv);
    const qx_transport_t* transport = TransportOf(ctx, ep->transport_type);
    const uint32_t local = ctx->dev_num;
    uint32_t n = local > ep->remote_dev_num ? local : ep->remote_dev_num;
    n = n < QX_LB_RDMA_SLOTS ? n : QX_LB_RDMA_SLOTS;
    uint32_t created_below = 0;
    for (uint8_t p = 0; p < QX_LB_PRIORITIES; ++p) {
        const int domain = DomainOfPriority(ctx, ep, p);
        if (domain < 0 || local == 0 || transport == nullptr ||
            transport->create_channel == nullptr) {
            continue;
        }
        for (uint32_t j = 0; j < n; ++j) {
            ep->channel_index = static_cast<uint8_t>(j + created_below);
            table->slots[p][j] = transport->create_channel(ctx, &ctx->devs[j % local], ep,
                                                           static_cast<uint8_t>(domain), 0);
        }
        created_below += n;
    }
    pthread_spin_init(&table->lock, PTHREAD_PROCESS_PRIVATE);
    table->locked = 1;
    table->rebuild = &rdma_rebuild_worker_map;
    table->generation.store(1, std::memory_order_release);
    return 0;
}

// The worker map is built for the generation seen before the rebuild read the channels: a change
// during the rebuild leaves the generations apart, so the next send rebuilds again, and racing
// rebuilders never raise the built generation past what they built.
void RebuildIfChanged(qx_lb_rdma_table_t* table) {
    const uint32_t generation = table->generation.load(std::memory_order_acquire);
    if (generation == table->built_generation.load(std::memory_order_acquire)) {
        return;
    }
    if (table->locked != 0) {
        pthread_spin_lock(&table->lock);
    }
    if (generation != table->built_generation.load(std::memory_order_acquire)) {
        table->rebuild(table);
        table->built_generation.store(generation, std::memory_order_release);
    }
    if (table->locked != 0) {
        pthread_spin_unlock(&table->lock);
    }
}

qx_channel_t* RdmaSelect(qx_lb_rdma_table_t* table, qx_ep_t* ep, uint16_t worker,
                         uint8_t priority) {
    RebuildIfChanged(table);
    const uint32_t w = worker % QX_LB_MAP_WORKERS;
    qx_channel_t* channel = table->map[priority][w].load(std::memory_order_acquire);
    if (Connected(channel)) {
        return channel;
    }
    if (priority == QX_CHANNEL_PRIORITY_HIGH) {
        channel = table->map[QX_CHANNEL_PRIORITY_NORMAL][w].load(std::memory_order_acquire);
        if (Connected(channel)) {
            return channel;
        }
    }
    QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_INFO,
                   "no channel available for the ep 0x%lx channel priority %d.\n", ep->conn,
                   priority);
    return nullptr;
}

// ---- Retiring records ----

// A sender may still hold a record or table that the connection thread has just unpublished
// (select_channel, or a channel that joins or leaves its set on its worker): it is freed after a
// grace period of the endpoint's domain (the one the endpoint itself is freed in), once every
// worker has ended a poll since.
void Retire(qx_ctx_t* ctx, const qx_ep_t* ep, rcu_fn_t free_fn, void* record) {
    if (rcu_postpone(ctx, qx_ep_rcu_domain(ctx, ep), free_fn, record) != 0) {
        // Nothing can defer it: a sender may still read it, so it stays allocated (and leaks)
        // rather than be freed under a reader.
        QX_LOG(QX_LOG_ERROR, "Failed to defer the free of the LB record of ep 0x%lx.\n", ep->conn);
    }
}

void FreeTcpTable(void* table) {
    qx_tcp_ch_table_free(static_cast<qx_tcp_ch_table_t*>(table));
}

void FreeTcpPriv(void* arg) {
    auto* priv = static_cast<qx_lb_ep_priv_t*>(arg);
    qx_tcp_ch_table_free(static_cast<qx_tcp_ch_table_t*>(priv->main));
    std::free(priv);
}

void FreeRdmaPriv(void* arg) {
    auto* priv = static_cast<qx_lb_ep_priv_t*>(arg);
    if (auto* table = static_cast<qx_lb_rdma_table_t*>(priv->main); table != nullptr) {
        pthread_spin_destroy(&table->lock);
        table->~qx_lb_rdma_table_t();
        std::free(table);
    }
    std::free(priv);
}

// ---- Operations ----

qx_channel_t* SelectChannel(qx_ctx_t* ctx, qx_worker_t* worker, qx_ep_t* ep, qx_tx_wr_t*,
                            BufVectorT*, Mode* mode) {
    if (ep == nullptr || worker == nullptr) {
        QX_LOG(QX_LOG_ERROR, "ep is %p, worker is %p.\n", static_cast<void*>(ep),
               static_cast<void*>(worker));
        return nullptr;
    }
    qx_lb_ep_priv_t* priv = PrivOf(ep);
    if (priv == nullptr || qx_ep_state(ep) != QX_EP_STATE_CONNECTED) {
        return nullptr;
    }
    const uint16_t w = worker->id;
    const uint8_t type = qx_ep_lb_field(ep->transport_type);
    qx_channel_t* channel = nullptr;
    if (IsTcpType(type)) {
        const qx_transport_t* transport = TransportOf(ctx, type);
        if (transport != nullptr && transport->select_channel != nullptr) {
            channel = transport->select_channel(
                qx_tcp_ch_set_of(static_cast<qx_tcp_ch_table_t*>(priv->main), w,
                                 mode->remote_sub_queue),
                worker);
        }
    } else if (mode->channel_priority >= QX_LB_PRIORITIES || priv->main == nullptr) {
        QX_LOG(QX_LOG_ERROR, "rdma_priv is NULL or invalid channel priority %d\n",
               mode->channel_priority);
    } else {
        channel =
            RdmaSelect(static_cast<qx_lb_rdma_table_t*>(priv->main), ep, w, mode->channel_priority);
    }
    if (qx_ep_lb_field(ep->secondary_allowed) == 0) {
        return channel;
    }
    if (channel != nullptr) {
        if (LoadStamp(ep->no_channel_since, w) != 0) {
            StoreStamp(ep->no_channel_since, w, 0);
        }
        return channel;
    }
    const uint64_t now = LptNow(ctx);
    if (LoadStamp(ep->no_channel_since, w) == 0) {
        StoreStamp(ep->no_channel_since, w, now);
    }
    const qx_transport_t* posix = ctx->transports[QX_TRANSPORT_TYPE_POSIX_TCP];
    qx_tcp_ch_table_t* secondary = qx_lb_secondary_table(priv);
    if (posix == nullptr || posix->select_channel == nullptr || secondary == nullptr) {
        return nullptr;
    }
    channel = posix->select_channel(qx_tcp_ch_set_of(secondary, w, mode->remote_sub_queue), worker);
    if (channel != nullptr) {
        StoreStamp(ep->secondary_last_use, w, now);
    }
    return channel;
}

void Update(qx_ctx_t*, qx_ep_t* ep) {
    if (ep == nullptr || IsTcpType(ep->transport_type)) {
        return;
    }
    qx_lb_ep_priv_t* priv = PrivOf(ep);
    if (priv != nullptr && priv->main != nullptr) {
        static_cast<qx_lb_rdma_table_t*>(priv->main)
            ->generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

int CreateChannels(qx_ctx_t* ctx, qx_ep_t* ep) {
    if (PrivOf(ep) != nullptr) {
        return 0;  // a repeated load-balance message keeps the channels it has
    }
    auto* priv = static_cast<qx_lb_ep_priv_t*>(std::calloc(1, sizeof(qx_lb_ep_priv_t)));
    if (priv == nullptr) {
        QX_LOG(QX_LOG_ERROR, "failed to allocate LB ep private data, errno %d.\n", errno);
        return QX_E_NO_MEM;
    }
    EnablePollers(ctx, ep->transport_type);
    const int rc = IsTcpType(ep->transport_type)
                       ? (TcpCreateChannels(ctx, ep, priv, ep->transport_type, 1) != nullptr
                              ? 0
                              : QX_E_LB_CHANNELS)
                       : RdmaCreateChannels(ctx, ep, priv);
    if (rc != 0) {
        std::free(priv);  // never published: a failure comes before the table exists
    }
    return rc;
}

int DestroySecondaryChannels(qx_ctx_t* ctx, qx_ep_t* ep) {
    qx_lb_ep_priv_t* priv = ep != nullptr ? PrivOf(ep) : nullptr;
    if (priv == nullptr) {
        return QX_E_INVALID_PARAM;
    }
    if (priv->secondary == nullptr) {
        QX_LOG(QX_LOG_WARNING, "posix tcp channel already destroy, don't destroy any more\n");
        return 0;
    }
    if (!qx_ep_is_server(ep) && qx_ep_state(ep) == QX_EP_STATE_CONNECTED) {
        qx_send_lb_sec_channel_msg(ctx, ep, QX_CTRL_SEC_DESTROY);
    }
    ep->flags.fetch_and(static_cast<uint16_t>(~QX_EP_SECONDARY), std::memory_order_acq_rel);
    qx_tcp_ch_table_t* table = priv->secondary;
    SetSecondary(priv, nullptr);
    DestroyChannelsOf(ctx, ep, QX_TRANSPORT_TYPE_POSIX_TCP, 0, table);
    Retire(ctx, ep, &FreeTcpTable, table);
    QX_LOG(QX_LOG_INFO, "ep 0x%lx destroy secondary channels. \n", ep->conn);
    return 0;
}

int DestroyChannels(qx_ctx_t* ctx, qx_ep_t* ep) {
    qx_lb_ep_priv_t* priv = PrivOf(ep);
    if (priv == nullptr) {
        return 0;
    }
    print_ep_ip(ep, "destroy connection\n");
    if (priv->secondary != nullptr) {
        DestroySecondaryChannels(ctx, ep);
    }
    PublishPriv(ep, nullptr);
    if (IsTcpType(ep->transport_type)) {
        DestroyChannelsOf(ctx, ep, ep->transport_type, 1, priv->main);
        Retire(ctx, ep, &FreeTcpPriv, priv);
    } else {
        DestroyChannelsOf(ctx, ep, ep->transport_type, -1, nullptr);
        Retire(ctx, ep, &FreeRdmaPriv, priv);
    }
    return 0;
}

int CreateSecondaryChannels(qx_ctx_t* ctx, qx_ep_t* ep) {
    qx_lb_ep_priv_t* priv = ep != nullptr ? PrivOf(ep) : nullptr;
    if (priv == nullptr || qx_ep_state(ep) != QX_EP_STATE_CONNECTED) {
        return QX_E_BAD_CONN;
    }
    if (priv->secondary != nullptr) {
        QX_LOG(QX_LOG_WARNING, "posix tcp channel already init, don't init any more\n");
        return 0;
    }
    if (!qx_ep_is_server(ep)) {
        qx_send_lb_sec_channel_msg(ctx, ep, QX_CTRL_SEC_CREATE);
    }
    EnablePollers(ctx, QX_TRANSPORT_TYPE_POSIX_TCP);
    if (TcpCreateChannels(ctx, ep, priv, QX_TRANSPORT_TYPE_POSIX_TCP, 0) == nullptr) {
        QX_LOG(QX_LOG_WARNING, "posix tcp transport type not enabled\n");
        return QX_E_LB_CHANNELS;
    }
    const uint64_t now = LptNow(ctx);
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        StoreStamp(ep->secondary_last_use, w, now);
    }
    ep->flags.fetch_or(QX_EP_SECONDARY, std::memory_order_acq_rel);
    QX_LOG(QX_LOG_INFO, "create secondary posix channels lb_tcp_priv:%p, ep:%p\n",
           static_cast<void*>(priv->secondary), static_cast<void*>(ep));
    return 0;
}

// ---- Health collectors ----

// Checkpoint 9, endpoints without secondary channels: per worker, the microseconds it has had no
// main channel (0 while it has one).
void CollectNoChannelTime(qx_ctx_t* ctx, uint8_t* state, void* target) {
    const auto* ep = static_cast<const qx_ep_t*>(target);
    if (ep == nullptr || ep->no_channel_since == nullptr ||
        (ep->flags.load(std::memory_order_acquire) & QX_EP_SECONDARY) != 0) {
        return;
    }
    auto* values = reinterpret_cast<uint64_t*>(state);
    const uint64_t now = LptNow(ctx);
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        const uint64_t since = LoadStamp(ep->no_channel_since, w);
        values[w] = since != 0 && now > since ? now - since : 0;
    }
}

// Checkpoint 10, endpoints with secondary channels: per worker the no-main-channel time stamp,
// then per worker the microseconds since it last used a secondary channel.
void CollectSecondaryIdle(qx_ctx_t* ctx, uint8_t* state, void* target) {
    const auto* ep = static_cast<const qx_ep_t*>(target);
    if (ep == nullptr || ep->secondary_last_use == nullptr ||
        (ep->flags.load(std::memory_order_acquire) & QX_EP_SECONDARY) == 0) {
        return;
    }
    auto* values = reinterpret_cast<uint64_t*>(state);
    const uint64_t now = LptNow(ctx);
    const uint32_t workers = ctx->worker_num;
    for (uint32_t w = 0; w < workers; ++w) {
        const uint64_t last = LoadStamp(ep->secondary_last_use, w);
        values[w] = LoadStamp(ep->no_channel_since, w);
        values[workers + w] = now > last ? now - last : 0;
    }
}

int InitBalancer(qx_ctx_t* ctx) {
    if (ctx->health != nullptr) {
        ctx->health->register_check(ctx, QX_HEALTH_SEC_CHANNELS_NEEDED, &CollectNoChannelTime);
        ctx->health->register_check(ctx, QX_HEALTH_SEC_CHANNELS_IDLE, &CollectSecondaryIdle);
    }
    return 0;
}

void DestroyBalancer(qx_ctx_t* ctx) {
    if (ctx->health != nullptr && ctx->health_ctx != nullptr) {
        ctx->health->unregister_check(ctx, QX_HEALTH_SEC_CHANNELS_NEEDED, &CollectNoChannelTime);
        ctx->health->unregister_check(ctx, QX_HEALTH_SEC_CHANNELS_IDLE, &CollectSecondaryIdle);
    }
}

constexpr qx_lb_policy_t kBalancer = [] {
    qx_lb_policy_t policy{};
    policy.type = 0;
    policy.select_channel = &SelectChannel;
    policy.update = &Update;
    policy.create_channels = &CreateChannels;
    policy.destroy_channels = &DestroyChannels;
    policy.create_secondary_channels = &CreateSecondaryChannels;
    policy.destroy_secondary_channels = &DestroySecondaryChannels;
    policy.init = &InitBalancer;
    policy.destroy = &DestroyBalancer;
    return policy;
}();

}  // namespace

void rdma_rebuild_worker_map(qx_lb_rdma_table_t* table) {
    for (uint32_t p = 0; p < QX_LB_PRIORITIES; ++p) {
        qx_channel_t* connected[QX_LB_RDMA_SLOTS];
        uint32_t k = 0;
        for (qx_channel_t* channel : table->slots[p]) {
            if (Connected(channel)) {
                connected[k++] = channel;
            }
        }
        for (uint32_t w = 0; w < QX_LB_MAP_WORKERS; ++w) {
            table->map[p][w].store(k != 0 ? connected[w % k] : nullptr, std::memory_order_release);
        }
    }
}

qx_lb_ep_priv_t* qx_lb_ep_priv(const qx_ep_t* ep) {
    return static_cast<qx_lb_ep_priv_t*>(
        std::atomic_ref<void*>(const_cast<void*&>(ep->lb_priv)).load(std::memory_order_acquire));
}

qx_tcp_ch_table_t* qx_lb_secondary_table(const qx_lb_ep_priv_t* priv) {
    return std::atomic_ref<qx_tcp_ch_table_t*>(const_cast<qx_tcp_ch_table_t*&>(priv->secondary))
        .load(std::memory_order_acquire);
}

const qx_lb_policy_t* get_load_balancer(int type) {
    if (type != 0) {
        QX_LOG(QX_LOG_ERROR, "LB type %d is invaild.\n", type);
        return nullptr;
    }
    return &kBalancer;
}

}  // namespace zumet::vorn::network
