// A transport as the core sees it: a constant table of operations (qx_transport_t) per transport
// type, and the process-wide list of the four.
//
// Types: 0 RDMA RC, 1 RDMA XRC, 2 ovat TCP, 3 POSIX TCP; the QxInit mask bit of type t is 1 << t.
// At every QxInit the four static descriptors are entered into the list by type, and the context's
// transport table takes those whose bit is in the mask. A slot may be NULL where a transport has
// no such operation; callers skip it.
//
// Pollers. A transport's pollers are not operations of its descriptor: the scheduling policy
// builds its groups from the poller set of each transport type (qx_transport_pollers), entered
// into a list beside the descriptors at every QxInit. A transport type without a poller set
// cannot be scheduled (the policy's init fails with -1723).
//
// Tests enter a descriptor and a poller set of their own into a slot with qx_transport_override,
// before QxInit.
#pragma once

#include <cstdint>

#include "network/transport/memory_region.h"
#include "network/transport/poller.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_worker_t;
struct qx_dev_t;
struct qx_ep_t;
struct qx_channel_t;
struct qx_cq_t;
struct qx_tx_wr_t;
struct qx_rx_wr_t;
struct qx_refill_ctx_t;

enum qx_transport_type_t : uint8_t {
    QX_TRANSPORT_TYPE_RC = 0,
    QX_TRANSPORT_TYPE_XRC = 1,
    QX_TRANSPORT_TYPE_OVAT_TCP = 2,
    QX_TRANSPORT_TYPE_POSIX_TCP = 3,
};

// The mask bit (QX_TRANSPORT_* of transport_api.h) of a type.
inline constexpr uint8_t qx_transport_bit(int type) {
    return static_cast<uint8_t>(1u << type);
}

// The 23 operations, in slot order (slot 7 is always NULL).
struct qx_transport_t {
    uint8_t type;
    // 1: send path; 0 or a negative code.
    int (*post_send)(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* channel, qx_tx_wr_t* wr,
                     BufVectorT* msg, Mode* mode);
    // 2-4: the transport's pollers.
    int (*dispatch_tx_done)(qx_ctx_t* ctx, qx_worker_t* worker, qx_cq_t* cq);
    int (*refill_rx_buffer)(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* channel);
    int (*dispatch_rx_done)(qx_ctx_t* ctx, qx_worker_t* worker, qx_cq_t* cq);
    // 5: ReturnMem.
    void (*return_rx_wr)(qx_ctx_t* ctx, qx_worker_t* worker, qx_rx_wr_t* wr, BufVectorT* msg);
    // 6: load balancer; the channel or NULL. `device` is NULL for TCP.
    qx_channel_t* (*create_channel)(qx_ctx_t* ctx, qx_dev_t* device, qx_ep_t* ep, uint8_t domain,
                                    uint8_t main);
    void* reserved;  // 7
    // 8: load balancer; `table` is the channel table or NULL.
    void (*destroy_channel)(qx_ctx_t* ctx, qx_channel_t* channel, void* table);
    // 9-12: scheduling policy.
    qx_cq_t* (*create_tx_cq)(qx_ctx_t* ctx, qx_dev_t* device);
    void (*destroy_tx_cq)(qx_cq_t* cq);
    qx_cq_t* (*create_rx_cq)(qx_ctx_t* ctx, qx_dev_t* device);
    void (*destroy_rx_cq)(qx_cq_t* cq);
    // 13-14: control protocol (control_msg.h). build_msg writes the body of a message of `type`
    // at `payload` (at most QX_CTRL_MAX_BODY bytes) and gives its length in bytes; process_msg
    // reads a received body of `payload_len` bytes (a load-balance record of type 0 with the
    // endpoint, else a channel message with the channel, its id and its kind). Connection thread.
    int (*build_msg)(qx_ctx_t* ctx, int type, void* payload, void* ep_or_channel);
    void (*process_msg)(qx_ctx_t* ctx, int type, const void* payload, uint32_t payload_len,
                        void* ep_or_channel, int channel_id, int channel_type);
    // 15-16: QxInit and the teardown. clean_ctx runs only after a successful init_ctx.
    int (*init_ctx)(qx_ctx_t* ctx);
    void (*clean_ctx)(qx_ctx_t* ctx);
    // 17-18: memory registration.
    int (*reg_mr)(qx_ctx_t* ctx, qx_mr_t* mr);
    void (*dereg_mr)(qx_ctx_t* ctx, qx_mr_t* mr);
    // 19: channel state machine.
    int (*transfer_state)(qx_channel_t* channel, int event, void* arg);
    // 20: scheduling policy, flow control; 0 or a negative code.
    int (*query)(qx_ctx_t* ctx, int type, void* target, void* out);
    // 21-22: QxWorkerInit (0 or a negative code), QxWorkerExit and its rollback.
    int (*worker_start)(qx_worker_t* worker, WorkerInitOptions* options);
    int (*worker_stop)(qx_worker_t* worker);
    // 23: a channel of a channel set, or NULL.
    qx_channel_t* (*select_channel)(void* channel_set, qx_worker_t* worker);
};

// The static descriptors.
const qx_transport_t* get_rdma_rc_transport();
const qx_transport_t* get_rdma_xrc_transport();
const qx_transport_t* get_ovat_tcp_transport();
const qx_transport_t* get_posix_tcp_transport();

// The poller functions of a transport, in run order. RC and XRC: the six RDMA pollers
// (QX_RDMA_POLLER_*) and the refill slow path; ovat TCP: its three; POSIX TCP: its two.
inline constexpr int QX_MAX_TRANSPORT_POLLERS = 6;
using qx_refill_slowpath_fn_t = void (*)(qx_ctx_t* ctx, qx_refill_ctx_t* refill);
struct qx_transport_pollers_t {
    uint8_t count;
    qx_poller_fn_t fn[QX_MAX_TRANSPORT_POLLERS];
    qx_refill_slowpath_fn_t refill_slowpath;  // RDMA only
};

// Enters the four descriptors and their poller sets into the process-wide lists by type (an
// override in place of the static one) and returns the descriptor list. QxInit, under the API
// lock.
const qx_transport_t* const* qx_transport_register_all();
// The poller set of `type` as entered by the last QxInit; NULL when the transport has none.
const qx_transport_pollers_t* qx_transport_pollers(int type);

// Tests: enters `descriptor` and `pollers` in place of type `type`'s static ones from the next
// QxInit on; NULL restores the static one. Call only while no context exists.
void qx_transport_override(int type, const qx_transport_t* descriptor,
                           const qx_transport_pollers_t* pollers = nullptr);

}  // namespace zumet::vorn::network
