// A TCP stream: the stack's record of one connection, owned by one core's manager and changed only
// on that core, with its companion records of receive and send variables. The records come from
// the core's pools "flow_pool_%d", "rv_pool_%d" and "sv_pool_%d".
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct tcp_recv_vars {
    uint32_t rcv_wnd;  // receive window offered
    uint32_t irs;      // initial receive sequence
};

struct tcp_send_vars {
    uint16_t ip_id;          // identification of the next IPv4 packet, host order
    int8_t nif_out;          // output port id, negative until routed (IPOutput caches it)
    const uint8_t* d_haddr;  // next hop's MAC (a table entry's), null until resolved
};

struct tcp_stream {
    // The four-tuple, network order; the key of the core's flow table.
    uint32_t saddr;  // local address
    uint32_t daddr;  // remote address
    uint16_t sport;  // local port
    uint16_t dport;  // remote port

    int32_t txq;       // transmit queue of the flow, -1 until chosen
    uint8_t is_gw;     // the route to daddr goes through a gateway (nexthop)
    uint32_t nexthop;  // the route's gateway, network order; 0 without one
    tcp_recv_vars* rcvvar;
    tcp_send_vars* sndvar;
};

}  // namespace zumet::vorn::tcpstack
