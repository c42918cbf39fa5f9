// Chunk operation entry points: each checks that this engine holds the map of the chunk's pool
// and, where the operation has one, the placement group's state, then hands the call to the
// pool. A failed asynchronous delete or seal also drops the pool's cached chunk so that the next
// operation starts afresh.
#include "common/error_code.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pool.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

// Codes are negated so that 0 can mean success and failures are negative. Two mappings are easy to
// misread: a missing placement group is reported with the chunk master's pool-already-deleted
// code, and a delete the map does not allow is reported as not enough shards.
constexpr int kWrongParameters = -error::kChunkClientWrongParameters;
constexpr int kPoolNotOpened = -error::kChunkClientPoolIsNotOpened;
constexpr int kNotEnoughShard = -error::kChunkClientNotEnoughChunkShard;
constexpr int kCdmapCheckError = -error::kChunkServerCdmapCheckError;
constexpr int kNoSuchPG = -error::kChunkMasterPoolIsAlreadyDeleted;
constexpr int kInflightIO = -error::kChunkClientChunkHaveInflightingIo;
constexpr uint32_t kMaxIoPriority = 255;

}  // namespace

// Tests and logs, but neither opens the pool nor requests a map. Methods that take a chunk id call
// it before they consult cdmap_ for that chunk, so a pool without a map is reported as not opened
// and not as a bad chunk.
bool ChunkClientImpl::CheckPoolOpened(uint64_t pool_id) {
    if (IsPoolValid(pool_id)) {
        return true;
    }
    CHANNEL_LOG(chunkclient_logger, warning)
        << " pool_id=" << pool_id << " Not Update CDMap Success yet";
    return false;
}

// The own protocol carries an I/O priority in one header byte: a larger one is refused before
// any request is built, instead of stopping the process in the header's setter.
bool IoPriorityFits(uint64_t chunk_id, uint32_t priority) {
    // The limit is inclusive: 255 passes and 256 is refused. The type is unsigned, so no lower
    // bound is needed.
    if (priority <= kMaxIoPriority) {
        return true;
    }
    CHANNEL_LOG(chunkclient_logger, warning) << " chunk_id=" << chunk_id << " priority=" << priority
                                             << " out of range 0-" << kMaxIoPriority;
    return false;
}

// Resolves chunk id to group id to map entry and returns 0, or kNoSuchPG when there is no entry.
// Callers check first that the pool is opened.
int ChunkClientImpl::CheckChunkPG(uint64_t chunk_id) {
    // A chunk id the chunk master never handed out (a user's) may point past the pool's
    // placement groups; the pool's planning needs the group's protection levels.
    if (cdmap_->GetPgEntryByPGID(cdmap_->GetPGIdByChunkId(chunk_id)) != nullptr) {
        return 0;
    }
    CHANNEL_LOG(chunkclient_logger, warning) << "chunk is not find pg, chunk id =" << chunk_id;
    return kNoSuchPG;
}

// ---- Asynchronous forms ----

int ChunkClientImpl::AioAllocChunk(AioAllocChunkContext* ctx) {
    // This pool id comes straight from the caller instead of being derived from a chunk id, so its
    // range is checked before any lookup uses it. kMaxPoolId itself is allowed.
    if (ctx->pool_id > kMaxPoolId) {
        CHANNEL_LOG(chunkclient_logger, warning) << " pool_id=" << ctx->pool_id << " out of range";
        return kWrongParameters;
    }
    if (!CheckPoolOpened(ctx->pool_id)) {
        return kPoolNotOpened;
    }
    return GetPool(ctx->pool_id)->AioAllocChunk(ctx);
}

int ChunkClientImpl::AioDeleteChunk(AioDeleteChunkContext* ctx) {
    const uint64_t chunk_id = ctx->chunk_id;
    const uint64_t pool_id = GetPoolId(chunk_id);
    if (!CheckPoolOpened(pool_id)) {
        return kPoolNotOpened;
    }
    // The map decides whether the chunk may be deleted now. This refusal and the one above return
    // before the pool is involved, so the cached chunk stays as it was.
    if (!cdmap_->CanChunkBeDelete(chunk_id)) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " chunk can not be delete now, chunk_id=" << chunk_id;
        return kNotEnoughShard;
    }
    Pool* pool = GetPool(pool_id);
    CHANNEL_LOG(chunkclient_logger, debug)
        << " AioDeleteChunk chunkid=" << chunk_id << " poolid=" << pool_id;
    const int ret = pool->AioDeleteChunk(ctx);
    // An error from the pool drops the cached chunk, with one exception: kInflightIO means that
    // other operations on the chunk are still running, and those still need its cached state.
    if (ret != 0 && ret != kInflightIO) {
        pool->ClearChunk(chunk_id);
    }
    return ret;
}

int ChunkClientImpl::AioSealChunk(AioSealChunkContext* ctx) {
    const uint64_t chunk_id = ctx->chunk_id;
    const uint64_t pool_id = GetPoolId(chunk_id);
    if (!CheckPoolOpened(pool_id)) {
        return kPoolNotOpened;
    }
    // The pool is fetched before the placement group check because a failed check also leads to
    // ClearChunk below. For a chunk without a group, ret becomes kNoSuchPG, the pool's seal is
    // skipped, the cached chunk is dropped and kNoSuchPG is returned.
    Pool* pool = GetPool(pool_id);
    int ret = CheckChunkPG(chunk_id);
    if (ret == 0) {
        ret = pool->AioSealChunk(ctx);
    }
    if (ret != 0 && ret != kInflightIO) {
        pool->ClearChunk(chunk_id);
    }
    return ret;
}

// Needs an opened pool and an existing placement group. A failure here leaves the cached chunk
// alone, unlike a failed seal.
int ChunkClientImpl::AioQueryChunk(AioQueryChunkContext* ctx) {
    const uint64_t pool_id = GetPoolId(ctx->chunk_id);
    if (!CheckPoolOpened(pool_id)) {
        return kPoolNotOpened;
    }
    const int ret = CheckChunkPG(ctx->chunk_id);
    return ret != 0 ? ret : GetPool(pool_id)->AioQueryChunk(ctx);
}

int ChunkClientImpl::AioSetChunkAttr(AioSetChunkAttrContext* ctx) {
    const uint64_t pool_id = GetPoolId(ctx->chunk_id);
    if (!CheckPoolOpened(pool_id)) {
        return kPoolNotOpened;
    }
    const int ret = GetPool(pool_id)->AioSetChunkAttr(ctx);
    // With a null callback nobody is waiting, so nothing is queued. A nonzero ret queues nothing
    // either: the caller learns of that failure from the return value alone. Because the task
    // holds the bare ctx pointer, the record must stay alive until the callback has run.
    if (ret == 0 && ctx->callback != nullptr) {
        // The pool keeps and sends nothing; completing the record from the queue keeps the
        // promise of a 0 return, so that waiting callers return.
        SubmitAsyncManageJob(MakeTask([ctx] {
            // The result is stored before the callback is called, since the callback may wake a
            // waiter that reads it or may release the record; ctx is not touched afterwards.
            ctx->ret = 0;
            ctx->callback(ctx);
        }));
    }
    return ret;
}

// Shared gate for normal and sparse reads: the pool must be opened and the map must allow reading
// the chunk. *pool is written only when 0 is returned, so callers must test the result before
// using it.
int ChunkClientImpl::PoolToRead(uint64_t chunk_id, Pool** pool) {
    const uint64_t pool_id = GetPoolId(chunk_id);
    if (!CheckPoolOpened(pool_id)) {
        return kPoolNotOpened;
    }
    if (!cdmap_->CanChunkBeReaded(chunk_id)) {
        CHANNEL_LOG(chunkclient_logger, warning) << " chunk=" << chunk_id << " can not be read";
        return kCdmapCheckError;
    }
    *pool = GetPool(pool_id);
    return 0;
}

// The priority is checked first, so an oversized one returns kWrongParameters even if the pool is
// not opened either.
int ChunkClientImpl::AioReadChunk(AioReadChunkContext* ctx) {
    if (!IoPriorityFits(ctx->chunk_id, ctx->priority)) {
        return kWrongParameters;
    }
    Pool* pool = nullptr;
    const int ret = PoolToRead(ctx->chunk_id, &pool);
    return ret != 0 ? ret : pool->AioReadChunk(ctx);
}

int ChunkClientImpl::AioAppendChunk(AioAppendChunkContext* ctx) {
    if (!IoPriorityFits(ctx->chunk_id, ctx->priority)) {
        return kWrongParameters;
    }
    const uint64_t pool_id = GetPoolId(ctx->chunk_id);
    if (!CheckPoolOpened(pool_id)) {
        return kPoolNotOpened;
    }
    // The map can forbid writing to a chunk whose pool is opened. The caller then gets
    // kCdmapCheckError and, as the log says, should seal this chunk and append to another; nothing
    // is sealed here.
    if (!cdmap_->CanChunkBeWriten(ctx->chunk_id)) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " chunk=" << ctx->chunk_id << " can not be writted, please seal and try other chunk";
        return kCdmapCheckError;
    }
    return GetPool(pool_id)->AioAppendChunk(ctx);
}

int ChunkClientImpl::AioSparseReadChunk(AioSparseReadChunkContext* ctx) {
    Pool* pool = nullptr;
    const int ret = PoolToRead(ctx->chunk_id, &pool);
    return ret != 0 ? ret : pool->AioSparseReadChunk(ctx);
}

// ---- Synchronous forms: the pool waits on its own asynchronous entry ----

int ChunkClientImpl::AllocChunk(uint64_t pool_id, uint32_t count,
                                std::vector<uint64_t>* chunk_ids) {
    // As in AioAllocChunk, a raw pool id has to pass the range check before GetPool is called with
    // it.
    if (pool_id > kMaxPoolId) {
        CHANNEL_LOG(chunkclient_logger, warning) << " pool_id=" << pool_id << " out of range";
        return kWrongParameters;
    }
    return GetPool(pool_id)->AllocChunk(count, chunk_ids);
}

int ChunkClientImpl::DeleteChunk(uint64_t chunk_id) {
    const uint64_t pool_id = GetPoolId(chunk_id);
    return CheckPoolOpened(pool_id) ? GetPool(pool_id)->DeleteChunk(chunk_id) : kPoolNotOpened;
}

// Both checks come before the pool is called, and a missing placement group returns directly,
// without the ClearChunk that AioSealChunk performs.
int ChunkClientImpl::SealChunk(uint64_t chunk_id, uint32_t length) {
    const uint64_t pool_id = GetPoolId(chunk_id);
    if (!CheckPoolOpened(pool_id)) {
        return kPoolNotOpened;
    }
    const int ret = CheckChunkPG(chunk_id);
    return ret != 0 ? ret : GetPool(pool_id)->SealChunk(chunk_id, length);
}

int ChunkClientImpl::QueryChunk(uint64_t chunk_id, ChunkInfo* info) {
    const uint64_t pool_id = GetPoolId(chunk_id);
    if (!CheckPoolOpened(pool_id)) {
        return kPoolNotOpened;
    }
    const int ret = CheckChunkPG(chunk_id);
    return ret != 0 ? ret : GetPool(pool_id)->QueryChunk(chunk_id, info);
}

int ChunkClientImpl::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                               common::IOSlice* data, common::IOSlice* meta) {
    const uint64_t pool_id = GetPoolId(chunk_id);
    return CheckPoolOpened(pool_id)
               ? GetPool(pool_id)->ReadChunk(chunk_id, offset, length, meta_only, data, meta)
               : kPoolNotOpened;
}

int ChunkClientImpl::AppendChunk(uint64_t chunk_id, const common::IOSlice& data,
                                 const common::IOSlice& meta, uint32_t* chunk_length) {
    const uint64_t pool_id = GetPoolId(chunk_id);
    return CheckPoolOpened(pool_id)
               ? GetPool(pool_id)->AppendChunk(chunk_id, data, meta, chunk_length)
               : kPoolNotOpened;
}

// The attributes are taken by value and moved on to the pool, which spares a second copy of the
// map. The move takes place only in the branch where the pool is opened.
int ChunkClientImpl::SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) {
    const uint64_t pool_id = GetPoolId(chunk_id);
    return CheckPoolOpened(pool_id) ? GetPool(pool_id)->SetChunkAttr(chunk_id, std::move(attrs))
                                    : kPoolNotOpened;
}

// One return value carries either the stripe width or a negative error code, so callers must check
// the sign before using it as a size. The placement group is verified first because the width is
// looked up by the group id derived from this same chunk id.
int32_t ChunkClientImpl::GetStripeSizeByChunkId(uint64_t chunk_id) {
    const uint64_t pool_id = GetPoolId(chunk_id);
    if (!IsPoolValid(pool_id)) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "pool_id=" << pool_id << " Not Update CDMap Success yet";
        return kPoolNotOpened;
    }
    const int ret = CheckChunkPG(chunk_id);
    if (ret != 0) {
        return ret;
    }
    return static_cast<int32_t>(
        GetPool(pool_id)->GetStripeWidth(cdmap_->GetPGIdByChunkId(chunk_id)));
}

}  // namespace zumet::vorn::store::cc
