// DPDK's statistics as the management methods answer them: a port's basic and extended
// statistics and a NUMA socket's heap statistics, written under the names the methods give them
// with a prefix of the caller's ("driver_", "mem_" or none).
//
// Threads: the management server's (the master core's); DPDK reads the figures itself.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zumet::vorn::tcpstack {

// "ipackets", "opackets", "ibytes", "obytes", "imissed", "ierrors", "oerrors", "rx_nombuf" of
// `port_id`, each after `prefix`; false (nothing written) when DPDK cannot read them.
bool zare_write_port_stats(uint16_t port_id, const char* prefix, boost::json::object* out);

// Every extended statistic of `port_id` by its DPDK name, in DPDK's order; false when DPDK fails,
// also when the count changes between the calls.
bool zare_read_port_xstats(uint16_t port_id, std::vector<std::pair<std::string, uint64_t>>* out);

// "total_sz_numa[s]", "alloc_sz_numa[s]", "free_sz_numa[s]" (64-bit), "alloc_cnt_numa[s]",
// "free_cnt_numa[s]" (32-bit) of NUMA socket `socket`'s heap, each after `prefix`.
void zare_write_heap_stats(int socket, const char* prefix, boost::json::object* out);

}  // namespace zumet::vorn::tcpstack
