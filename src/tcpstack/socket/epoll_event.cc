#include "tcpstack/socket/epoll_event.h"

#include <atomic>

namespace zumet::vorn::tcpstack {
namespace {

std::atomic<zare_epoll_sink> g_sink{nullptr};

}  // namespace

void zare_set_epoll_sink(zare_epoll_sink sink) {
    g_sink.store(sink, std::memory_order_release);
}

int AddEpollEvent(int ep_id, int queue_kind, stack_socket* socket, uint32_t event) {
    const zare_epoll_sink sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr ? sink(ep_id, queue_kind, socket, event) : -1;
}

}  // namespace zumet::vorn::tcpstack
