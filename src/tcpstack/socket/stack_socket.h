// Sockets of the stack's socket API: one record per socket id of a core, and the context of a
// listening socket.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct stack_socket {
    int32_t id;    // index in the core's socket table, fixed
    int32_t type;  // 0 unused, 1 stream, 3 listener, 4 epoll
    uint32_t opts;
    sockaddr_in saddr;  // bound address (network order) of a bound socket; the peer's if accepted
};

struct tcp_listener {
    int32_t sockid;
    stack_socket* socket;  // its record: the bound address and port
};

}  // namespace zumet::vorn::tcpstack
