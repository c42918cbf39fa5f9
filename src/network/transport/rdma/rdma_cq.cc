// Creation and destruction of the RDMA transports' completion queues; see rdma_cq.h.
#include "network/transport/rdma/rdma_cq.h"

#include <cerrno>
#include <new>

#include "network/transport/context.h"
#include "network/transport/net_log.h"
#include "network/transport/rdma/rdma_device.h"
#include "network/transport/rdma/verbs/verbs_ops.h"

namespace zumet::vorn::network {

namespace {

// Both pairs of public functions share one implementation: CreateCq allocates a qx_rdma_cq_t,
// initialises its spinlock and then asks verbs for the queue, and DestroyCq takes the same things
// down. The send and receive variants differ in the depth they read from the context and in their
// log texts.
qx_cq_t* CreateCq(qx_rdma_dev_t* rdma_dev, uint32_t depth, const char* no_record,
                  const char* no_cq) {
    auto* cq = new (std::nothrow) qx_rdma_cq_t{};
    if (cq == nullptr) {
        QX_LOG(QX_LOG_ERROR, no_record, ENOMEM);
        return nullptr;
    }
    cq->dev = rdma_dev->dev;
    pthread_spin_init(&cq->lock, PTHREAD_PROCESS_PRIVATE);
    cq->cq = qx_verbs()->create_cq(rdma_dev->context, static_cast<int>(depth), nullptr, nullptr, 0);
    if (cq->cq == nullptr) {
        QX_LOG(QX_LOG_ERROR, no_cq, depth, errno);
        // The record is not yet visible to anyone else, so the lock and the memory are all there
        // is to undo here.
        pthread_spin_destroy(&cq->lock);
        delete cq;
        return nullptr;
    }
    return cq;
}

void DestroyCq(qx_cq_t* base) {
    if (base == nullptr) {
        return;
    }
    // The cast and the delete below rely on the CQ having come from CreateCq, which allocates the
    // derived type.
    auto* cq = static_cast<qx_rdma_cq_t*>(base);
    cq->transport = nullptr;
    pthread_spin_destroy(&cq->lock);
    cq->length = 0;
    cq->head = nullptr;
    cq->tail = nullptr;
    // Verbs refuses to destroy a CQ that queue pairs still use, so those must go first; a refusal
    // is only logged and the record is freed regardless.
    if (const int ret = qx_verbs()->destroy_cq(cq->cq); ret != 0) {
        QX_LOG(QX_LOG_WARNING, "Destroy cq failed, ret %d, errno %d.\n", ret, errno);
    }
    delete cq;
}

}  // namespace

qx_cq_t* qx_rdma_create_tx_cq(qx_ctx_t* ctx, qx_rdma_dev_t* rdma_dev) {
    return CreateCq(rdma_dev, ctx->tx_cq_depth, "Failed to allocate tx cq, errno %d.\n",
                    "Create tx cq failed, cq depth %d, errno %d.\n");
}

qx_cq_t* qx_rdma_create_rx_cq(qx_ctx_t* ctx, qx_rdma_dev_t* rdma_dev) {
    return CreateCq(rdma_dev, ctx->rx_cq_depth, "Failed to allocate rx cq, errno %d.\n",
                    "Create rx cq failed, cq depth %d, errno %d.\n");
}

void qx_rdma_destroy_tx_cq(qx_cq_t* cq) {
    DestroyCq(cq);
}

void qx_rdma_destroy_rx_cq(qx_cq_t* cq) {
    DestroyCq(cq);
}

}  // namespace zumet::vorn::network
