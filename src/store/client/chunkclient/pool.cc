// The pool's state: the chunk cache with its idle timers, the placement-group backends, chunk
// allocation, the append entry and teardown.
#include "store/client/chunkclient/pool.h"

#include <algorithm>
#include <new>

#include "common/error_code.h"
#include "common/local_timer.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pool_sync.h"
#include "store/client/chunkclient/rep_backend.h"
#include "store/client/chunkclient/rep_chunk.h"
#include "store/client/chunkclient/retry_seal.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

constexpr int kCdmapCheckError = -error::kChunkServerCdmapCheckError;

bool KnownPolicy(uint8_t policy) {
    return policy == ::store::PROTECT_POLICY_EC || policy == ::store::PROTECT_POLICY_REP;
}

// Gives the pool's generator, which shuffles newly allocated chunk ids, a different start in each
// pool.
uint32_t SeedFromRandomDevice() {
    std::random_device device("default");
    return device();
}

}  // namespace

Pool::Pool(uint64_t pool_id, ChunkClientImpl* client)
    : pool_id_(pool_id), client_(client), random_(SeedFromRandomDevice()) {
    CHANNEL_LOG(chunkclient_logger, debug) << "init pool: " << pool_id_;
    pool_info_ = std::make_unique<::store::PoolInfo>();
}

// Timers go before the objects they point to: a timer left running would fire on a deleted retry
// or on chunk memory already given back to its ring.
Pool::~Pool() {
    common::LocalTimer* timer = common::LocalTimer::GetInstance();
    // A seal waiting for its retry holds nothing else in flight: drop its timer and its group.
    // Its record stays uncompleted, as every operation still in flight at teardown does.
    std::set<RetrySealContext*> retries;
    // The loop walks a local set, so a change to seal_retries_ while a retry is being deleted
    // cannot invalidate the iterator.
    retries.swap(seal_retries_);
    for (RetrySealContext* retry : retries) {
        // Read before the cancel, because the retry that holds the group pointer is gone
        // afterwards. Deleting the group also deletes its shard requests.
        ChunkGroupSealRequest* group = retry->group();
        timer->CancelTimer(retry->timer_id());  // deletes the retry
        delete group;
    }
    for (auto& [chunk_id, chunk] : chunks_) {
        if (chunk->idle_timer_id() != 0) {
            timer->CancelTimer(chunk->idle_timer_id());
        }
        RecycleChunk(chunk);
    }
    chunks_.clear();
    backends_.clear();
}

// Copies the whole message, so the caller's one may change or go away afterwards.
int Pool::SetPoolInfo(const ::store::PoolInfo& info) {
    pool_info_->CopyFrom(info);
    return 0;
}

// Either switch is enough: the client's own state or the configured option.
bool Pool::UseRpc() const {
    return client_->use_brpc() || client_->options()->use_brpc;
}

// Read from the options at each timer start, so a changed value applies to timers started later
// and not to running ones.
uint64_t Pool::idle_recycle_ms() const {
    return client_->options()->cc_chunk_not_append_timeout;
}

// ---- Chunk cache ----

int Pool::AddChunk(const std::vector<uint64_t>& chunk_ids) {
    ChunkDistributionMap* cdmap = client_->cdmap();
    const uint64_t max_length = cdmap->GetChunkSizeByPoolId(static_cast<uint8_t>(pool_id_));
    common::LocalTimer* timer = common::LocalTimer::GetInstance();
    // One bad id does not stop the batch: the others are still cached, and the code of the last
    // failure is returned. If the first id belongs to another pool and the third has no usable
    // level, the second is cached and the caller gets the map check error.
    int result = 0;
    for (const uint64_t chunk_id : chunk_ids) {
        if (chunk_id == CM_INVALID_CHUNK_ID || GetPoolId(chunk_id) != pool_id_) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << " chunk=" << chunk_id << " is no chunk of pool_id=" << pool_id_
                << ", not cached";
            result = -error::kChunkClientWrongParameters;
            continue;
        }
        // A duplicate is not an error: the cached chunk and its running idle timer stay untouched,
        // and the result does not change.
        if (chunks_.count(chunk_id) != 0) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << " chunk=" << chunk_id << " is cached already, kept as it is";
            continue;
        }
        std::vector<ProtectLevel>* levels = nullptr;
        const uint32_t level_count = cdmap->GetProtectInfoByChunkId(chunk_id, &levels);
        // The count is tested first because level_count - 1 would wrap around at zero and index
        // far outside the list.
        if (level_count == 0 || levels == nullptr ||
            !KnownPolicy((*levels)[level_count - 1].protect_policy)) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << " chunk=" << chunk_id
                << " has no usable protection level, protect_level_cnt=" << level_count
                << ", not cached";
            result = kCdmapCheckError;
            continue;
        }
        int error = 0;
        Chunk* chunk = NewChunk(chunk_id, (*levels)[0], max_length, &error);
        if (chunk == nullptr) {
            result = error;
            continue;
        }
        chunks_.emplace(chunk_id, chunk);
        // The timer holds the bare chunk pointer. Its id is stored in the chunk so that an append
        // can restart it and the removal paths can cancel it before the memory is reused.
        chunk->set_idle_timer_id(timer->StartTimer(idle_recycle_ms(), chunk));
    }
    return result;
}

// A replica chunk is constructed inside memory taken from the client's ring, so it must end
// through RecycleChunk and never through delete. The replica path leaves the error untouched; a
// null result with an error can come only from the erasure-coded path.
Chunk* Pool::NewChunk(uint64_t chunk_id, const ProtectLevel& level, uint64_t max_length,
                      int* error) {
    if (level.protect_policy != ::store::PROTECT_POLICY_REP) {
        return NewECChunk(chunk_id, level, max_length, error);
    }
    void* memory = client_->rep_chunk_ring().Take(sizeof(RepChunk));
    return new (memory) RepChunk(this, chunk_id, max_length);
}

void Pool::RecycleChunk(Chunk* chunk) {
    // The ring is chosen while the object still lives, since kind() may not be called once the
    // destructor has run. The memory then goes back for a later chunk, so no pointer to this one
    // may be kept.
    ChunkObjectRing& ring =
        chunk->kind() == Chunk::kRepChunk ? client_->rep_chunk_ring() : client_->ec_chunk_ring();
    chunk->~Chunk();
    ring.Give(chunk);
}

// Retired chunks are returned too, because the reply of an append in flight must find its chunk.
// Code that starts new work has to test retired() itself, as AioAppendChunk does.
Chunk* Pool::GetChunk(uint64_t chunk_id) {
    auto found = chunks_.find(chunk_id);
    return found != chunks_.end() ? found->second : nullptr;
}

// Removes a chunk from the cache, at once or, with an append in flight, by retiring it. An unknown
// id is ignored, so a repeated clear does no harm.
void Pool::ClearChunk(uint64_t chunk_id) {
    auto found = chunks_.find(chunk_id);
    if (found == chunks_.end()) {
        return;
    }
    Chunk* chunk = found->second;
    if (chunk->idle_timer_id() != 0) {
        common::LocalTimer::GetInstance()->CancelTimer(chunk->idle_timer_id());
        // Zero stands for no timer: it keeps the destructor or a second ClearChunk from cancelling
        // the same id again while the chunk waits as retired.
        chunk->set_idle_timer_id(0);
    }
    if (chunk->append_in_flight()) {
        // Its reply must still find it: recycled when the append ends (Chunk::EndAppend).
        CHANNEL_LOG(chunkclient_logger, debug)
            << " retire chunk=" << chunk_id << " until its append ends";
        // The entry stays in the map, but new appends are refused from here on.
        chunk->MarkRetired();
        return;
    }
    CHANNEL_LOG(chunkclient_logger, debug) << " clear chunk=" << chunk_id;
    // The entry leaves the map before the memory is recycled, so a lookup cannot return a dead
    // chunk.
    chunks_.erase(found);
    RecycleChunk(chunk);
}

// ---- Placement groups ----

PGBackend* Pool::GetPGBackend(uint32_t pg_id) {
    auto found = backends_.find(pg_id);
    return found != backends_.end() ? found->second.get() : nullptr;
}

// Only looks up: null when the chunk's PG has not been used through this pool yet.
// FindPlacementGroup is the path that makes a backend.
PGBackend* Pool::GetChunkPGBackend(uint64_t chunk_id) {
    return GetPGBackend(client_->cdmap()->GetPGIdByChunkId(chunk_id));
}

// Returns the PG's backend, making it on first use. The level count is checked before the lookup,
// so a PG that now has several levels is refused even if its backend exists. The error is written
// on failure; a cached or replica backend leaves it as the caller set it.
PGBackend* Pool::GetPGBackend(uint32_t pg_id, const std::vector<ProtectLevel>* levels,
                              uint32_t level_count, int* error) {
    if (level_count != 1 || levels == nullptr) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "pg_id=" << pg_id << " protect_level_cnt=" << level_count << ", need exactly 1";
        *error = kCdmapCheckError;
        return nullptr;
    }
    if (PGBackend* backend = GetPGBackend(pg_id)) {
        return backend;
    }
    const ProtectLevel& level = (*levels)[0];
    std::unique_ptr<PGBackend> backend;
    if (level.protect_policy == ::store::PROTECT_POLICY_REP) {
        backend = std::make_unique<RepBackend>(this, level.stripe_unit_size);
    } else if (level.protect_policy == ::store::PROTECT_POLICY_EC) {
        common::ErasureCodeInterfaceRef codec;
        *error = MakeECCodec(level, &codec);
        if (*error != 0) {
            return nullptr;
        }
        // The codec moves into the new backend, and the unique_ptr takes over the raw pointer.
        // When null comes back, the error set by NewECBackend goes to the caller.
        backend.reset(NewECBackend(level, std::move(codec), error));
        if (backend == nullptr) {
            return nullptr;
        }
    } else {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "pg_id=" << pg_id
            << " protect_policy=" << static_cast<uint32_t>(level.protect_policy)
            << " is neither EC nor REP";
        *error = kCdmapCheckError;
        return nullptr;
    }
    // The shard list is filled before the backend enters the map, so no lookup meets one with a
    // list that was never built.
    backend->UpdateActiveShardInfo(pg_id);
    // Taken before the move, which leaves the unique_ptr null.
    PGBackend* made = backend.get();
    backends_.emplace(pg_id, std::move(backend));
    return made;
}

// Resolves a chunk to its PG, protection level and backend. A PG missing from the distribution map
// is reported as a deleted pool. The output is written only once a backend is at hand.
int Pool::FindPlacementGroup(uint64_t chunk_id, PlacementGroup* pg) {
    ChunkDistributionMap* cdmap = client_->cdmap();
    const uint32_t pg_id = cdmap->GetPGIdByChunkId(chunk_id);
    if (cdmap->GetPgEntryByPGID(pg_id) == nullptr) {
        return -error::kChunkMasterPoolIsAlreadyDeleted;
    }
    std::vector<ProtectLevel>* levels = nullptr;
    const uint32_t level_count = cdmap->GetProtectInfoByPGId(pg_id, &levels);
    int error = 0;
    PGBackend* backend = GetPGBackend(pg_id, levels, level_count, &error);
    if (backend == nullptr) {
        return error;
    }
    pg->pg_id = pg_id;
    pg->level = (*levels)[0];
    pg->backend = backend;
    // A cached backend is returned without a look at the policy, so a level that changed since it
    // was made is caught here. The output is already filled at this point and must not be used
    // after the error.
    if (!KnownPolicy(pg->level.protect_policy)) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "pg_id=" << pg_id
            << " protect_policy=" << static_cast<uint32_t>(pg->level.protect_policy)
            << " is neither EC nor REP";
        return kCdmapCheckError;
    }
    return 0;
}

// Refreshes the backends made so far; a PG not used yet gets its list when its backend is made. To
// be called after the distribution map changes, or planning goes on with the old shards.
void Pool::UpdatePGShards() {
    for (auto& [pg_id, backend] : backends_) {
        CHANNEL_LOG(chunkclient_logger, debug)
            << "pool UpdatePGShards, pool_id=" << pool_id_ << ", pg_id=" << pg_id;
        backend->UpdateActiveShardInfo(pg_id);
    }
}

// An existing backend answers for itself; otherwise the width comes from the map and no backend is
// made. Parity shards do not count: 4 data and 2 parity shards with a unit of 4096 give 16384
// bytes, a replicated PG with that unit gives 4096. Zero means the width is unknown, so test it
// before dividing.
uint32_t Pool::GetStripeWidth(uint32_t pg_id) {
    if (PGBackend* backend = GetPGBackend(pg_id)) {
        return backend->GetStripeWidth();
    }
    std::vector<ProtectLevel>* levels = nullptr;
    const uint32_t level_count = client_->cdmap()->GetProtectInfoByPGId(pg_id, &levels);
    if (level_count == 0 || levels == nullptr) {
        CHANNEL_LOG(chunkclient_logger, warning) << "pg_id=" << pg_id << " has no protection level";
        return 0;
    }
    const ProtectLevel& level = (*levels)[level_count - 1];
    switch (level.protect_policy) {
        case ::store::PROTECT_POLICY_EC:
            return level.data_shard_cnt * level.stripe_unit_size;
        case ::store::PROTECT_POLICY_REP:
            return level.stripe_unit_size;
        default:
            return 0;
    }
}

// ---- Allocation ----

int Pool::AioAllocChunk(AioAllocChunkContext* ctx) {
    // On the heap because it must outlive this call. HandleAllocChunkResponse frees it after a
    // successful start; when the start fails, it is freed here.
    auto* response = new ::store::ChunkAllocResponse;
    const uint64_t version = client_->cdmap()->GetCDMapVer(static_cast<uint8_t>(pool_id_));
    const int ret = client_->chunk_master_client()->AioAllocChunk(
        version, static_cast<uint32_t>(pool_id_), ctx->chunk_cnt, response,
        client_->AllocChunkCompletion(), ctx);
    if (ret != 0) {
        delete response;
    }
    CHANNEL_LOG(chunkclient_logger, debug) << "Finish AioAllocChunk, ret = " << ret;
    return ret;
}

int Pool::HandleAllocChunkResponse(int result, ::store::ChunkAllocResponse* response,
                                   AioAllocChunkContext* ctx) {
    // Frees the response on every way out. It must not be null, even with an error result, since
    // its ids are read below.
    const std::unique_ptr<::store::ChunkAllocResponse> owned(response);
    if (result != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "HandleAllocChunkResponse error, ret = " << result;
    }
    // A partial answer (-12208) still carries the chunks that were allocated.
    std::vector<uint64_t> chunk_ids(response->chunk_id().begin(), response->chunk_id().end());
    // Shuffled before caching and delivery, so the caller receives the ids in random order and not
    // in the order of the answer.
    std::shuffle(chunk_ids.begin(), chunk_ids.end(), random_);
    for (const uint64_t chunk_id : chunk_ids) {
        CHANNEL_LOG(chunkclient_logger, debug) << "alloc chunk_id=" << chunk_id;
    }
    const int cached = AddChunk(chunk_ids);
    // The caller gets every id in the answer, including those AddChunk refused to cache; the move
    // has to follow AddChunk, which still reads the list.
    ctx->chunk_ids = std::move(chunk_ids);
    CHANNEL_LOG(chunkclient_logger, debug) << "Finish HandleAllocChunkResponse, ret = " << result;
    // The allocation's own error takes precedence; a caching error shows only when the allocation
    // succeeded.
    return result != 0 ? result : cached;
}

// The blocking counterpart of AioAllocChunk. Ids are appended to the caller's list in the order of
// the answer, without a shuffle, and whatever a failed call still delivered is cached and returned
// as well.
int Pool::AllocChunk(uint32_t count, std::vector<uint64_t>* chunk_ids) {
    ::store::ChunkAllocResponse response;
    const uint64_t version = client_->cdmap()->GetCDMapVer(static_cast<uint8_t>(pool_id_));
    const int ret = client_->chunk_master_client()->AllocChunk(
        version, static_cast<uint32_t>(pool_id_), count, &response);
    if (ret != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "AllocChunk error, ret = " << ret << " pool_id= " << pool_id_;
    }
    const std::vector<uint64_t> received(response.chunk_id().begin(), response.chunk_id().end());
    const int cached = AddChunk(received);
    chunk_ids->insert(chunk_ids->end(), received.begin(), received.end());
    CHANNEL_LOG(chunkclient_logger, debug) << "Finish AllocChunk, ret = " << ret;
    return ret != 0 ? ret : cached;
}

// ---- Append ----

int Pool::AioAppendChunk(AioAppendChunkContext* ctx) {
    CHANNEL_LOG(chunkclient_logger, debug) << "start AioAppendChunk, chunk_id = " << ctx->chunk_id;
    Chunk* chunk = GetChunk(ctx->chunk_id);
    if (chunk == nullptr || chunk->retired()) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " chunk=" << ctx->chunk_id << ", chunk info not cached, can not append"
            << ", Reason maybe: chunk is 24h not append, chunk is sealed, chunk is deleted";
        return -error::kChunkClientNoChunkToBeAppended;
    }
    // Each append restarts the idle period by replacing the timer. This happens before the size
    // check, so an empty append is rejected but still counts as activity. A chunk without a timer
    // does not get one here.
    if (chunk->idle_timer_id() != 0) {
        common::LocalTimer* timer = common::LocalTimer::GetInstance();
        timer->CancelTimer(chunk->idle_timer_id());
        chunk->set_idle_timer_id(timer->StartTimer(idle_recycle_ms(), chunk));
    }
    if (ctx->data.size() == 0) {
        return -error::kChunkClientWrongParameters;
    }
    return chunk->AioAppendChunk(ctx);
}

// Runs the asynchronous append on a record that lives on this stack frame, so the function may not
// return between a successful start and the completion. If the start fails there is nothing to
// wait for, and the length is left unwritten.
int Pool::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                      uint32_t* chunk_length) {
    AioAppendChunkContext record;
    record.chunk_id = chunk_id;
    record.data = data;
    record.meta = meta;
    record.offset = kAppendAtEnd;
    PrepareSyncRecord(&record);
    const int ret = AioAppendChunk(&record);
    if (ret != 0) {
        return ret;
    }
    WaitSyncRecord(client_, &record);
    *chunk_length = record.chunk_length;
    return record.ret;
}

void Pool::HandleReplicaAppendReply(int result, ReplicaChunkIORequest* request) {
    // A cached chunk, retired or not, takes over the reply and the request. The rest only settles
    // requests whose chunk has left the cache.
    if (Chunk* chunk = GetChunk(request->chunk_id)) {
        chunk->HandleReplicaAppendReply(result, request);
        return;
    }
    CHANNEL_LOG(chunkclient_logger, warning)
        << " chunk=" << request->chunk_id << " gone while its append was in flight, ret=" << result;
    if (result == 0) {
        ++request->success_count;
    } else {
        ++request->failed_count;
    }
    // The other replies still point to this request. With 3 replicas the first two replies are
    // only counted, and the third goes on to finish and delete it.
    if (request->success_count + request->failed_count < request->replica_count) {
        return;
    }
    // The caller may have been answered before the last reply arrived. The flag prevents a second
    // callback and any access to a context the caller may have released since.
    if (request->callback_done == 0) {
        AioAppendChunkContext* ctx = request->context;
        // Without the chunk the append ends with this code, even if every replica reported
        // success.
        ctx->ret = -error::kChunkClientNoChunkToBeAppended;
        request->callback_done = 1;
        ctx->callback(ctx);
    }
    delete request;
}

// Zero is also the answer for a chunk that is not cached. The context is then left untouched, so
// zero alone does not prove that the attributes were sent.
int Pool::AioSetChunkAttr(AioSetChunkAttrContext* ctx) {
    Chunk* chunk = GetChunk(ctx->chunk_id);
    return chunk != nullptr ? chunk->AioSetChunkAttr(ctx) : 0;
}

int Pool::SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) {
    Chunk* chunk = GetChunk(chunk_id);
    return chunk != nullptr ? chunk->SetChunkAttr(std::move(attrs)) : 0;
}

}  // namespace zumet::vorn::store::cc
