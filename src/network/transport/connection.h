// The connection thread: the transport's one thread of its own, made by QxInit.
//
// It waits on its epoll instance (at most 16 events, 5 ms time-out) and hands each batch, also an
// empty one after a time-out, to qx_proc_connection_event under the writer side of the API lock.
// A pass handles the events, then does the periodic work: refresh the LPT clock, run the health
// checkpoints and reclaim deferred frees of every domain. So the periodic work runs at least every
// 5 ms without traffic, and never beside a control entry. When QxExit sets the stop-requested
// flag, the thread leaves its loop at the next wake-up and runs the teardown (qx_exit) as its last
// act.
//
// Other threads hand work to it through a ring of 4096 messages and its eventfd (registered with
// data 0x01 in the top byte): a producer enqueues a message it allocated and writes 1 to the
// eventfd; the thread reads the counter and handles as many messages as the ring held at that
// moment, freeing each. A message the thread cannot handle is freed and dropped; so is a message
// that finds the ring full, and every message still queued at the teardown.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_channel_t;
struct qx_mr_t;

inline constexpr int QX_CONN_MAX_EVENTS = 16;
inline constexpr int QX_CONN_WAIT_MS = 5;
inline constexpr unsigned QX_CONN_RING_SIZE = 4096;
inline constexpr uint64_t QX_EPOLL_EVENTFD = 0x01ull << 56;  // epoll data of the eventfd
// epoll data of an RDMA device's asynchronous-event descriptor: this tag and, in the low 56
// bits, the address of its qx_rdma_dev_t (rdma/async_event.h).
inline constexpr uint64_t QX_EPOLL_RDMA_DEV = 0x02ull << 56;
inline constexpr uint64_t QX_EPOLL_DATA_MASK = (1ull << 56) - 1;

// Kinds of ring messages; every message starts with its 32-bit kind.
inline constexpr uint32_t QX_CONN_MSG_CHANNEL = 0;
inline constexpr uint32_t QX_CONN_MSG_MR = 1;
// Events of a channel message.
inline constexpr uint32_t QX_CHANNEL_MSG_QP_ERROR = 5;  // the channel's queue pair failed
inline constexpr uint32_t QX_CHANNEL_MSG_CALL = 6;      // call fn(arg, value) on the thread

using qx_conn_call_t = void (*)(void* arg, uint8_t value);

// Registers pieces first .. first + count - 1 of `mr` with the transport of `transport_type`, in
// order (each sets the entry's current piece, then runs reg_mr); the first that cannot be
// registered ends the message ("Not initialized, or transport is NULL.\n").
struct qx_mr_msg_t {
    uint32_t kind;  // QX_CONN_MSG_MR
    qx_mr_t* mr;
    uint8_t transport_type;
    uint8_t count;
    uint16_t first;
};

struct qx_channel_msg_t {
    uint32_t kind;  // QX_CONN_MSG_CHANNEL
    qx_channel_t* channel;
    uint32_t event;  // QX_CHANNEL_MSG_*
    qx_conn_call_t fn;
    void* arg;
    uint8_t value;
};

// Builds the thread's state and starts it (step 19 of QxInit): the epoll instance ("Failed to
// create epoll fd, errno %d\n"), the message ring and the eventfd ("Failed to create eventfd,
// errno %d.\n", "Failed to add notify fd, errno %d\n"), all -1700; the health checkpoints of
// endpoint state and worker polls; the thread ("Failed to create connection thread,errno %d\n",
// -1717). A failure leaves what was built to qx_destroy_connection.
int qx_init_connection(qx_ctx_t* ctx);
// Frees the thread's state (first step of the teardown): queued messages, the eventfd and the
// epoll instance, the health checkpoints; runs every domain's pending deferred frees.
void qx_destroy_connection(qx_ctx_t* ctx);

// One pass (the writer side of the API lock): `n` events, then the periodic work.
void qx_proc_connection_event(qx_ctx_t* ctx, epoll_event* events, int n);
void qx_proc_connection_event_internal(qx_ctx_t* ctx, epoll_event* events, int n);

// Hands `event` of `channel` to the connection thread (a channel message): QX_CHANNEL_MSG_QP_ERROR,
// or QX_CHANNEL_MSG_CALL with fn(arg, value). 0, or -1 when no message can be allocated or the
// ring is full (logged); a QP error that cannot be queued marks the channel
// QX_CHANNEL_QP_ERROR_PENDING, so that its next periodic check raises it. Any thread.
int qx_internal_channel_msg_notify(qx_ctx_t* ctx, qx_channel_t* channel, uint32_t event,
                                   qx_conn_call_t fn, void* arg, uint8_t value);
// Hands the registration of pieces first .. first + count - 1 of `mr` to the connection thread (a
// memory-region message): 0, or -1 when it cannot be queued ("Enqueue internal msg queue
// failed.\n"; the caller's retry asks again). Any thread.
int qx_internal_mr_msg_notify(qx_ctx_t* ctx, qx_mr_t* mr, uint8_t transport_type, uint16_t first,
                              uint8_t count);
// Wakes the thread: writes 1 to its eventfd ("eventfd write error, n %d, errno %d.\n").
void qx_eventfd_notify(qx_ctx_t* ctx);

}  // namespace zumet::vorn::network
