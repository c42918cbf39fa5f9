// Event bits of the stack's event polling, and the entry through which the TCP code raises events
// on a socket during the pass: the stack queue of the epoll that watches the socket
// (socket/zare_epoll.h).
//
// Tests of the TCP layers may install a sink that receives the events in place of the epoll
// (zare_set_epoll_sink); with none installed, events go to the epoll.
//
// Threads: RaiseStackEvent runs on the core that owns the socket; the sink is set while no pass
// runs.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct stack_socket;
struct zare_manager;

// Event bits, as epoll(7) numbers them.
inline constexpr uint32_t ZARE_EPOLLNONE = 0x000;
inline constexpr uint32_t ZARE_EPOLLIN = 0x001;
inline constexpr uint32_t ZARE_EPOLLPRI = 0x002;
inline constexpr uint32_t ZARE_EPOLLOUT = 0x004;
inline constexpr uint32_t ZARE_EPOLLERR = 0x008;
inline constexpr uint32_t ZARE_EPOLLHUP = 0x010;
inline constexpr uint32_t ZARE_EPOLLRDHUP = 0x2000;
inline constexpr uint32_t ZARE_EPOLLET = 0x80000000u;

// The queue the TCP code raises on.
inline constexpr int ZARE_EVENT_QUEUE_STACK = 2;

// (epoll socket id, queue kind, socket, event) -> 0, or -1 when the event was not queued.
using zare_epoll_sink = int (*)(int ep_id, int queue_kind, stack_socket* socket, uint32_t event);
void zare_set_epoll_sink(zare_epoll_sink sink);

// Queues `event` for `socket` on the stack queue of the epoll socket `socket->ep_id` of `mgr`'s
// core (or hands it to the sink). -1 when the socket is not watched or the event was not queued.
int RaiseStackEvent(zare_manager* mgr, stack_socket* socket, uint32_t event);

}  // namespace zumet::vorn::tcpstack
