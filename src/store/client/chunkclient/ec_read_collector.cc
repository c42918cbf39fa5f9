/*
 * Turns the shard replies of one read group into the bytes the caller asked for. The check methods
 * trim or refuse a single reply by its length; ConstructReadData chooses by the group's read stage
 * between joining the data shards of a partial read, gathering whole stripes from k shards, and
 * using whatever shards answered. Each road fills a data and a meta slice, and FillAioData copies
 * the caller's range out of them. Stage 1 slices begin at the range itself, those of the other
 * stages at a stripe boundary. Rebuilding stripes is left to the combiner and the decoder.
 */
#include "store/client/chunkclient/ec_read_collector.h"

#include <limits>
#include <vector>

#include "common/error_code.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {
namespace {

using common::IOSlice;

constexpr int kNotEnoughShards = -error::kChunkClientNotEnoughChunkShard;
constexpr int kBadReplyLength = -error::kNetDataLengthIsWrong;

}  // namespace

// `asked` is the number of data bytes requested from this shard. A data shard's surplus is cut
// off, but a code shard's is refused: its tail copy lies at the end, so cutting there would remove
// tail bytes instead of surplus units.
template <class Reply>
int ECReadCollector::CheckReply(Reply* reply, uint64_t asked, bool code_shard) const {
    const bool meta_only = IsMetaOnlyReply(*reply);
    if (code_shard) {
        // Code units as asked, then the tail copy, which is shorter than a stripe.
        const uint64_t length = ReadLengthOf(*reply);
        const uint64_t tail = ExtentLengthOf(*reply);
        // tail > length is tested first so that length - tail cannot wrap. With a width of 16384
        // and 4096 asked, a reply of 5120 with a tail of 1024 passes (4096 of units); 9216 with
        // the same tail is refused (8192 of units).
        if (tail > length || tail >= sinfo_.stripe_width || length - tail > asked) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "chunk_id=" << reply->chunk_id << " shard_idx=" << reply->GetShardIndex()
                << " refuse a code shard reply, read len=" << length << " ex_length=" << tail
                << " asked len=" << asked;
            return kBadReplyLength;
        }
    } else if (!meta_only && reply->data.size() > asked) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << reply->chunk_id << " shard_idx=" << reply->GetShardIndex()
            << " read shard data len is more than expected, drop extra read data len="
            << reply->data.size() - asked;
        reply->data.pop_back(reply->data.size() - asked);
    }
    // No more meta than the bytes kept stand for (a code shard's tail copy included).
    const uint64_t meta_limit =
        (meta_only && !code_shard ? asked : ReadLengthOf(*reply)) >> kFooterOrder;
    // The limit follows the data as trimmed above: 4096 bytes kept allow 64 of meta. A meta-only
    // reply of a data shard has no data to measure, so there the bytes asked for set the limit.
    if (reply->meta.size() > meta_limit) {
        reply->meta.pop_back(reply->meta.size() - meta_limit);
    }
    return 0;
}

int ECReadCollector::CheckReadReply(SingleChunkIORequest* reply) const {
    return CheckReply(reply, reply->GetDataLength(), reply->GetReqType() == kCodeShardRequest);
}

// A sparse request names several ranges, so what was asked of the shard is their sum. The shard
// index tells a code shard here, where the plain read uses the request type.
int ECReadCollector::CheckSparseReadReply(SparseChunkIORequest* reply) const {
    uint64_t asked = 0;
    for (const ReadSegment& range : reply->read_segs) {
        asked += range.length;
    }
    return CheckReply(reply, asked, reply->GetShardIndex() >= sinfo_.data_shard_cnt);
}

// Any reply of the group will do, as it serves only to reach the group. On an error the record's
// data and meta are left as they were.
int ECReadCollector::ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* reply) {
    auto* group = dynamic_cast<ECChunkGroupIORequest*>(reply->group_request);
    ASSERTION(group != nullptr);
    IOSlice data;
    IOSlice meta;
    int ret = 0;
    if (group->read_stage == 1) {
        ret = CollectPartialReadData(group, &data, &meta);
    } else if (group->read_stage == 2) {
        ret = CollectFullStripeData(group, &data, &meta);
    } else {
        ret = CollectAllShardsReadData(group, &data, &meta);
    }
    if (ret == 0) {
        FillAioData(ctx, data, meta, group->read_stage);
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << "chunk_id=" << group->chunk_id << " after construct response data, ret=" << ret
        << " user data_len=" << ctx->data.size() << " user meta_len=" << ctx->meta.size()
        << " user expect data len=" << ctx->length;
    return ret;
}

// Sparse reads have no joining road: stage 2 gathers whole stripes and every other stage uses all
// shards.
int ECReadCollector::ConstructReadData(AioSparseReadChunkContext* ctx,
                                       SparseChunkIORequest* reply) {
    auto* group = dynamic_cast<ECChunkGroupSparseIORequest*>(reply->group_request);
    ASSERTION(group != nullptr);
    IOSlice data;
    IOSlice meta;
    const int ret = group->read_stage == 2 ? CollectFullStripeData(group, &data, &meta)
                                           : CollectAllShardsReadData(group, &data, &meta);
    if (ret == 0) {
        FillAioData(ctx, group, data, meta);
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << "chunk_id=" << group->chunk_id << " after construct response data, ret=" << ret
        << " user real data len=" << group->read_length
        << " user expect data len=" << group->expected_length;
    return ret;
}

// Joins the replies in request order, which must be the order of the range. Only an unbroken
// prefix is delivered: the first short reply ends the collection with 0, so a short read shows as
// fewer bytes, not as an error. Traced with a unit of 4096 and a first offset of 1024: the head is
// 3072 bytes; if the first reply has 4096 and the range touches two stripes, the other 1024 are
// the tail and go in after the other shards.
int ECReadCollector::CollectPartialReadData(ECChunkGroupIORequest* group, IOSlice* data,
                                            IOSlice* meta) const {
    const uint32_t k = sinfo_.data_shard_cnt;
    ASSERTION(group->HaveCodeShard() == false);
    ASSERTION(group->TotalCount() <= k);
    const uint32_t count = group->TotalCount();
    const SingleChunkIORequest* first = group->GetSingleChunkIORequest(0);
    const bool meta_only = IsMetaOnlyReply(*first);
    const uint64_t unit = sinfo_.stripe_unit;
    const uint64_t expected_head_len = unit - first->offset % unit;
    if (first->data.empty() && !meta_only) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << group->chunk_id
            << " read shard data len is null, shard_idx=" << first->GetShardIndex()
            << " stop collect data";
        return 0;
    }

    // The first reply holds the range's head and, when the range ends in the same shard's unit
    // of the next stripe, the range's tail right behind it.
    uint64_t head = ReadLengthOf(*first);
    uint64_t tail = 0;
    if (group->stripe_count == 2 && head >= expected_head_len) {
        tail = head - expected_head_len;
        head = expected_head_len;
    }
    if (!meta_only) {
        first->data.append_to(data, head, 0);
    }
    if (!first->meta.empty()) {
        first->meta.append_to(meta, head >> kFooterOrder, 0);
    }
    // With more requests behind it the range runs to the end of this unit, so a shorter head
    // leaves a gap and the next shards' bytes would land at wrong positions. A lone request may
    // end inside the unit.
    if (head < expected_head_len && count > 1) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << group->chunk_id
            << " read shard data len is less than expected, shard_idx=" << first->GetShardIndex()
            << " real read head len=" << head << " expected_head_len=" << expected_head_len
            << " stop collect data, drop read shard data cnt=" << count - 1;
        return 0;
    }

    for (uint32_t i = 1; i < count; ++i) {
        const SingleChunkIORequest* single_response = group->GetSingleChunkIORequest(i);
        ASSERTION(single_response->GetShardIndex() < k);
        // A meta-only request states its size in meta bytes, scaled by 64 here so that both kinds
        // compare in data bytes.
        const uint64_t expected = meta_only
                                      ? uint64_t{single_response->GetMetaLength()} << kFooterOrder
                                      : uint64_t{single_response->GetDataLength()};
        uint64_t length = ReadLengthOf(*single_response);
        if (length > expected) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "chunk_id=" << group->chunk_id << " read shard data len is more than expected, "
                << "shard_idx=" << single_response->GetShardIndex()
                << " drop extra read data len=" << length - expected;
            length = expected;
        }
        if (!meta_only) {
            single_response->data.append_to(data, length, 0);
        }
        if (!single_response->meta.empty()) {
            single_response->meta.append_to(meta, length >> kFooterOrder, 0);
        }
        // The part that did arrive has been added already; what follows it, the tail included,
        // would not be contiguous.
        if (length == 0 || length < expected) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "chunk_id=" << group->chunk_id
                << " read shard data len is less than expected, shard_idx="
                << single_response->GetShardIndex()
                << " stop collect data, drop read shard data cnt=" << count - i - 1;
            return 0;
        }
    }

    // The tail starts right behind the head in the first reply. With a head of 3072 and a tail of
    // 1024, the meta taken is 16 bytes at offset 48.
    if (tail > 0) {
        if (!meta_only) {
            first->data.append_to(data, tail, head);
        }
        if (!first->meta.empty()) {
            first->meta.append_to(meta, tail >> kFooterOrder, head >> kFooterOrder);
        }
    }
    return 0;
}

// Gathers the successful replies by shard index, up to k of them, and notes whether a code shard
// is among them. Unanswered and failed shards are left out, and the caller sees the shortfall by
// comparing the map's size with k.
template <class Group>
void ECReadCollector::CollectResponseToDecode(Group* group,
                                              ECResponseMap<ECReplyOf<Group>>* responses,
                                              bool* have_code_shard,
                                              ECReplyOf<Group>** extent_rsp) const {
    using Traits = ECGroupTraits<Group>;
    const uint32_t k = sinfo_.data_shard_cnt;
    ASSERTION(Traits::Count(*group) == k);
    uint64_t shortest_code_units = std::numeric_limits<uint32_t>::max();
    for (uint32_t i = 0; i < Traits::Count(*group); ++i) {
        ECReplyOf<Group>* reply = Traits::At(*group, i);
        const uint32_t index = reply->GetShardIndex();
        if (reply->responded == 0) {
            // Its answer may be being written on an RPC thread: nothing else of it is read.
            CHANNEL_LOG(chunkclient_logger, debug)
                << "chunkid=" << group->chunk_id
                << " shard request is not callback yet, shard idx=" << index;
            continue;
        }
        CHANNEL_LOG(chunkclient_logger, debug)
            << "chunkid=" << group->chunk_id << " shard idx=" << index
            << " is_done=" << static_cast<int>(reply->responded)
            << " read len=" << ReadLengthOf(*reply) << " meta len=" << reply->meta.size()
            << " extent len=" << ExtentLengthOf(*reply);
        if (reply->result != 0) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "chunkid=" << group->chunk_id
                << " shard response retcode is error, shard idx=" << index
                << " errorcode=" << reply->result;
            continue;
        }
        if (index >= k) {
            const uint64_t code_units = CodeUnitsLengthOf(*reply);
            *have_code_shard = true;
            // Picks the code shard reply that covers the fewest code units; on a tie the earlier
            // one stays. Replies with 8192 and then 4096 bytes of units make the second one
            // extent_rsp.
            if (code_units < shortest_code_units) {
                shortest_code_units = code_units;
                *extent_rsp = reply;
            }
        }
        responses->emplace(index, reply);
        if (responses->size() == k) {
            CHANNEL_LOG(chunkclient_logger, debug)
                << "chunkid=" << group->chunk_id << " collect enough responses";
            break;
        }
    }
}

// Unlike CollectResponseToDecode it does not stop at k: every successful reply goes in, and no
// code shard is singled out.
template <class Group>
void ECReadCollector::SellectResponseToDecode(Group* group,
                                              ECResponseMap<ECReplyOf<Group>>* responses) const {
    using Traits = ECGroupTraits<Group>;
    for (uint32_t i = 0; i < Traits::Count(*group); ++i) {
        ECReplyOf<Group>* reply = Traits::At(*group, i);
        if (reply->responded == 0) {
            continue;
        }
        if (reply->result != 0) {
            CHANNEL_LOG_LIMITED(chunkclient_logger, info, 60, 20)
                << "chunk_id=" << group->chunk_id << ", shard_idx=" << reply->GetShardIndex()
                << ", ret=" << reply->result;
            continue;
        }
        responses->emplace(reply->GetShardIndex(), reply);
    }
}

// A group without code shards is combined directly from its data shards; k replies with a code
// shard among them are decoded; fewer than k are offered to DecodeInRepLess. With k=4 and code
// shard 4 standing in for shard 1, replies from 0, 2, 3 and 4 are decoded, while only three of
// them take the last road.
template <class Group>
int ECReadCollector::CollectFullStripeData(Group* group, IOSlice* data, IOSlice* meta) {
    using Traits = ECGroupTraits<Group>;
    const uint32_t k = sinfo_.data_shard_cnt;
    ECResponseMap<ECReplyOf<Group>> responses;
    bool have_code_shard = false;
    ECReplyOf<Group>* extent_rsp = nullptr;
    if (Traits::HasCodeShard(*group)) {
        CollectResponseToDecode(group, &responses, &have_code_shard, &extent_rsp);
        CHANNEL_LOG(chunkclient_logger, debug) << "curr response cnt=" << responses.size()
                                               << ", have_code_shard=" << (have_code_shard ? 1 : 0);
        if (responses.size() < k) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "try to decode data as much as possible, chunk_id=" << group->chunk_id
                << " can decode response cnt=" << responses.size()
                << ", have_code_shard=" << (have_code_shard ? 1 : 0)
                << " curr read stage=" << group->read_stage;
            // Fewer than k replies are not yet a failure: the read ends with kNotEnoughShards only
            // when this call returns false.
            if (!combiner_->DecodeInRepLess(group, have_code_shard, extent_rsp, data, meta)) {
                CHANNEL_LOG(chunkclient_logger, warning)
                    << "chunk_id=" << group->chunk_id
                    << " have not enough shards to decode, valid response cnt=" << responses.size()
                    << " total request cnt=" << Traits::Count(*group)
                    << " read stage=" << group->read_stage;
                return kNotEnoughShards;
            }
            return 0;
        }
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << "chunk_id=" << group->chunk_id
        << " group_req have code shard=" << (Traits::HasCodeShard(*group) ? 1 : 0)
        << " decode response have code shard=" << (have_code_shard ? 1 : 0);
    if (have_code_shard) {
        decoder_->DecodeShardsData(group, data, meta, responses, extent_rsp);
    } else {
        combiner_->CombineShardsData(group, data, meta);
    }
    return 0;
}

// Returns 0 even with fewer than k replies: the caller must judge a shortfall by the length of the
// slices, not by the code.
template <class Group>
int ECReadCollector::CollectAllShardsReadData(Group* group, IOSlice* data, IOSlice* meta) {
    // A group without any code shard (every code shard unavailable at the retry) is assembled
    // from its data shards by the same road.
    ECResponseMap<ECReplyOf<Group>> responses;
    SellectResponseToDecode(group, &responses);
    CHANNEL_LOG(chunkclient_logger, debug) << "curr response cnt=" << responses.size();
    if (responses.size() < sinfo_.data_shard_cnt) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "try to decode data as much as possible, chunk_id=" << group->chunk_id
            << ", can decode response cnt=" << responses.size()
            << ", curr read stage=" << group->read_stage;
        combiner_->CombineTailData(responses, 0, data, meta);
    } else {
        decoder_->ConstructStripesData(group, responses, data, meta);
    }
    return 0;
}

void ECReadCollector::FillAioData(AioReadChunkContext* ctx, const IOSlice& data,
                                  const IOSlice& meta, uint16_t read_stage) const {
    const bool meta_only = (ctx->io_flag & kIoFlagMetaOnly) != 0;
    // Stage 1 slices already start at ctx->offset and were cut to the requests, so they are taken
    // whole.
    if (read_stage == 1) {
        if (!meta_only) {
            ctx->data.append(data);
        }
        if (!meta.empty()) {
            ctx->meta.append(meta);
        }
        return;
    }
    // The slices start at the stripe that holds ctx->offset. With a width of 16384, an offset of
    // 20480 gives pos 4096, and the meta is taken from 4096 >> 6 = 64.
    const uint64_t pos = ctx->offset % sinfo_.stripe_width;
    if (!meta_only) {
        const uint64_t length = std::min<uint64_t>(ctx->length, data.size());
        data.append_to(&ctx->data, length, pos);
        if (!meta.empty()) {
            meta.append_to(&ctx->meta, length >> kFooterOrder, pos >> kFooterOrder);
        }
        return;
    }
    // Without data the meta tells how much was read: 256 bytes stand for 16384, and the smaller of
    // that and the requested length counts.
    const uint64_t length = std::min<uint64_t>(ctx->length, uint64_t{meta.size()} << kFooterOrder);
    if (!meta.empty()) {
        meta.append_to(&ctx->meta, length >> kFooterOrder, pos >> kFooterOrder);
    }
}

// Serves the caller's segments in the order of stripe_segs and ends at the first one that comes up
// short; the segments after it get nothing here.
void ECReadCollector::FillAioData(AioSparseReadChunkContext* ctx,
                                  ECChunkGroupSparseIORequest* group, const IOSlice& data,
                                  const IOSlice& meta) const {
    const bool meta_only = (ctx->io_flag & kIoFlagMetaOnly) != 0;
    const uint64_t width = sinfo_.stripe_width;
    const std::vector<SegStripe> stripe_segs = group->stripe_segs;
    uint64_t data_total = 0;
    uint64_t meta_total = 0;
    for (const SegStripe& stripe_seg : stripe_segs) {
        ReadChunkSegment* segment = stripe_seg.segment_;
        // stripe_idx_offset_ counts stripes within the gathered slice, not within the chunk. With
        // a width of 16384, a segment at offset 36864 whose value is 1 is read from 16384 + 4096 =
        // 20480, though it lies in the chunk's stripe 2.
        const uint64_t pos =
            uint64_t{stripe_seg.stripe_idx_offset_} * width + segment->offset % width;
        // A flag instead of a break at the shortfall, so that the meta of the same segment is
        // still copied before the loop ends.
        bool stop = false;
        if (!meta_only) {
            const uint64_t appended = data.append_to(&segment->data, segment->length, pos);
            data_total += appended;
            if (appended < segment->length) {
                CHANNEL_LOG(chunkclient_logger, warning)
                    << "sparse read less than expected, chunk_id=" << group->chunk_id
                    << " ctx offset=" << segment->offset << " ctx length=" << segment->length
                    << " real ctx length=" << appended;
                stop = true;
            }
        }
        if (!meta.empty()) {
            const uint64_t meta_length = segment->length >> kFooterOrder;
            const uint64_t appended =
                meta.append_to(&segment->meta, meta_length, pos >> kFooterOrder);
            meta_total += appended;
            if (appended < meta_length) {
                CHANNEL_LOG(chunkclient_logger, warning)
                    << "sparse read less than expected, chunk_id=" << group->chunk_id
                    << " ctx offset=" << segment->offset << " ctx meta length=" << meta_length
                    << " real ctx length=" << appended;
                stop = true;
            }
        }
        if (stop) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "sparse read less than expected, chunk_id=" << group->chunk_id
                << ", need fill data=" << (meta_only ? 0 : 1)
                << ", expect data len=" << group->expected_length
                << ", real read data len=" << data_total << ", real read meta len=" << meta_total;
            break;
        }
    }
    // Given in data bytes in both cases, so that it compares with expected_length: 128 bytes of
    // meta count as 8192.
    group->read_length = static_cast<uint32_t>(meta_only ? meta_total << kFooterOrder : data_total);
}

}  // namespace zumet::vorn::store::cc
