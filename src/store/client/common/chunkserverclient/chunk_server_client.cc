/*
 * Forwards chunk reads, appends and events to the one implementation object, adding a small layer
 * of its own around the events. Reads and appends pass straight through with their callback moved
 * along. An event call first packs its chunk id and disk address into an event record, which the
 * implementation uses to build the message; blocking calls then take the server's map version back
 * out of that record. Seals are checked for length before a record is made. Init must come before
 * the forwarding calls, since they use the implementation pointer without testing it, and Shutdown
 * clears that pointer.
 */
#include "store/client/common/chunkserverclient/chunk_server_client.h"

#include <limits>
#include <utility>

#include "common/error_code.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {
namespace {

// Error codes are positive constants and are returned negated. Init returns this value, and
// WithMapVersion compares call results with it.
constexpr int kConnectFail = -error::kChunkClientConnectFail;

// Fills the temporary event record of a call made with a chunk id and a disk address; every
// other field stays zero and both slices empty.
void FillEventRecord(SingleChunkEventRequest* record, ChunkOpType op, uint64_t chunk_id,
                     const LocalDiskAddress& disk_address, uint32_t data_length = 0,
                     uint32_t lc_shard_idx = 0) {
    // The two defaulted arguments matter to seals alone: data_length takes the seal length, and
    // lc_shard_idx is passed by AioSealChunk. The other events leave both at 0.
    record->op_ = op;
    record->chunk_id = chunk_id;
    record->disk_address = disk_address;
    record->data_length = data_length;
    record->lc_shard_idx = lc_shard_idx;
}

// The wire carries a seal length in 32 bits: a longer one is refused rather than cut.
bool SealLengthFits(uint64_t chunk_id, uint64_t seal_len) {
    // The limit itself is accepted: 4294967295 passes and 4294967296 is refused. Without this test
    // the later cast would turn 4294967296 into 0, and the chunk would be sealed at the wrong
    // length.
    if (seal_len <= std::numeric_limits<uint32_t>::max()) {
        return true;
    }
    CHANNEL_LOG(chunkclient_logger, warning)
        << "seal length does not fit 32 bits, refused: chunk_id=" << chunk_id
        << " seal_len=" << seal_len;
    return false;
}

// The result of a blocking event for the caller: *cdmap_ver takes the chunk server's map
// version from the record unless the call ended in -12308.
int WithMapVersion(int result, const SingleChunkEventRequest& record, uint64_t* cdmap_ver) {
    // After a connect failure nothing was sent, so the record holds no version from a server. A
    // caller holding version 7 keeps 7 in that case; after any other result, errors included, the
    // record's value replaces it.
    if (result != kConnectFail) {
        *cdmap_ver = record.rsp_cdmap_ver;
    }
    return result;
}

}  // namespace

// Builds a fresh implementation from the sub-queue, clock and factory given to the constructor. If
// its Init fails, impl_ stays set, so a later Shutdown still closes and deletes it.
int ChunkServerClient::Init(const ChunkClientOptions* options) {
    ASSERTION(options != nullptr);
    impl_ = std::make_unique<ChunkServerClientImpl>(sub_queue_, clock_, factory_);
    if (impl_->Init(options) != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunkclient_init:chunkserverclient init failed";
        return kConnectFail;
    }
    CHANNEL_LOG(chunkclient_logger, info) << "chunkclient_init:chunkserverclient init successful ";
    return 0;
}

int ChunkServerClient::Shutdown() {
    // A call before Init, or a second Shutdown, finds no implementation and just returns 0.
    if (impl_ != nullptr) {
        // The implementation's destructor would close the channels too, but reset() clears impl_
        // before it deletes the object. A completion handler that called back into this class at
        // that point would go through a null pointer, so the channels are closed while impl_ is
        // still set.
        impl_->CloseOwnProtocolChannels();
        impl_->Shutdown();
        impl_.reset();
    }
    return 0;
}

void ChunkServerClient::NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* response) {
    impl_->NotifyCDMapChanged(response);
}

void ChunkServerClient::GetControlLocalDiskAddr(const ShardInfoS& shard,
                                                LocalDiskAddress* out) const {
    impl_->GetControlLocalDiskAddr(shard, out);
}

void ChunkServerClient::GetDataLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* out) const {
    impl_->GetDataLocalDiskAddr(shard, out);
}

// The callback is taken by value and moved on, here and in the other calls that take one, so what
// it captured is not copied again at this step.
int ChunkServerClient::AioReadChunk(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                                    void* arg) {
    return impl_->AioReadChunk(iorequest, std::move(callback), arg);
}

int ChunkServerClient::AioReadChunkWithRDMA(SingleChunkIORequest* iorequest,
                                            ReadChunkCallback callback, void* arg) {
    return impl_->AioReadChunkWithRDMA(iorequest, std::move(callback), arg);
}

int ChunkServerClient::AioReadChunkWithBrpc(SingleChunkIORequest* iorequest,
                                            ReadChunkCallback callback, void* arg) {
    return impl_->AioReadChunkWithBrpc(iorequest, std::move(callback), arg);
}

int ChunkServerClient::AioSparseReadChunkWithBrpc(SparseChunkIORequest* iorequest,
                                                  SparseReadChunkCallback callback, void* arg) {
    return impl_->AioSparseReadChunkWithBrpc(iorequest, std::move(callback), arg);
}

int ChunkServerClient::SendReplicaAppendChunkRequest(ReplicaChunkIORequest* replica_req,
                                                     const common::IOSlice& data,
                                                     const common::IOSlice& meta,
                                                     const LocalDiskAddress& disk_address) {
    return impl_->SendReplicaAppendChunkRequest(replica_req, data, meta, disk_address);
}

int ChunkServerClient::SendECAppendChunkRequest(SingleChunkIORequest* ec_req, void* arg) {
    return impl_->SendECAppendChunkRequest(ec_req, arg);
}

int ChunkServerClient::SendReplicaAppendChunkRequestWithBrpc(ReplicaChunkIORequest* replica_req,
                                                             const common::IOSlice& data,
                                                             const common::IOSlice& meta,
                                                             const LocalDiskAddress& disk_address,
                                                             AppendChunkCallback callback) {
    return impl_->SendReplicaAppendChunkRequestWithBrpc(replica_req, data, meta, disk_address,
                                                        std::move(callback));
}

int ChunkServerClient::SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* ec_req,
                                                        AppendECChunkCallback callback, void* arg) {
    return impl_->SendECAppendChunkRequestWithBrpc(ec_req, std::move(callback), arg);
}

int ChunkServerClient::DeleteChunk(uint64_t chunk_id, const LocalDiskAddress& disk_address,
                                   uint64_t* cdmap_ver) {
    // The record can live on the stack because the call blocks: the result is in it before this
    // method returns.
    SingleChunkEventRequest record;
    FillEventRecord(&record, Chunk_Delete, chunk_id, disk_address);
    // The order in which the arguments are evaluated does not matter: the record goes in by
    // reference, and WithMapVersion reads it in its body, after the blocking call has ended.
    return WithMapVersion(impl_->DeleteChunk(&record), record, cdmap_ver);
}

int ChunkServerClient::AioDeleteChunk(SingleChunkDeleteRequest* request,
                                      DeleteChunkCallback callback, void* arg) {
    // This local record ends when the method returns, even though the request may still be under
    // way. The implementation can use its pointer only during the call and has to keep anything it
    // needs later elsewhere.
    SingleChunkEventRequest record;
    FillEventRecord(&record, Chunk_Delete, request->chunk_id, request->disk_address);
    return impl_->AioDeleteChunk(request, &record, std::move(callback), arg);
}

int ChunkServerClient::SealChunk(uint64_t chunk_id, uint64_t seal_len,
                                 const LocalDiskAddress& disk_address, uint64_t* cdmap_ver) {
    // A refused length returns before a record exists, so *cdmap_ver keeps the caller's value.
    if (!SealLengthFits(chunk_id, seal_len)) {
        return -error::kChunkClientWrongParameters;
    }
    SingleChunkEventRequest record;
    FillEventRecord(&record, Chunk_Seal, chunk_id, disk_address, static_cast<uint32_t>(seal_len));
    return WithMapVersion(impl_->SealChunk(&record), record, cdmap_ver);
}

int ChunkServerClient::AioSealChunk(SingleChunkSealRequest* request, SealChunkCallback callback,
                                    void* arg) {
    // On refusal the callback is dropped without being called; the negative return value is the
    // only notice the caller gets.
    if (!SealLengthFits(request->chunk_id, request->seal_len)) {
        return -error::kChunkClientWrongParameters;
    }
    SingleChunkEventRequest record;
    // The cast loses nothing after the check above. The logical chunk's shard index comes from the
    // request, while the blocking SealChunk has no such argument and sends 0.
    FillEventRecord(&record, Chunk_Seal, request->chunk_id, request->disk_address,
                    static_cast<uint32_t>(request->seal_len), request->lc_shard_idx);
    return impl_->AioSealChunk(request, &record, std::move(callback), arg);
}

int ChunkServerClient::QueryChunk(uint64_t chunk_id, const LocalDiskAddress& disk_address,
                                  uint64_t* cdmap_ver, ChunkInfo* info) {
    SingleChunkEventRequest record;
    FillEventRecord(&record, Chunk_Query, chunk_id, disk_address);
    return WithMapVersion(impl_->QueryChunk(&record, info), record, cdmap_ver);
}

int ChunkServerClient::AioQueryChunk(SingleChunkQueryRequest* request, QueryChunkCallback callback,
                                     void* arg) {
    SingleChunkEventRequest record;
    FillEventRecord(&record, Chunk_Query, request->chunk_id, request->disk_address);
    return impl_->AioQueryChunk(request, &record, std::move(callback), arg);
}

int ChunkServerClient::SetChunkAttr(uint64_t chunk_id,
                                    const std::map<std::string, std::string>& attrs,
                                    const LocalDiskAddress& disk_address, uint64_t* cdmap_ver) {
    SingleChunkEventRequest record;
    FillEventRecord(&record, Chunk_Attr, chunk_id, disk_address);
    // The attributes go beside the record because they are not part of it; the record carries only
    // the target and brings back the map version.
    return WithMapVersion(impl_->SetChunkAttr(&record, attrs), record, cdmap_ver);
}

int ChunkServerClient::AioSetChunkAttr(uint64_t chunk_id,
                                       const std::map<std::string, std::string>& attrs,
                                       const LocalDiskAddress& disk_address,
                                       SetChunkAttrCallback callback, void* arg) {
    // The other asynchronous events are given a request object by the caller, but this one is not,
    // so the record itself has to outlive the call. It is therefore on the heap, and nothing here
    // frees it, whatever the call returns.
    auto* record = new SingleChunkEventRequest;  // the implementation takes it over
    FillEventRecord(record, Chunk_Attr, chunk_id, disk_address);
    return impl_->AioSetChunkAttr(record, attrs, std::move(callback), arg);
}

uint64_t ChunkServerClient::CreateAppendReqLatency() {
    return impl_->CreateAppendReqLatency();
}

uint64_t ChunkServerClient::CreateReadReqLatency() {
    return impl_->CreateReadReqLatency();
}

// Adds one sample to the read window rather than setting a value, so CreateReadReqLatency moves
// towards it as part of an average.
void ChunkServerClient::SetCreateReadIOReqLatency(uint64_t latency_ns) {
    impl_->AddReadBuildLatency(latency_ns);
}

}  // namespace zumet::vorn::store::cc
