// CCIODispatcher: the chunk client's handler of own-protocol chunk I/O replies (message types 5
// and 6). The network layer calls its reply form once for every request that went out, inside
// the owning thread's completion polling; it hands the reply to that thread's engine
// (ChunkClientImpl::p_instance), which completes the request through its context.
//
// What the engine receives: a reply whose header part is exactly the 80-byte ChunkIOReply, with
// a positive (server) result negated in place; or a local reply standing for the request's end:
//   - the transport failed, timed out or refused the reply (controller code not 0): -12308;
//   - the header part is not a valid 80-byte reply: the record's check code (-11827 for a wrong
//     size); nothing of the received part is used.
// Either way the request completes once and its context is destroyed once.
//
// Ownership and threads: one instance per process, owned by the network layer's dispatcher
// queue; it holds no state, so every I/O thread may call it at once.
#pragma once

#include <sys/uio.h>

#include "network/protocol/dispatcher.h"
#include "store/common/chunk_io_message.h"

namespace store {
class ChunkIOResponse;
}  // namespace store

namespace zumet::vorn::store::cc {

// The chunk I/O reply that stands for an RPC chunk I/O answer (the bridge of
// ChunkClientImpl::HandleMockRdmaChunkIOReply): r, lengths, map version and extent length as
// answered; chunk size and shard index from the answer's lc, else 0 and kNoShardIndex; the
// header a valid 80-byte reply of the client's own making (version 1, no sequence).
void ChunkIOReplyFromResponse(const ::store::ChunkIOResponse& response,
                              network::ChunkIOReply* reply);

class CCIODispatcher final : public network::Dispatcher {
  public:
    // True for 5 and 6.
    bool MsgCanDispatch(int type) override;
    using network::Dispatcher::MsgDispatch;
    void MsgDispatch(network::Controller* cntl, const iovec* response, void* ctx) override;
};

}  // namespace zumet::vorn::store::cc
