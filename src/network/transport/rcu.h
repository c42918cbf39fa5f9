// Deferred free (rcu): how objects that worker threads may still be reading are released.
//
// Workers poll channels and endpoints without the API lock, while the connection thread and the
// control entries change and destroy them under it. Whoever retires such an object unlinks it and
// postpones its release (rcu_postpone); the connection thread runs the postponed call once every
// worker serving the domain has ended a poll of that domain since (rcu_try_free, every pass). The
// end of a poll is a worker's quiescent point: between polls it holds no reference into channel
// or endpoint objects.
//
// One rcu_domain_t per configured domain (index 0 to 3), in the context's slots. Every postpone
// takes the domain's serial and advances it. Every worker has one rcu_node_t per domain: `seen` is
// 0 while the worker does not take part, 1 once it started (QxWorkerInit), and afterwards the
// serial it read at the end of its latest poll (rcu_quiescent_state). An entry runs once its
// serial is below the `seen` of every node that is not 0. Calls run in the order they were
// postponed; a call may postpone further calls, which wait for a later pass. A started worker that
// stops polling holds everything back; nothing times out.
//
// Threads. `pending`, `pending_cnt` and the serial's writes belong to the API lock's writer
// (rcu_postpone inside control entries and the connection thread's pass; rcu_try_free at the end
// of that pass). A worker touches only its own node: it reads the serial (acquire) and publishes
// it as `seen` (release), so the reclaimer, reading `seen` with acquire, sees every read the
// worker made in the polls before. `threads` changes under `threads_lock`, only while the context
// is built or torn down; rcu_try_free walks it without the lock.
//
// Every operation refuses a domain index above 3 or an empty slot, logging
// "valid rcu id %d, max rcu num %d.\n".
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace zumet::vorn::network {

struct qx_ctx_t;

inline constexpr uint32_t QX_RCU_MAX_DOMAINS = 4;

// The postponed call; owned by the domain until it has run.
using rcu_fn_t = void (*)(void* arg);

struct rcu_entry_t {
    rcu_entry_t* next;
    rcu_entry_t* prev;
    uint64_t serial;  // the domain's serial when postponed
    void* arg;
    rcu_fn_t fn;
};

// One worker's participation in one domain; embedded in the worker's record.
struct rcu_node_t {
    rcu_node_t* next;  // links of the domain's `threads` (registration order)
    rcu_node_t* prev;
    std::atomic<uint64_t> seen;  // 0 silent, 1 started, else the serial at the last poll's end
};

struct rcu_domain_t {
    std::atomic<uint64_t> serial;  // starts at 1; +1 per postpone (API lock); read by workers
    uint32_t id;                   // its domain index
    uint64_t pending_cnt;          // API lock
    rcu_entry_t* pending_head;     // oldest first (API lock)
    rcu_entry_t* pending_tail;
    pthread_spinlock_t threads_lock;
    uint64_t thread_cnt;  // threads_lock
    rcu_node_t* threads_head;
    rcu_node_t* threads_tail;
};

// Makes domain `domain`'s record: 0, or -1 (index above 3: "rcu init failed valid rcu id %d, max
// rcu num %d.\n"; no memory: "rcu init calloc failed.\n").
int rcu_init(qx_ctx_t* ctx, uint32_t domain);
// Postpones fn(arg) until every started worker of the domain ended a poll: 0, or -1 (bad domain;
// no memory: "Failed allocate to register rcu, errno %d.\n"; the caller's object is then not
// released). API lock held.
int rcu_postpone(qx_ctx_t* ctx, uint32_t domain, rcu_fn_t fn, void* arg);
// Runs, oldest first, every pending call whose serial is below the smallest non-zero `seen`
// (every pending call when `force` is non-zero or no worker takes part). Connection thread.
void rcu_try_free(qx_ctx_t* ctx, uint32_t domain, uint8_t force);
// Runs every pending call, including those the calls postpone. Teardown.
void rcu_clean(qx_ctx_t* ctx, uint32_t domain);
// Frees the record and empties the slot; calls still pending are not run (rcu_clean first).
void rcu_destroy(qx_ctx_t* ctx, uint32_t domain);

// Appends `node` to the domain's participants, silent (`seen` 0): 0, or -1 for a bad domain.
int register_rcu_thread(qx_ctx_t* ctx, uint32_t domain, rcu_node_t* node);
// Removes `node` from the domain's participants (nothing when there are none).
void unregister_rcu_thread(qx_ctx_t* ctx, uint32_t domain, rcu_node_t* node);
// The worker starts taking part (`seen` 1: it holds back everything until its first poll ends)
// or stops (`seen` 0: it holds back nothing).
void start_rcu_thread(rcu_node_t* node);
void stop_rcu_thread(rcu_node_t* node);

// The worker's quiescent point, at the end of each poll of the domain: one load and one store, no
// lock. `domain_record` is the context's slot of the polled domain.
inline void rcu_quiescent_state(const rcu_domain_t* domain_record, rcu_node_t* node) {
    node->seen.store(domain_record->serial.load(std::memory_order_acquire),
                     std::memory_order_release);
}

}  // namespace zumet::vorn::network
