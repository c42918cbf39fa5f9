// The transport context (qx_ctx_t) and its worker slots (qx_worker_t).
//
// One process holds at most one context, from a successful QxInit to QxExit. QxInit checks the
// options, builds the context in one allocation (the record, then `worker_num` worker slots,
// `max_mr_num` memory-region entries, one device record per local address and one domain record
// per DomainAttr) and brings up its parts in a fixed order: hooks, domains and their deferred
// free, the LPT clock, devices, the shared WR pools, the policies (health, load balancer,
// scheduling, flow control), the transports' descriptors, health, buffer domains, workers, the
// connection thread, the load balancer, the transports, scheduling and flow control, the
// post-initialisation hooks and the TSC clock. The teardown (qx_exit, the connection thread's
// last act) undoes them in reverse and skips what was never built, so a failed QxInit leaves no
// context behind.
//
// Workers. Application threads that send and poll bind themselves to a slot with QxWorkerInit;
// the slot is found again through a process-wide thread key (get_wrk_idx). A slot is idle or
// started; it can be started again after QxWorkerExit.
//
// Threads and ownership. The context and everything it holds belong to the library; control
// entries change them under the writer side of the API lock (api_lock.h). A started worker owns
// its slot's per-domain state, rings and counters on the data path; fields that other threads read
// are atomics or single-writer counters (qx_stat_t), each marked with its writer.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "network/transport/lpt_timer.h"
#include "network/transport/memory_region.h"
#include "network/transport/rcu.h"
#include "network/transport/ring.h"
#include "network/transport/transport.h"
#include "network/transport/transport_api.h"
#include "network/transport/wr_pool.h"

namespace zumet::vorn::network {

struct qx_lb_policy_t;
struct qx_sched_policy_t;
struct qx_fc_policy_t;
struct qx_health_policy_t;
struct qx_health_ctx_t;
struct qx_sched_ctx_t;
struct qx_sched_worker_t;
struct qx_fc_ctx_t;
struct qx_fc_worker_t;
struct qx_ep_t;
struct qx_listener_t;
struct qx_ep_array_t;

// A counter with one writer (named where it is declared) that other threads sample: relaxed
// load and store, no read-modify-write on the writer's path.
struct qx_stat_t {
    std::atomic<uint64_t> value;
    void add(uint64_t n) {
        value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    void sub(uint64_t n) {
        value.store(value.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
    }
    uint64_t get() const { return value.load(std::memory_order_relaxed); }
    void reset() { value.store(0, std::memory_order_relaxed); }
};

// ---- Domains and devices ----

// One DomainAttr of QxInit, as checked.
struct qx_domain_t {
    uint8_t channel_priority;  // QX_CHANNEL_PRIORITY_*
    uint8_t fc_enable;
    uint8_t service_type;  // QX_SERVICE_CLIENT or QX_SERVICE_SERVER
    uint32_t io_depth;     // > 0
};

inline constexpr size_t QX_DEV_NAME_LEN = 64;

// Device pairing classes: they select the per-device WR factor of qx_wr_total_num.
inline constexpr uint8_t QX_DEV_PAIR_MANY = 0;  // three or more devices: factor 80
inline constexpr uint8_t QX_DEV_PAIR_TWO = 1;   // two devices: 192
inline constexpr uint8_t QX_DEV_PAIR_ONE = 2;   // one device: 256

// One local address of QxInit.
struct qx_dev_t {
    uint8_t type;                                // 0
    uint8_t index;                               // its position in ip_addr
    uint8_t pair_class;                          // QX_DEV_PAIR_*
    void* transport_dev[QX_TRANSPORT_TYPE_NUM];  // per transport, owned by that transport
    uint8_t addr[16];                            // as in InitOptions::ip_addr
    char* name;  // QX_DEV_NAME_LEN bytes, filled by the RDMA device layer
    // QX_RDMA_DEV_* (rdma/rdma_device.h): set by the connection thread's asynchronous events,
    // read by any thread, always through qx_dev_flags and its setters (atomic_ref: the record
    // stays copyable).
    uint32_t flags;
};

// ---- Workers ----

// Worker state flags.
inline constexpr uint16_t QX_WORKER_ALL_DOMAINS = 0x1;  // serves every domain (timer token)
inline constexpr uint16_t QX_WORKER_STARTED = 0x2;
inline constexpr uint16_t QX_WORKER_FC_DUMPED = 0x4;  // health: long Red period reported

// A worker's state in one domain (owner: the worker, except where marked).
struct qx_worker_domain_t {
    pthread_spinlock_t lock;
    qx_stat_t tx_evq;          // pending send completions
    qx_tx_wr_t* pending_head;  // pending send records
    qx_tx_wr_t* pending_tail;
    qx_ring_t* rx_evq;  // receive events, qx_wr_total_num slots (multi-producer)
    // Receive events that found rx_evq full, newest first (linked by overflow_next; any thread
    // pushes, the worker's receive-done poller takes the whole list before the ring).
    std::atomic<qx_rx_wr_t*> rx_overflow;
    qx_stat_t tx;
    qx_stat_t tx_done;
    qx_stat_t received;  // messages received for this worker (qx_count_received)
    // Of `received`, those that are counted on their endpoint too: flow control's colour pass
    // reads this one, so that every message in a colour is in its endpoint's count already.
    qx_stat_t received_counted;
    qx_stat_t returned;
};

struct qx_worker_t {
    uint16_t id;                  // its slot index
    std::atomic<uint16_t> flags;  // QX_WORKER_*; API lock writes, any thread reads
    uint16_t service_type;        // WorkerInitOptions::service_type (API lock)
    uint8_t domain_mask;          // bit d: serves domain d (API lock)
    qx_stat_t stat_tx;
    qx_stat_t stat_tx_done;
    qx_stat_t stat_rx;
    qx_stat_t stat_rx_done;  // messages returned
    int32_t buf_domain;      // its buffer-domain id (QxInit); -1: none
    rcu_node_t rcu[QX_MAX_DOMAIN_NUM];
    uint8_t rcu_registered;  // bit d: rcu[d] is a participant of domain d
    qx_worker_domain_t domains[QX_MAX_DOMAIN_NUM];
    qx_stat_t last_poll_us;         // LPT time of the last PollCompletion; 0: never
    qx_stat_t poll_count;           // PollCompletion passes
    ReceiveCallback default_rx_cb;  // applied to endpoints opened later
    void* default_rx_ctx;
    void* transport_priv[QX_TRANSPORT_TYPE_NUM];  // per transport, owned by it
    qx_fc_worker_t* fc;
    qx_sched_worker_t* sched;
    std::atomic<pid_t> tid;  // the bound thread while started, else 0
};

// ---- The context ----

// Stop flags of the connection thread.
inline constexpr uint32_t QX_CONN_STOP_REQUESTED = 0x1;
inline constexpr uint32_t QX_CONN_TEARDOWN = 0x2;

// Runtime flags.
inline constexpr uint8_t QX_RUNTIME_POLLER_TIMING = 0x1;

// Trace masks: the transports test these bits before per-message trace lines.
inline constexpr uint8_t QX_TRACE_MASK_VERBOSE = 31;  // log threshold trace or debug at QxInit
inline constexpr uint8_t QX_TRACE_MASK_DEFAULT = 16;

inline constexpr uint16_t QX_REFILL_UNIT = 128;  // the refill-ring unit of the schedulers

struct qx_ctx_t {
    qx_worker_t* workers;  // worker_num
    qx_mr_t* mrs;          // max_mr_num
    qx_dev_t* devs;        // dev_num
    qx_domain_t* domains;  // domain_num

    qx_lpt_clock_t* clock;
    uint8_t dispatcher_cpu;  // QX_DEFAULT_DISPATCHER_CPU: none
    uint8_t dev_pair_class;  // of the first device
    uint8_t trace_mask;
    std::atomic<uint8_t> runtime_flags;  // QX_RUNTIME_*; any thread
    uint8_t worker_num;
    uint8_t dev_num;

    uint32_t mr_end;  // one past the highest region entry in use (API lock; workers read)
    qx_wr_pool_t* wr_pools[QX_MAX_DOMAIN_NUM];  // shared, one per domain
    rcu_domain_t* rcu[QX_MAX_DOMAIN_NUM];

    // The connection thread (connection.h). The fds are -1 until built.
    bool conn_built;
    int epoll_fd;
    int event_fd;
    uint64_t event_value;  // the last value read from event_fd
    qx_ring_t* msg_ring;
    std::atomic<uint32_t> conn_flags;       // QX_CONN_*
    std::atomic<bool> conn_thread_started;  // conn_thread is set (read by QxExit)
    // The connection list (endpoint.h): links and count under conn_lock.
    pthread_spinlock_t conn_lock;
    uint32_t conn_count;
    qx_ep_t* conn_head;
    qx_ep_t* conn_tail;
    // The listeners of StartServer (endpoint.h): links under listener_lock.
    pthread_spinlock_t listener_lock;
    qx_listener_t* listener_head;
    qx_listener_t* listener_tail;
    // The live endpoints by slot (ep_array.h): a handle is valid while this holds it. Written under
    // the API lock, read by any thread.
    qx_ep_array_t* ep_array;
    bool conn_thread_join_claimed;  // g_ctx_mutex: by QxExit, or the thread leaving on its own
    pthread_t conn_thread;

    const qx_lb_policy_t* lb;
    const qx_sched_policy_t* sched;
    const qx_fc_policy_t* fc;
    const qx_health_policy_t* health;
    uint8_t sched_type;
    // What was brought up and needs its destroy: policies and transports (bit = type).
    bool lb_inited;
    bool sched_inited;
    bool fc_inited;
    uint8_t transports_inited;
    qx_health_ctx_t* health_ctx;
    qx_sched_ctx_t* sched_ctx;
    qx_fc_ctx_t* fc_ctx;

    const qx_transport_t* transports[QX_TRANSPORT_TYPE_NUM];  // NULL: not in use
    pthread_spinlock_t lock;                                  // the transports' shared use

    SendCallback default_send_cb;
    ReceiveCallback default_rx_cb;
    void* default_rx_ctx;

    uint8_t transport_mask;
    uint8_t max_send_sge;
    uint8_t max_recv_sge;
    uint8_t domain_num;
    uint32_t max_mr_num;
    uint32_t rx_cq_depth;
    uint32_t tx_cq_depth;
    uint16_t sq_depth;
    uint16_t rq_depth;
    uint16_t refill_unit;  // QX_REFILL_UNIT
    uint16_t max_io_per_batch;
    uint32_t meta_transport_off;  // meta_block - 128: the transport's part of a meta block
    uint32_t raw_len;
    uint32_t meta_block;
    uint16_t tx_wr_off;  // meta_block - 128: the send record
    uint16_t rx_wr_off;  // meta_block - 64: the receive record
    uint8_t spare_flag;
    uint8_t dpdk_init_flag;
    char* cpu;  // the caller's text (ovat TCP core list)
    uint8_t tcp_cross;

    bool key_created;          // worker_key exists (QxInit, after the option checks)
    pthread_key_t worker_key;  // a worker thread's slot (no destructor)
    bool buf_domains_inited;
};

// The context, or NULL. Any thread.
qx_ctx_t* get_qx_ctx();
// The calling thread's worker id, -1 when it is no worker of the context.
int get_wrk_idx();

// Entries for the WR count of domain `domain`: f = 256, 192 or 80 by the first device's pairing
// class; f x 3 x devices x workers with XRC; + f x 3 x devices x 128 with RC; + workers x 256 for
// a normal-priority domain with ovat TCP; + workers x max(256, io_depth). It sizes the domain's
// shared WR pool, the workers' receive event rings of the domain and the split of RegisterMems.
uint64_t qx_wr_total_num(const qx_ctx_t* ctx, uint32_t domain);

// The teardown under the API lock: the connection thread's last act, and the second half of a
// failed QxInit. Call it only when no connection thread runs (it ended, or never started).
void qx_exit();

// ---- Internal steps (context.cc, workers.cc), under the API lock ----
int qx_init_internal(InitOptions* options, unsigned option_mask, bool* refused_running);
void qx_exit_internal();
int qx_worker_init_internal(uint16_t worker_id, WorkerInitOptions* options);
int qx_worker_exit_internal(uint16_t worker_id);
int qx_set_internal(void* settings, unsigned mask);

// Worker slots: built at QxInit (buffer-domain id, per-domain receive rings, RCU participation;
// 0, -1701 when no buffer-domain id is left, -1721 without a ring) and destroyed at the teardown
// (what was built of them).
int init_workers(qx_ctx_t* ctx);
void destroy_worker(qx_ctx_t* ctx, qx_worker_t* worker);

}  // namespace zumet::vorn::network
