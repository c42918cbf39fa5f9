// ECBackend: the placement-group backend of an erasure-coded placement group. It holds the
// group's codec and stripe description and puts together the parts that do the work:
//   - the append encoder (ec_append_encoder.h), for ECChunk's appends;
//   - the read planners (ec_read_planner.h, ec_sparse_read_planner.h), for the pool's read and
//     sparse-read entries and its stage-3 retries;
//   - the read collector with the stripe decoder and the tail combiner (ec_read_collector.h,
//     ec_stripe_decoder.h, ec_tail_combiner.h), for the pool's EC reply handlers (pool_ec.cc).
// Latency samples and scratch blocks are reported to the pool's chunk client.
//
// Ownership and threads: the pool makes the backend on the placement group's first use
// (Pool::NewECBackend) and deletes it with itself; everything runs on the thread that owns the
// pool's chunk client. The codec is shared with nobody else but may be used by other threads'
// codecs' caches, which lock inside the erasure-code library.
#pragma once

#include <cstdint>

#include "common/erasure_code/erasure_code.h"
#include "store/chunk_distribution/cdmap_interface.h"
#include "store/client/chunkclient/ec_append_encoder.h"
#include "store/client/chunkclient/ec_backend_stats.h"
#include "store/client/chunkclient/ec_layout.h"
#include "store/client/chunkclient/ec_read_collector.h"
#include "store/client/chunkclient/ec_read_planner.h"
#include "store/client/chunkclient/ec_sparse_read_planner.h"
#include "store/client/chunkclient/ec_stripe_decoder.h"
#include "store/client/chunkclient/ec_tail_combiner.h"
#include "store/client/chunkclient/pgbackend.h"

namespace zumet::vorn::store::cc {

class ECChunk;

class ECBackend final : public PGBackend, private ECBackendStats {
  public:
    // The backend of an erasure-coded level with its ready codec; null with *error = -12122
    // ("cdmap check error", logged) when the level's stripe geometry is unusable or the codec's
    // shape disagrees with the level.
    static ECBackend* Make(Pool* pool, const ProtectLevel& level,
                           common::ErasureCodeInterfaceRef codec, int* error);
    ~ECBackend() override = default;

    int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* reply) override;
    int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* reply) override;
    ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext* ctx) override;
    // The append group of an ECChunk, or null when the append is refused (see
    // GenerateAppendRequest for the reason codes).
    ChunkGroupIORequest* GenerateChunkIORequest(AioAppendChunkContext* ctx, Chunk* chunk) override;
    ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(
        AioSparseReadChunkContext* ctx) override;
    uint32_t GetStripeWidth() const override { return sinfo_.get_stripe_width(); }

    // The append group of `chunk`: 0 with *group, or the encoder's refusal (-12305, -12301) with
    // the chunk's caches unchanged.
    int GenerateAppendRequest(AioAppendChunkContext* ctx, ECChunk* chunk,
                              ECChunkGroupIORequest** group);

    uint32_t data_shard_count() const { return codec_->get_data_chunk_count(); }
    uint32_t shard_count() const { return codec_->get_chunk_count(); }
    const ECStripeInfo& stripe_info() const { return sinfo_; }
    ECReadPlanner& read_planner() { return read_planner_; }
    ECSparseReadPlanner& sparse_read_planner() { return sparse_read_planner_; }
    ECReadCollector& read_collector() { return read_collector_; }

  private:
    ECBackend(Pool* pool, common::ErasureCodeInterfaceRef codec, const ECStripeInfo& sinfo);

    // ECBackendStats: onto the pool's chunk client.
    void AddEncodeLat(int64_t sec, uint64_t ns) override;
    void AddECEncodeLat(int64_t sec, uint64_t ns) override;
    void AddDecodeLat(int64_t sec, uint64_t ns) override;
    void AddECDecodeLat(int64_t sec, uint64_t ns) override;
    void AddNewReqLat(int64_t sec, uint64_t ns) override;
    void AddLiveSegments(int64_t delta) override;

    const common::ErasureCodeInterfaceRef codec_;
    const ECStripeInfo sinfo_;
    ECTailCombiner tail_combiner_;
    ECStripeDecoder stripe_decoder_;
    ECReadCollector read_collector_;
    ECReadPlanner read_planner_;
    ECSparseReadPlanner sparse_read_planner_;
    ECAppendEncoder append_encoder_;
};

}  // namespace zumet::vorn::store::cc
