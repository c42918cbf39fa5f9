// The pollers of the RDMA transports and the send-completion dispatch they share.
//
// A worker runs these inside PollCompletion as the scheduling policy hands them out (scheduler.h),
// each with the argument the policy built:
//   refill      (qx_refill_ctx_t)  up to 4 channels of the domain's ring per pass get their
//                                  receive queues refilled, the ring rotating; channels marked
//                                  as leaving are dropped first by the slow path
//   send CQ     (send-CQ rings)    every send CQ queued on the worker's ring is polled once per
//                                  pass, 16 at a time, in order; a CQ without channels leaves
//   send done   (the worker)       completed sends of the worker's in-flight list are unlinked and
//                                  reported to the endpoint's send callback
//   receive CQ  (receive-CQ lists) each CQ of the list is polled by its transport, which queues
//                                  receive records on the receiving workers' event rings
//   receive     (the worker)       every record of the worker's overflow list, then up to
//     done                         `budget` (at most 64) records of its event ring go to the
//                                  endpoints' receive callbacks, in batches of one
//                                  channel, at most 64 messages and 128 iovecs per call, without
//                                  copying (the iovecs point into the meta blocks and raw buffers)
//   timer       (the LPT clock)    the due low-precision timers, once per clock tick
// A send completion (qx_rdma_dispatch_tx_done) marks its send record complete, with status 0 or
// 1747; a flush, retry or RNR failure also hands a QP error of the channel to the connection
// thread (event 3 there). A send whose channel closed first is reported with 1729.
//
// Threads. Every poller runs on the worker that owns it; a poller given another worker's argument
// does nothing (logged). The in-flight lists are the sending worker's alone; a send record's
// status and completion count are written by whichever worker polls the send CQ (release) and
// read by the sending worker (acquire). No poller allocates or takes a lock, except the refill
// slow path when the policy asks for its lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/transport/context.h"
#include "network/transport/transport.h"
#include "network/transport/wr_pool.h"

namespace zumet::vorn::network {

struct qx_cq_t;
struct qx_channel_t;
struct qx_refill_ctx_t;

inline constexpr unsigned QX_RDMA_REFILL_BURST = 4;     // channels per refill pass
inline constexpr unsigned QX_RDMA_TX_CQ_BURST = 16;     // send CQs per dequeue
inline constexpr unsigned QX_RDMA_RX_BATCH = 64;        // messages per receive-done call
inline constexpr unsigned QX_RDMA_RX_BATCH_IOVS = 128;  // iovecs per receive callback
inline constexpr int QX_RDMA_POLL_CQ_BATCH = 64;        // work completions per poll

int qx_poller_refill_rx_buffer(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg,
                               uint32_t budget);
void qx_poller_refill_rx_buffer_slowpath(qx_ctx_t* ctx, qx_refill_ctx_t* refill);
int qx_poller_poll_tx_cq(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg,
                         uint32_t budget);
int qx_poller_process_tx_done(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg,
                              uint32_t budget);
int qx_poller_poll_rx_cq(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg,
                         uint32_t budget);
// Messages handed on (to a receive callback, or back with ReturnMem for an endpoint without a
// callback for this worker).
int qx_poller_process_rx_done(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg,
                              uint32_t budget);
int qx_poller_run_timer(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg,
                        uint32_t budget);

// The poller set both RDMA transports enter (transport.h), in the policy's run order.
const qx_transport_pollers_t* qx_rdma_pollers();

// dispatch_tx_done of both RDMA transports: polls `cq` (64 completions at a time, while full
// batches come) and marks the send records. The number of completions of the last poll.
int qx_rdma_dispatch_tx_done(qx_ctx_t* ctx, qx_worker_t* worker, qx_cq_t* cq);

// Appends a posted send record to the sending worker's in-flight list of `domain` (post_send,
// on that worker).
inline void qx_rdma_track_send(qx_worker_t* worker, uint8_t domain, qx_tx_wr_t* wr) {
    qx_worker_domain_t& wd = worker->domains[domain];
    wr->next = nullptr;
    wr->prev = wd.pending_tail;
    (wd.pending_tail != nullptr ? wd.pending_tail->next : wd.pending_head) = wr;
    wd.pending_tail = wr;
    wd.tx_evq.add(1);
}

// Queues a received message on the worker's overflow list of `domain` when its receive event
// ring is full, so that a message the peer saw delivered is never dropped; the receive-done
// poller takes the list before the ring. Any thread.
inline void qx_rdma_rx_overflow_push(qx_worker_domain_t* wd, qx_rx_wr_t* wr) {
    qx_rx_wr_t* head = wd->rx_overflow.load(std::memory_order_relaxed);
    do {
        wr->overflow_next = head;
    } while (!wd->rx_overflow.compare_exchange_weak(head, wr, std::memory_order_release,
                                                    std::memory_order_relaxed));
}

// Whether a line about `channel` may be logged: always while it is connected, else while its log
// budget lasts (each line spends one unit). Any thread.
bool qx_channel_log_allowed(qx_channel_t* channel);

}  // namespace zumet::vorn::network
