// PGBackend: the I/O planner of one placement group (PG) of a pool. It knows the PG's shards that
// can be reached now (the active-shard list, rebuilt from the distribution map), builds the
// group requests of reads, sparse reads and (erasure-coded) appends, and assembles the read
// data from the shard replies. RepBackend (rep_backend.h) serves replicated PGs; the
// erasure-coded backend (ECBackend) plugs in through the same virtual interface.
//
// Ownership: the pool makes a backend on the PG's first use (Pool::GetPGBackend) and deletes it
// with itself. Group requests the backend builds belong to the operation that asked for them.
//
// Threads: a backend belongs to the thread that owns its pool's engine; it reads that engine's
// distribution map. Nothing is locked.
#pragma once

#include <cstdint>
#include <vector>

#include "common/erasure_code/erasure_code.h"
#include "common/error_code.h"
#include "store/chunk_distribution/cdmap_interface.h"
#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/chunkiorequest.h"

namespace zumet::vorn::store::cc {

class Chunk;
class Pool;

class PGBackend {
  public:
    explicit PGBackend(Pool* pool) : pool_(pool) {}
    virtual ~PGBackend() = default;
    PGBackend(const PGBackend&) = delete;
    PGBackend& operator=(const PGBackend&) = delete;

    // Moves one successful shard reply's data into the read context: 0, or a negative code
    // when the reply cannot be used (the context is then untouched).
    virtual int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* reply) = 0;
    // The same for a sparse read: places the reply's bytes into the context's segments and sets
    // the reply's group read length; a negative code leaves segments and group untouched.
    virtual int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* reply) = 0;
    // The group request of a read of the context's range; null when the shards that can be
    // reached cannot serve it.
    virtual ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext* ctx) = 0;
    // The group request of an append to `chunk`, for backends whose appends are planned per
    // shard; null for the others (a replicated chunk sends its append itself).
    virtual ChunkGroupIORequest* GenerateChunkIORequest(AioAppendChunkContext* /*ctx*/,
                                                        Chunk* /*chunk*/) {
        return nullptr;
    }
    // The group request of a sparse read; null when it cannot be served.
    virtual ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(
        AioSparseReadChunkContext* ctx) = 0;
    // Bytes in one stripe of the PG.
    virtual uint32_t GetStripeWidth() const { return 0; }

    // Rebuilds the active-shard list from the engine's distribution map: the PG's reachable
    // shards that have a disk, at most one per shard index, in ascending shard index. An entry
    // whose shard index is not below the PG's shard count is left out with a warning. A map
    // without the PG leaves the list empty. `pg_id` must be one of the backend's pool.
    void UpdateActiveShardInfo(uint32_t pg_id);
    // The active entry of a shard index, or null.
    const ShardInfoS* GetShardInfoById(uint8_t shard_idx) const;
    const std::vector<ShardInfoS>& active_shards() const { return active_shards_; }
    Pool* pool() const { return pool_; }

  protected:
    Pool* const pool_;
    std::vector<ShardInfoS> active_shards_;
};

// backend->ConstructReadData(ctx, reply) for a read or sparse read, or -12205 (pool is already
// deleted) when `backend` is null: the chunk's placement group has no backend since the pool's
// placement-group count changed after the read was planned.
template <class Context, class Reply>
int ConstructReadDataOn(PGBackend* backend, Context* ctx, Reply* reply) {
    return backend != nullptr ? backend->ConstructReadData(ctx, reply)
                              : -error::kChunkMasterPoolIsAlreadyDeleted;
}

// The codec of an erasure-coded protection level, made by the calling thread's registry from
// the level's ec_type (0 "isa"/"reed_sol_van", 1 "isa"/"cauchy", 2 "pxl"/"vxc"), k and m. 0, or
// -12122 ("cdmap check error", logged) when the type is unknown or the codec refuses the level.
int MakeECCodec(const ProtectLevel& level, common::ErasureCodeInterfaceRef* codec);

}  // namespace zumet::vorn::store::cc
