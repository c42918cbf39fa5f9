// The XRC transport's descriptor and its context-wide parts: the negotiation record, the domain
// file, opening the devices and their XRC domains (init_ctx) and the clean-up, the workers' SRQ
// channels and their WRs (hooks), the receive hooks that count an SRQ's queued and held
// messages, the statistics hook, and the queries. See xrc_transport.h.
#include "network/transport/rdma/xrc_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "network/transport/context.h"
#include "network/transport/control_msg.h"
#include "network/transport/endpoint.h"
#include "network/transport/hooks.h"
#include "network/transport/memory_region.h"
#include "network/transport/net_log.h"
#include "network/transport/rdma/async_event.h"
#include "network/transport/rdma/rdma_cq.h"
#include "network/transport/rdma/rdma_health.h"
#include "network/transport/rdma/rdma_mr.h"
#include "network/transport/rdma/rdma_pollers.h"
#include "network/transport/rdma/rdma_transport_base.h"
#include "network/transport/rdma/rndv.h"
#include "network/transport/rdma/verbs/verbs_ops.h"
#include "network/transport/scheduler.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

namespace {

// The offsets follow the 40 bytes of qx_xrc_nego_t. Bytes 44 to 47 are a gap, and the SRQ numbers
// start at 52 rather than at QX_XRC_NEGO_FIXED_LEN, because that 56 also counts the four zero
// bytes after the last number. Both xrc_write_nego and xrc_read_nego use them, so a change here
// changes the wire format for both sides.
constexpr uint32_t kMtuOffset = 40;
constexpr uint32_t kWorkersOffset = 48;
constexpr uint32_t kSrqnOffset = 52;
constexpr size_t kMaxDirLen = 255;

// Guards g_domain_dir, which qx_xrc_set_domain_dir replaces and DomainDir reads.
std::mutex g_dir_mutex;
std::string g_domain_dir = QX_XRC_DOMAIN_DIR_DEFAULT;

// Returns a copy made under the lock, so the caller can go on using the string after a later
// qx_xrc_set_domain_dir has replaced the global one.
std::string DomainDir() {
    std::lock_guard<std::mutex> guard(g_dir_mutex);
    return g_domain_dir;
}

unsigned long Hex(const void* pointer) {
    return reinterpret_cast<unsigned long>(pointer);
}

// NULL for a worker whose record HookXrcWorkerInit has not made yet or DestroyWorkers has already
// freed; callers test for it before they touch the slots.
qx_xrc_worker_t* XrcWorker(const qx_worker_t* worker) {
    return static_cast<qx_xrc_worker_t*>(worker->transport_priv[QX_TRANSPORT_TYPE_XRC]);
}

// ---- SRQ channels ----

void DestroySrqChannel(qx_ctx_t* ctx, qx_rdma_srq_channel_t* srq) {
    // Undoes CreateSrqChannel from whatever stage it reached: each step first tests the field that
    // its counterpart sets. The channel leaves the receive CQ and the refill poller before its SRQ
    // and rx info go, so the scheduling policy is not left holding a channel that is being taken
    // apart.
    const qx_sched_policy_t* sched = ctx->sched;
    if (sched != nullptr && srq->base.rx_cq != nullptr && sched->detach_rxq != nullptr) {
        sched->detach_rxq(ctx, &srq->base);
    }
    if (sched != nullptr && srq->base.refill_poller != nullptr && sched->detach_refill != nullptr) {
        sched->detach_refill(ctx, &srq->base);
    }
    if (srq->srq != nullptr) {
        if (const int rc = qx_verbs()->destroy_srq(srq->srq); rc != 0) {
            QX_LOG(QX_LOG_WARNING, "channel 0x%lx destroy srq failed, ret %d, errno %d.\n",
                   Hex(srq), rc, rc);
        }
    }
    // Also reached with an rx info that is only value-initialised, when attaching to the CQ or
    // creating the SRQ failed before init_rdma_rx_info ran.
    clean_rdma_rx_info(ctx, &srq->rx);
    std::free(srq);
}

// qx_rdma_create_srq_channel: worker `w`'s SRQ of device `dev` and domain `domain`, attached to
// the worker's receive CQ and refill poller; NULL (logged) on any failure.
qx_rdma_srq_channel_t* CreateSrqChannel(qx_ctx_t* ctx, qx_dev_t* dev, uint8_t domain, uint16_t w) {
    qx_rdma_xrc_dev_t* xrc_dev = qx_xrc_dev(dev);
    // The zeroed memory matters to the failure paths: `srq` stays null until the verbs call
    // succeeds, and DestroySrqChannel relies on that to skip destroy_srq. The two placement news
    // below then start the lifetimes of the members that are more than plain data.
    auto* srq = static_cast<qx_rdma_srq_channel_t*>(std::calloc(1, sizeof(qx_rdma_srq_channel_t)));
    if (srq == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to allocate SRQ channel, errno %d.\n", errno);
        return nullptr;
    }
    new (&srq->base) qx_channel_t{};
    new (&srq->rx) qx_rx_info_t{};
    qx_channel_t* base = &srq->base;
    base->dev = dev;
    base->kind = QX_CHANNEL_XRC_SRQ;
    base->domain = domain;
    base->log_budget = QX_RC_LOG_BUDGET;
    base->transport = ctx->transports[QX_TRANSPORT_TYPE_XRC];
    srq->worker = w;
    const qx_sched_policy_t* sched = ctx->sched;
    // The CQ has to be attached first because an XRC SRQ is bound to its completion queue at
    // creation, where `init.cq` is taken from base->rx_cq. A policy that reports success but
    // leaves rx_cq null is therefore treated as a failure too.
    if (sched == nullptr || sched->attach_rxq == nullptr || sched->attach_rxq(ctx, base) != 0 ||
        base->rx_cq == nullptr) {
        QX_LOG(QX_LOG_ERROR, "ch 0x%lx failed to attach SRQ channel to rx CQ.\n", Hex(srq));
        DestroySrqChannel(ctx, srq);
        return nullptr;
    }
    ibv_srq_init_attr_ex init{};
    init.srq_context = srq;
    // The verbs library reads the extended fields only where their bit is set here. An XRC SRQ
    // needs the domain and the CQ besides the PD, so a field added to `init` later needs its bit
    // as well.
    init.comp_mask = IBV_SRQ_INIT_ATTR_TYPE | IBV_SRQ_INIT_ATTR_PD | IBV_SRQ_INIT_ATTR_XRCD |
                     IBV_SRQ_INIT_ATTR_CQ;
    init.srq_type = IBV_SRQT_XRC;
    init.pd = xrc_dev->base.pd;
    init.xrcd = xrc_dev->xrcd;
    init.cq = qx_rdma_verbs_cq(base->rx_cq);
    init.attr.max_wr = QX_XRC_SRQ_MAX_WR;
    init.attr.max_sge = ctx->max_recv_sge;
    init.attr.srq_limit = 0;
    srq->srq = qx_verbs()->create_srq_ex(xrc_dev->base.context, &init);
    if (srq->srq == nullptr) {
        QX_LOG(QX_LOG_ERROR, "ch 0x%lx failed to create ibv SRQ, errno %d.\n", Hex(srq), errno);
        DestroySrqChannel(ctx, srq);
        return nullptr;
    }
    if (init_rdma_rx_info(ctx, &srq->rx, domain, rdma_rx_depth(ctx)) != 0) {
        QX_LOG(QX_LOG_ERROR, "ch 0x%lx failed to init rdma rx_info.\n", Hex(srq));
        DestroySrqChannel(ctx, srq);
        return nullptr;
    }
    // Comes after the SRQ and the rx info exist, so the refill poller is not handed a channel that
    // lacks either of them.
    if (sched->attach_refill == nullptr || sched->attach_refill(ctx, base) != 0) {
        QX_LOG(QX_LOG_ERROR, "ch 0x%lx ailed to attach SRQ channel to rx refill poller.\n",
               Hex(srq));
        DestroySrqChannel(ctx, srq);
        return nullptr;
    }
    // This number is how a remote sender addresses the queue: HookXrcWorkerInit copies it into the
    // device's domain table, and RndvPrepare puts the peer's equivalent into each request. A
    // channel without it could not be reached, hence the full undo on failure.
    if (const int rc = qx_verbs()->get_srq_num(srq->srq, &srq->srqn); rc != 0) {
        QX_LOG(QX_LOG_ERROR, "ch 0x%lx couldn't get SRQ(0x%lx) num, ret %d, errno %d.\n", Hex(srq),
               Hex(srq->srq), rc, rc);
        QX_LOG(QX_LOG_ERROR, "Couldn't get SRQ number\n");
        DestroySrqChannel(ctx, srq);
        return nullptr;
    }
    return srq;
}

// Takes the SRQ of slot `slot` of worker `w` out of the device table and destroys it.
void DropSrq(qx_ctx_t* ctx, qx_xrc_worker_t* record, uint32_t slot, uint16_t w) {
    qx_rdma_srq_channel_t* srq = record->srqs[slot];
    if (srq == nullptr) {
        return;
    }
    if (qx_rdma_xrc_dev_t* xrc_dev = qx_xrc_dev(srq->base.dev); xrc_dev != nullptr) {
        auto& table = xrc_dev->domains[srq->base.domain];
        // A zero entry means the worker has no counted SRQ. Testing it keeps `count` in step with
        // the entries, since an SRQ of worker 32 or above is never entered by HookXrcWorkerInit
        // and must not lower the count here.
        if (w < QX_XRC_MAX_WORKERS && table.srqn[w] != 0) {
            table.srqn[w] = 0;
            --table.count;
        }
    }
    // The slot is cleared before the channel is freed, so the record does not keep a pointer to
    // released memory.
    record->srqs[slot] = nullptr;
    DestroySrqChannel(ctx, srq);
}

// Serves both the teardown and an init that stopped half way. Workers without a record and empty
// slots are skipped, and each freed record is reset to null, so a second call finds nothing left
// to free.
void DestroyWorkers(qx_ctx_t* ctx) {
    for (uint16_t w = 0; w < ctx->worker_num; ++w) {
        qx_xrc_worker_t* record = XrcWorker(&ctx->workers[w]);
        if (record == nullptr) {
            continue;
        }
        for (uint32_t slot = 0; slot < QX_XRC_SRQ_SLOTS; ++slot) {
            DropSrq(ctx, record, slot, w);
        }
        std::free(record);
        ctx->workers[w].transport_priv[QX_TRANSPORT_TYPE_XRC] = nullptr;
    }
}

// Hook type 0 (end of QxInit): every worker's record and SRQ channels.
int32_t HookXrcWorkerInit(void* a1, void*, void*, void*, void*) {
    auto* ctx = static_cast<qx_ctx_t*>(a1);
    for (uint16_t w = 0; w < ctx->worker_num; ++w) {
        auto* record = static_cast<qx_xrc_worker_t*>(std::calloc(1, sizeof(qx_xrc_worker_t)));
        if (record == nullptr) {
            QX_LOG(QX_LOG_ERROR, "Failed to allocate xrc worker, errno %d.\n", errno);
            DestroyWorkers(ctx);
            return QX_E_NO_MEM;
        }
        new (record) qx_xrc_worker_t{};
        // Stored before any SRQ is created, so that DestroyWorkers finds the record, and the SRQs
        // already placed in it, when a later step fails.
        ctx->workers[w].transport_priv[QX_TRANSPORT_TYPE_XRC] = record;
        for (uint32_t k = 0; k < ctx->dev_num && k < QX_XRC_MAX_DEVS; ++k) {
            for (uint8_t d = 0; d < ctx->domain_num && d < QX_XRC_DOMAINS; ++d) {
                qx_rdma_srq_channel_t* srq = CreateSrqChannel(ctx, &ctx->devs[k], d, w);
                // CreateSrqChannel has already released its own partial channel and the slot is
                // still null, so DestroyWorkers deals only with the SRQs that were completed.
                if (srq == nullptr) {
                    QX_LOG(QX_LOG_ERROR, "Couldn't create SRQ\n");
                    DestroyWorkers(ctx);
                    return QX_E_CREATE_SRQ;
                }
                // Slots are grouped by device: device 2, domain 3 lands in 2 x 4 + 3 = 11, and the
                // last one is 15 x 4 + 3 = 63. SrqOfWr, RndvPool and xrc_query compute the same
                // index and must change together with this line.
                record->srqs[k * QX_XRC_DOMAINS + d] = srq;
                auto& table = qx_xrc_dev(&ctx->devs[k])->domains[d];
                // The table has room for 32 workers, as many as a negotiation record can carry. A
                // worker beyond that still gets its SRQ, but its number is not entered in the
                // table.
                if (w < QX_XRC_MAX_WORKERS) {
                    table.srqn[w] = srq->srqn;
                    ++table.count;
                }
            }
        }
    }
    return QX_HOOK_CONTINUE;
}

// Hook type 10 (teardown).
int32_t HookXrcWorkerDestroy(void* a1, void*, void*, void*, void*) {
    DestroyWorkers(static_cast<qx_ctx_t*>(a1));
    return QX_HOOK_CONTINUE;
}

// Hook type 1: once the buffer-domain pool is registered, every SRQ gets its 3 x T WRs, domain
// by domain while the domain's shared pool has any.
int32_t HookXrcRxFillWr(void* a1, void* a2, void*, void*, void*) {
    auto* ctx = static_cast<qx_ctx_t*>(a1);
    const auto* mr = static_cast<const qx_mr_t*>(a2);
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_WARNING, "QX_HOOK_TYPE_POST_REG_MEM ctx is invaild");
        return QX_HOOK_CONTINUE;
    }
    // Other memory regions pass through this hook as well; only the one flagged as the buffer pool
    // brings WRs to hand out.
    if (mr == nullptr || (mr->flags & QX_MR_BUF_POOL) == 0) {
        return QX_HOOK_CONTINUE;
    }
    for (uint8_t d = 0; d < ctx->domain_num && d < QX_XRC_DOMAINS; ++d) {
        for (uint16_t w = 0; w < ctx->worker_num; ++w) {
            qx_xrc_worker_t* record = XrcWorker(&ctx->workers[w]);
            for (uint32_t k = 0; record != nullptr && k < ctx->dev_num && k < QX_XRC_MAX_DEVS;
                 ++k) {
                // An empty pool is not an error: the remaining SRQs of this domain simply stay
                // without WRs. That differs from a pool that runs dry in the middle of a fill,
                // which fails the registration below.
                if (ctx->wr_pools[d] == nullptr || qx_wr_pool_count(ctx->wr_pools[d]) == 0) {
                    break;
                }
                const uint32_t slot = k * QX_XRC_DOMAINS + d;
                qx_rdma_srq_channel_t* srq = record->srqs[slot];
                // An SRQ that already holds WRs is left alone, so a repeated registration does not
                // fill it a second time.
                if (srq == nullptr || srq->rx.all != 0) {
                    continue;
                }
                // With the factor of 3, a depth of 512 asks for 1536 WRs. Getting 1535 already
                // counts as a failure, because the comparison below accepts no shortfall.
                const uint32_t high_wm = QX_RC_RX_WM_FACTOR * srq->rx.depth;
                const uint32_t got = fill_wr(ctx, &srq->rx, high_wm);
                if (got < high_wm) {
                    QX_LOG(QX_LOG_WARNING,
                           "Failed to fill wr when register memory and will destroy srq channel, "
                           "cnt %d, high_wm %d!\n",
                           static_cast<int>(got), static_cast<int>(high_wm));
                    // Only the SRQ that fell short is dropped; those filled earlier in this call
                    // keep their WRs. The slot becomes null, which the other users of the record
                    // already treat as having no SRQ.
                    DropSrq(ctx, record, slot, w);
                    return QX_E_NO_WR;
                }
            }
        }
    }
    return QX_HOOK_CONTINUE;
}

// Hook type 9: before the buffer-domain pool is unregistered, every SRQ gives its WRs back.
int32_t HookXrcRxRecycleWr(void* a1, void* a2, void*, void*, void*) {
    auto* ctx = static_cast<qx_ctx_t*>(a1);
    const auto* mr = static_cast<const qx_mr_t*>(a2);
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_WARNING, "QX_HOOK_TYPE_PRE_UNREG_MEM ctx is invaild");
        return QX_HOOK_CONTINUE;
    }
    if (mr == nullptr || (mr->flags & QX_MR_BUF_POOL) == 0) {
        return QX_HOOK_CONTINUE;
    }
    for (uint16_t w = 0; w < ctx->worker_num; ++w) {
        qx_xrc_worker_t* record = XrcWorker(&ctx->workers[w]);
        // Walks all 64 slots instead of looping over devices and domains, since unused slots are
        // null anyway.
        for (uint32_t slot = 0; record != nullptr && slot < QX_XRC_SRQ_SLOTS; ++slot) {
            if (record->srqs[slot] != nullptr) {
                recycle_wr(ctx, &record->srqs[slot]->rx);
            }
        }
    }
    return QX_HOOK_CONTINUE;
}

// Hook type 12: the receive statistics of the worker's SRQs, appended at `*pos` of the `*size`
// bytes of `buf`; `*pos` advances by what was written (never past `*size` - 1).
int32_t HookXrcDumpStat(void* a1, void* a2, void* a3, void* a4, void*) {
    auto* worker = static_cast<qx_worker_t*>(a1);
    char* buf = static_cast<char*>(a2);
    const int* size = static_cast<const int*>(a3);
    int* pos = static_cast<int*>(a4);
    if (worker == nullptr || buf == nullptr || size == nullptr || pos == nullptr) {
        return QX_HOOK_CONTINUE;
    }
    qx_xrc_worker_t* record = XrcWorker(worker);
    for (uint32_t slot = 0; record != nullptr && slot < QX_XRC_SRQ_SLOTS && *pos < *size - 1;
         ++slot) {
        const qx_rdma_srq_channel_t* srq = record->srqs[slot];
        if (srq == nullptr) {
            continue;
        }
        const int room = *size - *pos;
        // A result of `room` or more is taken as cut text. With 10 bytes of room and a result of
        // 14, `*pos` moves by 9 and stops at `*size` - 1, the place of the terminating zero, which
        // also ends the loop. A negative result adds nothing.
        const int n = qx_rdma_format_rx_stat(buf + *pos, static_cast<size_t>(room), srq->rx);
        *pos += n > 0 ? (n < room ? n : room - 1) : 0;
    }
    return QX_HOOK_CONTINUE;
}

// The SRQ channel of worker `w` that a message of `wr` (an XRC data channel's) was received on.
qx_rdma_srq_channel_t* SrqOfWr(qx_ctx_t* ctx, const qx_rx_wr_t* wr) {
    // The worker number is checked before it indexes ctx->workers, and the kind is checked because
    // the slot arithmetic below is meant for XRC data channels.
    if (wr->channel == nullptr || wr->channel->kind != QX_CHANNEL_XRC ||
        wr->worker >= ctx->worker_num) {
        return nullptr;
    }
    qx_xrc_worker_t* record = XrcWorker(&ctx->workers[wr->worker]);
    // The device comes from the data channel but the domain from the WR itself; together they give
    // the slot that HookXrcWorkerInit filled.
    const uint32_t slot = wr->channel->dev->index * QX_XRC_DOMAINS + qx_rx_wr_domain(wr);
    return record != nullptr && slot < QX_XRC_SRQ_SLOTS ? record->srqs[slot] : nullptr;
}

// Hooks 6, 7 and 8: a message left the event ring, the application holds it, it came back.
template <int kQueued, int kHeld>
int32_t RxHookCount(void*, void*, void* a3, void*, void*) {
    // The context comes from the global accessor because this hook uses nothing but its third
    // argument, the WR.
    qx_ctx_t* ctx = get_qx_ctx();
    auto* wr = static_cast<qx_rx_wr_t*>(a3);
    // These hooks can also see messages of other transports; comparing the channel's transport
    // with this context's XRC one leaves those uncounted.
    if (ctx == nullptr || wr == nullptr || wr->channel == nullptr ||
        wr->channel->transport != ctx->transports[QX_TRANSPORT_TYPE_XRC]) {
        return QX_HOOK_CONTINUE;
    }
    if (qx_rdma_srq_channel_t* srq = SrqOfWr(ctx, wr); srq != nullptr) {
        // Adding -1 converted to uint32_t is a subtraction by wrap-around: 5 + 0xFFFFFFFF gives 4.
        // The additions are atomic, so concurrent updates of a counter are not lost.
        srq->rx.queued.fetch_add(static_cast<uint32_t>(kQueued), std::memory_order_acq_rel);
        srq->rx.app_hold.fetch_add(static_cast<uint32_t>(kHeld), std::memory_order_acq_rel);
    }
    return QX_HOOK_CONTINUE;
}

// Over one message, the PRE_RX entry lowers `queued` by one, the POST_RX entry raises `app_hold`
// by one and the RETURN_MEM entry lowers it again, so `app_hold` balances only if each message
// handed over is also returned. The same array is used for registering and deregistering.
constexpr qx_hook_t kHooks[] = {
    {&HookXrcWorkerInit, QX_HOOK_POST_INIT, 0}, {&HookXrcWorkerDestroy, QX_HOOK_EXIT, 0},
    {&HookXrcRxFillWr, QX_HOOK_REG_MR, 0},      {&HookXrcRxRecycleWr, QX_HOOK_DEREG_MR, 0},
    {&HookXrcDumpStat, QX_HOOK_DUMP_WORKER, 0}, {&RxHookCount<-1, 0>, QX_HOOK_PRE_RX, 100},
    {&RxHookCount<0, 1>, QX_HOOK_POST_RX, 100}, {&RxHookCount<0, -1>, QX_HOOK_RETURN_MEM, 100},
};
constexpr int kHookCount = static_cast<int>(sizeof(kHooks) / sizeof(kHooks[0]));

// Rendezvous on XRC: a request names the SRQ of the peer's worker (worker 0's for one the peer
// does not have); RTS records come from the sending worker's SRQ of the channel's device and
// domain.
void RndvPrepare(ibv_send_wr* wr, qx_channel_t* channel, uint16_t sub_queue) {
    const qx_rdma_xrc_channel_t* xrc = qx_xrc_channel(channel);
    // Only the low byte of the sub-queue selects the worker. For 0x0105 that is 5; a peer with 8
    // workers is addressed at peer_srqn[5], one with 4 workers at peer_srqn[0].
    const uint32_t worker = (sub_queue & 0xFFu) < xrc->peer_workers ? (sub_queue & 0xFFu) : 0;
    wr->qp_type.xrc.remote_srqn = xrc->peer_srqn[worker];
}
qx_rx_info_t* RndvPool(qx_channel_t* channel, qx_worker_t* worker) {
    qx_xrc_worker_t* record = XrcWorker(worker);
    const uint32_t slot = channel->dev->index * QX_XRC_DOMAINS + channel->domain;
    // NULL when the worker has no record or no SRQ in that slot, for instance after
    // HookXrcRxFillWr dropped it.
    return record != nullptr && slot < QX_XRC_SRQ_SLOTS && record->srqs[slot] != nullptr
               ? &record->srqs[slot]->rx
               : nullptr;
}
ibv_qp* RndvQp(qx_channel_t* channel) {
    // Requests leave through the send QP; the channel's receive QP is the end that the peer's send
    // QP talks to.
    return qx_xrc_channel(channel)->send_qp;
}
constexpr qx_rndv_ops_t kRndvOps{QX_TRANSPORT_TYPE_XRC, &RndvPrepare, &RndvPool, &RndvQp};

constexpr qx_transport_t MakeDescriptor() {
    // Starts from the entries shared by the RDMA transports and sets those that differ for XRC.
    // Being constexpr, the finished table exists before any dynamic initialiser runs, so
    // get_rdma_xrc_transport can be called at any time.
    qx_transport_t t =
        qx_rdma_descriptor_base<QX_TRANSPORT_TYPE_XRC, &get_rdma_xrc_transport>::Make();
    t.post_send = &qx_rdma_xrc_post_send;
    t.refill_rx_buffer = &qx_rdma_xrc_refill_rx_buffer;
    t.dispatch_rx_done = &qx_rdma_xrc_dispatch_rx_done;
    t.return_rx_wr = &qx_rdma_xrc_return_rx_wr;
    t.create_channel = &qx_rdma_xrc_create_channel;
    t.destroy_channel = &qx_rdma_xrc_destroy_channel;
    t.build_msg = &xrc_build_msg;
    t.init_ctx = &qx_rdma_xrc_init_ctx;
    t.clean_ctx = &qx_rdma_xrc_clean_ctx;
    t.query = &xrc_query;
    return t;
}

constexpr qx_transport_t kDescriptor = MakeDescriptor();

// The SRQ of `worker` at `slot`, for queries 2 and 4: 0 with it set, -1720 or -1719.
int QuerySrq(qx_worker_t* worker, uint32_t slot, qx_rdma_srq_channel_t** srq) {
    // A null worker and one without a record give the same error and leave `*srq` unwritten; a
    // slot out of range or empty sets it to NULL.
    qx_xrc_worker_t* record = worker != nullptr ? XrcWorker(worker) : nullptr;
    if (record == nullptr) {
        return QX_E_WORKER_NOT_INIT;
    }
    *srq = slot < QX_XRC_SRQ_SLOTS ? record->srqs[slot] : nullptr;
    return *srq != nullptr ? 0 : QX_E_NO_CHANNEL;
}

// Opens the XRC domain of one device: through the domain file when it can be had, else
// without. 0 or -1726.
int OpenDeviceDomain(qx_rdma_xrc_dev_t* xrc_dev) {
    // A missing file is not fatal: the descriptor is then -1, which makes xrc_open_xrcd open a
    // domain private to this process. On failure nothing is closed here, because the device record
    // is already in the device table and qx_rdma_xrc_clean_ctx releases it.
    xrc_dev->xrcd_fd = xrc_open_domain_file();
    if (xrc_dev->xrcd_fd < 0) {
        QX_LOG(QX_LOG_WARNING, "Couldn't create the file for the XRC Domain but not stopping %d\n",
               errno);
    }
    xrc_dev->xrcd = xrc_open_xrcd(xrc_dev->base.context, xrc_dev->xrcd_fd);
    if (xrc_dev->xrcd == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Couldn't Open the XRC Domain %d\n", errno);
        QX_LOG(QX_LOG_WARNING, "Failed to open xrcd.\n");
        return QX_E_OPEN_XRCD;
    }
    return 0;
}

}  // namespace

const qx_transport_t* get_rdma_xrc_transport() {
    return &kDescriptor;
}

// For the two queries by worker, `out` is also an input: its first two bytes name the device and
// domain, and the answer overwrites them, so the caller has to set them again before each call.
int xrc_query(qx_ctx_t*, int type, void* target, void* out) {
    if (target == nullptr || out == nullptr) {
        return QX_E_INVALID_PARAM;
    }
    switch (type) {
        case QX_XRC_QUERY_WORKER: {
            auto* srq = static_cast<qx_rdma_srq_channel_t*>(target);
            if (srq->base.kind != QX_CHANNEL_XRC_SRQ) {
                return QX_E_INVALID_PARAM;
            }
            *static_cast<uint16_t*>(out) = srq->worker;
            return 0;
        }
        case QX_XRC_QUERY_QPS: {
            auto* channel = static_cast<qx_rdma_xrc_channel_t*>(target);
            auto* qps = static_cast<qx_rdma_channel_qps_t*>(out);
            qps->count = 2;
            qps->qps[0] = channel->send_qp;
            qps->qps[1] = channel->recv_qp;
            return 0;
        }
        case QX_XRC_QUERY_FREE_WRS: {
            // Byte 0 the domain, byte 1 the device.
            const auto* index = static_cast<const uint8_t*>(out);
            qx_rdma_srq_channel_t* srq = nullptr;
            // The byte order is the reverse of QX_XRC_QUERY_RX_INFO's. Bytes {1, 2} mean domain 1
            // of device 2 here, slot 9, but device 1 and domain 2 there, slot 6.
            const int rc = QuerySrq(static_cast<qx_worker_t*>(target),
                                    index[1] * QX_XRC_DOMAINS + index[0], &srq);
            if (rc != 0) {
                return rc;
            }
            *static_cast<uint32_t*>(out) =
                srq->rx.pool != nullptr ? qx_wr_pool_count(srq->rx.pool) : 0;
            return 0;
        }
        case QX_XRC_QUERY_RX_INFO: {
            // Byte 0 the device, byte 1 the domain.
            const auto* index = static_cast<const uint8_t*>(out);
            qx_rdma_srq_channel_t* srq = nullptr;
            const int rc = QuerySrq(static_cast<qx_worker_t*>(target),
                                    index[0] * QX_XRC_DOMAINS + index[1], &srq);
            if (rc != 0) {
                return rc;
            }
            qx_rdma_rx_snapshot(srq->rx, static_cast<qx_rc_rx_snapshot_t*>(out));
            return 0;
        }
        case QX_XRC_QUERY_RX_BACK: {
            qx_ctx_t* ctx = get_qx_ctx();
            *static_cast<uint32_t*>(out) =
                ctx != nullptr && xrc_rx_all_returned(ctx, static_cast<qx_channel_t*>(target)) ? 1
                                                                                               : 0;
            return 0;
        }
        default:
            return QX_E_NOT_SUPPORTED;
    }
}

int qx_rdma_xrc_init_ctx(qx_ctx_t* ctx) {
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qx_dev_t& dev = ctx->devs[i];
        auto* xrc_dev = new (std::nothrow) qx_rdma_xrc_dev_t{};
        if (xrc_dev == nullptr) {
            QX_LOG(QX_LOG_ERROR, "Failed to allocate xrc device.\n");
            qx_rdma_xrc_clean_ctx(ctx);
            return QX_E_NO_MEM;
        }
        // Value-initialisation leaves 0, which is a valid descriptor. Without this line, a failure
        // before the domain file is opened would make qx_rdma_xrc_clean_ctx close descriptor 0 of
        // the process.
        xrc_dev->xrcd_fd = -1;
        // Entered in the table before the device is opened, since qx_rdma_xrc_clean_ctx finds what
        // it has to release through this pointer.
        dev.transport_dev[QX_TRANSPORT_TYPE_XRC] = xrc_dev;
        int rc = qx_rdma_open_ctx_dev(ctx, &dev, &xrc_dev->base);
        if (rc == 0) {
            rc = OpenDeviceDomain(xrc_dev);
        }
        if (rc != 0) {
            qx_rdma_xrc_clean_ctx(ctx);
            return rc;
        }
    }
    if (const int rc = rndv_init(&kRndvOps); rc != 0) {
        qx_rdma_xrc_clean_ctx(ctx);
        return rc;
    }
    // The hooks go in only once all devices and domains are open, because HookXrcWorkerInit
    // creates its SRQs from each device's PD and XRC domain.
    qx_hooks_register(kHooks, kHookCount);
    qx_rdma_health_check_init(ctx);
    return 0;
}

// Also the undo of a failed qx_rdma_xrc_init_ctx, so it can run with some devices lacking a record
// and before the hooks were registered. It does not free the workers' SRQs; HookXrcWorkerDestroy
// does that, and it has to come first, as closing an XRC domain can fail while SRQs still belong
// to it.
void qx_rdma_xrc_clean_ctx(qx_ctx_t* ctx) {
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qx_rdma_xrc_dev_t* xrc_dev = qx_xrc_dev(&ctx->devs[i]);
        if (xrc_dev == nullptr) {
            continue;
        }
        // The domain belongs to the device's verbs context, so it is closed before
        // qx_rdma_clean_dev takes the base part down.
        if (xrc_dev->xrcd != nullptr) {
            if (const int rc = qx_verbs()->close_xrcd(xrc_dev->xrcd); rc != 0) {
                QX_LOG(QX_LOG_WARNING, "Close xrcd failed, ret %d, errno %d", rc, rc);
            }
        }
        if (xrc_dev->xrcd_fd >= 0) {
            close(xrc_dev->xrcd_fd);
        }
        qx_rdma_clean_dev(ctx, &xrc_dev->base);
        delete xrc_dev;
        ctx->devs[i].transport_dev[QX_TRANSPORT_TYPE_XRC] = nullptr;
    }
    qx_hooks_deregister(kHooks, kHookCount);
    rndv_uninit(QX_TRANSPORT_TYPE_XRC);
    qx_rdma_health_check_clean(ctx);
}

uint32_t xrc_write_nego(void* out, const qx_xrc_nego_t& local, uint32_t mtu, const uint32_t* srqns,
                        uint32_t workers) {
    const uint32_t len = qx_xrc_nego_len(workers);
    auto* bytes = static_cast<uint8_t*>(out);
    // Clearing the whole record first gives the gap at 44 and the tail their zeros. With 2 workers
    // the length is 64: the SRQ numbers fill bytes 52 to 59, and 60 to 63 stay zero.
    std::memset(bytes, 0, len);
    std::memcpy(bytes, &local, sizeof(local));
    std::memcpy(bytes + kMtuOffset, &mtu, sizeof(mtu));
    std::memcpy(bytes + kWorkersOffset, &workers, sizeof(workers));
    std::memcpy(bytes + kSrqnOffset, srqns, 4 * workers);
    return len;
}

int xrc_read_nego(const void* body, uint32_t body_len, qx_xrc_peer_record_t* record) {
    const auto* bytes = static_cast<const uint8_t*>(body);
    uint32_t workers = 0;
    // Ensures that the worker count at bytes 48 to 51 lies inside the body before it is read.
    if (body_len < QX_XRC_NEGO_FIXED_LEN) {
        return -1;
    }
    std::memcpy(&workers, bytes + kWorkersOffset, sizeof(workers));
    // The limit has to be tested before the length. A count of 0x40000000 would make 4 x n wrap to
    // 0 in 32 bits, so the length test alone would pass for a 56-byte body. The limit also keeps
    // the copy below within record->srqn. A body longer than needed is accepted and its extra
    // bytes are ignored.
    if (workers > QX_XRC_MAX_WORKERS || body_len < qx_xrc_nego_len(workers)) {
        return -1;
    }
    std::memcpy(&record->nego, bytes, sizeof(record->nego));
    std::memcpy(&record->mtu, bytes + kMtuOffset, sizeof(record->mtu));
    record->workers = workers;
    std::memcpy(record->srqn, bytes + kSrqnOffset, 4 * workers);
    return 0;
}

int qx_xrc_set_domain_dir(const char* dir) {
    // An empty name is refused because the path built from it would be "/xrc_domain", in the root
    // directory. A refused call leaves the former setting in place.
    if (dir != nullptr && (dir[0] == '\0' || std::strlen(dir) > kMaxDirLen)) {
        QX_LOG(QX_LOG_ERROR, "xrc domain directory is empty or longer than %zu bytes.\n",
               kMaxDirLen);
        return QX_E_INVALID_PARAM;
    }
    std::lock_guard<std::mutex> guard(g_dir_mutex);
    g_domain_dir = dir != nullptr ? dir : QX_XRC_DOMAIN_DIR_DEFAULT;
    return 0;
}

int xrc_open_domain_file() {
    const std::string dir = DomainDir();
    // mkdir makes only the last component, so for the default directory "/run" must already exist.
    // EEXIST is the usual case after the first start.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // Logging may change errno, so the value is kept and put back for the caller, which
        // reports it.
        const int error = errno;
        QX_LOG(QX_LOG_WARNING, "xrc domain directory %s cannot be made, errno %d.\n", dir.c_str(),
               error);
        errno = error;
        return -1;
    }
    const std::string path = dir + "/" + QX_XRC_DOMAIN_FILE;
    // O_NOFOLLOW applies to the last component of the path only. There is no O_EXCL, so a later
    // process opens the file that the first one created, which is what lets them share a domain.
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0440);
    if (fd < 0) {
        const int error = errno;
        QX_LOG(QX_LOG_WARNING, "xrc domain file %s cannot be opened, errno %d.\n", path.c_str(),
               error);
        errno = error;
        return -1;
    }
    struct stat file {};
    int error = 0;
    // The checks look at the open descriptor and not at the path, so they describe the very file
    // that is returned, even if the name has been given to another one meanwhile.
    if (fstat(fd, &file) != 0) {
        error = errno;
    } else if (!S_ISREG(file.st_mode)) {
        // fstat succeeded in this branch and the next, so errno says nothing useful and the code
        // is chosen here.
        error = EINVAL;
    } else if (file.st_uid != geteuid()) {
        error = EPERM;
    }
    if (error != 0) {
        QX_LOG(QX_LOG_WARNING,
               "xrc domain file %s is not a regular file of this user (uid %u), errno %d.\n",
               path.c_str(), static_cast<unsigned>(geteuid()), error);
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

ibv_xrcd* xrc_open_xrcd(ibv_context* context, int fd) {
    ibv_xrcd_init_attr attr{};
    // Both fields have to be flagged, including when `fd` is -1.
    attr.comp_mask = IBV_XRCD_INIT_ATTR_FD | IBV_XRCD_INIT_ATTR_OFLAGS;
    attr.fd = fd;
    // With a file, O_CREAT makes the domain for the first opener and joins the existing one for
    // later openers, since O_EXCL is not set. With -1 there is nothing to join, so it is needed to
    // create the private domain.
    attr.oflags = O_CREAT;
    return qx_verbs()->open_xrcd(context, &attr);
}

}  // namespace zumet::vorn::network
