// Opening, checking and closing RDMA devices, the update after a GID table change, and the
// queue-pair state query; see rdma_device.h.
#include "network/transport/rdma/rdma_device.h"

#include <cerrno>
#include <cstring>

#include "network/transport/context.h"
#include "network/transport/net_log.h"
#include "network/transport/rdma/async_event.h"
#include "network/transport/rdma/verbs/verbs_ops.h"

namespace zumet::vorn::network {

namespace {

// Brings a device from a name to a usable verbs context, protection domain and local address, and
// takes it down again. Opening fills the qx_rdma_dev_t step by step and leaves the undoing of a
// partial open to qx_rdma_clean_dev, which goes by the pointers that are set. The LID and GID
// query is shared by the first opening and by the refresh after a GID change, so both leave the
// record in the same form. The capability check and the queue-pair query change no record.
unsigned long Hex(const void* pointer) {
    return reinterpret_cast<unsigned long>(pointer);
}

// The verbs context of device `name`, or NULL (logged).
ibv_context* OpenByName(const VerbsOps* verbs, const char* name) {
    int count = 0;
    ibv_device** list = verbs->get_device_list(&count);
    if (list == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to get IB devices list, errno %d.\n", errno);
        return nullptr;
    }
    ibv_device* device = nullptr;
    for (int i = 0; i < count && device == nullptr; ++i) {
        const char* found = verbs->get_device_name(list[i]);
        if (found != nullptr && std::strcmp(found, name) == 0) {
            device = list[i];
        }
    }
    ibv_context* context = nullptr;
    if (device == nullptr) {
        QX_LOG(QX_LOG_ERROR, "IB device %s not found\n", name);
    } else if (context = verbs->open_device(device); context == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Couldn't get context for %s, errno %d.\n", name, errno);
    }
    // Freed only after the open, because `device` points into the list; an opened context remains
    // valid without it.
    verbs->free_device_list(list);
    return context;
}

// The port's LID and the GID at the record's index: 0 or -1 (logged).
int QueryLidAndGid(const VerbsOps* verbs, qx_rdma_dev_t* rdma_dev, const char* name) {
    ibv_port_attr attr{};
    int ret = verbs->query_port(rdma_dev->context, static_cast<uint8_t>(rdma_dev->port), &attr);
    if (ret != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to query ibv port %d, device name %s, ret %d, errno %d.\n",
               rdma_dev->port, name, ret, errno);
        return -1;
    }
    // Stored before the GID is queried, so a failure further down does not mean that the record is
    // unchanged.
    rdma_dev->lid = attr.lid;
    ret = verbs->query_gid(rdma_dev->context, static_cast<uint8_t>(rdma_dev->port),
                           static_cast<int>(rdma_dev->gid_idx), &rdma_dev->gid);
    if (ret != 0) {
        QX_LOG(QX_LOG_ERROR,
               "Failed to query ibv port %d, gid %d, device name %s ret %d, errno %d.\n",
               rdma_dev->port, rdma_dev->gid_idx, name, ret, errno);
        return -1;
    }
    return 0;
}

}  // namespace

// The steps build on each other: the context first, then what is made from it. A failed open
// leaves nothing to undo and returns directly; each later failure goes through qx_rdma_clean_dev.
int qx_rdma_init_dev(qx_ctx_t* ctx, const char* name, qx_rdma_dev_t* rdma_dev) {
    const VerbsOps* verbs = qx_verbs();
    rdma_dev->context = OpenByName(verbs, name);
    if (rdma_dev->context == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to open ibv device, ib_devname %s.\n", name);
        return QX_E_OPEN_DEVICE;
    }
    ibv_port_attr attr{};
    const int ret =
        verbs->query_port(rdma_dev->context, static_cast<uint8_t>(rdma_dev->port), &attr);
    if (ret != 0) {
        QX_LOG(QX_LOG_WARNING, "ibv_query_port(devname %s ib_port %d) failed: %s, errno %d.\n",
               name, rdma_dev->port, std::strerror(ret), errno);
        // A failed port query costs only the MTU here, not the opening. QueryLidAndGid asks for
        // the same port again below, and there a failure is final.
        rdma_dev->active_mtu = IBV_MTU_1024;
    } else {
        QX_LOG(QX_LOG_INFO,
               "ibv_query_port(devname %s ib_port %d) ok: max_mtu %d, active_mtu %d.\n", name,
               rdma_dev->port, attr.max_mtu, attr.active_mtu);
        rdma_dev->active_mtu = attr.active_mtu;
    }
    rdma_dev->pd = verbs->alloc_pd(rdma_dev->context);
    if (rdma_dev->pd == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to allocate PD, errno %d.\n", errno);
        qx_rdma_clean_dev(ctx, rdma_dev);
        return QX_E_ALLOC_PD;
    }
    if (QueryLidAndGid(verbs, rdma_dev, name) != 0) {
        qx_rdma_clean_dev(ctx, rdma_dev);
        return QX_E_NOT_INIT;
    }
    // Registered last, so that the record is complete by the time the device's asynchronous events
    // can reach the connection thread.
    if (const int rc = add_asyncfd_to_epoll(ctx, rdma_dev); rc != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to add async fd to epoll, ret %d, errno %d.\n", rc, errno);
        qx_rdma_clean_dev(ctx, rdma_dev);
        return QX_E_NOT_INIT;
    }
    QX_LOG(QX_LOG_INFO, "open ibv device %s success, ibv port %d, gid_idx %d.\n", name,
           rdma_dev->port, rdma_dev->gid_idx);
    return 0;
}

// Compares the device's limits with the context's settings and changes neither. A failed query
// passes the verbs result through, so callers should test for nonzero rather than for one
// particular code.
int qx_rdma_check_dev_cap(const qx_ctx_t* ctx, ibv_context* context) {
    ibv_device_attr attr{};
    const int ret = qx_verbs()->query_device(context, &attr);
    if (ret != 0) {
        QX_LOG(QX_LOG_ERROR, "Query device(0x%lx) %s cap failed, ret %d, errno %d.\n", Hex(context),
               context->device != nullptr ? context->device->name : "", ret, errno);
        return ret;
    }
    // The device has one max_sge for both directions, so it is held against the send and the
    // receive setting. The CQ depths are cast to int to keep the comparison signed; an rx CQ depth
    // of 65536 on a device with max_cqe 32768 is refused.
    if (attr.max_sge < ctx->max_send_sge || attr.max_sge < ctx->max_recv_sge ||
        attr.max_qp_wr < QX_RDMA_MIN_QP_WR || attr.max_cqe < static_cast<int>(ctx->tx_cq_depth) ||
        attr.max_cqe < static_cast<int>(ctx->rx_cq_depth)) {
        QX_LOG(QX_LOG_ERROR,
               "Cap exceed, send sge(%d, %d), recv sge(%d, %d), SQ depth(%d, %d), RQ depth(%d, "
               "%d), tx cq depth(%d, %d), rx cq depth(%d, %d).\n",
               ctx->max_send_sge, attr.max_sge, ctx->max_recv_sge, attr.max_sge, QX_RDMA_MIN_QP_WR,
               attr.max_qp_wr, QX_RDMA_MIN_QP_WR, attr.max_qp_wr, ctx->tx_cq_depth, attr.max_cqe,
               ctx->rx_cq_depth, attr.max_cqe);
        return QX_E_DEVICE_CAPABILITY;
    }
    // A max_srq of 0 means the device has no shared receive queues, and its SRQ limits are then
    // not looked at. With max_srq 16 and max_srq_wr 2048 the device is refused, as 2048 is below
    // the required 4096.
    if (attr.max_srq != 0 &&
        (attr.max_srq_sge < ctx->max_recv_sge || attr.max_srq_wr < QX_RDMA_MIN_QP_WR)) {
        QX_LOG(QX_LOG_ERROR, "Cap exceed, max_srq %d, srq sge(%d, %d), RQ depth(%d, %d).\n",
               attr.max_srq, ctx->max_recv_sge, attr.max_srq_sge, QX_RDMA_MIN_QP_WR,
               attr.max_srq_wr);
        return QX_E_DEVICE_CAPABILITY;
    }
    return 0;
}

// Works on a half-opened record as well, since the domain and the context are skipped when NULL
// and are set to NULL once released.
void qx_rdma_clean_dev(qx_ctx_t* ctx, qx_rdma_dev_t* rdma_dev) {
    if (rdma_dev == nullptr) {
        return;
    }
    const VerbsOps* verbs = qx_verbs();
    if (rdma_dev->pd != nullptr) {
        // Verbs may refuse this while queue pairs or memory regions of the domain still exist, so
        // they have to be gone before. A refusal is logged and the pointer dropped all the same.
        if (const int ret = verbs->dealloc_pd(rdma_dev->pd); ret != 0) {
            QX_LOG(QX_LOG_WARNING, "Failed to dealloc pd, ret %d.\n", ret);
        }
        rdma_dev->pd = nullptr;
    }
    // Must come before the close: the asynchronous-event descriptor belongs to the context and
    // goes away with it.
    del_asyncfd_from_epoll(ctx, rdma_dev);
    if (rdma_dev->context != nullptr) {
        if (const int ret = verbs->close_device(rdma_dev->context); ret != 0) {
            QX_LOG(QX_LOG_WARNING, "Failed to close ibv device, ret %d.\n", ret);
        }
        rdma_dev->context = nullptr;
    }
}

int rdma_update_local_ibv_info(qx_rdma_dev_t* rdma_dev) {
    qx_dev_t* dev = rdma_dev->dev;
    // The lookup has to run first, because QueryLidAndGid reads the port and GID index it has just
    // written. If either fails, the GID-changed flag stays set and the device still counts as not
    // re-read.
    if (get_gid_idx_by_ip_addr(dev->name, &rdma_dev->port, &rdma_dev->gid_idx, dev->addr) != 0 ||
        QueryLidAndGid(qx_verbs(), rdma_dev, dev->name) != 0) {
        return -1;
    }
    qx_dev_clear_flags(dev, QX_RDMA_DEV_GID_CHANGED);
    QX_LOG(QX_LOG_INFO, "update ibv device %s success, ibv port %d, gid_idx %d.\n", dev->name,
           rdma_dev->port, rdma_dev->gid_idx);
    return 0;
}

// Only the state is requested, so no other field of `attr` may be relied on. Real states start at
// 0 for RESET, which keeps -1 free to mean unknown.
int query_qp_state(ibv_qp* qp) {
    if (qp == nullptr) {
        return -1;
    }
    ibv_qp_attr attr{};
    ibv_qp_init_attr init_attr{};
    const int ret = qx_verbs()->query_qp(qp, &attr, IBV_QP_STATE, &init_attr);
    if (ret != 0) {
        QX_LOG(QX_LOG_WARNING, "Failed query QP(0x%lx) state, ret %d, errno %d", Hex(qp), ret,
               errno);
        return -1;
    }
    return attr.qp_state;
}

}  // namespace zumet::vorn::network
