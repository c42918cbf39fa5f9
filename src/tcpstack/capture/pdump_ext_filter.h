// The one extra packet filter of the capture path: DPDK's packet-dump service has no hook for a
// filter of the stack's own, so the stack keeps it here, registered once at start-up and read by
// the capture point on every burst.
//
// Threads: registered once before the cores run; read on any core (an atomic word).
#pragma once

struct rte_mbuf;

namespace zumet::vorn::tcpstack {

// The filter: non-zero when `pkt` matches the program `filter` (a session's compiled BPF code).
using rte_pdump_ext_filter_cb = int (*)(const void* filter, const rte_mbuf* pkt);

// Registers the filter. 0; -1 with rte_errno EINVAL for a null callback, or EEXIST when a filter
// is registered already (which stays).
int rte_pdump_register_ext_filter(rte_pdump_ext_filter_cb cb);
// The registered filter, or null.
rte_pdump_ext_filter_cb rte_pdump_ext_filter();

}  // namespace zumet::vorn::tcpstack
