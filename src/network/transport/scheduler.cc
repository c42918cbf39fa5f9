// The seven scheduling policies: their tables, building and tearing down their groups and queues,
// the switches of the mixed policies and the poller statistics; see scheduler.h.
//
// Init builds, in this order, the common part (timer-token ring, worker records, the after-poller
// hook), then the part of each active transport: RC (receive-CQ rings, the workers' groups, one
// send and one receive CQ per device, worker and domain, the RC after-poller hook), XRC (the
// workers' groups with their own receive CQs, the send CQs), ovat TCP, POSIX TCP. A failure logs
// the step and its part and destroys what was built; destroy skips what is not there, so it also
// cleans up after a failed init.
#include "network/transport/scheduler.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "network/transport/context.h"
#include "network/transport/cq.h"
#include "network/transport/hooks.h"
#include "network/transport/net_log.h"

namespace zumet::vorn::network {

namespace {

// Counted in ring slots and multiplied by the worker number in BuildRdmaGroup, so the RC refill
// rings grow with the number of workers, while the XRC size below stays the same for any number.
constexpr uint32_t kRefillUnitPerWorker = QX_REFILL_UNIT;  // RC refill ring: 128 x workers
constexpr uint32_t kXrcRefillRing = QX_REFILL_UNIT;

// Registration and deregistration both get the address of this one object, so it needs static
// storage and must stay the same object from init to destroy.
constexpr qx_hook_t kAfterPollerHook{&qx_sched_after_poller_fn, QX_HOOK_POST_POLL, 0};
constexpr qx_hook_t kRcAfterPollerHook{&qx_sched_rc_distributed_after_poller_fn, QX_HOOK_POST_POLL,
                                       1};

// What differs between the RC and the XRC part: messages and a few sizes.
struct RdmaPart {
    // Also the index into ctx->transports and into the groups of each worker record.
    uint8_t type;
    // This line and `failed` are printed through "%s". The other messages are themselves the
    // format and take exactly one int: errno for no_group, the ring size for the two ring
    // messages, the poller's slot for no_poller. A changed text must keep that one conversion.
    const char* not_available;
    const char* failed;  // the part's line after a failed step
    const char* no_group;
    const char* no_tx_ring;
    const char* no_refill_ring;
    const char* no_poller;
};

constexpr RdmaPart kRcPart{QX_TRANSPORT_TYPE_RC,
                           "Rc transport not available.\n",
                           "sched rc distributed init failed.\n",
                           "Failed to allocate rc worker, errno %d.\n",
                           "Failed to allocate rc tx_cq ring for worker, num %d.\n",
                           "Failed to allocate rc channels ring, num %d.\n",
                           "Failed to init rc poller (type %d).\n"};
constexpr RdmaPart kXrcPart{QX_TRANSPORT_TYPE_XRC,
                            "xrc transport not available.\n",
                            "sched xrc failed.\n",
                            "Failed to allocate sched worker, errno %d.\n",
                            "Failed to allocate rc tx_cq ring for worker, num %d.\n",
                            "Failed to rte_ring for refill poller, num %d.\n",
                            "Failed to init poller (type %d).\n"};

// What differs between the ovat and the POSIX TCP part.
struct TcpPart {
    uint8_t type;
    // Copied into the part's context, where TcpNext compares it with the sequence number; a worker
    // gets null from this transport once seq reaches it.
    uint32_t seq_limit;
    const char* not_available;
    const char* failed;
    const char* no_ctx;
    const char* no_group;
    // A format with two int conversions, filled with the sequence limit and the device count in
    // that order.
    const char* started;
};

constexpr TcpPart kOvatPart{QX_TRANSPORT_TYPE_OVAT_TCP,
                            QX_SCHED_OVAT_SEQ_LIMIT,
                            "Ovat tcp transport not available.\n",
                            "sched oavt tcp init failed.\n",
                            "Failed to allocate rc scheduler, errno %d.\n",
                            "Failed to allocate ovat tcp worker, errno %d.\n",
                            "Ovat tcp Scheduler seq limit %d, ib dev num %d\n"};
constexpr TcpPart kPosixPart{QX_TRANSPORT_TYPE_POSIX_TCP,
                             QX_SCHED_POSIX_SEQ_LIMIT,
                             "Posix tcp transport not available.\n",
                             "sched posix tcp init failed.\n",
                             "Failed to allocate posix tcp scheduler, errno %d.\n",
                             "Failed to allocate posix tcp worker, errno %d.\n",
                             "Posix tcp Scheduler seq limit %d, ib dev num %d\n"};

// Only init asks this. Destroy goes by which parts exist, so a mask changed after init does not
// keep a part from being torn down.
bool Active(const qx_ctx_t* ctx, uint8_t type) {
    return (ctx->transport_mask & qx_transport_bit(type)) != 0;
}

// A device of type 0 counts as an RDMA device. CreateDevCqs and CreateOwnRxCqs pick devices by the
// same test, and CreateDevCqs sizes its array from this count, so the three tests must change
// together. Devices of types 0, 1, 0 give 2.
uint32_t RdmaDeviceCount(const qx_ctx_t* ctx) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        count += ctx->devs[i].type == 0 ? 1 : 0;
    }
    return count;
}

// The transport's poller set when it is in the context and can be scheduled, else NULL (logged
// with the part's line).
const qx_transport_pollers_t* PollersOf(qx_ctx_t* ctx, uint8_t type, uint8_t needed,
                                        const char* not_available) {
    const qx_transport_pollers_t* set = qx_transport_pollers(type);
    // The RDMA parts pass QX_RDMA_POLLER_NUM as `needed` because BuildRdmaGroup fills fixed slots
    // by index; TCP needs just one poller. The upper bound matters as well: RdmaNext copies a
    // group's pollers into a stack array of QX_MAX_TRANSPORT_POLLERS entries.
    if (ctx->transports[type] == nullptr || set == nullptr || set->count < needed ||
        set->count > QX_MAX_TRANSPORT_POLLERS) {
        QX_LOG(QX_LOG_ERROR, "%s", not_available);
        return nullptr;
    }
    return set;
}

// ---- Common part ----

int CommonInit(qx_ctx_t* ctx) {
    if (ctx->sched_ctx != nullptr) {
        QX_LOG(QX_LOG_ERROR, "xrc scheduler already initialized.\n");
        return QX_E_INIT_TWICE;
    }
    // Entered in the context before anything else is built, so that qx_sched_destroy can find and
    // free whatever exists when a later step fails.
    ctx->sched_ctx = new (std::nothrow) qx_sched_ctx_t{};
    if (ctx->sched_ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to allocate scheduler ctx.\n");
        return QX_E_NO_MEM;
    }
    qx_sched_ctx_t* sched = ctx->sched_ctx;
    // A single token circulates, so at most one worker at a time holds it and runs its timer
    // poller.
    sched->timer_ring = qx_ring_create(1);
    if (sched->timer_ring == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to allocate timer ring.\n");
        return QX_E_CREATE_RING;
    }
    // The context's clock is itself the token, so ctx->clock must be set before init. It must not
    // be replaced while the scheduler lives either: under the XRC rules TakeTimerToken aborts when
    // the token it dequeues differs from ctx->clock.
    if (qx_ring_enqueue(sched->timer_ring, ctx->clock) != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to enqueue timer ring.\n");
        return QX_E_NOT_INIT;
    }
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        qx_worker_t& worker = ctx->workers[w];
        if (worker.sched != nullptr) {
            QX_LOG(QX_LOG_ERROR, "sched worker already initialized.\n");
            return QX_E_INIT_TWICE;
        }
        worker.sched = new (std::nothrow) qx_sched_worker_t{};
        if (worker.sched == nullptr) {
            QX_LOG(QX_LOG_ERROR, "Failed to allocate sched worker, errno %d.\n", errno);
            return QX_E_NO_MEM;
        }
        // MixedNext calls this through the record, on the worker's own thread at sequence 0, when
        // a reload has been requested.
        worker.sched->reload = &qx_sched_reload_poller;
    }
    const int rc = qx_hooks_register(&kAfterPollerHook, 1);
    if (rc != 0) {
        return rc;
    }
    // Set only once registration has succeeded, so CommonDestroy does not deregister a hook that
    // init never got to.
    sched->hook_registered = true;
    return 0;
}

// Runs after the transport parts are gone, because FreeGroup reaches the groups through the worker
// records deleted here. The hook goes first since it reads the timer ring through ctx->sched_ctx,
// which is freed at the end.
void CommonDestroy(qx_ctx_t* ctx) {
    qx_sched_ctx_t* sched = ctx->sched_ctx;
    if (sched->hook_registered) {
        qx_hooks_deregister(&kAfterPollerHook, 1);
    }
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        delete ctx->workers[w].sched;
        ctx->workers[w].sched = nullptr;
    }
    qx_ring_free(sched->timer_ring);
    delete sched;
    ctx->sched_ctx = nullptr;
}

// ---- Groups ----

void FreeGroup(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t type) {
    // Null both when the worker has no record and when it has no group of this type, which happens
    // after an init that stopped part way through the workers.
    qx_poller_group_t* group = qx_sched_group(worker, type);
    if (group == nullptr) {
        return;
    }
    const qx_transport_t* transport = ctx->transports[type];
    // Walks every possible domain and not just domain_num. Slots that were never built are passed
    // on as null, so qx_ring_free has to accept null.
    for (uint32_t d = 0; d < QX_MAX_DOMAIN_NUM; ++d) {
        qx_ring_free(group->tx_cq_rings[d]);
        qx_ring_free(group->refill.rings[d]);
        // XRC receive CQs belong to the worker's group; RC ones only pass through it.
        if (type == QX_TRANSPORT_TYPE_XRC && transport != nullptr &&
            transport->destroy_rx_cq != nullptr) {
            // The count rises by one with each CQ created, so after a failed CreateOwnRxCqs this
            // destroys just the ones that were made.
            for (uint32_t i = 0; i < group->rx_cqs[d].count; ++i) {
                transport->destroy_rx_cq(group->rx_cqs[d].cqs[i]);
            }
        }
    }
    // Only BuildRdmaGroup initializes this lock, so a TCP group has none to destroy.
    if (type == QX_TRANSPORT_TYPE_RC || type == QX_TRANSPORT_TYPE_XRC) {
        pthread_spin_destroy(&group->refill.lock);
    }
    delete group;
    // With the slot cleared, qx_sched_group reports the transport as absent again.
    worker->sched->groups[type] = nullptr;
}

// A group of `set`'s pollers for `worker`, entered in its record; NULL without memory.
qx_poller_group_t* NewGroup(qx_worker_t* worker, uint8_t type, const qx_transport_pollers_t* set) {
    // The new group is not switched on here. The enabled flag is set by SwitchPollers, and until
    // then a mixed policy does not hand out its pollers; the single-transport policies do not look
    // at the flag.
    auto* group = new (std::nothrow) qx_poller_group_t{};
    if (group == nullptr) {
        return nullptr;
    }
    group->count = set->count;
    for (uint32_t i = 0; i < set->count; ++i) {
        // Only the function is set. BuildRdmaGroup adds arguments and roles for the RDMA slots,
        // while TCP pollers run with what the new group gave them.
        group->pollers[i].fn = set->fn[i];
    }
    // The group is entered before it is complete, so that a failure later in BuildRdmaGroup leaves
    // it where FreeGroup will find it.
    worker->sched->groups[type] = group;
    return group;
}

// The XRC receive-CQ poller's own CQs: one per domain and RDMA device.
int CreateOwnRxCqs(qx_ctx_t* ctx, qx_poller_group_t* group) {
    const qx_transport_t* transport = ctx->transports[QX_TRANSPORT_TYPE_XRC];
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        for (uint32_t i = 0; i < ctx->dev_num; ++i) {
            if (ctx->devs[i].type != 0) {
                continue;
            }
            qx_cq_t* cq = transport->create_rx_cq != nullptr
                              ? transport->create_rx_cq(ctx, &ctx->devs[i])
                              : nullptr;
            // A transport without a create_rx_cq function ends up here too and is treated like a
            // failed creation.
            if (cq == nullptr) {
                QX_LOG(QX_LOG_ERROR, "Failed to create rx_cq.\n");
                return QX_E_CREATE_CQ;
            }
            cq->domain = static_cast<uint16_t>(d);
            qx_rx_cq_list_t& list = group->rx_cqs[d];
            list.cqs[list.count++] = cq;
        }
    }
    return 0;
}

// Builds one worker's group and returns at the first failure without undoing anything;
// qx_sched_init then destroys the partly built group. RC and XRC differ here in the refill ring
// size and in where the receive CQs come from.
int BuildRdmaGroup(qx_ctx_t* ctx, qx_worker_t* worker, const RdmaPart& part,
                   const qx_transport_pollers_t* set, uint32_t dev_num) {
    qx_poller_group_t* group = NewGroup(worker, part.type, set);
    if (group == nullptr) {
        QX_LOG(QX_LOG_ERROR, part.no_group, errno);
        return QX_E_NO_MEM;
    }
    const bool rc = part.type == QX_TRANSPORT_TYPE_RC;
    // Enough for every send CQ of one domain, as CreateDevCqs makes one per worker and device
    // there. With 4 workers and 2 RDMA devices that is 8, so one worker's ring could hold them
    // all.
    const uint32_t tx_ring = ctx->worker_num * dev_num;
    const uint32_t refill_ring = rc ? kRefillUnitPerWorker * ctx->worker_num : kXrcRefillRing;
    // Must come before the first return below, since FreeGroup destroys the lock of every RC or
    // XRC group it finds.
    pthread_spin_init(&group->refill.lock, PTHREAD_PROCESS_PRIVATE);
    group->refill.slowpath = set->refill_slowpath;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        group->tx_cq_rings[d] = qx_ring_create(tx_ring);
        if (group->tx_cq_rings[d] == nullptr) {
            QX_LOG(QX_LOG_ERROR, part.no_tx_ring, static_cast<int>(tx_ring));
            return QX_E_CREATE_RING;
        }
        group->refill.rings[d] = qx_ring_create(refill_ring);
        if (group->refill.rings[d] == nullptr) {
            QX_LOG(QX_LOG_ERROR, part.no_refill_ring, static_cast<int>(refill_ring));
            // A missing refill ring is reported twice, as the ring and as the poller that depends
            // on it, and the caller gets the poller error.
            QX_LOG(QX_LOG_ERROR, part.no_poller, QX_RDMA_POLLER_REFILL);
            return QX_E_POLLER_INIT;
        }
    }
    qx_poller_t* pollers = group->pollers;
    // The arguments point into the group itself or at the worker, so the group must stay at its
    // address for as long as its pollers can run.
    pollers[QX_RDMA_POLLER_REFILL].arg = &group->refill;
    // The whole array is passed, one ring per domain, and not the ring of a single domain.
    pollers[QX_RDMA_POLLER_TX_CQ].arg = group->tx_cq_rings;
    pollers[QX_RDMA_POLLER_TX_DONE].arg = worker;
    // Also an array indexed by domain. BorrowRxCqs and the RC after-poller hook cast this argument
    // back to qx_rx_cq_list_t and pick the entry of the current domain, so its type must match
    // theirs.
    pollers[QX_RDMA_POLLER_RX_CQ].arg = group->rx_cqs;
    pollers[QX_RDMA_POLLER_RX_DONE].arg = worker;
    // No argument is set: TakeTimerToken stores the token there for one run, and
    // qx_sched_after_poller_fn returns it to the ring and clears the argument.
    pollers[QX_RDMA_POLLER_TIMER].role = QX_POLLER_TIMER;
    if (rc) {
        // This role makes TakeTurn fill the list before a run and the RC hook empty it afterwards.
        // The XRC poller must not get it, because its list holds the worker's own CQs and has to
        // stay filled.
        pollers[QX_RDMA_POLLER_RX_CQ].role = QX_POLLER_RX_CQ;  // borrows CQs each pass
        return 0;
    }
    if (CreateOwnRxCqs(ctx, group) != 0) {
        QX_LOG(QX_LOG_ERROR, part.no_poller, QX_RDMA_POLLER_RX_CQ);
        return QX_E_POLLER_INIT;
    }
    return 0;
}

// ---- CQ sets ----

using CreateCqFn = qx_cq_t* (*)(qx_ctx_t* ctx, qx_dev_t* device);
using DestroyCqFn = void (*)(qx_cq_t* cq);

// One CQ per worker and domain of every RDMA device (worker-major), stamped with its domain.
int CreateDevCqs(qx_ctx_t* ctx, CreateCqFn create, uint32_t dev_num, qx_dev_cqs_t** out,
                 const char* no_sets, const char* no_cqs, const char* not_created) {
    *out =
        static_cast<qx_dev_cqs_t*>(std::calloc(dev_num == 0 ? 1 : dev_num, sizeof(qx_dev_cqs_t)));
    // With no RDMA device one entry is still requested, because calloc of zero bytes may return
    // null and would be taken here for lack of memory. The array is stored through `out` at once,
    // so a later failure leaves it within reach of RdmaDestroy.
    if (*out == nullptr) {
        QX_LOG(QX_LOG_ERROR, no_sets, errno);
        return QX_E_NO_MEM;
    }
    const uint32_t per_dev = ctx->worker_num * ctx->domain_num;
    // Counts RDMA devices separately from i, since other devices are skipped. For types 0, 1, 0
    // the devices 0 and 2 fill sets 0 and 1, so dev_num must come from RdmaDeviceCount.
    uint32_t set = 0;
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        if (ctx->devs[i].type != 0) {
            continue;
        }
        qx_dev_cqs_t& cqs = (*out)[set++];
        cqs.dev = &ctx->devs[i];
        cqs.cqs = static_cast<qx_cq_t**>(std::calloc(per_dev, sizeof(qx_cq_t*)));
        if (cqs.cqs == nullptr) {
            QX_LOG(QX_LOG_ERROR, no_cqs, errno);
            return QX_E_NO_MEM;
        }
        // The CQ of worker w and domain d lands at w * domain_num + d: with 4 domains, worker 2
        // and domain 1 use index 9.
        for (uint32_t w = 0; w < ctx->worker_num; ++w) {
            for (uint32_t d = 0; d < ctx->domain_num; ++d) {
                qx_cq_t* cq = create != nullptr ? create(ctx, cqs.dev) : nullptr;
                if (cq == nullptr) {
                    QX_LOG(QX_LOG_ERROR, "%s", not_created);
                    return QX_E_CREATE_CQ;
                }
                // For RC receive CQs RcInit uses this stamp to choose the ring the CQ goes into.
                cq->domain = static_cast<uint16_t>(d);
                // Raised only after a successful creation, so DestroyDevCqs never reads a slot
                // that was not filled.
                cqs.cqs[cqs.count++] = cq;
            }
        }
    }
    return 0;
}

// Must get the dev_num the array was created with. Sets that a failed creation did not reach are
// still zero from calloc: their count of 0 skips the inner loop, and freeing their null array does
// nothing.
void DestroyDevCqs(qx_dev_cqs_t* sets, uint32_t dev_num, DestroyCqFn destroy) {
    if (sets == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < dev_num; ++i) {
        for (uint32_t c = 0; c < sets[i].count; ++c) {
            if (destroy != nullptr) {
                destroy(sets[i].cqs[c]);
            }
        }
        std::free(sets[i].cqs);
    }
    std::free(sets);
}

// ---- RDMA parts ----

int RcInit(qx_ctx_t* ctx) {
    const qx_transport_pollers_t* set =
        PollersOf(ctx, QX_TRANSPORT_TYPE_RC, QX_RDMA_POLLER_NUM, kRcPart.not_available);
    if (set == nullptr) {
        return QX_E_TRANSPORT;
    }
    auto* rc = new (std::nothrow) qx_sched_rdma_ctx_t{};
    if (rc == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Scheduler rc distributed init failed.\n");
        return QX_E_NO_MEM;
    }
    // Stored before any further step, as RdmaDestroy does nothing for a part it finds null. The
    // device count follows right away because DestroyDevCqs walks the sets by it.
    ctx->sched_ctx->rc = rc;
    rc->dev_num = RdmaDeviceCount(ctx);
    rc->seq_limit = QX_SCHED_RDMA_SEQ_LIMIT;
    QX_LOG(QX_LOG_INFO, "Scheduler seq limit %d, ib dev num %d\n", rc->seq_limit, rc->dev_num);
    // Exactly the number of receive CQs made per domain. With 4 workers and 2 RDMA devices each
    // domain ring gets 8; BorrowRxCqs takes at most one per device, here 2, so all 4 workers can
    // hold CQs of one domain at once.
    const uint32_t ring = ctx->worker_num * rc->dev_num;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        rc->rx_cq_rings[d] = qx_ring_create(ring);
        if (rc->rx_cq_rings[d] == nullptr) {
            QX_LOG(QX_LOG_ERROR, "Failed to allocate rc rx_cq ring, num %d.\n",
                   static_cast<int>(ring));
            return QX_E_CREATE_RING;
        }
    }
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        const int result = BuildRdmaGroup(ctx, &ctx->workers[w], kRcPart, set, rc->dev_num);
        if (result != 0) {
            return result;
        }
    }
    const qx_transport_t* transport = ctx->transports[QX_TRANSPORT_TYPE_RC];
    int result =
        CreateDevCqs(ctx, transport->create_tx_cq, rc->dev_num, &rc->tx_cqs,
                     "Failed to allocate dev rc tx_cqs, errno %d.\n",
                     "Failed to allocate rc tx_cqs, errno %d.\n", "Failed to create dev tx_cq.\n");
    if (result == 0) {
        result = CreateDevCqs(ctx, transport->create_rx_cq, rc->dev_num, &rc->rx_cqs,
                              "Failed to allocate dev rc rx_cqs, errno %d.\n",
                              "Failed to allocate rc rx cqs, domain num %d.\n",
                              "Failed to create dev rx_cq.\n");
    }
    if (result != 0) {
        return result;
    }
    // The rings only lend the CQs out. rc->rx_cqs keeps every pointer and is what DestroyDevCqs
    // goes by, so a CQ that is out with a worker at that time is still destroyed, and only once.
    for (uint32_t i = 0; i < rc->dev_num; ++i) {
        for (uint32_t c = 0; c < rc->rx_cqs[i].count; ++c) {
            qx_cq_t* cq = rc->rx_cqs[i].cqs[c];
            if (qx_ring_enqueue(rc->rx_cq_rings[cq->domain], cq) != 0) {
                QX_LOG(QX_LOG_ERROR,
                       "rx cq %p failed to attach to rx_cq_ring, num %d, domain id %d.\n",
                       static_cast<void*>(cq), static_cast<int>(ring), cq->domain);
            }
        }
    }
    // Comes last, when the rings the hook returns CQs to exist and are filled. The flag below then
    // tells RdmaDestroy that there is a hook to remove.
    result = qx_hooks_register(&kRcAfterPollerHook, 1);
    if (result != 0) {
        return result;
    }
    ctx->sched_ctx->rc_hook_registered = true;
    return 0;
}

int XrcInit(qx_ctx_t* ctx) {
    const qx_transport_pollers_t* set =
        PollersOf(ctx, QX_TRANSPORT_TYPE_XRC, QX_RDMA_POLLER_NUM, kXrcPart.not_available);
    if (set == nullptr) {
        return QX_E_TRANSPORT;
    }
    auto* xrc = new (std::nothrow) qx_sched_rdma_ctx_t{};
    if (xrc == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to allocate xrc sched ctx, errno %d.\n", errno);
        return QX_E_NO_MEM;
    }
    ctx->sched_ctx->xrc = xrc;
    xrc->dev_num = RdmaDeviceCount(ctx);
    xrc->seq_limit = QX_SCHED_RDMA_SEQ_LIMIT;
    QX_LOG(QX_LOG_INFO, "Scheduler ib dev num %d seq limit %d.\n", xrc->dev_num, xrc->seq_limit);
    // Each group also creates its worker's receive CQs here, unlike RC, where they come from the
    // part.
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        const int result = BuildRdmaGroup(ctx, &ctx->workers[w], kXrcPart, set, xrc->dev_num);
        if (result != 0) {
            return result;
        }
    }
    // Only send CQs are kept in the part. Its rx_cqs stays null, so the second DestroyDevCqs call
    // in RdmaDestroy returns at once for XRC.
    return CreateDevCqs(ctx, ctx->transports[QX_TRANSPORT_TYPE_XRC]->create_tx_cq, xrc->dev_num,
                        &xrc->tx_cqs, "Failed to allocate dev tx_cqs, errno %d.\n",
                        "Failed to allocate tx_cqs.\n", "Failed to create dev tx_cq.\n");
}

void RdmaDestroy(qx_ctx_t* ctx, uint8_t type) {
    qx_sched_ctx_t* sched = ctx->sched_ctx;
    // A reference to the context's own field, so the assignment at the end clears it there and a
    // second call finds null and returns.
    qx_sched_rdma_ctx_t*& part = type == QX_TRANSPORT_TYPE_RC ? sched->rc : sched->xrc;
    if (part == nullptr) {
        return;
    }
    // For XRC this also destroys the receive CQs, which the groups own. RC groups merely drop
    // their lists, and the CQs follow through part->rx_cqs.
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        FreeGroup(ctx, &ctx->workers[w], type);
    }
    const qx_transport_t* transport = ctx->transports[type];
    DestroyDevCqs(part->tx_cqs, part->dev_num,
                  transport != nullptr ? transport->destroy_tx_cq : nullptr);
    DestroyDevCqs(part->rx_cqs, part->dev_num,
                  transport != nullptr ? transport->destroy_rx_cq : nullptr);
    for (qx_ring_t* ring : part->rx_cq_rings) {
        qx_ring_free(ring);
    }
    if (type == QX_TRANSPORT_TYPE_RC && sched->rc_hook_registered) {
        qx_hooks_deregister(&kRcAfterPollerHook, 1);
        // Cleared because sched_ctx outlives this part until CommonDestroy.
        sched->rc_hook_registered = false;
    }
    delete part;
    part = nullptr;
}

// ---- TCP parts ----

int TcpInit(qx_ctx_t* ctx, const TcpPart& part) {
    const qx_transport_pollers_t* set = PollersOf(ctx, part.type, 1, part.not_available);
    if (set == nullptr) {
        return QX_E_TRANSPORT;
    }
    auto* tcp = new (std::nothrow) qx_sched_tcp_ctx_t{};
    if (tcp == nullptr) {
        QX_LOG(QX_LOG_ERROR, part.no_ctx, errno);
        return QX_E_NO_MEM;
    }
    (part.type == QX_TRANSPORT_TYPE_OVAT_TCP ? ctx->sched_ctx->ovat : ctx->sched_ctx->posix) = tcp;
    // Counts all devices, not just the RDMA ones as in RcInit and XrcInit.
    tcp->dev_num = ctx->dev_num;
    tcp->seq_limit = part.seq_limit;
    QX_LOG(QX_LOG_INFO, part.started, tcp->seq_limit, tcp->dev_num);
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        if (NewGroup(&ctx->workers[w], part.type, set) == nullptr) {
            QX_LOG(QX_LOG_ERROR, part.no_group, errno);
            return QX_E_NO_MEM;
        }
    }
    return 0;
}

void TcpDestroy(qx_ctx_t* ctx, uint8_t type) {
    qx_sched_tcp_ctx_t*& part =
        type == QX_TRANSPORT_TYPE_OVAT_TCP ? ctx->sched_ctx->ovat : ctx->sched_ctx->posix;
    if (part == nullptr) {
        return;
    }
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        FreeGroup(ctx, &ctx->workers[w], type);
    }
    delete part;
    part = nullptr;
}

// ---- init, destroy, switches, statistics ----

void qx_sched_destroy(qx_ctx_t* ctx) {
    // Also reached when the scheduler context itself could not be allocated. Otherwise polling
    // must have stopped before this call: the workers' active lists point into the groups freed
    // below, and no lock guards them.
    if (ctx->sched_ctx == nullptr) {
        return;
    }
    RdmaDestroy(ctx, QX_TRANSPORT_TYPE_RC);
    RdmaDestroy(ctx, QX_TRANSPORT_TYPE_XRC);
    TcpDestroy(ctx, QX_TRANSPORT_TYPE_OVAT_TCP);
    TcpDestroy(ctx, QX_TRANSPORT_TYPE_POSIX_TCP);
    // Must stay last, since the calls above read both sched_ctx and the worker records that it
    // deletes.
    CommonDestroy(ctx);
}

// Builds the common part and then each transport named in the mask, so the choice of policy has no
// influence on what is built. Each step runs only while rc is 0 and then sets `failed`, which
// therefore names the step that broke: if RC fails with POSIX TCP also active, the loop is skipped
// and RC's line is logged.
int qx_sched_init(qx_ctx_t* ctx) {
    int rc = CommonInit(ctx);
    const char* failed = "sched common init failed.\n";
    if (rc == 0 && Active(ctx, QX_TRANSPORT_TYPE_RC)) {
        rc = RcInit(ctx);
        failed = kRcPart.failed;
    }
    if (rc == 0 && Active(ctx, QX_TRANSPORT_TYPE_XRC)) {
        rc = XrcInit(ctx);
        failed = kXrcPart.failed;
    }
    for (const TcpPart* part : {&kOvatPart, &kPosixPart}) {
        if (rc == 0 && Active(ctx, part->type)) {
            rc = TcpInit(ctx, *part);
            failed = part->failed;
        }
    }
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "%s", failed);
        qx_sched_destroy(ctx);
    }
    return rc;
}

// Changes flags and asks for a reload, but leaves the active lists alone, as each belongs to its
// worker. The call returns before the workers have acted on it. An unknown type or a transport
// without a group still gives 0.
int SwitchPollers(qx_ctx_t* ctx, uint8_t type, bool on) {
    if (type >= QX_TRANSPORT_TYPE_NUM) {
        return 0;
    }
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        qx_sched_worker_t* sched = ctx->workers[w].sched;
        if (sched == nullptr) {
            continue;
        }
        if (qx_poller_group_t* group = sched->groups[type]; group != nullptr) {
            if (on) {
                group->flags.fetch_or(QX_POLLER_GROUP_ENABLED, std::memory_order_release);
            } else {
                group->flags.fetch_and(static_cast<uint16_t>(~QX_POLLER_GROUP_ENABLED),
                                       std::memory_order_release);
            }
        }
        // Raised after the flag with release order, so a worker that sees the new count through
        // the acquire load in MixedNext also sees the flag. Requests are counted, not merged:
        // after two of them the worker reloads in two successive passes, one for each.
        sched->reload_requests.fetch_add(1, std::memory_order_release);
    }
    return 0;
}

int qx_sched_enable_pollers(qx_ctx_t* ctx, uint8_t type) {
    return SwitchPollers(ctx, type, true);
}

int qx_sched_disable_pollers(qx_ctx_t* ctx, uint8_t type) {
    return SwitchPollers(ctx, type, false);
}

// Writes a table per existing group and returns the number of characters written. It returns 0
// when poller timing is off or there is no buffer, and len when the text was cut short.
int qx_sched_query_poller_stats(qx_ctx_t* ctx, qx_worker_t* worker, char* buf, int len) {
    if ((ctx->runtime_flags.load(std::memory_order_relaxed) & QX_RUNTIME_POLLER_TIMING) == 0 ||
        len <= 0 || buf == nullptr) {
        return 0;
    }
    // Indexed by transport type, so the order must follow the QX_TRANSPORT_TYPE values.
    static constexpr const char* kNames[QX_TRANSPORT_TYPE_NUM] = {"RC", "XRC", "OVAT", "POSIX"};
    int written = 0;
    // Appends one line; false once the next line would not start inside the buffer.
    auto line = [&](const char* fmt, auto... args) {
        // `written` does not exceed len, and reaching len means the buffer is full.
        if (written >= len) {
            return false;
        }
        const int n =
            std::snprintf(buf + written, static_cast<size_t>(len - written), fmt, args...);
        // snprintf returns the length the full line would need. With len 100, 90 written and a
        // line of 25, only 10 bytes are left, so `written` becomes 100 and the next call returns
        // false. A length equal to the rest is cut too, as the terminating zero needs a byte. A
        // negative result adds nothing.
        written = n < 0 ? written : (n >= len - written ? len : written + n);
        return true;
    };
    for (int type = 0; type < QX_TRANSPORT_TYPE_NUM; ++type) {
        const qx_poller_group_t* group = qx_sched_group(worker, type);
        if (group == nullptr) {
            continue;
        }
        if (!line("--%s pollers stat--\n", kNames[type]) ||
            !line("%-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t\n",
                  "poller id", "total cnt", "average", "max", "50-100", "100-200", "200-1000",
                  "1000-10000", ">10000")) {
            return len;
        }
        for (int i = 0; i < group->count; ++i) {
            const qx_poller_t& p = group->pollers[i];
            // The casts make the arguments match %llu on platforms where uint64_t is another type.
            const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
            // The average is a whole number, so 1000 ns over 3 runs prints 333; a poller that has
            // not run yet prints 0 instead of dividing by zero.
            if (!line("%-20d\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t "
                      "%-20llu\t %-20llu\t\n",
                      i, u(p.runs), u(p.runs != 0 ? p.total_ns / p.runs : 0), u(p.max_ns),
                      u(p.buckets[0]), u(p.buckets[1]), u(p.buckets[2]), u(p.buckets[3]),
                      u(p.buckets[4]))) {
                return len;
            }
        }
    }
    return written;
}

// Fills in what depends on RC or XRC; WithCommon adds the rest.
constexpr qx_sched_policy_t RdmaPolicy(uint8_t type, bool rc, bool mixed) {
    qx_sched_policy_t policy{};
    policy.type = type;
    policy.attach_txq =
        rc ? &qx_sched_attach_rc_distributed_txq_by_average : &qx_sched_attach_xrc_txq_by_average;
    policy.detach_txq = &qx_sched_detach_txq;
    policy.reattach_txq = rc ? &qx_sched_reattach_rc_distributed_txq : &qx_sched_reattach_xrc_txq;
    policy.attach_rxq =
        rc ? &qx_sched_attach_rc_distributed_rxq_by_average : &qx_sched_attach_xrc_rxq;
    policy.detach_rxq = &qx_sched_detach_rxq;
    policy.attach_refill =
        rc ? &qx_sched_attach_rc_distributed_refill_by_average : &qx_sched_attach_xrc_refill;
    policy.detach_refill = &qx_sched_detach_refill;
    // XRC has no such function, so a caller must test this entry for null before using it.
    policy.reattach_refill = rc ? &qx_sched_reattach_rc_distributed_refill : nullptr;
    // Only the mixed policies choose pollers from the active list that these switches rebuild, so
    // the others get no switches.
    if (mixed) {
        policy.enable_pollers = &qx_sched_enable_pollers;
        policy.disable_pollers = &qx_sched_disable_pollers;
    }
    return policy;
}

// Sets none of the queue attach and detach entries.
constexpr qx_sched_policy_t TcpPolicy(uint8_t type, bool mixed) {
    qx_sched_policy_t policy{};
    policy.type = type;
    if (mixed) {
        policy.enable_pollers = &qx_sched_enable_pollers;
        policy.disable_pollers = &qx_sched_disable_pollers;
    }
    return policy;
}

// Takes the policy by value and returns the completed copy, which lets the table below be built at
// compile time.
constexpr qx_sched_policy_t WithCommon(qx_sched_policy_t policy,
                                       qx_poller_t* (*next)(qx_ctx_t*, qx_worker_t*, uint8_t,
                                                            uint32_t)) {
    policy.next_poller = next;
    policy.query_stats = &qx_sched_query_poller_stats;
    policy.init = &qx_sched_init;
    policy.destroy = &qx_sched_destroy;
    return policy;
}

// get_sched_policy indexes this table by type, so the entries must stand in the order of the
// QX_SCHED values. The type passed to each entry does not place it.
constexpr qx_sched_policy_t kPolicies[QX_SCHED_TYPE_NUM] = {
    WithCommon(RdmaPolicy(QX_SCHED_XRC, false, false), &qx_sched_xrc_next_poller_for_worker),
    WithCommon(RdmaPolicy(QX_SCHED_RC_DISTRIBUTED, true, false),
               &qx_sched_rc_distributed_next_poller_for_worker),
    WithCommon(TcpPolicy(QX_SCHED_OVAT_TCP, false), &qx_sched_ovat_tcp_next_poller_for_worker),
    WithCommon(TcpPolicy(QX_SCHED_POSIX_TCP, false), &qx_sched_posix_tcp_next_poller_for_worker),
    WithCommon(RdmaPolicy(QX_SCHED_XRC_TCP, false, true), &qx_sched_xrc_tcp_next_poller_for_worker),
    WithCommon(RdmaPolicy(QX_SCHED_RC_DISTRIBUTED_TCP, true, true),
               &qx_sched_rc_distributed_tcp_next_poller_for_worker),
    WithCommon(TcpPolicy(QX_SCHED_TCP, true), &qx_sched_tcp_next_poller_for_worker),
};

}  // namespace

// Does not check transport_type, which must be below QX_TRANSPORT_TYPE_NUM. Null covers both a
// worker without a record and a transport without a group.
qx_poller_group_t* qx_sched_group(const qx_worker_t* worker, int transport_type) {
    return worker->sched != nullptr ? worker->sched->groups[transport_type] : nullptr;
}

// Rebuilds the list from nothing, without a lock, so only the owning worker may call it while
// polling. MixedNext does so at sequence 0, which keeps the list unchanged for the rest of the
// pass.
void qx_sched_reload_poller(qx_ctx_t* ctx, qx_worker_t* worker) {
    (void)ctx;
    qx_sched_worker_t* sched = worker->sched;
    sched->active_count = 0;
    sched->active_cursor = 0;
    // Enabled groups are appended in order of transport type. If one with 6 pollers and one with 1
    // are enabled, active_count is 7, and MixedNext ends the pass at sequence 7.
    for (int type = 0; type < QX_TRANSPORT_TYPE_NUM; ++type) {
        qx_poller_group_t* group = sched->groups[type];
        if (group == nullptr ||
            (group->flags.load(std::memory_order_acquire) & QX_POLLER_GROUP_ENABLED) == 0) {
            continue;
        }
        for (uint32_t i = 0; i < group->count && sched->active_count < QX_SCHED_MAX_ACTIVE; ++i) {
            sched->active[sched->active_count++] = &group->pollers[i];
        }
        QX_LOG(QX_LOG_INFO, "worker %d reload transport type %d poller.\n", worker->id, type);
    }
    QX_LOG(QX_LOG_INFO, "worker %d active pollers num %d.\n", worker->id,
           static_cast<int>(sched->active_count));
}

// The result points into the static table and must not be freed. The -1 that
// qx_sched_type_for_mask gives for an unusable mask is rejected here with null, as is a table
// entry without an init function.
const qx_sched_policy_t* get_sched_policy(int type) {
    if (type < 0 || type >= QX_SCHED_TYPE_NUM || kPolicies[type].init == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Schedule type %d is invaild.\n", type);
        return nullptr;
    }
    return &kPolicies[type];
}

int qx_sched_type_for_mask(unsigned mask) {
    constexpr unsigned kRdma = QX_TRANSPORT_RDMA_RC | QX_TRANSPORT_RDMA_XRC;
    constexpr unsigned kTcp = QX_TRANSPORT_OVAT_TCP | QX_TRANSPORT_POSIX_TCP;
    // Rejects unknown bits as well as RC and XRC together. The comparison finds unknown bits only
    // as long as the four transport bits are the lowest ones in the mask.
    if (mask > (kRdma | kTcp) || (mask & kRdma) == kRdma) {
        return -1;
    }
    const unsigned rdma = mask & kRdma;
    const unsigned tcp = mask & kTcp;
    if (rdma == QX_TRANSPORT_RDMA_RC) {
        // Which TCP transport is set makes no difference here, since the mixed policy serves
        // whatever groups are enabled.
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
            // Init then builds just the common part, and with no XRC group RdmaNext hands out no
            // poller.
            return QX_SCHED_XRC;  // mask 0: no transport at all
    }
}

}  // namespace zumet::vorn::network
