// The data path of the workers: SendMessage, PollCompletion and ReturnMem (transport_api.h), and
// the one-message send they are built on, which flow control also uses for its sync messages.
//
// A send goes: the load balancer picks a channel, flow control counts a credit towards the peer's
// worker, the send record in the message's meta block is filled, the PRE_SEND hooks run and then
// the channel's transport posts it. Completions and receptions come back only inside the sending
// (receiving) worker's PollCompletion, through the pollers of the scheduling policy.
//
// Threads: all of it runs on the worker named by the call, without the API lock and without an
// allocation.
#pragma once

#include <cstdint>

#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_ep_t;
struct qx_worker_t;

inline constexpr int QX_MAX_SEND_BATCH = 64;             // messages per SendMessage
inline constexpr uint16_t QX_MAX_REMOTE_SUB_QUEUE = 32;  // workers a peer can have

// Sends one message over `ep` as `worker`: 0, or the failure of channel selection (-1719), flow
// control (-1748), a PRE_SEND hook or the transport's post_send; a failed send gives its credit
// back. `kind` is NULL for application messages, else the 4-bit message kind of the send record.
int send_message_internal(qx_ctx_t* ctx, qx_ep_t* ep, qx_worker_t* worker, BufVectorT* msg,
                          Mode* mode, const uint8_t* kind, void* user_ctx);
// The body of ::PollCompletion (transport_api.h).
int poll_completion_internal(unsigned short worker_id, unsigned char service_type,
                             unsigned char channel_priority, int budget);

}  // namespace zumet::vorn::network
