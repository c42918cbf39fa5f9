// The per-core command table and the CPU-usage query built on it.
#include "tcpstack/mgmt/dpcmd.h"

#include <rte_cycles.h>
#include <unistd.h>

#include <atomic>

#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"

namespace zumet::vorn::tcpstack {
namespace {

// Written by start-up registration only, before the cores run.
std::atomic<zare_dpcmd_fn> g_dpcmds[ZARE_DPCMD_SLOTS];

bool Ready(const zare_manager* mgr) {
    return mgr != nullptr && mgr->ready.load(std::memory_order_acquire) != 0;
}

}  // namespace

int sys_dpcmd_register(int number, zare_dpcmd_fn fn) {
    if (number < 0 || number >= ZARE_DPCMD_SLOTS || fn == nullptr) {
        return -1;
    }
    zare_dpcmd_fn none = nullptr;
    // The exchange succeeds only on an empty slot, so a second registration of a number returns -1
    // and leaves the first function in place.
    return g_dpcmds[number].compare_exchange_strong(none, fn) ? 0 : -1;
}

void pal_dpcmd_process(zare_manager* mgr) {
    // Pairs with the release store in pal_dpcmd_run_on_cores: once the number is seen, the
    // argument written before it is visible too.
    const uint8_t number = mgr->dpcmd.load(std::memory_order_acquire);
    if (number < ZARE_DPCMD_SLOTS) {
        if (zare_dpcmd_fn fn = g_dpcmds[number].load(std::memory_order_acquire)) {
            fn(mgr, mgr->dpcmd_arg);
        }
    }
    // The result is written before the core is marked free.
    mgr->dpcmd.store(ZARE_DPCMD_NONE, std::memory_order_release);
}

void zare_callback(zare_manager* mgr, void* arg) {
    const uint64_t now = rte_rdtsc();
    const uint64_t since = now - mgr->last_tsc;
    const uint64_t total = mgr->busy_cycles + mgr->idle_cycles + since;
    // The stretch since last_tsc is in neither counter yet; it counts as busy only if the core is
    // busy now. With 300 busy, 500 idle and 200 since while busy, the result is 500 * 10000 / 1000
    // = 5000, or 50 percent.
    const uint64_t busy = mgr->busy_cycles + (mgr->busy != 0 ? since : 0);
    *static_cast<uint32_t*>(arg) = total == 0 ? 0 : static_cast<uint32_t>(busy * 10000 / total);
    mgr->busy_cycles = 0;
    mgr->idle_cycles = 0;
    mgr->last_tsc = now;
}

void pal_dpcmd_run_on_cores(int number, void* const args[256]) {
    for (int cpu = 0; cpu < ZARE_MAX_CPUS; ++cpu) {
        zare_manager* mgr = g_zare[cpu];
        if (args[cpu] == nullptr || !Ready(mgr)) {
            continue;
        }
        // An earlier command may still be reading dpcmd_arg, so the argument must not be replaced
        // before the core is free.
        while (mgr->dpcmd.load(std::memory_order_acquire) != ZARE_DPCMD_NONE) {
        }
        mgr->dpcmd_arg = args[cpu];
        mgr->dpcmd.store(static_cast<uint8_t>(number), std::memory_order_release);
    }
    // Waiting starts only after every post, so the cores work side by side and the wait is about
    // that of the slowest, not the sum.
    for (int cpu = 0; cpu < ZARE_MAX_CPUS; ++cpu) {
        zare_manager* mgr = g_zare[cpu];
        if (args[cpu] == nullptr || !Ready(mgr)) {
            continue;
        }
        while (mgr->dpcmd.load(std::memory_order_acquire) != ZARE_DPCMD_NONE) {
            usleep(1000);
        }
    }
}

void pal_get_cpu_usage(uint32_t out[256]) {
    void* args[ZARE_MAX_CPUS];
    for (int cpu = 0; cpu < ZARE_MAX_CPUS; ++cpu) {
        args[cpu] = &out[cpu];
    }
    pal_dpcmd_run_on_cores(ZARE_DPCMD_CPU_USAGE, args);
}

}  // namespace zumet::vorn::tcpstack
