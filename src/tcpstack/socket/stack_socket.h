// Sockets of the stack's socket API: one record per socket id of a core, and the context of a
// listening socket.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct tcp_stream;
struct stream_queue;

struct stack_socket {
    int32_t id;    // index in the core's socket table, fixed
    int32_t type;  // 0 unused, 1 stream, 3 listener, 4 epoll
    uint32_t opts;
    sockaddr_in saddr;   // bound address (network order) of a bound socket; the peer's if accepted
    tcp_stream* stream;  // the connection of a stream socket, null otherwise

    // Event polling (socket/epoll_event.h): the instance the socket is registered with (its index,
    // -1 when none, and the instance itself) and the events asked for (ZARE_EPOLL* bits).
    int32_t ep_id;
    void* ep;
    uint32_t epoll_events;
};

struct tcp_listener {
    int32_t sockid;
    stack_socket* socket;   // its record: the bound address and port
    stream_queue* acceptq;  // streams whose handshake completed, until accepted
};

}  // namespace zumet::vorn::tcpstack
