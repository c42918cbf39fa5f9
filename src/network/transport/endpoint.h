// Endpoints (qx_ep_t): one per connection between two processes. The record's address is the
// connection handle of the public interface; a handle is valid when it is non-zero and the record
// it addresses names itself as its handle (qx_ep_from_conn).
//
// What the data path reads of an endpoint: its state and flags (SendMessage refuses an endpoint
// in the error state and one not yet ready to send), its transport, the load balancer's record
// (which channel a send takes), the callbacks (one send callback, one receive callback and
// context per worker) and the per-domain, per-worker counters. An endpoint serves the domains
// whose service type equals its side: client for endpoints this process opened, server for
// accepted ones.
//
// Ownership and threads. The context owns its endpoints through the connection list (conn_lock);
// they are made and retired under the API lock, and freed only after an RCU grace period of
// their domains, so a worker that found an endpoint through a valid handle may use it until its
// poll ends. The callback setters write single pointers without synchronisation, before traffic
// flows. Each counter has one writer: the worker of its column.
#pragma once

#include <netinet/in.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "network/transport/context.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

// Endpoint flags.
inline constexpr uint16_t QX_EP_SOCKET_OPEN = 0x001;
inline constexpr uint16_t QX_EP_EPOLL_ADDED = 0x002;
inline constexpr uint16_t QX_EP_LISTENER = 0x004;
inline constexpr uint16_t QX_EP_CONNECTING = 0x008;
inline constexpr uint16_t QX_EP_DEDICATED = 0x010;
inline constexpr uint16_t QX_EP_SHARED = 0x020;
inline constexpr uint16_t QX_EP_READY = 0x040;        // may send; never cleared
inline constexpr uint16_t QX_EP_UP_REPORTED = 0x080;  // status 0 reported
inline constexpr uint16_t QX_EP_CLOSING = 0x100;
inline constexpr uint16_t QX_EP_LOOPBACK = 0x200;
inline constexpr uint16_t QX_EP_SECONDARY = 0x400;
inline constexpr uint16_t QX_EP_KEEPALIVE_DUE = 0x800;

// Endpoint states.
enum qx_ep_state_t : uint32_t {
    QX_EP_STATE_INIT = 0,
    QX_EP_STATE_ERROR = 1,
    QX_EP_STATE_CONNECTED = 2,
    QX_EP_STATE_DISCONNECTED = 3,
    QX_EP_STATE_WAITING = 4,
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

struct qx_ep_t {
    qx_ep_t* next;  // links of the context's connection list (conn_lock)
    qx_ep_t* prev;
    std::atomic<uint16_t> flags;             // QX_EP_*
    uint8_t domain_mask;                     // bit d: serves domain d
    uint8_t transport_type;                  // the transport its channels use (qx_transport_type_t)
    qx_ep_stat_t* stats[QX_MAX_DOMAIN_NUM];  // per domain of the mask: worker_num entries
    unsigned long conn;                      // its own handle: the record's address
    uint16_t ref_cnt;                        // opens of a shared connection
    void* listener;                          // server side: the listener it came through
    sockaddr_in local_addr;
    sockaddr_in peer_addr;
    std::atomic<uint32_t> state;  // qx_ep_state_t
    timespec state_time;          // CLOCK_MONOTONIC when the state was entered
    ConnStatusCallback status_cb;
    void* status_user;
    SendCallback send_cb;
    void* lb_priv;   // the load balancer's record
    void* fc_priv;   // flow control's record
    qx_ep_rx_t* rx;  // worker_num entries, in the same allocation
};

// The endpoint of a valid handle, else NULL.
inline qx_ep_t* qx_ep_from_conn(unsigned long conn) {
    auto* ep = reinterpret_cast<qx_ep_t*>(conn);
    return ep != nullptr && ep->conn == conn ? ep : nullptr;
}

// The counters of `worker` on `ep` in `domain`, or NULL when the endpoint does not serve it.
inline qx_ep_stat_t* qx_ep_stat(qx_ep_t* ep, uint8_t domain, uint16_t worker) {
    return domain < QX_MAX_DOMAIN_NUM && ep->stats[domain] != nullptr ? &ep->stats[domain][worker]
                                                                      : nullptr;
}

// A new endpoint of side `service_type` (QX_SERVICE_CLIENT or QX_SERVICE_SERVER), in state init,
// reference count 1, not yet in the connection list: its domains are those of that side, its
// send callback the context's default, and each worker's receive callback and context that
// worker's default, else the context's. NULL (logged) without such a domain or without memory.
// API lock.
qx_ep_t* qx_ep_alloc(qx_ctx_t* ctx, uint16_t service_type);
// Frees the record and its counters; it must be out of the connection list. NULL is ignored.
void qx_ep_free(qx_ep_t* ep);
// Appends to / removes from the context's connection list (conn_lock).
void qx_ep_list_add(qx_ctx_t* ctx, qx_ep_t* ep);
void qx_ep_list_remove(qx_ctx_t* ctx, qx_ep_t* ep);

}  // namespace zumet::vorn::network
