// What erasure-coded placement groups need of the pool: their backends and chunk objects, and
// the replies of their reads and sparse reads.
//
// The erasure-coded backend and chunk kind are not part of this build yet. Until they are, no
// erasure-coded backend or chunk object is made: reads, sparse reads and appends of an
// erasure-coded placement group are refused with -11004 ("Unimplemented") before anything is
// sent, and allocation in such a pool returns the new ids with -11004 and caches none of them.
// The reply members below therefore have no group to answer; they end any group that reached
// them with -11004.
#include "common/error_code.h"
#include "store/client/chunkclient/pool.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

constexpr int kNotBuilt = -error::kUnimplemented;

}  // namespace

PGBackend* Pool::NewECBackend(const ProtectLevel& level, common::ErasureCodeInterfaceRef /*codec*/,
                              int* error) {
    CHANNEL_LOG(chunkclient_logger, warning)
        << "pool_id=" << pool_id_ << " erasure-coded placement groups are not supported yet, k="
        << static_cast<uint32_t>(level.data_shard_cnt)
        << " m=" << static_cast<uint32_t>(level.parity_shard_cnt);
    *error = kNotBuilt;
    return nullptr;
}

Chunk* Pool::NewECChunk(uint64_t chunk_id, const ProtectLevel& /*level*/, uint64_t /*max_length*/,
                        int* error) {
    CHANNEL_LOG(chunkclient_logger, warning)
        << " chunk=" << chunk_id << " is erasure-coded, not supported yet, not cached";
    *error = kNotBuilt;
    return nullptr;
}

void Pool::HandleReadECChunkResponse(int result, SingleChunkIORequest* request,
                                     AioReadChunkContext* ctx) {
    ChunkGroupIORequest* group = request->group_request;
    if (result == 0) {
        ++group->success_count;
    } else {
        ++group->failed_count;
    }
    if (!group->IsFinished()) {
        return;
    }
    ctx->ret = kNotBuilt;
    ctx->callback(ctx);
    delete group;
}

int Pool::RetryReadEC(AioReadChunkContext* /*ctx*/, uint16_t /*stage*/) {
    return kNotBuilt;
}

void Pool::HandleSparseReadECChunkResponse(int result, SparseChunkIORequest* request,
                                           AioSparseReadChunkContext* ctx) {
    ChunkGroupSparseIORequest* group = request->group_request;
    if (result == 0) {
        ++group->success_count;
    } else {
        ++group->failed_count;
    }
    if (group->success_count + group->failed_count < group->total_count) {
        return;
    }
    ctx->ret = kNotBuilt;
    if (ctx->callback != nullptr) {
        ctx->callback(ctx);
    }
    delete group;
}

int Pool::RetrySparseReadEC(AioSparseReadChunkContext* /*ctx*/, uint16_t /*stage*/) {
    return kNotBuilt;
}

}  // namespace zumet::vorn::store::cc
