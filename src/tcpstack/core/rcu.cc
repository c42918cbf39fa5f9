/*
 * Lets a writer wait until the online cores have each reached the end of a pass. The writer raises
 * a pending byte per online core, and each core lowers its own from its run loop, so the cores
 * never block. Going offline also counts as passing, and one deadline covers the whole wait.
 */
#include "tcpstack/core/rcu.h"

#include <rte_cycles.h>
#include <rte_pause.h>

#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "core";

bool ValidCpu(int cpu) {
    return cpu >= 0 && cpu < ZARE_MAX_CPUS;
}

}  // namespace

zare_rcu_lock g_worker_rcu_lock;

void pal_rcu_init() {
    g_worker_rcu_lock.waiting.store(0);
    for (int cpu = 0; cpu < ZARE_MAX_CPUS; ++cpu) {
        g_worker_rcu_lock.pending[cpu].store(0);
        g_worker_rcu_lock.online[cpu].store(0);
    }
}

void zare_rcu_online(int cpu) {
    if (ValidCpu(cpu)) {
        g_worker_rcu_lock.online[cpu].store(1, std::memory_order_release);
    }
}

void zare_rcu_offline(int cpu) {
    if (ValidCpu(cpu)) {
        g_worker_rcu_lock.online[cpu].store(0, std::memory_order_release);
        g_worker_rcu_lock.pending[cpu].store(0, std::memory_order_release);
    }
}

// Runs on each pass, so it writes only when a waiter has raised the byte; otherwise the cache line
// is just read. `cpu` is not range-checked here and must be a valid index.
void zare_rcu_quiescent(int cpu) {
    std::atomic<uint8_t>& pending = g_worker_rcu_lock.pending[cpu];
    if (pending.load(std::memory_order_relaxed) != 0) {
        pending.store(0, std::memory_order_release);
    }
}

int __rcu_wait(zare_rcu_lock* lock) {
    // Sequentially consistent stores and loads: every pending byte is set before any is read
    // back below, as a full fence would order them (a fence the thread sanitizer cannot follow).
    for (int cpu = 0; cpu < ZARE_MAX_CPUS; ++cpu) {
        // An offline core copies 0 here and counts as passed at once.
        lock->pending[cpu].store(lock->online[cpu].load(std::memory_order_acquire),
                                 std::memory_order_seq_cst);
    }
    lock->waiting.store(1, std::memory_order_seq_cst);
    const uint64_t hz = rte_get_tsc_hz();
    const uint64_t deadline = rte_get_tsc_cycles() + hz * ZARE_RCU_WAIT_MS / 1000;
    int late = -1;
    // The index moves on only when that core has passed, so a slow core holds up the check of
    // those after it, and the first late one is the one logged.
    for (int cpu = 0; cpu < ZARE_MAX_CPUS;) {
        const bool passed = lock->pending[cpu].load(std::memory_order_seq_cst) == 0 ||
                            lock->online[cpu].load(std::memory_order_seq_cst) == 0;
        if (passed) {
            ++cpu;
        } else if (rte_get_tsc_cycles() > deadline) {
            late = cpu;
            break;
        } else {
            rte_pause();
        }
    }
    lock->waiting.store(0, std::memory_order_release);
    if (late >= 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "rcu_wait: cpu %d has not passed within %lu ms; the release is deferred\n", late,
                 static_cast<unsigned long>(ZARE_RCU_WAIT_MS));
        return -1;
    }
    return 0;
}

}  // namespace zumet::vorn::tcpstack
