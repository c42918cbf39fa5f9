// The RDMA transports' collectors of the health checks (health.h): what they register and the
// layout of the state buffer each fills for its checkpoint's handler.
//
//   checkpoint                 collector                 state buffer
//   0 device state (once)      rdma_check_dev_recover    u32 per device: 1 when it is fatal; then
//                                                        u32 per device: 1 when a fatal device is
//                                                        found again by its address (its record
//                                                        takes the name it was found under)
//   1 CQ overrun (once)        rdma_check_cq_err         u32: 1 when any device saw a CQ error
//   4 channel state (per       rdma_check_channel_down   byte 0: entries n; byte 1: the endpoint's
//     endpoint)                                          transport type; from byte 8, n pairs of
//                                                        u64 {channel address, microseconds since
//                                                        it went down, 0 while up}; n is 0 for an
//                                                        endpoint that is not RC or XRC and at most
//                                                        255 (what fits)
//   6 send I/O (per worker)    rdma_check_tx_inflight    u64 per domain: sends posted - completed
//   7 receive I/O (per worker) rdma_check_rx_held        u64 per domain: messages received -
//                                                        returned
//
// Threads: the connection thread under the API lock; the counters read are samples.
#pragma once

#include <cstdint>

namespace zumet::vorn::network {

struct qx_ctx_t;

inline constexpr uint32_t QX_RDMA_HEALTH_CHANNELS_AT = 8;  // first pair of checkpoint 4
inline constexpr uint32_t QX_RDMA_HEALTH_MAX_CHANNELS = 255;

// Registers / removes the five collectors with the context's health policy; nothing without one.
void qx_rdma_health_check_init(qx_ctx_t* ctx);
void qx_rdma_health_check_clean(qx_ctx_t* ctx);

void rdma_check_dev_recover(qx_ctx_t* ctx, uint8_t* state, void* target);
void rdma_check_cq_err(qx_ctx_t* ctx, uint8_t* state, void* target);
void rdma_check_channel_down(qx_ctx_t* ctx, uint8_t* state, void* ep);
void rdma_check_tx_inflight(qx_ctx_t* ctx, uint8_t* state, void* worker);
void rdma_check_rx_held(qx_ctx_t* ctx, uint8_t* state, void* worker);

}  // namespace zumet::vorn::network
