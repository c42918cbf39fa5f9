// Assembles the bytes of an erasure-coded read from its shard replies without the codec: whole
// stripes from the data shards, and the chunk's replicated tail (its partial last stripe) from
// the data shards' units or from a code shard's tail copy.
//
// The replies of a full-stripe or all-shards read each hold the same stripe-aligned span: stripe
// s of the read (counted from its first stripe) is bytes s x U .. (s+1) x U - 1 of every reply. A
// data shard's reply ends where the shard ends, so in the tail stripe it holds its whole unit,
// part of it, or nothing; a code shard's reply holds its code units of the read's full stripes
// followed by its tail copy (`ExtentLengthOf` bytes). A data reply that ends inside a unit is
// taken to carry no meta for that unit.
//
// Everything appends to the caller's data and meta outputs in stripe order, starting at the
// read's first stripe boundary, by sharing the replies' blocks (no byte is copied; the references
// of a stripe's units taken once per block). The replies are walked front to back with one
// cursor each. Missing, failed and short replies are not errors here: the members deliver what
// they could assemble.
//
// Threads: the owning thread of the chunk client. The only state is the cursors and the share
// batch, bound and emptied within each call.
#pragma once

#include <cstdint>
#include <vector>

#include "common/buffer/ioslice.h"
#include "store/client/chunkclient/ec_layout.h"
#include "store/client/chunkclient/ec_read_replies.h"

namespace zumet::vorn::store::cc {

class ECTailCombiner {
  public:
    explicit ECTailCombiner(const ECStripeInfo& sinfo);

    // Every stripe of a full-stripe read whose k requests all went to the data shards (request i
    // to data shard i), unit by unit until the first shard that ends before or inside a unit.
    template <class Group>
    void CombineShardsData(Group* group, common::IOSlice* data, common::IOSlice* meta);

    // As much as a full-stripe read with fewer than k usable replies can give: the tail copy of
    // `extent_rsp` when that reply is the tail copy alone (needs `have_code_shard`, and then
    // `extent_rsp`), else the leading run of whole units that the data shards hold (requests by
    // position, each of which must be data shard i and have succeeded). False when nothing could
    // be assembled.
    template <class Group>
    bool DecodeInRepLess(Group* group, bool have_code_shard, ECReplyOf<Group>* extent_rsp,
                         common::IOSlice* data, common::IOSlice* meta);

    // One full stripe from data shards 0..k-1: `cursors` holds k cursors bound to their replies
    // in shard order, each reply holding the stripe's unit whole.
    void CombineStripeData(ECReplyCursor* cursors, uint32_t stripe, common::IOSlice* data,
                           common::IOSlice* meta);

    // The read's stripe `stripe`, which fewer than k replies hold whole: the chunk's tail. The
    // longest of the data shards' leading run and the code shards' tail copies that sit right
    // after the code units of the stripes before it; data and meta are chosen apart.
    template <class Reply>
    void CombineTailData(const ECResponseMap<Reply>& responses, uint32_t stripe,
                         common::IOSlice* data, common::IOSlice* meta);

  private:
    enum class UnitTaken { kNothing, kPartial, kWhole };

    // Takes a data shard reply's unit of `stripe`: whole (with its meta), a partial last unit
    // (data only), or nothing. Shares through share_: flush it before the outputs are read.
    UnitTaken TakeUnit(ECReplyCursor* reply, uint32_t stripe, common::IOSlice* data,
                       common::IOSlice* meta);

    const ECStripeInfo sinfo_;
    std::vector<ECReplyCursor> cursors_;  // k: one per data shard, bound on first use
    ECShareBatch share_;                  // into the outputs; flushed before every return
};

}  // namespace zumet::vorn::store::cc
