// The read planner of the EC backend: turns one chunk read into one group request with one shard
// request per shard to read, and chooses the read stage:
//
//   stage 1, partial read:    only the data shards that hold the requested bytes, each for its
//                             exact piece (a range shorter than one stripe width whose data
//                             shards are all available);
//   stage 2, full-stripe read: exactly k shards, every stripe the read touches, whole;
//   stage 3, all-shards read:  every available shard, every stripe the read touches, whole.
//
// The available shards are the active shard list less the shards that the fault-injection
// options mock down (`data_shard_down_num`, `code_shard_down_num`, `mock_down_shard_ids`,
// `random_mock_down`), which exercise degraded reads against a healthy cluster.
//
// Shard sets are ordered sets of shard indexes: 0..k-1 data shards, k..k+m-1 code shards.
// Threads: the owning thread of the chunk client; random mock-down draws use `rand`.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "common/erasure_code/erasure_code.h"
#include "store/chunk_distribution/cdmap_interface.h"
#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/ec_layout.h"

namespace zumet::vorn::store::cc {

// Stripe-aligned span of a byte range [start, end).
struct ECReadBoundary {
    uint32_t aligned_start = 0;  // start rounded down to a multiple of W
    uint32_t aligned_end = 0;    // end rounded up to a multiple of W (an aligned end stays)
    uint32_t stripe_count = 0;   // (aligned_end - aligned_start) / W
};

class ECReadPlanner {
  public:
    // Borrows the codec, the backend's active shard list (ordered by shard index, refreshed by
    // its owner between calls) and the options record; all outlive the planner.
    ECReadPlanner(common::ErasureCode* codec, const ECStripeInfo& sinfo,
                  const std::vector<ShardInfoS>* active_shards, const ChunkClientOptions* options);

    // The first group of a read whose range the caller has checked (length at least 1, within
    // the chunk size); null when fewer than k shards can be read (warning logged; the caller
    // answers -12301). The caller owns the group.
    ECChunkGroupIORequest* GenerateChunkIORequest(const AioReadChunkContext& ctx);

    // The data shards the range needs; true for a partial read (length below W).
    bool GetWantToReadShards(const AioReadChunkContext& ctx, std::set<int>* want_to_read) const;
    // Inserts every data shard 0..k-1.
    void GetWantToReadShards(std::set<int>* want_to_read) const;
    // The shards to read for `want_to_read` among the available ones: with `partial`, all of
    // `want_to_read` or -12301 (output untouched); else with `take_all`, every available shard;
    // else the codec's minimum_to_decode (-5, output untouched, with fewer than k available).
    int GetMinAvailToReadShards(const std::set<int>& want_to_read, bool take_all, bool partial,
                                std::set<int>* real_to_read) const;
    // The shards the fault-injection options treat as down; false when mock-down is off (also
    // for out-of-range settings).
    bool GetMockDownInfo(std::set<int>* down_shards) const;

    ECChunkGroupIORequest* GeneratePartialReadRequest(const AioReadChunkContext& ctx) const;
    // Exactly k shards (asserted).
    ECChunkGroupIORequest* GenerateFullStripeReadRequest(const AioReadChunkContext& ctx,
                                                         const std::set<int>& real_to_read) const;
    // Any number of shards; also the stage-3 retry's builder.
    ECChunkGroupIORequest* GenerateAllShardsReadRequest(const AioReadChunkContext& ctx,
                                                        const std::set<int>& real_to_read) const;

    ECReadBoundary GetReadBoundary(uint32_t start, uint32_t end) const;
    // The active-shard entry of a shard index, or null.
    const ShardInfoS* GetShardInfoById(uint32_t shard_idx) const;

    uint32_t data_shard_count() const { return k_; }
    const ECStripeInfo& stripe_info() const { return sinfo_; }

  private:
    ECChunkGroupIORequest* GenerateStripeReadRequest(const AioReadChunkContext& ctx,
                                                     const std::set<int>& real_to_read,
                                                     uint16_t stage) const;
    // A read request of one shard, as every stage builds it.
    ECSingleChunkIORequest* NewShardRequest(const AioReadChunkContext& ctx, const ShardInfoS& shard,
                                            uint32_t offset, uint32_t length) const;

    common::ErasureCode* const codec_;
    const ECStripeInfo sinfo_;
    const uint32_t k_;
    const uint32_t m_;
    const std::vector<ShardInfoS>* const active_shards_;
    const ChunkClientOptions* const options_;
};

}  // namespace zumet::vorn::store::cc
