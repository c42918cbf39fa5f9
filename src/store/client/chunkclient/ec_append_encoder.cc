#include "store/client/chunkclient/ec_append_encoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "common/error_code.h"
#include "common/perf_clock.h"
#include "store/client/chunkclient/ec_slice_walker.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {
namespace {

using common::IOSlice;
using common::PerfClock;

constexpr int kWrongParameters = -error::kChunkClientWrongParameters;
constexpr int kNotEnoughShards = -error::kChunkClientNotEnoughChunkShard;
// A code shard receiving more than this many bytes gets them in one reserved area.
constexpr uint64_t kCodeShardAreaThreshold = 0x7fff;
// Where an area's code units begin: a cache line, so that the codec's stores never split one.
constexpr uint64_t kCodeAreaAlignment = 64;
// Stripes prepared ahead of the codec at most, so that it runs over them back to back.
constexpr uint32_t kQueuedStripes = 64;

// The code shards' areas of this thread's appends, kept for its next append once the shard
// requests that carried them are released, so that a stream of large appends writes its code
// units into the same blocks instead of allocating and freeing m of them per append. One block
// per code shard index below kKeptCodeAreas and of at most kKeptCodeAreaBytes: a thread keeps at
// most kKeptCodeAreas x kKeptCodeAreaBytes. The cache holds one reference to each block (given up
// at thread exit); a block that anyone else still references (requests in flight) is left to its
// holders and replaced.
constexpr uint32_t kKeptCodeAreas = 4;
constexpr uint64_t kKeptCodeAreaBytes = uint64_t{1} << 20;

class KeptCodeAreas {
  public:
    KeptCodeAreas() = default;
    KeptCodeAreas(const KeptCodeAreas&) = delete;
    KeptCodeAreas& operator=(const KeptCodeAreas&) = delete;
    ~KeptCodeAreas() {
        for (IOSlice::Block* block : blocks_) {
            if (block != nullptr) {
                block->dec_ref();
            }
        }
    }

    // An empty block (size 0) of at least `bytes` for code shard `index`, with one reference
    // that the caller owns.
    IOSlice::Block* Take(uint32_t index, uint64_t bytes) {
        if (index >= kKeptCodeAreas || bytes > kKeptCodeAreaBytes) {
            return common::ioslice::create_block(bytes);
        }
        IOSlice::Block*& kept = blocks_[index];
        if (kept == nullptr || kept->ref_count() != 1 || kept->capacity < bytes) {
            if (kept != nullptr) {
                kept->dec_ref();
            }
            kept = common::ioslice::create_block(bytes);
        }
        kept->size = 0;
        kept->inc_ref();
        return kept;
    }

  private:
    IOSlice::Block* blocks_[kKeptCodeAreas] = {};
};

thread_local KeptCodeAreas t_kept_code_areas;

int64_t SecondOf(uint64_t ns) {
    return static_cast<int64_t>(ns / 1000000000ULL);
}

}  // namespace

// The state of one append while it is cut: the caller's bytes with forward cursors over its
// data and meta, the chunk's caches, and the cut's results. The shards' buffers are the
// encoder's members.
struct ECAppendEncoder::AppendWork {
    AppendWork(const AioAppendChunkContext& context, ECAppendCaches* stripe_caches)
        : ctx(context),
          have_meta(!context.meta.empty()),
          caches(stripe_caches),
          data_walker(&context.data),
          meta_walker(&context.meta) {}

    const AioAppendChunkContext& ctx;
    const bool have_meta;
    ECAppendCaches* const caches;
    ECSliceWalker data_walker;  // over ctx.data, front to back
    ECSliceWalker meta_walker;  // over ctx.meta, front to back
    bool use_code_areas = false;
    // The middle stripes' scratch block, made when the first stripe needs it: data slot i at
    // i x U, then meta slot i at (k + m) x U + i x MU.
    std::optional<ECScratchBlock> scratch;
    uint32_t queued = 0;  // stripes prepared and not yet encoded
    uint32_t wait_for_ec_len = 0;
    bool in_batches = false;
    uint64_t cut_end_ns = 0;  // the clock when an erasure-coded cut ended; 0 for one in rep
};

ECAppendEncoder::ECAppendEncoder(common::ErasureCode* codec, const ECStripeInfo& sinfo,
                                 ECBackendStats* stats)
    : codec_(codec),
      sinfo_(sinfo),
      k_(codec->get_data_chunk_count()),
      m_(codec->get_chunk_count() - codec->get_data_chunk_count()),
      stats_(stats),
      shard_data_(k_ + m_),
      shard_meta_(k_ + m_),
      code_areas_(m_),
      staged_(k_),
      share_(k_),
      queue_(kQueuedStripes),
      meta_slots_(k_ + m_) {
    for (QueuedStripe& stripe : queue_) {
        stripe.slots.resize(k_ + m_);
    }
}

int ECAppendEncoder::CheckAppend(const AioAppendChunkContext& ctx, uint64_t written_length,
                                 const std::vector<ShardInfoS>& active_shards) const {
    const uint64_t length = ctx.data.size();
    if (length == 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx.chunk_id << " refuse an empty ec append";
        return kWrongParameters;
    }
    if (!ctx.meta.empty()) {
        const uint64_t unit = sinfo_.stripe_unit;
        if (written_length % unit != 0 || (written_length + length) % unit != 0 ||
            ctx.meta.size() < (length >> kFooterOrder)) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "chunk_id=" << ctx.chunk_id
                << " refuse an ec append with meta that is not whole stripe units, writed_length="
                << written_length << " data length=" << length << " meta length=" << ctx.meta.size()
                << " stripe unit=" << unit;
            return kWrongParameters;
        }
    }
    bool complete = active_shards.size() == k_ + m_;
    for (uint32_t i = 0; complete && i < active_shards.size(); ++i) {
        complete = active_shards[i].shard_idx == i;
    }
    if (!complete) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx.chunk_id
            << " refuse an ec append: the placement group lacks shards, active shards="
            << active_shards.size() << " expected=" << k_ + m_;
        return kNotEnoughShards;
    }
    return 0;
}

int ECAppendEncoder::GenerateChunkIORequest(const AioAppendChunkContext& ctx,
                                            uint64_t written_length,
                                            const std::vector<ShardInfoS>& active_shards,
                                            ECAppendCaches* caches, ECChunkGroupIORequest** group) {
    int ret = CheckAppend(ctx, written_length, active_shards);
    if (ret != 0) {
        return ret;
    }
    AppendWork work(ctx, caches);
    ret = EncodeShards(&work, written_length);
    if (ret != 0) {
        ClearShards();
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx.chunk_id << " refuse an ec append: encode failed, ret=" << ret;
        caches->writing_data_length = 0;
        caches->writing_meta_length = 0;
        return kNotEnoughShards;
    }
    HandOverStaged();
    share_.Flush();

    const uint64_t width = sinfo_.stripe_width;
    const uint32_t cached = static_cast<uint32_t>(written_length % width);
    const uint32_t base = static_cast<uint32_t>(written_length / width * sinfo_.stripe_unit);
    const uint32_t logical_size = static_cast<uint32_t>(written_length + ctx.data.size());
    const uint32_t extent_offset = logical_size - work.wait_for_ec_len;
    // Building starts where the timed cut ended (one clock read fewer).
    const uint64_t start = work.cut_end_ns != 0 ? work.cut_end_ns : PerfClock::FioNow();
    auto new_group = std::make_unique<ECChunkGroupIORequest>();
    new_group->op_ = OP_APPEND;
    new_group->chunk_id = ctx.chunk_id;
    new_group->read_stage = 0;
    new_group->sck_io_req_list_.reserve(k_ + m_);
    for (uint32_t i = 0; i < k_ + m_; ++i) {
        const bool code_shard = i >= k_;
        if (!code_shard && shard_data_[i].empty()) {
            continue;
        }
        const ShardInfoS& shard = active_shards[i];
        ASSERTION(shard.shard_idx == i);
        const uint32_t offset =
            code_shard ? base : base + PartialStripeBytesOnShard(sinfo_, cached, i);
        if (code_shard) {
            CHANNEL_LOG(chunkclient_logger, debug)
                << "append chunk_id=" << ctx.chunk_id << " shard_idx=" << i
                << " shard offset=" << offset << " shard data len=" << shard_data_[i].size()
                << " shard meta len=" << shard_meta_[i].size()
                << " logical chunk size=" << logical_size << " extent info offset=" << extent_offset
                << " extent info len=" << work.wait_for_ec_len;
        } else {
            CHANNEL_LOG(chunkclient_logger, debug)
                << "append chunk_id=" << ctx.chunk_id << " shard_idx=" << i
                << " shard_ver=" << shard.shard_gen << " shard offset=" << offset
                << " shard data len=" << shard_data_[i].size()
                << " shard meta len=" << shard_meta_[i].size()
                << " logical chunk size=" << logical_size;
        }
        auto* request =
            new ECSingleChunkIORequest(code_shard ? kCodeShardRequest : kDataShardRequest);
        request->op_ = OP_APPEND;
        request->chunk_id = ctx.chunk_id;
        request->disk_address.disk_id = shard.vdisk_id;
        request->disk_address.shard_idx = i;
        request->disk_address.shard_gen = shard.shard_gen;
        request->offset = offset;
        request->data_length = static_cast<uint32_t>(shard_data_[i].size());
        request->meta_length = static_cast<uint32_t>(shard_meta_[i].size());
        request->data = std::move(shard_data_[i]);
        request->meta = std::move(shard_meta_[i]);
        request->lc_chunk_size = logical_size;
        request->lc_shard_idx = i;
        request->io_flag = ctx.io_flag;
        request->priority = ctx.priority;
        if (code_shard) {
            request->extent_chunk_offset_ = extent_offset;
            request->extent_length_ = work.wait_for_ec_len;
        }
        new_group->AddSingleChunkIORequest(request);
        if (!code_shard && work.in_batches) {
            ++new_group->data_shard_req_count;
        }
    }
    new_group->code_shards_pending = work.in_batches ? 1 : 0;
    const uint64_t end = PerfClock::FioNow();
    build_time_ns_ = end - start;
    stats_->AddNewReqLat(SecondOf(end), build_time_ns_);
    *group = new_group.release();
    return 0;
}

int ECAppendEncoder::EncodeShards(AppendWork* work, uint64_t written_length) {
    const AioAppendChunkContext& ctx = work->ctx;
    ECAppendCaches* caches = work->caches;
    const uint64_t width = sinfo_.stripe_width;
    const uint32_t cached = static_cast<uint32_t>(written_length % width);
    ASSERTION(cached == caches->data_length);
    const uint64_t length = ctx.data.size();
    const uint64_t total = cached + length;

    if (total < width) {
        CHANNEL_LOG(chunkclient_logger, debug)
            << "encode head stripe in rep, cached_data_len=" << cached
            << " wait_for_ec_len=" << total;
        EncodeInRep(work, 0, cached);
        work->wait_for_ec_len = static_cast<uint32_t>(length);
        return 0;
    }

    work->in_batches = cached > 0;
    const uint64_t code_shard_data_len = total / width * sinfo_.stripe_unit + total % width;
    const uint64_t start = PerfClock::FioNow();
    work->use_code_areas = code_shard_data_len > kCodeShardAreaThreshold;
    if (work->use_code_areas) {
        for (uint32_t i = k_; i < k_ + m_; ++i) {
            // Aligned for the codec's vector stores: taken with room to skip to the boundary.
            IOSlice::Block* const block =
                t_kept_code_areas.Take(i - k_, code_shard_data_len + kCodeAreaAlignment - 1);
            const uint64_t skip =
                -reinterpret_cast<uintptr_t>(block->data) & (kCodeAreaAlignment - 1);
            block->size = static_cast<uint32_t>(skip + code_shard_data_len);
            shard_data_[i].move_back_piece(IOSlice::BlockPiece{
                static_cast<uint32_t>(skip), static_cast<uint32_t>(code_shard_data_len), block});
            code_areas_[i - k_] = block->data + skip;
        }
        CHANNEL_LOG_LIMITED(chunkclient_logger, trace, 60, 10)
            << "chunk_id=" << ctx.chunk_id
            << ", code shard use ioarea mem for reduce piece, areas_mem.size()=" << m_
            << ", code_shard_data_len=" << code_shard_data_len;
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << "encode head stripe in ec, data_off=0, cached_data_len=" << cached
        << ", code_shard_data_len=" << code_shard_data_len;

    // The head stripe is put together in the chunk's caches, past their lengths, the middle
    // stripes in the scratch block where they need a buffer. Runs of stripes that lie whole in
    // one piece of the caller's buffer are queued together.
    encode_time_ns_ = 0;
    const uint64_t stripes = total / width;
    CHANNEL_LOG(chunkclient_logger, debug)
        << "encode middle stripes in ec, data_off=" << width - cached
        << " cached_data_len=" << cached << " middle_num=" << stripes - 1;
    int ret = 0;
    uint64_t data_off = 0;
    for (uint64_t stripe = 0; ret == 0 && stripe < stripes;) {
        const bool head = stripe == 0;
        uint64_t queued = 0;
        if (!head || cached == 0) {
            ret = QueueWholeStripes(work, data_off, stripes - stripe, head, &queued);
        }
        if (ret == 0 && queued == 0) {
            ret = QueueStripe(work, data_off, head ? cached : 0, head);
            queued = 1;
        }
        data_off += queued * width - (head ? cached : 0);
        stripe += queued;
    }
    if (ret == 0) {
        ret = EncodeQueued(work);
    }
    work->scratch.reset();
    if (ret != 0) {
        return ret;
    }

    const uint64_t left = total % width;
    if (left > 0) {
        ASSERTION(left == length - data_off);
        CHANNEL_LOG(chunkclient_logger, debug)
            << "encode tail stripe in rep, data_off=" << data_off << " cached_data_len=0";
        EncodeInRep(work, data_off, 0);
        work->wait_for_ec_len = static_cast<uint32_t>(left);
    } else {
        ASSERTION(data_off == length);
    }

    const uint64_t now = PerfClock::FioNow();
    stats_->AddECEncodeLat(SecondOf(now), encode_time_ns_);
    stats_->AddEncodeLat(SecondOf(now), now - start);
    work->cut_end_ns = now;
    return 0;
}

char* ECAppendEncoder::StripeData(AppendWork* work, bool head) {
    if (head) {
        return work->caches->data;
    }
    if (!work->scratch.has_value()) {
        const uint64_t data_area = uint64_t{k_ + m_} * sinfo_.stripe_unit;
        const uint64_t meta_area = work->have_meta ? data_area >> kFooterOrder : 0;
        work->scratch.emplace(stats_, data_area + meta_area);
    }
    return work->scratch->data();
}

char* ECAppendEncoder::StripeMeta(AppendWork* work, bool head) {
    return head ? work->caches->meta
                : StripeData(work, false) + uint64_t{k_ + m_} * sinfo_.stripe_unit;
}

int ECAppendEncoder::QueueStripe(AppendWork* work, uint64_t data_off, uint32_t cached, bool head) {
    HandOverStaged();
    const uint64_t unit = sinfo_.stripe_unit;
    QueuedStripe& stripe = queue_[work->queued++];
    stripe.data_off = data_off;
    stripe.cached = cached;
    stripe.head = head;
    stripe.buffered = false;
    ECSliceWalker& walker = work->data_walker;
    for (uint32_t i = 0; i < k_; ++i) {
        const uint64_t unit_start = uint64_t{i} * unit;
        if (unit_start + unit <= cached) {
            // Cached whole, in the data cache; its shard holds it.
            stripe.slots[i] = work->caches->data + unit_start;
            continue;
        }
        if (unit_start < cached) {
            // The cached bytes end inside this unit: the first new bytes complete it.
            ASSERTION(work->have_meta == false);
            const uint64_t fresh = unit_start + unit - cached;
            ECSliceWalker(walker).CopyTo(data_off, fresh, work->caches->data + cached);
            share_.Share(&walker, data_off, fresh, &shard_data_[i]);
            stripe.slots[i] = work->caches->data + unit_start;
            stripe.buffered = true;
            continue;
        }
        // The codec reads a unit in place when it lies in one piece of the caller's buffer,
        // otherwise from a copy in its slot.
        const uint64_t pos = data_off + unit_start - cached;
        const ECSliceWalker at_unit = walker;
        const char* in_place = share_.Share(&walker, pos, unit, &shard_data_[i]);
        if (in_place == nullptr) {
            char* slot = StripeData(work, head) + unit_start;
            ECSliceWalker(at_unit).CopyTo(pos, unit, slot);
            in_place = slot;
            stripe.buffered = true;
        }
        stripe.slots[i] = const_cast<char*>(in_place);
    }
    PlaceCodeUnits(work, &stripe);
    // A stripe that wrote into its buffer is encoded before another one may write there.
    return stripe.buffered || work->queued == kQueuedStripes ? EncodeQueued(work) : 0;
}

int ECAppendEncoder::QueueWholeStripes(AppendWork* work, uint64_t data_off, uint64_t count,
                                       bool head, uint64_t* queued) {
    *queued = 0;
    const uint32_t width = sinfo_.stripe_width;
    const uint32_t unit = sinfo_.stripe_unit;
    common::IOSlice::BlockPiece rest;
    if (!work->data_walker.PieceFrom(data_off, &rest) || rest.length < width) {
        return 0;
    }
    // Without code areas a stripe's code units go into its buffer, which holds one stripe.
    const uint64_t room = work->use_code_areas ? kQueuedStripes - work->queued : 1;
    const uint32_t run =
        static_cast<uint32_t>(std::min<uint64_t>({count, room, rest.length / width}));
    share_.Flush();  // what is held back for the shards goes before the staged units
    IOSlice::Block* const block = rest.block;
    const uint32_t k = k_;
    block->inc_ref_owned(k * run);  // the caller's buffer holds a reference
    bool buffered = false;
    for (uint32_t s = 0; s < run; ++s) {
        QueuedStripe& stripe = queue_[work->queued++];
        stripe.data_off = data_off + uint64_t{s} * width;
        stripe.cached = 0;
        stripe.head = head && s == 0;
        stripe.buffered = false;
        const uint32_t stripe_offset = rest.offset + s * width;
        void** const slots = stripe.slots.data();
        for (uint32_t i = 0; i < k; ++i) {
            const uint32_t unit_offset = stripe_offset + i * unit;
            slots[i] = block->data + unit_offset;
            staged_[i].push_back(IOSlice::BlockPiece{unit_offset, unit, block});
        }
        PlaceCodeUnits(work, &stripe);
        buffered = buffered || stripe.buffered;
    }
    *queued = run;
    return buffered || work->queued == kQueuedStripes ? EncodeQueued(work) : 0;
}

void ECAppendEncoder::PlaceCodeUnits(AppendWork* work, QueuedStripe* stripe) {
    const uint32_t unit = sinfo_.stripe_unit;
    void** const code_slots = stripe->slots.data() + k_;
    if (work->use_code_areas) {
        // Code units go straight into the code shards' areas.
        for (uint32_t j = 0; j < m_; ++j) {
            code_slots[j] = code_areas_[j];
            code_areas_[j] += unit;
        }
        return;
    }
    char* const buffer = StripeData(work, stripe->head);
    for (uint32_t j = 0; j < m_; ++j) {
        code_slots[j] = buffer + uint64_t{k_ + j} * unit;
    }
    stripe->buffered = true;
}

int ECAppendEncoder::EncodeQueued(AppendWork* work) {
    const uint32_t count = work->queued;
    work->queued = 0;
    if (count == 0) {
        return 0;
    }
    // The codec runs over the queued stripes back to back, timed as one span.
    const uint32_t unit = sinfo_.stripe_unit;
    const uint64_t start = PerfClock::FioNow();
    for (uint32_t q = 0; q < count; ++q) {
        const int ret = codec_->encode(&queue_[q].slots, unit);
        if (ret != 0) {
            return ret;
        }
    }
    encode_time_ns_ += PerfClock::FioNow() - start;
    for (uint32_t q = 0; q < count; ++q) {
        const QueuedStripe& stripe = queue_[q];
        if (!work->use_code_areas) {
            for (uint32_t i = k_; i < k_ + m_; ++i) {
                shard_data_[i].append(stripe.slots[i], unit);
            }
        }
        if (work->have_meta) {
            const int ret = EncodeStripeMeta(work, stripe.data_off, stripe.cached,
                                             StripeMeta(work, stripe.head));
            if (ret != 0) {
                return ret;
            }
        }
    }
    return 0;
}

int ECAppendEncoder::EncodeStripeMeta(AppendWork* work, uint64_t data_off, uint32_t cached,
                                      char* stripe_meta) {
    const uint64_t unit = sinfo_.stripe_unit;
    const uint64_t meta_unit = sinfo_.meta_unit;
    ECAppendCaches* caches = work->caches;
    const uint32_t meta_cached = cached >> kFooterOrder;
    if (cached > 0 && caches->meta_length < meta_cached) {
        // Earlier appends of this stripe carried no meta: their units' meta is zero.
        std::memset(caches->meta + caches->meta_length, 0, meta_cached - caches->meta_length);
    }
    const uint64_t meta_off = data_off >> kFooterOrder;
    ECSliceWalker(work->meta_walker)
        .CopyTo(meta_off, (sinfo_.stripe_width - cached) >> kFooterOrder,
                stripe_meta + meta_cached);
    for (uint32_t i = 0; i < k_ + m_; ++i) {
        meta_slots_[i] = stripe_meta + uint64_t{i} * meta_unit;
    }
    const int ret = Encode(&meta_slots_, static_cast<uint32_t>(meta_unit));
    if (ret != 0) {
        return ret;
    }
    // With meta the cached bytes are whole units, whose shards hold their meta already.
    for (uint32_t i = cached / unit; i < k_ + m_; ++i) {
        if (i < k_) {
            share_.Share(&work->meta_walker,
                         meta_off + ((uint64_t{i} * unit - cached) >> kFooterOrder), meta_unit,
                         &shard_meta_[i]);
        } else {
            shard_meta_[i].append(meta_slots_[i], meta_unit);
        }
    }
    return 0;
}

void ECAppendEncoder::EncodeInRep(AppendWork* work, uint64_t data_off, uint32_t stripe_pos) {
    HandOverStaged();
    const AioAppendChunkContext& ctx = work->ctx;
    const uint64_t unit = sinfo_.stripe_unit;
    const uint32_t meta_unit = sinfo_.meta_unit;
    const uint64_t length = ctx.data.size();
    const uint64_t rep_len = length - data_off;
    const uint64_t meta_off = data_off >> kFooterOrder;
    const uint64_t meta_len = rep_len >> kFooterOrder;
    // Where the replicated bytes begin, for the code shards and the writing caches.
    const ECSliceWalker rep_data = work->data_walker;
    const ECSliceWalker rep_meta = work->meta_walker;
    ECSliceWalker& walker = work->data_walker;
    const uint64_t first_unit = stripe_pos / unit;
    const uint64_t first_in_unit = stripe_pos % unit;
    const uint64_t end_unit = (stripe_pos + rep_len) / unit;
    const uint64_t end_in_unit = (stripe_pos + rep_len) % unit;
    uint64_t pos = data_off;

    if (first_unit == end_unit) {
        ASSERTION(work->have_meta == false);
        share_.Share(&walker, pos, rep_len, &shard_data_[first_unit]);
        pos += rep_len;
    } else {
        uint64_t shard = first_unit;
        if (first_in_unit > 0) {
            ASSERTION(work->have_meta == false);
            share_.Share(&walker, pos, unit - first_in_unit, &shard_data_[shard]);
            pos += unit - first_in_unit;
            ++shard;
        }
        for (; shard < end_unit; ++shard) {
            share_.Share(&walker, pos, unit, &shard_data_[shard]);
            if (work->have_meta) {
                share_.Share(&work->meta_walker, pos >> kFooterOrder, meta_unit,
                             &shard_meta_[shard]);
            }
            pos += unit;
        }
        if (end_in_unit > 0) {
            ASSERTION(work->have_meta == false);
            share_.Share(&walker, pos, end_in_unit, &shard_data_[end_unit]);
            pos += end_in_unit;
        }
    }
    ASSERTION(pos == length);

    for (uint32_t i = k_; i < k_ + m_; ++i) {
        ECSliceWalker code_data = rep_data;
        if (work->use_code_areas) {
            code_data.CopyTo(data_off, rep_len, code_areas_[i - k_]);
            code_areas_[i - k_] += rep_len;
        } else {
            code_data.AppendTo(data_off, rep_len, &shard_data_[i]);
        }
        if (work->have_meta) {
            ECSliceWalker code_meta = rep_meta;
            code_meta.AppendTo(meta_off, meta_len, &shard_meta_[i]);
        }
    }

    // Keep the replicated bytes: they become the chunk's partial stripe once the append succeeds.
    ECAppendCaches* caches = work->caches;
    ASSERTION(caches->writing_data_length == 0);
    ECSliceWalker cache_data = rep_data;
    cache_data.CopyTo(data_off, rep_len, caches->writing_data);
    caches->writing_data_length = static_cast<uint32_t>(rep_len);
    if (work->have_meta) {
        ECSliceWalker cache_meta = rep_meta;
        cache_meta.CopyTo(meta_off, meta_len, caches->writing_meta);
        caches->writing_meta_length = static_cast<uint32_t>(meta_len);
    }
}

int ECAppendEncoder::Encode(std::vector<void*>* buffers, uint32_t length) {
    const uint64_t start = PerfClock::FioNow();
    const int ret = codec_->encode(buffers, length);
    encode_time_ns_ += PerfClock::FioNow() - start;
    return ret;
}

void ECAppendEncoder::HandOverStaged() {
    for (uint32_t i = 0; i < k_; ++i) {
        shard_data_[i].move_back_pieces(staged_[i].data(), staged_[i].size());
        staged_[i].clear();
    }
}

void ECAppendEncoder::ClearShards() {
    HandOverStaged();  // the staged units' references go with the shards
    share_.Discard();
    for (uint32_t i = 0; i < k_ + m_; ++i) {
        shard_data_[i].clear();
        shard_meta_[i].clear();
    }
}

}  // namespace zumet::vorn::store::cc
