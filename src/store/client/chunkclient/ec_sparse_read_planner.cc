/*
 * Plans the shard reads behind a sparse read of an erasure-coded chunk. The entry method has the
 * read planner choose shards, gives up if fewer than k remain, and otherwise passes them to the
 * group builder. The builder first merges the user segments into shard ranges, which also fills
 * the group's stripe positions and totals, then makes one request per chosen shard. The merge is a
 * single forward pass, so it depends on the segments arriving in ascending order.
 */
#include "store/client/chunkclient/ec_sparse_read_planner.h"

#include "vorn_log.h"

namespace zumet::vorn::store::cc {

ECChunkGroupSparseIORequest* ECSparseReadPlanner::GenerateChunkSparseIORequest(
    const AioSparseReadChunkContext& ctx) {
    std::set<int> want_to_read;
    planner_->GetWantToReadShards(&want_to_read);
    std::set<int> real_to_read;
    planner_->GetMinAvailToReadShards(want_to_read, false, false, &real_to_read);
    // Rebuilding a stripe takes k units, so a smaller set cannot serve the read; no group has been
    // allocated yet at this return.
    if (real_to_read.size() < planner_->data_shard_count()) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx.chunk_id
            << " have not enough shards, real_to_read.size()=" << real_to_read.size();
        return nullptr;
    }
    return GenerateFullStripeSparseReadRequest(ctx, real_to_read, 2);
}

// Walks the segments once, keeping the previous span (pre_start, pre_end), the shard range being
// grown, and curr_stripe_idx, the place of the stripe at pre_start among the fetched stripes. With
// k=2, unit=4096 and width=8192, segments covering bytes 0-100, 8000-9000 and 40000-41000 widen to
// 0-8192, 0-16384 and 32768-49152. They yield the ranges {0, 8192} and {16384, 8192}, the stripe
// indexes 0, 0 and 2, and four fetched stripes.
void ECSparseReadPlanner::GetSparseReadSegs(const AioSparseReadChunkContext& ctx,
                                            ECChunkGroupSparseIORequest* group,
                                            std::vector<ReadSegment>* ranges) const {
    const ECStripeInfo& sinfo = planner_->stripe_info();
    const uint32_t k = planner_->data_shard_count();
    const uint32_t width = sinfo.stripe_width;
    const uint32_t unit = sinfo.stripe_unit;
    uint32_t pre_start = 0;
    uint32_t pre_end = 0;
    uint32_t curr_shard_offset = 0;
    uint32_t curr_shard_length = 0;
    uint32_t curr_stripe_idx = 0;
    uint32_t total_stripe_cnt = 0;
    uint32_t total_length = 0;
    bool first = true;
    for (ReadChunkSegment* segment : ctx.segments) {
        const ECReadBoundary span =
            planner_->GetReadBoundary(segment->offset, segment->offset + segment->length);
        const uint32_t start = span.aligned_start;
        const uint32_t end = span.aligned_end;
        const uint32_t count = span.stripe_count;
        if (first) {
            first = false;
            // A stripe-aligned chunk offset divided by k is the offset of that stripe's unit on a
            // shard: with k=2, 32768 becomes 16384.
            curr_shard_offset = start / k;
            curr_shard_length = count * unit;
            total_stripe_cnt = count;
            pre_start = start;
            pre_end = end;
        } else if (start > pre_end) {
            CHANNEL_LOG(chunkclient_logger, debug) << "pre head < pre tail < curr head < curr tail";
            ranges->push_back({curr_shard_offset, curr_shard_length});
            curr_shard_offset = start / k;
            curr_shard_length = count * unit;
            // The new run follows all stripes counted so far, so the index is taken before the
            // total grows.
            curr_stripe_idx = total_stripe_cnt;
            total_stripe_cnt += count;
            pre_start = start;
            pre_end = end;
        } else if (start == pre_end) {
            CHANNEL_LOG(chunkclient_logger, debug) << "pre head < pre tail = curr head < curr tail";
            curr_shard_length += count * unit;
            curr_stripe_idx = total_stripe_cnt;
            total_stripe_cnt += count;
            pre_start = start;
            pre_end = end;
        } else if (end > pre_end) {
            CHANNEL_LOG(chunkclient_logger, debug)
                << "pre head <= curr head < pre tail < curr tail";
            // Only the stripes past pre_end are new; adding the full count would fetch the shared
            // ones twice.
            const uint32_t new_stripes = (end - pre_end) / width;
            curr_shard_length += new_stripes * unit;
            total_stripe_cnt += new_stripes;
            // Both starts lie in the same run, so their distance in stripes is also their distance
            // in the fetched sequence. The subtraction is unsigned and needs start >= pre_start.
            curr_stripe_idx += (start - pre_start) / width;
            pre_start = start;
            pre_end = end;
        } else {
            // The admitted segments ascend without overlap: this one ends with the previous span.
            ASSERTION(end == pre_end && start >= pre_start);
            if (start > pre_start) {
                CHANNEL_LOG(chunkclient_logger, debug)
                    << "pre head < curr head < curr tail = pre tail";
                curr_stripe_idx += (start - pre_start) / width;
                pre_start = start;
            } else {
                CHANNEL_LOG(chunkclient_logger, debug)
                    << "pre head = curr head < curr tail = pre tail";
            }
        }
        CHANNEL_LOG(chunkclient_logger, debug)
            << "ctx->offset=" << segment->offset
            << ", ctx->end=" << segment->offset + segment->length << ", stripe_seg.start_=" << start
            << ", stripe_seg.end_=" << end << ", stripe_seg.count_=" << count
            << ", pre_start=" << pre_start << ", pre_end=" << pre_end
            << ", curr_shard_offset=" << curr_shard_offset
            << ", curr_shard_length=" << curr_shard_length
            << ", curr_stripe_array_idx=" << curr_stripe_idx
            << ", total_stripe_cnt=" << total_stripe_cnt;
        // Neighbouring segments may share a stripe, so these counts can add up to more than the
        // group's stripe_count.
        group->stripe_segs.push_back({curr_stripe_idx, count, start, end, segment});
        total_length += segment->length;
    }
    // Without segments there is no open range to close, and the group's totals are set to zero.
    if (!first) {
        ranges->push_back({curr_shard_offset, curr_shard_length});
    }
    // Counts user bytes, not the widened stripes: the three example segments give 100 + 1000 +
    // 1000 = 2100.
    group->expected_length = total_length;
    group->stripe_count = total_stripe_cnt;
}

ECChunkGroupSparseIORequest* ECSparseReadPlanner::GenerateFullStripeSparseReadRequest(
    const AioSparseReadChunkContext& ctx, const std::set<int>& shards, uint16_t stage) const {
    const uint32_t k = planner_->data_shard_count();
    auto* group = new ECChunkGroupSparseIORequest();
    group->chunk_id = ctx.chunk_id;
    std::vector<ReadSegment> ranges;
    // A stripe's units sit at the same offset on each shard, so the ranges are computed once and
    // serve all the requests below.
    GetSparseReadSegs(ctx, group, &ranges);
    for (const ReadSegment& range : ranges) {
        CHANNEL_LOG(chunkclient_logger, debug)
            << "chunk_id=" << ctx.chunk_id << ", shard seg offset=" << range.offset
            << ", length=" << range.length;
    }
    for (const SegStripe& stripe_seg : group->stripe_segs) {
        CHANNEL_LOG(chunkclient_logger, debug)
            << "chunk_id=" << ctx.chunk_id
            << ", stripe seg stripe index offset=" << stripe_seg.stripe_idx_offset_
            << ", seg stripe count=" << stripe_seg.count_
            << ", read ctx offset=" << stripe_seg.segment_->offset
            << ", read ctx length=" << stripe_seg.segment_->length;
    }
    for (int shard_idx : shards) {
        const ShardInfoS* info = planner_->GetShardInfoById(static_cast<uint32_t>(shard_idx));
        ASSERTION(info != nullptr);
        if (info->shard_idx >= k) {
            group->have_code_shard = 1;
        }
        auto* request = new SparseChunkIORequest();
        request->chunk_id = ctx.chunk_id;
        request->disk_address.disk_id = info->vdisk_id;
        request->disk_address.shard_idx = info->shard_idx;
        request->disk_address.shard_gen = info->shard_gen;
        request->group_request = group;
        request->read_segs = ranges;
        request->lc_shard_idx = info->shard_idx;
        request->is_ec = 1;
        request->decode_in_ec = 0;
        request->io_flag = ctx.io_flag;
        CHANNEL_LOG(chunkclient_logger, debug)
            << "sparse read chunk_id=" << ctx.chunk_id << ", shard index=" << shard_idx
            << ", io_flag=" << ctx.io_flag << ", decode_in_ec=0";
        group->AddSparseIORequest(request);
    }
    // Stays k even when the set holds more shards, because k whole units are enough for a stripe.
    group->needed_count = k;
    group->data_shard_count = k;
    group->read_stage = stage;
    return group;
}

}  // namespace zumet::vorn::store::cc
