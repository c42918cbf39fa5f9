// Servers and connections: StartServer, StopServer, OpenConnection, CloseConnection,
// ResetConnection (transport_api.h) and the accept path of the connection thread.
//
// Handles. Every control entry finds its endpoint through the context's endpoint array, so a
// stale handle (a connection already freed, or never made) is refused with -1706 instead of
// being read. An endpoint joins the array as the last step that can fail, and a server endpoint
// is announced to the application (AcceptCallback) only after that, so no handle is ever handed
// out for an endpoint that is then freed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "network/transport/api_lock.h"
#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/flow_control.h"
#include "network/transport/load_balancer.h"
#include "network/transport/net_log.h"

namespace zumet::vorn::network {

namespace {

// File-wide setting, used through the setter and getter below. The array takes its size when it is
// created, so a later change here does not resize one that already exists.
uint32_t g_ep_array_capacity = QX_EP_ARRAY_CONTEXT;

// Address and port are copied as they stand, with no htonl or htons. Both must arrive in network
// byte order, because sockaddr_in holds them that way.
sockaddr_in ToSockaddr(const EntityAddrT& addr) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    std::memcpy(&out.sin_addr.s_addr, addr.addr, sizeof(out.sin_addr.s_addr));
    out.sin_port = addr.port;
    return out;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

bool NoContext(qx_ctx_t* ctx) {
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_WARNING, "QX transport not initialized or already exit.\n");
        return true;
    }
    return false;
}

// The endpoint of `conn` for a control entry, or NULL (logged) when the handle names no live one.
qx_ep_t* LookupForControl(qx_ctx_t* ctx, unsigned long conn) {
    qx_ep_t* ep = qx_ep_lookup(ctx, conn);
    if (ep == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Invalid param, ep->conn 0x%lx, conn 0x%lx num %d, max %d.\n", 0ul,
               conn, 0, 0);
    }
    return ep;
}

// Refuses an endpoint the application already closed (or one without references).
bool Closable(const qx_ep_t* ep) {
    // Either condition refuses on its own: the count reaches 0 a moment before qx_ep_close sets
    // the closing flag, and a set flag refuses whatever the count is.
    if (ep->ref_cnt == 0 || (ep->flags.load(std::memory_order_acquire) & QX_EP_CLOSING) != 0) {
        QX_LOG(QX_LOG_ERROR, "ep 0x%lx is closing, ref cnt %d.\n", ep->conn, ep->ref_cnt);
        return false;
    }
    return true;
}

// The load balancer and its hook are both optional; without them this does nothing.
void DestroyChannels(qx_ctx_t* ctx, qx_ep_t* ep) {
    if (ctx->lb != nullptr && ctx->lb->destroy_channels != nullptr) {
        ctx->lb->destroy_channels(ctx, ep);
    }
}

// Without a flow control module, or without its new_ep hook, this counts as success. A hook's
// non-zero result becomes -1, and the caller then has to retire the endpoint.
int NewEndpointFc(qx_ctx_t* ctx, qx_ep_t* ep) {
    if (ctx->fc == nullptr || ctx->fc->new_ep == nullptr) {
        return 0;
    }
    if (ctx->fc->new_ep(ctx, ep) != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to initialize flow control for ep.\n");
        return -1;
    }
    return 0;
}

// The transport type of a ConnOptions bit: ovat TCP falls back to POSIX TCP when not running;
// -1 for a bit the context does not run.
int TransportTypeOf(const qx_ctx_t* ctx, uint16_t bit) {
    if (bit == QX_TRANSPORT_OVAT_TCP && ctx->transports[QX_TRANSPORT_TYPE_OVAT_TCP] == nullptr) {
        bit = QX_TRANSPORT_POSIX_TCP;
    }
    // Exactly one bit must be set. 4 & 3 is 0, so 4 passes and gives type 2 below; 6 & 5 is 4, so
    // 6 is refused. Zero needs its own test because __builtin_ctz(0) is undefined.
    if (bit == 0 || (bit & (bit - 1)) != 0) {
        return -1;
    }
    const int type = __builtin_ctz(bit);
    // The range test comes first, since a high bit would otherwise index past the transports
    // array. The POSIX TCP fallback goes through the same test and can still end in -1.
    return type < QX_TRANSPORT_TYPE_NUM && ctx->transports[type] != nullptr ? type : -1;
}

void ListenerListRemove(qx_ctx_t* ctx, qx_listener_t* listener) {
    // Each assignment below picks either the neighbour's link or the list's own head or tail, so
    // first, last and sole entries need no separate branches. The listener's own links stay as
    // they were.
    pthread_spin_lock(&ctx->listener_lock);
    (listener->prev != nullptr ? listener->prev->next : ctx->listener_head) = listener->next;
    (listener->next != nullptr ? listener->next->prev : ctx->listener_tail) = listener->prev;
    pthread_spin_unlock(&ctx->listener_lock);
}

// Closes `listener` and every connection accepted through it, and frees it.
void StopListener(qx_ctx_t* ctx, qx_listener_t* listener) {
    // Leaves epoll while the descriptor is still open; after the close its number could already
    // belong to another file.
    del_ep_from_epoll(ctx, listener);
    close(listener->fd);
    listener->fd = -1;
    for (qx_ep_t* ep = ctx->conn_head; ep != nullptr;) {
        qx_ep_t* next = ep->next;  // a close may free it
        // ep->listener is only compared from here on, never read: it stays a server endpoint.
        if (ep->listener == listener) {
            // Skips connections that are already closing, so one of them does not stop the walk.
            // Others lose one reference through qx_ep_close.
            if (Closable(ep)) {
                qx_ep_close(ctx, ep);
            }
        }
        ep = next;
    }
    // Unlinked and freed only after the walk, which needs the listener's address to recognise its
    // connections.
    ListenerListRemove(ctx, listener);
    delete listener;
}

}  // namespace

// Passing 0 restores the default, QX_EP_ARRAY_CONTEXT.
void qx_set_ep_array_capacity(uint32_t capacity) {
    g_ep_array_capacity = capacity != 0 ? capacity : QX_EP_ARRAY_CONTEXT;
}

uint32_t qx_ep_array_capacity() {
    return g_ep_array_capacity;
}

// Drops one reference, and only the last one tears the connection down. With ref_cnt at 3, two
// calls just count down and return 0; the third reaches 0 and runs the steps below. A call on a
// closing endpoint gets QX_E_BAD_CONN.
int qx_ep_close(qx_ctx_t* ctx, qx_ep_t* ep) {
    if (!Closable(ep)) {
        return QX_E_BAD_CONN;
    }
    if (--ep->ref_cnt != 0) {
        return 0;
    }
    print_ep_ip(ep, "close connection\n");
    // Marked before the state change, so that from here on Closable refuses the endpoint and a
    // shared open does not join it.
    ep->flags.fetch_or(QX_EP_CLOSING, std::memory_order_acq_rel);
    ep_transfer_state(ctx, ep, QX_EP_EV_CLOSE);
    // The endpoint is used again here, so handling the close event must leave its memory valid.
    DestroyChannels(ctx, ep);
    return 0;
}

// Unlike a close, this neither drops a reference nor sets the closing flag here. A reset of a
// shared connection therefore reaches every holder at once, whatever the count, and each holder's
// reference remains.
int qx_ep_reset(qx_ctx_t* ctx, qx_ep_t* ep) {
    if (!Closable(ep)) {
        return QX_E_BAD_CONN;
    }
    print_ep_ip(ep, "reset connection\n");
    ep_transfer_state(ctx, ep, QX_EP_EV_RESET);
    DestroyChannels(ctx, ep);
    // Flow control is reset last, after the channels have been handed to the load balancer for
    // destruction.
    if (ctx->fc != nullptr && ctx->fc->reset_ep != nullptr) {
        ctx->fc->reset_ep(ctx, ep);
    }
    return 0;
}

// The handle is resolved to an endpoint on each call, so a stale one ends here with QX_E_BAD_CONN
// and is never dereferenced.
int close_connection_internal(unsigned long conn) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (NoContext(ctx)) {
        return QX_E_NOT_INIT;
    }
    qx_ep_t* ep = LookupForControl(ctx, conn);
    return ep != nullptr ? qx_ep_close(ctx, ep) : QX_E_BAD_CONN;
}

int reset_connection_internal(unsigned long conn) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (NoContext(ctx)) {
        return QX_E_NOT_INIT;
    }
    qx_ep_t* ep = LookupForControl(ctx, conn);
    return ep != nullptr ? qx_ep_reset(ctx, ep) : QX_E_BAD_CONN;
}

// Returns the handle, or 0 on any failure. A shared open first tries to join an existing client
// connection to the same peer; otherwise a new endpoint is built, entered into the array,
// connected and finally listed.
unsigned long open_connection_internal(EntityAddrT* peer, ConnOptions* options,
                                       ConnStatusCallback cb, void* user) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (NoContext(ctx) || peer == nullptr || options == nullptr) {
        return 0;
    }
    const sockaddr_in peer_addr = ToSockaddr(*peer);
    const bool shared = options->shared == QX_CONN_SHARED;
    if (shared) {
        // Only listed client endpoints that were themselves opened as shared can match. A
        // dedicated connection to the same peer is passed over.
        for (qx_ep_t* ep = ctx->conn_head; ep != nullptr; ep = ep->next) {
            if ((ep->flags.load(std::memory_order_acquire) & QX_EP_SHARED) == 0 ||
                qx_ep_is_server(ep) || !SameAddress(ep->peer_addr, peer_addr)) {
                continue;
            }
            if (ep->ref_cnt != 0 &&
                (ep->flags.load(std::memory_order_acquire) & QX_EP_CLOSING) == 0) {
                // Joining only adds a reference, which a CloseConnection of its own must give
                // back. The endpoint keeps its first opener's callback, user pointer and
                // transport; the ones passed now are not used.
                ++ep->ref_cnt;
                QX_LOG(QX_LOG_INFO, "Shared connection %p reopend.\n", static_cast<void*>(ep));
                return ep->conn;
            }
            QX_LOG(QX_LOG_ERROR, "Shared connection %p can not open while it is closing.\n",
                   static_cast<void*>(ep));
            // A closing match ends the open instead of leading to a second shared endpoint for the
            // same peer.
            return 0;
        }
    }
    // Settled before the allocation, so a refused transport leaves nothing to undo.
    const int transport = TransportTypeOf(ctx, options->transport);
    if (transport < 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to get transport type for ep, transport mask %d.\n",
               options->transport);
        return 0;
    }
    qx_ep_t* ep = qx_ep_alloc(ctx, QX_SERVICE_CLIENT);
    if (ep == nullptr) {
        return 0;
    }
    ep->peer_addr = peer_addr;
    // A plain store, not fetch_or: it replaces whatever flags the endpoint had, so it must come
    // before anything that adds flags.
    ep->flags.store(shared ? QX_EP_SHARED : QX_EP_DEDICATED, std::memory_order_release);
    ep->status_cb = cb;
    ep->status_user = user;
    const int worker = get_wrk_idx();
    // The field is unsigned 16-bit, so a negative index from get_wrk_idx is mapped to the explicit
    // marker; a cast would turn -1 into 65535.
    ep->creating_worker = worker >= 0 ? static_cast<uint16_t>(worker) : QX_EP_NO_WORKER;
    ep->transport_type = static_cast<uint8_t>(transport);
    if (NewEndpointFc(ctx, ep) != 0) {
        qx_ep_retire(ctx, ep);
        return 0;
    }
    // Into the array before the connect starts, so that a full array leaves no socket behind.
    if (qx_ep_array_insert(ctx->ep_array, ep) < 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to insert ep array, ep 0x%lx.\n", ep->conn);
        qx_ep_retire(ctx, ep);
        return 0;
    }
    if (ep_transfer_state(ctx, ep, QX_EP_EV_OPEN) != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to open connection, ep 0x%lx.\n", ep->conn);
        qx_ep_retire(ctx, ep);
        return 0;
    }
    QX_LOG(QX_LOG_INFO, "open connection success\n");
    // Listed only once the open has succeeded, so the search for shared connections above does not
    // find an endpoint whose open failed.
    qx_ep_list_add(ctx, ep);
    return ep->conn;
}

// Takes one pending connection per call and builds a server endpoint around its socket. Failures
// are not reported to the application; the accept callback simply does not run.
void accept_new_connection(qx_ctx_t* ctx, qx_listener_t* listener) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    // accept4 sets both flags as the socket is created, so it is at no time blocking or
    // inheritable across an exec.
    const int fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // EAGAIN means no connection is waiting and EINTR that a signal came first. Both are
        // ordinary and return without a log line.
        if (errno != EAGAIN && errno != EINTR) {
            QX_LOG(QX_LOG_ERROR, "Failed to accept new connection from ep 0x%lx.\n",
                   reinterpret_cast<unsigned long>(listener));
        }
        return;
    }
    qx_ep_t* ep = qx_ep_alloc(ctx, QX_SERVICE_SERVER);
    if (ep == nullptr) {
        // No endpoint owns the socket yet, so it is closed by hand. Once ep->fd is set, the
        // failure paths go through qx_ep_retire.
        close(fd);
        return;
    }
    ep->fd = fd;
    ep->flags.store(QX_EP_SOCKET_OPEN | QX_EP_READY, std::memory_order_release);
    ep->listener = listener;
    ep->local_addr = listener->addr;
    ep->peer_addr = peer;
    if (ep->local_addr.sin_addr.s_addr == ep->peer_addr.sin_addr.s_addr) {
        ep->flags.fetch_or(QX_EP_LOOPBACK, std::memory_order_acq_rel);
    }
    ep_transfer_state(ctx, ep, QX_EP_EV_CONNECTED);
    if (NewEndpointFc(ctx, ep) != 0) {
        qx_ep_retire(ctx, ep);
        return;
    }
    if (qx_ep_array_insert(ctx->ep_array, ep) < 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to insert ep array, ep 0x%lx.\n", ep->conn);
        qx_ep_retire(ctx, ep);
        return;
    }
    // Registered after the array insert, so the handle can already be looked up when the first
    // socket event arrives.
    if (add_ep_to_epoll(ctx, ep, true) != 0) {
        qx_ep_retire(ctx, ep);
        return;
    }
    QX_LOG(QX_LOG_INFO, "accept new connection\n");
    qx_ep_list_add(ctx, ep);
    // Last: the handle is handed out only for an endpoint that stays.
    if (listener->accept_cb != nullptr) {
        listener->accept_cb(ep->conn, nullptr, 0, listener->accept_user);
    }
}

// server_worker_num does not start workers; it must equal the number already started for server
// work. With four workers, three started and two of those serving servers, 2 is accepted and 3
// gives QX_E_NOT_INIT.
int start_server_internal(EntityAddrT* addr, int server_worker_num, AcceptCallback cb, void* user) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (NoContext(ctx) || addr == nullptr) {
        return QX_E_NOT_INIT;
    }
    int started = 0;
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        const qx_worker_t& worker = ctx->workers[w];
        // service_type is a bit mask, so a worker that serves both clients and servers counts too.
        if ((worker.flags.load(std::memory_order_acquire) & QX_WORKER_STARTED) != 0 &&
            (worker.service_type & QX_SERVICE_SERVER) != 0) {
            ++started;
        }
    }
    if (started != server_worker_num) {
        QX_LOG(QX_LOG_ERROR,
               "Exist server worker not init, server worker num %d init worker num %d.\n",
               server_worker_num, started);
        return QX_E_NOT_INIT;
    }
    auto* listener = new (std::nothrow) qx_listener_t{};
    if (listener == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to server endpoint, errno %d.\n", errno);
        return QX_E_NO_MEM;
    }
    listener->addr = ToSockaddr(*addr);
    listener->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener->fd < 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to create server socket, errno %d.\n", errno);
        delete listener;
        return QX_E_SOCKET;
    }
    const int one = 1;
    // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
    setsockopt(listener->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int rc = bind(listener->fd, reinterpret_cast<const sockaddr*>(&listener->addr),
                  sizeof(listener->addr));
    // Collects the first failure of the steps below, so that one cleanup block serves them all.
    // The listening socket is made non-blocking, with its other flags kept, so that accept4
    // returns EAGAIN instead of stalling its thread.
    int code = 0;
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to bind socket, ret %d, errno %d.\n", rc, errno);
        code = QX_E_BIND;
    } else if (fcntl(listener->fd, F_SETFL, fcntl(listener->fd, F_GETFL) | O_NONBLOCK) != 0 ||
               (rc = listen(listener->fd, QX_LISTEN_BACKLOG)) != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to listen on socket, ret %d, errno %d.\n", rc, errno);
        code = QX_E_LISTEN;
    }
    // Set before the epoll registration, so the flags are in place when the first event comes.
    listener->flags.store(QX_EP_SOCKET_OPEN | QX_EP_LISTENER, std::memory_order_release);
    if (code == 0 && add_ep_to_epoll(ctx, listener, true) != 0) {
        code = QX_E_EPOLL;
    }
    // The listener is not in the context's list yet, so closing the socket and deleting the object
    // is enough.
    if (code != 0) {
        close(listener->fd);
        delete listener;
        return code;
    }
    listener->accept_cb = cb;
    listener->accept_user = user;
    // Appends at the tail, so the list keeps the order in which the servers were started.
    pthread_spin_lock(&ctx->listener_lock);
    listener->prev = ctx->listener_tail;
    (ctx->listener_tail != nullptr ? ctx->listener_tail->next : ctx->listener_head) = listener;
    ctx->listener_tail = listener;
    pthread_spin_unlock(&ctx->listener_lock);
    return 0;
}

// Returns 0 in every case, also without a context, with a null address or when no listener
// matches.
int stop_server_internal(EntityAddrT* addr) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "QX transport not initialized or already exit.\n");
        return 0;
    }
    if (addr == nullptr) {
        return 0;
    }
    const sockaddr_in wanted = ToSockaddr(*addr);
    for (qx_listener_t* listener = ctx->listener_head; listener != nullptr;) {
        // Read before StopListener, which deletes the listener. The walk goes on after a match, so
        // every listener with this address is stopped.
        qx_listener_t* next = listener->next;
        if (SameAddress(listener->addr, wanted)) {
            StopListener(ctx, listener);
        }
        listener = next;
    }
    return 0;
}

void qx_stop_all_listeners(qx_ctx_t* ctx) {
    // Takes the head afresh each round; StopListener unlinks it, so the loop ends with an empty
    // list.
    while (ctx->listener_head != nullptr) {
        StopListener(ctx, ctx->listener_head);
    }
}

// ---- Public entries ----

int StartServer(EntityAddrT* addr, int server_worker_num, AcceptCallback cb, void* user) {
    // The lambda captures the parameters by reference, so it must have finished when rpc_call
    // returns. The same holds for the entries below.
    return static_cast<int>(rpc_call(QX_RPC_START_SERVER, [&] {
        return start_server_internal(addr, server_worker_num, cb, user);
    }));
}

int StopServer(EntityAddrT* addr) {
    return static_cast<int>(
        rpc_call(QX_RPC_STOP_SERVER, [&] { return stop_server_internal(addr); }));
}

unsigned long OpenConnection(EntityAddrT* peer, ConnOptions* options, ConnStatusCallback cb,
                             void* user) {
    return static_cast<unsigned long>(rpc_call(
        QX_RPC_OPEN_CONNECTION, [&] { return open_connection_internal(peer, options, cb, user); }));
}

int CloseConnection(unsigned long conn) {
    return static_cast<int>(
        rpc_call(QX_RPC_CLOSE_CONNECTION, [&] { return close_connection_internal(conn); }));
}

int ResetConnection(unsigned long conn) {
    return static_cast<int>(
        rpc_call(QX_RPC_RESET_CONNECTION, [&] { return reset_connection_internal(conn); }));
}

}  // namespace zumet::vorn::network
