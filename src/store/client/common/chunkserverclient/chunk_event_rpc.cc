// ChunkServerClientImpl: chunk events over RPC (delete, seal, query, set-attribute), each in a
// blocking and an asynchronous form.
//
// The asynchronous forms allocate a controller and a response per call and bind them, with a
// copy of the callback, the per-shard record and the argument, into a self-deleting closure. The
// completion runs once on an RPC runtime thread, writes the record, calls the callback and then
// frees the controller and the response (and, for set-attribute, the event record).
#include <utility>

#include "common/error_code.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/client/common/chunkserverclient/server_result.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {
namespace {

constexpr int kConnectFail = -error::kChunkClientConnectFail;

// The warnings of one form: the transport text is followed by the controller's error text, the
// server text by the negated server code.
struct EventTexts {
    const char* transport;
    const char* server;
};

constexpr EventTexts kDeleteTexts{"cs_clientimpl_delete :Fail to send ChunkEventRequest, ",
                                  "cs_clientimpl_delete :delete failed, errorcode= "};
constexpr EventTexts kSealTexts{"cs_clientimpl_seal :Fail to send ChunkEventRequest, ",
                                "cs_clientimpl_seal :seal failed, errorcode= "};
constexpr EventTexts kQueryTexts{"cs_clientimpl_query :Fail to send ChunkEventRequest, ",
                                 "cs_clientimpl_query :query failed, errorcode= "};
constexpr EventTexts kSetAttrTexts{"cs_clientimpl_setattr :Fail to send ChunkEventRequest, ",
                                   "cs_clientimpl_setattr :setattr failed, errorcode= "};
constexpr EventTexts kAioDeleteTexts{"cs_clientimpl_aiodelete :Fail to send ChunkEventRequest, ",
                                     "cs_clientimpl_aiodelete :AioDeleteChunk failed, errorcode= "};
constexpr EventTexts kAioSealTexts{"cs_clientimpl_aioseal :Fail to send ChunkEventRequest, ",
                                   "cs_clientimpl_aioseal :AioSealChunk failed, errorcode= "};
constexpr EventTexts kAioQueryTexts{"cs_clientimpl_aioquery :Fail to send ChunkEventRequest, ",
                                    "cs_clientimpl_aioquery :AioQueryChunk failed, errorcode= "};
constexpr EventTexts kAioSetAttrTexts{
    "cs_clientimpl_aiosetattr :Fail to send ChunkEventRequest, ",
    "cs_clientimpl_aiosetattr :AioSetAttrChunk failed, errorcode= "};

// What the caller receives for an ended call: -12308 after a transport failure, else -r. Logs
// the form's warning, with " chunk_id=" when `log_chunk_id` is given, except for a server code
// equal to `quiet_code`.
int EventResult(const rpc::Controller& cntl, const ::store::ChunkIOResponse& response,
                const EventTexts& texts, const uint64_t* log_chunk_id = nullptr,
                int32_t quiet_code = 0) {
    if (cntl.Failed()) {
        if (log_chunk_id != nullptr) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << texts.transport << cntl.ErrorText() << " chunk_id=" << *log_chunk_id;
        } else {
            CHANNEL_LOG(chunkclient_logger, warning) << texts.transport << cntl.ErrorText();
        }
        return kConnectFail;
    }
    const int result = ServerResult(response.r());
    if (result != 0 && (quiet_code == 0 || response.r() != quiet_code)) {
        if (log_chunk_id != nullptr) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << texts.server << result << " chunk_id=" << *log_chunk_id;
        } else {
            CHANNEL_LOG(chunkclient_logger, warning) << texts.server << result;
        }
    }
    return result;
}

// A blocking call of one event; true when the chunk server answered (the response then holds
// its answer). *result as EventResult.
bool CallEventSync(CSChannel* channel, const ::store::ChunkIORequest& request, uint64_t log_id,
                   const EventTexts& texts, ::store::ChunkIOResponse* response, int* result) {
    rpc::Controller cntl;
    cntl.set_log_id(log_id);
    channel->stub->DealChunkIORequest(&cntl, &request, response, nullptr);
    *result = EventResult(cntl, *response, texts);
    return !cntl.Failed();
}

void HandleAioDelete(rpc::Controller* cntl, ::store::ChunkIOResponse* response,
                     const DeleteChunkCallback& callback, SingleChunkDeleteRequest* request,
                     void* arg) {
    ASSERTION(request != nullptr);
    const int result = EventResult(*cntl, *response, kAioDeleteTexts);
    if (!cntl->Failed()) {
        request->rsp_cdmap_ver = response->cdmap_ver();
    }
    callback(result, request, arg);
    delete cntl;
    delete response;
}

void HandleAioSeal(rpc::Controller* cntl, ::store::ChunkIOResponse* response,
                   const SealChunkCallback& callback, SingleChunkSealRequest* request, void* arg) {
    ASSERTION(request != nullptr);
    const int result = EventResult(*cntl, *response, kAioSealTexts, &request->chunk_id);
    if (!cntl->Failed()) {
        request->rsp_cdmap_ver = response->cdmap_ver();
        if (response->r() == error::kChunkServerSealAlreadySealed) {
            if (request->seal_len != 0 && request->seal_len != response->data_length()) {
                CHANNEL_LOG(chunkclient_logger, warning)
                    << "chunk id=" << request->chunk_id
                    << " is already sealed, sealed len=" << response->data_length()
                    << ", expect seal len=" << request->seal_len;
            }
            request->seal_len = response->data_length();
        } else if (result == 0) {
            request->seal_len = response->data_length();
        }
    }
    callback(result, request, arg);
    delete cntl;
    delete response;
}

void HandleAioQuery(rpc::Controller* cntl, ::store::ChunkIOResponse* response,
                    const QueryChunkCallback& callback, SingleChunkQueryRequest* request,
                    void* arg) {
    ASSERTION(request != nullptr);
    // A shard without the chunk is an ordinary answer to a query: no warning.
    const int result =
        EventResult(*cntl, *response, kAioQueryTexts, nullptr, error::kChunkServerChunkIsNotExist);
    if (!cntl->Failed()) {
        request->rsp_cdmap_ver = response->cdmap_ver();
        if (result == 0) {
            request->chunk_info.chunk_id = request->chunk_id;
            request->chunk_info.length = response->lc().chunk_size();
            request->chunk_info.is_sealed = response->is_sealed();
        }
    }
    callback(result, request, arg);
    delete cntl;
    delete response;
}

// Frees the event record after the callback.
void HandleAioAttr(rpc::Controller* cntl, ::store::ChunkIOResponse* response,
                   const SetChunkAttrCallback& callback, SingleChunkEventRequest* chunkrequest,
                   void* arg) {
    ASSERTION(chunkrequest != nullptr);
    const int result = EventResult(*cntl, *response, kAioSetAttrTexts);
    if (result == 0) {
        ASSERTION(chunkrequest->GetOp() == Chunk_Attr);
    }
    callback(result, cntl->Failed() ? 0 : response->cdmap_ver(), arg);
    delete cntl;
    delete response;
    delete chunkrequest;
}

}  // namespace

int ChunkServerClientImpl::DeleteChunk(SingleChunkEventRequest* chunkrequest) {
    ASSERTION(chunkrequest != nullptr);
    ASSERTION(chunkrequest->GetOp() == Chunk_Delete);
    CSChannel* channel =
        GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk_address.disk_id));
    if (channel == nullptr) {
        return kConnectFail;
    }
    ::store::ChunkIORequest request;
    CreateOPRequest(&request, chunkrequest);
    ::store::ChunkIOResponse response;
    int result = 0;
    if (CallEventSync(channel, request, NextLogId(), kDeleteTexts, &response, &result)) {
        chunkrequest->rsp_cdmap_ver = response.cdmap_ver();
    }
    return result;
}

int ChunkServerClientImpl::SealChunk(SingleChunkEventRequest* chunkrequest) {
    ASSERTION(chunkrequest != nullptr);
    ASSERTION(chunkrequest->GetOp() == Chunk_Seal);
    CSChannel* channel =
        GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk_address.disk_id));
    if (channel == nullptr) {
        return kConnectFail;
    }
    ::store::ChunkIORequest request;
    CreateOPRequest(&request, chunkrequest);
    ::store::ChunkIOResponse response;
    int result = 0;
    if (CallEventSync(channel, request, NextLogId(), kSealTexts, &response, &result)) {
        chunkrequest->rsp_cdmap_ver = response.cdmap_ver();
    }
    return result;
}

int ChunkServerClientImpl::QueryChunk(SingleChunkEventRequest* chunkrequest, ChunkInfo* info) {
    ASSERTION(chunkrequest != nullptr);
    ASSERTION(chunkrequest->GetOp() == Chunk_Query);
    CSChannel* channel =
        GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk_address.disk_id));
    if (channel == nullptr) {
        return kConnectFail;
    }
    ::store::ChunkIORequest request;
    CreateOPRequest(&request, chunkrequest);
    ::store::ChunkIOResponse response;
    int result = 0;
    if (CallEventSync(channel, request, NextLogId(), kQueryTexts, &response, &result)) {
        chunkrequest->rsp_cdmap_ver = response.cdmap_ver();
        info->chunk_id = chunkrequest->chunk_id;
        if (result == 0) {
            info->length = response.lc().chunk_size();
            info->is_sealed = response.is_sealed();
        }
    }
    return result;
}

int ChunkServerClientImpl::SetChunkAttr(SingleChunkEventRequest* chunkrequest,
                                        const std::map<std::string, std::string>& /*attrs*/) {
    ASSERTION(chunkrequest != nullptr);
    ASSERTION(chunkrequest->GetOp() == Chunk_Attr);
    CSChannel* channel = nullptr;
    const int created = CreateChannel(chunkrequest->disk_address.addr, &channel);
    if (created != 0) {
        return created;
    }
    ::store::ChunkIORequest request;
    CreateOPRequest(&request, chunkrequest);
    ::store::ChunkIOResponse response;
    int result = 0;
    if (CallEventSync(channel, request, NextLogId(), kSetAttrTexts, &response, &result)) {
        chunkrequest->rsp_cdmap_ver = response.cdmap_ver();
    }
    return result;
}

int ChunkServerClientImpl::AioDeleteChunk(SingleChunkDeleteRequest* request,
                                          SingleChunkEventRequest* chunkrequest,
                                          DeleteChunkCallback callback, void* arg) {
    ASSERTION(chunkrequest != nullptr);
    ASSERTION(chunkrequest->GetOp() == Chunk_Delete);
    CSChannel* channel =
        GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk_address.disk_id));
    if (channel == nullptr) {
        return kConnectFail;
    }
    ::store::ChunkIORequest message;
    CreateOPRequest(&message, chunkrequest);
    SendAsync(channel, message, new rpc::Controller, nullptr, 0, &HandleAioDelete,
              std::move(callback), request, arg);
    return 0;
}

int ChunkServerClientImpl::AioSealChunk(SingleChunkSealRequest* request,
                                        SingleChunkEventRequest* chunkrequest,
                                        SealChunkCallback callback, void* arg) {
    return AioSealChunkWithBrpc(request, chunkrequest, std::move(callback), arg);
}

int ChunkServerClientImpl::AioSealChunkWithBrpc(SingleChunkSealRequest* request,
                                                SingleChunkEventRequest* chunkrequest,
                                                SealChunkCallback callback, void* arg) {
    ASSERTION(chunkrequest != nullptr);
    ASSERTION(chunkrequest->GetOp() == Chunk_Seal);
    CSChannel* channel =
        GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk_address.disk_id));
    if (channel == nullptr) {
        return kConnectFail;
    }
    ::store::ChunkIORequest message;
    CreateOPRequest(&message, chunkrequest);
    SendAsync(channel, message, new rpc::Controller, nullptr, 0, &HandleAioSeal,
              std::move(callback), request, arg);
    return 0;
}

int ChunkServerClientImpl::AioQueryChunk(SingleChunkQueryRequest* request,
                                         SingleChunkEventRequest* chunkrequest,
                                         QueryChunkCallback callback, void* arg) {
    return AioQueryChunkWithBrpc(request, chunkrequest, std::move(callback), arg);
}

int ChunkServerClientImpl::AioQueryChunkWithBrpc(SingleChunkQueryRequest* request,
                                                 SingleChunkEventRequest* chunkrequest,
                                                 QueryChunkCallback callback, void* arg) {
    ASSERTION(chunkrequest != nullptr);
    ASSERTION(chunkrequest->GetOp() == Chunk_Query);
    CHANNEL_LOG(chunkclient_logger, debug)
        << " chunkid=" << chunkrequest->chunk_id << " diskid=" << chunkrequest->disk_address.disk_id
        << " csaddr=" << chunkrequest->disk_address.addr;
    CSChannel* channel =
        GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk_address.disk_id));
    if (channel == nullptr) {
        return kConnectFail;
    }
    ::store::ChunkIORequest message;
    CreateOPRequest(&message, chunkrequest);
    SendAsync(channel, message, new rpc::Controller, nullptr, 0, &HandleAioQuery,
              std::move(callback), request, arg);
    return 0;
}

int ChunkServerClientImpl::AioSetChunkAttr(SingleChunkEventRequest* chunkrequest,
                                           const std::map<std::string, std::string>& /*attrs*/,
                                           SetChunkAttrCallback callback, void* arg) {
    ASSERTION(chunkrequest != nullptr);
    ASSERTION(chunkrequest->GetOp() == Chunk_Attr);
    CSChannel* channel = nullptr;
    const int created = CreateChannel(chunkrequest->disk_address.addr, &channel);
    if (created != 0) {
        delete chunkrequest;
        return created;
    }
    ::store::ChunkIORequest message;
    CreateOPRequest(&message, chunkrequest);
    SendAsync(channel, message, new rpc::Controller, nullptr, 0, &HandleAioAttr,
              std::move(callback), chunkrequest, arg);
    return 0;
}

}  // namespace zumet::vorn::store::cc
