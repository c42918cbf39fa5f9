// The socket calls that make, connect, accept and close sockets. A call changes the core's
// streams and queues without locks and leaves the packets to the core's next pass; the only
// waits are a blocking accept or connect called from another thread than the core's.
#include "tcpstack/socket/zare_socket.h"

#include <arpa/inet.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "tcpstack/config/config.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/flow/flow_table.h"
#include "tcpstack/ip/ipv4.h"
#include "tcpstack/log/log.h"
#include "tcpstack/log/log_flags.h"
#include "tcpstack/socket/socket_checks.h"
#include "tcpstack/socket/socket_table.h"
#include "tcpstack/socket/stack_socket.h"
#include "tcpstack/socket/zare_epoll.h"
#include "tcpstack/tcp/ephemeral_port.h"
#include "tcpstack/tcp/stream_queue.h"
#include "tcpstack/tcp/tcp_stream.h"
#include "tcpstack/tcp/tcp_timers.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char* kModule = "api";
// How often a blocked accept looks at the core's stop flag, and a blocked connect at the state.
constexpr long kAcceptRecheckNs = 100 * 1000 * 1000;
// Goes straight into tv_nsec of a nanosleep, which takes at most 999999999 there, so a pause of a
// second or more would have to be split into seconds and nanoseconds first.
constexpr long kConnectPollNs = 1000 * 1000;

// The flag lives in the thread context, not in the manager. The acquire load also lets a waiting
// thread see what the core wrote before a release store of the flag.
bool Stopping(const zare_manager* mgr) {
    return (mgr->ctx->flags.load(std::memory_order_acquire) & ZARE_CTX_DONE) != 0;
}

// Relaxed is enough because the flag carries no data: it only tells the core that work is queued.
// Callers put the stream on its queue first and wake afterwards.
void Wake(zare_manager* mgr) {
    mgr->wakeup_flag.store(1, std::memory_order_relaxed);
}

// Address and port stay in network order, just as they stand in sockaddr_in, so keys built here
// must not be mixed with host-order values.
zazur_listener_key ListenerKey(const sockaddr_in& addr) {
    zazur_listener_key key{};
    key.addr = addr.sin_addr.s_addr;
    key.port = addr.sin_port;
    return key;
}

bool ListenerExists(zare_manager* mgr, const sockaddr_in& addr) {
    const zazur_listener_key key = ListenerKey(addr);
    return zazur_flow_lookup_listener(mgr, &key) != nullptr;
}

// Hands a socket-less stream to the pass to be reset (CLOSED, RST, destroyed).
void ResetStream(zare_manager* mgr, tcp_stream* stream) {
    stream->closed = 1;
    // on_resetq keeps a stream from being queued twice, and it is set only once the queue has
    // really taken the stream.
    if (stream->sndvar->on_resetq == 0 && StreamEnqueue(mgr->resetq, stream) == 0) {
        stream->sndvar->on_resetq = 1;
        Wake(mgr);
    }
}

// pthread_cond_timedwait takes an absolute time, and accept_cond is made with default attributes,
// so the clock must be CLOCK_REALTIME. The nanoseconds are carried over to stay below one second:
// 950000000 + 100000000 = 1050000000 becomes one more second and 50000000 ns.
timespec Deadline(long ns) {
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_nsec += ns;
    at.tv_sec += at.tv_nsec / 1000000000L;
    at.tv_nsec %= 1000000000L;
    return at;
}

// The socket of an accepted stream: made now unless the stream has one. Null with ENFILE.
stack_socket* AcceptedSocket(zare_manager* mgr, stack_socket* listen_socket, tcp_stream* stream) {
    if (stream->socket != nullptr) {
        return stream->socket;
    }
    stack_socket* socket = AllocateSocket(mgr, ZARE_SOCK_STREAM, 0);
    if (socket == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to create new socket!\n");
        errno = ENFILE;
        return nullptr;
    }
    // Of the listener's options only the zero-copy bit is inherited. Non-blocking is set on the
    // new socket whatever the listener's own mode is.
    socket->opts = ZARE_SOCK_NONBLOCK | (listen_socket->opts & ZARE_SOCK_ZEROCOPY);
    // Socket and stream point at each other from here on. Closing has to clear both pointers, or
    // one side would keep a link to a record that is freed or reused.
    socket->stream = stream;
    stream->socket = socket;
    socket->saddr.sin_family = AF_INET;
    // The stream is seen from this host, so its destination port and address are the peer's.
    // zare_accept copies this saddr out as the peer's address.
    socket->saddr.sin_port = stream->dport;
    socket->saddr.sin_addr.s_addr = stream->daddr;
    return socket;
}

// Accepts `stream`, just taken from the listener's accept queue, on the core's thread: its
// socket (the stream is reset when no record is free: null, ENFILE), IN queued again for a
// level-triggered watcher of the listener while connections wait, and the log line.
stack_socket* CompleteAccept(zare_manager* mgr, tcp_listener* listener, tcp_stream* stream) {
    // The caller has already dequeued the stream, so the mark is cleared before the step that can
    // fail. A stream that is reset below then no longer claims to be in the accept queue.
    stream->in_acceptq = 0;
    stack_socket* listen_socket = listener->socket;
    stack_socket* accepted = AcceptedSocket(mgr, listen_socket, stream);
    if (accepted == nullptr) {
        ResetStream(mgr, stream);  // nobody could ever read it
        return nullptr;
    }
    // The signed cast sorts out the event masks: it passes a non-zero mask whose top bit is clear.
    // 0x1 gives 1 and queues IN again, while 0x80000001 turns negative and does not, nor does an
    // empty mask. A negative ep_id means no epoll instance to notify.
    if (listen_socket->ep_id >= 0 && static_cast<int32_t>(listen_socket->epoll_events) > 0 &&
        !StreamQueueIsEmpty(listener->acceptq)) {
        AddEpollEvent(mgr->ep_table[listen_socket->ep_id], ZARE_EVENT_QUEUE_SHADOW, listen_socket,
                      ZARE_EPOLLIN);
    }
    char peer[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &stream->daddr, peer, sizeof(peer));
    ZARE_LOG(ZARE_LOG_LEVEL_INFO, kModule,
             "[cpu:%u,q:%u]stream: %u:%u accepted client socket id %d<%p> sock type:%d, accepted "
             "client info: addr:%s, port:%d, stream state:%u.\n",
             static_cast<unsigned>(mgr->ctx->cpu), static_cast<unsigned>(stream->txq),
             StreamCore(stream), StreamSeq(stream), accepted->id, static_cast<void*>(accepted),
             accepted->type, peer, ntohs(stream->dport), stream->state);
    return accepted;
}

// An accept that does not wait: the oldest queued connection, or EAGAIN.
stack_socket* AcceptQueued(zare_manager* mgr, tcp_listener* listener) {
    tcp_stream* stream = StreamDequeue(listener->acceptq);
    if (stream == nullptr) {
        errno = EAGAIN;
        return nullptr;
    }
    return CompleteAccept(mgr, listener, stream);
}

// An accept from another thread than the core's: the streams and the socket map are the core's,
// so the core's pass does the accept (ServeBlockedAccept) and this thread only waits for the
// socket it hands over. Without `wait_for_connection` (a non-blocking socket) it waits only while
// a connection is queued, i.e. for the core's next pass, and fails with EAGAIN once the queue is
// empty. Null with the accept's errno, EAGAIN, or EINTR once the core stops or the listener closes.
stack_socket* AwaitAcceptByTheCore(zare_manager* mgr, tcp_listener* listener,
                                   bool wait_for_connection) {
    stack_socket* accepted = nullptr;
    // The lock covers waiters, handed, handed_error and closing. As they are tested and the wait
    // is entered under it, a hand-over or a close cannot slip in between the test and the sleep.
    pthread_mutex_lock(&listener->accept_lock);
    ++listener->waiters;
    // Counts waiters over all listeners of the core, so that a pass can skip the walk over its
    // listeners when nobody waits. It needs no ordering of its own, since the details are read
    // under accept_lock.
    mgr->blocked_accepts.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        // Tested before the stop and closing checks, so a connection already accepted for a waiter
        // is still returned when the core stops at the same moment. It also means the last waiter
        // to leave cannot leave a socket behind in the slot.
        if (listener->handed != nullptr) {
            accepted = std::exchange(listener->handed, nullptr);
            break;
        }
        // errno belongs to one thread, so the core's error code travels in handed_error and is set
        // again here. Taking it resets the slot to 0, which lets the pass serve the next waiter.
        if (listener->handed_error != 0) {
            errno = std::exchange(listener->handed_error, 0);
            break;
        }
        if (Stopping(mgr) || listener->closing) {
            errno = EINTR;
            break;
        }
        // Emptied by the pass's hand-over to another waiter (whose return wakes this one) or by
        // an accept on the core's own thread (seen at the next recheck).
        if (!wait_for_connection && StreamQueueIsEmpty(listener->acceptq)) {
            errno = EAGAIN;
            break;
        }
        // Worked out anew in each round because it is an absolute time. The result of the wait is
        // not looked at: after a time-out, a broadcast or a spurious wake-up the loop tests every
        // condition again.
        const timespec at = Deadline(kAcceptRecheckNs);
        pthread_cond_timedwait(&listener->accept_cond, &listener->accept_lock, &at);
    }
    // Both counts are taken back on every way out of the loop. A listener count left too high
    // would keep CloseListener waiting for ever.
    mgr->blocked_accepts.fetch_sub(1, std::memory_order_relaxed);
    --listener->waiters;
    pthread_cond_broadcast(&listener->accept_cond);  // a closing thread waits for the count
    pthread_mutex_unlock(&listener->accept_lock);
    return accepted;
}

// The pass's side of AwaitAcceptByTheCore for one listener (a zazur_flow_visit_fn): while a
// thread waits and took what was handed last, the oldest queued connection is accepted for it.
void ServeBlockedAccept(void* value, void* arg) {
    auto* listener = static_cast<tcp_listener*>(value);
    auto* mgr = static_cast<zare_manager*>(arg);
    pthread_mutex_lock(&listener->accept_lock);
    // handed and handed_error form a slot for a single result. It must be empty before another
    // connection is dequeued, otherwise a socket nobody has taken yet would be overwritten. With
    // two waiters and two queued connections, the second is served in a later pass, after the
    // first has been collected.
    if (listener->waiters > 0 && listener->handed == nullptr && listener->handed_error == 0) {
        if (tcp_stream* stream = StreamDequeue(listener->acceptq)) {
            listener->handed = CompleteAccept(mgr, listener, stream);
            if (listener->handed == nullptr) {
                // CompleteAccept has set errno on the core's thread, where the waiter cannot see
                // it. This store also marks the slot as full.
                listener->handed_error = errno;
            }
            // Several accepting threads can sleep on this condition. The first to get the lock
            // empties the slot, and the others find it empty and go on waiting or give up by their
            // own rules.
            pthread_cond_broadcast(&listener->accept_cond);
        }
    }
    pthread_mutex_unlock(&listener->accept_lock);
}

// Needs a listener that no thread waits on, since destroying a condition or mutex in use is
// undefined. It also needs both to have been initialised, which is why zare_listen undoes its
// earlier failures by hand.
void FreeListener(tcp_listener* listener) {
    pthread_cond_destroy(&listener->accept_cond);
    pthread_mutex_destroy(&listener->accept_lock);
    DestroyStreamQueue(listener->acceptq);
    delete listener;
}

// The listener goes: out of the core's table, its waiting connections reset, a blocked accept
// woken and waited for, then its context freed.
void CloseListener(zare_manager* mgr, tcp_listener* listener) {
    // Taken out of the table first, so that lookups no longer reach the listener while its queue
    // is emptied and its memory goes.
    zazur_flow_remove_listener(mgr, listener);
    while (tcp_stream* stream = StreamDequeue(listener->acceptq)) {
        stream->in_acceptq = 0;
        ResetStream(mgr, stream);
    }
    pthread_mutex_lock(&listener->accept_lock);
    // Set under the lock, so a waiter either sees it before it sleeps or is woken by the
    // broadcast.
    listener->closing = true;
    pthread_cond_broadcast(&listener->accept_cond);
    // Each waiter lowers the count and broadcasts on its way out, still holding the lock. Only at
    // zero has the last one finished with the listener's fields, so the memory may not be freed
    // earlier.
    while (listener->waiters > 0) {
        pthread_cond_wait(&listener->accept_cond, &listener->accept_lock);
    }
    pthread_mutex_unlock(&listener->accept_lock);
    FreeListener(listener);
}

int CloseStreamSocket(zare_manager* mgr, stack_socket* socket) {
    tcp_stream* stream = socket->stream;
    if (stream == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, "CloseStreamSocket", "Socket %d: stream does not exist.\n",
                 socket->id);
        errno = ENOTCONN;
        return -1;
    }
    if (stream->closed != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, "CloseStreamSocket",
                 "Socket %d (Stream %u:%u): already closed stream\n", socket->id,
                 StreamCore(stream), StreamSeq(stream));
        return 0;
    }
    // Both links are cut before the state is looked at, because zare_close frees the socket record
    // whatever is returned here. The stream lives on without a socket until the pass has dealt
    // with it.
    stream->closed = 1;
    socket->stream = nullptr;
    stream->socket = nullptr;
    switch (stream->state) {
        case TCP_ST_CLOSED:
            // Off the idle time-out list first: its check runs before the pass drains the destroy
            // queue and would destroy the socketless stream a second time.
            RemoveFromTimeoutList(mgr, stream);
            if (StreamEnqueue(mgr->destroyq, stream) != 0) {
                DestroyTCPStream(mgr, stream);  // on the core's thread: at once instead
            }
            Wake(mgr);
            return 0;
        case TCP_ST_SYN_SENT:
            // The attempt is abandoned: the pass resets the stream and gives its port back.
            ResetStream(mgr, stream);
            return -1;
        // These are the states in which this side has not sent its FIN yet, so the stream goes to
        // closeq for an orderly close and is not reset.
        case TCP_ST_ESTABLISHED:
        case TCP_ST_CLOSE_WAIT:
            if (StreamEnqueue(mgr->closeq, stream) != 0) {
                ZARE_LOG(ZARE_LOG_LEVEL_ERROR, "CloseStreamSocket",
                         "(NEVER HAPPEN) Failed to enqueue the stream to close.\n");
                errno = EAGAIN;
                return -1;
            }
            stream->sndvar->on_closeq = 1;
            Wake(mgr);
            return 0;
        default:
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, "CloseStreamSocket", "stream: %u:%u at state %s\n",
                     StreamCore(stream), StreamSeq(stream), TCPStateToString(stream));
            errno = EBADF;
            return -1;
    }
}

// Waits (another thread only) for the outcome of the socket's active open.
int WaitConnected(zare_manager* mgr, stack_socket* socket, tcp_stream* stream) {
    for (;;) {
        // The core's thread changes the state while this one polls it, so the byte is read through
        // atomic_ref. The acquire order is meant for close_reason, which is read after CLOSED has
        // been seen.
        const uint8_t state =
            std::atomic_ref<uint8_t>(stream->state).load(std::memory_order_acquire);
        if (state == TCP_ST_ESTABLISHED) {
            return 0;
        }
        // Relies on the numeric order of the states. An open still under way, such as SYN_SENT,
        // lies below ESTABLISHED, matches none of the tests and is polled again.
        if (state > TCP_ST_ESTABLISHED) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Socket %d: weird state %s\n", socket->id,
                     TCPStateToString(stream));
            errno = ENOSYS;
            return -1;
        }
        if (state == TCP_ST_CLOSED) {
            errno = stream->close_reason == TCP_RESET ? ECONNREFUSED : ETIMEDOUT;
            return -1;
        }
        if (Stopping(mgr)) {
            errno = EINTR;
            return -1;
        }
        const timespec pause{0, kConnectPollNs};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

int zare_socket(mctx_t mctx, int domain, int type, int) {
    zare_manager* mgr = GetZAREManager(mctx);
    if (mgr == nullptr) {
        return -1;
    }
    if (domain != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // Only this bit is tested, so the rest of the type does not matter once it is set. With
    // SOCK_STREAM as 1, type 1 gives a copying socket, 5 a zero-copy one, and 2 fails with EINVAL.
    const bool zerocopy = (type & 4) != 0;
    if (!zerocopy && type != SOCK_STREAM) {
        errno = EINVAL;
        return -1;
    }
    stack_socket* socket = AllocateSocket(mgr, ZARE_SOCK_STREAM, 0);
    if (socket == nullptr) {
        errno = ENFILE;
        return -1;
    }
    socket->opts = zerocopy ? uint32_t{ZARE_SOCK_ZEROCOPY} : 0u;
    return socket->id;
}

int zare_bind(mctx_t mctx, int sockid, const sockaddr* addr, socklen_t addrlen) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = CheckedSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    if (socket->type != ZARE_SOCK_STREAM && socket->type != ZARE_SOCK_LISTENER) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Not a stream socket id: %d\n", sockid);
        errno = ENOTSOCK;
        return -1;
    }
    if (addr == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Socket %d: empty address!\n", sockid);
        errno = EINVAL;
        return -1;
    }
    if ((socket->opts & ZARE_SOCK_BOUND) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Socket %d: adress already bind for this socket.\n",
                 sockid);
        errno = EINVAL;
        return -1;
    }
    if (addr->sa_family != AF_INET || addrlen < sizeof(sockaddr_in)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Socket %d: invalid argument!\n", sockid);
        errno = EINVAL;
        return -1;
    }
    // Copied into a local sockaddr_in after the length check, so the caller's buffer is neither
    // read past its given length nor accessed through a pointer of another type.
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof(in));
    // Only listeners are looked up here. Whether a bound address clashes with another connection
    // can be told only with the peer known, so zare_connect checks that.
    if (ListenerExists(mgr, in)) {
        errno = EADDRINUSE;
        return -1;
    }
    socket->saddr = in;
    socket->opts |= ZARE_SOCK_BOUND;
    return 0;
}

int zare_listen(mctx_t mctx, int sockid, int backlog) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = CheckedSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    if (socket->type == ZARE_SOCK_STREAM) {
        socket->type = ZARE_SOCK_LISTENER;
    }
    if (socket->type != ZARE_SOCK_LISTENER) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Not a listening socket. id: %d\n", sockid);
        errno = ENOTSOCK;
        return -1;
    }
    if (backlog < 1 || backlog > CONFIG.max_concurrency) {
        errno = EINVAL;
        return -1;
    }
    // The first test catches a second listen on the same socket, the other a different socket that
    // already listens on this address.
    if (socket->listener != nullptr || ListenerExists(mgr, socket->saddr)) {
        errno = EADDRINUSE;
        return -1;
    }
    auto* listener = new (std::nothrow) tcp_listener{};
    if (listener == nullptr) {
        return -1;
    }
    listener->sockid = sockid;
    listener->socket = socket;
    listener->backlog = backlog;
    listener->acceptq = CreateStreamQueue(static_cast<uint32_t>(backlog));
    if (listener->acceptq == nullptr) {
        delete listener;
        errno = ENOMEM;
        return -1;
    }
    if (pthread_mutex_init(&listener->accept_lock, nullptr) != 0) {
        perror("pthread_mutex_init of ctx->accept_lock\n");
        DestroyStreamQueue(listener->acceptq);
        delete listener;
        return -1;
    }
    if (pthread_cond_init(&listener->accept_cond, nullptr) != 0) {
        perror("pthread_cond_init of ctx->accept_cond\n");
        pthread_mutex_destroy(&listener->accept_lock);
        DestroyStreamQueue(listener->acceptq);
        delete listener;
        return -1;
    }
    // The listener is entered in the table once its queue, mutex and condition all exist, as
    // connections can be matched to it from then on. From this point FreeListener can undo
    // everything in one go.
    if (zazur_flow_insert_listener(mgr, listener) != 0) {
        FreeListener(listener);
        errno = EADDRINUSE;
        return -1;
    }
    // Set last, after every step that can fail. Until then zare_accept and zare_close treat the
    // socket as one without a listener and answer EINVAL.
    socket->listener = listener;
    ZARE_LOG(ZARE_LOG_LEVEL_INFO, kModule, "cpu:%u; socket %d listen ok(socket:%p).\n",
             static_cast<unsigned>(mctx->cpu), sockid, static_cast<void*>(socket));
    return 0;
}

int zare_accept(mctx_t mctx, int sockid, sockaddr* addr, socklen_t* addrlen) {
    zare_manager* mgr = nullptr;
    // LookupSocket is used here in place of CheckedSocket, and the type test below turns away
    // unused records together with all other sockets that do not listen.
    stack_socket* socket = LookupSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    tcp_listener* listener = socket->listener;
    if (socket->type != ZARE_SOCK_LISTENER || listener == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const bool nonblocking = (socket->opts & ZARE_SOCK_NONBLOCK) != 0;
    // On the core's thread the queue can be taken from directly, and waiting would block the very
    // pass that has to serve it. Other threads must not touch the streams and so go through the
    // hand-over.
    const stack_socket* accepted = OnCoreThread(mgr)
                                       ? AcceptQueued(mgr, listener)
                                       : AwaitAcceptByTheCore(mgr, listener, !nonblocking);
    if (accepted == nullptr) {
        return -1;
    }
    if (addr != nullptr && addrlen != nullptr) {
        std::memcpy(addr, &accepted->saddr, sizeof(accepted->saddr));  // the peer's address
        *addrlen = sizeof(accepted->saddr);
    }
    return accepted->id;
}

int zare_connect(mctx_t mctx, int sockid, const sockaddr* addr, socklen_t addrlen) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = CheckedEndSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    if (addr == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Socket %d: empty address!\n", sockid);
        errno = EFAULT;
        return -1;
    }
    if (addr->sa_family != AF_INET || addrlen < sizeof(sockaddr_in)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Socket %d: invalid argument!\n", sockid);
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (socket->stream != nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Socket %d: stream already exist!\n", sockid);
        errno = socket->stream->state < TCP_ST_ESTABLISHED ? int{EALREADY} : int{EISCONN};
        return -1;
    }
    sockaddr_in peer{};
    std::memcpy(&peer, addr, sizeof(peer));
    const uint32_t daddr = peer.sin_addr.s_addr;
    const uint16_t dport = peer.sin_port;
    // The stream is tied to one of the context's queues for sending. The port checks below get the
    // same queue, so port and queue are chosen together.
    const int queue = mctx->queues[mctx->used_idx];
    const bool hash_check = CONFIG.s_hash != 0;
    tcp_stream* stream = nullptr;
    const sockaddr_in& bound = socket->saddr;
    // A binding counts only when both address and port are set. Otherwise the other branch chooses
    // both and writes them into the socket.
    if ((socket->opts & ZARE_SOCK_BOUND) != 0 && bound.sin_port != 0 &&
        bound.sin_addr.s_addr != 0) {
        // The port functions take host order, hence the conversions, while CreateTCPStream gets
        // the same values in network order.
        if (!check_ephemeral_port(mgr, ntohl(bound.sin_addr.s_addr), ntohl(daddr),
                                  ntohs(bound.sin_port), ntohs(dport), queue, hash_check)) {
            errno = EADDRINUSE;
            return -1;
        }
        stream = CreateTCPStream(mgr, socket, SOCK_STREAM, bound.sin_addr.s_addr, bound.sin_port,
                                 daddr, dport);
        if (stream == nullptr) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Socket %d: failed to create tcp_stream!\n",
                     sockid);
            errno = ENOMEM;
            return -1;
        }
    } else {
        uint8_t is_gateway = 0;
        uint32_t nexthop = 0;
        const int port_id = GetOutputInterface(daddr, 0, &is_gateway, &nexthop);
        if (port_id < 0) {
            errno = EINVAL;
            return -1;
        }
        const zare_port_info* port = zare_port_of(port_id);
        const uint32_t saddr = port != nullptr ? port->ip_addr : 0;
        // Kept as an int so that a negative result can mean no port. It is narrowed to 16 bits
        // only after that test.
        const int sport =
            get_ephemeral_port(mgr, ntohl(saddr), ntohl(daddr), ntohs(dport), queue, hash_check);
        if (sport < 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to get saddr for daddr:0x%x\n", daddr);
            errno = EBUSY;
            return -1;
        }
        socket->opts |= ZARE_SOCK_BOUND;
        socket->saddr.sin_family = AF_INET;
        socket->saddr.sin_addr.s_addr = saddr;
        socket->saddr.sin_port = htons(static_cast<uint16_t>(sport));
        stream =
            CreateTCPStream(mgr, socket, SOCK_STREAM, saddr, socket->saddr.sin_port, daddr, dport);
        if (stream == nullptr) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Socket %d: failed to create tcp_stream!\n",
                     sockid);
            // No stream exists to own the port, so it has to be given back here or it would stay
            // taken.
            put_ephemeral_port(mgr, static_cast<uint16_t>(sport));
            errno = ENOMEM;
            return -1;
        }
        stream->is_bound_addr = 1;
    }
    tcp_send_vars* sndvar = stream->sndvar;
    stream->txq = queue;
    sndvar->cwnd = 1;
    // Slow start ends at ten segments: with an mss of 1460 the threshold is 14600 bytes.
    sndvar->ssthresh = 10u * sndvar->mss;
    // Set before the stream is queued, so the pass finds it in SYN_SENT when it takes it from
    // connectq.
    stream->state = TCP_ST_SYN_SENT;
    ZARE_DEBUG(ZARE_LOG_API, kModule,
               "stream: %u:%u: (STATE: TCP_ST_SYN_SENT),(CURR QUEUE: %d, mctx->used_idx:%d, total "
               "q cnt:%d)\n",
               StreamCore(stream), StreamSeq(stream), queue, mctx->used_idx, mctx->q_cnt);
    if (StreamEnqueue(mgr->connectq, stream) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Socket %d: failed to enqueue to conenct queue!\n",
                 sockid);
        // The socket stays with the caller, who may try again, so it must not keep a pointer to a
        // stream that is about to be destroyed. If destroyq refuses the stream too, it is
        // destroyed at once.
        socket->stream = nullptr;
        stream->socket = nullptr;
        if (StreamEnqueue(mgr->destroyq, stream) != 0) {
            DestroyTCPStream(mgr, stream);
        }
        Wake(mgr);
        errno = EBUSY;
        return -1;
    }
    sndvar->on_connectq = 1;
    Wake(mgr);
    // The next connect uses the next queue in turn: with 4 queues, index 2 goes to 3 and 3 goes
    // back to 0. Counts below 2 are handled apart, which also avoids a modulo by zero. Failed
    // connects do not move the index.
    mctx->used_idx =
        mctx->q_cnt < 2 ? 0 : static_cast<uint16_t>((mctx->used_idx + 1) % mctx->q_cnt);
    if ((socket->opts & ZARE_SOCK_NONBLOCK) != 0 || OnCoreThread(mgr)) {
        errno = EINPROGRESS;
        return -1;
    }
    return WaitConnected(mgr, socket, stream);
}

void ServeBlockedAccepts(zare_manager* mgr) {
    // A waiter that registers just after this load is not lost: it keeps waiting, and a later pass
    // sees the count.
    if (mgr->blocked_accepts.load(std::memory_order_relaxed) > 0) {
        zazur_flow_for_each_listener(mgr, ServeBlockedAccept, mgr);
    }
}

int zare_sock_is_connected(mctx_t mctx, int sockid) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = CheckedEndSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    if (socket->stream == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Stream does not exist\n");
        return 0;
    }
    return socket->stream->state == TCP_ST_ESTABLISHED ? 1 : 0;
}

void CloseRemainingSockets(zare_manager* mgr, bool close_streams) {
    if (mgr->smap == nullptr) {
        return;
    }
    // A temporary handle with just the CPU number filled in, made so that the sockets can be
    // closed through the ordinary zare_close.
    zare_context handle{};
    handle.cpu = mgr->ctx->cpu;
    for (int id = 0; id < CONFIG.max_concurrency; ++id) {
        const stack_socket& socket = mgr->smap[id];
        // With close_streams false only listeners, epoll sockets and other non-stream records are
        // closed, and the streams stay open for a later call with true.
        if (socket.type == ZARE_SOCK_UNUSED ||
            (socket.type == ZARE_SOCK_STREAM && !close_streams)) {
            continue;
        }
        if (socket.type == ZARE_SOCK_STREAM) {
            // Logged before the close, which detaches the stream and would leave no state to
            // print.
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Closing remaining socket %d (%s)\n", id,
                     socket.stream != nullptr ? TCPStateToString(socket.stream) : "no stream");
        }
        zare_close(&handle, id);
    }
}

int zare_close(mctx_t mctx, int sockid) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = CheckedSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    int result = 0;
    switch (socket->type) {
        case ZARE_SOCK_LISTENER:
            if (socket->listener == nullptr) {
                errno = EINVAL;
                result = -1;
                break;
            }
            // May block until threads waiting in zare_accept on this listener have left, and frees
            // the listener, so the pointer is cleared right after.
            CloseListener(mgr, socket->listener);
            socket->listener = nullptr;
            break;
        case ZARE_SOCK_EPOLL:
            result = CloseEpollSocket(mgr, sockid);
            break;
        case ZARE_SOCK_STREAM:
            result = CloseStreamSocket(mgr, socket);
            break;
        default:
            errno = EINVAL;
            result = -1;
            break;
    }
    // Reached from every case, including those that failed, so the id must not be closed again
    // after a -1 from the switch. Only a failed CheckedSocket returns earlier and frees nothing.
    FreeSocket(mgr, sockid, 0);
    return result;
}

}  // namespace zumet::vorn::tcpstack
