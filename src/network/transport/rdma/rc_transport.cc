// The RC transport's descriptor and its context-wide parts: opening the devices and the workers'
// scratch areas (init_ctx), their clean-up, the receive hooks that count a channel's queued and
// held messages, the statistics hook, and the queries. See rc_transport.h.
#include "network/transport/rdma/rc_transport.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/control_msg.h"
#include "network/transport/endpoint.h"
#include "network/transport/hooks.h"
#include "network/transport/memory_region.h"
#include "network/transport/net_log.h"
#include "network/transport/rdma/async_event.h"
#include "network/transport/rdma/rdma_cq.h"
#include "network/transport/rdma/rdma_device.h"
#include "network/transport/rdma/rdma_health.h"
#include "network/transport/rdma/rdma_mr.h"
#include "network/transport/rdma/rdma_pollers.h"
#include "network/transport/rdma/rdma_transport_base.h"
#include "network/transport/rdma/rndv.h"

namespace zumet::vorn::network {

namespace {

// Null before qx_rdma_rc_init_ctx has reached the device and again after the clean-up, which
// relies on this to skip devices that were never set up.
qx_rdma_dev_t* RcDev(const qx_dev_t* dev) {
    return static_cast<qx_rdma_dev_t*>(dev->transport_dev[QX_TRANSPORT_TYPE_RC]);
}

// The receive hooks may be handed a WR with no channel or one of another transport, so both
// pointers are tested before the type is read.
bool IsRdmaChannel(const qx_channel_t* channel) {
    return channel != nullptr && channel->transport != nullptr &&
           (channel->transport->type == QX_TRANSPORT_TYPE_RC ||
            channel->transport->type == QX_TRANSPORT_TYPE_XRC);
}

// Needed besides the transport type, because qx_rc_channel is an unchecked cast: on a channel of
// another kind it would read fields that are not there.
bool IsRcData(const qx_channel_t* channel) {
    return channel->kind == QX_CHANNEL_RC;
}

// Hook type 6: a message left a worker's receive event ring.
int32_t RxHookDequeue(void*, void*, void* a3, void*, void*) {
    auto* wr = static_cast<qx_rx_wr_t*>(a3);
    if (IsRdmaChannel(wr->channel) && IsRcData(wr->channel)) {
        // The release half of this decrement pairs with the acquire load in
        // recycle_rdma_rx_wr_is_completed, which must see zero before the channel's receive side
        // may be released.
        qx_rc_channel(wr->channel)->rx->queued.fetch_sub(1, std::memory_order_acq_rel);
    }
    return QX_HOOK_CONTINUE;
}

// Hook type 7: the application holds it.
int32_t RxHookHold(void*, void*, void* a3, void*, void*) {
    auto* wr = static_cast<qx_rx_wr_t*>(a3);
    if (IsRdmaChannel(wr->channel) && IsRcData(wr->channel)) {
        // While this count is above zero the channel can neither be rebuilt nor freed, as the
        // application may still read the buffers.
        qx_rc_channel(wr->channel)->rx->app_hold.fetch_add(1, std::memory_order_acq_rel);
    }
    return QX_HOOK_CONTINUE;
}

// Hook type 8: ReturnMem gave it back.
int32_t RxHookReturn(void*, void*, void* a3, void*, void*) {
    auto* wr = static_cast<qx_rx_wr_t*>(a3);
    if (IsRdmaChannel(wr->channel) && IsRcData(wr->channel)) {
        qx_rc_channel(wr->channel)->rx->app_hold.fetch_sub(1, std::memory_order_acq_rel);
    }
    return QX_HOOK_CONTINUE;
}

// Hook type 9: before the buffer-domain pool is unregistered, every RC channel gives its receive
// WRs back to the shared pools.
int32_t HookRcRxRecycleWr(void* a1, void* a2, void*, void*, void*) {
    auto* ctx = static_cast<qx_ctx_t*>(a1);
    const auto* mr = static_cast<const qx_mr_t*>(a2);
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_WARNING, "QX_HOOK_TYPE_PRE_UNREG_MEM ctx is invaild");
        return QX_HOOK_CONTINUE;
    }
    // Other memory regions hold no receive buffers of the pool, so unregistering them leaves the
    // channels alone.
    if (mr == nullptr || (mr->flags & QX_MR_BUF_POOL) == 0) {
        return QX_HOOK_CONTINUE;
    }
    for (qx_ep_t* ep = ctx->conn_head; ep != nullptr; ep = ep->next) {
        if (ep->transport_type != QX_TRANSPORT_TYPE_RC) {
            continue;
        }
        for (qx_channel_t* channel = ep->channel_head; channel != nullptr;
             channel = channel->next) {
            // An endpoint can hold channels of other kinds; only those of this context's RC
            // transport have the rx info that is cleaned here.
            if (IsRcData(channel) && channel->transport == ctx->transports[QX_TRANSPORT_TYPE_RC]) {
                clean_rdma_rx_info(ctx, qx_rc_channel(channel)->rx);
            }
        }
    }
    return QX_HOOK_CONTINUE;
}

// Hook type 11: the receive statistics of an endpoint's RC channels.
int32_t RcDumpChannelStat(void* a1, void* a2, void* a3, void* a4, void*) {
    auto* ep = static_cast<qx_ep_t*>(a1);
    char* text = static_cast<char*>(a2);
    int* left = static_cast<int*>(a3);
    int* written = static_cast<int*>(a4);
    if (ep == nullptr || text == nullptr || left == nullptr || written == nullptr) {
        return QX_HOOK_CONTINUE;
    }
    int used = 0;
    pthread_spin_lock(&ep->channel_lock);
    // Stops when the buffer is used up; with no room at the start the loop does not run at all.
    for (qx_channel_t* channel = ep->channel_head; channel != nullptr && used < *left;
         channel = channel->next) {
        if (!IsRcData(channel) || channel->transport == nullptr ||
            channel->transport->type != QX_TRANSPORT_TYPE_RC) {
            continue;
        }
        const int n = qx_rdma_format_rx_stat(text + used, static_cast<size_t>(*left - used),
                                             *qx_rc_channel(channel)->rx);
        // A result as large as the room or larger means the text was cut, so only room - 1 is
        // counted and the final zero byte is not. With 100 bytes left and n = 150, 99 are added.
        // An error (n below zero) adds nothing, and the next channel writes over the same place.
        used += n > 0 ? (n < *left - used ? n : *left - used - 1) : 0;
    }
    pthread_spin_unlock(&ep->channel_lock);
    *written += used;
    *left -= used;
    return QX_HOOK_CONTINUE;
}

// Registration and removal both pass this one table, so an entry added here is covered by both.
constexpr qx_hook_t kHooks[] = {
    {&HookRcRxRecycleWr, QX_HOOK_DEREG_MR, 0}, {&RcDumpChannelStat, QX_HOOK_DUMP_EP, 0},
    {&RxHookDequeue, QX_HOOK_PRE_RX, 100},     {&RxHookHold, QX_HOOK_POST_RX, 100},
    {&RxHookReturn, QX_HOOK_RETURN_MEM, 100},
};
constexpr int kHookCount = static_cast<int>(sizeof(kHooks) / sizeof(kHooks[0]));

// Rendezvous on RC: the receiving worker travels in the immediate; RTS records come from the
// channel's own pool.
void RndvPrepare(ibv_send_wr* wr, qx_channel_t*, uint16_t sub_queue) {
    wr->imm_data = htonl(qx_rc_imm_with_sub_queue(ntohl(wr->imm_data), sub_queue));
}
qx_rx_info_t* RndvPool(qx_channel_t* channel, qx_worker_t*) {
    return qx_rc_channel(channel)->rx;
}
// Null while the channel has no QP, that is before its build and after its tear-down.
ibv_qp* RndvQp(qx_channel_t* channel) {
    return qx_rc_channel(channel)->qp;
}
constexpr qx_rndv_ops_t kRndvOps{QX_TRANSPORT_TYPE_RC, &RndvPrepare, &RndvPool, &RndvQp};

// Starts from the slots the RDMA transports share and then sets those specific to RC. Being
// constexpr, the table is finished at compile time and can be handed out as a pointer for the
// whole run.
constexpr qx_transport_t MakeDescriptor() {
    qx_transport_t t =
        qx_rdma_descriptor_base<QX_TRANSPORT_TYPE_RC, &get_rdma_rc_transport>::Make();
    t.post_send = &qx_rdma_rc_post_send;
    t.refill_rx_buffer = &qx_rdma_rc_refill_rx_buffer;
    t.dispatch_rx_done = &qx_rdma_rc_dispatch_rx_done;
    t.return_rx_wr = &qx_rdma_rc_return_rx_wr;
    t.create_channel = &qx_rdma_rc_create_channel;
    t.destroy_channel = &rdma_channel_destroy;
    t.build_msg = &rc_build_msg;
    t.init_ctx = &qx_rdma_rc_init_ctx;
    t.clean_ctx = &qx_rdma_rc_clean_ctx;
    t.query = &rc_query;
    return t;
}

constexpr qx_transport_t kDescriptor = MakeDescriptor();

}  // namespace

const qx_transport_t* get_rdma_rc_transport() {
    return &kDescriptor;
}

// The type decides what `out` must point to, as listed beside the query constants; a wrong buffer
// type cannot be detected here. Values outside that list, such as 3, give QX_E_NOT_SUPPORTED.
int rc_query(qx_ctx_t*, int type, void* target, void* out) {
    auto* channel = static_cast<qx_rdma_rc_channel_t*>(target);
    if (channel == nullptr || out == nullptr) {
        return QX_E_INVALID_PARAM;
    }
    const qx_rx_info_t* rx = channel->rx;
    switch (type) {
        case QX_RC_QUERY_QPS: {
            auto* qps = static_cast<qx_rdma_channel_qps_t*>(out);
            qps->count = 1;
            // Null when the channel has no QP at the moment, although the count is still 1, so
            // callers must test the entry.
            qps->qps[0] = channel->qp;
            qps->qps[1] = nullptr;
            return 0;
        }
        case QX_RC_QUERY_FREE_WRS:
            *static_cast<uint32_t*>(out) = rx->pool != nullptr ? qx_wr_pool_count(rx->pool) : 0;
            return 0;
        case QX_RC_QUERY_RX_INFO:
            qx_rdma_rx_snapshot(*rx, static_cast<qx_rc_rx_snapshot_t*>(out));
            return 0;
        case QX_RC_QUERY_RX_BACK:
            *static_cast<uint32_t*>(out) = recycle_rdma_rx_wr_is_completed(channel) ? 1 : 0;
            return 0;
        default:
            return QX_E_NOT_SUPPORTED;
    }
}

// Each failure after the first allocation calls qx_rdma_rc_clean_ctx, which takes back whatever
// was set up so far, so the caller gets either a complete transport or an error with nothing left
// over.
int qx_rdma_rc_init_ctx(qx_ctx_t* ctx) {
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qx_dev_t& dev = ctx->devs[i];
        auto* rdma_dev = new (std::nothrow) qx_rdma_dev_t{};
        if (rdma_dev == nullptr) {
            qx_rdma_rc_clean_ctx(ctx);
            return QX_E_NO_MEM;
        }
        // Stored before the device is opened, so that when opening fails the clean-up finds the
        // object through its slot and releases it.
        dev.transport_dev[QX_TRANSPORT_TYPE_RC] = rdma_dev;
        if (const int rc = qx_rdma_open_ctx_dev(ctx, &dev, rdma_dev); rc != 0) {
            qx_rdma_rc_clean_ctx(ctx);
            return rc;
        }
    }
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        auto* temp = static_cast<qx_temp_buf_t*>(std::calloc(1, sizeof(qx_temp_buf_t)));
        if (temp == nullptr) {
            QX_LOG(QX_LOG_ERROR, "Failed to allocate qx_temp_buf_t for worker, errno %d.\n", errno);
            qx_rdma_rc_clean_ctx(ctx);
            return QX_E_NO_MEM;
        }
        ctx->workers[w].transport_priv[QX_TRANSPORT_TYPE_RC] = temp;
    }
    if (const int rc = rndv_init(&kRndvOps); rc != 0) {
        qx_rdma_rc_clean_ctx(ctx);
        return rc;
    }
    // Comes after the last step that can fail, so the hooks do not run against a context that is
    // only half set up.
    qx_hooks_register(kHooks, kHookCount);
    qx_rdma_health_check_init(ctx);
    return 0;
}

// Also runs on a context that is only partly initialised: empty device slots are skipped and
// freeing a null scratch area does nothing. Slots are set to null afterwards, so a second call
// does not release the same object twice.
void qx_rdma_rc_clean_ctx(qx_ctx_t* ctx) {
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qx_rdma_dev_t* rdma_dev = RcDev(&ctx->devs[i]);
        if (rdma_dev != nullptr) {
            qx_rdma_clean_dev(ctx, rdma_dev);
            delete rdma_dev;
            ctx->devs[i].transport_dev[QX_TRANSPORT_TYPE_RC] = nullptr;
        }
    }
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        std::free(ctx->workers[w].transport_priv[QX_TRANSPORT_TYPE_RC]);
        ctx->workers[w].transport_priv[QX_TRANSPORT_TYPE_RC] = nullptr;
    }
    qx_hooks_deregister(kHooks, kHookCount);
    rndv_uninit(QX_TRANSPORT_TYPE_RC);
    qx_rdma_health_check_clean(ctx);
}

}  // namespace zumet::vorn::network
