/*
 * Plans a chunk read in two steps: it settles which shards to ask, then builds a group holding one
 * request per chosen shard. GenerateChunkIORequest drives this. It derives the wanted data shards
 * from the byte range, filters them against the active list and the mock-down options, and hands
 * the outcome to the partial or the whole-stripe builder. Both builders translate chunk offsets
 * into shard offsets and create their requests through NewShardRequest. No plan is kept between
 * calls; the shard list and the options are read through borrowed pointers while a plan is made.
 */
#include "store/client/chunkclient/ec_read_planner.h"

#include <cstdlib>

#include "common/error_code.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {
namespace {

// Shard requests carry meta only for 4 KiB-aligned ranges.
constexpr uint32_t kMetaAlignment = 4096;

}  // namespace

// The shard counts are fixed here from the codec, whereas the shard list and options stay
// pointers, so changes their owners make between calls show up in the next plan.
ECReadPlanner::ECReadPlanner(common::ErasureCode* codec, const ECStripeInfo& sinfo,
                             const std::vector<ShardInfoS>* active_shards,
                             const ChunkClientOptions* options)
    : codec_(codec),
      sinfo_(sinfo),
      k_(codec->get_data_chunk_count()),
      m_(codec->get_chunk_count() - codec->get_data_chunk_count()),
      active_shards_(active_shards),
      options_(options) {}

// Linear search in which the first match wins. The result points into the active list itself, so
// it must not be kept past a refresh of that list.
const ShardInfoS* ECReadPlanner::GetShardInfoById(uint32_t shard_idx) const {
    for (const ShardInfoS& shard : *active_shards_) {
        if (shard.shard_idx == shard_idx) {
            return &shard;
        }
    }
    return nullptr;
}

// Turns the first and last byte of the range into unit indexes within their stripes. With k_ 4,
// unit 4096 and width 16384, offset 14336 and length 4096 give begin_idx 3 and end_idx 0 across
// two stripes, hence shards 0 and 3.
bool ECReadPlanner::GetWantToReadShards(const AioReadChunkContext& ctx,
                                        std::set<int>* want_to_read) const {
    const uint32_t width = sinfo_.stripe_width;
    const uint32_t unit = sinfo_.stripe_unit;
    if (ctx.length >= width) {
        GetWantToReadShards(want_to_read);
        return false;
    }
    const uint32_t begin_idx = (ctx.offset % width) / unit;
    // Position of the last byte, inclusive, so that a range ending exactly on a unit border does
    // not pull in the next shard. This needs a length of at least 1.
    const uint32_t end = ctx.offset + ctx.length - 1;
    const uint32_t end_idx = (end % width) / unit;
    // Compares the starts of the stripes holding the first and the last byte.
    const bool cross_stripe = end - end % width != ctx.offset - ctx.offset % width;
    CHANNEL_LOG(chunkclient_logger, debug)
        << "chunk_id=" << ctx.chunk_id << " offset=" << ctx.offset << " length=" << ctx.length
        << " begin_idx=" << begin_idx << " end_idx=" << end_idx
        << " cross_stripe=" << (cross_stripe ? 1 : 0);
    if (!cross_stripe) {
        for (uint32_t i = begin_idx; i <= end_idx; ++i) {
            want_to_read->insert(static_cast<int>(i));
        }
        return true;
    }
    // A range shorter than a stripe that crosses into the next one ends at a lower in-stripe
    // position than it began, so its last unit index cannot exceed the first. When the two are
    // equal, the loops below cover all k_ shards and the set absorbs the repeated index.
    ASSERTION(begin_idx >= end_idx);
    for (uint32_t i = begin_idx; i < k_; ++i) {
        want_to_read->insert(static_cast<int>(i));
    }
    for (uint32_t i = 0; i <= end_idx; ++i) {
        want_to_read->insert(static_cast<int>(i));
    }
    return true;
}

void ECReadPlanner::GetWantToReadShards(std::set<int>* want_to_read) const {
    for (uint32_t i = 0; i < k_; ++i) {
        want_to_read->insert(static_cast<int>(i));
    }
}

// Random mode draws again on each call, so two calls made for the same read can name different
// shards.
bool ECReadPlanner::GetMockDownInfo(std::set<int>* down_shards) const {
    const uint32_t data_down = options_->data_shard_down_num;
    const uint32_t code_down = options_->code_shard_down_num;
    const std::vector<uint32_t>& ids = options_->mock_down_shard_ids;
    if (data_down + code_down == 0 && ids.empty()) {
        return false;
    }
    if (data_down > k_ || code_down > m_ || (!ids.empty() && ids.back() >= k_ + m_)) {
        return false;
    }
    const bool random = options_->random_mock_down;
    // The loop counts distinct shards rather than draws, because a random draw may repeat. It can
    // finish because data_down was checked to be at most k_. Without random mode the lowest
    // indexes are taken.
    for (uint32_t next = 0; down_shards->size() < data_down; ++next) {
        down_shards->insert(
            static_cast<int>(random ? static_cast<uint32_t>(std::rand()) % k_ : next));
    }
    // The target includes the data shards already inserted. With k_ 4, one data and one code shard
    // down and no random mode, the set becomes 0 and 4.
    for (uint32_t next = k_; down_shards->size() < data_down + code_down; ++next) {
        down_shards->insert(
            static_cast<int>(random ? k_ + static_cast<uint32_t>(std::rand()) % m_ : next));
    }
    // Explicit ids come on top of the counted ones; an id already in the set adds nothing.
    for (uint32_t id : ids) {
        down_shards->insert(static_cast<int>(id));
    }
    for (int shard : *down_shards) {
        CHANNEL_LOG_LIMITED(chunkclient_logger, info, 60, 30) << "mock down shard id = " << shard;
    }
    return true;
}

// Partial is tested before take_all, so it wins if both are set. With take_all, want_to_read has
// no influence on the result.
int ECReadPlanner::GetMinAvailToReadShards(const std::set<int>& want_to_read, bool take_all,
                                           bool partial, std::set<int>* real_to_read) const {
    std::set<int> down;
    const bool mock_down = GetMockDownInfo(&down);
    std::set<int> available;
    for (const ShardInfoS& shard : *active_shards_) {
        const int index = shard.shard_idx;
        if (!mock_down || down.count(index) == 0) {
            available.insert(index);
        }
    }
    if (partial) {
        for (int shard : want_to_read) {
            if (available.count(shard) == 0) {
                return -error::kChunkClientNotEnoughChunkShard;
            }
        }
        *real_to_read = want_to_read;
        return 0;
    }
    if (take_all) {
        *real_to_read = std::move(available);
        return 0;
    }
    return codec_->minimum_to_decode(want_to_read, available, real_to_read);
}

ECChunkGroupIORequest* ECReadPlanner::GenerateChunkIORequest(const AioReadChunkContext& ctx) {
    std::set<int> want_to_read;
    const bool partial = GetWantToReadShards(ctx, &want_to_read);
    ASSERTION(want_to_read.size() <= k_);
    std::set<int> real_to_read;
    // The return code is not consulted: real_to_read starts empty and a failure leaves it so. An
    // empty set after a partial attempt, or fewer than k_ entries later, is what signals the
    // failure, so the output must stay untouched on error.
    GetMinAvailToReadShards(want_to_read, false, partial, &real_to_read);
    if (partial) {
        if (!real_to_read.empty()) {
            return GeneratePartialReadRequest(ctx);
        }
        want_to_read.clear();
        GetWantToReadShards(&want_to_read);
        CHANNEL_LOG(chunkclient_logger, debug)
            << "chunk_id=" << ctx.chunk_id << " partial shards down, try to read all active shards";
        // A partial read that lost a wanted shard has to be rebuilt from other shards, so it
        // widens to whole stripes from whatever is available.
        GetMinAvailToReadShards(want_to_read, true, false, &real_to_read);
    }
    const size_t count = real_to_read.size();
    if (count < k_) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx.chunk_id << " have not enough shards"
            << ", can read shard count=" << count;
        return nullptr;
    }
    // The stage follows from the count, not from the path taken. With k_ 4, a degraded partial
    // read that finds 4 shards becomes stage 2, and one that finds 5 becomes stage 3.
    if (count == k_) {
        return GenerateFullStripeReadRequest(ctx, real_to_read);
    }
    return GenerateAllShardsReadRequest(ctx, real_to_read);
}

// Here offset and length are positions on the shard, not in the chunk. The request is allocated
// here and passes to the group that the caller adds it to.
ECSingleChunkIORequest* ECReadPlanner::NewShardRequest(const AioReadChunkContext& ctx,
                                                       const ShardInfoS& shard, uint32_t offset,
                                                       uint32_t length) const {
    const bool code_shard = shard.shard_idx >= k_;
    auto* request = new ECSingleChunkIORequest(code_shard ? kCodeShardRequest : kDataShardRequest);
    request->op_ = OP_READ;
    request->chunk_id = ctx.chunk_id;
    request->disk_address.disk_id = shard.vdisk_id;
    request->disk_address.shard_idx = shard.shard_idx;
    request->disk_address.shard_gen = shard.shard_gen;
    request->offset = offset;
    request->data_length = length;
    // Alignment is judged on the caller's chunk range, not on this shard's piece, so the requests
    // of one group agree on whether they carry meta. A 4096-byte piece then asks for 64 meta
    // bytes.
    const bool meta_aligned = ctx.offset % kMetaAlignment == 0 && ctx.length % kMetaAlignment == 0;
    request->meta_length = meta_aligned ? length >> kFooterOrder : 0;
    request->lc_chunk_size = 0;
    request->lc_shard_idx = shard.shard_idx;
    request->decode_in_ec = 0;
    request->io_flag = ctx.io_flag;
    request->priority = ctx.priority;
    return request;
}

// Walks the range front to back, one shard request per step. Here pos is the position within the
// current stripe and base is the shard offset where that stripe's unit begins. The wanted shards
// must already have been found available, since a missing one trips the assertion.
ECChunkGroupIORequest* ECReadPlanner::GeneratePartialReadRequest(
    const AioReadChunkContext& ctx) const {
    const uint32_t width = sinfo_.stripe_width;
    const uint32_t unit = sinfo_.stripe_unit;
    auto* group = new ECChunkGroupIORequest();
    group->op_ = OP_READ;
    group->chunk_id = ctx.chunk_id;

    uint32_t pos = ctx.offset % width;
    uint32_t base = unit * (ctx.offset / width);
    const uint32_t begin_idx = pos / unit;
    const uint32_t end_idx = ((ctx.offset + ctx.length - 1) % width) / unit;
    // The range starts in unit begin_idx of one stripe and ends in the same unit of the next:
    // that shard's one request runs on into its next unit, which follows on the shard.
    const bool wrap = unit < ctx.length && begin_idx == end_idx;
    uint32_t shard_idx = begin_idx;
    uint32_t remaining = ctx.length;
    while (remaining > 0) {
        const ShardInfoS* shard = GetShardInfoById(shard_idx);
        ASSERTION(shard != nullptr);
        ASSERTION(shard_idx < k_);
        const uint32_t in_unit = pos - shard_idx * unit;
        ASSERTION(in_unit < unit);
        const bool wrapped_first = shard_idx == begin_idx && wrap;
        // The wrapped first request takes what the other k_ - 1 whole units leave over. With k_ 4
        // and unit 4096, offset 2048 and length 15360 give 15360 - 12288 = 3072 bytes: 2048 to the
        // end of the unit and 1024 from the next stripe.
        const uint32_t shard_len =
            wrapped_first ? ctx.length - (k_ - 1) * unit : std::min(remaining, unit - in_unit);
        ECSingleChunkIORequest* request = NewShardRequest(ctx, *shard, base + in_unit, shard_len);
        CHANNEL_LOG(chunkclient_logger, debug)
            << "partial read chunk_id=" << ctx.chunk_id << ", shard index=" << shard_idx
            << ", shard_off=" << request->offset << ", shard_len=" << shard_len;
        // Requests are added in range order, not shard order, because the pieces are later
        // concatenated in that order. A range starting in shard 3 and ending in shard 0 adds shard
        // 3 first.
        group->AddSingleChunkIORequest(request);
        // Past the last data shard the walk moves to the next stripe, which lies one unit further
        // on the shards.
        if (shard_idx == k_ - 1) {
            pos = 0;
            base += unit;
            shard_idx = 0;
        } else {
            // A wrapped request also holds bytes of the next stripe, so pos advances just to the
            // end of the current unit; adding shard_len would overshoot shard_idx and break the
            // in_unit assertion.
            pos = wrapped_first ? pos + unit - in_unit : pos + shard_len;
            ++shard_idx;
        }
        remaining -= shard_len;
    }
    group->read_stage = 1;
    group->stripe_count = begin_idx > end_idx || wrap ? 2 : 1;
    // No spare shards are read here, so each piece is needed.
    group->needed_count = group->TotalCount();
    group->data_shard_count = k_;
    group->have_code_shard = 0;
    return group;
}

// Rounds in 64 bits so that moving the end up cannot wrap before the stripes are counted. With
// width 16384, the range 5000 to 20000 becomes 0 to 32768, two stripes.
ECReadBoundary ECReadPlanner::GetReadBoundary(uint32_t start, uint32_t end) const {
    const uint64_t width = sinfo_.stripe_width;
    const uint64_t aligned_start = start - start % width;
    const uint64_t aligned_end = end % width == 0 ? end : end + width - end % width;
    ECReadBoundary boundary;
    boundary.aligned_start = static_cast<uint32_t>(aligned_start);
    boundary.aligned_end = static_cast<uint32_t>(aligned_end);
    boundary.stripe_count = static_cast<uint32_t>((aligned_end - aligned_start) / width);
    return boundary;
}

ECChunkGroupIORequest* ECReadPlanner::GenerateFullStripeReadRequest(
    const AioReadChunkContext& ctx, const std::set<int>& real_to_read) const {
    ASSERTION(real_to_read.size() == k_);
    return GenerateStripeReadRequest(ctx, real_to_read, 2);
}

ECChunkGroupIORequest* ECReadPlanner::GenerateAllShardsReadRequest(
    const AioReadChunkContext& ctx, const std::set<int>& real_to_read) const {
    return GenerateStripeReadRequest(ctx, real_to_read, 3);
}

// Common builder of stages 2 and 3. The chosen shards get the same shard range, since a stripe
// puts one unit on each shard at the same offset. With k_ 4 and unit 4096, a read touching the
// second and third stripes asks each for 8192 bytes at offset 4096.
ECChunkGroupIORequest* ECReadPlanner::GenerateStripeReadRequest(const AioReadChunkContext& ctx,
                                                                const std::set<int>& real_to_read,
                                                                uint16_t stage) const {
    const uint32_t end = ctx.offset + ctx.length;
    const ECReadBoundary boundary = GetReadBoundary(ctx.offset, end);
    const uint32_t unit = sinfo_.stripe_unit;
    const uint32_t shard_offset = unit * (boundary.aligned_start / sinfo_.stripe_width);
    const uint32_t shard_length = unit * boundary.stripe_count;
    CHANNEL_LOG(chunkclient_logger, debug)
        << (stage == 2 ? "full stripe read chunk_id=" : "all shards read chunk_id=") << ctx.chunk_id
        << ", read start=" << ctx.offset << ", read end=" << end << ", read len=" << ctx.length
        << ", real read start=" << boundary.aligned_start
        << ", real read end=" << boundary.aligned_end
        << ", total_stripe_cnt=" << boundary.stripe_count << ", decode_in_ec=0";

    auto* group = new ECChunkGroupIORequest();
    group->op_ = OP_READ;
    group->chunk_id = ctx.chunk_id;
    // The set is ordered, so data shards precede code shards in the group.
    for (int shard_idx : real_to_read) {
        const ShardInfoS* shard = GetShardInfoById(static_cast<uint32_t>(shard_idx));
        ASSERTION(shard != nullptr);
        ECSingleChunkIORequest* request = NewShardRequest(ctx, *shard, shard_offset, shard_length);
        if (request->GetReqType() == kCodeShardRequest) {
            group->have_code_shard = 1;
        }
        CHANNEL_LOG(chunkclient_logger, debug)
            << "read chunk_id=" << ctx.chunk_id << ", shard index=" << shard_idx
            << ", shard_off=" << shard_offset << ", shard_len=" << shard_length;
        group->AddSingleChunkIORequest(request);
    }
    group->read_stage = stage;
    group->stripe_count = boundary.stripe_count;
    // This stays k_ even when stage 3 sends more requests than that, as k_ shards are enough to
    // rebuild a stripe.
    group->needed_count = k_;
    group->data_shard_count = k_;
    return group;
}

}  // namespace zumet::vorn::store::cc
