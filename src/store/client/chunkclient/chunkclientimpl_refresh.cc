// The engine's view of the cluster: the leader and map refresh (an ask cycle to every chunk
// master at most every 3 seconds, a fetch of a pool's map when a master reports a newer version),
// the pool registry, and the pool and master operations (list, open, capacities, cluster
// information).
#include <cstdint>

#include "common/error_code.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pool.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

// Negated like the other error codes here, so callers can test for nonzero. The open calls return
// it for an id above kMaxPoolId, before any request is made.
constexpr int kWrongParameters = -error::kChunkClientWrongParameters;

// The map fetch's argument: the pool id itself, so that nothing needs freeing when an answer
// is dropped.
void* PoolArg(uint8_t pool_id) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(pool_id));
}
// The inverse of PoolArg. Keeping only the low 8 bits loses nothing, because the pointer was made
// from a uint8_t; it must never be given a real pointer.
uint8_t PoolOfArg(void* arg) {
    return static_cast<uint8_t>(reinterpret_cast<uintptr_t>(arg));
}

// store.PoolSLAType 1..5; an opened pool shows any other value as 1, a listed pool as 2.
bool KnownPoolType(int type) {
    return type >= 1 && type <= 5;
}
// Types 1 to 5 pass through and the rest become 1, so 4 stays 4 while 0 or 9 gives 1.
uint32_t OpenedPoolType(int type) {
    return KnownPoolType(type) ? static_cast<uint32_t>(type) : 1;
}
// Type 2 takes the fallback branch, which yields 2 as well, so the result is the same as passing
// it through: 3 stays 3, while 0, 2 and 9 all give 2.
uint32_t ListedPoolType(int type) {
    return KnownPoolType(type) && type != 2 ? static_cast<uint32_t>(type) : 2;
}

void LogOpenedPool(uint64_t pool_id, const PoolInfo& info) {
    CHANNEL_LOG(chunkclient_logger, info)
        << " Open Pool=" << pool_id << " pool_type=" << info.pool_type
        << " chunk_size=" << info.chunk_size << " available_capaicty=" << info.available_capacity
        << " total_capacity=" << info.total_capacity;
}

// The cluster totals are overwritten, but the per-pool entries are appended without clearing the
// vector, so a record that is used twice keeps the entries of the first answer.
void FillCapacity(const ::store::PoolCapacityResponse& response, CapicityInfo* out) {
    out->available_cluster_capacity = response.available_cluster_capacity();
    out->total_cluster_capacity = response.total_cluster_capacity();
    for (const ::store::PoolCapInfo& cap : response.pool_cap_infos()) {
        out->pool_caps.push_back(PoolCapacityInfo{cap.pool_id(), cap.available_capacity(),
                                                  cap.total_capacity(), cap.topo_id()});
    }
}

}  // namespace

// ---- Ask cycle and map fetches ----

void ChunkClientImpl::UpdateChunkMaster() {
    const uint64_t now_ms = NowMs();
    // The first test protects the unsigned subtraction: if the clock reads earlier than the last
    // ask, the difference would wrap to a huge value and pass as a long wait. The interval itself
    // still blocks: with 3000 ms and a last ask at 10000, a call at 13000 returns and one at 13001
    // asks.
    if (last_ask_master_ms_ >= now_ms || now_ms - last_ask_master_ms_ <= kAskMasterIntervalMs) {
        return;
    }
    // Stamped before the ask goes out, so an ask that fails or is never answered also uses up the
    // interval and is not repeated on the next call.
    last_ask_master_ms_ = now_ms;
    chunk_master_client_->AskChunkMaster(AskMasterCompletion());
}

// Runs once per master's answer and owns the response from here on. It only compares versions and
// starts fetches; the maps themselves arrive later in HandleGetCDMAPResponse.
void ChunkClientImpl::HandleAskMasterResponse(::store::AskChunkMasterResponse* response,
                                              std::string address) {
    const std::unique_ptr<::store::AskChunkMasterResponse> answer(response);
    if (deleting_) {
        CHANNEL_LOG(chunkclient_logger, info)
            << " ChunkClient will delete, should not Update CDMap";
        return;
    }
    CHANNEL_LOG(chunkclient_logger, trace) << " HandleAskMasterResponse cm_addr=" << address
                                           << " cdmap_info.size=" << answer->cdmap_info_size();
    for (const ::store::CDMapInfo& info : answer->cdmap_info()) {
        // Checked on the wide id, before the narrowing below: as a uint8_t, 259 would become 3 and
        // the version would be held against the wrong pool. One bad entry is skipped and the rest
        // of the answer still counts.
        if (info.pool_id() > kMaxPoolId) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << " skip cdmap_info of pool_id=" << info.pool_id()
                << " out of range, cm_addr=" << address;
            continue;
        }
        const auto pool_id = static_cast<uint8_t>(info.pool_id());
        PoolCdmapVersion& entry = pool_cdmap_vers_[pool_id];
        // Skips a pool whose recorded version is not older, and one whose fetch is still in
        // flight, so that answers from several masters in one cycle start a single fetch. With
        // version 5 recorded, a report of 7 starts a fetch; a report of 8 arriving meanwhile is
        // passed over, and a later ask cycle can pick it up.
        if (entry.cdmap_ver >= info.cdmap_ver() || entry.updating) {
            continue;
        }
        CHANNEL_LOG(chunkclient_logger, info)
            << "pool_id=" << info.pool_id() << " old_cdmap_ver=" << entry.cdmap_ver
            << " new_cdmap_ver=" << info.cdmap_ver() << " need Get From ChunkMaster";
        // The mark is set only when the fetch was really started. After a failed start it stays
        // false, so the next answer that reports a newer version tries again.
        entry.updating = UpdateCDMAP(pool_id) == 0;
    }
    chunk_master_client_->SetCMCurMaster(address);
}

// Starts one asynchronous fetch and returns 0 once it is under way. The version sent is the one
// the distribution map holds, not the one in the table that HandleAskMasterResponse compares
// against.
int ChunkClientImpl::UpdateCDMAP(uint8_t pool_id) {
    auto* response = new ::store::ChunkDistributionMapResponse();
    const int ret = chunk_master_client_->AioGetCDMAP(
        cdmap_->GetCDMapVer(pool_id), pool_id, response, GetCDMAPCompletion(), PoolArg(pool_id));
    // On success the response belongs to the completion, and HandleGetCDMAPResponse frees it. On a
    // nonzero return it must be freed here, since no handler will take it over.
    if (ret != 0) {
        delete response;
    }
    return ret;
}

void ChunkClientImpl::HandleGetCDMAPResponse(int result,
                                             ::store::ChunkDistributionMapResponse* response,
                                             void* arg) {
    const std::unique_ptr<::store::ChunkDistributionMapResponse> answer(response);
    const uint8_t pool_id = PoolOfArg(arg);
    PoolCdmapVersion& entry = pool_cdmap_vers_[pool_id];
    // Cleared before any of the early returns: a mark left behind by a failed or refused fetch
    // would make HandleAskMasterResponse skip this pool from then on.
    entry.updating = false;
    if (result != 0 || !answer->has_cdmap() || deleting_) {
        return;
    }
    // A map the distribution map refuses leaves the table's version as it was, so that the next
    // ask cycle fetches it again.
    if (NotifyCDMapChanged(answer.get()) != 0) {
        return;
    }
    // Recorded from the map that was actually accepted, not from the version the master reported,
    // as the map may have moved on between the two answers.
    entry.cdmap_ver = answer->cdmap().cdmap_ver();
    CHANNEL_LOG(chunkclient_logger, info)
        << " UpdateCDMap Success pool_id=" << static_cast<uint32_t>(pool_id)
        << " new version=" << entry.cdmap_ver;
    // The pool is touched only after the distribution map took the answer. GetPool creates the
    // pool if this is the first map seen for it.
    Pool* pool = GetPool(pool_id);
    pool->SetPoolInfo(answer->cdmap().pool());
    pool->UpdatePGShards();
}

// The distribution map decides first, and the chunk server client hears of a map only once it was
// accepted, so the two do not diverge on a refused answer. Both opening paths and the refresh go
// through here.
int ChunkClientImpl::NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* response) {
    const int ret = cdmap_->NotifyCDMapChanged(*response);
    if (ret != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " map answer refused by the distribution map, ret=" << ret;
        return ret;
    }
    chunk_server_client_->NotifyCDMapChanged(response);
    return 0;
}

// ---- Pool registry ----

bool ChunkClientImpl::IsPoolValid(uint64_t pool_id) {
    // A map version of 0 stands for a pool without a map.
    return cdmap_->GetCDMapVer(static_cast<uint8_t>(pool_id)) != 0;
}

Pool* ChunkClientImpl::GetPool(uint64_t pool_id) {
    // The subscript inserts an empty slot for an unknown id, and the reference lets it be filled
    // in place. The registry keeps ownership, and a pool's address does not change when other
    // pools are added, because the slot holds only a pointer.
    std::unique_ptr<Pool>& pool = pools_[pool_id];
    if (pool == nullptr) {
        pool = std::make_unique<Pool>(pool_id, this);
    }
    return pool.get();
}

// Unlike GetPool, this never creates a pool: an unknown id gives null, and the caller must handle
// that.
Pool* ChunkClientImpl::FindPool(uint64_t pool_id) const {
    const auto it = pools_.find(pool_id);
    return it == pools_.end() ? nullptr : it->second.get();
}

// ---- Opening a pool ----

int ChunkClientImpl::OpenPool(uint64_t pool_id, PoolInfo* info) {
    // This test makes the narrowing casts of the id further down lossless.
    if (pool_id > kMaxPoolId) {
        CHANNEL_LOG(chunkclient_logger, warning) << " pool_id=" << pool_id << " out of range";
        return kWrongParameters;
    }
    ::store::ChunkDistributionMapResponse response;
    // Asks with version 0, the value IsPoolValid reads as having no map, rather than with the held
    // version as UpdateCDMAP does.
    int ret = chunk_master_client_->GetCDMAP(0, static_cast<uint32_t>(pool_id), &response);
    if (ret == 0) {
        ret = NotifyCDMapChanged(&response);
    }
    // Covers both a failed fetch and a map that was refused. In either case the caller's info is
    // left untouched and no pool is created.
    if (ret != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " GetCDMAP failed pool_id=" << pool_id << " ret=" << ret;
        return ret;
    }
    const ::store::PoolInfo& description = response.cdmap().pool();
    info->pool_id = static_cast<uint32_t>(pool_id);
    info->pool_ver = description.pool_ver();
    info->pool_type = OpenedPoolType(description.pool_type());
    info->available_capacity = description.available_capacity();
    info->total_capacity = description.total_capacity();
    info->chunk_size = description.chunk_size();
    LogOpenedPool(pool_id, *info);
    Pool* pool = GetPool(pool_id);
    pool->SetPoolInfo(description);
    pool->UpdatePGShards();
    return 0;
}

// A nonzero return means the open was not started and the outcome is in the return value; after 0
// it arrives through ctx, which must stay alive until its callback runs.
int ChunkClientImpl::AioOpenPool(AioOpenPoolContext* ctx) {
    if (ctx->pool_id > kMaxPoolId) {
        CHANNEL_LOG(chunkclient_logger, warning) << " pool_id=" << ctx->pool_id << " out of range";
        return kWrongParameters;
    }
    auto* response = new ::store::ChunkDistributionMapResponse();
    const int ret = chunk_master_client_->AioGetCDMAP(0, static_cast<uint32_t>(ctx->pool_id),
                                                      response, OpenPoolCompletion(), ctx);
    if (ret != 0) {
        delete response;
    }
    return ret;
}

void ChunkClientImpl::HandleOpenPoolResponse(int result,
                                             ::store::ChunkDistributionMapResponse* response,
                                             void* arg) {
    const std::unique_ptr<::store::ChunkDistributionMapResponse> answer(response);
    auto* ctx = static_cast<AioOpenPoolContext*>(arg);
    // A failed fetch keeps its own code, and a fetched map that is refused reports the refusal, so
    // the callback sees one combined result.
    ctx->ret = result == 0 ? NotifyCDMapChanged(answer.get()) : result;
    if (ctx->ret == 0) {
        const ::store::PoolInfo& description = answer->cdmap().pool();
        PoolInfo& info = ctx->info;
        info.pool_id = static_cast<uint32_t>(ctx->pool_id);
        info.pool_type = OpenedPoolType(description.pool_type());
        info.chunk_size = description.chunk_size();
        info.available_capacity = description.available_capacity();
        info.total_capacity = description.total_capacity();
        LogOpenedPool(ctx->pool_id, info);
        Pool* pool = GetPool(ctx->pool_id);
        pool->SetPoolInfo(description);
        pool->UpdatePGShards();
    }
    // Runs on failure too, and after the pool has been set up. Nothing here touches ctx
    // afterwards, so the callback may dispose of it.
    ctx->callback(ctx);
}

// ---- Pool list, capacities, cluster information ----

void ChunkClientImpl::GetLocalPoolInfo(const ::store::PoolListResponse* response,
                                       std::vector<PoolInfo>* out) {
    // Appends to the output without clearing it; entries already there stay in front.
    for (const ::store::PoolInfo& pool : response->pool_infos()) {
        PoolInfo info;
        info.pool_id = pool.pool_id();
        info.pool_ver = pool.pool_ver();
        info.pool_name = pool.pool_name();
        info.pool_type = ListedPoolType(pool.pool_type());
        info.chunk_size = pool.chunk_size();
        info.available_capacity = pool.available_capacity();
        info.total_capacity = pool.total_capacity();
        info.topo_id = pool.topo_id();
        out->push_back(std::move(info));
    }
}

int ChunkClientImpl::ListPoolsInfo(std::vector<PoolInfo>* pools) {
    ::store::PoolListResponse response;
    const int ret = chunk_master_client_->ListPoolsInfo(&response);
    // On failure the caller's vector is left as it was.
    if (ret == 0) {
        GetLocalPoolInfo(&response, pools);
    }
    return ret;
}

int ChunkClientImpl::AioListPoolsInfo(AioListPoolsInfoContext* ctx) {
    // On the heap because it must outlive this call; HandleListPoolsInfoResponse frees it.
    auto* response = new ::store::PoolListResponse();
    const int ret =
        chunk_master_client_->AioListPoolsInfo(response, ListPoolsInfoCompletion(), ctx);
    if (ret != 0) {
        delete response;
    }
    return ret;
}

void ChunkClientImpl::HandleListPoolsInfoResponse(int result, ::store::PoolListResponse* response,
                                                  void* arg) {
    const std::unique_ptr<::store::PoolListResponse> answer(response);
    auto* ctx = static_cast<AioListPoolsInfoContext*>(arg);
    ctx->ret = result;
    if (result == 0) {
        GetLocalPoolInfo(answer.get(), &ctx->pools);
    }
    ctx->callback(ctx);
}

int ChunkClientImpl::GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info) {
    ::store::PoolCapacityResponse response;
    const int ret = chunk_master_client_->GetCapicityInfo(pool_ids, &response);
    if (ret == 0) {
        FillCapacity(response, info);
    } else {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "get pool capacity info from chunkmaster failed, ret=" << ret;
    }
    return ret;
}

int ChunkClientImpl::AioGetPoolsCap(AioGetPoolsCapContext* ctx) {
    auto* response = new ::store::PoolCapacityResponse();
    const int ret =
        chunk_master_client_->AioGetPoolsCap(ctx->pool_ids, response, GetPoolsCapCompletion(), ctx);
    if (ret != 0) {
        delete response;
    }
    return ret;
}

void ChunkClientImpl::HandleGetPoolsCapResponse(int result, ::store::PoolCapacityResponse* response,
                                                void* arg) {
    const std::unique_ptr<::store::PoolCapacityResponse> answer(response);
    auto* ctx = static_cast<AioGetPoolsCapContext*>(arg);
    ctx->ret = result;
    if (result == 0) {
        // The values are copied into the context, so they do not depend on the response, which is
        // freed when this handler returns.
        FillCapacity(*answer, &ctx->cap);
    }
    ctx->callback(ctx);
}

int ChunkClientImpl::AioGetClusterInfo(AioGetClusterInfoContext* ctx) {
    auto* response = new ::store::ClusterInfoResponse();
    const int ret =
        chunk_master_client_->AioGetClusterInfo(response, GetClusterInfoCompletion(), ctx);
    if (ret != 0) {
        delete response;
    }
    return ret;
}

void ChunkClientImpl::HandleGetClusterInfoResponse(int result,
                                                   ::store::ClusterInfoResponse* response,
                                                   void* arg) {
    const std::unique_ptr<::store::ClusterInfoResponse> answer(response);
    auto* ctx = static_cast<AioGetClusterInfoContext*>(arg);
    ctx->ret = result;
    // After a failure wwn keeps its earlier value, so the callback must look at ret first.
    if (result == 0) {
        ctx->wwn = answer->wwn();
    }
    ctx->callback(ctx);
}

}  // namespace zumet::vorn::store::cc
