// Pool: a chunk client engine's working state for one storage pool: the cache of chunks this
// engine may append to (Chunk, chunk.h), one placement-group backend per placement group used
// (PGBackend, pgbackend.h), and the pool's description as the chunk master last sent it. Every
// chunk operation on the pool passes through it; the engine's entry points (ChunkClientImpl)
// check the pool's map and the placement group's state first and then call the members below.
//
// Where the members live: pool.cc (state, chunk cache, backends, allocation, teardown, the
// append entry), pool_manage.cc (delete, query, seal with retries), pool_read.cc (the read entry
// and replica read replies), pool_sparse.cc (the sparse-read entry, its checks and replica
// sparse replies), pool_ec.cc (what erasure-coded placement groups need of the pool: their
// backends, chunk objects and read replies).
//
// Contracts:
//   - Everything runs on the engine's owning thread; nothing is locked. The pool reaches the
//     engine's distribution map, master and server clients through client().
//   - Asynchronous entries return 0 and complete the caller's record exactly once later (from a
//     task of the engine's queues or from the thread's timers), or return a negative code and
//     never complete it. Synchronous forms wait with the engine's ProcessCompletion(10) until
//     their own record has completed, however long that takes.
//   - Shard sends take the engine's *Completion() functions; a send that fails at once is handed
//     back through the engine's Receive* member of the same name, so that it is handled from the
//     queue like any reply and never by recursion.
//   - Map content the pool cannot work with (a placement group without exactly one protection
//     level, a protect policy other than EC or REP, an erasure code that cannot be made) fails
//     that placement group's operations with -12122 ("cdmap check error") and a warning.
//   - Teardown (the destructor) cancels the seal retries waiting on timers and the chunks' idle
//     timers; it runs after the engine drained the replies it could (see ~ChunkClientImpl), and
//     operations whose replies never came are left incomplete, their records untouched.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/erasure_code/erasure_code.h"
#include "store/chunk_distribution/cdmap_interface.h"
#include "store/chunk_distribution_map.pb.h"
#include "store/chunk_master.pb.h"
#include "store/client/chunkclient/chunk.h"
#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/managerequest.h"
#include "store/client/chunkclient/pgbackend.h"

namespace zumet::vorn::store::cc {

class ChunkClientImpl;
class ECBackend;
class RetrySealContext;

class Pool {
  public:
    // A chunk's placement group as the pool works with it.
    struct PlacementGroup {
        uint32_t pg_id = 0;
        ProtectLevel level;  // the one protection level in force (a copy)
        PGBackend* backend = nullptr;
    };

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

    // ---- Chunk cache (pool.cc) ----
    // Makes, caches and arms the idle timer of a chunk object for each id that is not cached
    // yet; a cached id keeps its object. 0, or the code of the last id that could not be cached
    // (-12122: its placement group's protection level is unusable; -11004: its kind is not
    // built), the others cached all the same.
    int AddChunk(const std::vector<uint64_t>& chunk_ids);
    // The cached chunk, or null. A retired chunk (see chunk.h) is still returned: its append
    // reply must find it.
    Chunk* GetChunk(uint64_t chunk_id);
    // Drops the chunk from the cache and recycles its object; an id not cached is ignored. A
    // chunk with an append in flight is only retired and recycled when that append ends.
    void ClearChunk(uint64_t chunk_id);
    size_t cached_chunk_count() const { return chunks_.size(); }
    // The idle time after which a chunk without appends is recycled, in milliseconds.
    uint64_t idle_recycle_ms() const;
    // Chunk I/O (reads, appends) over RPC: the engine's flag or the options'; else the own
    // protocol.
    bool UseRpc() const;

    // ---- Placement groups (pool.cc) ----
    // The placement group's backend, or null; makes nothing.
    PGBackend* GetPGBackend(uint32_t pg_id);
    // The backend of the chunk's placement group in the engine's map, or null; makes nothing.
    PGBackend* GetChunkPGBackend(uint64_t chunk_id);
    // The placement group's backend, made on first use from its one level (`levels` holds
    // `level_count` of them). Null with *error set (-12122, or -11004 for a kind not built).
    PGBackend* GetPGBackend(uint32_t pg_id, const std::vector<ProtectLevel>* levels,
                            uint32_t level_count, int* error);
    // The chunk's placement group, its level and backend: 0, -12205 (the map has no such
    // placement group), or the codes of GetPGBackend.
    int FindPlacementGroup(uint64_t chunk_id, PlacementGroup* pg);
    // Refreshes the active-shard list of every backend after a map of the pool was applied.
    void UpdatePGShards();
    // Bytes in one stripe of the placement group: the backend's answer, else the map's level's
    // (0 when the map has no usable level).
    uint32_t GetStripeWidth(uint32_t pg_id);

    // ---- Allocation (pool.cc) ----
    int AioAllocChunk(AioAllocChunkContext* ctx);
    // Fills the record from the master's answer (takes the answer over) and caches the new
    // chunks; returns the master's result, or AddChunk's when the master's is 0.
    int HandleAllocChunkResponse(int result, ::store::ChunkAllocResponse* response,
                                 AioAllocChunkContext* ctx);
    // Appends the ids received to `chunk_ids` (in the master's order) and caches them; returns
    // as HandleAllocChunkResponse does.
    int AllocChunk(uint32_t count, std::vector<uint64_t>* chunk_ids);

    // ---- Append (pool.cc) ----
    // -12302 for a chunk not cached (or retired), -12305 for empty data; otherwise the chunk's
    // answer (Chunk::AioAppendChunk). Restarts the chunk's idle timer first.
    int AioAppendChunk(AioAppendChunkContext* ctx);
    int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                    uint32_t* chunk_length);
    // One replica's append result, for the engine's reply paths: handed to the chunk, or, when
    // the chunk is not cached any more, counted on the request, whose last answer completes the
    // record with -12302 and frees the request.
    void HandleReplicaAppendReply(int result, ReplicaChunkIORequest* request);

    // Return 0 and keep nothing; the asynchronous form does not complete the record (the engine
    // completes it).
    int AioSetChunkAttr(AioSetChunkAttrContext* ctx);
    int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs);

    // ---- Delete, query, seal (pool_manage.cc); over RPC, every shard of the map's list ----
    // Sends to every shard at once; -12307 while an append is in flight on the chunk, the map's
    // error negated (-12205), -12301 without shards. Ends when every shard answered (0 or
    // -12117 count as done; else the failure handled last), then drops the chunk.
    int AioDeleteChunk(AioDeleteChunkContext* ctx);
    void HandleDeleteChunkResponse(int result, SingleChunkDeleteRequest* request, void* ctx);
    int DeleteChunk(uint64_t chunk_id);
    // One shard at a time, index 0 first; -12307, -12122, -12301 as for the delete. See
    // pool_manage.cc for the retry rules. Ends with the chunk dropped, whatever the result.
    int AioSealChunk(AioSealChunkContext* ctx);
    void HandleSealChunkResponse(int result, SingleChunkSealRequest* request, void* ctx);
    int SealChunk(uint64_t chunk_id, uint32_t length);
    // One shard at a time until one answers or reports -12102.
    int AioQueryChunk(AioQueryChunkContext* ctx);
    void HandleQueryChunkResponse(int result, SingleChunkQueryRequest* request, void* ctx);
    int QueryChunk(uint64_t chunk_id, ChunkInfo* info);

    // ---- Reads (pool_read.cc) ----
    // -12304 (range beyond the chunk size), -12305 (length 0), -12205, -12122, -12301 (fewer
    // active shards than the level's minimum, or no group).
    int AioReadChunk(AioReadChunkContext* ctx);
    // Routes a shard read reply: replica requests to HandleReadReplicaChunkResponse, data and
    // code shard requests to HandleReadECChunkResponse.
    void HandleReadChunkResponse(int result, SingleChunkIORequest* request, void* ctx);
    void HandleReadReplicaChunkResponse(int result, ReadSingleChunkIOResponse* request,
                                        AioReadChunkContext* ctx);
    // Sends the request of the replica whose index is the group's failed count; 0.
    int RetryReadReplica(ChunkGroupIORequest* group, AioReadChunkContext* ctx);
    int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                  common::IOSlice* data, common::IOSlice* meta);

    // ---- Sparse reads (pool_sparse.cc); over RPC only ----
    // -12305 on a client whose chunk I/O takes the own protocol, then the checks of
    // CheckSparseReadContext, -12205, -12122, -12301.
    int AioSparseReadChunk(AioSparseReadChunkContext* ctx);
    // 0 when the segment list may be read: 1 to cc_max_sparse_io_cnt segments of non-zero
    // length, strictly increasing offsets, no overlap (touching is allowed), at most
    // cc_max_sparse_io_size bytes in total, the last ending within the chunk size. Else -12305,
    // or -12304 for an end beyond the chunk size, with a warning. Sums in 64 bits.
    int CheckSparseReadContext(AioSparseReadChunkContext* ctx);
    // Routes a shard sparse-read reply by its EC flag.
    void HandleSparseReadChunkResponse(int result, SparseChunkIORequest* request, void* ctx);
    void HandleSparseReadReplicaChunkResponse(int result, ReadSparseChunkIOResponse* request,
                                              AioSparseReadChunkContext* ctx);
    int RetrySparseReadReplica(RepChunkGroupSparseIORequest* group, AioSparseReadChunkContext* ctx);

    // ---- Erasure-coded placement groups (pool_ec.cc) ----
    void HandleReadECChunkResponse(int result, SingleChunkIORequest* request,
                                   AioReadChunkContext* ctx);
    // Plans and sends a new read group at `stage` (3 only); 0 or a refusal code.
    int RetryReadEC(AioReadChunkContext* ctx, uint16_t stage);
    void HandleSparseReadECChunkResponse(int result, SparseChunkIORequest* request,
                                         AioSparseReadChunkContext* ctx);
    int RetrySparseReadEC(AioSparseReadChunkContext* ctx, uint16_t stage);

  private:
    // The reply handling that a read and a sparse read of an erasure-coded chunk share
    // (pool_ec.cc): `Kind` gives the group, context and reply types and what differs.
    template <class Kind>
    void HandleECReadReply(int result, typename Kind::Reply* request, typename Kind::Context* ctx);
    // What a read and a sparse read retried on every shard share: the chunk's erasure-coded
    // backend and the shards it can read now, at least k of them. 0, or -12305 (`stage` is not
    // the all-shards stage), the codes of FindPlacementGroup, -12122 (the group is not
    // erasure-coded now) or -12301 (fewer active shards than the level's minimum, or fewer than
    // k available).
    int PlanAllShardsRetry(uint16_t stage, uint64_t chunk_id, ECBackend** backend,
                           std::set<int>* available);
    friend class RetrySealContext;

    // A chunk object of the kind `level` asks for, in memory from the engine's ring of that
    // kind; null with *error set when none can be made.
    Chunk* NewChunk(uint64_t chunk_id, const ProtectLevel& level, uint64_t max_length, int* error);
    // Destroys a chunk object and gives its memory back to the ring of its kind.
    void RecycleChunk(Chunk* chunk);
    // Erasure-coded kinds (pool_ec.cc): a backend with its codec, a chunk object in memory from
    // the engine's EC ring. Null with *error set when none can be made.
    PGBackend* NewECBackend(const ProtectLevel& level, common::ErasureCodeInterfaceRef codec,
                            int* error);
    Chunk* NewECChunk(uint64_t chunk_id, const ProtectLevel& level, uint64_t max_length,
                      int* error);

    // Seal and query steps (pool_manage.cc). The senders return 0, or the refusal that they
    // logged and handed back through the engine's queue as the shard's reply.
    int SendSealRequest(ChunkGroupSealRequest* group, uint32_t index, AioSealChunkContext* ctx);
    void ArmSealRetry(ChunkGroupSealRequest* group, AioSealChunkContext* ctx, uint32_t next_index,
                      uint64_t delay_ms);
    void ForgetSealRetry(RetrySealContext* retry) { seal_retries_.erase(retry); }
    void EndSeal(ChunkGroupSealRequest* group, AioSealChunkContext* ctx);
    int SendQueryRequest(ChunkGroupQueryRequest* group, uint32_t index, AioQueryChunkContext* ctx);

    const uint64_t pool_id_;
    std::unique_ptr<::store::PoolInfo> pool_info_;
    ChunkClientImpl* const client_;
    // Owns the objects (ring memory); ascending chunk id.
    std::map<uint64_t, Chunk*> chunks_;
    std::map<uint32_t, std::unique_ptr<PGBackend>> backends_;
    // Shuffles newly allocated chunk ids.
    std::mt19937 random_;
    // Seal retries armed on the thread's timers (each owns itself until it runs or is cancelled).
    std::set<RetrySealContext*> seal_retries_;
};

}  // namespace zumet::vorn::store::cc
