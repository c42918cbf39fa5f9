// ICMP: the echo responder, and the messages the stack reports.
//
// An echo request for one of our addresses with a correct checksum is answered on the queue its
// RSS hash names, with the same identifier, sequence number and data; a message shorter than its
// 8-byte header counts "invalid_icmp"; a wrong checksum or no buffer drops it silently. Time
// exceeded, destination unreachable and other types are logged.
//
// Threads: the core that owns the manager, inside its pass.
#pragma once

#include <cstdint>

struct rte_mbuf;
struct rte_ipv4_hdr;
struct rte_icmp_hdr;

namespace zumet::vorn::tcpstack {

struct zare_manager;

inline constexpr uint16_t ZARE_ICMP_HDR_LEN = 8;

// `icmp_len`: the ICMP message's bytes (header and data), all in the first segment. Always 1.
int ProcessICMPPacket(zare_manager* mgr, rte_mbuf* m, const rte_ipv4_hdr* iph, uint16_t icmp_len);

// Sends an echo request with `data` (`len` bytes); its checksum (network order), or 0 when it
// could not be sent.
uint16_t RequestICMP(zare_manager* mgr, uint32_t saddr, uint32_t daddr, uint16_t icmp_id,
                     uint16_t icmp_seq, const uint8_t* data, uint16_t len);

// Logs an ICMP header at notice level.
void DumpICMPPacket(zare_manager* mgr, const rte_icmp_hdr* icmph, uint32_t saddr, uint32_t daddr);

}  // namespace zumet::vorn::tcpstack
