// TCP input: the entry of every TCP segment for one of the stack's addresses, and the connection
// state machine.
//
// ProcessTCPPacket checks the segment (length and data offset, then the checksum unless the card
// vouched for it), finds its stream, or makes one for a SYN to a listener, and runs the state
// machine: handshakes, resets, PAWS and the sequence window, acknowledgements with round-trip
// estimation, congestion window and fast retransmit, payload into the receive queue, and the FIN
// sequences. It never sends a stream's segments itself: it puts the stream on its sender's control
// list, queues ACKs (EnqueueACK) or puts it on the send list (tcp/tcp_out.h), arms timers and
// raises events. Only segments without a stream are answered at once (SendTCPPacketStandalone):
// a refused SYN with RST|ACK, anything else but a RST with RST.
//
// A segment without a stream whose local port is neither in the stack's port range nor a
// listener's is dropped and counted (port_filtered) without a reply: on a port without flow rules
// the stack also sees the traffic of the kernel that shares its address, and resetting it would
// break the kernel's connections.
//
// Threads: the core that owns the manager, inside its pass.
#pragma once

#include <cstdint>

struct rte_mbuf;
struct rte_ipv4_hdr;

namespace zumet::vorn::tcpstack {

struct zare_manager;

// The congestion window a new stream starts from (1: the first ACK of the handshake sets it to
// 2 x mss, else to mss). Process-wide, changed at run time by the management methods.
void zare_set_tcp_init_cwnd(uint8_t cwnd);
uint8_t zare_get_tcp_init_cwnd();

// `tcp_len`: the segment's bytes (header and payload) after the IPv4 header, all within the
// frame's first buffer. The frame stays the I/O module's unless the segment's payload is queued
// (which takes its own reference). 0, or -1 when the segment was dropped as malformed or with a
// bad checksum.
int ProcessTCPPacket(zare_manager* mgr, uint32_t cur_ts, int index, rte_mbuf* m,
                     const rte_ipv4_hdr* iph, uint16_t tcp_len);

}  // namespace zumet::vorn::tcpstack
