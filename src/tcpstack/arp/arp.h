// ARP: resolving next hops to MAC addresses, answering for the stack's addresses, and learning.
//
// Lookups (GetDestinationHWaddr) try, in order, the static ARP table of CONFIG (arp.conf entries,
// learned senders, the kernel's default gateway), the kernel's neighbours (arp/neighbour.h) and,
// for a gatewayed destination, the default gateway's entry. A MAC pointer handed out points into
// a table entry and stays valid while the stack runs; when a neighbour's MAC changes the entry is
// changed in place, so cached pointers follow it.
//
// Learning. An ARP request or reply for one of our addresses teaches the sender's MAC, but only
// on the master core (the static table's one writer on the data path), only for a sender on the
// receiving port's subnet with a unicast MAC, and only while the static table has room (1024
// entries); a learned sender whose MAC changes is updated. Refusals count "arp_learn_refused".
//
// Requests. RequestARP broadcasts one request per address and keeps it pending (shared by all
// cores) until a reply or 1000 ms pass; there is no retransmission. On a Mellanox port, whose ARP
// the kernel driver answers, the first request also starts "/usr/bin/ping -c 1 <address>" once
// for the life of the process, so that the kernel learns the neighbour; the ARP timer reaps it.
//
// Threads: the calls taking a manager run on that manager's core; the timer on the master core.
#pragma once

#include <cstdint>

#include "tcpstack/config/config.h"

struct rte_mbuf;
struct rte_arp_hdr;

namespace zumet::vorn::tcpstack {

struct zare_manager;

inline constexpr uint32_t ZARE_ARP_TIMEOUT_MS = 1000;
// Bytes of an ARP frame the stack reads: Ethernet header and the IPv4-over-Ethernet ARP body.
inline constexpr uint16_t ZARE_ARP_FRAME_MIN = 42;

// 0 and *mac when `ip_addr` (network order) resolves; with `is_gateway` the default gateway's
// entry is the last resort. -1 otherwise.
int GetDestinationHWaddr(uint32_t ip_addr, uint8_t is_gateway, const uint8_t** mac);
// The MAC of the port record with address `ip_addr`, or null.
const uint8_t* GetHWaddr(uint32_t ip_addr);

// Broadcasts a request for `ip_addr` on port `port_id`, queue `queue`, unless one is pending.
void RequestARP(zare_manager* mgr, uint32_t ip_addr, int port_id, int queue, uint32_t cur_ts);
// Handles an ARP frame received on port record `index`: answers requests for our addresses,
// learns the sender and ends its pending request. Frames shorter than 42 bytes or for another
// hardware or protocol type count "invalid_arp". Always 1.
int ProcessARPPacket(zare_manager* mgr, uint32_t cur_ts, int index, rte_mbuf* m);
// The master core's timer: reaps finished pings, drops requests pending more than 1000 ms
// (signed difference of cur_ts) and, while any is pending, re-reads the kernel's neighbours.
void ARPTimer(zare_manager* mgr, uint32_t cur_ts);
// Logs an ARP header at notice level.
void DumpARPPacket(zare_manager* mgr, const rte_arp_hdr* arp);

// Requests pending now.
int zare_arp_pending_count();
// Reaps the pings that have ended, without waiting.
void zare_arp_reap_pings();
// Forgets pending requests and learned marks (the static table is being freed).
void zare_arp_reset();

// Appends an entry to the static ARP table and publishes it; `learned` entries may later be
// updated by ARP. The table writer lock (arp/table_lock.h) must be held. The entry, or null when
// the table is missing or full.
zare_arp_entry* zare_arp_append_locked(uint32_t ip_addr, int8_t prefix, uint32_t mask,
                                       const uint8_t mac[6], bool learned);

}  // namespace zumet::vorn::tcpstack
