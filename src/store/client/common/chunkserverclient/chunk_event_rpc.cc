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

// The warnings of one form: the transport text is followed by the controller's error text, the
// server text by the negated server code.
struct ChunkEventTexts {
    // The struct sits outside the unnamed namespace because CallEvent, a member of
    // ChunkServerClientImpl, has it in its signature. Both texts end in a separator, since
    // EventResult streams the value straight after them.
    const char* transport;
    const char* server;
};

namespace {

// Stands both for a missing channel and for a failed transport. In the asynchronous forms the
// first comes back as the return value and the second through the callback.
constexpr int kConnectFail = -error::kChunkClientConnectFail;

// The blocking forms hand their texts to CallEvent; the kAio texts further down are named by the
// completion handlers.
constexpr ChunkEventTexts kDeleteTexts{"cs_clientimpl_delete :Fail to send ChunkEventRequest, ",
                                       "cs_clientimpl_delete :delete failed, errorcode= "};
constexpr ChunkEventTexts kSealTexts{"cs_clientimpl_seal :Fail to send ChunkEventRequest, ",
                                     "cs_clientimpl_seal :seal failed, errorcode= "};
constexpr ChunkEventTexts kQueryTexts{"cs_clientimpl_query :Fail to send ChunkEventRequest, ",
                                      "cs_clientimpl_query :query failed, errorcode= "};
constexpr ChunkEventTexts kSetAttrTexts{"cs_clientimpl_setattr :Fail to send ChunkEventRequest, ",
                                        "cs_clientimpl_setattr :setattr failed, errorcode= "};
constexpr ChunkEventTexts kAioDeleteTexts{
    "cs_clientimpl_aiodelete :Fail to send ChunkEventRequest, ",
    "cs_clientimpl_aiodelete :AioDeleteChunk failed, errorcode= "};
constexpr ChunkEventTexts kAioSealTexts{"cs_clientimpl_aioseal :Fail to send ChunkEventRequest, ",
                                        "cs_clientimpl_aioseal :AioSealChunk failed, errorcode= "};
constexpr ChunkEventTexts kAioQueryTexts{
    "cs_clientimpl_aioquery :Fail to send ChunkEventRequest, ",
    "cs_clientimpl_aioquery :AioQueryChunk failed, errorcode= "};
constexpr ChunkEventTexts kAioSetAttrTexts{
    "cs_clientimpl_aiosetattr :Fail to send ChunkEventRequest, ",
    "cs_clientimpl_aiosetattr :AioSetAttrChunk failed, errorcode= "};

// What the caller receives for an ended call: -12308 after a transport failure, else -r. Logs
// the form's warning, with " chunk_id=" when `log_chunk_id` is given, except for a server code
// equal to `quiet_code`.
int EventResult(const rpc::Controller& cntl, const ::store::ChunkIOResponse& response,
                const ChunkEventTexts& texts, const uint64_t* log_chunk_id = nullptr,
                int32_t quiet_code = 0) {
    // The transport is checked first, because after a failed call the response holds no server
    // answer to read.
    if (cntl.Failed()) {
        if (log_chunk_id != nullptr) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << texts.transport << cntl.ErrorText() << " chunk_id=" << *log_chunk_id;
        } else {
            CHANNEL_LOG(chunkclient_logger, warning) << texts.transport << cntl.ErrorText();
        }
        return kConnectFail;
    }
    // Callers get the server's code negated: an r of 7 is returned as -7, and 0 stays 0.
    const int result = ServerResult(response.r());
    // The quiet code is compared with the server's own positive code, not with the negated result.
    // With a quiet code of 7, an r of 7 logs nothing but is still returned as -7. A quiet code of
    // 0 silences nothing.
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

void HandleAioDelete(rpc::Controller* cntl, ::store::ChunkIOResponse* response,
                     const DeleteChunkCallback& callback, SingleChunkDeleteRequest* request,
                     void* arg) {
    ASSERTION(request != nullptr);
    const int result = EventResult(*cntl, *response, kAioDeleteTexts);
    // Any answer, even a refusal, brings the server's map version. After a transport failure the
    // record keeps the version it had.
    if (!cntl->Failed()) {
        request->rsp_cdmap_ver = response->cdmap_ver();
    }
    // The callback comes after the record is complete and before the frees. The record is not
    // touched afterwards, so the callback may be its last use.
    callback(result, request, arg);
    delete cntl;
    delete response;
}

void HandleAioSeal(rpc::Controller* cntl, ::store::ChunkIOResponse* response,
                   const SealChunkCallback& callback, SingleChunkSealRequest* request, void* arg) {
    ASSERTION(request != nullptr);
    // The record's chunk id is passed by pointer, which makes both warnings end with it.
    const int result = EventResult(*cntl, *response, kAioSealTexts, &request->chunk_id);
    if (!cntl->Failed()) {
        request->rsp_cdmap_ver = response->cdmap_ver();
        // This tests the server's own code, as `result` is already negated. An already sealed
        // chunk still reports its error to the callback, but the record also gets the length the
        // chunk was sealed at.
        if (response->r() == error::kChunkServerSealAlreadySealed) {
            // A seal_len of 0 means the caller expected no particular length, so nothing can
            // disagree. If 4096 was expected and the reply says 8192, the warning is logged and
            // seal_len becomes 8192.
            if (request->seal_len != 0 && request->seal_len != response->data_length()) {
                CHANNEL_LOG(chunkclient_logger, warning)
                    << "chunk id=" << request->chunk_id
                    << " is already sealed, sealed len=" << response->data_length()
                    << ", expect seal len=" << request->seal_len;
            }
            // Must follow the comparison above, because it overwrites the expected length.
            request->seal_len = response->data_length();
        } else if (result == 0) {
            // On any other server error seal_len stays as the caller set it.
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
        // chunk_info is filled only on success. When the chunk does not exist, the callback gets
        // the negative code and chunk_info as it was before the call.
        if (result == 0) {
            request->chunk_info.chunk_id = request->chunk_id;
            // The length of a queried chunk comes from the reply's lc part, whereas the seal
            // handler reads data_length.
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
    // The map version goes to the callback as an argument, not in a record, because this handler
    // frees its record below. After a transport failure 0 is passed instead.
    callback(result, cntl->Failed() ? 0 : response->cdmap_ver(), arg);
    delete cntl;
    delete response;
    // It is freed last, since the callback has returned by now; the caller must not use the event
    // record once the callback has run.
    delete chunkrequest;
}

}  // namespace

// The shared body of the blocking forms: builds the request, waits for the reply on the calling
// thread and writes the map version into the event record. `response` is the caller's, so that
// QueryChunk can read more from it.
int ChunkServerClientImpl::CallEvent(CSChannel* channel, SingleChunkEventRequest* chunkrequest,
                                     const ChunkEventTexts& texts,
                                     ::store::ChunkIOResponse* response, bool* answered) {
    // Returns without writing *answered, so a caller that passes it must set it beforehand.
    if (channel == nullptr) {
        return kConnectFail;
    }
    ::store::ChunkIORequest request;
    CreateOPRequest(&request, chunkrequest);
    rpc::Controller cntl;
    cntl.set_log_id(NextLogId());
    // The null closure makes the call block until it has ended, which is why the controller and
    // the request can live on the stack.
    channel->stub->DealChunkIORequest(&cntl, &request, response, nullptr);
    const int result = EventResult(cntl, *response, texts);
    if (!cntl.Failed()) {
        chunkrequest->rsp_cdmap_ver = response->cdmap_ver();
    }
    // `answered` separates a server's refusal from no answer at all, which the result alone does
    // not spell out. Only QueryChunk asks for it.
    if (answered != nullptr) {
        *answered = !cntl.Failed();
    }
    return result;
}

// The shared body of the asynchronous forms. A return of 0 means the outcome will come through the
// handler; a nonzero return means the call was never issued and the callback will not run.
template <typename Handler, typename Callback, typename Record>
int ChunkServerClientImpl::IssueEvent(CSChannel* channel,
                                      const SingleChunkEventRequest& chunkrequest, Handler handler,
                                      Callback callback, Record* record, void* arg) {
    if (channel == nullptr) {
        return kConnectFail;
    }
    ::store::ChunkIORequest message;
    // The event record is only read here to build the message. What the closure is bound to is
    // `record`, which must live until the handler has run.
    CreateOPRequest(&message, &chunkrequest);
    // Events pass a null latency recorder and a start of 0, where the chunk data senders pass
    // their own.
    SendAsync(channel, message, new rpc::Controller, nullptr, 0, handler, std::move(callback),
              record, arg);
    return 0;
}

int ChunkServerClientImpl::DeleteChunk(SingleChunkEventRequest* chunkrequest) {
    ASSERTION(chunkrequest != nullptr);
    ASSERTION(chunkrequest->GetOp() == Chunk_Delete);
    ::store::ChunkIOResponse response;
    // The disk id picks the channel. If none can be had, the null goes on to CallEvent, which
    // turns it into the connect failure.
    return CallEvent(
        GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk_address.disk_id)),
        chunkrequest, kDeleteTexts, &response);
}

// The caller learns the result and, through the event record, the map version. The sealed length
// in the reply is not handed on; the asynchronous form puts it in its record.
int ChunkServerClientImpl::SealChunk(SingleChunkEventRequest* chunkrequest) {
    ASSERTION(chunkrequest != nullptr);
    ASSERTION(chunkrequest->GetOp() == Chunk_Seal);
    ::store::ChunkIOResponse response;
    return CallEvent(
        GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk_address.disk_id)),
        chunkrequest, kSealTexts, &response);
}

// Unlike the asynchronous query, this one also logs a warning when the chunk does not exist, as
// CallEvent gives EventResult no quiet code.
int ChunkServerClientImpl::QueryChunk(SingleChunkEventRequest* chunkrequest, ChunkInfo* info) {
    ASSERTION(chunkrequest != nullptr);
    ASSERTION(chunkrequest->GetOp() == Chunk_Query);
    ::store::ChunkIOResponse response;
    // Must start as false, because CallEvent leaves it alone when there is no channel.
    bool answered = false;
    const int result =
        CallEvent(GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk_address.disk_id)),
                  chunkrequest, kQueryTexts, &response, &answered);
    // `info` is untouched without an answer, gets only the chunk id when the server refuses, and
    // gets the length and sealed flag as well on success.
    if (answered) {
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
    CSChannel* channel = nullptr;  // stays null when the channel cannot be made
    // The channel is made from the address in the record, not looked up by disk id as in the other
    // events. A failure shows only as the null pointer that CallEvent checks.
    CreateChannel(chunkrequest->disk_address.addr, &channel);
    ::store::ChunkIOResponse response;
    return CallEvent(channel, chunkrequest, kSetAttrTexts, &response);
}

// Two records take part: `chunkrequest` gives the disk and the message, while `request` receives
// the reply's fields and is passed to the callback. `request` must therefore outlive the call.
int ChunkServerClientImpl::AioDeleteChunk(SingleChunkDeleteRequest* request,
                                          SingleChunkEventRequest* chunkrequest,
                                          DeleteChunkCallback callback, void* arg) {
    ASSERTION(chunkrequest != nullptr);
    ASSERTION(chunkrequest->GetOp() == Chunk_Delete);
    return IssueEvent(
        GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk_address.disk_id)),
        *chunkrequest, &HandleAioDelete, std::move(callback), request, arg);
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
    return IssueEvent(
        GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk_address.disk_id)),
        *chunkrequest, &HandleAioSeal, std::move(callback), request, arg);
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
    // HandleAioQuery gets `request`, not `chunkrequest`, so the answer lands in the caller's query
    // record.
    return IssueEvent(
        GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk_address.disk_id)),
        *chunkrequest, &HandleAioQuery, std::move(callback), request, arg);
}

// Takes over `chunkrequest` whatever the outcome: the handler frees it after the callback, or this
// function does when the call could not be issued. The caller must not free or reuse it in either
// case.
int ChunkServerClientImpl::AioSetChunkAttr(SingleChunkEventRequest* chunkrequest,
                                           const std::map<std::string, std::string>& /*attrs*/,
                                           SetChunkAttrCallback callback, void* arg) {
    ASSERTION(chunkrequest != nullptr);
    ASSERTION(chunkrequest->GetOp() == Chunk_Attr);
    CSChannel* channel = nullptr;  // stays null when the channel cannot be made
    CreateChannel(chunkrequest->disk_address.addr, &channel);
    // The event record serves both as the source of the message and as the record bound to the
    // handler. Once this returns 0 the completion may already have freed it on another thread, so
    // it must not be read below.
    const int issued =
        IssueEvent(channel, *chunkrequest, &HandleAioAttr, std::move(callback), chunkrequest, arg);
    // No handler will run in this case, so the record has to be freed here or it would leak.
    if (issued != 0) {
        delete chunkrequest;
    }
    return issued;
}

}  // namespace zumet::vorn::store::cc
