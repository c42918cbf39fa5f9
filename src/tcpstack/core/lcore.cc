/*
 * Wraps DPDK's lcore calls and thread pinning in plain ints, with -1 standing for no lcore or a
 * failure. The walk functions keep no state: each takes the previous id and asks DPDK for the next
 * enabled one.
 */
#include "tcpstack/core/lcore.h"

#include <rte_launch.h>
#include <rte_lcore.h>
#include <rte_thread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

namespace zumet::vorn::tcpstack {

int zare_get_system_core_count() {
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

int zare_get_core_count() {
    return static_cast<int>(rte_lcore_count());
}

int zare_get_current_core() {
    const unsigned lcore = rte_lcore_id();
    return static_cast<int>(lcore == LCORE_ID_ANY ? rte_get_main_lcore() : lcore);
}

int zare_get_first_core() {
    // The -1 becomes the largest unsigned value, which DPDK increments to 0 before searching. The
    // two zeros keep the main lcore in the walk and stop it from wrapping round.
    const unsigned lcore = rte_get_next_lcore(-1, 0, 0);
    return lcore < RTE_MAX_LCORE ? static_cast<int>(lcore) : -1;
}

int zare_get_next_core(int lcore) {
    const unsigned next = rte_get_next_lcore(static_cast<unsigned>(lcore), 0, 0);
    return next < RTE_MAX_LCORE ? static_cast<int>(next) : -1;
}

int zare_get_last_core() {
    int last = -1;
    for (int lcore = zare_get_first_core(); lcore >= 0; lcore = zare_get_next_core(lcore)) {
        last = lcore;
    }
    return last;
}

int zare_get_socket_id(int lcore) {
    if (lcore < 0 || lcore >= RTE_MAX_LCORE) {
        return -1;
    }
    return static_cast<int>(rte_lcore_to_socket_id(static_cast<unsigned>(lcore)));
}

int zare_thread_launch_pinned(int lcore, int (*fn)(void*), void* arg) {
    return rte_eal_remote_launch(fn, arg, static_cast<unsigned>(lcore));
}

int zare_core_affinitize(int cpu) {
    // The CPU_SETSIZE bound keeps CPU_SET within the fixed-size set on hosts with more processors.
    if (cpu < 0 || cpu >= zare_get_system_core_count() || cpu >= CPU_SETSIZE) {
        errno = EINVAL;
        return -1;
    }
    rte_cpuset_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return rte_thread_set_affinity(&set) == 0 ? 0 : -1;
}

}  // namespace zumet::vorn::tcpstack
