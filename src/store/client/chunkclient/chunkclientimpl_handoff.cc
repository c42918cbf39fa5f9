// Hand-off of RPC completions to the owning thread: the Receive* entries (any thread, while the
// engine lives) and the completion functions handed to the chunk master and chunk server clients
// (any thread, also after the engine is gone). Both only wrap the answer with its handler into a
// task and push it; reads, sparse reads and appends go to the I/O queue, everything else to the
// management queue.
#include "store/client/chunkclient/chunkclientimpl.h"

namespace zumet::vorn::store::cc {

namespace {

// Each completion below names the lane that its Receive* counterpart reaches: kIO stands beside
// SubmitAsyncJob and kManage beside SubmitAsyncManageJob. Keep the pairs in step when adding one,
// or the same handler would run from different queues depending on how its answer came in.
constexpr auto kIO = CompletionHandoff::Lane::kIO;
constexpr auto kManage = CompletionHandoff::Lane::kManage;

}  // namespace

// Builds the closure handed to an RPC client. Handler and lane are template arguments, so the
// closure stores just the hand-off reference and the engine pointer. The generic parameter list
// takes its types from the callback type it is converted to, so this fits handlers that take the
// callback's arguments unchanged and in the same order. Since the return type is deduced, the
// definition has to stay above its uses.
template <auto kHandler, CompletionHandoff::Lane kLane>
auto ChunkClientImpl::Completion() {
    // The engine pointer is only dereferenced by the task, on the owning thread, and tasks run
    // only while the engine lives.
    return [ref = CompletionRef(handoff_), engine = this](auto... args) {
        // The push goes through the captured reference and not through SubmitAsync*, which would
        // be a call on an engine that may be gone. Arguments arrive by value and are moved into
        // the task, so nothing refers back to the calling client's stack.
        ref.Push(kLane, new HandlerTask<kHandler>(engine, std::move(args)...));
    };
}

// ---- Entries ----

void ChunkClientImpl::ReceiveListPoolsInfoResponse(int result, ::store::PoolListResponse* response,
                                                   void* arg) {
    // A Receive* entry pushes through a member of the engine, which is why it needs a living
    // engine where a completion function does not. Response and arg are passed on as bare
    // pointers; nothing here copies or frees what they point to.
    SubmitAsyncManageJob(new HandlerTask<&ChunkClientImpl::HandleListPoolsInfoResponse>(
        this, result, response, arg));
}

void ChunkClientImpl::ReceiveGetPoolsCapResponse(int result,
                                                 ::store::PoolCapacityResponse* response,
                                                 void* arg) {
    SubmitAsyncManageJob(
        new HandlerTask<&ChunkClientImpl::HandleGetPoolsCapResponse>(this, result, response, arg));
}

void ChunkClientImpl::ReceiveGetClusterInfoResponse(int result,
                                                    ::store::ClusterInfoResponse* response,
                                                    void* arg) {
    SubmitAsyncManageJob(new HandlerTask<&ChunkClientImpl::HandleGetClusterInfoResponse>(
        this, result, response, arg));
}

void ChunkClientImpl::ReceiveOpenPoolResponse(int result,
                                              ::store::ChunkDistributionMapResponse* response,
                                              void* arg) {
    // Takes the same response type as ReceiveGetCDMAPResponse, so the handler named here is all
    // that separates an answer for opening a pool from one for refreshing its map.
    SubmitAsyncManageJob(
        new HandlerTask<&ChunkClientImpl::HandleOpenPoolResponse>(this, result, response, arg));
}

void ChunkClientImpl::ReceiveAskMasterResponse(::store::AskChunkMasterResponse* response,
                                               std::string address) {
    // This answer has no result code and no arg. The address is a by-value string moved into the
    // task, so it stays valid after the caller's own string is gone.
    SubmitAsyncManageJob(new HandlerTask<&ChunkClientImpl::HandleAskMasterResponse>(
        this, response, std::move(address)));
}

void ChunkClientImpl::ReceiveGetCDMAPResponse(int result,
                                              ::store::ChunkDistributionMapResponse* response,
                                              void* arg) {
    SubmitAsyncManageJob(
        new HandlerTask<&ChunkClientImpl::HandleGetCDMAPResponse>(this, result, response, arg));
}

void ChunkClientImpl::ReceiveAllocChunkResponse(int result, ::store::ChunkAllocResponse* response,
                                                void* arg) {
    SubmitAsyncManageJob(
        new HandlerTask<&ChunkClientImpl::HandleAllocChunkResponse>(this, result, response, arg));
}

// Delete, query and seal answers bring back the single-chunk request instead of a response
// message, so the handler gets the outcome from the result code and that request.
void ChunkClientImpl::ReceiveDeleteChunkResponse(int result, SingleChunkDeleteRequest* request,
                                                 void* arg) {
    SubmitAsyncManageJob(
        new HandlerTask<&ChunkClientImpl::HandleDeleteChunkResponse>(this, result, request, arg));
}

void ChunkClientImpl::ReceiveQueryChunkResponse(int result, SingleChunkQueryRequest* request,
                                                void* arg) {
    SubmitAsyncManageJob(
        new HandlerTask<&ChunkClientImpl::HandleQueryChunkResponse>(this, result, request, arg));
}

void ChunkClientImpl::ReceiveSealChunkResponse(int result, SingleChunkSealRequest* request,
                                               void* arg) {
    SubmitAsyncManageJob(
        new HandlerTask<&ChunkClientImpl::HandleSealChunkResponse>(this, result, request, arg));
}

void ChunkClientImpl::ReceiveReadChunkResponse(int result, SingleChunkIORequest* request,
                                               void* arg) {
    // Read answers take SubmitAsyncJob, the I/O queue, so they do not line up behind management
    // work such as map updates.
    SubmitAsyncJob(
        new HandlerTask<&ChunkClientImpl::HandleReadChunkResponse>(this, result, request, arg));
}

void ChunkClientImpl::ReceiveSparseReadChunkResponse(int result, SparseChunkIORequest* request,
                                                     void* arg) {
    SubmitAsyncJob(new HandlerTask<&ChunkClientImpl::HandleSparseReadChunkResponse>(this, result,
                                                                                    request, arg));
}

// Unlike the EC form below there is no arg, so the handler has just the result and the request to
// work from.
void ChunkClientImpl::ReceiveReplicaAppendReply(int result, ReplicaChunkIORequest* request) {
    SubmitAsyncJob(
        new HandlerTask<&ChunkClientImpl::HandleReplicaAppendReply>(this, result, request));
}

void ChunkClientImpl::ReceiveECAppendReply(int result, SingleChunkIORequest* request, void* arg) {
    SubmitAsyncJob(
        new HandlerTask<&ChunkClientImpl::HandleECAppendReply>(this, result, request, arg));
}

void ChunkClientImpl::ReceiveAppendChunkResponse(int result, ReplicaChunkIORequest* request,
                                                 rpc::Controller* cntl,
                                                 ::store::ChunkIOResponse* response) {
    // The clock is read here, on the receiving thread, and the stamp travels with the task. Read
    // inside the handler it would also include the time spent in the queue: an answer arriving at
    // 1000 ns and handled at 5000 ns carries 1000, which leaves the 4000 ns wait measurable. The
    // clock must therefore be callable from any thread.
    SubmitAsyncJob(new HandlerTask<&ChunkClientImpl::HandleAppendChunkResponse>(
        this, result, request, cntl, response, clock_()));
}

void ChunkClientImpl::ReceiveAppendECChunkResponse(int result, rpc::Controller* cntl,
                                                   SingleChunkIORequest* request,
                                                   ::store::ChunkIOResponse* response, void* arg) {
    // The entry receives cntl before request, while the handler takes request before cntl; the
    // task is built in the handler's order, with arg and then the arrival time at the end.
    SubmitAsyncJob(new HandlerTask<&ChunkClientImpl::HandleAppendECChunkResponse>(
        this, result, request, cntl, response, arg, clock_()));
}

// ---- Completion functions ----

AskChunkMasterCallback ChunkClientImpl::AskMasterCompletion() {
    // The callback passes a response and an address, matching HandleAskMasterResponse, so the
    // generic form fits; the address string is moved from the closure's parameter into the task.
    return Completion<&ChunkClientImpl::HandleAskMasterResponse, kManage>();
}

ListPoolsInfoCallback ChunkClientImpl::ListPoolsInfoCompletion() {
    return Completion<&ChunkClientImpl::HandleListPoolsInfoResponse, kManage>();
}

GetPoolsCapCallback ChunkClientImpl::GetPoolsCapCompletion() {
    return Completion<&ChunkClientImpl::HandleGetPoolsCapResponse, kManage>();
}

GetClusterInfoCallback ChunkClientImpl::GetClusterInfoCompletion() {
    return Completion<&ChunkClientImpl::HandleGetClusterInfoResponse, kManage>();
}

// Shares its callback type with GetCDMAPCompletion, so the compiler would accept one in place of
// the other. The wrong choice would send the answer to the other handler.
GetCDMAPCallback ChunkClientImpl::OpenPoolCompletion() {
    return Completion<&ChunkClientImpl::HandleOpenPoolResponse, kManage>();
}

GetCDMAPCallback ChunkClientImpl::GetCDMAPCompletion() {
    return Completion<&ChunkClientImpl::HandleGetCDMAPResponse, kManage>();
}

AllocChunkCallback ChunkClientImpl::AllocChunkCompletion() {
    return Completion<&ChunkClientImpl::HandleAllocChunkResponse, kManage>();
}

DeleteChunkCallback ChunkClientImpl::DeleteChunkCompletion() {
    return Completion<&ChunkClientImpl::HandleDeleteChunkResponse, kManage>();
}

QueryChunkCallback ChunkClientImpl::QueryChunkCompletion() {
    return Completion<&ChunkClientImpl::HandleQueryChunkResponse, kManage>();
}

SealChunkCallback ChunkClientImpl::SealChunkCompletion() {
    return Completion<&ChunkClientImpl::HandleSealChunkResponse, kManage>();
}

// Uses the I/O lane, as ReceiveReadChunkResponse does, so a read completes through the same queue
// whichever way its answer arrives.
ReadChunkCallback ChunkClientImpl::ReadChunkCompletion() {
    return Completion<&ChunkClientImpl::HandleReadChunkResponse, kIO>();
}

SparseReadChunkCallback ChunkClientImpl::SparseReadChunkCompletion() {
    return Completion<&ChunkClientImpl::HandleSparseReadChunkResponse, kIO>();
}

// Written out instead of using Completion because the handler needs an arrival time that the
// callback does not supply. The clock is copied into the closure: reading clock_ through the
// engine would touch a member of an object that may no longer exist when the client calls back.
AppendChunkCallback ChunkClientImpl::AppendChunkCompletion() {
    return [ref = CompletionRef(handoff_), engine = this, clock = clock_](
               int result, ReplicaChunkIORequest* request, rpc::Controller* cntl,
               ::store::ChunkIOResponse* response) {
        // clock() is evaluated while the task is being built, before the push, so the stamp leaves
        // out the queue wait just as in ReceiveAppendChunkResponse.
        ref.Push(kIO, new HandlerTask<&ChunkClientImpl::HandleAppendChunkResponse>(
                          engine, result, request, cntl, response, clock()));
    };
}

// Needs its own closure for two reasons: the arrival time has to be added, and the callback's
// cntl, request order has to be turned into the handler's request, cntl order. The clock is
// captured by copy for the same lifetime reason as in AppendChunkCompletion.
AppendECChunkCallback ChunkClientImpl::AppendECChunkCompletion() {
    return [ref = CompletionRef(handoff_), engine = this, clock = clock_](
               int result, rpc::Controller* cntl, SingleChunkIORequest* request,
               ::store::ChunkIOResponse* response, void* arg) {
        ref.Push(kIO, new HandlerTask<&ChunkClientImpl::HandleAppendECChunkResponse>(
                          engine, result, request, cntl, response, arg, clock()));
    };
}

}  // namespace zumet::vorn::store::cc
