// TCP input: the entry of every TCP segment for one of the stack's addresses.
//
// Threads: the core that owns the manager, inside its pass.
#pragma once

#include <cstdint>

struct rte_mbuf;
struct rte_ipv4_hdr;

namespace zumet::vorn::tcpstack {

struct zare_manager;

// `tcp_len`: the segment's bytes (header and payload) after the IPv4 header. The frame stays the
// I/O module's unless the segment's payload is queued (which takes its own reference).
int ProcessTCPPacket(zare_manager* mgr, uint32_t cur_ts, int index, rte_mbuf* m,
                     const rte_ipv4_hdr* iph, uint16_t tcp_len);

}  // namespace zumet::vorn::tcpstack
