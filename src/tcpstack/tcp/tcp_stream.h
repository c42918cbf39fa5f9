// A TCP stream: the stack's record of one connection, owned by one core's manager and changed only
// on that core.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct tcp_stream {
    // The four-tuple, network order; the key of the core's flow table.
    uint32_t saddr;  // local address
    uint32_t daddr;  // remote address
    uint16_t sport;  // local port
    uint16_t dport;  // remote port
};

}  // namespace zumet::vorn::tcpstack
