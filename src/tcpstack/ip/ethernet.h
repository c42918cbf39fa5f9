// Ethernet: the entry of every received frame and the framing of every sent one.
//
// ProcessPacket takes a frame that the core's pass fetched from the I/O module (port record
// `index`, the pass clock cur_ts) and hands IPv4 to ip/ipv4.h and ARP to arp/arp.h; a frame
// shorter than its header is ignored, any other type (VLAN-tagged included) counts
// "unknown_l3_pkts". The frame stays the I/O module's: nothing here keeps or frees it.
//
// EthernetOutput takes a send slot for a frame of `length` bytes after the header and writes the
// header; the caller writes the rest at offset 14 (ETHER_HDR_LEN) of the buffer's data.
//
// Threads: the core that owns the manager, inside its pass.
#pragma once

#include <cstdint>

struct rte_mbuf;

namespace zumet::vorn::tcpstack {

struct zare_manager;

inline constexpr uint16_t ZARE_ETHER_HDR_LEN = 14;
inline constexpr uint16_t ZARE_ETHER_TYPE_IPV4 = 0x0800;
inline constexpr uint16_t ZARE_ETHER_TYPE_ARP = 0x0806;

void ProcessPacket(zare_manager* mgr, int index, uint32_t cur_ts, rte_mbuf* m);

// The buffer with its Ethernet header written (source: the record of `port_id`, else record 0),
// or null: "No interface set!" for a negative port id, "no_mbuf" when the I/O module has no slot
// or no buffer for the frame. Counts "eth_out".
rte_mbuf* EthernetOutput(zare_manager* mgr, uint16_t ether_type, int port_id, int queue,
                         const uint8_t* dst_mac, uint16_t length);

}  // namespace zumet::vorn::tcpstack
