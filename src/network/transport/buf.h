// Buffer domains: the transport's message buffers (qx_buf_t), carved from one registered region,
// the buffer pool. The network layer's allocator reaches this module directly (its buffer
// interface), beside the public entries of transport_api.h.
//
// The pool is cut into chunks of `chunk_size` bytes (QX_CHUNK_SIZE, default 4 MiB). A buffer
// domain is an allocation context owned by one thread: it holds one current chunk and carves
// buffers from it by moving two cursors, data upward from the chunk's start in 64-byte steps and
// descriptors downward from the chunk header at the chunk's end. No lock and no allocation on that
// path. A chunk goes back to the pool only as a whole, as soon as the last buffer carved from it
// comes back (even while it is a domain's current chunk). So one long-held buffer keeps its whole
// chunk; space of returned buffers is reused only once the whole chunk empties.
//
// Ids. Buffer domains are numbered 0 to max_id - 1 (QX_NUM_DOMAINS, 1 to 4096, default 64) and
// handed out round-robin: a freed id comes back only after the search has wrapped past it. The
// transport takes one per worker at QxInit; the network layer takes one per allocating thread.
//
// Threads. All takes and returns of one domain must be serialised by its owner: a buffer freed on
// another thread is passed back to the owning thread (the network layer's return queues) before
// qx_buf_put runs. The pool's chunk bitmap and usage counters are under the pool's spin lock,
// held only while a whole chunk is taken or returned and while statistics are read; the id bitmap
// is under its own spin lock. Initialisation and teardown run while nobody takes buffers.
//
// Lifetime. qx_buf_domain_init .. qx_buf_domain_uninit (transport context), qx_buf_init ..
// qx_buf_uninit (registration of the pool region). qx_buf_uninit requires every buffer returned.
// Failures return -12 (ENOMEM) or NULL, with an error line.
#pragma once

#include <time.h>

#include <cstdint>

namespace zumet::vorn::network {

struct buf_chunk_t;
struct qx_mr_t;

inline constexpr uint32_t QX_BUF_ALIGN = 64;  // data of every buffer starts on this step
inline constexpr uint32_t QX_DEFAULT_NUM_DOMAINS = 64;
inline constexpr uint32_t QX_MAX_NUM_DOMAINS = 4096;
inline constexpr uint32_t QX_DEFAULT_CHUNK_SIZE = 4u << 20;
inline constexpr uint32_t QX_MIN_CHUNK_SIZE = 64u << 10;

// One buffer; the descriptor lives in its chunk, below the chunk header.
struct qx_buf_t {
    void* addr;           // the data, inside the same chunk
    uint32_t len;         // bytes asked for (not rounded)
    timespec alloc_time;  // CLOCK_MONOTONIC at the take, at the clock's tick resolution
    uint64_t user_data;   // the caller's value, untouched
    uint32_t domain;      // the buffer domain it was taken from
    buf_chunk_t* chunk;   // the chunk it lies in
};

// Bytes of the pool in use now and at most (whole chunks).
struct qx_buf_stats_t {
    uint64_t cur_used;
    uint64_t max_used;
};

// The id table: reads QX_NUM_DOMAINS (a value outside 1 to 4096, or not a number, logs and keeps
// 64). 0, or -12.
int qx_buf_domain_init();
// Releases the id table (either half may already be gone).
void qx_buf_domain_uninit();

// Builds the pool over the region of `mr` (its start aligned to 64 bytes; address and length are
// copied), with chunks of QX_CHUNK_SIZE bytes: a number with an optional unit K/k (KiB) or M/m
// (MiB), at least 64 KiB, a multiple of 64 and at most the region; another value logs and keeps
// 4 MiB. -12 when even that chunk does not fit the region, or without memory. One pool per
// process: the region registered with QX_MR_BUF_POOL.
int qx_buf_init(const qx_mr_t* mr);
// Dumps the statistics, releases the chunk bitmap and forgets the pool.
void qx_buf_uninit();

// A free buffer-domain id, or -1 when all are taken (or there is no id table).
int qx_domain_id_alloc();
// Gives an id back; its current chunk is dropped (it returns to the pool with its last buffer).
// An id outside [0, max_id) is refused with an error line.
void qx_domain_id_free(int32_t id);

// A buffer of `size` bytes from domain `domain`, or NULL (logged): an id outside [0, max_id), a
// size that no chunk can hold (chunk size less header and one descriptor, rounded down to 64), or
// no free chunk (the domain's current chunk is then dropped). Owner thread of the domain.
qx_buf_t* qx_buf_get(int32_t domain, uint32_t size, uint64_t user_data);
// Returns a buffer (NULL is ignored); the chunk goes back to the pool with its last buffer.
// Owner thread of the buffer's domain.
void qx_buf_put(qx_buf_t* buf);

// Logs the chunk bitmap and the usage, and stores the byte counts into `stats` when given. 0.
int qx_buf_stats_dump(qx_buf_stats_t* stats);
// Starts the maximum afresh from the current usage.
void qx_buf_stats_reset();

// Geometry: the largest buffer one chunk gives (0 without a pool), the chunk size (0 without a
// pool) and max_id (0 without an id table).
uint32_t qx_buf_max_size();
uint32_t qx_buf_chunk_size();
uint32_t qx_buf_max_domain_id();

}  // namespace zumet::vorn::network
