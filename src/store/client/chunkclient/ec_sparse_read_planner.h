// The sparse-read planner of the EC backend. An erasure-coded sparse read always reads whole
// stripes: each user segment is widened to the stripes it touches, the stripes of all segments
// are merged into one ascending sequence of distinct stripes (the fetched stripes), and every
// chosen shard is asked, in one shard request, for its units of all fetched stripes as a list of
// shard ranges (one per run of consecutive stripes). The group keeps, per user segment, where its
// stripes lie in the fetched sequence (`SegStripe`), for the assembly.
//
// The first attempt is a full-stripe read (stage 2) from exactly k shards; the pool's reply
// handling retries once from every available shard (stage 3) with the same builder.
//
// Threads: the owning thread of the chunk client.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/ec_read_planner.h"

namespace zumet::vorn::store::cc {

class ECSparseReadPlanner {
  public:
    // Borrows the read planner (shard choice, read boundaries, active shards).
    explicit ECSparseReadPlanner(const ECReadPlanner* planner) : planner_(planner) {}

    // The stage-2 group of an admitted segment list (ascending, not overlapping, within the
    // chunk), or null when fewer than k shards can be read (warning logged; the caller answers
    // -12301). The caller owns the group.
    ECChunkGroupSparseIORequest* GenerateChunkSparseIORequest(const AioSparseReadChunkContext& ctx);
    // A group of `stage` over the shards of `shards` (each in the active shard list); never null.
    ECChunkGroupSparseIORequest* GenerateFullStripeSparseReadRequest(
        const AioSparseReadChunkContext& ctx, const std::set<int>& shards, uint16_t stage) const;
    // Fills the group's stripe segments, expected data length and stripe count, and `*ranges`
    // with the shard ranges every shard is asked for.
    void GetSparseReadSegs(const AioSparseReadChunkContext& ctx, ECChunkGroupSparseIORequest* group,
                           std::vector<ReadSegment>* ranges) const;

  private:
    const ECReadPlanner* const planner_;
};

}  // namespace zumet::vorn::store::cc
