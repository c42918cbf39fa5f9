// What the RC and XRC transports share at the context level: opening a context device into the
// transport's device record, the descriptor slots they fill alike, and the statistics line and
// query snapshot of a receive queue's bookkeeping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/transport/channel.h"
#include "network/transport/rdma/rc_transport.h"
#include "network/transport/rdma/rdma_channel.h"
#include "network/transport/rdma/rdma_cq.h"
#include "network/transport/rdma/rdma_device.h"
#include "network/transport/rdma/rdma_mr.h"
#include "network/transport/rdma/rdma_pollers.h"
#include "network/transport/transport.h"
#include "network/transport/wr_pool.h"

namespace zumet::vorn::network {

// Opens the device of the context device `dev` into `rdma_dev` (the transport's record, already
// filed in dev->transport_dev): found by its address, opened, its capabilities checked. 0,
// QX_E_OPEN_DEVICE when no device carries the address, or the failure of qx_rdma_init_dev or
// qx_rdma_check_dev_cap (each logged). The caller cleans up on failure.
int qx_rdma_open_ctx_dev(qx_ctx_t* ctx, qx_dev_t* dev, qx_rdma_dev_t* rdma_dev);

// The statistics line of a receive queue's bookkeeping ("max_rx_depth = ... app_hold %d).\n") at
// `out`, at most `room` bytes with the NUL: snprintf's result.
int qx_rdma_format_rx_stat(char* out, size_t room, const qx_rx_info_t& rx);

// What the queries of type 4 copy out of a receive queue's bookkeeping.
void qx_rdma_rx_snapshot(const qx_rx_info_t& rx, qx_rc_rx_snapshot_t* copy);

// The descriptor slots the RDMA transports fill alike, for the transport of type `kType` whose
// descriptor `kSelf` returns: send completions, CQs made on the transport's device record and
// stamped with the descriptor, memory registered for the type, the control messages and the
// channel state table of rdma_channel.h. The transport adds its data path, channel creation,
// negotiation body, context set-up and queries.
template <uint8_t kType, const qx_transport_t* (*kSelf)()>
struct qx_rdma_descriptor_base {
    static qx_cq_t* CreateTxCq(qx_ctx_t* ctx, qx_dev_t* dev) {
        qx_cq_t* cq =
            qx_rdma_create_tx_cq(ctx, static_cast<qx_rdma_dev_t*>(dev->transport_dev[kType]));
        if (cq != nullptr) {
            cq->transport = kSelf();
        }
        return cq;
    }
    static qx_cq_t* CreateRxCq(qx_ctx_t* ctx, qx_dev_t* dev) {
        qx_cq_t* cq =
            qx_rdma_create_rx_cq(ctx, static_cast<qx_rdma_dev_t*>(dev->transport_dev[kType]));
        if (cq != nullptr) {
            cq->transport = kSelf();
        }
        return cq;
    }
    static int RegMr(qx_ctx_t* ctx, qx_mr_t* mr) { return rdma_reg_mr(ctx, mr, kType); }
    static void DeregMr(qx_ctx_t* ctx, qx_mr_t* mr) { rdma_dereg_mr(ctx, mr, kType); }

    static constexpr qx_transport_t Make() {
        qx_transport_t t{};
        t.type = kType;
        t.dispatch_tx_done = &qx_rdma_dispatch_tx_done;
        t.create_tx_cq = &CreateTxCq;
        t.destroy_tx_cq = &qx_rdma_destroy_tx_cq;
        t.create_rx_cq = &CreateRxCq;
        t.destroy_rx_cq = &qx_rdma_destroy_rx_cq;
        t.process_msg = &rdma_channel_control_msg;
        t.reg_mr = &RegMr;
        t.dereg_mr = &DeregMr;
        t.transfer_state = &rdma_channel_transfer_state;
        return t;
    }
};

}  // namespace zumet::vorn::network
