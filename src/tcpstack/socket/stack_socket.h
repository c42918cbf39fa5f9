// Sockets of the stack's socket API: one record per socket id of a core (the core's socket map,
// socket/socket_table.h), and the context of a listening socket.
//
// Ownership: the records live in the core's manager from zare_create_context to its tear-down and
// are touched by the core's own thread (its pass and its socket calls). The exception is event
// polling: a thread sleeping in zare_epoll_wait reads `type`, `epoll_events` and `ep_data` and
// clears bits of `events`; those fields are accessed through std::atomic_ref where both sides meet.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct tcp_stream;
struct tcp_listener;
struct stack_epoll;
struct stream_queue;

// Socket types.
enum : int32_t {
    ZARE_SOCK_UNUSED = 0,
    ZARE_SOCK_STREAM = 1,
    ZARE_SOCK_LISTENER = 3,
    ZARE_SOCK_EPOLL = 4,
};

// Bits of `opts`.
enum : uint32_t {
    ZARE_SOCK_NONBLOCK = 1u << 0,
    ZARE_SOCK_BOUND = 1u << 1,
    ZARE_SOCK_ZEROCOPY = 1u << 2,
};

struct stack_socket {
    int32_t id;    // index in the core's socket table, fixed
    int32_t type;  // ZARE_SOCK_*
    uint32_t opts;
    sockaddr_in saddr;  // bound address (network order) of a bound socket; the peer's if accepted

    // The object of the socket, by type (the others null): the connection of a stream socket,
    // the context of a listener, the polling instance of an epoll socket.
    tcp_stream* stream;
    tcp_listener* listener;
    stack_epoll* ep;

    // Event polling (socket/zare_epoll.h): the epoll socket id that watches this socket (-1 when
    // none), the events asked for (ZARE_EPOLL* bits, ERR and HUP always added, ET in bit 31; 0
    // when not watched), the event bits queued and not yet delivered, and the caller's data.
    int32_t ep_id;
    uint32_t epoll_events;
    uint32_t events;
    uint64_t ep_data;

    stack_socket* free_next;  // the core's free list
};

struct tcp_listener {
    int32_t sockid;
    stack_socket* socket;   // its record: the bound address and port
    stream_queue* acceptq;  // streams whose handshake completed, until accepted
    int backlog = 0;
    // A zare_accept from a thread other than the core's (a non-blocking one only while a
    // connection is queued) touches neither the accept queue nor a stream: it counts itself in
    // `waiters` and sleeps on accept_cond, and the core's pass does the accept for it
    // (ServeBlockedAccepts, socket/zare_socket.h), one connection at a time, leaving the new
    // socket in `handed` (or the accept's errno in `handed_error`) until a waiter takes it. The
    // pass hands nothing while no one waits, so neither is left over when `waiters` drops to 0.
    // The pass also signals accept_cond when a stream joins acceptq (zazur_run_stack_callback).
    // zare_close of the listener sets `closing`, wakes the waiters and waits (on accept_cond)
    // until `waiters` is 0 before it frees the context. All of these under accept_lock.
    pthread_mutex_t accept_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t accept_cond = PTHREAD_COND_INITIALIZER;
    int waiters = 0;
    stack_socket* handed = nullptr;
    int handed_error = 0;
    bool closing = false;
};

}  // namespace zumet::vorn::tcpstack
