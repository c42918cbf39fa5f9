// Per-core contexts of the stack. The transport worker that owns a CPU creates that CPU's context
// with zare_create_context (on that CPU: DPDK memory comes from its NUMA socket and the thread is
// recorded) and then runs the core's passes on the same thread; the stack starts no thread per
// core. A context is three records:
//
//   zare_context    the handle the caller keeps: CPU, the core's queues and local port range,
//                   and the round-robin index of the next active open (heap)
//   thread_context  the core's record: queues and ports again, its thread, flags, the manager,
//                   the I/O module's private context, the socket-map mutex (DPDK memory)
//   zare_manager    everything the core's stack owns (zare_manager.h)
//
// The n-th context created takes layout entry n (core/layout.h), whatever its CPU; the first CPU
// to get a context is the master core, which runs the ARP timer and polls the management server.
// When the master's context goes, the lowest other CPU in use takes over.
//
// Threads: create and destroy run on the thread that owns the CPU; g_zare, g_pctx, cpu_in_use and
// master_cpu are plain words written only there and read by any thread. Everything inside a
// context belongs to its core.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace zumet::vorn::tcpstack {

struct zare_manager;

// CPU ids the process-wide tables hold.
inline constexpr int ZARE_MAX_CPUS = 256;
// CPU ids a context may have: DPDK's lcore ids (RTE_MAX_LCORE), since the core's lcore id is its
// CPU id and per-lcore caches are indexed by it.
inline constexpr int ZARE_MAX_CONTEXT_CPUS = 128;

// Thread-context flag bits.
enum : uint32_t {
    ZARE_CTX_DONE = 1u << 0,        // torn down
    ZARE_CTX_SKIP_CLOSE = 1u << 1,  // tear-down leaves the remaining sockets alone
    ZARE_CTX_INTERRUPT = 1u << 2,   // the pass wakes every waiter of the core
};

// The caller's handle.
struct zare_context {
    int cpu;
    uint16_t* queues;   // shared with the layout entry
    uint16_t used_idx;  // queue index of the next active open (advanced by the socket API)
    uint16_t q_cnt;
    uint16_t first_port;  // host order
    uint16_t last_port;
};
using mctx_t = zare_context*;

struct thread_context {
    int cpu;
    uint16_t* queues;
    uint16_t q_cnt;
    uint16_t first_port;
    uint16_t last_port;
    pthread_t thread;  // the thread that created the context
    std::atomic<uint32_t> flags;
    zare_manager* mtcp;
    void* io_private_context;  // the I/O module's per-core tables (io/io_module.h)
    pthread_mutex_t smap_lock;
};

extern zare_manager* g_zare[ZARE_MAX_CPUS];
extern thread_context* g_pctx[ZARE_MAX_CPUS];
extern int cpu_in_use[ZARE_MAX_CPUS];
extern int master_cpu;  // -1 until the first context

// A context for `cpu`, or null (logged) for a CPU that is negative, not in CONFIG.cpu_mask, at or
// above ZARE_MAX_CONTEXT_CPUS, or beyond the layout's num_cores entries, or when any part of the
// core cannot be made (everything made so far is released). The CPU is marked online in the
// quiescence record.
mctx_t zare_create_context(int cpu);
// Tears the core down (its quiescence mark first, so that writers no longer wait for it) and
// frees the three records; null does nothing.
void zare_destroy_context(mctx_t mctx);

// The hardware queue a received packet's RSS hash names, as the card's redirection table spreads
// it: with "s_hash" or "quxel_hash" over all queues (mask 127); otherwise over the core's own
// queue list (mask 127 when its length is a power of two, else 511).
uint16_t zare_queue_of_hash(const thread_context* ctx, uint32_t hash);

}  // namespace zumet::vorn::tcpstack
