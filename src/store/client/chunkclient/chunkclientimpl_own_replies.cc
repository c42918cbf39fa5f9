// Own-protocol replies on the owning thread, called by CCIODispatcher inside the thread's
// completion polling: reads attach their payload to the shard request and go to the pool,
// appends go to the chunk being appended. Also the bridge that answers an own-protocol context
// from an RPC answer.
#include "common/error_code.h"
#include "network/protocol/dispatcher.h"
#include "rpc/controller.h"
#include "rpc/ioslice_bridge.h"
#include "store/client/chunkclient/cc_io_dispatcher.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/chunkclient/rdma_io_context.h"
#include "store/common/chunk_io_message.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

constexpr int kBadReplyLength = -error::kNetDataLengthIsWrong;
// What the bridge's local controller carries for a failed RPC: it only shows in the warning.
constexpr int32_t kMockTransportFailure = 11000;

// The cached chunk of an append in flight: the append keeps it cached until it completes.
Chunk* AppendingChunk(Pool* pool, uint64_t chunk_id) {
    Chunk* chunk = pool->GetChunk(chunk_id);
    ASSERTION(chunk != nullptr);
    return chunk;
}

// Whether a successful read reply may be attached: its lengths account for the payload exactly,
// and it carries no more data than was asked (a code shard may add its tail copy, ex_length_),
// so that the pool never takes missing or foreign bytes. The same rule as the RPC road.
bool ReadReplyFits(const network::ChunkIOReply& reply, uint64_t payload_size,
                   SingleChunkIORequest& request) {
    if (network::CheckChunkIOReplyPayload(reply, payload_size) != 0) {
        return false;
    }
    if ((request.io_flag & kIoFlagMetaOnly) != 0) {
        return true;
    }
    const uint64_t allowed = uint64_t{request.GetDataLength()} +
                             (request.GetReqType() == kCodeShardRequest ? reply.ex_length_ : 0);
    return reply.data_length_ <= allowed;
}

// Appends the reply's data (unless the read asked for meta only) and then its meta, which lies
// behind the data in the payload, to the request's read slices by sharing the received blocks.
void AttachReadPayload(const network::Controller* cntl, const network::ChunkIOReply& reply,
                       SingleChunkIORequest* request) {
    const common::IOSlice& payload = cntl->response_data;
    if (reply.data_length_ > 0 && (request->io_flag & kIoFlagMetaOnly) == 0) {
        const size_t n = payload.append_to(request->GetReadData(), reply.data_length_, 0);
        ASSERTION(n == reply.data_length_);
    }
    if (reply.meta_length_ > 0) {
        const size_t n =
            payload.append_to(request->GetReadMeta(), reply.meta_length_, reply.data_length_);
        ASSERTION(n == reply.meta_length_);
    }
}

}  // namespace

void ChunkClientImpl::HandleChunkIOReply(const network::Controller* cntl,
                                         network::ChunkIOReply* reply, void* ctx) {
    auto* rdma_ctx = static_cast<RdmaIORequestContext*>(ctx);
    CHANNEL_LOG(chunkclient_logger, debug)
        << " rdma_ctx=" << ctx << " type=" << rdma_ctx->type_
        << " local_sub_queue_=" << local_sub_queue_
        << " msg priority=" << static_cast<int>(reply->header.priority)
        << " channel priority=" << cntl->channel_priority;
    if (rdma_ctx->type_ == kRdmaContextAppend) {
        if (rdma_ctx->is_ec_ != 0) {
            HandleECAppendChunkIOReply(reply, ctx);
        } else {
            HandleRepAppendChunkIOReply(reply, ctx);
        }
        return;
    }
    auto* read_ctx = static_cast<AioReadIORequestContext*>(rdma_ctx);
    SingleChunkIORequest* request = read_ctx->request_;
    if (reply->result_ == 0) {
        if (!ReadReplyFits(*reply, cntl->response_data.size(), *request)) {
            CHANNEL_LOG_LIMITED(chunkclient_logger, warning, 60, 10)
                << "own-protocol read reply lengths disagree, chunk_id=" << request->chunk_id
                << " asked data_length=" << request->GetDataLength()
                << " reply data_length=" << reply->data_length_
                << " meta_length=" << reply->meta_length_
                << " payload=" << cntl->response_data.size();
            reply->result_ = kBadReplyLength;
        } else if (rdma_ctx->is_ec_ != 0) {
            HandleECReadChunkIOReply(cntl, reply, ctx);
        } else {
            HandleRepReadChunkIOReply(cntl, reply, ctx);
        }
    }
    Pool* pool = PoolOfChunk(request->chunk_id);
    CHANNEL_LOG(chunkclient_logger, debug)
        << "chunk_id=" << request->chunk_id << " r=" << reply->result_
        << " shard_idx=" << request->GetShardIndex()
        << " group_req=" << static_cast<void*>(request->group_request)
        << " receive data_len=" << request->GetReadData()->size()
        << " receive meta_len=" << request->GetReadMeta()->size();
    request->responded = 1;
    request->result = reply->result_;
    pool->HandleReadChunkResponse(reply->result_, request, rdma_ctx->user_arg_);
    delete rdma_ctx;
}

void ChunkClientImpl::HandleRepReadChunkIOReply(const network::Controller* cntl,
                                                network::ChunkIOReply* reply, void* ctx) {
    SingleChunkIORequest* request = static_cast<AioReadIORequestContext*>(ctx)->request_;
    request->latency_us = clock_() - request->send_time;
    AttachReadPayload(cntl, *reply, request);
}

void ChunkClientImpl::HandleECReadChunkIOReply(const network::Controller* cntl,
                                               network::ChunkIOReply* reply, void* ctx) {
    SingleChunkIORequest* request = static_cast<AioReadIORequestContext*>(ctx)->request_;
    request->latency_us = clock_() - request->send_time;
    AttachReadPayload(cntl, *reply, request);
    request->data_length = reply->data_length_;
    request->meta_length = reply->meta_length_;
    request->rsp_cdmap_ver = reply->cdmap_ver_;
    if (request->GetReqType() == kCodeShardRequest) {
        request->SetExtentLength(reply->ex_length_);
    }
}

void ChunkClientImpl::HandleRepAppendChunkIOReply(network::ChunkIOReply* reply, void* ctx) {
    auto* append_ctx = static_cast<AioAppendIORequestContext*>(ctx);
    ReplicaChunkIORequest* request = append_ctx->request_;
    const uint64_t now = clock_();
    if (now > request->send_time) {
        request->latency_us = now - request->send_time;
    }
    Pool* pool = PoolOfChunk(request->chunk_id);
    CHANNEL_LOG(chunkclient_logger, debug)
        << " pool=" << static_cast<void*>(pool) << " chunk_id=" << request->chunk_id
        << " ret=" << reply->result_;
    Chunk* chunk = AppendingChunk(pool, request->chunk_id);
    CHANNEL_LOG(chunkclient_logger, debug)
        << " chunk=" << static_cast<void*>(chunk) << " user_arg=" << append_ctx->user_arg_;
    chunk->HandleReplicaAppendReply(reply->result_, request);
    delete append_ctx;
}

void ChunkClientImpl::HandleECAppendChunkIOReply(network::ChunkIOReply* reply, void* ctx) {
    auto* append_ctx = static_cast<AioAppendECIORequestContext*>(ctx);
    SingleChunkIORequest* request = append_ctx->request_;
    request->latency_us = clock_() - request->send_time;
    Pool* pool = PoolOfChunk(request->chunk_id);
    CHANNEL_LOG(chunkclient_logger, debug) << "chunk_id=" << request->chunk_id;
    Chunk* chunk = AppendingChunk(pool, request->chunk_id);
    request->responded = 1;
    request->rsp_cdmap_ver = reply->cdmap_ver_;
    chunk->HandleAppendChunkResponse(reply->result_, request, append_ctx->append_arg_);
    delete append_ctx;
}

// ---- The bridge from an RPC answer ----

void ChunkClientImpl::ReceiveMockRmaChunkIOReply(rpc::Controller* cntl,
                                                 ::store::ChunkIORequest* request,
                                                 ::store::ChunkIOResponse* response, void* ctx) {
    SubmitAsyncManageJob(MakeTask([this, cntl, request, response, ctx] {
        HandleMockRdmaChunkIOReply(cntl, request, response, ctx);
    }));
}

void ChunkClientImpl::HandleMockRdmaChunkIOReply(rpc::Controller* cntl,
                                                 ::store::ChunkIORequest* request,
                                                 ::store::ChunkIOResponse* response, void* ctx) {
    const std::unique_ptr<rpc::Controller> owned_cntl(cntl);
    const std::unique_ptr<::store::ChunkIORequest> owned_request(request);
    const std::unique_ptr<::store::ChunkIOResponse> owned_response(response);
    network::Controller local;
    local.conn = 1;
    CCIODispatcher dispatcher;
    if (cntl->Failed() || response == nullptr) {
        local.error_code = kMockTransportFailure;
        dispatcher.MsgDispatch(&local, nullptr, ctx);
        return;
    }
    network::ChunkIOReply reply;
    ChunkIOReplyFromResponse(*response, &reply);
    if (!cntl->response_attachment().empty()) {
        local.response_data = common::buffer::CopyFromIOBuf(cntl->response_attachment());
    }
    if (dispatcher.MsgCanDispatch(network::kChunkIOReply)) {
        const iovec header{&reply, sizeof(reply)};
        dispatcher.MsgDispatch(&local, &header, ctx);
    }
}

}  // namespace zumet::vorn::store::cc
