// Work-request pool records; see wr_pool.h.
#include "network/transport/wr_pool.h"

#include <cerrno>
#include <cstdlib>

#include "network/transport/net_log.h"

namespace zumet::vorn::network {

qx_wr_pool_t* qx_wr_pool_create(unsigned capacity, qx_wr_pool_t* parent) {
    auto* pool = static_cast<qx_wr_pool_t*>(std::calloc(1, sizeof(qx_wr_pool_t)));
    if (pool == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to alloc memory for global wr pool, errno %d.\n", errno);
        return nullptr;
    }
    pool->ring = qx_ring_create(capacity);
    if (pool->ring == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to create ring for global wr pool, errno %d.\n", errno);
        std::free(pool);
        return nullptr;
    }
    pool->parent = parent;
    return pool;
}

void qx_wr_pool_destroy(qx_wr_pool_t* pool) {
    if (pool == nullptr) {
        return;
    }
    qx_ring_free(pool->ring);
    std::free(pool);
}

}  // namespace zumet::vorn::network
