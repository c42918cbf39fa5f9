// The connection thread's loop, its pass and its message ring; see connection.h.
#include "network/transport/connection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "network/transport/api_lock.h"
#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/control_msg.h"
#include "network/transport/endpoint.h"
#include "network/transport/health.h"
#include "network/transport/net_log.h"
#include "network/transport/rdma/async_event.h"

namespace zumet::vorn::network {

namespace {

// Messages taken from the ring at a time; it sizes an array on the stack.
constexpr unsigned kMessageBurst = 32;

// Worker-poll checkpoint: microseconds between the LPT time and the worker's last PollCompletion
// (0 when it never polled).
void WorkerPollAge(qx_ctx_t* ctx, uint8_t* state, void* target) {
    const auto* worker = static_cast<const qx_worker_t*>(target);
    const uint64_t last = worker->last_poll_us.get();
    const uint64_t now = get_current_time(ctx->clock);
    // The difference is taken in whichever direction is positive, because the worker's stamp may
    // be ahead of the time read here: last 1005 and now 1000 give 5, not a huge unsigned number.
    const uint64_t age = last == 0 ? 0 : (now > last ? now - last : last - now);
    std::memcpy(state, &age, sizeof(age));
}

// Registers the pieces first to first + count - 1 one after another, and gives up at the first
// failure, leaving the rest unregistered. First 8 with count 4 handles pieces 8, 9, 10 and 11.
void qx_proc_internal_mr_msg(qx_ctx_t* ctx, const qx_mr_msg_t* message) {
    // The type is checked before it indexes the table; one out of range ends up as a null
    // transport, logged in the loop.
    const qx_transport_t* transport = message->transport_type < QX_TRANSPORT_TYPE_NUM
                                          ? ctx->transports[message->transport_type]
                                          : nullptr;
    for (uint32_t i = 0; i < message->count; ++i) {
        if (transport == nullptr || transport->reg_mr == nullptr) {
            QX_LOG(QX_LOG_ERROR, "Not initialized, or transport is NULL.\n");
            return;
        }
        // reg_mr takes no index, so the piece number travels in the region's own record and has to
        // be set before each call.
        message->mr->piece = message->first + i;
        if (transport->reg_mr(ctx, message->mr) != 0) {
            QX_LOG(QX_LOG_ERROR, "Not initialized, or transport is NULL.\n");
            return;
        }
    }
}

// Owns the message and frees it on every path, also for an unknown kind. Both records must begin
// with their 32-bit kind, which is read before the real type is known.
void HandleMessage(qx_ctx_t* ctx, void* message) {
    if (*static_cast<const uint32_t*>(message) == QX_CONN_MSG_MR) {
        qx_proc_internal_mr_msg(ctx, static_cast<const qx_mr_msg_t*>(message));
        std::free(message);
        return;
    }
    const auto* channel_msg = static_cast<const qx_channel_msg_t*>(message);
    if (channel_msg->kind == QX_CONN_MSG_CHANNEL) {
        // A call runs here on the connection thread, or on whichever thread runs the pass; a QP
        // error goes on to the channel's transport as event 3.
        if (channel_msg->event == QX_CHANNEL_MSG_CALL && channel_msg->fn != nullptr) {
            channel_msg->fn(channel_msg->arg, channel_msg->value);
        } else if (channel_msg->event == QX_CHANNEL_MSG_QP_ERROR &&
                   channel_msg->channel != nullptr) {
            QX_LOG(QX_LOG_ERROR, "channel 0x%lx occur ep error, need to reset QP\n",
                   reinterpret_cast<unsigned long>(channel_msg->channel));
            channel_transfer_state(channel_msg->channel, QX_CHANNEL_EV_QP_ERROR, nullptr);
        }
    }
    std::free(message);
}

// Reads what the control socket of `ep` holds and feeds it to the framing; a peer that closed (or
// a read error) closes a server endpoint (status 3 first) and resets a client one.
void ReadControlSocket(qx_ctx_t* ctx, qx_ep_t* ep) {
    auto* buf = static_cast<uint8_t*>(std::malloc(QX_CTRL_MAX_LEN));
    if (buf == nullptr) {
        QX_LOG(QX_LOG_ERROR, "failed to calloc buf.\n");
        return;
    }
    const ssize_t n = read(ep->fd, buf, QX_CTRL_MAX_LEN);
    // No data yet or an interrupted read says nothing about the peer, so the endpoint is left as
    // it is.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        std::free(buf);
        return;
    }
    if (n > 0) {
        QX_LOG(QX_LOG_DEBUG, "recv msg len %d\n", static_cast<int>(n));
        // The buffer is freed right after this call, so the framing has to copy whatever part of a
        // message it wants to keep.
        qx_ctrl_recv(ctx, ep, buf, static_cast<size_t>(n));
        std::free(buf);
        return;
    }
    std::free(buf);
    if (n < 0) {
        QX_LOG(QX_LOG_ERROR, "read failed errno %d\n", errno);
    }
    // Reached with n equal to 0 (the peer closed) or below 0 (a read error); both end the
    // connection the same way.
    if (qx_ep_is_server(ep)) {
        QX_LOG(QX_LOG_INFO, "peer close, server ep close connection\n");
        // An endpoint already closing on this side gets no peer-closed report. The report comes
        // before the close because the close may free the endpoint.
        if ((ep->flags.load(std::memory_order_acquire) & QX_EP_CLOSING) == 0) {
            qx_ep_report(ep, QX_CONN_PEER_CLOSED);
        }
        qx_ep_close(ctx, ep);
    } else {
        QX_LOG(QX_LOG_INFO, "peer close, client ep reset connection\n");
        qx_ep_reset(ctx, ep);
    }
}

// One epoll event of a control socket or a listener.
void HandleSocketEvent(qx_ctx_t* ctx, const epoll_event& event) {
    // Listeners and endpoints register the same base pointer, and the QX_EP_LISTENER flag tells
    // which one it is. The branches below work from this one reading of the flags.
    auto* sock = static_cast<qx_ctrl_sock_t*>(event.data.ptr);
    const uint16_t flags = sock->flags.load(std::memory_order_acquire);
    // An event of the same batch may have closed the socket (a closed endpoint stays allocated
    // until the end of the pass).
    if ((flags & QX_EP_EPOLL_ADDED) == 0) {
        return;
    }
    if ((flags & QX_EP_LISTENER) != 0) {
        if ((event.events & EPOLLIN) != 0) {
            accept_new_connection(ctx, static_cast<qx_listener_t*>(sock));
        }
        return;
    }
    auto* ep = static_cast<qx_ep_t*>(sock);
    if ((event.events & EPOLLIN) != 0 && (flags & QX_EP_CONNECTING) == 0) {
        // Input is read before any error or hang-up in the same event is looked at, so data the
        // peer sent before closing is still taken.
        ReadControlSocket(ctx, ep);
    } else if ((event.events & (EPOLLERR | EPOLLHUP)) != 0 && (flags & QX_EP_CONNECTING) != 0) {
        // This branch must stay ahead of the EPOLLOUT one: a failed connect also reports the
        // socket writable, and would otherwise pass for a success.
        if (qx_ep_state(ep) == QX_EP_STATE_INIT) {
            QX_LOG(QX_LOG_INFO, "[epoll] client ep connect to server failed\n");
            del_ep_from_epoll(ctx, ep);
            ep->flags.fetch_and(static_cast<uint16_t>(~(QX_EP_SOCKET_OPEN | QX_EP_CONNECTING)),
                                std::memory_order_acq_rel);
        }
    } else if ((event.events & EPOLLOUT) != 0 && (flags & QX_EP_CONNECTING) != 0) {
        modify_ep_in_epoll(ctx, ep);
        // Cleared before the transition, so that later input on this socket is read instead of
        // being held back as part of a connect.
        ep->flags.fetch_and(static_cast<uint16_t>(~QX_EP_CONNECTING), std::memory_order_acq_rel);
        QX_LOG(QX_LOG_INFO, "[epoll] client ep connect to server success\n");
        ep_transfer_state(ctx, ep, QX_EP_EV_CONNECTED);
    } else if ((event.events & (EPOLLERR | EPOLLHUP)) != 0) {
        ReadControlSocket(ctx, ep);  // a broken connected socket reads as an error or the end
    }
}

// Takes up to `count` messages off the ring; handles them with `handle` (which frees them).
void DropMessage(qx_ctx_t*, void* message) {
    // Used at teardown: calls and registrations still queued are discarded without being run.
    std::free(message);
}

// Handles at most `count` messages, so messages that arrive meanwhile cannot keep the caller here
// forever. A count of 70 is taken as 32, 32 and 6 when the ring delivers full bursts; each request
// is capped by what is left, so the subtraction cannot wrap.
void TakeMessages(qx_ctx_t* ctx, qx_ring_t* ring, uint32_t count,
                  void (*handle)(qx_ctx_t*, void*)) {
    void* messages[kMessageBurst];
    while (count > 0) {
        const unsigned taken =
            qx_ring_dequeue_burst(ring, messages, count < kMessageBurst ? count : kMessageBurst);
        if (taken == 0) {
            return;
        }
        for (unsigned i = 0; i < taken; ++i) {
            handle(ctx, messages[i]);
        }
        count -= taken;
    }
}

// Reading the eventfd resets its counter, and this must come before the ring is counted. Senders
// enqueue first and write afterwards, so a message missed by the count still brings a new event;
// in the reverse order its wake-up could be swallowed while it stayed in the ring. Several writes
// may merge into one event, hence the whole count is taken. A failed read is logged and the ring
// is drained all the same.
void qx_eventfd_wait(qx_ctx_t* ctx) {
    const ssize_t n = read(ctx->event_fd, &ctx->event_value, sizeof(ctx->event_value));
    if (n != static_cast<ssize_t>(sizeof(ctx->event_value))) {
        QX_LOG(QX_LOG_ERROR, "eventfd read error, n %d, errno %d.\n", static_cast<int>(n), errno);
    }
    TakeMessages(ctx, ctx->msg_ring, qx_ring_count(ctx->msg_ring), &HandleMessage);
}

int qx_eventfd_init(qx_ctx_t* ctx) {
    // Non-blocking, so a read with nothing pending fails at once instead of stalling the
    // connection thread.
    ctx->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ctx->event_fd < 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to create eventfd, errno %d.\n", errno);
        return QX_E_NOT_INIT;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    // The entry carries a tag in place of a pointer; the pass recognises it by the top byte.
    event.data.u64 = QX_EPOLL_EVENTFD;
    if (epoll_ctl(ctx->epoll_fd, EPOLL_CTL_ADD, ctx->event_fd, &event) != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to add notify fd, errno %d\n", errno);
        return QX_E_NOT_INIT;
    }
    return 0;
}

// Thread body: waits, runs one pass per wait and finally tears the transport down itself.
void* qx_transport_connection_main(void* arg) {
    auto* ctx = static_cast<qx_ctx_t*>(arg);
    epoll_event events[QX_CONN_MAX_EVENTS];
    while ((ctx->conn_flags.load(std::memory_order_acquire) & QX_CONN_STOP_REQUESTED) == 0) {
        // The timeout bounds how long a stop request goes unnoticed, and lets the periodic work
        // run when no socket is active: n is then 0 and the pass still follows.
        const int n = epoll_wait(ctx->epoll_fd, events, QX_CONN_MAX_EVENTS, QX_CONN_WAIT_MS);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            QX_LOG(QX_LOG_FATAL, "epoll_wait wrong, errno %d.\n", errno);
            break;
        }
        qx_proc_connection_event(ctx, events, n);
    }
    // Also reached when epoll_wait fails for good. Nothing may touch ctx after this call.
    qx_exit();  // frees ctx
    return nullptr;
}

}  // namespace

// Builds the epoll set, endpoint array, ring and eventfd, then starts the thread. A failure
// returns at once and leaves what was built in ctx, where qx_destroy_connection finds and releases
// it.
int qx_init_connection(qx_ctx_t* ctx) {
    // Set before the first resource exists, because qx_destroy_connection does nothing without it.
    // The -1 below keeps it from closing descriptor 0 if creation fails before the eventfd is
    // made.
    ctx->conn_built = true;
    ctx->event_fd = -1;
    ctx->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (ctx->epoll_fd < 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to create epoll fd, errno %d\n", errno);
        return QX_E_NOT_INIT;
    }
    ctx->ep_array = qx_ep_array_create(qx_ep_array_capacity());
    if (ctx->ep_array == nullptr) {
        return QX_E_NOT_INIT;
    }
    ctx->msg_ring = qx_ring_create(QX_CONN_RING_SIZE);
    if (ctx->msg_ring == nullptr) {
        return QX_E_NOT_INIT;
    }
    const int rc = qx_eventfd_init(ctx);
    if (rc != 0) {
        return rc;
    }
    // Registered before the thread starts, so its first pass already finds both checks.
    if (ctx->health != nullptr) {
        ctx->health->register_check(ctx, QX_HEALTH_EP_STATE, nullptr);
        ctx->health->register_check(ctx, QX_HEALTH_WORKER_POLL_STATE, &WorkerPollAge);
    }
    // pthread_create returns its error code and does not set errno, hence the separate variable in
    // the log line.
    const int error =
        pthread_create(&ctx->conn_thread, nullptr, &qx_transport_connection_main, ctx);
    if (error != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to create connection thread,errno %d\n", error);
        return QX_E_PTHREAD;
    }
    ctx->conn_thread_started.store(true, std::memory_order_release);
    return 0;
}

// Also copes with a half-built state: each resource is tested before its release, and the cleared
// conn_built makes a second call return at once.
void qx_destroy_connection(qx_ctx_t* ctx) {
    if (!ctx->conn_built) {
        return;
    }
    // Listeners go first, so that no new connection joins the list while it is being emptied.
    qx_stop_all_listeners(ctx);
    if (ctx->msg_ring != nullptr) {
        TakeMessages(ctx, ctx->msg_ring, qx_ring_count(ctx->msg_ring), &DropMessage);
        qx_ring_free(ctx->msg_ring);
        ctx->msg_ring = nullptr;
    }
    if (ctx->event_fd >= 0 && ctx->epoll_fd >= 0) {
        epoll_ctl(ctx->epoll_fd, EPOLL_CTL_DEL, ctx->event_fd, nullptr);
    }
    for (qx_ep_t* ep = ctx->conn_head; ep != nullptr;) {
        qx_ep_t* next = ep->next;  // a close may free it
        // An endpoint already closing is not closed a second time; it is left for the steps below.
        if ((ep->flags.load(std::memory_order_acquire) & QX_EP_CLOSING) == 0) {
            ep->ref_cnt = 1;  // every open of a shared connection ends here
            qx_ep_close(ctx, ep);
        }
        ep = next;
    }
    // Raised before the last timeout pass, so that this pass already runs with the teardown flag
    // visible.
    ctx->conn_flags.fetch_or(QX_CONN_TEARDOWN, std::memory_order_acq_rel);
    if (ctx->conn_head != nullptr) {
        qx_ep_state_timeout_proc(ctx);  // endpoints whose channels are gone leave the list
    }
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        if (ctx->rcu[d] != nullptr) {
            rcu_clean(ctx, d);
        }
    }
    // Endpoints whose channels a transport still holds end with the context.
    while (ctx->conn_head != nullptr) {
        // The head is read afresh each round, so the loop ends only because qx_ep_list_remove
        // takes the endpoint off the list.
        qx_ep_t* ep = ctx->conn_head;
        qx_ep_list_remove(ctx, ep);
        qx_ep_destroy(ctx, ep);
    }
    // Freed only now, when no endpoint is left on the list.
    qx_ep_array_free(ctx->ep_array);
    ctx->ep_array = nullptr;
    // Mirrors the registration in qx_init_connection: the same check and function pairs must be
    // given back.
    if (ctx->health != nullptr && ctx->health_ctx != nullptr) {
        ctx->health->unregister_check(ctx, QX_HEALTH_EP_STATE, nullptr);
        ctx->health->unregister_check(ctx, QX_HEALTH_WORKER_POLL_STATE, &WorkerPollAge);
    }
    // Closed late because the steps above still use the epoll descriptor, at least to take out the
    // eventfd. Setting both to -1 marks them as closed.
    for (int* fd : {&ctx->epoll_fd, &ctx->event_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    ctx->conn_built = false;
}

void qx_proc_connection_event(qx_ctx_t* ctx, epoll_event* events, int n) {
    // The lambda captures its arguments by reference, so it has to finish before this function
    // returns.
    rpc_call(QX_RPC_PROC_CONNECTION_EVENT,
             [&] { qx_proc_connection_event_internal(ctx, events, n); });
}

// One pass: first the events, then the housekeeping, which also runs when n is 0.
void qx_proc_connection_event_internal(qx_ctx_t* ctx, epoll_event* events, int n) {
    for (int i = 0; i < n; ++i) {
        // The top byte tells the sources apart. User-space pointers on x86-64 have it zero, so tag
        // 0 means a socket or listener pointer, while the eventfd and RDMA devices carry non-zero
        // tags, the latter with their data in the lower bits.
        const uint64_t tag = events[i].data.u64 >> 56;
        if (tag == (QX_EPOLL_EVENTFD >> 56)) {
            qx_eventfd_wait(ctx);
        } else if (tag == (QX_EPOLL_RDMA_DEV >> 56)) {
            qx_rdma_async_event_ready(ctx, events[i].data.u64 & QX_EPOLL_DATA_MASK);
        } else if (tag == 0 && events[i].data.ptr != nullptr) {
            HandleSocketEvent(ctx, events[i]);
        }
    }
    // Must follow the whole batch: a later event may still point to an endpoint closed by an
    // earlier one, and such endpoints are kept until here.
    qx_ep_state_timeout_proc(ctx);
    // Refreshed before the health checks, so that WorkerPollAge measures against the current time
    // and not the one from before the wait.
    update_clock(ctx->clock);
    if (ctx->health != nullptr) {
        ctx->health->run(ctx);
    }
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        rcu_try_free(ctx, d, 0);
    }
}

namespace {

// Enqueues a copy of `record` for the connection thread and wakes it: 0, or -1 (no memory, ring
// full; logged).
template <typename Message>
int Notify(qx_ctx_t* ctx, const Message& record) {
    // The copy lives on the heap because the sender's record is gone by the time the message is
    // handled. Once enqueued it belongs to the ring, and HandleMessage or DropMessage frees it
    // with std::free; if the ring refuses it, it is freed here.
    auto* message = static_cast<Message*>(std::calloc(1, sizeof(Message)));
    if (message == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to alloc internal msg, errno %d.\n", errno);
        return -1;
    }
    *message = record;
    if (qx_ring_enqueue(ctx->msg_ring, message) != 0) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_WARNING, "Enqueue internal msg queue failed.\n");
        std::free(message);
        return -1;
    }
    // Only after the enqueue, so that the woken thread finds the message. A failed write is just
    // logged and the result stays 0: the message is already in the ring and goes out with the next
    // wake-up.
    qx_eventfd_notify(ctx);
    return 0;
}

}  // namespace

int qx_internal_channel_msg_notify(qx_ctx_t* ctx, qx_channel_t* channel, uint32_t event,
                                   qx_conn_call_t fn, void* arg, uint8_t value) {
    const int rc =
        Notify(ctx, qx_channel_msg_t{QX_CONN_MSG_CHANNEL, channel, event, fn, arg, value});
    // A lost QP error is kept as a mark on the channel, which channel_transfer_state turns back
    // into the event at the next check. For other events the -1 is the only trace, so the caller
    // has to deal with it.
    if (rc != 0 && event == QX_CHANNEL_MSG_QP_ERROR && channel != nullptr) {
        channel->flags.fetch_or(QX_CHANNEL_QP_ERROR_PENDING, std::memory_order_acq_rel);
    }
    return rc;
}

int qx_internal_mr_msg_notify(qx_ctx_t* ctx, qx_mr_t* mr, uint8_t transport_type, uint16_t first,
                              uint8_t count) {
    // The braces follow the record's field order, with count before first, unlike the parameter
    // list. Only the pointer to the region is copied, so the region must outlive the message.
    return Notify(ctx, qx_mr_msg_t{QX_CONN_MSG_MR, mr, transport_type, count, first});
}

void qx_eventfd_notify(qx_ctx_t* ctx) {
    // An eventfd takes 8-byte values and adds them to its counter, so several notifies before one
    // read leave a single pending wake-up.
    const uint64_t one = 1;
    const ssize_t n = write(ctx->event_fd, &one, sizeof(one));
    if (n != static_cast<ssize_t>(sizeof(one))) {
        QX_LOG(QX_LOG_ERROR, "eventfd write error, n %d, errno %d.\n", static_cast<int>(n), errno);
    }
}

}  // namespace zumet::vorn::network
