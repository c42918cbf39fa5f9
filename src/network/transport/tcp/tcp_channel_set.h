// TCP channel sets: the channels of one (local worker, remote worker) pair of an endpoint, and the
// choice among them for each send.
//
// Every endpoint whose channels the load balancer created has a main table and, while secondary
// POSIX TCP channels exist, a secondary table (load_balancer.h): 32 x 32 entries indexed by local
// worker id x 32 + remote worker id, each empty or a channel set. A set keeps, per local device
// index, up to 128 channels packed from slot 0, the list of device indexes that have channels
// (ascending) and a selection mode:
//
//   mode  name                   channel chosen
//   0     QX_TCP_SEL_NONE        none
//   1     QX_TCP_SEL_SINGLE      slot 0 of the first listed device
//   2     QX_TCP_SEL_DEV_RR      devices round robin, slot 0 of each
//   3     QX_TCP_SEL_CH_RR       the first listed device, its channels round robin
//   4     QX_TCP_SEL_DEV_CH_RR   devices round robin, and per device its channels round robin
//   5     QX_TCP_SEL_FIRST_LIVE  the first device that has channels, its channels round robin
//
// Cursors are 16-bit, wrap, and are advanced before use. Adding sets mode 1 for a new set, then 3
// while one device has channels and 4 for more. Removing keeps the mode while every listed device
// still has channels; when a device loses its last channel the mode follows what remains: 0 for
// no channel at all, 1 or 3 for one device (one channel or more), 4 for more devices. (A set whose
// emptied device fell to "no channel" while another device still had channels would refuse every
// send of a usable connection.)
//
// Threads. Sets are changed without a lock by the connection thread or the worker that owns the
// channel, and read by sending workers through qx_tcp_select_channel: a reader may see a set in
// the middle of a change and then picks a neighbouring channel or none, never memory outside the
// set; a channel leaves its set before it is freed, and the free is deferred past every worker's
// next poll. The cursors are advanced by every sender of the pair without synchronisation: the
// round robin is best effort.
#pragma once

#include <cstdint>

namespace zumet::vorn::network {

struct qx_ep_t;
struct qx_channel_t;

inline constexpr uint32_t QX_TCP_MAX_WORKERS = 32;  // per side: the tables are 32 x 32
inline constexpr uint32_t QX_TCP_TABLE_ENTRIES = QX_TCP_MAX_WORKERS * QX_TCP_MAX_WORKERS;
inline constexpr uint32_t QX_TCP_MAX_DEVS = 16;
inline constexpr uint32_t QX_TCP_SET_SLOTS = 128;  // channels per device of one set

enum qx_tcp_sel_mode_t : uint32_t {
    QX_TCP_SEL_NONE = 0,
    QX_TCP_SEL_SINGLE = 1,
    QX_TCP_SEL_DEV_RR = 2,
    QX_TCP_SEL_CH_RR = 3,
    QX_TCP_SEL_DEV_CH_RR = 4,
    QX_TCP_SEL_FIRST_LIVE = 5,
};

// Failures of qx_tcp_ch_set_add (they appear only in the transports' log lines).
inline constexpr int QX_TCP_SET_NO_TABLES = -2;     // the endpoint has no channel tables
inline constexpr int QX_TCP_SET_NO_TABLE = -3;      // no table of the channel's class
inline constexpr int QX_TCP_SET_FULL = -4;          // 128 channels on that device already
inline constexpr int QX_TCP_SET_NO_MEM = -1701;     // the set could not be allocated
inline constexpr int QX_TCP_SET_BAD_INDEX = -1741;  // a worker id above 31 or a device above 15

struct qx_tcp_ch_set_t {
    uint32_t mode;                        // qx_tcp_sel_mode_t
    uint16_t dev_cursor;                  // round robin over dev_list
    uint16_t dev_count;                   // entries of dev_list
    uint32_t dev_mask;                    // bit d: device d has at least one channel
    uint16_t dev_list[QX_TCP_MAX_DEVS];   // the set bits of dev_mask, ascending
    uint16_t ch_cursor[QX_TCP_MAX_DEVS];  // per list position (per device index for mode 5)
    uint16_t ch_count[QX_TCP_MAX_DEVS];   // per device index
    qx_channel_t* channels[QX_TCP_MAX_DEVS][QX_TCP_SET_SLOTS];  // per device index, packed
};

// A channel table: the sets of one class (main or secondary) of an endpoint.
struct qx_tcp_ch_table_t {
    qx_tcp_ch_set_t* sets[QX_TCP_TABLE_ENTRIES];  // local worker x 32 + remote worker; NULL: empty
};

// Where a channel belongs: its class, its worker pair and its local device index.
struct qx_tcp_ch_place_t {
    uint8_t main;  // 1: the main table, 0: the secondary table
    uint16_t local_worker;
    uint16_t remote_worker;
    uint8_t dev;
};

// A new zero-filled table, or NULL without memory. qx_tcp_ch_table_free frees it and its sets
// (not the channels); NULL is ignored.
qx_tcp_ch_table_t* qx_tcp_ch_table_alloc();
void qx_tcp_ch_table_free(qx_tcp_ch_table_t* table);

// The set of (local worker, remote worker) of `table`, or NULL (no table, an empty entry or a
// worker id above 31).
qx_tcp_ch_set_t* qx_tcp_ch_set_of(const qx_tcp_ch_table_t* table, uint32_t local_worker,
                                  uint32_t remote_worker);

// Puts `channel` into the set of its place in `ep`'s table of its class, creating the set: 0 or
// QX_TCP_SET_* (the channel then is in no set; its caller closes it).
int qx_tcp_ch_set_add(qx_ep_t* ep, qx_channel_t* channel, const qx_tcp_ch_place_t& place);
// Takes `channel` out of its set, keeping the order of the others; nothing when the table, the
// set or the channel is not there.
void qx_tcp_ch_set_remove(qx_ep_t* ep, qx_channel_t* channel, const qx_tcp_ch_place_t& place);

// The channel for the next send over `set` (a qx_tcp_ch_set_t), or NULL: no set, mode 0, or no
// channel where the mode looks. The TCP transports' select_channel; the sending worker.
qx_channel_t* qx_tcp_select_channel(void* set);

// Events of a TCP channel besides the core's (channel.h: 3 queue-pair error, 4 check).
inline constexpr int QX_TCP_CH_EV_OPEN = 0;   // the channel was made
inline constexpr int QX_TCP_CH_EV_CLOSE = 1;  // close requested
inline constexpr int QX_TCP_CH_EV_ERROR = 2;  // the socket failed

// The state step of the TCP transports' transfer_state (channel.h), which pass their channel's
// worker pair for the log line, by the channel's state:
//   connected     reports the channel usable (channel_notify_state_change) unless its endpoint is
//                 closing or already reported up;
//   disconnected  reports it unusable;
//   init          QX_TCP_CH_EV_OPEN stamps the state time; QX_TCP_CH_EV_CLOSE and _ERROR swap
//                 the state to disconnected (compare-and-swap, logged); QX_CHANNEL_EV_CHECK stamps
//                 the state time again once 1000 ms have passed since it;
//   closed        nothing.
// 0, or -1741 without a channel. A channel without an endpoint (accepted, not yet bound) reports
// nothing.
int qx_tcp_transfer_state(qx_channel_t* channel, int event, uint16_t local_worker,
                          uint16_t remote_worker);

}  // namespace zumet::vorn::network
