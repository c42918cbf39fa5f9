// Work requests and their pools.
//
// Records. The last 128 bytes of every meta block belong to the transport: at meta_block - 128
// the send record (qx_tx_wr_t) while the block carries an outgoing message, at meta_block - 64
// the receive record (qx_rx_wr_t) while the block is one of the transport's receive buffers.
// Neither record is ever sent. A receive work request (WR) is a receive record with its meta block
// and a raw buffer, both carved from registered memory when the receive regions are registered
// (memory_region.h); it is made once and lives until that memory is unregistered, always in
// exactly one place: a shared pool, a local pool, a receive queue (posted), a worker's receive
// event ring, or the application (until ReturnMem).
//
// Pools. The context owns one shared pool per domain, sized by qx_wr_total_num (context.h).
// Every RC channel and every XRC shared receive queue keeps receive bookkeeping (qx_rx_info_t)
// with a local pool whose parent is its domain's shared pool; it borrows from and returns to the
// parent in units while it adapts its receive depth to the traffic (balance_shared_pool).
//
// Threads. Shared pools and RC local pools are multi-producer, multi-consumer rings: an RC
// channel's local pool is refilled by the worker that refills its queue and topped up by whichever
// worker returns a message. An rx info's WR list is guarded by its spin lock; `queued` and
// `app_hold` are changed atomically by the receive hooks; `posted` is written only by the thread
// that refills the queue and `received` only by the thread that polls it (each a relaxed atomic,
// since the other one, queries and statistics lines read both); the depths and the period
// statistics belong to the refilling thread. Nothing here allocates after init_rdma_rx_info.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "network/transport/ring.h"

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_channel_t;

// The receive record (meta_block - 64 inside a receive meta block).
struct qx_rx_wr_t {
    qx_rx_wr_t* next;  // links in the owning rx info's list; NULL in a shared pool
    qx_rx_wr_t* prev;
    qx_channel_t* channel;  // RC: set at the borrow; XRC and TCP: the channel it arrived on
    void* meta;             // its meta block
    void* raw;              // its raw buffer
    uint32_t data_len;      // bytes that arrived in the raw buffer
    uint16_t meta_len;      // the sender's header length
    uint8_t worker;         // the worker that received it
    uint8_t flags;          // high nibble: domain of the pool that made it; low: message kind
    uint32_t imm;           // the completion's immediate data, host order
    union {
        // TCP: the qx_buf_t holding the data of a message above raw_len (the raw buffer it
        // replaced is that buffer's user_data), else the message's latest receive time stamp.
        uint64_t tcp_aux;
        // RDMA: the next record of a worker's receive overflow list (qx_worker_domain_t).
        qx_rx_wr_t* overflow_next;
    };
};
static_assert(sizeof(qx_rx_wr_t) <= 64);

inline uint8_t qx_rx_wr_domain(const qx_rx_wr_t* wr) {
    return static_cast<uint8_t>(wr->flags >> 4);
}

// Send statuses of qx_tx_wr_t (positive magnitudes, as the send callback reports them).
inline constexpr uint32_t QX_TX_STATUS_OK = 0;
inline constexpr uint32_t QX_TX_STATUS_DEVICE = 1747;
inline constexpr uint32_t QX_TX_STATUS_CLOSED = 1729;

// The send record (meta_block - 128 inside the meta block of an outgoing message), filled by the
// send path before the transport's post_send.
struct qx_tx_wr_t {
    qx_tx_wr_t* next;  // links in the sending worker's in-flight list of the channel's domain
    qx_tx_wr_t* prev;
    qx_channel_t* channel;  // where it was posted
    uint64_t reserved;      // 0
    void* user_ctx;         // handed back to the send callback
    uint32_t status;        // QX_TX_STATUS_*; written before `completions`
    uint8_t worker;         // the sending worker
    // Completions seen, 0 while in flight: written (release, through std::atomic_ref) by the
    // worker that polls the send completion, read (acquire) by the sending worker.
    uint8_t completions;
    uint8_t kind;       // low nibble: the message kind (0 for SendMessage)
    uint64_t debug[2];  // addresses of the first two scatter-gather entries (debug logging)
};
static_assert(sizeof(qx_tx_wr_t) == 64);

// A pool of receive records: shared per domain (no parent) or local to an rx info.
struct qx_wr_pool_t {
    qx_ring_t* ring;       // pointers to receive records
    uint32_t return_wm;    // local pools: give a unit back at need + this or more
    uint32_t keep_wm;      // local pools: borrow below need + this
    qx_wr_pool_t* parent;  // NULL for a shared pool
};

// A pool whose ring holds `capacity` records; NULL without memory ("Failed to alloc memory for
// global wr pool, errno %d.\n" / "Failed to create ring for global wr pool, errno %d.\n").
qx_wr_pool_t* qx_wr_pool_create(unsigned capacity, qx_wr_pool_t* parent);
// Frees the ring and the record (not the records it holds: they live in registered memory).
// NULL is ignored.
void qx_wr_pool_destroy(qx_wr_pool_t* pool);
// Records in the pool now (a snapshot).
inline uint32_t qx_wr_pool_count(const qx_wr_pool_t* pool) {
    return qx_ring_count(pool->ring);
}

inline constexpr uint16_t QX_RX_MAX_DEPTH = 4096;
inline constexpr uint32_t QX_WR_BURST = 256;                // most records moved per ring operation
inline constexpr uint64_t QX_RX_STAT_PERIOD_US = 60000000;  // statistics period of an rx info

// Receive bookkeeping of one RC channel or one XRC shared receive queue.
struct qx_rx_info_t {
    std::atomic<uint64_t> posted;    // WRs ever posted to the queue (qx_rx_count_add)
    std::atomic<uint64_t> received;  // completions ever taken for the queue (qx_rx_count_add)
    uint16_t max_depth;
    uint16_t base_depth;
    uint16_t depth;  // current receive depth
    uint16_t idle_count;
    uint16_t unit;            // records per borrow or return
    uint64_t last_clock;      // LPT time of the last flow-control timer request
    uint32_t last_received;   // `received` at the previous balancing
    uint32_t hunger;          // refills that found neither a free nor a posted WR
    uint32_t rx;              // statistics line only
    uint32_t rx_return;       // statistics line only
    qx_wr_pool_t* pool;       // local pool; NULL: not initialised
    pthread_spinlock_t lock;  // over the list
    uint64_t all;             // WRs in the list
    qx_rx_wr_t* head;         // every WR this rx info owns
    qx_rx_wr_t* tail;
    std::atomic<uint32_t> queued;    // completed, waiting in a worker's receive event ring
    std::atomic<uint32_t> app_hold;  // delivered and not yet returned
    // The statistics period (60 s from its first change):
    uint64_t period_start;  // LPT time; 0: no period running
    uint16_t changes;
    uint16_t max_seen;
    uint16_t min_seen;  // 0: none recorded
    uint16_t start_depth;
    uint16_t empty_count;  // borrows/doublings that found nothing outstanding ("rqe used up")
    uint32_t borrowed;
    uint32_t returned;
    uint32_t last_queued;    // `queued` at the last borrow
    uint32_t last_app_hold;  // `app_hold` at the last borrow
};

// Adds `n` to `posted` or `received` of an rx info; only that counter's one writer calls it.
inline void qx_rx_count_add(std::atomic<uint64_t>* counter, uint64_t n) {
    counter->store(counter->load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
// WRs posted to the queue and not yet completed, as seen from any thread (`received` is read
// first; a snapshot that still shows more completions than posts counts 0).
inline uint64_t qx_rx_outstanding(const qx_rx_info_t* rx) {
    const uint64_t received = rx->received.load(std::memory_order_acquire);
    const uint64_t posted = rx->posted.load(std::memory_order_acquire);
    return posted > received ? posted - received : 0;
}

// Sets `rx` up for domain `domain` at receive depth `depth`: 0, or -1738 when its local pool
// cannot be made ("Failed to create free_rx_wr pool, wr num %d, domain %d.\n").
int init_rdma_rx_info(qx_ctx_t* ctx, qx_rx_info_t* rx, uint8_t domain, uint16_t depth);
// Gives every WR back to the shared pool, frees the local pool and zeroes `rx`; nothing when it
// has no pool. Callers make sure no WR is queued or held by the application.
void clean_rdma_rx_info(qx_ctx_t* ctx, qx_rx_info_t* rx);
// Tops the local pool up to `n` free WRs from the shared pool; returns the free WRs afterwards
// (0, logged, without a parent pool).
uint32_t fill_wr(qx_ctx_t* ctx, qx_rx_info_t* rx, uint32_t n);
// Takes up to `n` free WRs into `out`; returns how many (0 for a NULL rx info).
uint32_t get_free_wr(qx_rx_info_t* rx, uint32_t n, qx_rx_wr_t** out);
// Puts `k` WRs back into the local pool, all or nothing: k, or 0 (also for k 0).
uint32_t return_wr(qx_rx_info_t* rx, uint32_t k, qx_rx_wr_t* const* in);
// The same for an XRC shared receive queue, whose local pool has one owner thread.
uint32_t get_xrc_free_wr(qx_rx_info_t* rx, uint32_t n, qx_rx_wr_t** out);
uint32_t put_xrc_free_wr(qx_rx_info_t* rx, uint32_t k, qx_rx_wr_t* const* in);
// Gives every WR of the list back to the shared pool.
void recycle_wr(qx_ctx_t* ctx, qx_rx_info_t* rx);
// Adapts the receive depth to the traffic since the last call and moves WRs between the local
// and the shared pool; borrowed WRs are stamped with `channel` (NULL for an XRC queue). Called by
// every refill of a receive queue before it posts.
void balance_shared_pool(qx_ctx_t* ctx, qx_rx_info_t* rx, qx_channel_t* channel);
// Logs the statistics line of `rx` (level info).
void dump_wr_stat(const qx_rx_info_t* rx);

}  // namespace zumet::vorn::network
