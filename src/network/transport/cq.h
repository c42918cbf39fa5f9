// Completion queues (qx_cq_t) as the scheduling policy places them. The RDMA transports create
// them (create_tx_cq, create_rx_cq) at scheduler initialisation and extend the record with their
// device's queue; this is the part every CQ shares.
//
// A send CQ is polled by the one worker whose send-CQ ring holds it. It is "owned" while it sits
// on such a ring: the owned bit is taken with a compare-and-swap by whoever queues it (attach,
// reattach) and cleared by the owner's send-CQ poller when it drops the CQ for having no channel
// left, so one CQ is never on two rings and never polled by two workers in one pass. The poller
// that clears the bit re-checks the attach count afterwards and takes the CQ back when a channel
// attached meanwhile, so a CQ with channels never stays unpolled.
//
// Threads. The channel list changes only under `lock`; `attached` and `flags` are atomics read by
// the pollers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace zumet::vorn::network {

struct qx_dev_t;
struct qx_channel_t;
struct qx_transport_t;

inline constexpr uint16_t QX_CQ_OWNED = 0x1;  // queued on one worker's send-CQ ring

struct qx_cq_t {
    qx_dev_t* dev;
    const qx_transport_t* transport;  // its owner; NULL: not usable
    std::atomic<uint32_t> attached;   // channels attached
    std::atomic<uint16_t> flags;      // QX_CQ_*
    uint16_t domain;                  // domain index, stamped at creation
    pthread_spinlock_t lock;          // over the channel list
    uint64_t length;                  // channels in the list
    qx_channel_t* head;
    qx_channel_t* tail;
};

// Takes the owned bit: true when this caller set it (and must queue the CQ), false when the CQ
// was already owned.
inline bool qx_cq_take_ownership(qx_cq_t* cq) {
    return (cq->flags.fetch_or(QX_CQ_OWNED, std::memory_order_acq_rel) & QX_CQ_OWNED) == 0;
}

inline void qx_cq_release_ownership(qx_cq_t* cq) {
    cq->flags.fetch_and(static_cast<uint16_t>(~QX_CQ_OWNED), std::memory_order_acq_rel);
}

}  // namespace zumet::vorn::network
