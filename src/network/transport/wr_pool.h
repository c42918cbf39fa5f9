// Work-request pools: rings of receive work-request records (a meta block and a raw buffer cut
// from registered memory). The context owns one shared pool per domain, sized by
// qx_wr_total_num (context.h) and filled when the receive regions are registered; receive queues
// keep local pools whose parent is their domain's shared pool.
//
// The ring is multi-producer, multi-consumer (ring.h); the record itself is written once at
// creation.
#pragma once

#include <cstdint>

#include "network/transport/ring.h"

namespace zumet::vorn::network {

struct qx_wr_pool_t {
    qx_ring_t* ring;       // pointers to receive records
    uint32_t return_wm;    // local pools: give a unit back above need + this
    uint32_t keep_wm;      // local pools: borrow below need + this
    qx_wr_pool_t* parent;  // NULL for a shared pool
};

// A pool whose ring holds `capacity` records; NULL (logged) without memory.
qx_wr_pool_t* qx_wr_pool_create(unsigned capacity, qx_wr_pool_t* parent);
// Frees the ring and the record (not the records it holds: they live in registered memory).
// NULL is ignored.
void qx_wr_pool_destroy(qx_wr_pool_t* pool);

}  // namespace zumet::vorn::network
