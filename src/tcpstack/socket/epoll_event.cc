/*
 * Passes events raised by the TCP code to the installed sink or, without one, to the stack queue
 * of the epoll watching the socket.
 */
#include "tcpstack/socket/epoll_event.h"

#include <atomic>

#include "tcpstack/core/zare_manager.h"
#include "tcpstack/socket/socket_table.h"
#include "tcpstack/socket/zare_epoll.h"

namespace zumet::vorn::tcpstack {
namespace {

std::atomic<zare_epoll_sink> g_sink{nullptr};

}  // namespace

void zare_set_epoll_sink(zare_epoll_sink sink) {
    g_sink.store(sink, std::memory_order_release);
}

int RaiseStackEvent(zare_manager* mgr, stack_socket* socket, uint32_t event) {
    const zare_epoll_sink sink = g_sink.load(std::memory_order_acquire);
    // The sink comes before the range check, so it also sees sockets with ep_id -1.
    if (sink != nullptr) {
        return sink(socket->ep_id, ZARE_EVENT_QUEUE_STACK, socket, event);
    }
    // An unwatched socket has ep_id -1, which must not index ep_table.
    if (socket->ep_id < 0 || socket->ep_id >= CONFIG.max_concurrency) {
        return -1;
    }
    return AddEpollEvent(mgr->ep_table[socket->ep_id], ZARE_EVENT_QUEUE_STACK, socket, event);
}

}  // namespace zumet::vorn::tcpstack
