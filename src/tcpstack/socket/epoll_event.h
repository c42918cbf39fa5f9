// Where the TCP code's event notifications (RaiseReadEvent... of tcp/tcp_stream.h) go: the event
// queue of the socket's polling instance. The event-polling layer installs its queueing function
// once at start-up with zare_set_epoll_sink; until one is installed events are dropped.
//
// Threads: AddEpollEvent runs on the core that owns the socket; the sink is set before any core
// runs (tests set it while no pass runs).
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct stack_socket;

// Event bits, as epoll(7) numbers them.
inline constexpr uint32_t ZARE_EPOLLIN = 0x001;
inline constexpr uint32_t ZARE_EPOLLOUT = 0x004;
inline constexpr uint32_t ZARE_EPOLLERR = 0x008;
inline constexpr uint32_t ZARE_EPOLLHUP = 0x010;
inline constexpr uint32_t ZARE_EPOLLRDHUP = 0x2000;
inline constexpr uint32_t ZARE_EPOLLET = 0x80000000u;

// Queue kinds of a polling instance; the TCP code raises on the stack-side queue.
inline constexpr int ZARE_EVENT_QUEUE_STACK = 2;

// (polling instance index, queue kind, socket, event) -> 0, or -1 when the event was not queued.
using zare_epoll_sink = int (*)(int ep_id, int queue_kind, stack_socket* socket, uint32_t event);
void zare_set_epoll_sink(zare_epoll_sink sink);

// Queues `event` for `socket` on instance `ep_id`. -1 without a sink or when the sink refuses it.
int AddEpollEvent(int ep_id, int queue_kind, stack_socket* socket, uint32_t event);

}  // namespace zumet::vorn::tcpstack
