/*
 * Connects the merix client to the chunk store: CreateInstance makes a proxy, Init gives it a
 * ChunkClient of its own, and the remaining calls are handed to that client with their arguments
 * and return codes unchanged. Init must run before any forwarded call, because those calls use
 * chunk_client_ without testing it for null. GlobalInit and GlobalFinit act on the ChunkClient
 * class as a whole and need no proxy.
 */
#include "merix/client/cc_wrapper/chunk_client_proxy.h"

#include <exception>
#include <utility>

#include "common/error_code.h"
#include "merix/client/client_configs.h"
#include "store/client/chunkclient/own_protocol_network.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {

// The base has no chunk client to start, so its own Init answers with an error code; the working
// one is ChunkClientProxy::Init.
int ChunkClientWrapper::Init() {
    return error::kMdsOpIsNotSupportIlleagalParameter;
}

// The caller owns the returned object, which holds no chunk client until its Init has run.
ChunkClientWrapper* ChunkClientWrapper::CreateInstance() {
    return new ChunkClientProxy();
}

// Turns an exception into a return code, so callers need to check only the int. Whatever
// std::exception arrives becomes kReadConfigFailed, with its text kept in the log alone; a thrown
// type outside that family still passes out.
int ChunkClientWrapper::GlobalInit(uint32_t count) {
    try {
        return store::cc::ChunkClient::GlobalInit(count);
    } catch (const std::exception& e) {
        CHANNEL_LOG(merixclient_logger, error)
            << "The chunk client cannot start: its configuration was refused: " << e.what();
        return error::kReadConfigFailed;
    }
}

void ChunkClientWrapper::GlobalFinit() {
    store::cc::ChunkClient::GlobalFinit();
}

// Builds the client in a local handle first, so a constructor that throws leaves the previous
// chunk_client_ in place.
int ChunkClientProxy::Init() {
    std::unique_ptr<store::cc::ChunkClient> handle;
    // The option is read at each Init, so a later change to it does not affect a proxy already
    // started.
    if (ClientConfigs::GetInstance()->options->merixclient_use_rdma) {
        const uint32_t sub_queue = store::cc::OwnProtocolNetwork::Get()->GetTlsSubQueueId();
        // Overload resolution goes by type: this argument is an int and the one in the other
        // branch a bool, so keep them distinct when editing, or an id of 1 could be confused with
        // true.
        handle = std::make_unique<store::cc::ChunkClient>(static_cast<int>(sub_queue));
        CHANNEL_LOG(merixclient_logger, info) << "merixclient use rdma, sub_queue_id=" << sub_queue;
    } else {
        handle = std::make_unique<store::cc::ChunkClient>(true);
        CHANNEL_LOG(merixclient_logger, info) << "merixclient use brpc";
    }
    // A repeated Init destroys the earlier client here. The new one is stored before its own Init
    // reports, so after a failure the proxy still holds it until Finit or another Init.
    chunk_client_ = std::move(handle);
    return chunk_client_->Init();
}

void ChunkClientProxy::ProcessCompletion(uint32_t max) {
    chunk_client_->ProcessCompletion(max);
}

// Destroys the client; a second call, or one without Init, does nothing. Forwarded calls are
// invalid afterwards until Init runs again.
void ChunkClientProxy::Finit() {
    chunk_client_.reset();
}

// In this group the answer comes back through the out pointers and the int is the chunk client's
// own code, not translated into another set.
int ChunkClientProxy::ListPoolsInfo(std::vector<store::cc::PoolInfo>* pools) {
    return chunk_client_->ListPoolsInfo(pools);
}
int ChunkClientProxy::GetCapicityInfo(const std::vector<uint32_t>& pool_ids,
                                      store::cc::CapicityInfo* info) {
    return chunk_client_->GetCapicityInfo(pool_ids, info);
}
int ChunkClientProxy::OpenPool(uint64_t pool_id, store::cc::PoolInfo* info) {
    return chunk_client_->OpenPool(pool_id, info);
}
int ChunkClientProxy::AllocChunk(uint64_t pool_id, uint32_t count,
                                 std::vector<uint64_t>* chunk_ids) {
    return chunk_client_->AllocChunk(pool_id, count, chunk_ids);
}
int ChunkClientProxy::DeleteChunk(uint64_t chunk_id) {
    return chunk_client_->DeleteChunk(chunk_id);
}
int ChunkClientProxy::SealChunk(uint64_t chunk_id, uint32_t length) {
    return chunk_client_->SealChunk(chunk_id, length);
}
int ChunkClientProxy::QueryChunk(uint64_t chunk_id, store::cc::ChunkInfo* info) {
    return chunk_client_->QueryChunk(chunk_id, info);
}
// The map arrives by value and is moved onward, which saves a second copy of its strings.
int ChunkClientProxy::SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) {
    return chunk_client_->SetChunkAttr(chunk_id, std::move(attrs));
}
int ChunkClientProxy::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                                common::IOSlice* data, common::IOSlice* meta) {
    return chunk_client_->ReadChunk(chunk_id, offset, length, meta_only, data, meta);
}
int ChunkClientProxy::AppendChunk(uint64_t chunk_id, const common::IOSlice& data,
                                  const common::IOSlice& meta, uint32_t* chunk_length) {
    return chunk_client_->AppendChunk(chunk_id, data, meta, chunk_length);
}

// The Aio calls pass the bare ctx pointer on; the proxy neither keeps nor frees it, so its
// lifetime is a matter between the caller and the chunk client.
int ChunkClientProxy::AioListPoolsInfo(store::cc::AioListPoolsInfoContext* ctx) {
    return chunk_client_->AioListPoolsInfo(ctx);
}
int ChunkClientProxy::AioAllocChunk(store::cc::AioAllocChunkContext* ctx) {
    return chunk_client_->AioAllocChunk(ctx);
}
int ChunkClientProxy::AioOpenPool(store::cc::AioOpenPoolContext* ctx) {
    return chunk_client_->AioOpenPool(ctx);
}
int ChunkClientProxy::AioGetPoolsCap(store::cc::AioGetPoolsCapContext* ctx) {
    return chunk_client_->AioGetPoolsCap(ctx);
}
int ChunkClientProxy::AioDeleteChunk(store::cc::AioDeleteChunkContext* ctx) {
    return chunk_client_->AioDeleteChunk(ctx);
}
int ChunkClientProxy::AioSealChunk(store::cc::AioSealChunkContext* ctx) {
    return chunk_client_->AioSealChunk(ctx);
}
int ChunkClientProxy::AioQueryChunk(store::cc::AioQueryChunkContext* ctx) {
    return chunk_client_->AioQueryChunk(ctx);
}
int ChunkClientProxy::AioSetChunkAttr(store::cc::AioSetChunkAttrContext* ctx) {
    return chunk_client_->AioSetChunkAttr(ctx);
}
int ChunkClientProxy::AioReadChunk(store::cc::AioReadChunkContext* ctx) {
    return chunk_client_->AioReadChunk(ctx);
}
int ChunkClientProxy::AioBatchReadChunk(store::cc::AioBatchReadChunkContext* ctx) {
    return chunk_client_->AioBatchReadChunk(ctx);
}
int ChunkClientProxy::AioAppendChunk(store::cc::AioAppendChunkContext* ctx) {
    return chunk_client_->AioAppendChunk(ctx);
}
int ChunkClientProxy::AioSparseReadChunk(store::cc::AioSparseReadChunkContext* ctx) {
    return chunk_client_->AioSparseReadChunk(ctx);
}

// The latency getters ask the current client, so a new Init changes the source of the figures; no
// unit is converted here.
uint64_t ChunkClientProxy::GetSendAppendReqLat() {
    return chunk_client_->GetSendAppendReqLat();
}
uint64_t ChunkClientProxy::GetSendReadReqLat() {
    return chunk_client_->GetSendReadReqLat();
}
uint64_t ChunkClientProxy::GetWaitinCompleteQueueLat() {
    return chunk_client_->GetWaitinCompleteQueueLat();
}
uint64_t ChunkClientProxy::GetCreateAppendReqLat() {
    return chunk_client_->GetCreateAppendReqLat();
}
uint64_t ChunkClientProxy::GetCreateReadReqLat() {
    return chunk_client_->GetCreateReadReqLat();
}

}  // namespace zumet::vorn::merix::client
