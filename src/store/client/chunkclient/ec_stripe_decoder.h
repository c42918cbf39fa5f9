// Rebuilds the stripes of an erasure-coded read from shard replies of which at least one came
// from a code shard, with the backend's codec.
//
//   - A full-stripe read (exactly k replies, one or more from code shards): DecodeShardsData
//     decodes every stripe that the chosen code shard's reply holds whole, then appends that
//     reply's tail copy (the chunk's replicated tail).
//   - An all-shards read: ConstructStripesData builds stripe by stripe from the first k replies,
//     in shard order, that hold the stripe whole: copied from data shards 0..k-1 when they are
//     those k, decoded otherwise; the first stripe that fewer than k replies hold whole is the
//     chunk's tail (ECTailCombiner::CombineTailData), after which the read ends.
// Both append to the caller's collected data and meta in stripe order. A stripe that cannot be
// rebuilt stops the assembly there: the stripes before it stay, nothing after it is appended
// (the caller then sees less than it asked for).
//
// Data units that the replies hold are used in place (shared into the output, read by the codec
// where they lie in one piece); only the rebuilt units are written, straight into memory reserved
// at the end of the output. Meta is rebuilt through a scratch block from the first half of every
// meta unit, the second half of each decoded meta unit coming back zero. The replies are walked
// front to back with one cursor each, and the per-stripe buffer lists are the decoder's own, so
// that a stripe costs no allocation and no walk from a reply's front.
//
// Threads: the owning thread of the chunk client; the codec may be shared with other threads.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/buffer/ioslice_area.h"
#include "common/erasure_code/erasure_code.h"
#include "store/client/chunkclient/ec_backend_stats.h"
#include "store/client/chunkclient/ec_layout.h"
#include "store/client/chunkclient/ec_read_replies.h"
#include "store/client/chunkclient/ec_tail_combiner.h"

namespace zumet::vorn::store::cc {

class ECStripeDecoder {
  public:
    // Borrows the codec, the stats and the combiner; all outlive the decoder.
    ECStripeDecoder(common::ErasureCode* codec, const ECStripeInfo& sinfo, ECBackendStats* stats,
                    ECTailCombiner* combiner);

    // Full-stripe read: `responses` holds exactly k usable replies, `extent_rsp` the code shard's
    // reply with the fewest code units. Records the decode latencies when every stripe decoded.
    template <class Group>
    void DecodeShardsData(Group* group, common::IOSlice* data, common::IOSlice* meta,
                          const ECResponseMap<ECReplyOf<Group>>& responses,
                          ECReplyOf<Group>* extent_rsp);

    // All-shards read over the usable replies of `responses` (at least k of them).
    template <class Group>
    void ConstructStripesData(Group* group, const ECResponseMap<ECReplyOf<Group>>& responses,
                              common::IOSlice* data, common::IOSlice* meta);

    // Nanoseconds of codec decode calls since the last DecodeShardsData began.
    uint64_t decode_time_ns() const { return decode_time_ns_; }

  private:
    // Slots of one stripe: a data area of (k + m) x U bytes, then a meta area of
    // ((k + m) x U) >> 6; made at most once per read, when the first stripe needs it.
    struct Scratch;

    // Binds cursors_ to the replies of `responses`.
    template <class Reply>
    void BindCursors(const ECResponseMap<Reply>& responses);
    // Rebuilds stripe `stripe` from the replies whose slots chosen_ lists (their cursors bound)
    // and appends its k data units, the rebuilt ones reserved through `rebuilt` (an area over
    // `data`), and, when every reply carries meta, their meta. `check_lengths`: a reply that
    // lacks the stripe is refused (-5) instead of being trusted to hold it. 0 or -5; on -5 the
    // stripe's data is not appended.
    int DecodeInEC(uint32_t stripe, bool check_lengths, Scratch* scratch,
                   common::IOSliceArea* rebuilt, common::IOSlice* data, common::IOSlice* meta);
    // The codec's decode; adds its time when it succeeds. 0 or the codec's result.
    int Decode(const std::vector<void*>& present, std::vector<void*>* buffers, uint32_t length);

    common::ErasureCode* const codec_;
    const ECStripeInfo sinfo_;
    const uint32_t k_;
    const uint32_t m_;
    const std::set<int> want_to_read_;  // the data shards 0..k-1
    ECBackendStats* const stats_;
    ECTailCombiner* const combiner_;
    uint64_t decode_time_ns_ = 0;

    // Per-read state kept between reads: a cursor per shard slot (bound to that slot's reply for
    // one read), the slots of the current stripe's k replies, and the codec's buffer lists.
    std::vector<ECReplyCursor> cursors_;  // k + m
    std::vector<uint32_t> chosen_;        // capacity k + m
    std::vector<void*> present_;          // k + m each
    std::vector<void*> buffers_;
    std::vector<void*> meta_present_;
    std::vector<void*> meta_buffers_;
    ECShareBatch share_;  // a stripe's present units into the output; flushed per stripe
};

}  // namespace zumet::vorn::store::cc
