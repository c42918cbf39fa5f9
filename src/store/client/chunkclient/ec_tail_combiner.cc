/*
 * Cuts shard replies into stripe units and queues them in one share batch, so the caller's outputs
 * receive the bytes in stripe order. TakeUnit decides how much of a unit a reply still holds, and
 * the walks over whole groups stop at the first answer other than a whole unit. Units reach an
 * output only at a flush, so each stripe ends with one and every size is read after it. Tail
 * copies from code shards skip the batch and are appended straight from the reply. The members
 * share the batch and the cursors, which each group walk binds again at stripe 0.
 */
#include "store/client/chunkclient/ec_tail_combiner.h"

#include "vorn_log.h"

namespace zumet::vorn::store::cc {

using common::IOSlice;

// The batch gets 2k because a stripe queues at most one data and one meta piece per data shard,
// for example 8 pieces for k = 4.
ECTailCombiner::ECTailCombiner(const ECStripeInfo& sinfo)
    : sinfo_(sinfo), cursors_(sinfo.data_shard_cnt), share_(2 * size_t{sinfo.data_shard_cnt}) {}

// Classifies by read_length alone. With a unit of 4096 and a read_length of 10000, stripes 0 and 1
// are whole, stripe 2 starts at 8192 and has 1808 bytes left (partial), and stripe 3 starts at
// 12288 (nothing).
ECTailCombiner::UnitTaken ECTailCombiner::TakeUnit(ECReplyCursor* reply, uint32_t stripe,
                                                   IOSlice* data, IOSlice* meta) {
    const uint64_t unit = sinfo_.stripe_unit;
    const uint64_t pos = uint64_t{stripe} * unit;
    const uint64_t length = reply->read_length;
    // Must come before the subtraction below, which is unsigned and would wrap. A reply that ends
    // exactly on the stripe boundary counts as nothing, not as an empty partial unit.
    if (length <= pos) {
        return UnitTaken::kNothing;
    }
    const uint64_t rest = length - pos;
    if (rest < unit) {
        // A meta-only reply shares no bytes here but still reports a partial unit, so the walk
        // stops at the same place as for a data read.
        if (!reply->meta_only) {
            share_.Share(&reply->data, pos, rest, data);
        }
        return UnitTaken::kPartial;
    }
    if (!reply->meta_only) {
        share_.Share(&reply->data, pos, unit, data);
    }
    if (!reply->meta.slice().empty()) {
        // The shift turns a data offset into a meta offset. meta_unit has to equal the stripe unit
        // shifted the same way, or the meta of successive stripes would overlap or leave gaps.
        share_.Share(&reply->meta, pos >> kFooterOrder, sinfo_.meta_unit, meta);
    }
    return UnitTaken::kWhole;
}

template <class Group>
void ECTailCombiner::CombineShardsData(Group* group, IOSlice* data, IOSlice* meta) {
    using Traits = ECGroupTraits<Group>;
    const uint32_t k = sinfo_.data_shard_cnt;
    // The loop below indexes requests 0 to k-1 without a bounds check and relies on this.
    ASSERTION(Traits::Count(*group) == k);
    const uint32_t stripes = group->stripe_count;
    bool ended = false;
    for (uint32_t stripe = 0; stripe < stripes && !ended; ++stripe) {
        for (uint32_t i = 0; i < k; ++i) {
            if (stripe == 0) {
                // Bound on first use: a reply is read only once the walk reaches it.
                const ECReplyOf<Group>* reply = Traits::At(*group, i);
                ASSERTION(reply->GetShardIndex() == i);
                cursors_[i].Bind(*reply);
            }
            // A short unit ends the whole walk, since later bytes would be joined across a gap.
            // With k = 3 and a unit of 4096, if shard 1 ends 100 bytes into stripe 2, the output
            // is 24576 + 4096 + 100 = 28772 bytes.
            if (TakeUnit(&cursors_[i], stripe, data, meta) != UnitTaken::kWhole) {
                ended = true;
                break;
            }
        }
        // Also reached after the break, so the units taken before the stop are delivered and
        // counted in the log below.
        share_.Flush();
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << "chunk_id=" << group->chunk_id
        << " after combine data shards, collect response data_len=" << data->size()
        << " collect response meta_len=" << meta->size();
}

template <class Group>
bool ECTailCombiner::DecodeInRepLess(Group* group, bool have_code_shard,
                                     ECReplyOf<Group>* extent_rsp, IOSlice* data, IOSlice* meta) {
    using Traits = ECGroupTraits<Group>;
    if (have_code_shard) {
        ASSERTION(extent_rsp != nullptr);
        const uint64_t tail = ExtentLengthOf(*extent_rsp);
        bool taken = false;
        if (!IsMetaOnlyReply(*extent_rsp)) {
            // Equality means that no code units precede the tail copy, hence offset 0. A tail of
            // 5000 in 5000 bytes of data is taken; the same tail in 9096 bytes is not, and the
            // data pass runs instead with both outputs untouched.
            if (tail != 0 && tail == extent_rsp->data.size()) {
                extent_rsp->data.append_to(data, tail, 0);
                if (!extent_rsp->meta.empty()) {
                    extent_rsp->meta.append_to(meta, tail >> kFooterOrder, 0);
                }
                taken = true;
            }
        } else {
            // Without data to measure, the same test is made in meta sizes. The zero check keeps
            // an empty tail from matching an empty meta slice.
            const uint64_t tail_meta = tail >> kFooterOrder;
            if (tail_meta != 0 && tail_meta == extent_rsp->meta.size()) {
                extent_rsp->meta.append_to(meta, tail_meta, 0);
                taken = true;
            }
        }
        if (taken) {
            CHANNEL_LOG_LIMITED(chunkclient_logger, info, 60, 20)
                << "chunk_id=" << group->chunk_id
                << ", decode in rep less from code shard, shard idx=" << extent_rsp->GetShardIndex()
                << ", read_data len=" << data->size() << ", read_meta len=" << meta->size();
            return true;
        }
    }

    // The data pass: requests by position, each of which must be data shard i and have
    // succeeded.
    const uint32_t stripes = group->stripe_count;
    if (stripes == 0) {
        return false;
    }
    const uint32_t k = sinfo_.data_shard_cnt;
    const uint32_t count = Traits::Count(*group);
    // Set by a partial unit as well as a whole one. While it is false nothing has been appended,
    // so a false return leaves the outputs as they came in.
    bool took_whole = false;
    bool ended = false;
    uint32_t stripe = 0;
    for (; stripe < stripes && !ended; ++stripe) {
        for (uint32_t i = 0; i < k; ++i) {
            // Unlike CombineShardsData, this accepts a group with fewer than k requests; a missing
            // position ends the walk like a failed reply.
            const ECReplyOf<Group>* reply = i < count ? Traits::At(*group, i) : nullptr;
            if (reply == nullptr || reply->GetShardIndex() != i || !IsUsableReply(*reply)) {
                ended = true;
                break;
            }
            if (stripe == 0) {
                cursors_[i].Bind(*reply);  // on first use: only checked replies are read
            }
            const UnitTaken taken = TakeUnit(&cursors_[i], stripe, data, meta);
            if (taken == UnitTaken::kPartial) {
                // A partial unit is the chunk's last bytes: the assembly is complete.
                took_whole = true;
                ended = true;
                break;
            }
            if (taken == UnitTaken::kNothing) {
                ended = true;
                break;
            }
            took_whole = true;
        }
        share_.Flush();
    }
    if (!took_whole) {
        return false;
    }
    // The loop has already stepped past the stripe it stopped in, so stripe_cnt includes an
    // incomplete last stripe.
    CHANNEL_LOG_LIMITED(chunkclient_logger, info, 60, 20)
        << "chunk_id=" << group->chunk_id
        << ", decode in rep less from data shard, stripe_cnt=" << stripe
        << ", total_stripe_cnt=" << stripes << ", read_data len=" << data->size()
        << ", read_meta len=" << meta->size();
    return true;
}

// Works on the caller's cursors, not on cursors_, and asserts whole units where TakeUnit would
// classify them.
void ECTailCombiner::CombineStripeData(ECReplyCursor* cursors, uint32_t stripe, IOSlice* data,
                                       IOSlice* meta) {
    const uint64_t unit = sinfo_.stripe_unit;
    const uint64_t pos = uint64_t{stripe} * unit;
    for (uint32_t i = 0; i < sinfo_.data_shard_cnt; ++i) {
        ECReplyCursor& reply = cursors[i];
        ASSERTION(reply.shard_idx == i);
        ASSERTION(pos + unit <= reply.read_length);
        if (!reply.meta_only) {
            share_.Share(&reply.data, pos, unit, data);
        }
        if (!reply.meta.slice().empty()) {
            share_.Share(&reply.meta, pos >> kFooterOrder, sinfo_.meta_unit, meta);
        }
    }
    share_.Flush();
}

template <class Reply>
void ECTailCombiner::CombineTailData(const ECResponseMap<Reply>& responses, uint32_t stripe,
                                     IOSlice* data, IOSlice* meta) {
    if (responses.empty()) {
        return;
    }
    const uint32_t k = sinfo_.data_shard_cnt;
    const uint64_t pos = uint64_t{stripe} * sinfo_.stripe_unit;
    IOSlice tail_data;
    IOSlice tail_meta;

    // The data shards' leading run: shards 0, 1, 2 ... without a gap.
    uint32_t expected = 0;
    // Relies on the map's ascending keys. With k = 4 and replies from shards 0, 1 and 3, the run
    // is 0 and 1; shard 3 is left out because its bytes would follow a gap.
    for (const auto& [index, reply] : responses) {
        if (index != expected || index >= k) {
            break;
        }
        ECReplyCursor cursor;
        cursor.Bind(*reply);
        // A partial unit ends the run too, but its bytes have been queued and stay in the
        // candidate.
        if (TakeUnit(&cursor, stripe, &tail_data, &tail_meta) != UnitTaken::kWhole) {
            break;
        }
        ++expected;
    }
    share_.Flush();
    const uint64_t chunk_id = responses.begin()->second->chunk_id;
    CHANNEL_LOG_LIMITED(chunkclient_logger, info, 60, 20)
        << "chunk_id=" << chunk_id
        << ", after scan data shards, curr max data len=" << tail_data.size()
        << ", curr max meta len=" << tail_meta.size();

    // The code shards' tail copies, highest shard first: a longer copy replaces the candidate.
    for (auto it = responses.rbegin(); it != responses.rend() && it->first >= k; ++it) {
        const Reply& reply = *it->second;
        const uint64_t tail = ExtentLengthOf(reply);
        const uint64_t length = ReadLengthOf(reply);
        // What precedes the tail copy must be exactly the code units of the earlier stripes. For
        // stripe 2 with a unit of 4096, length 13192 and tail 5000 leave 8192 and match. The first
        // test keeps the subtraction from wrapping.
        if (tail > length || length - tail != pos) {
            continue;
        }
        // On equal lengths the earlier candidate stays. The clear is needed because a tail copy
        // starts again at the stripe's first byte.
        if (!IsMetaOnlyReply(reply) && tail_data.size() < tail) {
            tail_data.clear();
            reply.data.append_to(&tail_data, tail, pos);
        }
        const uint64_t meta_tail = tail >> kFooterOrder;
        if (!reply.meta.empty() && tail_meta.size() < meta_tail) {
            tail_meta.clear();
            reply.meta.append_to(&tail_meta, meta_tail, pos >> kFooterOrder);
        }
    }
    CHANNEL_LOG_LIMITED(chunkclient_logger, info, 60, 20)
        << "chunk_id=" << chunk_id
        << ", after scan code shards, curr max data len=" << tail_data.size()
        << ", curr max meta len=" << tail_meta.size();
    if (!tail_data.empty()) {
        data->append(std::move(tail_data));
    }
    if (!tail_meta.empty()) {
        meta->append(std::move(tail_meta));
    }
}

// The template bodies live in this file, so a further group or reply type needs its own
// instantiation here or its callers will not link.
template void ECTailCombiner::CombineShardsData(ECChunkGroupIORequest*, IOSlice*, IOSlice*);
template void ECTailCombiner::CombineShardsData(ECChunkGroupSparseIORequest*, IOSlice*, IOSlice*);
template bool ECTailCombiner::DecodeInRepLess(ECChunkGroupIORequest*, bool, SingleChunkIORequest*,
                                              IOSlice*, IOSlice*);
template bool ECTailCombiner::DecodeInRepLess(ECChunkGroupSparseIORequest*, bool,
                                              SparseChunkIORequest*, IOSlice*, IOSlice*);
template void ECTailCombiner::CombineTailData(const ECResponseMap<SingleChunkIORequest>&, uint32_t,
                                              IOSlice*, IOSlice*);
template void ECTailCombiner::CombineTailData(const ECResponseMap<SparseChunkIORequest>&, uint32_t,
                                              IOSlice*, IOSlice*);

}  // namespace zumet::vorn::store::cc
