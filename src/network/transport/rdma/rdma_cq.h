// Completion queues of the RDMA transports: the core's qx_cq_t (cq.h) with the device's verbs CQ.
//
// The transports' create_tx_cq and create_rx_cq operations call these with their own
// qx_rdma_dev_t of the device record and then name themselves the CQ's owning transport; the
// scheduling policy owns the CQs from then on and destroys them through the transports'
// destroy operations. Send CQs hold the context's tx CQ depth of entries, receive CQs its rx CQ
// depth.
//
// Threads: made and destroyed at QxInit and at the teardown; polled by workers (pollers.h).
#pragma once

#include <infiniband/verbs.h>

#include "network/transport/cq.h"

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_rdma_dev_t;

struct qx_rdma_cq_t : qx_cq_t {
    ibv_cq* cq;
};

inline ibv_cq* qx_rdma_verbs_cq(qx_cq_t* cq) {
    return static_cast<qx_rdma_cq_t*>(cq)->cq;
}

// A CQ on the device of `rdma_dev` with no owner, no channel and an empty list; NULL (logged) when
// the record or the verbs CQ cannot be had.
qx_cq_t* qx_rdma_create_tx_cq(qx_ctx_t* ctx, qx_rdma_dev_t* rdma_dev);
qx_cq_t* qx_rdma_create_rx_cq(qx_ctx_t* ctx, qx_rdma_dev_t* rdma_dev);
// Destroys the verbs CQ and frees the record; NULL is ignored.
void qx_rdma_destroy_tx_cq(qx_cq_t* cq);
void qx_rdma_destroy_rx_cq(qx_cq_t* cq);

}  // namespace zumet::vorn::network
