#include "store/client/chunkclient/ec_append_encoder.h"

#include <cstring>
#include <memory>

#include "common/buffer/ioslice_area.h"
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

int64_t SecondOf(uint64_t ns) {
    return static_cast<int64_t>(ns / 1000000000ULL);
}

}  // namespace

// The state of one append while it is cut: the caller's bytes, one data and one meta buffer per
// shard (moved into the shard requests afterwards), the code shards' areas, and the cut's results.
struct ECAppendEncoder::AppendWork {
    AppendWork(const AioAppendChunkContext& context, uint32_t shards, ECAppendCaches* stripe_caches)
        : ctx(context),
          have_meta(!context.meta.empty()),
          caches(stripe_caches),
          data(shards),
          meta(shards),
          walker(context.data) {}

    const AioAppendChunkContext& ctx;
    const bool have_meta;
    ECAppendCaches* const caches;
    std::vector<IOSlice> data;  // by shard index
    std::vector<IOSlice> meta;
    std::vector<char*> areas;  // one write position per code shard, when areas are used
    ECSliceWalker walker;      // over ctx.data, for the middle stripes
    uint32_t wait_for_ec_len = 0;
    bool in_batches = false;
};

ECAppendEncoder::ECAppendEncoder(common::ErasureCode* codec, const ECStripeInfo& sinfo,
                                 ECBackendStats* stats)
    : codec_(codec),
      sinfo_(sinfo),
      k_(codec->get_data_chunk_count()),
      m_(codec->get_chunk_count() - codec->get_data_chunk_count()),
      stats_(stats) {}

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
    build_time_ns_ = 0;
    uint64_t start = PerfClock::FioNow();
    auto new_group = std::make_unique<ECChunkGroupIORequest>();
    new_group->op_ = OP_APPEND;
    new_group->chunk_id = ctx.chunk_id;
    new_group->read_stage = 0;
    build_time_ns_ += PerfClock::FioNow() - start;

    AppendWork work(ctx, k_ + m_, caches);
    ret = EncodeShards(&work, written_length);
    if (ret != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx.chunk_id << " refuse an ec append: encode failed, ret=" << ret;
        caches->writing_data_length = 0;
        caches->writing_meta_length = 0;
        return kNotEnoughShards;
    }

    const uint64_t width = sinfo_.stripe_width;
    const uint32_t cached = static_cast<uint32_t>(written_length % width);
    const uint32_t base = static_cast<uint32_t>(written_length / width * sinfo_.stripe_unit);
    const uint32_t logical_size = static_cast<uint32_t>(written_length + ctx.data.size());
    const uint32_t extent_offset = logical_size - work.wait_for_ec_len;
    for (uint32_t i = 0; i < k_ + m_; ++i) {
        const bool code_shard = i >= k_;
        if (!code_shard && work.data[i].empty()) {
            continue;
        }
        const ShardInfoS& shard = active_shards[i];
        ASSERTION(shard.shard_idx == i);
        const uint32_t offset =
            code_shard ? base : base + PartialStripeBytesOnShard(sinfo_, cached, i);
        if (code_shard) {
            CHANNEL_LOG(chunkclient_logger, debug)
                << "append chunk_id=" << ctx.chunk_id << " shard_idx=" << i
                << " shard offset=" << offset << " shard data len=" << work.data[i].size()
                << " shard meta len=" << work.meta[i].size()
                << " logical chunk size=" << logical_size << " extent info offset=" << extent_offset
                << " extent info len=" << work.wait_for_ec_len;
        } else {
            CHANNEL_LOG(chunkclient_logger, debug)
                << "append chunk_id=" << ctx.chunk_id << " shard_idx=" << i
                << " shard_ver=" << shard.shard_gen << " shard offset=" << offset
                << " shard data len=" << work.data[i].size()
                << " shard meta len=" << work.meta[i].size()
                << " logical chunk size=" << logical_size;
        }
        start = PerfClock::FioNow();
        auto* request =
            new ECSingleChunkIORequest(code_shard ? kCodeShardRequest : kDataShardRequest);
        request->op_ = OP_APPEND;
        request->chunk_id = ctx.chunk_id;
        request->disk_address.disk_id = shard.vdisk_id;
        request->disk_address.shard_idx = i;
        request->disk_address.shard_gen = shard.shard_gen;
        request->offset = offset;
        request->data_length = static_cast<uint32_t>(work.data[i].size());
        request->meta_length = static_cast<uint32_t>(work.meta[i].size());
        request->data = std::move(work.data[i]);
        request->meta = std::move(work.meta[i]);
        request->lc_chunk_size = logical_size;
        request->lc_shard_idx = i;
        request->io_flag = ctx.io_flag;
        request->priority = ctx.priority;
        if (code_shard) {
            request->extent_chunk_offset_ = extent_offset;
            request->extent_length_ = work.wait_for_ec_len;
        }
        build_time_ns_ += PerfClock::FioNow() - start;
        new_group->AddSingleChunkIORequest(request);
        if (!code_shard && work.in_batches) {
            ++new_group->data_shard_req_count;
        }
    }
    new_group->code_shards_pending = work.in_batches ? 1 : 0;
    stats_->AddNewReqLat(SecondOf(PerfClock::FioNow()), build_time_ns_);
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
        EncodeInRep(work, 0, cached, false);
        work->wait_for_ec_len = static_cast<uint32_t>(length);
        return 0;
    }

    work->in_batches = cached > 0;
    const uint64_t code_shard_data_len = total / width * sinfo_.stripe_unit + total % width;
    const uint64_t start = PerfClock::FioNow();

    // Complete the head stripe in the data cache (and its meta in the meta cache).
    ctx.data.copy_to(caches->data + cached, width - cached, 0);
    if (work->have_meta) {
        const uint32_t meta_cached = cached >> kFooterOrder;
        if (caches->meta_length < meta_cached) {
            // Earlier appends of this stripe carried no meta: their units' meta is zero.
            std::memset(caches->meta + caches->meta_length, 0, meta_cached - caches->meta_length);
        }
        ctx.meta.copy_to(caches->meta + meta_cached, (width - cached) >> kFooterOrder, 0);
    }

    if (code_shard_data_len > kCodeShardAreaThreshold) {
        for (uint32_t i = k_; i < k_ + m_; ++i) {
            common::IOSliceArea area(&work->data[i]);
            char* area_mem = static_cast<char*>(area.reserve(code_shard_data_len));
            ASSERTION(area_mem != nullptr);
            work->areas.push_back(area_mem);
        }
        CHANNEL_LOG_LIMITED(chunkclient_logger, trace, 60, 10)
            << "chunk_id=" << ctx.chunk_id
            << ", code shard use ioarea mem for reduce piece, areas_mem.size()="
            << work->areas.size() << ", code_shard_data_len=" << code_shard_data_len;
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << "encode head stripe in ec, data_off=0, cached_data_len=" << cached
        << ", code_shard_data_len=" << code_shard_data_len;

    encode_time_ns_ = 0;
    int ret = EncodeInEC(work, cached);
    if (ret != 0) {
        return ret;
    }

    const uint64_t middle_num = (total - width) / width;
    uint64_t data_off = width - cached;
    CHANNEL_LOG(chunkclient_logger, debug)
        << "encode middle stripe in ec, data_off=" << data_off << " cached_data_len=" << cached
        << " middle_num=" << middle_num;
    if (middle_num > 0) {
        const uint64_t data_area = uint64_t{k_ + m_} * sinfo_.stripe_unit;
        const uint64_t meta_area = work->have_meta ? data_area >> kFooterOrder : 0;
        ECScratchBlock scratch(stats_, data_area + meta_area);
        char* meta_scratch = work->have_meta ? scratch.data() + data_area : nullptr;
        for (uint64_t stripe = 0; stripe < middle_num; ++stripe) {
            ret = EncodeInEC(work, scratch.data(), meta_scratch, data_off);
            if (ret != 0) {
                return ret;
            }
            data_off += width;
        }
    }

    const uint64_t left = total % width;
    if (left > 0) {
        ASSERTION(left == length - data_off);
        CHANNEL_LOG(chunkclient_logger, debug)
            << "encode tail stripe in rep, data_off=" << data_off << " cached_data_len=0";
        EncodeInRep(work, data_off, 0, true);
        work->wait_for_ec_len = static_cast<uint32_t>(left);
    } else {
        ASSERTION(data_off == length);
    }

    const uint64_t now = PerfClock::FioNow();
    stats_->AddECEncodeLat(SecondOf(now), encode_time_ns_);
    stats_->AddEncodeLat(SecondOf(now), now - start);
    return 0;
}

int ECAppendEncoder::EncodeInEC(AppendWork* work, uint32_t cached_data_len) {
    const AioAppendChunkContext& ctx = work->ctx;
    const uint32_t unit = sinfo_.stripe_unit;
    const uint32_t meta_unit = sinfo_.meta_unit;
    std::vector<void*> slots(k_ + m_);
    for (uint32_t i = 0; i < k_ + m_; ++i) {
        slots[i] = work->caches->data + uint64_t{i} * unit;
    }
    int ret = Encode(&slots, unit);
    if (ret != 0) {
        return ret;
    }
    std::vector<void*> meta_slots;
    if (work->have_meta) {
        meta_slots.resize(k_ + m_);
        for (uint32_t i = 0; i < k_ + m_; ++i) {
            meta_slots[i] = work->caches->meta + uint64_t{i} * meta_unit;
        }
        ret = Encode(&meta_slots, meta_unit);
        if (ret != 0) {
            return ret;
        }
    }

    // Hand out only what the data shards do not hold yet: the rest of the unit the cached bytes
    // end in, the following units, and every code unit.
    uint32_t shard = cached_data_len / unit;
    const uint32_t in_unit = cached_data_len % unit;
    uint64_t pos = 0;
    if (in_unit > 0) {
        ASSERTION(work->have_meta == false);
        ctx.data.append_to(&work->data[shard], unit - in_unit, 0);
        pos = unit - in_unit;
        ++shard;
    }
    for (; shard < k_ + m_; ++shard) {
        if (shard < k_) {
            ctx.data.append_to(&work->data[shard], unit, pos);
            if (work->have_meta) {
                ctx.meta.append_to(&work->meta[shard], meta_unit, pos >> kFooterOrder);
            }
            pos += unit;
        } else {
            PutCodeBytes(work, shard, static_cast<const char*>(slots[shard]), unit);
            if (work->have_meta) {
                work->meta[shard].append(meta_slots[shard], meta_unit);
            }
        }
    }
    return 0;
}

int ECAppendEncoder::EncodeInEC(AppendWork* work, char* scratch, char* meta_scratch,
                                uint64_t data_off) {
    const AioAppendChunkContext& ctx = work->ctx;
    const uint32_t unit = sinfo_.stripe_unit;
    const uint32_t meta_unit = sinfo_.meta_unit;
    const bool use_areas = !work->areas.empty();
    std::vector<void*> slots(k_ + m_);
    for (uint32_t i = 0; i < k_; ++i) {
        // The codec reads a data unit in place when it lies in one piece of the caller's buffer.
        const uint64_t pos = data_off + uint64_t{i} * unit;
        const char* in_place = work->walker.Contiguous(pos, unit);
        if (in_place != nullptr) {
            slots[i] = const_cast<char*>(in_place);
        } else {
            slots[i] = scratch + uint64_t{i} * unit;
            ctx.data.copy_to(slots[i], unit, pos);
        }
    }
    for (uint32_t i = k_; i < k_ + m_; ++i) {
        // Code units go straight into the code shard's area when it has one.
        slots[i] = use_areas ? work->areas[i - k_] : scratch + uint64_t{i} * unit;
    }
    int ret = Encode(&slots, unit);
    if (ret != 0) {
        return ret;
    }
    std::vector<void*> meta_slots;
    if (work->have_meta) {
        ctx.meta.copy_to(meta_scratch, sinfo_.stripe_width >> kFooterOrder,
                         data_off >> kFooterOrder);
        meta_slots.resize(k_ + m_);
        for (uint32_t i = 0; i < k_ + m_; ++i) {
            meta_slots[i] = meta_scratch + uint64_t{i} * meta_unit;
        }
        ret = Encode(&meta_slots, meta_unit);
        if (ret != 0) {
            return ret;
        }
    }

    for (uint32_t i = 0; i < k_ + m_; ++i) {
        if (i < k_) {
            const uint64_t pos = data_off + uint64_t{i} * unit;
            ctx.data.append_to(&work->data[i], unit, pos);
            if (work->have_meta) {
                ctx.meta.append_to(&work->meta[i], meta_unit, pos >> kFooterOrder);
            }
            continue;
        }
        if (use_areas) {
            work->areas[i - k_] += unit;
        } else {
            work->data[i].append(slots[i], unit);
        }
        if (work->have_meta) {
            work->meta[i].append(meta_slots[i], meta_unit);
        }
    }
    return 0;
}

void ECAppendEncoder::EncodeInRep(AppendWork* work, uint64_t data_off, uint32_t stripe_pos,
                                  bool use_areas) {
    const AioAppendChunkContext& ctx = work->ctx;
    const uint64_t unit = sinfo_.stripe_unit;
    const uint32_t meta_unit = sinfo_.meta_unit;
    const uint64_t length = ctx.data.size();
    const uint64_t rep_len = length - data_off;
    const uint64_t first_unit = stripe_pos / unit;
    const uint64_t first_in_unit = stripe_pos % unit;
    const uint64_t end_unit = (stripe_pos + rep_len) / unit;
    const uint64_t end_in_unit = (stripe_pos + rep_len) % unit;
    uint64_t pos = data_off;

    if (first_unit == end_unit) {
        ASSERTION(work->have_meta == false);
        ctx.data.append_to(&work->data[first_unit], rep_len, pos);
        pos += rep_len;
    } else {
        uint64_t shard = first_unit;
        if (first_in_unit > 0) {
            ASSERTION(work->have_meta == false);
            ctx.data.append_to(&work->data[shard], unit - first_in_unit, pos);
            pos += unit - first_in_unit;
            ++shard;
        }
        for (; shard < end_unit; ++shard) {
            ctx.data.append_to(&work->data[shard], unit, pos);
            if (work->have_meta) {
                ctx.meta.append_to(&work->meta[shard], meta_unit, pos >> kFooterOrder);
            }
            pos += unit;
        }
        if (end_in_unit > 0) {
            ASSERTION(work->have_meta == false);
            ctx.data.append_to(&work->data[end_unit], end_in_unit, pos);
            pos += end_in_unit;
        }
    }

    const uint64_t meta_len = rep_len >> kFooterOrder;
    for (uint32_t i = k_; i < k_ + m_; ++i) {
        if (use_areas && !work->areas.empty()) {
            ctx.data.copy_to(work->areas[i - k_], rep_len, data_off);
            work->areas[i - k_] += rep_len;
        } else {
            ctx.data.append_to(&work->data[i], rep_len, data_off);
        }
        if (work->have_meta) {
            ctx.meta.append_to(&work->meta[i], meta_len, data_off >> kFooterOrder);
        }
    }
    ASSERTION(pos == length);

    // Keep the replicated bytes: they become the chunk's partial stripe once the append succeeds.
    ECAppendCaches* caches = work->caches;
    ASSERTION(caches->writing_data_length == 0);
    ctx.data.copy_to(caches->writing_data, rep_len, data_off);
    caches->writing_data_length = static_cast<uint32_t>(rep_len);
    if (work->have_meta) {
        ctx.meta.copy_to(caches->writing_meta, meta_len, data_off >> kFooterOrder);
        caches->writing_meta_length = static_cast<uint32_t>(meta_len);
    }
}

int ECAppendEncoder::Encode(std::vector<void*>* buffers, uint32_t length) {
    const uint64_t start = PerfClock::FioNow();
    const int ret = codec_->encode(buffers, length);
    encode_time_ns_ += PerfClock::FioNow() - start;
    return ret;
}

void ECAppendEncoder::PutCodeBytes(AppendWork* work, uint32_t shard, const char* bytes,
                                   uint32_t n) {
    if (!work->areas.empty()) {
        std::memcpy(work->areas[shard - k_], bytes, n);
        work->areas[shard - k_] += n;
    } else {
        work->data[shard].append(bytes, n);
    }
}

}  // namespace zumet::vorn::store::cc
