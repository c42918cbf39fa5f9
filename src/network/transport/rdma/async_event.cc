// Asynchronous events of the RDMA devices: the epoll registration of their descriptors and the
// handling of each event; see async_event.h.
#include "network/transport/rdma/async_event.h"

#include <fcntl.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

#include "network/transport/channel.h"
#include "network/transport/connection.h"
#include "network/transport/context.h"
#include "network/transport/control_msg.h"
#include "network/transport/endpoint.h"
#include "network/transport/net_log.h"
#include "network/transport/rdma/rdma_device.h"
#include "network/transport/rdma/verbs/verbs_ops.h"

namespace zumet::vorn::network {

namespace {

// Gives a pointer the type that the "0x%lx" log formats expect.
unsigned long Hex(const void* pointer) {
    return reinterpret_cast<unsigned long>(pointer);
}

// What an event's line names after the event itself.
enum class Subject { kQp, kCqOfDevice, kDevice, kPort, kSrq, kDevicePort };

// In `fmt` the first conversion takes `name`; the rest must match, in order and type, the
// arguments PrintAsyncEvent passes for `subject`. The format is not a literal where it is used, so
// the compiler does not check this, and a new row has to be compared with the switch by hand.
struct EventRow {
    ibv_event_type type;
    const char* name;
    const char* fmt;
    Subject subject;
};

constexpr EventRow kEvents[] = {
    {IBV_EVENT_CQ_ERR, "IBV_EVENT_CQ_ERR", "%s: CQ wrong for CQ with handle %p for device %s\n",
     Subject::kCqOfDevice},
    {IBV_EVENT_QP_FATAL, "IBV_EVENT_QP_FATAL", "%s: QP critical event for QP with handle %p\n",
     Subject::kQp},
    {IBV_EVENT_QP_REQ_ERR, "IBV_EVENT_QP_REQ_ERR", "%s: QP Requestor wrong for QP with handle %p\n",
     Subject::kQp},
    {IBV_EVENT_QP_ACCESS_ERR, "IBV_EVENT_QP_ACCESS_ERR",
     "%s: QP access wrong event for QP with handle %p\n", Subject::kQp},
    {IBV_EVENT_COMM_EST, "IBV_EVENT_COMM_EST",
     "%s: QP communication established event for QP with handle %p\n", Subject::kQp},
    {IBV_EVENT_SQ_DRAINED, "IBV_EVENT_SQ_DRAINED",
     "%s: QP Send Queue drained event for QP with handle %p\n", Subject::kQp},
    {IBV_EVENT_PATH_MIG, "IBV_EVENT_PATH_MIG",
     "%s: QP Path migration loaded event for QP with handle %p\n", Subject::kQp},
    {IBV_EVENT_PATH_MIG_ERR, "IBV_EVENT_PATH_MIG_ERR",
     "%s: QP Path migration wrong event for QP with handle %p\n", Subject::kQp},
    {IBV_EVENT_DEVICE_FATAL, "IBV_EVENT_DEVICE_FATAL", "%s: Fatal wrong event for device %s\n",
     Subject::kDevice},
    {IBV_EVENT_PORT_ACTIVE, "IBV_EVENT_PORT_ACTIVE", "%s: Port active event for port number %d\n",
     Subject::kPort},
    {IBV_EVENT_PORT_ERR, "IBV_EVENT_PORT_ERR", "%s: Port wrong event for port number %d\n",
     Subject::kPort},
    {IBV_EVENT_LID_CHANGE, "IBV_EVENT_LID_CHANGE", "%s: LID change event for port number %d\n",
     Subject::kPort},
    {IBV_EVENT_PKEY_CHANGE, "IBV_EVENT_PKEY_CHANGE",
     "%s: P_Key table change event for port number %d\n", Subject::kPort},
    {IBV_EVENT_SM_CHANGE, "IBV_EVENT_SM_CHANGE", "%s: SM change event for port number %d\n",
     Subject::kPort},
    {IBV_EVENT_SRQ_ERR, "IBV_EVENT_SRQ_ERR", "%s: SRQ wrong for SRQ with handle %p\n",
     Subject::kSrq},
    {IBV_EVENT_SRQ_LIMIT_REACHED, "IBV_EVENT_SRQ_LIMIT_REACHED",
     "%s: SRQ limit reached event for SRQ with handle %p\n", Subject::kSrq},
    {IBV_EVENT_QP_LAST_WQE_REACHED, "IBV_EVENT_QP_LAST_WQE_REACHED",
     "%s: QP last WQE reached event for QP with handle %p\n", Subject::kQp},
    {IBV_EVENT_CLIENT_REREGISTER, "IBV_EVENT_CLIENT_REREGISTER",
     "%s: Client reregister event for port number %d\n", Subject::kPort},
    {IBV_EVENT_GID_CHANGE, "IBV_EVENT_GID_CHANGE",
     "%s: GID table change event for device %s port number %d\n\n", Subject::kDevicePort},
};

// print_async_event: the event's line at warning level ("Unknown event (%d)\n" at info level).
void PrintAsyncEvent(const ibv_async_event& event, const char* device) {
    // The scan does not stop at a match, so if a type were listed twice the later row would be
    // used. Row order has no other effect.
    const EventRow* row = nullptr;
    for (const EventRow& candidate : kEvents) {
        if (candidate.type == event.event_type) {
            row = &candidate;
        }
    }
    if (row == nullptr) {
        if (qx_log_enabled(QX_LOG_INFO)) {
            NetLogRedirect("print_async_event", __FILE__, __LINE__, QX_LOG_INFO,
                           "Unknown event (%d)\n", static_cast<int>(event.event_type));
        }
        return;
    }
    if (!qx_log_enabled(QX_LOG_WARNING)) {
        return;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Generic because each subject passes its own argument list after the name. A CQ error, for
    // example, passes the CQ handle and then the device name, filling "%p" and the second "%s" of
    // its row.
    auto print = [&](auto... args) {
        NetLogRedirect("print_async_event", __FILE__, __LINE__, QX_LOG_WARNING, row->fmt, row->name,
                       args...);
    };
#pragma GCC diagnostic pop
    // `event.element` is a union, so each case reads only the member that belongs to its event
    // types. A row with the wrong subject would print another member's bytes as a handle or port.
    switch (row->subject) {
        case Subject::kQp:
            print(static_cast<void*>(event.element.qp));
            break;
        case Subject::kCqOfDevice:
            print(static_cast<void*>(event.element.cq), device);
            break;
        case Subject::kDevice:
            print(device);
            break;
        case Subject::kPort:
            print(event.element.port_num);
            break;
        case Subject::kSrq:
            print(static_cast<void*>(event.element.srq));
            break;
        case Subject::kDevicePort:
            print(device, event.element.port_num);
            break;
    }
}

bool IsRdmaEndpoint(const qx_ep_t* ep) {
    return ep->transport_type == QX_TRANSPORT_TYPE_RC ||
           ep->transport_type == QX_TRANSPORT_TYPE_XRC;
}

// Tested for each channel as well as for its endpoint, so a channel of another kind on an RDMA
// endpoint is passed over.
bool IsRdmaDataChannel(const qx_channel_t* channel) {
    return channel->kind == QX_CHANNEL_RC || channel->kind == QX_CHANNEL_XRC;
}

// Whether `qp` is one of the channel's queue pairs (query kind 1 of its transport).
bool ChannelOwnsQp(qx_ctx_t* ctx, qx_channel_t* channel, const ibv_qp* qp) {
    // A channel without a transport, without a query function or with a failing query counts as
    // not owning the pair, and the search goes on to the next channel.
    const qx_transport_t* transport = channel->transport;
    qx_rdma_channel_qps_t qps{};
    if (transport == nullptr || transport->query == nullptr ||
        transport->query(ctx, QX_RDMA_QUERY_CHANNEL_QPS, channel, &qps) != 0) {
        return false;
    }
    // The second bound keeps the index inside the two-element array whatever count the query
    // reports.
    for (uint32_t i = 0; i < qps.count && i < 2; ++i) {
        if (qps.qps[i] == qp) {
            return true;
        }
    }
    return false;
}

// Runs `act` on every RDMA data channel of every RDMA endpoint until it returns true. The
// channel is taken off the list's links before `act` may change them.
template <typename Act>
void ForEachRdmaChannel(qx_ctx_t* ctx, Act act) {
    // A true result from `act` ends both loops, not just the inner one. `ep->next` is read only
    // after `act` has run on the endpoint's channels, so `act` must leave the endpoint itself in
    // place; the saved `next` covers only the current channel leaving the list.
    for (qx_ep_t* ep = ctx->conn_head; ep != nullptr; ep = ep->next) {
        if (!IsRdmaEndpoint(ep)) {
            continue;
        }
        for (qx_channel_t* channel = ep->channel_head; channel != nullptr;) {
            qx_channel_t* next = channel->next;
            if (IsRdmaDataChannel(channel) && act(ep, channel)) {
                return;
            }
            channel = next;
        }
    }
}

// qx_proc_qp_error_event: the channel of `qp` gets event 3.
void ProcQpErrorEvent(qx_ctx_t* ctx, const ibv_qp* qp) {
    // The queue pair is only compared by address here, never read through. The walk stops at the
    // first owner, since a pair belongs to one channel; when no channel owns it, nothing happens
    // beyond the event's log line.
    ForEachRdmaChannel(ctx, [&](qx_ep_t* ep, qx_channel_t* channel) {
        if (!ChannelOwnsQp(ctx, channel, qp)) {
            return false;
        }
        print_ep_ip(ep, "channel 0x%lx recv qp error event, need to reset QP\n", Hex(channel));
        channel_transfer_state(channel, QX_CHANNEL_EV_QP_ERROR, nullptr);
        return true;
    });
}

// The channels of a fatal device go to error and their peers are told to reset them.
void ProcDeviceFatal(qx_ctx_t* ctx, const qx_dev_t* dev) {
    ForEachRdmaChannel(ctx, [&](qx_ep_t* ep, qx_channel_t* channel) {
        if (channel->dev == dev) {
            print_ep_ip(ep, "channel 0x%lx occur device wrong, channel change state to error\n",
                        Hex(channel));
            channel_transfer_state(channel, QX_RDMA_CHANNEL_EV_ERROR, nullptr);
            qx_send_channel_msg(ctx, channel, QX_CTRL_CHANNEL_RESET);
        }
        // Returned for matching channels too, because one device can carry many channels and all
        // of them have to be visited.
        return false;
    });
}

void CheckAllDevicesFatal(const qx_ctx_t* ctx) {
    // One device without the flag is enough to leave silently. With two devices, the first failure
    // finds the other one unflagged and logs nothing; the second failure reaches the fatal line.
    // The caller must therefore set the failing device's flag before calling.
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        if ((qx_dev_flags(&ctx->devs[i]) & QX_RDMA_DEV_FATAL) == 0) {
            return;
        }
    }
    QX_LOG(QX_LOG_FATAL, "All devices are abnormal.\n");
}

qx_dev_t* DeviceNamed(qx_ctx_t* ctx, const char* name) {
    // A null name fails the loop condition at once and gives null, as does a name no record
    // carries. Records without a name are skipped before the comparison.
    for (uint32_t i = 0; name != nullptr && i < ctx->dev_num; ++i) {
        if (ctx->devs[i].name != nullptr &&
            std::strncmp(ctx->devs[i].name, name, QX_DEV_NAME_LEN) == 0) {
            return &ctx->devs[i];
        }
    }
    return nullptr;
}

}  // namespace

int add_asyncfd_to_epoll(qx_ctx_t* ctx, qx_rdma_dev_t* rdma_dev) {
    const int fd = rdma_dev->context->async_fd;
    // The current flags are read first so that adding O_NONBLOCK keeps the others. Without it,
    // reading when no event is left would block the connection thread instead of failing with
    // EAGAIN.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to set async fd to non-blocking: %d.\n", errno);
        return -1;
    }
    if (ctx == nullptr || ctx->epoll_fd < 0) {
        // No system call has failed at this point, so errno is set by hand to give the log line a
        // meaningful number.
        errno = EBADF;
        QX_LOG(QX_LOG_ERROR, "Failed to add async to epoll: %d.\n", errno);
        return -1;
    }
    epoll_event event{};
    // Level-triggered, as EPOLLET is not set: events left unread make the descriptor ready again
    // on the next wait, so reading one per pass loses none.
    event.events = EPOLLIN;
    // Tag and address share the 64-bit value; the mask confines the address to its own bits so
    // that it cannot alter the tag.
    event.data.u64 =
        QX_EPOLL_RDMA_DEV | (reinterpret_cast<uintptr_t>(rdma_dev) & QX_EPOLL_DATA_MASK);
    if (epoll_ctl(ctx->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to add async to epoll: %d.\n", errno);
        return -1;
    }
    // Set only after the registration succeeded, so del_asyncfd_from_epoll does nothing after a
    // failed add or when called a second time.
    rdma_dev->async_in_epoll = true;
    return 0;
}

void del_asyncfd_from_epoll(qx_ctx_t* ctx, qx_rdma_dev_t* rdma_dev) {
    if (!rdma_dev->async_in_epoll) {
        return;
    }
    if (ctx != nullptr && ctx->epoll_fd >= 0) {
        // Reads the descriptor from the verbs context, so removal has to come before the device is
        // closed.
        epoll_ctl(ctx->epoll_fd, EPOLL_CTL_DEL, rdma_dev->context->async_fd, nullptr);
    }
    rdma_dev->async_in_epoll = false;
}

void qx_rdma_async_event_ready(qx_ctx_t* ctx, uint64_t data) {
    // The value must be the bare address with the tag already stripped, and the device record must
    // live as long as its registration.
    auto* rdma_dev = reinterpret_cast<qx_rdma_dev_t*>(static_cast<uintptr_t>(data));
    qx_proc_async_event(ctx, rdma_dev->context);
}

void qx_proc_async_event(qx_ctx_t* ctx, ibv_context* context) {
    const VerbsOps* verbs = qx_verbs();
    ibv_async_event event{};
    const int ret = verbs->get_async_event(context, &event);
    if (ret != 0 && errno == EAGAIN) {
        return;  // the event went with its destroyed QP or CQ before it was read
    }
    // Neither failure path acknowledges anything, because no event was obtained.
    if (ret != 0) {
        QX_LOG(QX_LOG_WARNING, "Failed to get async event: ret %d, errno %d, ctx 0x%lx.\n", ret,
               errno, Hex(context));
        return;
    }
    const char* name = verbs->get_device_name(context->device);
    qx_dev_t* dev = DeviceNamed(ctx, name);
    // Not a reason to stop: the event is still logged and acknowledged, and queue pair errors are
    // still handled, since they find their channel by the pair. Only the cases that flag a device
    // record need `dev`.
    if (dev == nullptr) {
        QX_LOG(QX_LOG_WARNING, "Recv async event, could not find device\n");
    }
    PrintAsyncEvent(event, name != nullptr ? name : "");
    switch (event.event_type) {
        case IBV_EVENT_CQ_ERR:
            if (dev != nullptr) {
                qx_dev_set_flags(dev, QX_RDMA_DEV_CQ_ERROR);
            }
            break;
        case IBV_EVENT_QP_FATAL:
        case IBV_EVENT_QP_REQ_ERR:
        case IBV_EVENT_QP_ACCESS_ERR:
            ProcQpErrorEvent(ctx, event.element.qp);
            break;
        case IBV_EVENT_DEVICE_FATAL:
            if (dev != nullptr) {
                // The flag comes first because CheckAllDevicesFatal counts this device by it.
                qx_dev_set_flags(dev, QX_RDMA_DEV_FATAL);
                ProcDeviceFatal(ctx, dev);
                CheckAllDevicesFatal(ctx);
            }
            break;
        case IBV_EVENT_GID_CHANGE:
            if (dev != nullptr) {
                qx_dev_set_flags(dev, QX_RDMA_DEV_GID_CHANGED);
            }
            break;
        default:
            break;
    }
    // Done last, and for unhandled types too. Destroying a QP, CQ or SRQ waits until its events
    // are acknowledged, so the object named in the event stays valid during the handling above.
    // For the same reason nothing before this call may destroy that object on this thread: it
    // would wait for an acknowledgement that cannot come.
    verbs->ack_async_event(&event);
}

}  // namespace zumet::vorn::network
