// Quiescence of the cores, for a writer that wants to free something the cores may still read
// (the capture dumper): it waits until every online core has finished a pass after the wait began.
//
// A core is online from zare_create_context until zare_destroy_context. At the end of every pass
// the core clears its pending byte (zare_rcu_quiescent). __rcu_wait copies the online bytes into
// the pending bytes and spins until every core that is still online has cleared its own.
//
// Threads: the bytes are atomics; any number of writers may wait at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "tcpstack/core/context.h"

namespace zumet::vorn::tcpstack {

struct zare_rcu_lock {
    std::atomic<uint8_t> waiting;
    std::atomic<uint8_t> pending[ZARE_MAX_CPUS];
    std::atomic<uint8_t> online[ZARE_MAX_CPUS];
};
extern zare_rcu_lock g_worker_rcu_lock;

// Clears the waiting byte and both arrays.
void pal_rcu_init();
// Marks `cpu` online (context created) or offline (context destroyed).
void zare_rcu_online(int cpu);
void zare_rcu_offline(int cpu);
// The end of a pass on `cpu`: its quiescent point.
void zare_rcu_quiescent(int cpu);

// How long __rcu_wait waits for the cores, in milliseconds.
inline constexpr uint64_t ZARE_RCU_WAIT_MS = 1000;

// 0 once every core online at the call has passed (or gone offline). A core that has not passed
// within ZARE_RCU_WAIT_MS is logged and the call gives up with -1: the caller must not free yet
// and tries again later.
int __rcu_wait(zare_rcu_lock* lock);

}  // namespace zumet::vorn::tcpstack
