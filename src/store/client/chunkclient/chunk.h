// Chunk: what one chunk client engine knows about a chunk it may append to: the written length,
// the maximum length, whether an append (or a delete or seal) is in flight, whether an append
// failed, and the idle timer that recycles the object after a time without appends. RepChunk
// (rep_chunk.h) appends to replicated chunks; the erasure-coded kind (ECChunk) plugs in beside it
// through the same virtual interface and the stripe-cache accessors.
//
// Life: a Pool makes a chunk object when the engine allocates the chunk (Pool::AddChunk), in
// memory taken from the engine's ring of its kind, and recycles it through Pool::ClearChunk
// (idle expiry, the end of a delete or seal, a refused asynchronous delete or seal, pool
// teardown). A chunk object is never replaced in the cache and is never recycled while an
// append is in flight on it: the idle timer then re-arms, and ClearChunk only marks the chunk
// retired (no further appends, -12302) and recycles it when that append completes. So every
// append reply finds its chunk.
//
// Chunk classes derive from Chunk alone (single inheritance), so that a Chunk* is the address
// of the object and of the ring memory it lives in.
//
// Threads: a chunk belongs to the thread that owns its pool's engine: appends, their replies and
// the idle timer all run there. Nothing is locked.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/local_timer.h"
#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/chunkiorequest.h"

namespace zumet::vorn::store::cc {

class Pool;
// The stripe cache of an erasure-coded chunk (defined with ECChunk).
class CacheSlice;

class Chunk : public common::LocalTimerContext {
  public:
    // The kind stored in the object: it chooses the ring the object goes back to.
    enum Kind : uint32_t {
        kRepChunk = 1,
        kECChunk = 2,
    };

    // `max_length`: the pool's chunk size in bytes (0 when the map has none: every append is
    // then refused with -12304).
    Chunk(uint32_t kind, Pool* pool, uint64_t chunk_id, uint64_t max_length);
    ~Chunk() override = default;
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    // Idle expiry (the timer is no longer armed): recycles the chunk through its pool, which
    // destroys this object during the call; a chunk with an append, delete or seal in flight
    // re-arms the timer instead.
    void Run(uint64_t timer_id) override;
    // The idle timer was cancelled: nothing to do.
    void Cancel(uint64_t /*timer_id*/) override {}

    // Checks the record against the chunk's state and sends the append to the chunk's shards.
    // 0: the record's completion runs exactly once later, with ret and, on success,
    // chunk_length set. Otherwise a negative code and no completion: -12305 (offset is neither
    // kAppendAtEnd nor the written length), -12304 (beyond the maximum length), -12303 (an
    // append, delete or seal is in flight), -12312 (an earlier append failed), -12205 (no
    // placement group), -12122 (the map's protection level does not fit the chunk), -12301
    // (the placement group lacks shards). The caller has checked that data is not empty.
    virtual int AioAppendChunk(AioAppendChunkContext* ctx) = 0;
    // The protect policy of the chunk's kind (::store::ProtectPolicy): 2 replicated, 1 EC.
    virtual int GetType() const = 0;
    // The four stripe caches of an erasure-coded chunk; null for every other kind.
    virtual CacheSlice* GetDataCache() { return nullptr; }
    virtual CacheSlice* GetMetaCache() { return nullptr; }
    virtual CacheSlice* GetWritingDataCache() { return nullptr; }
    virtual CacheSlice* GetWritingMetaCache() { return nullptr; }

    // One replica's append result of this chunk's append in flight (rep_chunk.cc). The request
    // is shared by all replicas; the last answer completes the record and frees the request.
    void HandleReplicaAppendReply(int result, ReplicaChunkIORequest* request);
    // One shard's append result of an erasure-coded chunk's append in flight; `arg` is the
    // caller's record. Only chunks that send shard appends receive it; the base refuses it as a
    // broken invariant.
    virtual void HandleAppendChunkResponse(int result, SingleChunkIORequest* request, void* arg);

    // Attributes are neither kept nor sent: both return 0, and the asynchronous form does not
    // complete the record (the engine completes it).
    int SetChunkAttr(std::map<std::string, std::string> /*attrs*/) { return 0; }
    int AioSetChunkAttr(AioSetChunkAttrContext* /*ctx*/) { return 0; }

    uint32_t kind() const { return kind_; }
    Pool* pool() const { return pool_; }
    uint64_t chunk_id() const { return chunk_id_; }
    uint64_t writed_length() const { return writed_length_; }
    uint64_t max_length() const { return max_length_; }
    bool append_in_flight() const { return append_in_flight_; }
    bool append_failed() const { return last_append_error_; }
    bool retired() const { return retired_; }

    // ---- For the pool (owning thread) ----
    uint64_t idle_timer_id() const { return idle_timer_id_; }
    void set_idle_timer_id(uint64_t id) { idle_timer_id_ = id; }
    // A delete or seal of the chunk is under way: appends are refused from now on (the chunk
    // leaves the cache when that operation ends).
    void MarkClosing() { closing_ = true; }
    // Dropped from use while an append is in flight: appends are refused as not cached, and the
    // pool recycles the object when the append completes.
    void MarkRetired() { retired_ = true; }
    // An append, delete or seal is in flight.
    bool Busy() const { return append_in_flight_ || closing_; }

  protected:
    // The checks every kind makes first, in order: offset, length (64-bit sums), in flight
    // (append, delete or seal), earlier failure. 0 or the refusal code, with its warning.
    int CheckAppend(const AioAppendChunkContext* ctx) const;
    // Ends the append in flight before its record's completion runs: the written length grows
    // by `appended` bytes on success (`failed` false), else the chunk keeps the failure for
    // good. A retired chunk is recycled here: the caller touches nothing of this object after
    // the call (copy what is still needed first).
    void EndAppend(uint64_t appended, bool failed);
    void BeginAppend() { append_in_flight_ = true; }

  private:
    const uint32_t kind_;
    Pool* const pool_;
    const uint64_t chunk_id_;
    uint64_t writed_length_ = 0;  // bytes appended through this object
    const uint64_t max_length_;
    uint64_t idle_timer_id_ = 0;  // 0: none armed
    bool append_in_flight_ = false;
    bool last_append_error_ = false;  // sticky for the object's life
    bool closing_ = false;
    bool retired_ = false;
};

}  // namespace zumet::vorn::store::cc
