// Creating and tearing down a core's context. A manager is built piece by piece in a fixed order,
// each piece failing with its own message; a failure releases every piece made so far.
#include "tcpstack/core/context.h"

#include <rte_lcore.h>
#include <rte_malloc.h>
#include <rte_spinlock.h>

#include <bit>
#include <cstdio>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "tcpstack/config/config.h"
#include "tcpstack/core/layout.h"
#include "tcpstack/core/rcu.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/flow/flow_table.h"
#include "tcpstack/flow/rss.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/log/log.h"
#include "tcpstack/mem/mp_pool.h"
#include "tcpstack/socket/socket_table.h"
#include "tcpstack/tcp/ephemeral_port.h"
#include "tcpstack/tcp/stream_queue.h"
#include "tcpstack/tcp/tcp_sender.h"
#include "tcpstack/tcp/tcp_snd_queue.h"
#include "tcpstack/tcp/tcp_stream.h"
#include "tcpstack/tcp/tcp_timers.h"

namespace zumet::vorn::tcpstack {

// Both tables are indexed by CPU id. An entry is filled once BuildManager has succeeded, so a
// half-built core is not found through them.
zare_manager* g_zare[ZARE_MAX_CPUS];
thread_context* g_pctx[ZARE_MAX_CPUS];
int cpu_in_use[ZARE_MAX_CPUS];
int master_cpu = -1;

// The order numbers of new contexts (core/core.cc resets them at start-up).
int context_count = 0;
// Guards the taking of an order number from context_count, so two cores starting at once cannot
// get the same layout entry.
rte_spinlock_t context_lock = RTE_SPINLOCK_INITIALIZER;

namespace {

constexpr const char kModule[] = "core";
// Room for the longest name made here: "tcp_flow_hash_127" is 17 characters plus the terminator.
constexpr int kNameBytes = 32;
// Streams the connect queue holds, whatever max_concurrency is.
constexpr uint32_t kConnectQueueCapacity = 10240;

// The range test comes first because CPU_ISSET indexes the mask with the id.
bool CpuAllowed(int cpu) {
    return cpu >= 0 && cpu < ZARE_MAX_CONTEXT_CPUS && CPU_ISSET(cpu, &CONFIG.cpu_mask);
}

// A pool of max_concurrency records of `size` bytes named "<prefix>_<cpu>".
rte_mempool* RecordPool(const char* prefix, int cpu, int size) {
    char name[kNameBytes];
    snprintf(name, sizeof(name), "%s_%d", prefix, cpu);
    // The product is the pool's size in bytes, not a record count. Widening `size` first keeps it
    // out of int arithmetic: 4096 bytes times 1000000 records is 4096000000, more than a 32-bit
    // int holds.
    return MPCreate(name, size, static_cast<size_t>(size) * CONFIG.max_concurrency);
}

// The table has max_concurrency entries. The CPU in the name keeps the tables of different cores
// apart.
rte_hash* FlowTable(const char* prefix, int cpu, uint32_t key_len, zazur_flow_cmp_fn cmp) {
    char name[kNameBytes];
    snprintf(name, sizeof(name), "%s_%d", prefix, cpu);
    return zazur_flow_hash_create(name, static_cast<uint32_t>(CONFIG.max_concurrency), key_len,
                                  cmp);
}

// The manager lives in DPDK memory, which the leak checker does not scan, and holds the one piece
// of a context in the C heap (the ephemeral-port table). A context lives until it is destroyed or
// the process ends (a program that never stops its transport ends with its contexts), so the
// manager is a root of the checker's while it lives: what it holds counts as reachable.
void WatchManager([[maybe_unused]] const zare_manager* mgr) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_register_root_region(mgr, sizeof(*mgr));
#endif
}

void UnwatchManager([[maybe_unused]] const zare_manager* mgr) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(mgr, sizeof(*mgr));
#endif
}

// Frees whatever parts of the manager exist, then the manager.
void ReleaseManager(thread_context* ctx) {
    // Serves both a finished manager and one whose build stopped half way. Fields not reached by
    // BuildManager are still null from its zeroed start, so the destroy calls below can be handed
    // null. A null manager means its own allocation failed, and there is nothing to release.
    zare_manager* mgr = ctx->mtcp;
    if (mgr == nullptr) {
        return;
    }
    // Null when the build stopped before the I/O module made its per-core tables. The module goes
    // first, while the manager and its pools still exist.
    if (ctx->io_private_context != nullptr) {
        mgr->iom->destroy_handle(ctx);
    }
    ephemeral_port_fini(mgr);
    DestroyRTOHashstore(mgr->rto_store);
    for (stream_queue* queue :
         {mgr->connectq, mgr->sendq, mgr->ackq, mgr->closeq, mgr->resetq, mgr->destroyq}) {
        DestroyStreamQueue(queue);
    }
    DestroyInternalStreamQueue(mgr->closeq_int);
    DestroyInternalStreamQueue(mgr->resetq_int);
    MPDestroy(mgr->flow_pool);
    MPDestroy(mgr->rv_pool);
    MPDestroy(mgr->sv_pool);
    zazur_flow_hash_destroy(mgr->tcp_flow_table);
    zazur_flow_hash_destroy(mgr->listeners);
    DestroySocketTable(mgr);
    // The address and size must be those given to WatchManager, and the region must be withdrawn
    // before rte_free gives the memory back, or the checker would go on scanning it.
    UnwatchManager(mgr);
    // The manager was made with placement new in DPDK memory, so its destructor is called by hand
    // and `delete` must not be used.
    mgr->~zare_manager();
    rte_free(mgr);
    // FreeContext and ReleaseManager take a null `mtcp` as already released.
    ctx->mtcp = nullptr;
}

// The stream queues of the manager; false when one cannot be made.
bool BuildStreamQueues(zare_manager* mgr) {
    // All eight queues are requested before any is checked. On a partial failure nothing is freed
    // here: the pointers that were set stay in the manager, and ReleaseManager destroys them.
    const auto capacity = static_cast<uint32_t>(CONFIG.max_concurrency);
    mgr->connectq = CreateStreamQueue(kConnectQueueCapacity);
    mgr->sendq = CreateStreamQueue(capacity);
    mgr->ackq = CreateStreamQueue(capacity);
    mgr->closeq = CreateStreamQueue(capacity);
    mgr->resetq = CreateStreamQueue(capacity);
    mgr->destroyq = CreateStreamQueue(capacity);
    mgr->closeq_int = CreateInternalStreamQueue(CONFIG.max_concurrency);
    mgr->resetq_int = CreateInternalStreamQueue(CONFIG.max_concurrency);
    return mgr->connectq != nullptr && mgr->sendq != nullptr && mgr->ackq != nullptr &&
           mgr->closeq != nullptr && mgr->resetq != nullptr && mgr->destroyq != nullptr &&
           mgr->closeq_int != nullptr && mgr->resetq_int != nullptr;
}

// Builds ctx's manager; false after logging the piece that failed.
bool BuildManager(thread_context* ctx) {
    // Each early return leaves the finished pieces hanging from ctx->mtcp. The caller must then
    // run ReleaseManager; this function undoes nothing itself. A new piece needs a matching
    // release there.
    const int cpu = ctx->cpu;
    void* memory = rte_zmalloc("zare_manager", sizeof(zare_manager), RTE_CACHE_LINE_SIZE);
    if (memory == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to allocate zare_manager.\n");
        return false;
    }
    auto* mgr = new (memory) zare_manager{};
    WatchManager(mgr);
    // Attached before any piece is built, so that ReleaseManager can find a partly built manager
    // through the context.
    ctx->mtcp = mgr;
    mgr->ctx = ctx;
    // The core keeps its own pointer to the module, so init_handle below and destroy_handle at
    // tear-down go to the same one even if the global is changed in between.
    mgr->iom = current_iomodule_func;
    mgr->tcp_flow_table = FlowTable("tcp_flow_hash", cpu, ZAZUR_FLOW_KEY_LEN, nullptr);
    if (mgr->tcp_flow_table == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Falied to allocate tcp flow table.\n");
        return false;
    }
    // Listeners have a key length and comparison function of their own, whereas the flow table
    // above passes null for the comparison.
    mgr->listeners = FlowTable("tcp_listener", cpu, ZAZUR_LISTENER_KEY_LEN, zazur_listerner_cmp);
    if (mgr->listeners == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to allocate listener table.\n");
        return false;
    }
    mgr->flow_pool = RecordPool("flow_pool", cpu, sizeof(tcp_stream));
    if (mgr->flow_pool == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to allocate tcp flow pool.\n");
        return false;
    }
    mgr->rv_pool = RecordPool("rv_pool", cpu, sizeof(tcp_recv_vars));
    if (mgr->rv_pool == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to allocate tcp recv variable pool.\n");
        return false;
    }
    mgr->sv_pool = RecordPool("sv_pool", cpu, sizeof(tcp_send_vars));
    if (mgr->sv_pool == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to allocate tcp send variable pool.\n");
        return false;
    }
    if (!InitSocketTable(mgr)) {
        return false;
    }
    if (!BuildStreamQueues(mgr)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to create stream queues.\n");
        return false;
    }
    // The value -1 marks the sender that belongs to no port; the senders in n_sender carry their
    // index as port id.
    InitSender(&mgr->g_sender, -1);
    for (int port_id = 0; port_id < ZARE_MAX_PORT_IDS; ++port_id) {
        InitSender(&mgr->n_sender[port_id], port_id);
    }
    stream_list_init(&mgr->timewait_list);
    stream_list_init(&mgr->timeout_list);
    mgr->rto_store = InitRTOHashstore();
    if (mgr->rto_store == nullptr) {
        return false;
    }
    if (ephemeral_port_init(mgr) != 0) {
        return false;
    }
    InitializeTCPStreamManager();
    // The module is given the whole context, so this comes after ctx->mtcp and the manager's
    // tables, pools and queues are in place.
    if (mgr->iom->init_handle(ctx) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to initialize dpdk handle.\n");
        return false;
    }
    // The mutex has to stay the last step that can fail. The failure path in zare_create_context
    // does not destroy it, so a step that failed after this one would leave it initialised;
    // FreeContext destroys it for a finished context.
    if (pthread_mutex_init(&ctx->smap_lock, nullptr) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to initialize of ctx->smap_lock\n");
        return false;
    }
    return true;
}

// The lowest CPU other than `leaving` that has a context, or -1.
int NextMaster(int leaving) {
    // With CPUs 2, 5 and 7 in use and 2 leaving, the scan returns 5.
    for (int cpu = 0; cpu < ZARE_MAX_CPUS; ++cpu) {
        if (cpu != leaving && cpu_in_use[cpu] != 0) {
            return cpu;
        }
    }
    return -1;
}

// The CPU gives up its context: not in use, and the master role moves on when it had it.
void LeaveCpu(int cpu) {
    // Cleared first, so the CPU can be given a new context later; zare_create_context refuses one
    // whose mark is set.
    cpu_in_use[cpu] = 0;
    if (master_cpu == cpu) {
        const int next = NextMaster(cpu);
        if (next >= 0) {
            master_cpu = next;
            ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "CPU %d is now the master thread.\n", next);
        }
    }
}

// Takes a finished core down in stages: sockets are closed while the manager is whole, the core is
// withdrawn from the shared tables, and then its flows and memory are released. The thread_context
// record itself is left to zare_destroy_context.
void FreeContext(thread_context* ctx) {
    if (ctx == nullptr || ctx->mtcp == nullptr) {
        return;
    }
    const int cpu = ctx->cpu;
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "CPU %d: destroy zare context\n", cpu);
    // The second argument is true unless ZARE_CTX_SKIP_CLOSE was set, so that flag has to be
    // raised before the tear-down begins.
    CloseRemainingSockets(ctx->mtcp,
                          (ctx->flags.load(std::memory_order_acquire) & ZARE_CTX_SKIP_CLOSE) == 0);
    // Writers stop waiting for this core before it goes.
    zare_rcu_offline(cpu);
    // An OR keeps the other flag bits, such as ZARE_CTX_SKIP_CLOSE, as they were.
    ctx->flags.fetch_or(ZARE_CTX_DONE);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "ZARE thread %d joined.\n", cpu);
    LeaveCpu(cpu);
    // Lookups through g_zare find null from here on, before the streams and pools behind the
    // manager are released.
    g_zare[cpu] = nullptr;
    // Leftover flows must go before ReleaseManager destroys the flow table and the pools.
    if (ctx->mtcp->lport != nullptr && is_stream_leak(ctx->mtcp) != 0) {
        DestroyResidueFlows(ctx->mtcp);
    }
    tcp_free_session_resource(ctx->mtcp);
    ReleaseManager(ctx);
    pthread_mutex_destroy(&ctx->smap_lock);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "ZARE thread %d destroyed.\n", cpu);
}

}  // namespace

// Refusals come first, while nothing is held. After that each failure undoes what was taken before
// it: the handle, the CPU mark with the master role, the core's record and the manager. The order
// number is the exception and is not given back.
mctx_t zare_create_context(int cpu) {
    if (cpu < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid cpu:%d\n", cpu);
        return nullptr;
    }
    if (!CpuAllowed(cpu)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "Failed initialize new zare context. Requested cpu id %d not int core mask %d "
                 "configured to use.\n",
                 cpu, CONFIG.num_cores);
        return nullptr;
    }
    // A second request for the same CPU is turned away before it can use up a layout entry.
    if (cpu_in_use[cpu] != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "cpu %d has a zare context already.\n", cpu);
        return nullptr;
    }
    // Zeroed memory starts used_idx at 0, the first queue of the list. The handle is plain heap
    // memory and is released with free.
    auto* mctx = static_cast<zare_context*>(calloc(1, sizeof(zare_context)));
    if (mctx == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to allocate memory for zare_context.\n");
        return nullptr;
    }
    rte_spinlock_lock(&context_lock);
    // The count moves only when an entry is left. With num_cores 4 the first four contexts get 0
    // to 3; a fifth gets -1 and the count stays at 4.
    const int n = context_count < CONFIG.num_cores && CONFIG.nic_q_tcp_layout != nullptr
                      ? context_count++
                      : -1;
    rte_spinlock_unlock(&context_lock);
    if (n < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "no queue layout left for cpu %d: %d contexts were made for %d cores.\n", cpu,
                 context_count, CONFIG.num_cores);
        free(mctx);
        return nullptr;
    }
    zare_queue_layout& entry = CONFIG.nic_q_tcp_layout[n];
    entry.cpu = static_cast<uint16_t>(cpu);
    mctx->cpu = cpu;
    // The pointer is shared and the array is not copied: the handle and the thread context both
    // point into the layout, which must outlive them and is not freed with them.
    mctx->queues = entry.queues;
    mctx->q_cnt = entry.q_cnt;
    mctx->first_port = entry.first_port;
    mctx->last_port = entry.last_port;
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "Creating zare thread context on cpu %d; total q cnt:%d, first q:%d,  common "
             "difference:%d, last q:%d, tcp port range %u-%u\n",
             cpu, mctx->q_cnt, mctx->queues[0], CONFIG.num_cores, mctx->queues[mctx->q_cnt - 1],
             mctx->first_port, mctx->last_port);
    // Set before the core is built, so both failure paths below have to call LeaveCpu.
    cpu_in_use[cpu] = 1;
    if (master_cpu < 0) {
        master_cpu = cpu;
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "CPU %d is now the master thread.\n", cpu);
    }

    void* memory = rte_zmalloc_socket("thread_context", sizeof(thread_context), RTE_CACHE_LINE_SIZE,
                                      static_cast<int>(rte_socket_id()));
    if (memory == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to allocate zare context.\n");
        LeaveCpu(cpu);
        free(mctx);
        return nullptr;
    }
    auto* ctx = new (memory) thread_context{};
    ctx->cpu = cpu;
    ctx->queues = mctx->queues;
    ctx->q_cnt = mctx->q_cnt;
    ctx->first_port = mctx->first_port;
    ctx->last_port = mctx->last_port;
    ctx->thread = pthread_self();
    if (!BuildManager(ctx)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to initialize zare manager.\n");
        // ReleaseManager needs the context to reach the manager, so it runs before the record is
        // destroyed and freed.
        ReleaseManager(ctx);
        ctx->~thread_context();
        rte_free(ctx);
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "ZARE thread %d finished.\n", cpu);
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "error init zare thread\n");
        // The CPU does not stay marked: a master without a manager would leave the ARP timer
        // unrun. The layout entry stays taken.
        LeaveCpu(cpu);
        free(mctx);
        return nullptr;
    }
    zare_manager* mgr = ctx->mtcp;
    g_zare[cpu] = mgr;
    g_pctx[cpu] = ctx;
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "CPU %d: initialization finished.\n", cpu);
    mgr->dpcmd.store(ZARE_DPCMD_NONE);
    mgr->busy = 0;
    mgr->busy_cycles = 0;
    mgr->idle_cycles = 0;
    mgr->last_tsc = 0;
    // The release store comes after the plain counters above: a thread that loads `ready` with
    // acquire and sees 1 also sees them reset.
    mgr->ready.store(1, std::memory_order_release);
    // Writers wait for this core from here on, so it is marked online only when nothing can fail
    // any more. FreeContext takes the mark back.
    zare_rcu_online(cpu);
    return mctx;
}

void zare_destroy_context(mctx_t mctx) {
    if (mctx == nullptr) {
        return;
    }
    // The CPU id in the handle is the sole link to the core's record, so the caller must not
    // change it.
    const int cpu = mctx->cpu;
    if (!CpuAllowed(cpu)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid cpu:%d\n", cpu);
        return;
    }
    thread_context* ctx = g_pctx[cpu];
    // Null when the CPU has no context record, in which case the handle alone is freed.
    if (ctx != nullptr) {
        FreeContext(ctx);
        ctx->~thread_context();
        rte_free(ctx);
        g_pctx[cpu] = nullptr;
    }
    free(mctx);
}

uint16_t zare_queue_of_hash(const thread_context* ctx, uint32_t hash) {
    if (CONFIG.s_hash != 0 || CONFIG.quxel_hash != 0) {
        // Here the result is itself the queue number, over all num_queues queues; in the case
        // below it is an index into the core's own list.
        return static_cast<uint16_t>(
            GetHwRSSQueue(hash, 127, static_cast<uint16_t>(CONFIG.num_queues)));
    }
    const uint16_t n = ctx->q_cnt;
    // A power of two has a single bit set: a list of 4 queues (binary 100) takes mask 127, and one
    // of 6 (binary 110) takes 511.
    const uint32_t mask = std::has_single_bit(static_cast<unsigned>(n)) ? 127 : 511;
    return ctx->queues[GetHwRSSQueue(hash, mask, n)];
}

}  // namespace zumet::vorn::tcpstack
