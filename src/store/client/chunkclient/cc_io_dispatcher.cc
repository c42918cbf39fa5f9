/*
 * Turns the outcome of a chunk I/O request into one reply for the calling thread's engine.
 * MsgDispatch looks at the transport's error first, then parses the header part, and in both
 * failure cases sends a local reply that carries the error code; a parsed reply goes on with the
 * sign of its result settled. These paths meet in ToEngine, which passes on the request's context
 * or frees it. ChunkIOReplyFromResponse stands apart and fills the same record from an RPC answer.
 */
#include "store/client/chunkclient/cc_io_dispatcher.h"

#include "common/error.h"
#include "store/chunk_server.pb.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/rdma_io_context.h"
#include "store/common/chunk_io_message.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {
namespace {

// Hands `reply` to the calling thread's engine. A thread without one has no pool or chunk to
// complete the request with: the context is freed so that nothing leaks.
void ToEngine(const network::Controller* cntl, network::ChunkIOReply* reply, void* ctx) {
    ChunkClientImpl* engine = ChunkClientImpl::p_instance;
    if (engine == nullptr) {
        CHANNEL_LOG(chunkclient_logger, error)
            << " chunk I/O reply on a thread without a chunk client, ctx=" << ctx
            << " r=" << reply->result_;
        // The cast is needed for the destructor to run; ctx must therefore be the
        // RdmaIORequestContext of the request.
        delete static_cast<RdmaIORequestContext*>(ctx);
        return;
    }
    engine->HandleChunkIOReply(cntl, reply, ctx);
}

// A local reply that ends the request with `result`.
void DispatchLocalReply(const network::Controller* cntl, int32_t result, void* ctx) {
    // The reply lives in this stack frame, so the engine must be done with it when ToEngine
    // returns.
    network::ChunkIOReply reply;
    network::InitChunkIOReply(&reply);
    reply.result_ = result;
    ToEngine(cntl, &reply, ctx);
}

}  // namespace

void ChunkIOReplyFromResponse(const ::store::ChunkIOResponse& response,
                              network::ChunkIOReply* reply) {
    network::InitChunkIOReply(reply);
    // The dispatcher takes only a header part that states its own length.
    reply->header.SetHeaderLength(network::kChunkIOReplySize);
    reply->result_ = response.r();
    reply->data_length_ = response.data_length();
    reply->meta_length_ = response.meta_length();
    reply->cdmap_ver_ = response.cdmap_ver();
    // Without lc the two fields keep the values InitChunkIOReply gave them.
    if (response.has_lc()) {
        reply->chunk_size_ = response.lc().chunk_size();
        reply->shard_idx_ = response.lc().shard_idx();
    }
    reply->ex_length_ = response.ex_length();
}

bool CCIODispatcher::MsgCanDispatch(int type) {
    return type == network::kChunkIORequest || type == network::kChunkIOReply;
}

void CCIODispatcher::MsgDispatch(network::Controller* cntl, const iovec* response, void* ctx) {
    if (cntl->error_code != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " receive reply message failed, error: " << error::GetErrorMessage(cntl->error_code);
        DispatchLocalReply(cntl, -error::kChunkClientConnectFail, ctx);
        return;
    }
    CHANNEL_LOG(chunkclient_logger, debug) << " receive reply message success";
    network::ChunkIOReply* reply = nullptr;
    const int parsed = response != nullptr ? network::ParseChunkIOReply(response->iov_base,
                                                                        response->iov_len, &reply)
                                           : -error::kNetHeadLengthIsWrong;
    if (parsed != 0) {
        CHANNEL_LOG_LIMITED(chunkclient_logger, warning, 60, 10)
            << " chunk I/O reply refused, header part of "
            << (response != nullptr ? response->iov_len : 0) << " bytes: " << parsed;
        DispatchLocalReply(cntl, parsed, ctx);
        return;
    }
    // Failures reach the engine as negative codes: a result of 5 becomes -5, while 0 and negative
    // ones pass unchanged.
    if (reply->result_ > 0) {
        reply->result_ = -reply->result_;
    }
    ToEngine(cntl, reply, ctx);
}

}  // namespace zumet::vorn::store::cc
