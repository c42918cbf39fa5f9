// Work-request pools and the receive bookkeeping of RC channels and XRC queues; see wr_pool.h.
//
// Balancing in short: every refill of a receive queue first adapts the queue's depth (doubled
// when a pass received more than half of it, up to 4096; halved after nine idle passes, never
// below the depth it started with) and then keeps the local pool between need + depth and
// need + 3 x depth free WRs (need = depth - WRs posted), borrowing from the shared pool in whole
// units below and returning one unit at or above. A queue that keeps busy thus touches the
// shared ring rarely, in bursts of at most 256.
#include "network/transport/wr_pool.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "network/transport/context.h"
#include "network/transport/flow_control.h"
#include "network/transport/net_log.h"

namespace zumet::vorn::network {

namespace {

// Zeroes the whole record (its atomics included).
void ResetRxInfo(qx_rx_info_t* rx) {
    rx->~qx_rx_info_t();
    new (rx) qx_rx_info_t{};
}

void** AsEntries(qx_rx_wr_t** wrs) {
    return reinterpret_cast<void**>(wrs);
}

void* const* AsEntries(qx_rx_wr_t* const* wrs) {
    return reinterpret_cast<void* const*>(wrs);
}

void ListAppend(qx_rx_info_t* rx, qx_rx_wr_t* wr) {
    pthread_spin_lock(&rx->lock);
    wr->next = nullptr;
    wr->prev = rx->tail;
    (rx->tail != nullptr ? rx->tail->next : rx->head) = wr;
    rx->tail = wr;
    ++rx->all;
    pthread_spin_unlock(&rx->lock);
}

void ListUnlink(qx_rx_info_t* rx, qx_rx_wr_t* wr) {
    pthread_spin_lock(&rx->lock);
    (wr->prev != nullptr ? wr->prev->next : rx->head) = wr->next;
    (wr->next != nullptr ? wr->next->prev : rx->tail) = wr->prev;
    wr->next = nullptr;
    wr->prev = nullptr;
    --rx->all;
    pthread_spin_unlock(&rx->lock);
}

// Opens the statistics period of `rx` when none runs; true when this call opened it.
bool StartPeriod(qx_ctx_t* ctx, qx_rx_info_t* rx) {
    if (rx->period_start != 0) {
        return false;
    }
    rx->period_start = get_current_time(ctx->clock);
    rx->start_depth = rx->depth;
    return true;
}

void ClearPeriod(qx_rx_info_t* rx) {
    rx->period_start = 0;
    rx->changes = 0;
    rx->max_seen = 0;
    rx->min_seen = 0;
    rx->start_depth = 0;
    rx->empty_count = 0;
    rx->borrowed = 0;
    rx->returned = 0;
    rx->last_queued = 0;
    rx->last_app_hold = 0;
}

// Depth adaptation (step 3 of balancing). True when it opened the statistics period.
bool AdaptDepth(qx_ctx_t* ctx, qx_rx_info_t* rx, uint32_t fresh, uint64_t outstanding) {
    bool opened = false;
    if (fresh == 0) {
        if (rx->idle_count < UINT16_MAX) {
            ++rx->idle_count;
        }
        if (rx->idle_count > 8 && rx->depth >= 2 * rx->base_depth) {
            opened = StartPeriod(ctx, rx);
            rx->depth = static_cast<uint16_t>(rx->depth / 2);
            rx->idle_count = 0;
            if (rx->min_seen == 0 || rx->depth < rx->min_seen) {
                rx->min_seen = rx->depth;
            }
            ++rx->changes;
        }
        return opened;
    }
    rx->idle_count = 0;
    if (rx->depth < 2ull * fresh && rx->depth <= QX_RX_MAX_DEPTH / 2) {
        opened = StartPeriod(ctx, rx);
        if (outstanding == 0) {
            ++rx->empty_count;
        }
        rx->depth = static_cast<uint16_t>(rx->depth * 2);
        if (rx->depth > rx->max_seen) {
            rx->max_seen = rx->depth;
        }
        ++rx->changes;
    }
    return opened;
}

// Moves up to `amount` WRs from the shared to the local pool (`borrow`) or back, in bursts.
// Returns false when the source ran dry first. True in `opened` when it opened the period.
bool MoveWrs(qx_ctx_t* ctx, qx_rx_info_t* rx, qx_channel_t* channel, uint32_t amount, bool borrow,
             bool* opened) {
    qx_wr_pool_t* from = borrow ? rx->pool->parent : rx->pool;
    qx_wr_pool_t* to = borrow ? rx->pool : rx->pool->parent;
    const uint32_t burst = rx->unit < QX_WR_BURST ? rx->unit : QX_WR_BURST;
    qx_rx_wr_t* wrs[QX_WR_BURST];
    uint32_t moved = 0;
    while (moved < amount) {
        const uint32_t want = amount - moved < burst ? amount - moved : burst;
        const unsigned got = qx_ring_dequeue_burst(from->ring, AsEntries(wrs), want);
        for (unsigned i = 0; i < got; ++i) {
            if (borrow) {
                wrs[i]->channel = channel;
                ListAppend(rx, wrs[i]);
            } else {
                ListUnlink(rx, wrs[i]);
            }
        }
        if (got > 0) {
            // Both pools can hold every WR of the domain, so the destination has room.
            qx_ring_enqueue_n(to->ring, AsEntries(wrs), got, false);
            *opened = StartPeriod(ctx, rx) || *opened;
            if (borrow) {
                rx->borrowed += got;
                rx->last_queued = rx->queued.load(std::memory_order_relaxed);
                rx->last_app_hold = rx->app_hold.load(std::memory_order_relaxed);
            } else {
                rx->returned += got;
            }
        }
        moved += got;
        if (got < want) {
            return false;
        }
    }
    return true;
}

// The source ran dry while the local pool was empty: ask flow control to look at the worker's
// state now, at most once per coarse-clock tick per rx info.
void RequestFlowControl(qx_ctx_t* ctx, qx_rx_info_t* rx) {
    const uint64_t now = get_current_time(ctx->clock);
    if (ctx->fc == nullptr || ctx->fc->force_timer == nullptr || now == rx->last_clock) {
        return;
    }
    rx->last_clock = now;
    ctx->fc->force_timer(ctx);
}

}  // namespace

qx_wr_pool_t* qx_wr_pool_create(unsigned capacity, qx_wr_pool_t* parent) {
    auto* pool = static_cast<qx_wr_pool_t*>(std::calloc(1, sizeof(qx_wr_pool_t)));
    if (pool == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to alloc memory for global wr pool, errno %d.\n", errno);
        return nullptr;
    }
    pool->ring = qx_ring_create(capacity);
    if (pool->ring == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to create ring for global wr pool, errno %d.\n", errno);
        std::free(pool);
        return nullptr;
    }
    pool->parent = parent;
    return pool;
}

void qx_wr_pool_destroy(qx_wr_pool_t* pool) {
    if (pool == nullptr) {
        return;
    }
    qx_ring_free(pool->ring);
    std::free(pool);
}

int init_rdma_rx_info(qx_ctx_t* ctx, qx_rx_info_t* rx, uint8_t domain, uint16_t depth) {
    ResetRxInfo(rx);
    rx->max_depth = QX_RX_MAX_DEPTH;
    rx->base_depth = depth;
    rx->depth = depth;
    rx->unit = depth;
    const uint64_t total = qx_wr_total_num(ctx, domain);
    rx->pool = qx_wr_pool_create(static_cast<unsigned>(total < UINT32_MAX ? total : UINT32_MAX),
                                 ctx->wr_pools[domain]);
    if (rx->pool == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to create free_rx_wr pool, wr num %d, domain %d.\n",
               static_cast<int>(ctx->domains[domain].io_depth), domain);
        return QX_E_WR_POOL;
    }
    rx->pool->return_wm = 3u * depth;
    rx->pool->keep_wm = depth;
    pthread_spin_init(&rx->lock, PTHREAD_PROCESS_PRIVATE);
    return 0;
}

void clean_rdma_rx_info(qx_ctx_t* ctx, qx_rx_info_t* rx) {
    if (rx->pool == nullptr) {
        return;
    }
    recycle_wr(ctx, rx);
    qx_wr_pool_destroy(rx->pool);
    pthread_spin_destroy(&rx->lock);
    ResetRxInfo(rx);
}

uint32_t fill_wr(qx_ctx_t* ctx, qx_rx_info_t* rx, uint32_t n) {
    (void)ctx;
    if (rx->pool == nullptr || rx->pool->parent == nullptr) {
        QX_LOG(QX_LOG_WARNING, "rx info has no parent pool.\n");
        return 0;
    }
    const uint32_t free_now = qx_wr_pool_count(rx->pool);
    if (free_now >= n) {
        return free_now;
    }
    const uint32_t shared = qx_wr_pool_count(rx->pool->parent);
    const uint32_t fill = n - free_now < shared ? n - free_now : shared;
    QX_LOG(QX_LOG_INFO, "Record rx(0x%lx): num %d old_free_cnt %d fill_cnt %d global wr pool %d.\n",
           reinterpret_cast<unsigned long>(rx), n, free_now, fill, shared);
    qx_rx_wr_t* wrs[QX_WR_BURST];
    for (uint32_t moved = 0; moved < fill;) {
        const uint32_t want = fill - moved < QX_WR_BURST ? fill - moved : QX_WR_BURST;
        const unsigned got = qx_ring_dequeue_burst(rx->pool->parent->ring, AsEntries(wrs), want);
        if (got == 0) {
            break;
        }
        for (unsigned i = 0; i < got; ++i) {
            ListAppend(rx, wrs[i]);
        }
        qx_ring_enqueue_n(rx->pool->ring, AsEntries(wrs), got, false);
        moved += got;
    }
    return qx_wr_pool_count(rx->pool);
}

uint32_t get_free_wr(qx_rx_info_t* rx, uint32_t n, qx_rx_wr_t** out) {
    if (rx == nullptr || rx->pool == nullptr) {
        return 0;
    }
    return qx_ring_dequeue_burst(rx->pool->ring, AsEntries(out), n);
}

uint32_t return_wr(qx_rx_info_t* rx, uint32_t k, qx_rx_wr_t* const* in) {
    if (k == 0 || rx == nullptr || rx->pool == nullptr) {
        return 0;
    }
    return qx_ring_enqueue_n(rx->pool->ring, AsEntries(in), k, true);
}

// One owner thread: the multi-thread ring forms serve it as well.
uint32_t get_xrc_free_wr(qx_rx_info_t* rx, uint32_t n, qx_rx_wr_t** out) {
    return get_free_wr(rx, n, out);
}

uint32_t put_xrc_free_wr(qx_rx_info_t* rx, uint32_t k, qx_rx_wr_t* const* in) {
    return return_wr(rx, k, in);
}

void recycle_wr(qx_ctx_t* ctx, qx_rx_info_t* rx) {
    (void)ctx;
    if (rx->pool == nullptr || rx->pool->parent == nullptr) {
        QX_LOG(QX_LOG_WARNING, "rx info has no parent pool.\n");
        return;
    }
    QX_LOG(QX_LOG_INFO, "clean rx(0x%lx) info, check recycle rx wr is completed\n",
           reinterpret_cast<unsigned long>(rx));
    dump_wr_stat(rx);
    const uint64_t free_cnt = qx_wr_pool_count(rx->pool);
    const uint64_t posted = qx_rx_outstanding(rx);
    if (rx->all != free_cnt + posted) {
        QX_LOG(QX_LOG_INFO,
               "recycle rx wr is not complete free_rx_wr_cnt %d, post_wr_cnt %d, all_rx_wr_cnt "
               "%d\n",
               static_cast<int>(free_cnt), static_cast<int>(posted), static_cast<int>(rx->all));
    }
    // Every free WR of the local ring is on the list too: empty the ring first, so that no WR
    // ends up in both pools.
    void* discard[QX_WR_BURST];
    while (qx_ring_dequeue_burst(rx->pool->ring, discard, QX_WR_BURST) > 0) {
    }
    while (rx->head != nullptr) {
        qx_rx_wr_t* wr = rx->head;
        ListUnlink(rx, wr);
        qx_ring_enqueue(rx->pool->parent->ring, wr);
    }
    QX_LOG(QX_LOG_INFO, "ctx wr pool cnt %u\n", qx_wr_pool_count(rx->pool->parent));
}

void balance_shared_pool(qx_ctx_t* ctx, qx_rx_info_t* rx, qx_channel_t* channel) {
    if (rx->pool == nullptr || rx->pool->parent == nullptr) {
        return;
    }
    const auto received = static_cast<uint32_t>(rx->received.load(std::memory_order_relaxed));
    const uint64_t outstanding = qx_rx_outstanding(rx);
    const uint32_t fresh = received - rx->last_received;
    rx->last_received = received;
    const uint32_t free_now = qx_wr_pool_count(rx->pool);

    bool opened = AdaptDepth(ctx, rx, fresh, outstanding);

    const uint64_t need = rx->depth > outstanding ? rx->depth - outstanding : 0;
    const uint64_t keep = need + rx->pool->keep_wm;
    bool dry = false;
    if (free_now < keep) {
        const uint64_t units = (keep - free_now + rx->unit - 1) / rx->unit;
        dry = !MoveWrs(ctx, rx, channel, static_cast<uint32_t>(units * rx->unit), true, &opened);
    } else if (free_now >= need + rx->pool->return_wm) {
        dry = !MoveWrs(ctx, rx, channel, rx->unit, false, &opened);
    }
    if (dry && free_now == 0) {
        RequestFlowControl(ctx, rx);
    }

    if (!opened && rx->period_start != 0 &&
        get_current_time(ctx->clock) - rx->period_start >= QX_RX_STAT_PERIOD_US) {
        QX_LOG(QX_LOG_INFO,
               "rx_info %p: rx_depth (changes %d, orig %d, cur %d, max %d, min %d), rqe used up "
               "%d, borrowed %d, returned %d, last received %d, last app_hold %d.\n",
               static_cast<void*>(rx), rx->changes, rx->start_depth, rx->depth, rx->max_seen,
               rx->min_seen, rx->empty_count, rx->borrowed, rx->returned, rx->last_queued,
               rx->last_app_hold);
        ClearPeriod(rx);
    }
}

void dump_wr_stat(const qx_rx_info_t* rx) {
    QX_LOG(QX_LOG_INFO, "rx(0x%lx) all %d(freed %d, posted %d, received %d, app_hold %d).\n",
           reinterpret_cast<unsigned long>(rx), static_cast<int>(rx->all),
           static_cast<int>(rx->pool != nullptr ? qx_wr_pool_count(rx->pool) : 0),
           static_cast<int>(qx_rx_outstanding(rx)),
           static_cast<int>(rx->queued.load(std::memory_order_relaxed)),
           static_cast<int>(rx->app_hold.load(std::memory_order_relaxed)));
}

}  // namespace zumet::vorn::network
