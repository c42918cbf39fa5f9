// Asynchronous events of the RDMA devices, handled on the connection thread.
//
// Each opened device (qx_rdma_dev_t) puts its asynchronous-event descriptor, made non-blocking,
// into the connection thread's epoll with the tag QX_EPOLL_RDMA_DEV (connection.h); a readable
// descriptor brings one event per pass, which is logged and acted on:
//   - CQ error: the device record gets QX_RDMA_DEV_CQ_ERROR (the health checks report it);
//   - QP fatal, requester and access errors: the one RDMA data channel whose queue pair it is
//     gets event 3 (QP error) and resets its queue pair;
//   - device fatal: the device record gets QX_RDMA_DEV_FATAL; every RDMA data channel on it gets
//     event 1 and its peer a channel reset; when every device is fatal, "All devices are
//     abnormal.\n" at fatal level;
//   - GID table change: the device record gets QX_RDMA_DEV_GID_CHANGED (the next negotiation on
//     it re-reads its port, GID index, LID and GID);
//   - every other event is only logged.
// Every event read is acknowledged.
//
// Threads: the connection thread under the API lock (QxInit and the teardown for the epoll
// registration), so endpoints and channels are walked without their list locks.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_rdma_dev_t;

// Channel event 1 of the RDMA transports: the channel's device failed, the channel goes to error.
inline constexpr int QX_RDMA_CHANNEL_EV_ERROR = 1;

// Query kind of the RDMA transports (qx_transport_t::query): the queue pairs of the channel given
// as target, into a qx_rdma_channel_qps_t.
inline constexpr int QX_RDMA_QUERY_CHANNEL_QPS = 1;
struct qx_rdma_channel_qps_t {
    uint32_t count;  // 1 (RC) or 2 (XRC: send and receive)
    ibv_qp* qps[2];
};

// Puts the device's asynchronous-event descriptor, made non-blocking, into the connection
// thread's epoll: 0, or -1 (logged: "Failed to set async fd to non-blocking: %d.\n", "Failed to
// add async to epoll: %d.\n"; also without a context or its epoll instance).
int add_asyncfd_to_epoll(qx_ctx_t* ctx, qx_rdma_dev_t* rdma_dev);
// Takes it out again; nothing when it is not there.
void del_asyncfd_from_epoll(qx_ctx_t* ctx, qx_rdma_dev_t* rdma_dev);

// The connection thread's epoll event of a device: `data` is the address that
// add_asyncfd_to_epoll registered.
void qx_rdma_async_event_ready(qx_ctx_t* ctx, uint64_t data);
// Reads one asynchronous event of `context`, handles it and acknowledges it.
void qx_proc_async_event(qx_ctx_t* ctx, ibv_context* context);

}  // namespace zumet::vorn::network
