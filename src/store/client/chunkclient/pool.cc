// The pool surface of the engine. Members marked "pool layer" in pool.h are placeholders until
// the pool layer is built: chunk operations refuse with -11004 ("Unimplemented"), and since
// nothing is sent, no reply handler is ever reached.
#include "store/client/chunkclient/pool.h"

#include "common/error_code.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

constexpr int kNotBuilt = -error::kUnimplemented;

int NotBuilt(const char* operation, uint64_t pool_id) {
    CHANNEL_LOG(chunkclient_logger, warning)
        << operation << " refused: the pool layer is not built yet, pool_id=" << pool_id;
    return kNotBuilt;
}

}  // namespace

void Chunk::HandleReplicaAppendReply(int /*result*/, ReplicaChunkIORequest* /*request*/) {}

void Chunk::HandleAppendChunkResponse(int /*result*/, SingleChunkIORequest* /*request*/,
                                      void* /*arg*/) {}

Pool::Pool(uint64_t pool_id, ChunkClientImpl* client)
    : pool_id_(pool_id), pool_info_(std::make_unique<::store::PoolInfo>()), client_(client) {
    CHANNEL_LOG(chunkclient_logger, debug) << "init pool: " << pool_id_;
}

Pool::~Pool() = default;

int Pool::SetPoolInfo(const ::store::PoolInfo& info) {
    pool_info_->CopyFrom(info);
    return 0;
}

// Without backends and cached chunks (pool layer) these have nothing to work on.
void Pool::UpdatePGShards() {}
Chunk* Pool::GetChunk(uint64_t /*chunk_id*/) {
    return nullptr;
}
void Pool::ClearChunk(uint64_t /*chunk_id*/) {}
uint32_t Pool::GetStripeWidth(uint32_t /*pg_id*/) {
    return 0;
}

int Pool::AioAllocChunk(AioAllocChunkContext* /*ctx*/) {
    return NotBuilt("AioAllocChunk", pool_id_);
}

int Pool::HandleAllocChunkResponse(int /*result*/, ::store::ChunkAllocResponse* response,
                                   AioAllocChunkContext* /*ctx*/) {
    delete response;
    return kNotBuilt;
}

int Pool::AllocChunk(uint32_t /*count*/, std::vector<uint64_t>* /*chunk_ids*/) {
    return NotBuilt("AllocChunk", pool_id_);
}

int Pool::AioDeleteChunk(AioDeleteChunkContext* /*ctx*/) {
    return NotBuilt("AioDeleteChunk", pool_id_);
}

void Pool::HandleDeleteChunkResponse(int /*result*/, SingleChunkDeleteRequest* /*request*/,
                                     void* /*ctx*/) {}

int Pool::DeleteChunk(uint64_t /*chunk_id*/) {
    return NotBuilt("DeleteChunk", pool_id_);
}

int Pool::AioSealChunk(AioSealChunkContext* /*ctx*/) {
    return NotBuilt("AioSealChunk", pool_id_);
}

void Pool::HandleSealChunkResponse(int /*result*/, SingleChunkSealRequest* /*request*/,
                                   void* /*ctx*/) {}

int Pool::SealChunk(uint64_t /*chunk_id*/, uint32_t /*length*/) {
    return NotBuilt("SealChunk", pool_id_);
}

int Pool::AioQueryChunk(AioQueryChunkContext* /*ctx*/) {
    return NotBuilt("AioQueryChunk", pool_id_);
}

void Pool::HandleQueryChunkResponse(int /*result*/, SingleChunkQueryRequest* /*request*/,
                                    void* /*ctx*/) {}

int Pool::QueryChunk(uint64_t /*chunk_id*/, ChunkInfo* /*info*/) {
    return NotBuilt("QueryChunk", pool_id_);
}

int Pool::AioReadChunk(AioReadChunkContext* /*ctx*/) {
    return NotBuilt("AioReadChunk", pool_id_);
}

void Pool::HandleReadChunkResponse(int /*result*/, SingleChunkIORequest* /*request*/,
                                   void* /*ctx*/) {}

int Pool::ReadChunk(uint64_t /*chunk_id*/, uint32_t /*offset*/, uint32_t /*length*/,
                    bool /*meta_only*/, common::IOSlice* /*data*/, common::IOSlice* /*meta*/) {
    return NotBuilt("ReadChunk", pool_id_);
}

int Pool::AioSparseReadChunk(AioSparseReadChunkContext* /*ctx*/) {
    return NotBuilt("AioSparseReadChunk", pool_id_);
}

void Pool::HandleSparseReadChunkResponse(int /*result*/, SparseChunkIORequest* /*request*/,
                                         void* /*ctx*/) {}

int Pool::AioAppendChunk(AioAppendChunkContext* /*ctx*/) {
    return NotBuilt("AioAppendChunk", pool_id_);
}

int Pool::AppendChunk(uint64_t /*chunk_id*/, const common::IOSlice& /*data*/,
                      const common::IOSlice& /*meta*/, uint32_t* /*chunk_length*/) {
    return NotBuilt("AppendChunk", pool_id_);
}

int Pool::AioSetChunkAttr(AioSetChunkAttrContext* /*ctx*/) {
    return 0;
}

int Pool::SetChunkAttr(uint64_t /*chunk_id*/, std::map<std::string, std::string> /*attrs*/) {
    return 0;
}

}  // namespace zumet::vorn::store::cc
