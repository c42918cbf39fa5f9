// The neighbour tables: what the kernel knows about next hops, read from "/proc/net/arp" and
// "/proc/net/route". The stack's ports run in flow-isolation mode on cards they share with the
// kernel driver, so ARP for the shared addresses is answered by the kernel; these tables let the
// stack use the kernel's answers and routes.
//
//   table 0, ARP neighbours    IPv4 address -> MAC
//   table 1, route neighbours  destination -> route record (source = the port's address,
//                              destination, gateway, mask, masked destination, prefix, port id)
//
// Each table is 1024 chains, a chain chosen by the CRC-32C (initial value 0xEAAD8405) of the
// address as one 32-bit word, low 10 bits. Entries live in DPDK memory and are only added or
// changed, never removed, until destory_neighbour.
//
// Threads. Every core reads both tables without a lock: an entry is complete before it is
// published at the head of its chain (release), and readers follow the links with acquire loads.
// Writers (the master core's ARP timer, a core whose output misses a route, the control thread,
// start-up) take one writer lock. A route miss re-reads the kernel's routes at most once per
// ZARE_ROUTE_RESYNC_MS.
#pragma once

#include <cstdint>

#include "tcpstack/config/config.h"

namespace zumet::vorn::tcpstack {

inline constexpr int ZARE_NEIGH_BUCKETS = 1024;
inline constexpr uint32_t ZARE_NEIGH_CRC_INIT = 0xEAAD8405;
inline constexpr uint64_t ZARE_ROUTE_RESYNC_MS = 1000;

// The chain of `ip_addr` (network order).
uint32_t zare_neigh_bucket(uint32_t ip_addr);

// Allocates and clears the tables; stops the process ("init_neighbour failed case no memory")
// when DPDK has no memory for them.
void init_neighbour();
// Frees every entry and the tables (CONFIG.default_route is cleared when it pointed into them);
// 0. Safe without tables.
int destory_neighbour();

// Re-reads "/proc/net/arp": every complete entry is added, or its MAC replaced when it changed.
// A neighbour that is the default route's gateway also gets a static ARP entry, once
// (CONFIG.gateway_arp). An unreadable file leaves the table as it is.
void sync_arp_neighbour();
// Re-reads "/proc/net/route": every route that is up and names a port of the stack is added (one
// entry per destination, prefix and port); of the default routes the last one counts, and
// becomes CONFIG.default_route unless one is set.
void sync_route_neighbour();
// Adds one route over the port named `ifname` (which is marked in use), unless the chain holds it
// already. Addresses and mask in network order.
void update_route_neighbour(const char* ifname, uint32_t daddr, uint32_t gwaddr, uint32_t mask);

// The MAC of `ip_addr` in table 0: 0 and *mac points into its entry (valid while the entry
// exists), or -1.
int find_mac_from_ip(uint32_t ip_addr, const uint8_t** mac);
// The route neighbour for `daddr` from `saddr` (0: any source), scanning the chains in order:
// with a source, the first entry that covers daddr from that source; without, the first one of
// prefix above 0 that covers it. A hit sets *port_id and *nexthop (its gateway) and returns the
// gateway; a miss leaves them, re-reads the kernel's routes (rate-limited) and scans once more,
// and returns 0.
uint32_t find_outif_from_ip(uint32_t daddr, uint32_t saddr, int* port_id, uint32_t* nexthop);

// Walks table 0 / table 1, chain by chain, under the writer lock (for dumps).
void zare_neigh_for_each_arp(void (*fn)(uint32_t ip_addr, const uint8_t* mac, void* arg),
                             void* arg);
void zare_neigh_for_each_route(void (*fn)(int bucket, int position, const zare_route_entry* route,
                                          void* arg),
                               void* arg);

// Test seam: where the kernel's tables are read and the clock of the route re-read limit.
// Null members keep "/proc/net/arp", "/proc/net/route" and CLOCK_MONOTONIC. Tests only, while no
// core runs.
struct zare_neigh_sources {
    const char* arp_path;
    const char* route_path;
    uint64_t (*now_ms)();
};
void zare_neigh_set_sources(const zare_neigh_sources* sources);

}  // namespace zumet::vorn::tcpstack
