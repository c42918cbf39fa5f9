// The DPDK calls of the ovat TCP transport. They live in one file built with DPDK's headers and
// flags (ovat_dpdk.cc, a library of its own), so that DPDK's forced configuration header and
// -march stay out of the rest of the transport.
//
// Threads: qx_ovat_eal_init on the thread that runs QxInit; the lcore calls on any thread, about
// the calling thread only.
#pragma once

namespace zumet::vorn::network {

// rte_eal_init(argc, argv): its result; on failure *error receives rte_errno.
int qx_ovat_eal_init(int argc, char** argv, int* error);
// Whether DPDK's environment runs in this process (started by the transport or by the caller).
bool qx_ovat_eal_running();
// Whether VFIO runs in no-IOMMU mode (rte_vfio_noiommu_is_enabled).
bool qx_ovat_vfio_noiommu();
// Whether this process is DPDK's primary process.
bool qx_ovat_eal_primary();
// The calling thread's DPDK lcore id (rte_lcore_id), and setting it: the stack's calls for a
// core's context run on a thread whose lcore id is that core.
unsigned qx_ovat_lcore();
void qx_ovat_set_lcore(unsigned lcore);

}  // namespace zumet::vorn::network
