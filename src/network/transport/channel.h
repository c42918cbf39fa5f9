// Channels (qx_channel_t): one data path of an endpoint (an RC queue pair, an XRC queue-pair pair
// or a TCP data socket) serving one domain. Every transport's channel record begins with these
// common fields; its own fields follow.
//
// The scheduling policy places a channel's completion queues and its refill duty (scheduler.h)
// and records them here; a TCP channel leaves them empty.
//
// Threads. The load balancer creates and destroys channels on the connection thread or under the
// API lock; the state is changed by the transport (connection thread or the owning worker) and
// read by any worker. A channel is freed only after an RCU grace period of its domain.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

namespace zumet::vorn::network {

struct qx_dev_t;
struct qx_ep_t;
struct qx_cq_t;
struct qx_poller_t;
struct qx_transport_t;

// Channel kinds.
enum qx_channel_kind_t : uint8_t {
    QX_CHANNEL_XRC = 0,
    QX_CHANNEL_XRC_SRQ = 1,
    QX_CHANNEL_RC = 2,
    QX_CHANNEL_OVAT_TCP = 3,
    QX_CHANNEL_POSIX_TCP = 4,
};

// Channel states.
enum qx_channel_state_t : uint32_t {
    QX_CHANNEL_STATE_INIT = 0,
    QX_CHANNEL_STATE_CONNECTED = 1,
    QX_CHANNEL_STATE_DISCONNECTED = 2,
    QX_CHANNEL_STATE_CLOSED = 3,
};

// Transport flag of a channel that leaves its refill poller (set by the scheduling policy, seen
// by the refill poller).
inline constexpr uint8_t QX_CHANNEL_REFILL_LEAVING = 0x4;

struct qx_channel_t {
    qx_dev_t* dev;  // NULL for TCP channels
    qx_ep_t* ep;
    uint8_t kind;                 // qx_channel_kind_t
    std::atomic<uint8_t> flags;   // transport flags (QX_CHANNEL_REFILL_LEAVING, ...)
    uint8_t id;                   // unique within the endpoint for its kind
    uint8_t domain;               // domain index
    uint16_t log_budget;          // error lines left while not connected
    uint8_t main;                 // TCP: 1 main, 0 secondary
    std::atomic<uint32_t> state;  // qx_channel_state_t
    uint64_t down_since_us;       // LPT time it last went down; 0 while connected
    timespec state_time;          // CLOCK_MONOTONIC when the state was entered
    const qx_transport_t* transport;
    qx_channel_t* next;  // links of the endpoint's channel list
    qx_channel_t* prev;
    // Placement by the scheduling policy (RDMA channels):
    qx_cq_t* tx_cq;
    qx_cq_t* rx_cq;
    qx_poller_t* refill_poller;  // the refill poller of the worker that refills its queue
    qx_channel_t* tx_cq_next;    // links in the send CQ's channel list
    qx_channel_t* tx_cq_prev;
    qx_channel_t* rx_cq_next;  // links in the receive CQ's channel list
    qx_channel_t* rx_cq_prev;
};

inline uint32_t qx_channel_state(const qx_channel_t* channel) {
    return channel->state.load(std::memory_order_acquire);
}

}  // namespace zumet::vorn::network
