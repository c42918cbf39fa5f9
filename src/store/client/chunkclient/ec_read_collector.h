// Turns the shard replies of one read stage of an erasure-coded chunk into the caller's bytes:
// the backend's two ConstructReadData operations (plain and sparse reads).
//
//   stage 1 (partial): the data shards' pieces, concatenated in range order;
//   stage 2 (full stripe): the k replies combined when they all come from data shards, decoded
//           when one or more come from code shards, or, with fewer than k usable replies, as much
//           as the replicated tail or the data shards' leading units give (-12301 when nothing);
//   stage 3 (all shards): stripe by stripe from the usable replies, decoded where data shards
//           are missing; with fewer than k usable replies only the replicated tail.
// The collected stripes are then cut to the caller's range (or to each sparse segment) and
// shared into the context. Every shortfall other than -12301 returns 0 with fewer bytes; the
// caller compares the length delivered with the length asked.
//
// CheckReadReply and CheckSparseReadReply are run on every successful shard reply as it arrives:
// they cut a data shard's reply to the bytes its request asked for, and refuse a code shard's
// reply whose tail copy is longer than the reply or than a stripe, or whose code units exceed
// the request.
//
// Threads: the owning thread of the chunk client, inside its completion polling.
#pragma once

#include <cstdint>

#include "common/buffer/ioslice.h"
#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/ec_layout.h"
#include "store/client/chunkclient/ec_read_replies.h"
#include "store/client/chunkclient/ec_stripe_decoder.h"
#include "store/client/chunkclient/ec_tail_combiner.h"

namespace zumet::vorn::store::cc {

class ECReadCollector {
  public:
    // Borrows the decoder and the combiner; both outlive the collector.
    ECReadCollector(const ECStripeInfo& sinfo, ECStripeDecoder* decoder, ECTailCombiner* combiner)
        : sinfo_(sinfo), decoder_(decoder), combiner_(combiner) {}

    // Assembles the replies of `reply`'s group as they stand and appends the requested range to
    // the context's data (not for a meta-only read) and meta. 0, or -12301 when a full-stripe
    // read has too few usable replies to give anything (the context is then untouched).
    int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* reply);
    // The same for a sparse read: fills the segments and the group's real data length.
    int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* reply);

    // 0, or -11828 ("network data length is wrong") for a reply that contradicts the layout.
    int CheckReadReply(SingleChunkIORequest* reply) const;
    int CheckSparseReadReply(SparseChunkIORequest* reply) const;

  private:
    int CollectPartialReadData(ECChunkGroupIORequest* group, common::IOSlice* data,
                               common::IOSlice* meta) const;
    template <class Group>
    int CollectFullStripeData(Group* group, common::IOSlice* data, common::IOSlice* meta);
    template <class Group>
    int CollectAllShardsReadData(Group* group, common::IOSlice* data, common::IOSlice* meta);
    // Stage 2's filter: the usable replies, whether a code shard is among them, and the code
    // shard reply with the fewest code units (the first in request order among equals).
    template <class Group>
    void CollectResponseToDecode(Group* group, ECResponseMap<ECReplyOf<Group>>* responses,
                                 bool* have_code_shard, ECReplyOf<Group>** extent_rsp) const;
    // Stage 3's filter: the usable replies.
    template <class Group>
    void SellectResponseToDecode(Group* group, ECResponseMap<ECReplyOf<Group>>* responses) const;
    void FillAioData(AioReadChunkContext* ctx, const common::IOSlice& data,
                     const common::IOSlice& meta, uint16_t read_stage) const;
    void FillAioData(AioSparseReadChunkContext* ctx, ECChunkGroupSparseIORequest* group,
                     const common::IOSlice& data, const common::IOSlice& meta) const;
    // The shared part of the reply checks; `asked` is the data length requested.
    template <class Reply>
    int CheckReply(Reply* reply, uint64_t asked, bool code_shard) const;

    const ECStripeInfo sinfo_;
    ECStripeDecoder* const decoder_;
    ECTailCombiner* const combiner_;
};

}  // namespace zumet::vorn::store::cc
