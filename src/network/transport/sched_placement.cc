// Placement of the RDMA channels' queues on workers: send CQs, receive CQs and refill duty, their
// detach, and their move when a worker exits; see scheduler.h. Runs under the API lock or on the
// connection thread; the rings it fills are emptied by the workers' pollers.
//
// "Least loaded" is always counted the same way: among the started workers that serve the domain
// and have a group of the transport, the one whose ring of that domain holds the fewest entries;
// on a tie the lower worker. A send CQ joins a worker's ring only through its owned bit (cq.h),
// taken with a compare-and-swap, so it is never on two rings at once.
#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/cq.h"
#include "network/transport/net_log.h"
#include "network/transport/scheduler.h"

namespace zumet::vorn::network {

namespace {

using RingOf = qx_ring_t* (*)(qx_poller_group_t* group, uint8_t domain);

qx_ring_t* TxCqRing(qx_poller_group_t* group, uint8_t domain) {
    return group->tx_cq_rings[domain];
}

qx_ring_t* RefillRing(qx_poller_group_t* group, uint8_t domain) {
    return group->refill.rings[domain];
}

// Scans the workers in index order and keeps the first one with the smallest count, so counts of
// 3, 1 and 1 pick worker 1. Returns NULL when no worker qualifies. A worker that is returned has a
// group of `type`, so callers use qx_sched_group on it without checking again.
qx_worker_t* LeastLoadedWorker(qx_ctx_t* ctx, int type, uint8_t domain, RingOf ring_of) {
    qx_worker_t* best = nullptr;
    uint32_t best_count = 0;
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        qx_worker_t* worker = &ctx->workers[w];
        qx_poller_group_t* group = qx_sched_group(worker, type);
        if (group == nullptr ||
            (worker->flags.load(std::memory_order_acquire) & QX_WORKER_STARTED) == 0 ||
            (worker->domain_mask & (1u << domain)) == 0) {
            continue;
        }
        // The count is a snapshot, since pollers may be emptying the ring meanwhile. It steers the
        // balance but promises no free place, which is why the enqueue that follows can still fail
        // and is checked.
        const uint32_t count = qx_ring_count(ring_of(group, domain));
        if (best == nullptr || count < best_count) {
            best = worker;
            best_count = count;
        }
    }
    return best;
}

// A `type` other than RC selects the XRC part. The result is NULL when there is no scheduler
// context or when that part is not set, and callers test for both with one check.
qx_sched_rdma_ctx_t* RdmaPart(qx_ctx_t* ctx, int type) {
    if (ctx->sched_ctx == nullptr) {
        return nullptr;
    }
    return type == QX_TRANSPORT_TYPE_RC ? ctx->sched_ctx->rc : ctx->sched_ctx->xrc;
}

unsigned long Hex(const void* pointer) {
    return reinterpret_cast<unsigned long>(pointer);
}

// The CQ of the channel's device, transport and domain with the fewest attached channels (the
// earlier one on a tie), looking at the device's first set only (`first_set_only`) or at all of
// them. *device_found tells whether any set of the device was seen.
qx_cq_t* FewestAttached(const qx_sched_rdma_ctx_t* part, const qx_dev_cqs_t* sets,
                        const qx_channel_t* channel, bool first_set_only, bool* device_found) {
    // NULL at the end with *device_found true means the device has a set, but none of the CQs
    // looked at matches the channel's transport and domain. Callers use the difference to choose
    // their error message.
    qx_cq_t* best = nullptr;
    *device_found = false;
    for (uint32_t i = 0; i < part->dev_num; ++i) {
        if (sets[i].dev != channel->dev) {
            continue;
        }
        *device_found = true;
        for (uint32_t c = 0; c < sets[i].count; ++c) {
            qx_cq_t* cq = sets[i].cqs[c];
            if (cq->transport == channel->transport && cq->domain == channel->domain &&
                (best == nullptr || cq->attached.load(std::memory_order_relaxed) <
                                        best->attached.load(std::memory_order_relaxed))) {
                best = cq;
            }
        }
        // Stops at the device's first set even if it held no matching CQ, so a later set of the
        // same device is not a fallback in this mode.
        if (first_set_only) {
            break;
        }
    }
    return best;
}

// Appends the channel at the tail of the CQ's list. Send and receive sides have separate link
// fields, so one channel can be on a send CQ's list and a receive CQ's list at once. The channel
// must not already be on a list for the same side, or its links would be overwritten; the attach
// functions check that the CQ pointer is NULL first.
void AttachToCq(qx_cq_t* cq, qx_channel_t* channel, bool tx) {
    (tx ? channel->tx_cq : channel->rx_cq) = cq;
    qx_channel_t*& next = tx ? channel->tx_cq_next : channel->rx_cq_next;
    qx_channel_t*& prev = tx ? channel->tx_cq_prev : channel->rx_cq_prev;
    // The lock covers the head, the tail, the length and the links of neighbouring channels, which
    // belong to other channels and may be changed by another attach or detach on this CQ.
    pthread_spin_lock(&cq->lock);
    next = nullptr;
    prev = cq->tail;
    if (cq->tail != nullptr) {
        (tx ? cq->tail->tx_cq_next : cq->tail->rx_cq_next) = channel;
    } else {
        cq->head = channel;
    }
    cq->tail = channel;
    ++cq->length;
    pthread_spin_unlock(&cq->lock);
    // Kept apart from `length` as an atomic because FewestAttached compares it without taking the
    // CQ's lock.
    cq->attached.fetch_add(1, std::memory_order_acq_rel);
}

// Unlinks the channel from its CQ on one side; a channel that has none is left alone and gives 0,
// so a repeated detach does nothing. For a send CQ, neither its owned bit nor its place on a
// worker's ring changes here, even when its last channel leaves.
int DetachFromCq(qx_channel_t* channel, bool tx) {
    qx_cq_t* cq = tx ? channel->tx_cq : channel->rx_cq;
    if (cq == nullptr) {
        return 0;
    }
    qx_channel_t*& next = tx ? channel->tx_cq_next : channel->rx_cq_next;
    qx_channel_t*& prev = tx ? channel->tx_cq_prev : channel->rx_cq_prev;
    pthread_spin_lock(&cq->lock);
    // In a list A, B, C, removing B links A to C and C back to A. Removing A makes B the head, and
    // removing a lone channel leaves both head and tail NULL.
    if (prev != nullptr) {
        (tx ? prev->tx_cq_next : prev->rx_cq_next) = next;
    } else {
        cq->head = next;
    }
    if (next != nullptr) {
        (tx ? next->tx_cq_prev : next->rx_cq_prev) = prev;
    } else {
        cq->tail = prev;
    }
    // `next` and `prev` are references to the channel's own fields, so they can be cleared only
    // after the neighbours have been joined through them.
    next = nullptr;
    prev = nullptr;
    --cq->length;
    pthread_spin_unlock(&cq->lock);
    cq->attached.fetch_sub(1, std::memory_order_acq_rel);
    (tx ? channel->tx_cq : channel->rx_cq) = nullptr;
    QX_LOG(QX_LOG_INFO,
           tx ? "ch 0x%lx detach tx cq 0x%lx end, domain id %d.\n"
              : "ch 0x%lx detach rx cq 0x%lx end, domain id %d.\n",
           Hex(channel), Hex(cq), channel->domain);
    return 0;
}

// Queues an unowned send CQ on the least loaded worker's ring (a CQ already owned stays where it
// is).
int QueueTxCq(qx_ctx_t* ctx, int type, qx_cq_t* cq, const qx_channel_t* channel) {
    const bool rc = type == QX_TRANSPORT_TYPE_RC;
    // Failure to take the bit means that the CQ is already owned, so queuing it again would put
    // one CQ on two rings. The new channel needs no further step, as it is already on the CQ's
    // list.
    if (!qx_cq_take_ownership(cq)) {
        return 0;
    }
    qx_worker_t* worker = LeastLoadedWorker(ctx, type, static_cast<uint8_t>(cq->domain), &TxCqRing);
    if (worker == nullptr) {
        // Ownership has to be given back on this path and on the failed enqueue below. Otherwise
        // the CQ would count as placed while on no ring, and later attaches would skip it.
        qx_cq_release_ownership(cq);
        QX_LOG(QX_LOG_ERROR,
               rc ? "scheduler attach rc tx cq failled cause no invalid worker, ch 0x%lx, dev "
                    "0x%lx, transport 0x%lx.\n"
                  : "scheduler attach xrc tx cq failled cause no invalid worker, ch 0x%lx, dev "
                    "0x%lx, transport 0x%lx.\n",
               Hex(channel), Hex(channel->dev), Hex(channel->transport));
        return QX_E_ATTACH_SCHED;
    }
    if (qx_ring_enqueue(qx_sched_group(worker, type)->tx_cq_rings[cq->domain], cq) != 0) {
        qx_cq_release_ownership(cq);
        QX_LOG(QX_LOG_ERROR, "Failed to enqueue worker tx cq ring when attach tx cq channel.");
        return QX_E_ATTACH_SCHED;
    }
    if (rc) {
        QX_LOG(QX_LOG_INFO, "tx cq 0x%lx attach tx worker %d success, domain id %d.\n", Hex(cq),
               worker->id, cq->domain);
    } else {
        QX_LOG(QX_LOG_INFO, "tx cq 0x%lx attach tx worker %d success.\n", Hex(cq), worker->id);
    }
    return 0;
}

// Balances twice: first the channel goes to the matching CQ with the fewest channels, then that
// CQ, if unowned, goes to the worker whose ring holds the fewest CQs. Returns 0 at once for a
// channel that already has a send CQ.
int AttachTxq(qx_ctx_t* ctx, qx_channel_t* channel, int type) {
    const bool rc = type == QX_TRANSPORT_TYPE_RC;
    if (channel->tx_cq != nullptr) {
        return 0;
    }
    const qx_sched_rdma_ctx_t* part = RdmaPart(ctx, type);
    if (part == nullptr || part->tx_cqs == nullptr || channel->dev == nullptr) {
        QX_LOG(QX_LOG_ERROR, rc ? "rc distributed scheduler is not initialized.\n"
                                : "xrc scheduler is not initialized.\n");
        return QX_E_NOT_INIT;
    }
    bool device_found = false;
    // RC looks at the device's first set alone, while XRC compares the CQs in all sets of the
    // device.
    qx_cq_t* cq = FewestAttached(part, part->tx_cqs, channel, rc, &device_found);
    if (cq == nullptr) {
        QX_LOG(QX_LOG_ERROR,
               !device_found ? "scheduler attach tx cq failled, no match device. ch 0x%lx, dev "
                               "0x%lx, transport 0x%lx.\n"
               : rc          ? "scheduler attach rc tx cq failled, ch 0x%lx, dev 0x%lx, transport "
                               "0x%lx.\n"
                             : "scheduler attach xrc tx cq failled, ch 0x%lx, dev 0x%lx, transport "
                               "0x%lx.\n",
               Hex(channel), Hex(channel->dev), Hex(channel->transport));
        return QX_E_ATTACH_SCHED;
    }
    // The channel is linked before the CQ is queued, so a worker that takes a newly queued CQ from
    // its ring finds the channel already on its list.
    AttachToCq(cq, channel, true);
    QX_LOG(QX_LOG_INFO, "ch 0x%lx attach tx cq 0x%lx success, domain id %d.\n", Hex(channel),
           Hex(cq), channel->domain);
    return QueueTxCq(ctx, type, cq, channel);
}

// Moves the send CQs of a leaving worker to the others, domain by domain, so that each CQ stays
// with a worker serving its domain. The worker's QX_WORKER_STARTED bit must be clear beforehand,
// or LeastLoadedWorker could choose the same worker as the target.
int ReattachTxq(qx_ctx_t* ctx, qx_worker_t* exiting, int type) {
    const bool rc = type == QX_TRANSPORT_TYPE_RC;
    qx_poller_group_t* group = qx_sched_group(exiting, type);
    if (group == nullptr) {
        return 0;
    }
    for (uint8_t d = 0; d < ctx->domain_num; ++d) {
        // The count is read once per ring, so the loop takes at most that many entries and ends
        // even if something is added meanwhile. The break below covers a ring that runs empty
        // sooner.
        for (uint32_t n = qx_ring_count(group->tx_cq_rings[d]); n > 0; --n) {
            void* entry = nullptr;
            if (qx_ring_dequeue_burst(group->tx_cq_rings[d], &entry, 1) == 0) {
                break;
            }
            // The CQ keeps its owned bit while it is between rings, so an attach running at this
            // moment cannot queue it a second time. The bit is released only when no new ring
            // takes the CQ.
            auto* cq = static_cast<qx_cq_t*>(entry);
            qx_worker_t* target = LeastLoadedWorker(ctx, type, d, &TxCqRing);
            if (target == nullptr) {
                qx_cq_release_ownership(cq);  // the next attach places it again
                QX_LOG(QX_LOG_WARNING,
                       rc ? "scheduler attach rc tx cq failled cause no invalid worker, tx cq "
                            "0x%lx.\n"
                          : "scheduler attach xrc tx cq failled cause no invalid worker, tx cq "
                            "0x%lx.\n",
                       Hex(cq));
                return QX_E_ATTACH_SCHED;
            }
            if (qx_ring_enqueue(qx_sched_group(target, type)->tx_cq_rings[d], cq) != 0) {
                qx_cq_release_ownership(cq);
                QX_LOG(QX_LOG_ERROR,
                       "Failed to enqueue worker tx cq ring when reattach tx cq 0x%lx.", Hex(cq));
                return QX_E_ATTACH_SCHED;
            }
            if (rc) {
                QX_LOG(QX_LOG_INFO,
                       "Domain %d tx cq 0x%lx reattach tx worker %d from worker %d success.\n", d,
                       Hex(cq), target->id, exiting->id);
            } else {
                QX_LOG(QX_LOG_INFO, "Domain %d tx cq 0x%lx reattach tx worker %d success.\n", d,
                       Hex(cq), target->id);
            }
        }
    }
    return 0;
}

// XRC: the worker the transport names for the channel (query kind 0), or NULL (logged).
qx_worker_t* XrcWorkerOf(qx_ctx_t* ctx, qx_channel_t* channel) {
    // The transport's answer is used as an array index, so it is accepted only when the query
    // returns 0 and the id is below worker_num: with 4 workers, ids 0 to 3 pass and 4 is refused.
    uint16_t id = 0;
    const qx_transport_t* transport = channel->transport;
    if (transport == nullptr || transport->query == nullptr ||
        transport->query(ctx, 0, channel, &id) != 0 || id >= ctx->worker_num) {
        QX_LOG(QX_LOG_ERROR, "Xrc(0x%lx) qurey worker affinity failed.\n", Hex(channel));
        return nullptr;
    }
    return &ctx->workers[id];
}

// Puts the channel on the refill ring of its domain. The worker must have a group of `type`, as
// the group is used here without a check: LeastLoadedWorker ensures this for RC, and the XRC
// caller tests it first.
int EnqueueRefill(qx_ctx_t* ctx, qx_channel_t* channel, qx_worker_t* worker, int type) {
    (void)ctx;
    qx_poller_group_t* group = qx_sched_group(worker, type);
    qx_ring_t* ring = group->refill.rings[channel->domain];
    std::atomic<uint32_t>& attached = group->refill.attached[channel->domain];
    // A place is claimed in the counter before the ring is touched, so two attaches cannot both
    // take the last one. With a capacity of 4, the fetch_add that returns 3 is admitted and the
    // one that returns 4 is refused without trying the ring. Both kinds of failure undo the claim
    // below.
    if (attached.fetch_add(1, std::memory_order_acq_rel) >= ring->capacity ||
        qx_ring_enqueue(ring, channel) != 0) {
        attached.fetch_sub(1, std::memory_order_acq_rel);
        QX_LOG(QX_LOG_ERROR, "channel %p failed to attach to refill poller, channels num %d.\n",
               static_cast<void*>(channel), static_cast<int>(qx_ring_count(ring)));
        return QX_E_ATTACH_SCHED;
    }
    // Set only on success, so after a failure the pointer is still NULL and the attach can be
    // tried again. qx_sched_detach_refill reaches the refill context through this poller.
    channel->refill_poller = &group->pollers[QX_RDMA_POLLER_REFILL];
    QX_LOG(QX_LOG_INFO, "ch 0x%lx attach worker %d refill poller success, domain id %d\n",
           Hex(channel), worker->id, channel->domain);
    return 0;
}

}  // namespace

int qx_sched_attach_rc_distributed_txq_by_average(qx_ctx_t* ctx, qx_channel_t* channel) {
    return AttachTxq(ctx, channel, QX_TRANSPORT_TYPE_RC);
}

int qx_sched_attach_xrc_txq_by_average(qx_ctx_t* ctx, qx_channel_t* channel) {
    return AttachTxq(ctx, channel, QX_TRANSPORT_TYPE_XRC);
}

int qx_sched_detach_txq(qx_ctx_t*, qx_channel_t* channel) {
    return DetachFromCq(channel, true);
}

int qx_sched_detach_rxq(qx_ctx_t*, qx_channel_t* channel) {
    return DetachFromCq(channel, false);
}

int qx_sched_reattach_rc_distributed_txq(qx_ctx_t* ctx, qx_worker_t* worker) {
    return ReattachTxq(ctx, worker, QX_TRANSPORT_TYPE_RC);
}

int qx_sched_reattach_xrc_txq(qx_ctx_t* ctx, qx_worker_t* worker) {
    return ReattachTxq(ctx, worker, QX_TRANSPORT_TYPE_XRC);
}

// Picks the receive CQ with the fewest channels from the device's first set and links the channel
// to it. Unlike the send side, it stops there: no ownership is taken and no worker's ring is
// filled.
int qx_sched_attach_rc_distributed_rxq_by_average(qx_ctx_t* ctx, qx_channel_t* channel) {
    if (channel->rx_cq != nullptr) {
        return 0;
    }
    const qx_sched_rdma_ctx_t* rc = RdmaPart(ctx, QX_TRANSPORT_TYPE_RC);
    if (rc == nullptr || rc->rx_cqs == nullptr || channel->dev == nullptr) {
        QX_LOG(QX_LOG_ERROR, "rc scheduler is not initialized.\n");
        return QX_E_NOT_INIT;
    }
    bool device_found = false;
    qx_cq_t* cq = FewestAttached(rc, rc->rx_cqs, channel, true, &device_found);
    if (cq == nullptr) {
        QX_LOG(QX_LOG_ERROR,
               device_found ? "scheduler attach rc rx cq failled, ch 0x%lx, dev 0x%lx, transport "
                              "0x%lx.\n"
                            : "scheduler attach rx cq failled, no match device. ch 0x%lx, dev "
                              "0x%lx, transport 0x%lx.\n",
               Hex(channel), Hex(channel->dev), Hex(channel->transport));
        return QX_E_ATTACH_SCHED;
    }
    AttachToCq(cq, channel, false);
    QX_LOG(QX_LOG_INFO, "ch 0x%lx attach rx cq 0x%lx success, domain id %d\n", Hex(channel),
           Hex(cq), channel->domain);
    return 0;
}

// No balancing happens here: the transport names the worker, and the channel joins the first of
// that worker's receive CQs that has the same device and transport.
int qx_sched_attach_xrc_rxq(qx_ctx_t* ctx, qx_channel_t* channel) {
    if (channel->rx_cq != nullptr) {
        return 0;
    }
    qx_worker_t* worker = XrcWorkerOf(ctx, channel);
    if (worker == nullptr) {
        return QX_E_QUERY;
    }
    qx_poller_group_t* group = qx_sched_group(worker, QX_TRANSPORT_TYPE_XRC);
    if (group == nullptr) {
        QX_LOG(QX_LOG_ERROR, "xrc scheduler is not initialized.\n");
        return QX_E_NOT_INIT;
    }
    // The list is already chosen by domain, so the loop has no need to compare the CQ's domain.
    const qx_rx_cq_list_t& list = group->rx_cqs[channel->domain];
    for (uint32_t i = 0; i < list.count; ++i) {
        qx_cq_t* cq = list.cqs[i];
        if (cq->dev == channel->dev && cq->transport == channel->transport) {
            AttachToCq(cq, channel, false);
            QX_LOG(QX_LOG_INFO, "ch 0x%lx attach rx cq 0x%lx success, domain id %d\n", Hex(channel),
                   Hex(cq), channel->domain);
            return 0;
        }
    }
    QX_LOG(QX_LOG_ERROR,
           "scheduler attach xrc rx cq failled, domain id %d, ch 0x%lx, dev 0x%lx, transport "
           "0x%lx.\n",
           channel->domain, Hex(channel), Hex(channel->dev), Hex(channel->transport));
    return QX_E_ATTACH_SCHED;
}

int qx_sched_attach_rc_distributed_refill_by_average(qx_ctx_t* ctx, qx_channel_t* channel) {
    if (channel->refill_poller != nullptr) {
        return 0;
    }
    // Clears a mark left by an earlier detach while keeping the other flag bits. It must come
    // before the channel is queued, because whoever takes it from the ring may read the flag and
    // drop it as leaving. Relaxed order is enough: the ring's release on publishing and acquire on
    // taking carry the change along.
    channel->flags.fetch_and(static_cast<uint8_t>(~QX_CHANNEL_REFILL_LEAVING),
                             std::memory_order_relaxed);
    qx_worker_t* worker =
        LeastLoadedWorker(ctx, QX_TRANSPORT_TYPE_RC, channel->domain, &RefillRing);
    if (worker == nullptr) {
        QX_LOG(QX_LOG_ERROR, "channel %p failed to attach to refill poller, no invalid worker.\n",
               static_cast<void*>(channel));
        return QX_E_ATTACH_SCHED;
    }
    return EnqueueRefill(ctx, channel, worker, QX_TRANSPORT_TYPE_RC);
}

int qx_sched_attach_xrc_refill(qx_ctx_t* ctx, qx_channel_t* channel) {
    if (channel->refill_poller != nullptr) {
        return 0;
    }
    qx_worker_t* worker = XrcWorkerOf(ctx, channel);
    if (worker == nullptr) {
        return QX_E_QUERY;
    }
    if (qx_sched_group(worker, QX_TRANSPORT_TYPE_XRC) == nullptr) {
        QX_LOG(QX_LOG_ERROR, "xrc scheduler is not initialized.\n");
        return QX_E_NOT_INIT;
    }
    return EnqueueRefill(ctx, channel, worker, QX_TRANSPORT_TYPE_XRC);
}

// Only asks for the detach: the channel stays on its ring and keeps its refill_poller, so a return
// of 0 does not mean that it has left. The channel is dropped later, when it is taken from the
// ring with the flag set.
int qx_sched_detach_refill(qx_ctx_t*, qx_channel_t* channel) {
    if (channel->refill_poller == nullptr) {
        return 0;
    }
    channel->flags.fetch_or(QX_CHANNEL_REFILL_LEAVING, std::memory_order_release);
    // Raised after the flag, with release order, so a thread that reads the new count with acquire
    // also sees the flag on the channel.
    static_cast<qx_refill_ctx_t*>(channel->refill_poller->arg)
        ->leaving.fetch_add(1, std::memory_order_release);
    return 0;
}

int qx_sched_reattach_rc_distributed_refill(qx_ctx_t* ctx, qx_worker_t* worker) {
    qx_poller_group_t* group = qx_sched_group(worker, QX_TRANSPORT_TYPE_RC);
    if (group == nullptr) {
        return 0;
    }
    for (uint8_t d = 0; d < ctx->domain_num; ++d) {
        qx_ring_t* ring = group->refill.rings[d];
        // Bounded by the count at the start, so with 3 channels queued at most 3 are taken from
        // this ring.
        for (uint32_t n = qx_ring_count(ring); n > 0; --n) {
            void* entry = nullptr;
            if (qx_ring_dequeue_burst(ring, &entry, 1) == 0) {
                break;
            }
            // The old ring's claim is given back here, as EnqueueRefill makes a new claim on the
            // ring that the channel moves to.
            group->refill.attached[d].fetch_sub(1, std::memory_order_acq_rel);
            auto* channel = static_cast<qx_channel_t*>(entry);
            // Must be NULL before the attach below, which otherwise returns 0 at once and would
            // leave the channel on no ring while reporting success.
            channel->refill_poller = nullptr;
            // Tested before attaching again because that attach clears the flag and would cancel
            // the detach. A leaving channel is finished at this point: it is off the ring,
            // uncounted and without a poller.
            if ((channel->flags.load(std::memory_order_acquire) & QX_CHANNEL_REFILL_LEAVING) != 0) {
                continue;
            }
            if (qx_sched_attach_rc_distributed_refill_by_average(ctx, channel) != 0) {
                QX_LOG(QX_LOG_ERROR, "channel %p failed to reattach to refill poller\n", entry);
                return QX_E_ATTACH_SCHED;
            }
        }
    }
    return 0;
}

}  // namespace zumet::vorn::network
