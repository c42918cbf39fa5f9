// IPv4: checking received packets, and routing and framing sent ones. No fragmentation, no
// options on output, no forwarding.
//
// Input (ProcessIPv4Packet), each failure counted and dropped: length, version and header length
// ("invalid_ipv4_hdr"), header checksum (the card's verdict when it gives one, else computed;
// "invalid_ipv4_cksum"), total length ("invalid_ipv4_hdr"), fragments, a destination other than
// the receiving port's address (dropped without counting). TCP goes to tcp/tcp_in.h, ICMP to
// ip/icmp.h, anything else counts "unknown_l4_pkts".
//
// Output. GetOutputInterface routes by the static routes (connected first, longest prefix first),
// then the kernel's routes (arp/neighbour.h), then the default route. IPOutputStandalone builds a
// packet on its own (ICMP replies, TCP control segments); IPOutput builds a stream's packet and
// caches its port, next hop and MAC in the stream. Both write a 20-byte header (DF, TTL 64) and
// leave the payload to the caller at offset 34 of the buffer's data. Addresses network order.
//
// Threads: the core that owns the manager, inside its pass.
#pragma once

#include <cstdint>

struct rte_mbuf;
struct rte_ipv4_hdr;

namespace zumet::vorn::tcpstack {

struct zare_manager;
struct tcp_stream;

inline constexpr uint16_t ZARE_IPV4_HDR_LEN = 20;
inline constexpr uint8_t ZARE_IPPROTO_ICMP = 1;
inline constexpr uint8_t ZARE_IPPROTO_TCP = 6;

// `ip_len`: the bytes after the Ethernet header in the frame's first segment.
void ProcessIPv4Packet(zare_manager* mgr, uint32_t cur_ts, int index, rte_mbuf* m, uint16_t ip_len);

// The port id to reach `daddr` from `saddr` (0: any source), or -1 after logging "No route to".
// *nexthop gets the route's gateway (0 without one) and *is_gateway whether there is one.
int GetOutputInterface(uint32_t daddr, uint32_t saddr, uint8_t* is_gateway, uint32_t* nexthop);

// A packet of `payload_len` bytes after the IPv4 header with identification `ip_id` (host order),
// or null: no route, no MAC for the destination ("no_dmac"; no ARP request is sent) or no buffer.
rte_mbuf* IPOutputStandalone(zare_manager* mgr, uint8_t protocol, uint16_t ip_id, uint32_t saddr,
                             uint32_t daddr, uint16_t payload_len, int queue);
// The stream's next packet of `tcp_len` bytes after the IPv4 header on its transmit queue, or
// null: no route, no MAC for the next hop (counted "no_dmac" and an ARP request made), or no
// buffer. Counts "ipv4_out". `chained_len` of the `tcp_len` bytes are payload the caller chains
// after the headers in a buffer of its own: the packet's first buffer is sized for the rest only,
// so a segmentation-offload payload of any length needs no room there.
rte_mbuf* IPOutput(zare_manager* mgr, tcp_stream* stream, uint16_t tcp_len, uint32_t cur_ts,
                   uint16_t chained_len = 0);

}  // namespace zumet::vorn::tcpstack
