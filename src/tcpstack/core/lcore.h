// The stack's view of CPUs and DPDK lcores. A core's DPDK lcore id is its CPU id.
// Any thread; the lcore walks follow DPDK's order of enabled lcores.
#pragma once

namespace zumet::vorn::tcpstack {

// Online processors (sysconf).
int zare_get_system_core_count();
// DPDK lcores.
int zare_get_core_count();
// The calling thread's lcore id; the main lcore for a thread that has none.
int zare_get_current_core();
// Enabled lcores in DPDK's order; -1 after the last.
int zare_get_first_core();
int zare_get_next_core(int lcore);
int zare_get_last_core();
// The NUMA socket of `lcore`; -1 for ids outside DPDK's lcores.
int zare_get_socket_id(int lcore);
// DPDK remote launch of fn(arg) on `lcore`; DPDK's result.
int zare_thread_launch_pinned(int lcore, int (*fn)(void*), void* arg);
// Pins the calling thread to `cpu` alone. 0, or -1 with errno EINVAL for a CPU that is negative
// or not below the online processor count.
int zare_core_affinitize(int cpu);

}  // namespace zumet::vorn::tcpstack
