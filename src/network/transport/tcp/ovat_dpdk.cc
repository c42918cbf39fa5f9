// The ovat TCP transport's DPDK calls; see ovat_dpdk.h.
#include "network/transport/tcp/ovat_dpdk.h"

#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <rte_vfio.h>

namespace zumet::vorn::network {

int qx_ovat_eal_init(int argc, char** argv, int* error) {
    const int rc = rte_eal_init(argc, argv);
    // On success *error keeps the caller's value; rte_errno is read at once because later DPDK
    // calls may overwrite it.
    if (rc < 0) {
        *error = rte_errno;
    }
    return rc;
}

bool qx_ovat_eal_running() {
    return rte_lcore_count() > 0;
}

bool qx_ovat_vfio_noiommu() {
    return rte_vfio_noiommu_is_enabled() == 1;
}

bool qx_ovat_eal_primary() {
    return rte_eal_process_type() == RTE_PROC_PRIMARY;
}

unsigned qx_ovat_lcore() {
    return rte_lcore_id();
}

void qx_ovat_set_lcore(unsigned lcore) {
    // Only the calling thread's per-lcore variable changes; the thread's CPU affinity stays as it
    // is.
    RTE_PER_LCORE(_lcore_id) = lcore;
}

}  // namespace zumet::vorn::network
