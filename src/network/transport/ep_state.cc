// The endpoint state machine, control-socket connects and writes, and the endpoint's end.
//
//   state         event            action
//   init          0 open           enter init, connect with a new socket
//   init          1 close          disconnect
//   init          3 connected      enter connected, connected actions
//   init          4 check          1000 ms after entering init: enter init again, connect
//                                  (with a new socket unless a connect is still under way)
//   error         5 error          forget the buffered control bytes
//   error         1 close, 2 reset disconnect
//   connected     1 close, 2 reset disconnect
//   connected     5 error          enter error, status 2 (and up no longer reported)
//   connected     0, 3, 4          channel event 4 to every channel
//   disconnected  any              nothing (left within the event that entered it)
//   waiting       any              free once the endpoint has no channels
//
// Connected actions: TCP keepalive on the control socket, the client's load-balance message,
// channel event 4 to every channel. Disconnect: status 1 when the connection was up and the
// application did not close it, control socket closed; then, closing: waiting (and freed once
// the channels are gone), else init and an immediate new connect. Every state change is logged
// and stamped. All of it runs under the API lock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/transport/channel.h"
#include "network/transport/clock_source.h"
#include "network/transport/control_msg.h"
#include "network/transport/endpoint.h"
#include "network/transport/flow_control.h"
#include "network/transport/load_balancer.h"
#include "network/transport/net_log.h"

namespace zumet::vorn::network {

namespace {

constexpr int kKeepIdleS = 60;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepCount = 6;

void ClearFlags(qx_ctrl_sock_t* sock, uint16_t bits) {
    sock->flags.fetch_and(static_cast<uint16_t>(~bits), std::memory_order_acq_rel);
}

void SetFlags(qx_ctrl_sock_t* sock, uint16_t bits) {
    sock->flags.fetch_or(bits, std::memory_order_acq_rel);
}

bool HasFlags(const qx_ctrl_sock_t* sock, uint16_t bits) {
    return (sock->flags.load(std::memory_order_acquire) & bits) == bits;
}

void TellBalancer(qx_ctx_t* ctx, qx_ep_t* ep) {
    if (ctx->lb != nullptr && ctx->lb->update != nullptr) {
        ctx->lb->update(ctx, ep);
    }
}

// Channel event 4 to every channel of `ep` (a snapshot: a transport may change the list).
void CheckChannels(qx_ep_t* ep) {
    qx_channel_t* channels[QX_EP_ARRAY_CHANNELS * 2];
    uint32_t count = 0;
    pthread_spin_lock(&ep->channel_lock);
    for (qx_channel_t* channel = ep->channel_head;
         channel != nullptr && count < sizeof(channels) / sizeof(channels[0]);
         channel = channel->next) {
        channels[count++] = channel;
    }
    pthread_spin_unlock(&ep->channel_lock);
    for (uint32_t i = 0; i < count; ++i) {
        channel_transfer_state(channels[i], QX_CHANNEL_EV_CHECK, nullptr);
    }
}

void ep_enable_keepalive_timer(int fd) {
    struct Option {
        int level;
        int name;
        int value;
        const char* text;
    };
    const Option options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
        {IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleS, "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalS, "TCP_KEEPINTVL"},
        {IPPROTO_TCP, TCP_KEEPCNT, kKeepCount, "TCP_KEEPCNT"},
    };
    for (const Option& option : options) {
        if (setsockopt(fd, option.level, option.name, &option.value, sizeof(option.value)) != 0) {
            QX_LOG(QX_LOG_INFO, "sockfd %d setsockopt %s failed.\n", fd, option.text);
            QX_LOG(QX_LOG_INFO, "failed to enable the keepalive for fd %d\n", fd);
            return;
        }
    }
}

void ConnectedActions(qx_ctx_t* ctx, qx_ep_t* ep) {
    ep_enable_keepalive_timer(ep->fd);
    if (!qx_ep_is_server(ep)) {
        qx_send_lb_msg(ctx, ep);
    }
    CheckChannels(ep);
}

void ReadLocalAddress(qx_ep_t* ep) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (getsockname(ep->fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return;
    }
    qx_ep_set_local_addr(ep, local);
    if (local.sin_addr.s_addr == ep->peer_addr.sin_addr.s_addr) {
        SetFlags(ep, QX_EP_LOOPBACK);
    }
}

void CloseSocket(qx_ctx_t* ctx, qx_ctrl_sock_t* sock) {
    del_ep_from_epoll(ctx, sock);
    if (sock->fd >= 0) {
        close(sock->fd);
        sock->fd = -1;
    }
    ClearFlags(sock, QX_EP_SOCKET_OPEN | QX_EP_CONNECTING);
}

// A connect attempt of client endpoint `ep`: 0, or -1 when no socket could be made.
int Connect(qx_ctx_t* ctx, qx_ep_t* ep, bool new_socket) {
    if (new_socket || ep->fd < 0) {
        CloseSocket(ctx, ep);
        ep->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (ep->fd < 0) {
            QX_LOG(QX_LOG_ERROR, "Failed to create client socket, errno %d.\n", errno);
            return -1;
        }
    }
    if (HasFlags(ep, QX_EP_CONNECTING)) {
        QX_LOG(QX_LOG_INFO, "client ep is already connecting to server, waiting reply\n");
        return 0;
    }
    SetFlags(ep, QX_EP_SOCKET_OPEN);
    const int rc =
        connect(ep->fd, reinterpret_cast<const sockaddr*>(&ep->peer_addr), sizeof(ep->peer_addr));
    if (rc == 0) {
        QX_LOG(QX_LOG_INFO, "[connect] client ep connect to server successfully\n");
        add_ep_to_epoll(ctx, ep, true);
        ReadLocalAddress(ep);
        ep_enter_state(ep, QX_EP_STATE_CONNECTED);
        ConnectedActions(ctx, ep);
    } else if (errno == EINPROGRESS || errno == EINTR) {
        QX_LOG(QX_LOG_INFO, "[connect] client ep is connecting to server\n");
        SetFlags(ep, QX_EP_CONNECTING);
        add_ep_to_epoll(ctx, ep, false);
        ReadLocalAddress(ep);
    } else {
        QX_LOG(QX_LOG_INFO, "[connect] client ep connect to server failed\n");
    }
    return 0;
}

void FreeAfterGrace(void* arg) {
    auto* ep = static_cast<qx_ep_t*>(arg);
    QX_LOG(QX_LOG_INFO, "totally free ep\n");
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx != nullptr && ctx->fc != nullptr && ctx->fc->del_ep != nullptr) {
        ctx->fc->del_ep(ctx, ep);
    }
    qx_ep_free(ep);
}

// State waiting: unlinks and frees `ep` once it has no channels; true when it did.
bool FreeWhenChannelsGone(qx_ctx_t* ctx, qx_ep_t* ep) {
    if (ep->channel_count != 0) {
        return false;
    }
    qx_ep_list_remove(ctx, ep);
    qx_ep_retire(ctx, ep);
    return true;
}

void Disconnect(qx_ctx_t* ctx, qx_ep_t* ep) {
    const uint32_t old_state = qx_ep_state(ep);
    ep_enter_state(ep, QX_EP_STATE_DISCONNECTED);
    const bool closing = HasFlags(ep, QX_EP_CLOSING);
    if (old_state == QX_EP_STATE_CONNECTED) {
        const uint16_t before = ep->flags.fetch_and(static_cast<uint16_t>(~QX_EP_UP_REPORTED),
                                                    std::memory_order_acq_rel);
        TellBalancer(ctx, ep);
        // Down only after up, once: a channel that went down first may have reported it.
        if (!closing && (before & QX_EP_UP_REPORTED) != 0) {
            qx_ep_report(ep, QX_CONN_DOWN);
        }
    }
    CloseSocket(ctx, ep);
    ep->ctrl_len = 0;
    std::memset(ep->no_channel_since, 0, sizeof(uint64_t) * ctx->worker_num);
    std::memset(ep->secondary_last_use, 0, sizeof(uint64_t) * ctx->worker_num);
    if (closing) {
        ep_enter_state(ep, QX_EP_STATE_WAITING);
        FreeWhenChannelsGone(ctx, ep);
        return;
    }
    ep_enter_state(ep, QX_EP_STATE_INIT);
    Connect(ctx, ep, true);
}

}  // namespace

bool is_state_timeout(const timespec& entered, uint32_t ms) {
    timespec now{};
    if (qx_read_monotonic(&now) != 0) {
        return false;
    }
    const int64_t elapsed_ms =
        (now.tv_sec - entered.tv_sec) * 1000 + (now.tv_nsec - entered.tv_nsec) / 1000000;
    return elapsed_ms >= static_cast<int64_t>(ms);
}

int ep_enter_state(qx_ep_t* ep, uint32_t state) {
    if (state > QX_EP_STATE_WAITING) {
        return -1;
    }
    print_ep_ip(ep, "ep change state from %s to %s\n", qx_ep_state_name(qx_ep_state(ep)),
                qx_ep_state_name(state));
    ep->state.store(state, std::memory_order_release);
    qx_read_monotonic(&ep->state_time);
    return 0;
}

void qx_ep_report(qx_ep_t* ep, int status) {
    // A client opening the shared connection may register its status callback meanwhile.
    const ConnStatusCallback report =
        std::atomic_ref<ConnStatusCallback>(ep->status_cb).load(std::memory_order_acquire);
    if (report != nullptr) {
        report(std::atomic_ref<void*>(ep->status_user).load(std::memory_order_acquire), ep->conn,
               status);
    }
}

int ep_transfer_state(qx_ctx_t* ctx, qx_ep_t* ep, int event) {
    switch (qx_ep_state(ep)) {
        case QX_EP_STATE_INIT:
            switch (event) {
                case QX_EP_EV_OPEN:
                    ep_enter_state(ep, QX_EP_STATE_INIT);
                    return Connect(ctx, ep, true);
                case QX_EP_EV_CLOSE:
                    Disconnect(ctx, ep);
                    return 0;
                case QX_EP_EV_CONNECTED:
                    ep_enter_state(ep, QX_EP_STATE_CONNECTED);
                    ConnectedActions(ctx, ep);
                    return 0;
                case QX_EP_EV_CHECK:
                    if (is_state_timeout(ep->state_time, QX_EP_RECONNECT_MS)) {
                        // A connect still under way is waited for; a failed one leaves a socket
                        // whose state after the failure is not worth trusting: a new one.
                        ep_enter_state(ep, QX_EP_STATE_INIT);
                        Connect(ctx, ep, !HasFlags(ep, QX_EP_CONNECTING));
                    }
                    return 0;
                default:
                    return 0;
            }
        case QX_EP_STATE_ERROR:
            if (event == QX_EP_EV_ERROR) {
                ep->ctrl_len = 0;
            } else if (event == QX_EP_EV_CLOSE || event == QX_EP_EV_RESET) {
                Disconnect(ctx, ep);
            }
            return 0;
        case QX_EP_STATE_CONNECTED:
            switch (event) {
                case QX_EP_EV_CLOSE:
                case QX_EP_EV_RESET:
                    Disconnect(ctx, ep);
                    return 0;
                case QX_EP_EV_ERROR:
                    ep_enter_state(ep, QX_EP_STATE_ERROR);
                    ClearFlags(ep, QX_EP_UP_REPORTED);
                    TellBalancer(ctx, ep);
                    qx_ep_report(ep, QX_CONN_ERROR);
                    ep->ctrl_len = 0;
                    return 0;
                default:
                    CheckChannels(ep);
                    return 0;
            }
        case QX_EP_STATE_WAITING:
            FreeWhenChannelsGone(ctx, ep);
            return 0;
        default:  // disconnected is left within the event that entered it
            return 0;
    }
}

int qx_ep_send(qx_ctx_t* ctx, qx_ep_t* ep, const void* message) {
    if (qx_ep_state(ep) != QX_EP_STATE_CONNECTED) {
        return -1;
    }
    const auto* header = static_cast<const qx_msg_hdr_t*>(message);
    const ssize_t written = send(ep->fd, message, header->length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written != static_cast<ssize_t>(header->length)) {
        QX_LOG(QX_LOG_WARNING,
               "ep 0x%lx failed to send message to peer, msg type %d, errno %d, ret %d, len %d\n",
               ep->conn, static_cast<int>(header->type), errno, static_cast<int>(written),
               static_cast<int>(header->length));
        ep_transfer_state(ctx, ep, QX_EP_EV_ERROR);
        return -1;
    }
    return 0;
}

void qx_ep_state_timeout_proc(qx_ctx_t* ctx) {
    // An event may free the endpoint it is given (state waiting): take the next one first.
    for (qx_ep_t* ep = ctx->conn_head; ep != nullptr;) {
        qx_ep_t* next = ep->next;
        ep_transfer_state(ctx, ep, QX_EP_EV_CHECK);
        ep = next;
    }
}

void qx_ep_retire(qx_ctx_t* ctx, qx_ep_t* ep) {
    qx_ep_array_remove(ctx->ep_array, ep);
    CloseSocket(ctx, ep);
    if (rcu_postpone(ctx, qx_ep_rcu_domain(ctx, ep), &FreeAfterGrace, ep) != 0) {
        // Nothing can defer it: a worker may still hold it, so it stays allocated (and leaks)
        // rather than be freed under a reader.
        QX_LOG(QX_LOG_ERROR, "Failed to defer the free of ep 0x%lx.\n", ep->conn);
    }
}

void qx_ep_destroy(qx_ctx_t* ctx, qx_ep_t* ep) {
    if (ep == nullptr) {
        return;
    }
    CloseSocket(ctx, ep);
    if (ctx->fc != nullptr && ctx->fc->del_ep != nullptr) {
        ctx->fc->del_ep(ctx, ep);
    }
    qx_ep_free(ep);
}

int add_ep_to_epoll(qx_ctx_t* ctx, qx_ctrl_sock_t* sock, bool readable) {
    const uint16_t flags = sock->flags.load(std::memory_order_acquire);
    if ((flags & QX_EP_SOCKET_OPEN) == 0 || (flags & QX_EP_EPOLL_ADDED) != 0) {
        return -1;
    }
    epoll_event event{};
    event.events = readable ? EPOLLIN : (EPOLLOUT | EPOLLERR);
    event.data.ptr = sock;
    if (epoll_ctl(ctx->epoll_fd, EPOLL_CTL_ADD, sock->fd, &event) != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to add fd %d to epoll, errno %d.\n", sock->fd, errno);
        return -1;
    }
    SetFlags(sock, QX_EP_EPOLL_ADDED);
    return 0;
}

int modify_ep_in_epoll(qx_ctx_t* ctx, qx_ctrl_sock_t* sock) {
    if (!HasFlags(sock, QX_EP_SOCKET_OPEN | QX_EP_EPOLL_ADDED)) {
        return -1;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = sock;
    if (epoll_ctl(ctx->epoll_fd, EPOLL_CTL_MOD, sock->fd, &event) != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to modify fd %d in epoll, errno %d.\n", sock->fd, errno);
        return -1;
    }
    return 0;
}

void del_ep_from_epoll(qx_ctx_t* ctx, qx_ctrl_sock_t* sock) {
    if (!HasFlags(sock, QX_EP_EPOLL_ADDED)) {
        return;
    }
    if (epoll_ctl(ctx->epoll_fd, EPOLL_CTL_DEL, sock->fd, nullptr) == 0 || errno == EBADF ||
        errno == ENOENT) {
        ClearFlags(sock, QX_EP_EPOLL_ADDED);
    }
}

}  // namespace zumet::vorn::network
