// The ChunkClient handle: creates the engine on its owning thread and forwards every operation.
#include "store/client/chunkclient/libchunkclient.h"

#include "common/error_code.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/own_protocol_network.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

// The service type of chunk I/O in the own protocol.
constexpr uint8_t kChunkIOServiceType = 1;

}  // namespace

// Error constants are positive and results carry them negated, so a code passed without its minus
// sign gives false.
bool IsNoNeedToRetry(int code) {
    return code == -error::kChunkClientPoolIsNotOpened;
}

ChunkClient::ChunkClient() = default;
// The argument's type picks the constructor: true selects this one, while a literal 1 selects the
// sub-queue one. An unsigned argument is ambiguous between the two and does not compile.
ChunkClient::ChunkClient(bool use_brpc) : use_brpc_(use_brpc) {}
// A negative id wraps in the unsigned field, and Init casts it back to int before handing it to
// the engine.
ChunkClient::ChunkClient(int subqueue_id) : subqueue_id_(static_cast<uint32_t>(subqueue_id)) {}
// Defined here and not in the header because unique_ptr needs the complete ChunkClientImpl to
// delete it, and the header only declares that class.
ChunkClient::~ChunkClient() = default;

// Runs in three steps: build the engine, give the calling thread its network context unless the
// process uses RPC, then start the engine. A failure in the second step returns before the engine
// is started.
int ChunkClient::Init() {
    ChunkClientOptions* options = ChunkClientOptions::GetInstance();
    // Assigned before anything can fail, so impl() is not null even after Init has returned an
    // error. RPC is chosen if either the process options or this handle ask for it.
    impl_ = std::make_unique<ChunkClientImpl>(options->cm_addr_list, static_cast<int>(subqueue_id_),
                                              options->use_brpc || use_brpc_);
    // Only the process option counts here: a handle that asked for RPC by itself still gets a
    // network context on its thread.
    if (!options->use_brpc) {
        OwnProtocolNetwork* network = OwnProtocolNetwork::Get();
        // The sub-queue comes from the network layer's own value for the thread; subqueue_id_ goes
        // to the engine only.
        const common::Error error = network->ThreadLocalInit(
            static_cast<uint16_t>(network->GetTlsSubQueueId()), {kChunkIOServiceType});
        // Whatever the network layer reports becomes one code for the caller, and the detail
        // survives only in the log.
        if (error.Code() != 0) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << " NetWork ThreadLocalInit failed r=" << error;
            return -error::kChunkClientConnectFail;
        }
        CHANNEL_LOG(chunkclient_logger, info) << " NetWork ThreadLocalInit success";
    }
    return impl_->Init(options);
}

// Like the other forwarding methods below, this dereferences impl_ unchecked, and impl_ is null
// until Init has run.
uint32_t ChunkClient::ProcessCompletion(uint32_t n) {
    return impl_->ProcessCompletion(n);
}

int ChunkClient::ListPoolsInfo(std::vector<PoolInfo>* pools) {
    return impl_->ListPoolsInfo(pools);
}
int ChunkClient::GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info) {
    return impl_->GetCapicityInfo(pool_ids, info);
}
int ChunkClient::OpenPool(uint64_t pool_id, PoolInfo* info) {
    return impl_->OpenPool(pool_id, info);
}
int ChunkClient::AioListPoolsInfo(AioListPoolsInfoContext* ctx) {
    return impl_->AioListPoolsInfo(ctx);
}
int ChunkClient::AioOpenPool(AioOpenPoolContext* ctx) {
    return impl_->AioOpenPool(ctx);
}
int ChunkClient::AioGetPoolsCap(AioGetPoolsCapContext* ctx) {
    return impl_->AioGetPoolsCap(ctx);
}
int ChunkClient::AioGetClusterInfo(AioGetClusterInfoContext* ctx) {
    return impl_->AioGetClusterInfo(ctx);
}

int ChunkClient::AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) {
    return impl_->AllocChunk(pool_id, count, chunk_ids);
}
int ChunkClient::DeleteChunk(uint64_t chunk_id) {
    return impl_->DeleteChunk(chunk_id);
}
int ChunkClient::SealChunk(uint64_t chunk_id, uint32_t length) {
    return impl_->SealChunk(chunk_id, length);
}
int ChunkClient::QueryChunk(uint64_t chunk_id, ChunkInfo* info) {
    return impl_->QueryChunk(chunk_id, info);
}
int ChunkClient::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                           common::IOSlice* data, common::IOSlice* meta) {
    return impl_->ReadChunk(chunk_id, offset, length, meta_only, data, meta);
}
int ChunkClient::AppendChunk(uint64_t chunk_id, const common::IOSlice& data,
                             const common::IOSlice& meta, uint32_t* chunk_length) {
    return impl_->AppendChunk(chunk_id, data, meta, chunk_length);
}
// The map is taken by value and moved on, so a caller that passes a temporary or uses std::move
// avoids a copy.
int ChunkClient::SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) {
    return impl_->SetChunkAttr(chunk_id, std::move(attrs));
}

int ChunkClient::AioAllocChunk(AioAllocChunkContext* ctx) {
    return impl_->AioAllocChunk(ctx);
}
// Batch deletes call the engine's AioDeleteChunk directly, so anything added to this wrapper would
// not apply to their elements. The same holds for AioReadChunk and batch reads.
int ChunkClient::AioDeleteChunk(AioDeleteChunkContext* ctx) {
    return impl_->AioDeleteChunk(ctx);
}
int ChunkClient::AioSealChunk(AioSealChunkContext* ctx) {
    return impl_->AioSealChunk(ctx);
}
int ChunkClient::AioQueryChunk(AioQueryChunkContext* ctx) {
    return impl_->AioQueryChunk(ctx);
}
int ChunkClient::AioSetChunkAttr(AioSetChunkAttrContext* ctx) {
    return impl_->AioSetChunkAttr(ctx);
}
int ChunkClient::AioReadChunk(AioReadChunkContext* ctx) {
    return impl_->AioReadChunk(ctx);
}
int ChunkClient::AioAppendChunk(AioAppendChunkContext* ctx) {
    return impl_->AioAppendChunk(ctx);
}
int ChunkClient::AioSparseReadChunk(AioSparseReadChunkContext* ctx) {
    return impl_->AioSparseReadChunk(ctx);
}

// Width and error code share the signed result, so test for a negative value before using it as an
// unsigned size.
int32_t ChunkClient::GetStripeSizeByChunkId(uint64_t chunk_id) {
    return impl_->GetStripeSizeByChunkId(chunk_id);
}

// The handle keeps no samples of its own; this getter and those after it ask the engine on each
// call.
uint64_t ChunkClient::GetSendAppendReqLat() {
    return impl_->GetSendAppendReqLat();
}
uint64_t ChunkClient::GetSendReadReqLat() {
    return impl_->GetSendReadReqLat();
}
uint64_t ChunkClient::GetWaitinCompleteQueueLat() {
    return impl_->GetWaitinCompleteQueueLat();
}
uint64_t ChunkClient::GetCreateAppendReqLat() {
    return impl_->GetCreateAppendReqLat();
}
uint64_t ChunkClient::GetCreateReadReqLat() {
    return impl_->GetCreateReadReqLat();
}
uint64_t ChunkClient::GetEncodeLat() {
    return impl_->GetEncodeLat();
}
uint64_t ChunkClient::GetDecodeLat() {
    return impl_->GetDecodeLat();
}
uint64_t ChunkClient::GetECEncodeLat() {
    return impl_->GetECEncodeLat();
}
uint64_t ChunkClient::GetECDecodeLat() {
    return impl_->GetECDecodeLat();
}
uint64_t ChunkClient::GetNewReqLat() {
    return impl_->GetNewReqLat();
}
uint64_t ChunkClient::GetMaxShardAppendReplyLat() {
    return impl_->GetMaxShardAppendReplyLat();
}
uint64_t ChunkClient::GetMaxShardReadReplyLat() {
    return impl_->GetMaxShardReadReplyLat();
}
// The pointer is passed on unchecked, which leaves the null case to the engine.
void ChunkClient::GetChunkClientLatencies(ChunkClientLatencies* latencies) {
    impl_->GetChunkClientLatencies(latencies);
}

}  // namespace zumet::vorn::store::cc
