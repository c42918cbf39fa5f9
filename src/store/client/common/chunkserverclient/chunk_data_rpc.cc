// ChunkServerClientImpl: chunk data over RPC (shard reads, sparse reads, replica and
// erasure-coded shard appends); the own-protocol forms are in chunk_data_own.cc.
//
// Each RPC call owns a heap controller and response and a self-deleting closure bound to its
// completion handler. The handlers run on an RPC runtime thread and touch only their call's
// objects and the caller's shard record: the read handlers free the controller and the response
// after the callback, the append handlers hand both to the callback, which owns them.
#include "common/error_code.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/ioslice_bridge.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/client/common/chunkserverclient/server_result.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {
namespace {

constexpr int kConnectFail = -error::kChunkClientConnectFail;
// A read reply whose attachment does not hold what the response declares.
constexpr int kBadReplyLength = -error::kNetDataLengthIsWrong;

// The lengths a read reply declares, checked against its attachment and against what was
// asked: the attachment holds exactly the data then the meta (only the meta in a meta-only
// read), and no more data than asked. An erasure-coded shard's reply (`tail_allowed`) may run
// past the asked bytes by its `ex_length`: a code shard returns its whole tail copy, which can
// be longer than the unit asked of the tail stripe; the erasure-coded reply collection cuts or
// refuses what does not fit the layout. A reply that fails this is refused whole, so that the
// caller reads another shard instead of taking missing or foreign bytes.
bool ReplyLengthsAgree(const ::store::ChunkIOResponse& response, size_t attachment_size,
                       bool meta_only, uint64_t data_asked, bool tail_allowed) {
    const uint64_t declared = meta_only ? uint64_t{response.meta_length()}
                                        : uint64_t{response.data_length()} + response.meta_length();
    if (attachment_size != declared) {
        return false;
    }
    const uint64_t data_allowed = data_asked + (tail_allowed ? response.ex_length() : 0);
    return meta_only || response.data_length() <= data_allowed;
}

void HandleAioRead(rpc::Controller* cntl, ::store::ChunkIOResponse* response,
                   const ReadChunkCallback& callback, SingleChunkIORequest* iorequest, void* arg) {
    ASSERTION(iorequest != nullptr);
    int result = 0;
    if (cntl->Failed()) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "cs_clientimpl_aioread :Fail to send ChunkIORequest, " << cntl->ErrorText();
        result = kConnectFail;
        iorequest->result = result;
    } else {
        iorequest->latency_us = static_cast<uint64_t>(cntl->latency_us());
        result = ServerResult(response->r());
        iorequest->result = result;
        if (result != 0) {
            iorequest->rsp_cdmap_ver = response->cdmap_ver();
            CHANNEL_LOG(chunkclient_logger, warning)
                << "AioRead failed, chunkid= " << iorequest->chunk_id << " errorcode= " << result;
        } else {
            ASSERTION(iorequest->GetOp() == OP_READ);
            rpc::IOBuf& attachment = cntl->response_attachment();
            const bool meta_only = (iorequest->io_flag & kIoFlagMetaOnly) != 0;
            if (!ReplyLengthsAgree(*response, attachment.size(), meta_only,
                                   iorequest->GetDataLength(),
                                   iorequest->GetReqType() == kCodeShardRequest)) {
                CHANNEL_LOG(chunkclient_logger, warning)
                    << "AioRead reply lengths disagree, chunkid= " << iorequest->chunk_id
                    << " asked data_length=" << iorequest->GetDataLength()
                    << " response data_length=" << response->data_length()
                    << " response meta_length=" << response->meta_length()
                    << " response attachment length=" << attachment.size();
                result = kBadReplyLength;
                iorequest->result = result;
            } else {
                common::IOSlice reply = common::buffer::RefFromIOBuf(attachment);
                if (!meta_only && response->data_length() != 0) {
                    reply.cutn(iorequest->GetReadData(), response->data_length());
                }
                if (iorequest->GetMetaLength() != 0 && response->meta_length() != 0) {
                    reply.cutn(iorequest->GetReadMeta(), response->meta_length());
                }
                if (iorequest->GetReqType() == kCodeShardRequest) {
                    iorequest->SetExtentLength(response->ex_length());
                }
                CHANNEL_LOG(chunkclient_logger, debug)
                    << "latency=" << iorequest->latency_us << "us"
                    << " chunkid=" << iorequest->chunk_id
                    << " response attachment length=" << attachment.size()
                    << " response data_length=" << response->data_length()
                    << " response meta_length=" << response->meta_length();
            }
            iorequest->rsp_cdmap_ver = response->cdmap_ver();
        }
    }
    callback(result, iorequest, arg);
    delete cntl;
    delete response;
}

void HandleAioSparseRead(rpc::Controller* cntl, ::store::ChunkIOResponse* response,
                         const SparseReadChunkCallback& callback, SparseChunkIORequest* iorequest,
                         void* arg) {
    ASSERTION(iorequest != nullptr);
    int result = 0;
    if (cntl->Failed()) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "fail to send ChunkIORequest, " << cntl->ErrorText()
            << ", chunk_id=" << iorequest->chunk_id;
        result = kConnectFail;
        iorequest->result = result;
    } else {
        result = ServerResult(response->r());
        iorequest->result = result;
        if (result != 0) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "sparse read failed, chunk_id=" << iorequest->chunk_id << " ret=" << result;
        } else {
            iorequest->latency_us = static_cast<uint64_t>(cntl->latency_us());
            rpc::IOBuf& attachment = cntl->response_attachment();
            const bool meta_only = (iorequest->io_flag & kIoFlagMetaOnly) != 0;
            uint64_t data_asked = 0;
            for (const ReadSegment& segment : iorequest->read_segs) {
                data_asked += segment.length;
            }
            if (!ReplyLengthsAgree(*response, attachment.size(), meta_only, data_asked,
                                   iorequest->is_ec != 0)) {
                CHANNEL_LOG(chunkclient_logger, warning)
                    << "sparse read reply lengths disagree, chunk_id=" << iorequest->chunk_id
                    << " asked data_length=" << data_asked
                    << " response data_length=" << response->data_length()
                    << " response meta_length=" << response->meta_length()
                    << " response attachment length=" << attachment.size();
                result = kBadReplyLength;
                iorequest->result = result;
            } else {
                common::IOSlice reply = common::buffer::RefFromIOBuf(attachment);
                if (!meta_only) {
                    reply.cutn(iorequest->GetReadData(), response->data_length());
                }
                reply.cutn(iorequest->GetReadMeta(), response->meta_length());
                iorequest->ex_length = response->ex_length();
                CHANNEL_LOG(chunkclient_logger, debug)
                    << "chunk_id=" << iorequest->chunk_id
                    << " response attachment length=" << attachment.size()
                    << " response data_length=" << response->data_length()
                    << " response meta_length=" << response->meta_length()
                    << " ex_length=" << response->ex_length();
            }
        }
    }
    callback(result, iorequest, arg);
    delete cntl;
    delete response;
}

// The outcome of an append (replica or erasure-coded shard) for its callback: -12308 after a
// transport failure, else -r. Runs on an RPC thread and writes nothing into the record: the
// replicas of one append answer into one shared record at once. The replica form
// (`name_chunk_on_failure`) names the chunk in its failure line.
int AppendResult(const rpc::Controller& cntl, const ::store::ChunkIOResponse& response, uint32_t op,
                 bool name_chunk_on_failure, uint64_t chunk_id) {
    if (cntl.Failed()) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "cs_clientimpl_aioappend :Fail to send ChunkIORequest, " << cntl.ErrorText();
        return kConnectFail;
    }
    const int result = ServerResult(response.r());
    if (result != 0) {
        if (name_chunk_on_failure) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "cs_clientimpl_aioappend :AioAppend failed, errorcode= " << result
                << ", ChunkID=" << chunk_id;
        } else {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "cs_clientimpl_aioappend :AioAppend failed, errorcode= " << result;
        }
        return result;
    }
    ASSERTION(op == OP_APPEND);
    CHANNEL_LOG(chunkclient_logger, debug)
        << "cs_clientimpl_aioappend :AioAppend  latency=" << cntl.latency_us() << "us"
        << " ChunkID=" << chunk_id;
    return 0;
}

// Replica append: the callback owns the controller and the response, and writes the shared
// record's reply fields (map version, latency) on the thread that owns the record.
void HandleAioAppend(rpc::Controller* cntl, ::store::ChunkIOResponse* response,
                     const AppendChunkCallback& callback, ReplicaChunkIORequest* iorequest) {
    ASSERTION(iorequest != nullptr);
    const int result = AppendResult(*cntl, *response, iorequest->op_, true, iorequest->chunk_id);
    callback(result, iorequest, cntl, response);
}

// Erasure-coded shard append: the record is this shard's alone, so its reply fields are set
// here: an answer's map version, a success's latency. The callback owns the controller and the
// response.
void HandleAioAppendEC(rpc::Controller* cntl, ::store::ChunkIOResponse* response,
                       const AppendECChunkCallback& callback, SingleChunkIORequest* iorequest,
                       void* arg) {
    ASSERTION(iorequest != nullptr);
    const int result =
        AppendResult(*cntl, *response, iorequest->GetOp(), false, iorequest->chunk_id);
    if (!cntl->Failed()) {
        iorequest->rsp_cdmap_ver = response->cdmap_ver();
        if (result == 0) {
            iorequest->latency_us = static_cast<uint64_t>(cntl->latency_us());
        }
    }
    callback(result, cntl, iorequest, response, arg);
}

// Puts the append's data, then its meta, into *attachment by reference (the blocks' bytes never
// change; see RefToIOBuf): the caller's bytes are sent without a copy.
void AttachAppendPayload(const common::IOSlice& data, const common::IOSlice& meta,
                         rpc::IOBuf* attachment) {
    attachment->append(common::buffer::RefToIOBuf(data));
    attachment->append(common::buffer::RefToIOBuf(meta));
}

}  // namespace

int ChunkServerClientImpl::AioReadChunk(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                                        void* arg) {
    if (ChunkClientOptions::GetInstance()->use_brpc) {
        return AioReadChunkWithBrpc(iorequest, std::move(callback), arg);
    }
    return AioReadChunkWithRDMA(iorequest, std::move(callback), arg);
}

int ChunkServerClientImpl::AioReadChunkWithBrpc(SingleChunkIORequest* iorequest,
                                                ReadChunkCallback callback, void* arg) {
    const uint64_t start_ns = Now();
    ASSERTION(iorequest != nullptr);
    ASSERTION(iorequest->GetOp() == OP_READ);
    CSChannel* channel =
        GetOrCreateCSChannel(static_cast<uint32_t>(iorequest->disk_address.disk_id));
    if (channel == nullptr) {
        return kConnectFail;
    }
    ::store::ChunkIORequest request;
    CreateIORequest(&request, iorequest);
    SendAsync(channel, request, new rpc::Controller, &read_lat_, start_ns, &HandleAioRead,
              std::move(callback), iorequest, arg);
    return 0;
}

int ChunkServerClientImpl::AioSparseReadChunkWithBrpc(SparseChunkIORequest* iorequest,
                                                      SparseReadChunkCallback callback, void* arg) {
    const uint64_t start_ns = Now();
    ASSERTION(iorequest != nullptr);
    CSChannel* channel =
        GetOrCreateCSChannel(static_cast<uint32_t>(iorequest->disk_address.disk_id));
    if (channel == nullptr) {
        return kConnectFail;
    }
    ::store::ChunkIORequest request;
    CreateSparseIORequest(&request, iorequest);
    SendAsync(channel, request, new rpc::Controller, &read_lat_, start_ns, &HandleAioSparseRead,
              std::move(callback), iorequest, arg);
    return 0;
}

int ChunkServerClientImpl::SendReplicaAppendChunkRequestWithBrpc(
    ReplicaChunkIORequest* replica_req, const common::IOSlice& data, const common::IOSlice& meta,
    const LocalDiskAddress& disk_address, AppendChunkCallback callback) {
    const uint64_t start_ns = Now();
    ASSERTION(replica_req->op_ == OP_APPEND);
    CSChannel* channel = GetOrCreateCSChannel(static_cast<uint32_t>(disk_address.disk_id));
    if (channel == nullptr) {
        return kConnectFail;
    }
    ::store::ChunkIORequest request;
    request.set_chunk_id(replica_req->chunk_id);
    request.set_type(::store::WRITE);
    request.set_disk_id(static_cast<uint32_t>(disk_address.disk_id));
    request.set_offset(replica_req->offset);
    request.set_data_length(static_cast<uint32_t>(data.size()));
    request.set_meta_length(static_cast<uint32_t>(meta.size()));
    request.set_shard_ver(disk_address.shard_gen);
    request.set_is_client(true);
    request.set_io_flag(replica_req->io_flag);
    request.mutable_lc()->set_chunk_size(replica_req->lc_chunk_size);
    request.mutable_lc()->set_shard_idx(replica_req->lc_shard_idx);
    // The replicas of one append share one payload: the first send references the caller's
    // blocks, the others share its references.
    if (replica_req->rpc_payload.empty()) {
        AttachAppendPayload(data, meta, &replica_req->rpc_payload);
    }
    ASSERTION(replica_req->rpc_payload.length() == data.size() + meta.size());
    auto* cntl = new rpc::Controller;
    cntl->request_attachment() = replica_req->rpc_payload;
    SendAsync(channel, request, cntl, &append_lat_, start_ns, &HandleAioAppend, std::move(callback),
              replica_req);
    return 0;
}

int ChunkServerClientImpl::SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* ec_req,
                                                            AppendECChunkCallback callback,
                                                            void* arg) {
    const uint64_t start_ns = Now();
    CSChannel* channel = GetOrCreateCSChannel(static_cast<uint32_t>(ec_req->disk_address.disk_id));
    if (channel == nullptr) {
        return kConnectFail;
    }
    ASSERTION(ec_req->GetOp() == OP_APPEND);
    ::store::ChunkIORequest request;
    CreateIORequest(&request, ec_req);
    auto* cntl = new rpc::Controller;
    AttachAppendPayload(*ec_req->GetWritebuff(), *ec_req->GetWritemeta(),
                        &cntl->request_attachment());
    SendAsync(channel, request, cntl, &append_lat_, start_ns, &HandleAioAppendEC,
              std::move(callback), ec_req, arg);
    return 0;
}

}  // namespace zumet::vorn::store::cc
