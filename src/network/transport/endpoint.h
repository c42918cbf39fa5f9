// Endpoints (qx_ep_t): one per connection between two processes, with one TCP control socket
// over which the two sides speak the control protocol (control_msg.h) and any number of channels
// (channel.h) that carry the data. The record's address is the connection handle of the public
// interface.
//
// Sides. An endpoint made by OpenConnection is a client endpoint: it connects, sends the first
// load-balance message and reconnects when its control connection is lost. One accepted by a
// listener (StartServer) is a server endpoint: born connected, it answers, and it is closed when
// its peer goes away. An endpoint serves the domains whose service type equals its side.
//
// States and events (ep_transfer_state): init (connecting, a new attempt every 1000 ms), connected,
// error (a protocol error or a failed control write; left only by a close or a reset),
// disconnected (transient) and waiting (closed by the application, freed once its channels are
// gone). The application hears status 0 when the first channel comes up (channel.h), 1 when the
// last one goes or a connected control connection is lost (not when it closed the connection
// itself), 2 when the endpoint enters the error state, 3 when the peer closed a server endpoint.
// 0 and 1 alternate: each is reported once, by whichever thread claims the up-reported flag, and
// a 1 never comes without a 0 before it.
//
// What the data path reads of an endpoint: its state and flags (SendMessage refuses an endpoint in
// the error state and one not yet ready to send), its transport, the load balancer's record, the
// callbacks (one send callback, one receive callback and context per worker) and the per-domain,
// per-worker counters.
//
// Ownership and threads. The context owns its endpoints through the connection list (conn_lock)
// and the endpoint array (a handle is valid while the array holds it). They are made, changed and
// retired under the API lock (control entries, the connection thread), and freed only after an RCU
// grace period, so a worker that found an endpoint through a valid handle may use it until its
// poll ends. Flags that workers and the connection thread both change are changed with atomic
// or/and. The callback setters write single pointers without synchronisation, before traffic
// flows. Each counter has one writer: the worker of its column.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "network/transport/context.h"
#include "network/transport/ep_array.h"
#include "network/transport/tcp/tcp_lb_record.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

struct qx_channel_t;
struct qx_listener_t;

// Endpoint flags.
inline constexpr uint16_t QX_EP_SOCKET_OPEN = 0x001;
inline constexpr uint16_t QX_EP_EPOLL_ADDED = 0x002;
inline constexpr uint16_t QX_EP_LISTENER = 0x004;
inline constexpr uint16_t QX_EP_CONNECTING = 0x008;
inline constexpr uint16_t QX_EP_DEDICATED = 0x010;
inline constexpr uint16_t QX_EP_SHARED = 0x020;
inline constexpr uint16_t QX_EP_READY = 0x040;        // may send; never cleared
inline constexpr uint16_t QX_EP_UP_REPORTED = 0x080;  // status 0 reported
inline constexpr uint16_t QX_EP_CLOSING = 0x100;      // closed by the application: no reconnect
inline constexpr uint16_t QX_EP_LOOPBACK = 0x200;     // local and peer IPv4 address are equal
inline constexpr uint16_t QX_EP_SECONDARY = 0x400;    // secondary POSIX TCP channels exist
inline constexpr uint16_t QX_EP_KEEPALIVE_DUE = 0x800;

// Endpoint states.
enum qx_ep_state_t : uint32_t {
    QX_EP_STATE_INIT = 0,
    QX_EP_STATE_ERROR = 1,
    QX_EP_STATE_CONNECTED = 2,
    QX_EP_STATE_DISCONNECTED = 3,
    QX_EP_STATE_WAITING = 4,
};

// Endpoint events.
enum qx_ep_event_t : int {
    QX_EP_EV_OPEN = 0,
    QX_EP_EV_CLOSE = 1,
    QX_EP_EV_RESET = 2,
    QX_EP_EV_CONNECTED = 3,
    QX_EP_EV_CHECK = 4,  // periodic, every pass of the connection thread
    QX_EP_EV_ERROR = 5,
};

inline constexpr uint32_t QX_CTRL_BUF_LEN = 8192;     // a control message's largest length
inline constexpr uint16_t QX_EP_NO_WORKER = 0xFFFF;   // creating worker of a non-worker thread
inline constexpr uint32_t QX_EP_RECONNECT_MS = 1000;  // between connect attempts
inline constexpr int QX_LISTEN_BACKLOG = 16;

// What a control socket's epoll registration points at: an endpoint or a listener.
struct qx_ctrl_sock_t {
    int fd = -1;                     // -1: none
    std::atomic<uint16_t> flags{0};  // QX_EP_*
};

// Counters of one worker on one endpoint and domain (writer: that worker).
struct qx_ep_stat_t {
    qx_stat_t tx;
    qx_stat_t tx_done;
    qx_stat_t received;
    qx_stat_t returned;
};

// The receive callback of one worker and its context.
struct qx_ep_rx_t {
    ReceiveCallback cb;
    void* ctx;
};

struct qx_ep_t : qx_ctrl_sock_t {
    qx_ep_t* next;  // links of the context's connection list (conn_lock)
    qx_ep_t* prev;
    uint8_t domain_mask;                     // bit d: serves domain d
    uint8_t transport_type;                  // the transport its channels use (qx_transport_type_t)
    qx_ep_stat_t* stats[QX_MAX_DOMAIN_NUM];  // per domain of the mask: worker_num entries
    unsigned long conn;                      // its own handle: the record's address
    uint16_t ref_cnt;                        // opens of a shared connection
    uint16_t ctrl_len;                       // control-message bytes buffered
    // What the peer's load-balance message said (connection thread; workers read transport_type,
    // the remote fields and secondary_allowed through qx_ep_lb_field, since a later message after
    // a reconnect writes them again while they send or reconnect channels):
    uint8_t remote_dev_num;
    uint8_t remote_worker_num;
    uint8_t remote_transport_type;
    uint16_t remote_transport_mask;
    uint8_t channel_index;      // the load balancer's channel under creation
    uint8_t secondary_allowed;  // secondary POSIX TCP channels may back up the main ones
    uint16_t creating_worker;   // worker of the thread that opened it; QX_EP_NO_WORKER
    // The peer's last TCP load-balance records, by QX_TCP_LB_STORE_* (connection thread).
    qx_tcp_lb_store_t tcp_lb_store[QX_TCP_LB_STORE_NUM];
    // Per worker (worker_num entries), LPT microseconds: since when the worker found no main
    // channel (0: it has one) and when it last used a secondary channel (the load balancer's).
    uint64_t* no_channel_since;
    uint64_t* secondary_last_use;
    // Channels: the list and its count under channel_lock; the array for lock-free walkers.
    pthread_spinlock_t channel_lock;
    uint32_t channel_count;
    qx_channel_t* channel_head;
    qx_channel_t* channel_tail;
    qx_ep_array_t* channels;  // QX_EP_ARRAY_CHANNELS slots, filled by the transports
    void* lb_priv;            // the load balancer's record
    void* fc_priv;            // flow control's record
    qx_listener_t* listener;  // server side: the listener it came through; client side: NULL
    sockaddr_in
        local_addr;  // rewritten on each (re)connect: qx_ep_local_addr / qx_ep_set_local_addr
    sockaddr_in peer_addr;
    std::atomic<uint32_t> state;  // qx_ep_state_t
    timespec state_time;          // CLOCK_MONOTONIC when the state was entered
    ConnStatusCallback status_cb;
    void* status_user;
    SendCallback send_cb;
    uint8_t* ctrl_buf;  // QX_CTRL_BUF_LEN bytes: the control message being framed
    qx_ep_rx_t* rx;     // worker_num entries, in the same allocation
};

// A client endpoint's local address is rewritten by the connection thread on each (re)connect,
// while any thread may read it (GetConnInfo from a send callback, logs, dumps): its address and
// port are stored and read whole, each a value on its own, so relaxed order is enough.
inline sockaddr_in qx_ep_local_addr(const qx_ep_t* ep) {
    auto& addr = const_cast<sockaddr_in&>(ep->local_addr);
    sockaddr_in copy{};
    copy.sin_family = AF_INET;
    copy.sin_addr.s_addr =
        std::atomic_ref<in_addr_t>(addr.sin_addr.s_addr).load(std::memory_order_relaxed);
    copy.sin_port = std::atomic_ref<in_port_t>(addr.sin_port).load(std::memory_order_relaxed);
    return copy;
}

inline void qx_ep_set_local_addr(qx_ep_t* ep, const sockaddr_in& addr) {
    std::atomic_ref<in_addr_t>(ep->local_addr.sin_addr.s_addr)
        .store(addr.sin_addr.s_addr, std::memory_order_relaxed);
    std::atomic_ref<in_port_t>(ep->local_addr.sin_port)
        .store(addr.sin_port, std::memory_order_relaxed);
}

// One load-balance field of an endpoint, written by the connection thread and read by senders
// without a lock: each is a value on its own, so relaxed order is enough.
template <typename T>
T qx_ep_lb_field(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <typename T>
void qx_ep_set_lb_field(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// A listening socket of StartServer (API lock, connection thread).
struct qx_listener_t : qx_ctrl_sock_t {
    qx_listener_t* next;  // links of the context's listener list (listener_lock)
    qx_listener_t* prev;
    sockaddr_in addr;
    AcceptCallback accept_cb;
    void* accept_user;
};

// The endpoint of a handle whose record names itself, else NULL. For the data path, which trusts
// a handle between the status that made it usable and its close; control entries check handles
// through the endpoint array with qx_ep_lookup.
inline qx_ep_t* qx_ep_from_conn(unsigned long conn) {
    auto* ep = reinterpret_cast<qx_ep_t*>(conn);
    return ep != nullptr && ep->conn == conn ? ep : nullptr;
}

// The endpoint of a handle that the context's endpoint array holds, else NULL; a stale handle is
// never read. Any thread (a sample outside the API lock).
qx_ep_t* qx_ep_lookup(const qx_ctx_t* ctx, unsigned long conn);

// The counters of `worker` on `ep` in `domain`, or NULL when the endpoint does not serve it.
inline qx_ep_stat_t* qx_ep_stat(qx_ep_t* ep, uint8_t domain, uint16_t worker) {
    return domain < QX_MAX_DOMAIN_NUM && ep->stats[domain] != nullptr ? &ep->stats[domain][worker]
                                                                      : nullptr;
}

// Counts `n` messages received for the worker of `worker_domain` and, when given, on its
// endpoint entry `stat`, in the order that flow control's timer relies on (it may run on another
// worker between any two of these adds): the worker's `received`, then the endpoint's
// `received`, then the worker's `received_counted`. So a message the colour pass saw (in
// received_counted) is on its endpoint when the endpoint pass looks, and a message on an
// endpoint but missing from the colour shows as received != received_counted. Any thread:
// several pollers may count for one worker.
inline void qx_count_received(qx_worker_domain_t* worker_domain, qx_ep_stat_t* stat, uint64_t n) {
    worker_domain->received.value.fetch_add(n, std::memory_order_relaxed);
    if (stat != nullptr) {
        stat->received.value.fetch_add(n, std::memory_order_release);
    }
    worker_domain->received_counted.value.fetch_add(n, std::memory_order_release);
}

inline bool qx_ep_is_server(const qx_ep_t* ep) {
    return ep->listener != nullptr;
}

inline uint32_t qx_ep_state(const qx_ep_t* ep) {
    return ep->state.load(std::memory_order_acquire);
}

// "init", "error", "connected", "disconnected", "waiting", else "invalid".
const char* qx_ep_state_name(uint32_t state);

// A new endpoint of side `service_type` (QX_SERVICE_CLIENT or QX_SERVICE_SERVER), in state init,
// reference count 1, without socket, not yet in the connection list or the endpoint array: its
// domains are those of that side, its send callback the context's default, and each worker's
// receive callback and context that worker's default, else the context's; its control buffer,
// channel array, channel lock and per-worker time arrays exist. NULL (logged) without such a
// domain or without memory. API lock.
qx_ep_t* qx_ep_alloc(qx_ctx_t* ctx, uint16_t service_type);
// Frees the record and everything it owns; it must be out of the connection list and the
// endpoint array, its socket closed. NULL is ignored.
void qx_ep_free(qx_ep_t* ep);
// The deferred-free (rcu.h) domain in which the endpoint and the records that senders may still
// read through it (its load-balance record and tables) are freed: the first of its domains with
// normal channel priority, else the last of them.
uint32_t qx_ep_rcu_domain(const qx_ctx_t* ctx, const qx_ep_t* ep);
// Appends to / removes from the context's connection list (conn_lock).
void qx_ep_list_add(qx_ctx_t* ctx, qx_ep_t* ep);
void qx_ep_list_remove(qx_ctx_t* ctx, qx_ep_t* ep);

// The endpoint prefix line (local and peer address) at info level; NULL logs nothing.
void print_ep_ip(const qx_ep_t* ep, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- State machine (ep_state.cc); API lock held ----

// Raises `event` (qx_ep_event_t) on `ep` by the state table: 0, or -1 when an open could not
// make its socket. A state above 4 changes nothing.
int ep_transfer_state(qx_ctx_t* ctx, qx_ep_t* ep, int event);
// Enters `state` and stamps its CLOCK_MONOTONIC time: 0, or -1 for a state above 4 (nothing
// changes).
int ep_enter_state(qx_ep_t* ep, uint32_t state);
// Writes one whole control message (its length field says how long) to the peer in one write:
// 0, or -1 when the endpoint is not connected (nothing written) or the write failed or fell short
// (the endpoint then takes event 5). Never raises SIGPIPE.
int qx_ep_send(qx_ctx_t* ctx, qx_ep_t* ep, const void* message);
// Event 4 to every endpoint of the connection list (each pass of the connection thread).
void qx_ep_state_timeout_proc(qx_ctx_t* ctx);
// Whether at least `ms` milliseconds of CLOCK_MONOTONIC passed since `entered`.
bool is_state_timeout(const timespec& entered, uint32_t ms);
// The status callback of `ep`, when it has one.
void qx_ep_report(qx_ep_t* ep, int status);
// Takes `ep` (already out of the connection list) out of the endpoint array, closes its socket
// and frees it, flow-control record included, after a grace period of its deferred-free domain:
// workers (the flow-control timer's walk of the array among them) may have found it in the
// array. A refused postpone leaves it allocated (logged) rather than free it under a reader.
void qx_ep_retire(qx_ctx_t* ctx, qx_ep_t* ep);
// Frees `ep` at once, whatever it holds: socket, flow-control record, channels' links (teardown,
// once no worker polls; it must not be in the list or the array).
void qx_ep_destroy(qx_ctx_t* ctx, qx_ep_t* ep);

// epoll registration of a control socket: readable (EPOLLIN) or connecting (EPOLLOUT, EPOLLERR);
// only an open socket not yet registered; 0 or -1.
int add_ep_to_epoll(qx_ctx_t* ctx, qx_ctrl_sock_t* sock, bool readable);
// A registered connecting socket becomes readable (EPOLLIN): 0 or -1.
int modify_ep_in_epoll(qx_ctx_t* ctx, qx_ctrl_sock_t* sock);
void del_ep_from_epoll(qx_ctx_t* ctx, qx_ctrl_sock_t* sock);

// ---- Servers and connections (ep_entries.cc); API lock held ----

// The internal functions of the public entries (transport_api.h).
int start_server_internal(EntityAddrT* addr, int server_worker_num, AcceptCallback cb, void* user);
int stop_server_internal(EntityAddrT* addr);
unsigned long open_connection_internal(EntityAddrT* peer, ConnOptions* options,
                                       ConnStatusCallback cb, void* user);
int close_connection_internal(unsigned long conn);
int reset_connection_internal(unsigned long conn);
// Close and reset of an endpoint the caller knows to be live (the connection thread, StopServer,
// the teardown): one reference less, and with the last one closing, event 1 and the channels'
// destruction; event 2, the channels' destruction and flow control's reset. 0, or -1706 for an
// endpoint already closing or without references.
int qx_ep_close(qx_ctx_t* ctx, qx_ep_t* ep);
int qx_ep_reset(qx_ctx_t* ctx, qx_ep_t* ep);
// Accepts one connection on readable listener `listener` (connection thread).
void accept_new_connection(qx_ctx_t* ctx, qx_listener_t* listener);
// Closes every listener and the connections accepted through them (teardown).
void qx_stop_all_listeners(qx_ctx_t* ctx);

// Tests: the endpoint array of the next QxInit has `capacity` slots (0: the default 4096).
void qx_set_ep_array_capacity(uint32_t capacity);
uint32_t qx_ep_array_capacity();

}  // namespace zumet::vorn::network
