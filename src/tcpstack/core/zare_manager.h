// The stack manager of one core: everything that core's stack owns. One per CPU (g_zare, 256
// entries), made when the core's context is created and touched only by that core, inside its
// pass or by its socket calls; the management methods read its tables from the control thread.
#pragma once

struct rte_hash;

namespace zumet::vorn::tcpstack {

struct zare_manager {
    rte_hash* tcp_flow_table;  // established streams by 13-byte flow key (flow/flow_table.h)
    rte_hash* listeners;       // listeners by 6-byte local address and port
};

}  // namespace zumet::vorn::tcpstack
