// The RDMA pollers: refill, send CQ, send done, receive CQ, receive done and timer; see
// rdma_pollers.h. Each runs on its worker without a lock (the refill slow path excepted, when
// the policy asks) and without an allocation: batches live on the stack.
#include "network/transport/rdma/rdma_pollers.h"

#include <sys/uio.h>

#include "network/transport/channel.h"
#include "network/transport/cq.h"
#include "network/transport/endpoint.h"
#include "network/transport/hooks.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/net_log.h"
#include "network/transport/scheduler.h"

namespace zumet::vorn::network {

namespace {

unsigned long Hex(const void* pointer) {
    return reinterpret_cast<unsigned long>(pointer);
}

// Takes the channels of one refill ring through the slow path: those marked as leaving drop out,
// the others go back to the tail.
void SlowPathRing(qx_refill_ctx_t* refill, uint32_t domain) {
    qx_ring_t* ring = refill->rings[domain];
    if (ring == nullptr) {
        return;
    }
    void* burst[QX_RDMA_REFILL_BURST];
    // The count is taken once, before the pass. Channels put back go to the tail, so without this
    // limit the loop would keep meeting them again and not end.
    for (uint32_t left = qx_ring_count(ring); left > 0;) {
        const unsigned n = qx_ring_dequeue_burst(
            ring, burst, left < QX_RDMA_REFILL_BURST ? left : QX_RDMA_REFILL_BURST);
        // Fewer entries were left than the first count said, so there is nothing more to visit.
        if (n == 0) {
            return;
        }
        left -= n;
        for (unsigned i = 0; i < n; ++i) {
            auto* channel = static_cast<qx_channel_t*>(burst[i]);
            // Leaving means not being put back on the ring. The pointer to the poller is cleared
            // before the attached count drops, so a thread that reads the lower count with acquire
            // also sees the cleared pointer.
            if ((channel->flags.load(std::memory_order_acquire) & QX_CHANNEL_REFILL_LEAVING) != 0) {
                channel->refill_poller = nullptr;
                refill->attached[domain].fetch_sub(1, std::memory_order_acq_rel);
            } else if (qx_ring_enqueue(ring, channel) != 0) {
                QX_LOG(QX_LOG_ERROR,
                       "channel %p failed to re-attach to refill poller, channel num %d.\n",
                       burst[i], static_cast<int>(qx_ring_count(ring)));
            }
        }
    }
}

// The send-CQ poller's verdict on one polled CQ: true when it stays on the ring.
bool KeepTxCq(qx_worker_t* worker, qx_cq_t* cq) {
    // While something is attached, the CQ keeps its ownership and the caller puts it back. Only a
    // CQ with no attachments goes through the release and second look below.
    if (cq->attached.load(std::memory_order_acquire) != 0) {
        return true;
    }
    qx_cq_release_ownership(cq);
    QX_LOG(QX_LOG_INFO, "tx cq 0x%lx detach from tx worker %d success.\n", Hex(cq), worker->id);
    // A channel that attached since the look found the CQ owned and did not queue it: take it
    // back, unless its attach queued it elsewhere meanwhile.
    return cq->attached.load(std::memory_order_acquire) != 0 && qx_cq_take_ownership(cq);
}

// A batch of received messages of one channel, as the receive callback takes it.
struct RxBatch {
    // Each message points into `iovs`, so the two arrays have to stay in place and unchanged until
    // the receive callback returns.
    BufVectorT msgs[QX_RDMA_RX_BATCH];
    iovec iovs[QX_RDMA_RX_BATCH_IOVS];
    int count = 0;
    unsigned iovs_used = 0;
    qx_channel_t* channel = nullptr;
};

// Hands the batch to the receive callback of its endpoint for this worker; an endpoint without
// one gets its messages back through ReturnMem. Returns the batch's size and empties it.
int Deliver(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, RxBatch* batch) {
    // An empty batch may have no channel yet, so this return has to come before the channel is
    // dereferenced.
    const int k = batch->count;
    if (k == 0) {
        return 0;
    }
    // Counts the messages whether the callback takes them or they go back through ReturnMem.
    worker->stat_rx.add(static_cast<uint64_t>(k));
    qx_ep_t* ep = batch->channel->ep;
    const qx_ep_rx_t& rx = ep->rx[worker->id];
    if (rx.cb != nullptr) {
        rx.cb(ep->conn, worker->id, ctx->domains[domain].channel_priority, batch->msgs, k, rx.ctx);
    } else {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                       "ep 0x%lx has no receive callback for worker %d, %d messages returned.\n",
                       ep->conn, worker->id, k);
        for (int i = 0; i < k; ++i) {
            ReturnMem(&batch->msgs[i]);
        }
    }
    // Reset only after the messages were handed over, as their iovecs are reused from here on. The
    // channel pointer may stay, because Take ignores it while the count is 0.
    batch->count = 0;
    batch->iovs_used = 0;
    return k;
}

// Adds one received record to the batch, delivering the batch first when the record does not
// fit or belongs to another channel: the messages delivered by the call.
int Take(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, RxBatch* batch, qx_rx_wr_t* wr) {
    // When the hook answers anything but continue, the record does not enter the batch and nothing
    // more is done with it here.
    if (qx_hook_run(QX_HOOK_PRE_RX, ctx, worker, wr) != QX_HOOK_CONTINUE) {
        return 0;
    }
    int delivered = 0;
    // The meta part always takes one iovec and a payload takes a second.
    const unsigned need = wr->data_len != 0 ? 2 : 1;
    // Makes room before anything is written. With one iovec free, a message with a payload forces
    // a delivery while a meta-only one still fits. A change of channel also forces it, since a
    // batch goes to the callback of a single endpoint.
    if (batch->count != 0 &&
        (QX_RDMA_RX_BATCH_IOVS - batch->iovs_used < need ||
         batch->count == static_cast<int>(QX_RDMA_RX_BATCH) || batch->channel != wr->channel)) {
        delivered = Deliver(ctx, worker, domain, batch);
    }
    iovec* iov = &batch->iovs[batch->iovs_used];
    iov[0] = iovec{wr->meta, wr->meta_len};
    if (wr->data_len != 0) {
        iov[1] = iovec{wr->raw, wr->data_len};
    }
    batch->msgs[batch->count++] = BufVectorT{iov, static_cast<int32_t>(need)};
    batch->iovs_used += need;
    batch->channel = wr->channel;
    qx_hook_run(QX_HOOK_POST_RX, ctx, worker, wr);
    // Covers only messages already handed over; the record just added is counted by whichever
    // Deliver call takes it.
    return delivered;
}

// The callers walk per-worker lists without a lock, so they must do nothing when run by a worker
// other than the one they were set up for.
bool ForeignWorker(const qx_worker_t* worker, const void* arg, const char* fmt) {
    if (arg == worker) {
        return false;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format arrives as a parameter, hence the silenced warning. It must hold exactly two %lx
    // fields, for the running worker and the expected one.
    QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, fmt, Hex(worker), Hex(arg));
#pragma GCC diagnostic pop
    return true;
}

// The position in the list is the poller's index, so the order has to follow the QX_RDMA_POLLER_
// constants. The slow path has no index, as the refill poller calls it through its own context.
constexpr qx_transport_pollers_t kRdmaPollers = {
    QX_RDMA_POLLER_NUM,
    {
        &qx_poller_refill_rx_buffer,  // QX_RDMA_POLLER_REFILL
        &qx_poller_poll_tx_cq,        // QX_RDMA_POLLER_TX_CQ
        &qx_poller_process_tx_done,   // QX_RDMA_POLLER_TX_DONE
        &qx_poller_poll_rx_cq,        // QX_RDMA_POLLER_RX_CQ
        &qx_poller_process_rx_done,   // QX_RDMA_POLLER_RX_DONE
        &qx_poller_run_timer,         // QX_RDMA_POLLER_TIMER
    },
    &qx_poller_refill_rx_buffer_slowpath,
};

}  // namespace

const qx_transport_pollers_t* qx_rdma_pollers() {
    return &kRdmaPollers;
}

// A connected channel logs freely; in other states each permission uses up one unit of the
// channel's budget.
bool qx_channel_log_allowed(qx_channel_t* channel) {
    if (qx_channel_state(channel) == QX_CHANNEL_STATE_CONNECTED) {
        return true;
    }
    std::atomic_ref<uint16_t> budget(channel->log_budget);
    uint16_t left = budget.load(std::memory_order_relaxed);
    // Decrements only a nonzero value, so the budget cannot wrap around. After a successful swap
    // `left` still holds the old value. If two threads compete for a budget of 1, one swaps and
    // gets true, while the other reloads 0 and gets false.
    while (left != 0 && !budget.compare_exchange_weak(left, static_cast<uint16_t>(left - 1),
                                                      std::memory_order_relaxed)) {
    }
    return left != 0;
}

// Goes over every domain because the leaving count that triggers the pass is shared by all the
// rings of the refill context.
void qx_poller_refill_rx_buffer_slowpath(qx_ctx_t* ctx, qx_refill_ctx_t* refill) {
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        SlowPathRing(refill, d);
    }
}

int qx_poller_refill_rx_buffer(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg,
                               uint32_t) {
    auto* refill = static_cast<qx_refill_ctx_t*>(arg);
    uint32_t leaving = refill->leaving.load(std::memory_order_acquire);
    // The two counters are tested for being different, not for order: leaving at 3 against 2
    // handled starts a pass, which then records 3. In the usual case they are equal and the poller
    // takes no lock.
    if (leaving != refill->slow_passes && refill->slowpath != nullptr) {
        if (refill->locked != 0) {
            pthread_spin_lock(&refill->lock);
            // Read again under the lock, because another worker may have finished the pass while
            // this one waited; the test below then finds nothing to do.
            leaving = refill->leaving.load(std::memory_order_acquire);
        }
        if (leaving != refill->slow_passes) {
            refill->slowpath(ctx, refill);
            // The stored value was read before the pass. A channel that starts leaving during it
            // makes the counters differ again, so the next poll runs another pass.
            refill->slow_passes = leaving;  // every channel marked before the look is handled
        }
        if (refill->locked != 0) {
            pthread_spin_unlock(&refill->lock);
        }
    }
    qx_ring_t* ring = refill->rings[domain];
    if (ring == nullptr) {
        return 0;
    }
    void* burst[QX_RDMA_REFILL_BURST];
    // A channel in `burst` is off the ring, so no other poller of that ring can pick it up until
    // it is put back below.
    const unsigned n = qx_ring_dequeue_up_to(ring, burst, QX_RDMA_REFILL_BURST);
    for (unsigned i = 0; i < n; ++i) {
        auto* channel = static_cast<qx_channel_t*>(burst[i]);
        channel->transport->refill_rx_buffer(ctx, worker, channel);
    }
    if (n != 0 && qx_ring_enqueue_n(ring, burst, n, false) != n) {
        QX_LOG(QX_LOG_ERROR,
               "channels failed to return to refill poller, channels num %d, num %d.\n",
               static_cast<int>(qx_ring_count(ring)), static_cast<int>(n));
    }
    return 0;
}

int qx_poller_poll_tx_cq(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg, uint32_t) {
    qx_ring_t* ring = static_cast<qx_ring_t**>(arg)[domain];
    if (ring == nullptr) {
        return 0;
    }
    // The starting count limits the pass here as well, because the CQs that are kept return to the
    // same ring.
    for (uint32_t left = qx_ring_count(ring); left > 0;) {
        void* burst[QX_RDMA_TX_CQ_BURST];
        const unsigned n = qx_ring_dequeue_burst(
            ring, burst, left < QX_RDMA_TX_CQ_BURST ? left : QX_RDMA_TX_CQ_BURST);
        if (n == 0) {
            break;
        }
        left -= n;
        unsigned kept = 0;
        for (unsigned i = 0; i < n; ++i) {
            auto* cq = static_cast<qx_cq_t*>(burst[i]);
            if (cq->transport != nullptr && cq->transport->dispatch_tx_done != nullptr) {
                cq->transport->dispatch_tx_done(ctx, worker, cq);
            }
            // Asked after the dispatch, so a CQ that is about to be detached has its completions
            // polled one more time.
            if (KeepTxCq(worker, cq)) {
                // Compacts the array in place: `kept` never runs ahead of `i`, so no unread entry
                // is overwritten.
                burst[kept++] = cq;
            }
        }
        const unsigned back = kept != 0 ? qx_ring_enqueue_n(ring, burst, kept, false) : 0;
        if (back != kept) {
            QX_LOG(QX_LOG_ERROR, "tx cq failed to return to tx poller, cq num %d.\n",
                   static_cast<int>(qx_ring_count(ring)));
            // With 5 kept and 3 accepted by the ring, entries 3 and 4 are on no ring. Had they
            // stayed owned, an attach would take them for queued and leave them unpolled.
            for (unsigned i = back; i < kept; ++i) {
                qx_cq_release_ownership(static_cast<qx_cq_t*>(burst[i]));  // an attach requeues
            }
        }
    }
    return 0;
}

int qx_poller_process_tx_done(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg,
                              uint32_t) {
    if (ForeignWorker(
            worker, arg,
            "process_tx_done Poller was scheduled on a Wrong worker(0x%lx, arg 0x%lx).\n")) {
        return 0;
    }
    qx_worker_domain_t& wd = worker->domains[domain];
    for (qx_tx_wr_t* wr = wd.pending_head; wr != nullptr;) {
        // Saved first because the send callback may let the record be reused, which would change
        // its links.
        qx_tx_wr_t* next = wr->next;
        std::atomic_ref<uint8_t> completions(wr->completions);
        if (completions.load(std::memory_order_acquire) == 0) {
            // An unfinished record on a channel that is not closed stays in the list while the
            // walk goes on, so later sends can be reported ahead of it. On a closed channel it is
            // finished here with the closed status instead of waiting further.
            if (qx_channel_state(wr->channel) != QX_CHANNEL_STATE_CLOSED) {
                wr = next;
                continue;
            }
            wr->status = QX_TX_STATUS_CLOSED;
            completions.store(1, std::memory_order_relaxed);
        }
        (wr->prev != nullptr ? wr->prev->next : wd.pending_head) = next;
        (next != nullptr ? next->prev : wd.pending_tail) = wr->prev;
        // The record is now out of the list and of this domain's pending count, before any hook or
        // callback can touch it.
        wd.tx_evq.sub(1);
        uint8_t done_domain = domain;
        // The hook may change `done_domain`, and the completion is then counted under that domain,
        // although the record came from the polled one. Any other answer than continue skips both
        // statistics and callback.
        if (qx_hook_run(QX_HOOK_TX_DONE, ctx, worker, wr, &done_domain) == QX_HOOK_CONTINUE) {
            qx_ep_t* ep = wr->channel->ep;
            if (qx_ep_stat_t* stat = qx_ep_stat(ep, done_domain, worker->id); stat != nullptr) {
                stat->tx_done.add(1);
            }
            worker->stat_tx_done.add(1);
            worker->domains[done_domain].tx_done.add(1);
            if (ep->send_cb != nullptr) {
                ep->send_cb(ep->conn, wr->user_ctx, wr->status);  // the record may be reused now
            }
        }
        wr = next;
    }
    return 0;
}

int qx_poller_poll_rx_cq(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg, uint32_t) {
    const qx_rx_cq_list_t& list = static_cast<qx_rx_cq_list_t*>(arg)[domain];
    int result = 0;
    for (uint32_t i = 0; i < list.count && i < QX_SCHED_MAX_RX_CQS; ++i) {
        qx_cq_t* cq = list.cqs[i];
        // Ends the walk instead of skipping, so usable CQs have to be packed at the front of the
        // list.
        if (cq == nullptr || cq->transport == nullptr ||
            cq->transport->dispatch_rx_done == nullptr) {
            break;
        }
        result = cq->transport->dispatch_rx_done(ctx, worker, cq);
    }
    return result;
}

int qx_poller_process_rx_done(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg,
                              uint32_t budget) {
    if (ForeignWorker(
            worker, arg,
            "process_rx_done Poller was scheduled on a Wrong worker(0x%lx, arg 0x%lx).\n")) {
        return 0;
    }
    qx_worker_domain_t& wd = worker->domains[domain];
    RxBatch batch;
    int delivered = 0;
    // The overflow list first, oldest first: it holds messages that arrived before the ring had
    // room again. Rare, so it is taken whole.
    qx_rx_wr_t* overflow = wd.rx_overflow.load(std::memory_order_relaxed) != nullptr
                               ? wd.rx_overflow.exchange(nullptr, std::memory_order_acquire)
                               : nullptr;
    // The list is linked newest first, so it is reversed before use: messages that arrived as A,
    // B, C come out of the exchange as C, B, A and are taken as A, B, C again.
    qx_rx_wr_t* oldest = nullptr;
    while (overflow != nullptr) {
        qx_rx_wr_t* next = overflow->overflow_next;
        overflow->overflow_next = oldest;
        oldest = overflow;
        overflow = next;
    }
    while (oldest != nullptr) {
        // Read before Take, which may deliver the batch; a record already delivered may have been
        // given back and linked elsewhere.
        qx_rx_wr_t* next = oldest->overflow_next;
        delivered += Take(ctx, worker, domain, &batch, oldest);
        oldest = next;
    }
    qx_ring_t* evq = wd.rx_evq;
    if (evq != nullptr) {
        // Takes the smallest of budget, batch size and queued records: a budget of 10 with 3
        // queued asks for 3. Messages from the overflow list do not count against the budget.
        uint32_t want = budget < QX_RDMA_RX_BATCH ? budget : QX_RDMA_RX_BATCH;
        const uint32_t queued = qx_ring_count(evq);
        want = want < queued ? want : queued;
        qx_rx_wr_t* records[QX_RDMA_RX_BATCH];
        const unsigned n = qx_ring_dequeue_up_to(evq, reinterpret_cast<void**>(records), want);
        for (unsigned i = 0; i < n; ++i) {
            delivered += Take(ctx, worker, domain, &batch, records[i]);
        }
    }
    // The last, partly filled batch must go out here, since it lives on this stack frame and its
    // messages would be lost on return.
    return delivered + Deliver(ctx, worker, domain, &batch);
}

int qx_poller_run_timer(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t, void* arg, uint32_t) {
    // A worker without a clock passes NULL and runs no timers.
    if (arg != nullptr) {
        run_lpt_timers(ctx, worker, static_cast<qx_lpt_clock_t*>(arg));
    }
    return 0;
}

}  // namespace zumet::vorn::network
