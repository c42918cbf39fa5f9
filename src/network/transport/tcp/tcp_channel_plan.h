// Which data channels a client-side TCP endpoint gets: the create_channel step that both TCP
// transports share. They differ only in how one channel is connected (the POSIX transport
// connects it on the calling thread, the ovat transport hands a connect request to the worker,
// whose thread owns its stack context), which they pass in.
//
// The plan, on the connection thread after the load-balance exchange: nothing for a server-side
// endpoint (the peer connects), for an endpoint whose control connection has no local address
// ("failed to get the ep %p ctrl conn source port.<ret=%d,errno=%d>\n") or no creating worker
// ("ep current work id<%u> isn't assign.\n"), or for a closing one; a dedicated endpoint gets
// the channels of its creating worker only; otherwise every started worker that serves the
// domain gets its channels now, and every worker not yet started gets them once it has started
// (a request waits one grace period of the domain at a time and is dropped when the endpoint
// closes or the transport is torn down). A worker's channels: one per peer worker with the server
// bit in the peer's load-balance record (none without a record).
//
// Threads: the connection thread (create_channel and the postponed retries).
#pragma once

#include <cstdint>

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_ep_t;
struct qx_channel_t;

// Connects (or starts connecting) the channel of local worker `worker` (started, serving
// `domain`) to the peer's worker entry `remote_index` for `ep`: false stops the worker's other
// channels (no memory).
using qx_tcp_connect_one_fn = bool (*)(qx_ctx_t* ctx, qx_ep_t* ep, uint16_t worker,
                                       uint16_t remote_index, uint8_t domain, uint8_t main);

// create_channel of the TCP transports: runs the plan above with `connect_one`. Always NULL: the
// channels join their endpoint as they come up.
qx_channel_t* qx_tcp_create_channels(qx_ctx_t* ctx, qx_ep_t* ep, uint8_t domain, uint8_t main,
                                     qx_tcp_connect_one_fn connect_one);

}  // namespace zumet::vorn::network
