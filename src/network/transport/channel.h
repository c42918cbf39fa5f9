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
// Flags of the transports and the health checks.
inline constexpr uint8_t QX_CHANNEL_DESTROYING = 0x08;      // destroy requested
inline constexpr uint8_t QX_CHANNEL_REPORTED = 0x10;        // dumped by the channel-state check
inline constexpr uint8_t QX_CHANNEL_CONNECT_FAILED = 0x20;  // its connect failed
// A queue-pair error whose message could not reach the connection thread (its ring was full):
// the channel's next periodic check (event 4) raises the QP error (event 3) first.
inline constexpr uint8_t QX_CHANNEL_QP_ERROR_PENDING = 0x40;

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

// "init", "connected", "disconnected", "closed", else "invalid".
const char* qx_channel_state_name(uint32_t state);

// Enters `state`, logs the change for the channel's endpoint and stamps the CLOCK_MONOTONIC time:
// 0, or -1 for a state above 3 (nothing changes, nothing logged). The transport that owns the
// channel; it then calls channel_notify_state_change.
int channel_enter_state(qx_channel_t* channel, uint32_t state);
// Raises `event` on the channel through its transport's transfer_state: its result, 0 when the
// transport has none. Channel events of the core: QX_CHANNEL_EV_QP_ERROR (connection thread's
// ring) and QX_CHANNEL_EV_CHECK (the endpoint connected, or its periodic check); a check of a
// channel marked QX_CHANNEL_QP_ERROR_PENDING raises the QP error first and clears the mark.
int channel_transfer_state(qx_channel_t* channel, int event, void* arg);
inline constexpr int QX_CHANNEL_EV_QP_ERROR = 3;
inline constexpr int QX_CHANNEL_EV_CHECK = 4;
// Turns a state change of a channel into the endpoint's reports: (init, connected) makes the
// endpoint ready to send and reports status 0 when up was not reported; (connected,
// disconnected) reports status 1 when up was reported and no channel of the endpoint is connected
// any more. Up is reported once and down once per up, whichever threads race: the flag is
// claimed with an atomic or/and. Any other pair changes nothing. The thread that changed it.
void channel_notify_state_change(qx_channel_t* channel, uint32_t old_state, uint32_t new_state);

// The endpoint's channel list (its channel lock): appends / unlinks `channel` and counts it.
void qx_ep_add_channel(qx_ep_t* ep, qx_channel_t* channel);
void qx_ep_del_channel(qx_ep_t* ep, qx_channel_t* channel);
// The first channel of `ep` with that id and kind, or NULL (connection thread).
qx_channel_t* lookup_channnel(qx_ep_t* ep, uint8_t channel_id, uint8_t kind);

}  // namespace zumet::vorn::network
