// An in-memory transport of the tests, entered into the POSIX TCP slot: two endpoints of the one
// process, joined as a pair, exchange messages through the workers' receive event rings, so that
// the whole data path (SendMessage, PollCompletion, the callbacks, ReturnMem, the WR pools) runs
// without a socket.
//
// Behaviour, operation by operation:
//   create_channel  as a TCP transport: one channel of the endpoint's domain per (local worker,
//                   remote worker below the peer's worker count), each entered into the
//                   endpoint's channel list and into the channel set of its pair (device 0) in
//                   the table of its class, and connected at once through the channel state
//                   machine (the endpoint becomes ready to send, its status callback hears 0
//                   once). Channel (w, r) is joined with the latest channel (r, w) without peer
//                   of the endpoint's pair: the pair of a FakeConnection, else the endpoint of
//                   this process at the other end of its control connection (local and peer
//                   addresses crossed).
//   select_channel  the channel set's choice (qx_tcp_select_channel).
//   post_send       the failure planned for this call (FakeTransportState), else: -1729 when the
//                   peer channel is gone, -1741 for a header above meta_block - 128 or data above
//                   raw_len bytes, -1746 when the peer domain's shared WR pool is empty.
//                   Otherwise it copies the header and the data into a WR of that pool, puts it
//                   on the receive event ring of the peer channel's worker in the peer domain and
//                   marks the send complete on the sending worker's in-flight list.
//   poller 0        of a worker and domain: reports every completed send of the in-flight list
//                   to the endpoint's send callback, then delivers up to min(budget, 64) received
//                   messages, one receive-callback call per run of messages of one endpoint, with
//                   the domain's channel priority. Returns the messages delivered.
//   poller 1        counts its runs.
//   return_rx_wr    puts the WR back into its domain's shared pool and counts it returned.
//   destroy_channel closes the channel, unjoins the pair, takes it off the endpoint's list and
//                   frees it after an RCU grace period.
//
// Threads: as the real transports; the joining and the state are touched under the API lock or by
// the test thread.
#pragma once

#include <atomic>

#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/transport.h"

namespace zumet::vorn::network::testing {

struct FakeChannel {
    qx_channel_t common;  // first: the core sees a qx_channel_t
    FakeChannel* peer;
    uint16_t local_worker;
    uint16_t remote_worker;
};

struct FakeTransportState {
    int fail_post_at = -1;  // the post_send call (counted from 0) that fails with fail_code
    int fail_code = QX_E_POST_SEND;
    std::atomic<int> post_sends{0};
    std::atomic<int> thread_msg_runs{0};
    int channels_created = 0;
    int channels_destroyed = 0;
};

inline FakeTransportState g_fake;

extern const qx_transport_t kFakeTransport;
extern const qx_transport_pollers_t kFakePollers;

// Enters the fake into the POSIX TCP slot (with fresh state) for its lifetime. Create and destroy
// only while no context exists.
class FakeTransportSlot {
  public:
    FakeTransportSlot();
    ~FakeTransportSlot();
    FakeTransportSlot(const FakeTransportSlot&) = delete;
    FakeTransportSlot& operator=(const FakeTransportSlot&) = delete;
};

// The latest channel of `ep` for (local worker, remote worker), or NULL (API lock or test thread).
qx_channel_t* FakeChannelOf(qx_ep_t* ep, uint16_t local_worker, uint16_t remote_worker);

// A client endpoint and a server endpoint of the running context joined as a pair, made as the
// control path makes a connection: both in the connection list, connected, the peer's worker
// count that of the context, channels created by the load balancer. The destructor destroys the
// channels, takes both out of the list and frees them after an RCU grace period. Make and destroy
// it on the test thread, before QxExit.
class FakeConnection {
  public:
    explicit FakeConnection(qx_ctx_t* ctx);
    ~FakeConnection();
    FakeConnection(const FakeConnection&) = delete;
    FakeConnection& operator=(const FakeConnection&) = delete;

    qx_ep_t* client() const { return client_; }
    qx_ep_t* server() const { return server_; }
    unsigned long client_conn() const { return client_->conn; }
    unsigned long server_conn() const { return server_->conn; }

  private:
    qx_ctx_t* ctx_;
    qx_ep_t* client_;
    qx_ep_t* server_;
};

}  // namespace zumet::vorn::network::testing
