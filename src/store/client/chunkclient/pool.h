// Pool: a chunk client engine's working state for one storage pool: the cache of chunks this
// engine may append to, one placement-group backend per placement group used, and the pool's
// description as the chunk master last sent it. Every chunk operation on the pool passes through
// it; the engine's entry points (ChunkClientImpl) check the pool's map and the placement group's
// state first and then call the members below.
//
// THIS FILE HOLDS THE SURFACE THE ENGINE CALLS, NOT THE POOL LAYER. The pool layer (pool, chunk
// and backend classes: chunk allocation and caching, append, read and sparse-read planning,
// delete, query and seal with retries, replicated and erasure-coded backends) is built on top of
// it: every member marked "pool layer" below is the place where that work goes. Until then those
// members refuse with -11004 ("Unimplemented") and no completion, and the reply handlers are
// never reached (nothing is ever sent).
//
// Contract with the engine, for the pool layer:
//   - Everything runs on the engine's owning thread; nothing is locked.
//   - Asynchronous entries return 0 and complete the caller's record exactly once later (from a
//     task of the engine's queues or its timers), or return a negative code and never complete.
//   - Completions for the chunk master and chunk server clients come from the engine's
//     *Completion() functions (for example DeleteChunkCompletion()), not from binding the
//     engine's Receive* members: they stay safe when an answer arrives after the engine is gone.
//     A send that fails at once on the owning thread is handed back through the engine's
//     Receive* member of the same name, so that it is handled from the queue.
//   - Once a record's completion has run, the caller may free it: a handler that still has shard
//     replies to count (an erasure-coded read that completed early) must not read the record
//     again, not even for a log line; copy what such lines need into the group request when the
//     group is planned.
//   - Synchronous forms wait with the engine's ProcessCompletion(10) until their own record's
//     completion has run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "store/chunk_distribution_map.pb.h"
#include "store/chunk_master.pb.h"
#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/managerequest.h"

namespace zumet::vorn::store::cc {

class ChunkClientImpl;

// A cached chunk object, as far as the engine's append reply paths use it (pool layer: the chunk
// kinds and their append state).
class Chunk {
  public:
    // One replica's append result of a replicated chunk.
    void HandleReplicaAppendReply(int result, ReplicaChunkIORequest* request);
    // One shard's append result of an erasure-coded chunk; `arg` is the caller's append record.
    void HandleAppendChunkResponse(int result, SingleChunkIORequest* request, void* arg);
};

class Pool {
  public:
    // Only the engine's pool registry makes pools (ChunkClientImpl::GetPool).
    Pool(uint64_t pool_id, ChunkClientImpl* client);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    uint64_t GetPoolID() const { return pool_id_; }
    ChunkClientImpl* client() const { return client_; }
    // The pool's description as the chunk master last sent it.
    const ::store::PoolInfo& pool_info() const { return *pool_info_; }
    // Copies `info` over the pool's description; 0.
    int SetPoolInfo(const ::store::PoolInfo& info);

    // ---- Called by the engine's refresh, reply paths and entry points (pool layer) ----
    // Refreshes the active-shard list of every backend after a map of the pool was applied.
    void UpdatePGShards();
    // The cached chunk, or null.
    Chunk* GetChunk(uint64_t chunk_id);
    // Drops the chunk from the cache; an id not cached is ignored.
    void ClearChunk(uint64_t chunk_id);
    // Bytes in one stripe of the placement group.
    uint32_t GetStripeWidth(uint32_t pg_id);

    // ---- Chunk operations (pool layer) ----
    int AioAllocChunk(AioAllocChunkContext* ctx);
    // Fills the record from the master's answer (takes the answer over); returns its result.
    int HandleAllocChunkResponse(int result, ::store::ChunkAllocResponse* response,
                                 AioAllocChunkContext* ctx);
    int AllocChunk(uint32_t count, std::vector<uint64_t>* chunk_ids);

    int AioDeleteChunk(AioDeleteChunkContext* ctx);
    void HandleDeleteChunkResponse(int result, SingleChunkDeleteRequest* request, void* ctx);
    int DeleteChunk(uint64_t chunk_id);

    int AioSealChunk(AioSealChunkContext* ctx);
    void HandleSealChunkResponse(int result, SingleChunkSealRequest* request, void* ctx);
    int SealChunk(uint64_t chunk_id, uint32_t length);

    int AioQueryChunk(AioQueryChunkContext* ctx);
    void HandleQueryChunkResponse(int result, SingleChunkQueryRequest* request, void* ctx);
    int QueryChunk(uint64_t chunk_id, ChunkInfo* info);

    int AioReadChunk(AioReadChunkContext* ctx);
    void HandleReadChunkResponse(int result, SingleChunkIORequest* request, void* ctx);
    int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                  common::IOSlice* data, common::IOSlice* meta);

    int AioSparseReadChunk(AioSparseReadChunkContext* ctx);
    void HandleSparseReadChunkResponse(int result, SparseChunkIORequest* request, void* ctx);

    int AioAppendChunk(AioAppendChunkContext* ctx);
    int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                    uint32_t* chunk_length);

    // Return 0 and keep nothing; the asynchronous form does not complete the record (the engine
    // completes it).
    int AioSetChunkAttr(AioSetChunkAttrContext* ctx);
    int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs);

  private:
    const uint64_t pool_id_;
    std::unique_ptr<::store::PoolInfo> pool_info_;
    ChunkClientImpl* const client_;
};

}  // namespace zumet::vorn::store::cc
