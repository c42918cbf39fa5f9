// ECChunk: a chunk of an erasure-coded placement group, and CacheSlice, its stripe caches.
//
// An append is cut by the placement group's ECBackend into data- and code-shard requests (full
// stripes erasure-coded, the chunk's last partial stripe replicated, ec_append_encoder.h). The
// chunk keeps that partial stripe in memory so that the next append can complete it without
// reading the shards:
//   - data cache / meta cache: the bytes (and meta) of the partial stripe stored so far, exactly
//     written length mod W bytes between appends;
//   - writing data cache / writing meta cache: the replicated bytes of the append in flight,
//     moved into the caches when the append succeeds (appended, or exchanged with them when the
//     append reached a new stripe), emptied when it ends either way.
// All requests of an append go out at once, except when the append completes a partial stripe
// that is stored already: then the data shards go first and the code shards only once every
// data shard has taken its bytes (their code units replace the tail copy on the code shards), and
// a data shard's failure stops the code shards. Any failed shard fails the append with -12306
// ("chunk need seal") and leaves the chunk failed for good.
//
// Threads: the owning thread of the pool's engine (see chunk.h); nothing is locked.
#pragma once

#include <cstdint>

#include "store/chunk_distribution_map.pb.h"
#include "store/client/chunkclient/chunk.h"

namespace zumet::vorn::store::cc {

class ChunkClientImpl;
class ECChunkGroupIORequest;

// One stripe cache: a 64-byte aligned buffer of a fixed capacity, made on first use and counted
// in the engine's live-segment counter while it exists, with the length of its valid bytes.
class CacheSlice {
  public:
    explicit CacheSlice(uint32_t capacity) : capacity_(capacity) {}
    ~CacheSlice();
    CacheSlice(const CacheSlice&) = delete;
    CacheSlice& operator=(const CacheSlice&) = delete;

    // Makes the buffer unless it exists; false when there is no memory.
    bool Alloc(ChunkClientImpl* client);
    // Exchanges buffers, capacities and lengths (and the engines that count them).
    void Swap(CacheSlice& other);

    char* data() const { return data_; }
    uint32_t capacity() const { return capacity_; }
    uint32_t length() const { return length_; }
    void set_length(uint32_t length) { length_ = length; }

  private:
    char* data_ = nullptr;
    uint32_t capacity_;
    uint32_t length_ = 0;
    ChunkClientImpl* client_ = nullptr;  // counts data_; null while there is none
};

class ECChunk final : public Chunk {
  public:
    // `k`, `m`, `stripe_unit`: the geometry of the chunk's protection level, which sizes the
    // caches ((k + m) x U bytes of data, ((k + m) x U) >> 6 of meta).
    ECChunk(Pool* pool, uint64_t chunk_id, uint64_t max_length, uint32_t k, uint32_t m,
            uint32_t stripe_unit);

    // See Chunk::AioAppendChunk. Besides the common refusals: -12122 when the placement group
    // is no longer erasure-coded with this chunk's geometry, -12301 when its active-shard list
    // lacks a shard or the codec cannot encode, -12305 for meta that is not whole stripe units
    // (the written length before or after the append not a multiple of U) or shorter than data
    // length >> 6. Nothing is sent when it refuses.
    int AioAppendChunk(AioAppendChunkContext* ctx) override;
    int GetType() const override { return ::store::PROTECT_POLICY_EC; }
    CacheSlice* GetDataCache() override { return &data_cache_; }
    CacheSlice* GetMetaCache() override { return &meta_cache_; }
    CacheSlice* GetWritingDataCache() override { return &writing_data_cache_; }
    CacheSlice* GetWritingMetaCache() override { return &writing_meta_cache_; }

    // One shard's answer to the append in flight; `arg` is its record. Sends the code shards of
    // a two-batch append once every data shard succeeded; completes the append when the group
    // (or its failed first batch) has answered.
    void HandleAppendChunkResponse(int result, SingleChunkIORequest* request, void* arg) override;

  private:
    bool AllocCache();
    // Sends requests [from, to) of the group, over RPC or the own protocol; a send that fails
    // at once is answered -12308 through the engine's queue.
    void SendShardRequests(ECChunkGroupIORequest* group, uint32_t from, uint32_t to,
                           AioAppendChunkContext* ctx);
    // Ends the append: the caches move on success, the group is freed, the record completes
    // (with the written length as its chunk length when `report_length`). The object may be
    // recycled inside (a retired chunk): nothing of it is touched afterwards.
    void CompleteAppend(ECChunkGroupIORequest* group, AioAppendChunkContext* ctx, bool success,
                        bool report_length);

    const uint32_t data_shards_;
    const uint32_t code_shards_;
    const uint32_t stripe_unit_;
    CacheSlice data_cache_;
    CacheSlice meta_cache_;
    CacheSlice writing_data_cache_;
    CacheSlice writing_meta_cache_;
};

}  // namespace zumet::vorn::store::cc
