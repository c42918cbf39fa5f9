// What the RC and XRC transports share at the context level. See rdma_transport_base.h.
#include "network/transport/rdma/rdma_transport_base.h"

#include <arpa/inet.h>

#include <cstdio>

#include "network/transport/context.h"
#include "network/transport/net_log.h"

namespace zumet::vorn::network {

// Opens a context device in three dependent steps, stopping at the first failure, and reports the
// receive-queue counters of a qx_rx_info_t in two forms, as a text line and as a plain copy.
int qx_rdma_open_ctx_dev(qx_ctx_t* ctx, qx_dev_t* dev, qx_rdma_dev_t* rdma_dev) {
    rdma_dev->dev = dev;
    // The lookup goes by `dev->addr` and fills in `dev->name`, the port and the GID index, so it
    // must precede qx_rdma_init_dev, which opens by that name.
    if (get_ib_device_by_ip_addr(dev->name, &rdma_dev->port, &rdma_dev->gid_idx, dev->addr) != 0) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, dev->addr, text, sizeof(text));
        QX_LOG(QX_LOG_ERROR, "Failed to get ib device by ip addr %s.\n", text);
        return QX_E_OPEN_DEVICE;  // no device carries the address
    }
    int rc = qx_rdma_init_dev(ctx, dev->name, rdma_dev);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to init rdma dev.\n");
        return rc;
    }
    rc = qx_rdma_check_dev_cap(ctx, rdma_dev->context);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "exceed device capability dev name %s.\n", dev->name);
    }
    // After a failed capability check the device is still open here.
    return rc;
}

// A result of `room` or more means truncation: a 150-character line with `room` 64 stores 63
// characters and the NUL but returns 150.
int qx_rdma_format_rx_stat(char* out, size_t room, const qx_rx_info_t& rx) {
    return std::snprintf(
        out, room,
        "max_rx_depth = %u virt_rx_depth = %u rx = %u rx_return = %u rx_buf_hunger = %u, wr "
        "stat: all %ld(freed %d, posted %ld, received %d, app_hold %d).\n",
        rx.max_depth, rx.depth, rx.rx, rx.rx_return, rx.hunger, static_cast<long>(rx.all),
        static_cast<int>(rx.pool != nullptr ? qx_wr_pool_count(rx.pool) : 0),
        static_cast<long>(qx_rx_outstanding(&rx)),
        static_cast<int>(rx.queued.load(std::memory_order_relaxed)),
        static_cast<int>(rx.app_hold.load(std::memory_order_relaxed)));
}

void qx_rdma_rx_snapshot(const qx_rx_info_t& rx, qx_rc_rx_snapshot_t* copy) {
    // Each counter is loaded separately, so under traffic the copied values may not add up.
    copy->received = rx.received.load(std::memory_order_acquire);
    copy->posted = rx.posted.load(std::memory_order_acquire);
    copy->all = rx.all;
    // A queue without a pool reports 0 free records.
    copy->free = rx.pool != nullptr ? qx_wr_pool_count(rx.pool) : 0;
    copy->queued = rx.queued.load(std::memory_order_acquire);
    copy->app_hold = rx.app_hold.load(std::memory_order_acquire);
    copy->depth = rx.depth;
    copy->max_depth = rx.max_depth;
    copy->hunger = rx.hunger;
}

}  // namespace zumet::vorn::network
