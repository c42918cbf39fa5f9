// RepBackend: the planner of a replicated placement group. Every replica holds the whole chunk,
// so a read (or sparse read) is one shard request per active replica, all alike, of which the
// pool sends one at a time; a reply's bytes go to the caller's context as they are, shared and
// not copied.
//
// Sparse replies: a replica answers the request's ranges (touching user segments joined) with
// their data back to back, a prefix of the ranges when the chunk ends early, and with meta laid
// out per range: in a full read each range's meta (one byte per 64 of its returned bytes,
// starting with the meta of its first byte's 64-byte block) sits at the reply position of the
// range's first byte >> 6, and the reply holds (data bytes >> 6) meta bytes; in a meta-only read
// the ranges' meta follow each other. A segment takes its meta from its range's, starting at its
// own 64-byte block. A reply whose sizes do not fit this layout is refused whole
// (-11828, "network data length is wrong") and nothing of it is placed.
//
// Threads: the owning thread of the pool's engine (see pgbackend.h).
#pragma once

#include <cstdint>
#include <vector>

#include "store/client/chunkclient/pgbackend.h"

namespace zumet::vorn::store::cc {

class RepBackend final : public PGBackend {
  public:
    // `stripe_unit`: the level's stripe_unit_size, the PG's stripe width.
    RepBackend(Pool* pool, uint32_t stripe_unit) : PGBackend(pool), stripe_unit_(stripe_unit) {}

    // Appends the reply's data (not for a meta-only read) and meta to the context's; 0.
    int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* reply) override;
    // Places the reply's bytes into the context's segments, in order, up to the first segment
    // the reply cannot fill, and sets the group's read length to the data bytes placed (64 per
    // meta byte in a meta-only read). 0, or -11828 for a reply that does not fit its ranges.
    int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* reply) override;
    // One read request per active replica, in shard-index order; never null.
    ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext* ctx) override;
    using PGBackend::GenerateChunkIORequest;
    // One sparse request per active replica, each asking the merged ranges; never null. The
    // context's segments must have passed Pool::CheckSparseReadContext.
    ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(
        AioSparseReadChunkContext* ctx) override;
    uint32_t GetStripeWidth() const override { return stripe_unit_; }

    // The ranges asked of a replica: the context's segments with touching ones joined, in
    // order; sets the group's expected length to the segments' total.
    static void GetSparseReadSegs(const AioSparseReadChunkContext* ctx,
                                  RepChunkGroupSparseIORequest* group,
                                  std::vector<ReadSegment>* ranges);

  private:
    const uint32_t stripe_unit_;
};

}  // namespace zumet::vorn::store::cc
