// The replicated backend: read and sparse-read planning, and the placing of a replica's reply.
#include "store/client/chunkclient/rep_backend.h"

#include <algorithm>

#include "common/error_code.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

// One meta byte per 64 data bytes.
constexpr uint32_t kFooterOrder = 6;
// Reads ask for meta only when offset and length are whole multiples of this.
constexpr uint32_t kMetaReadAlign = 4096;

constexpr int kReplyDoesNotFit = -error::kNetDataLengthIsWrong;

// Bytes [pos, pos + want) of a reply `available` bytes long that exist: 0 past its end.
uint64_t Available(uint64_t available, uint64_t pos, uint64_t want) {
    return pos >= available ? 0 : std::min(want, available - pos);
}

// Walks the context's segments over a replica's sparse reply as the layout in rep_backend.h
// says, calling place(segment, data_pos, data_len, meta_pos, meta_len) for each segment that
// gets a share, and stops after the first segment the reply cannot fill. Returns the data bytes
// placed (64 per meta byte in a meta-only read), or kReplyDoesNotFit when the reply's sizes do
// not fit its ranges or a segment lies in none of them.
template <class Place>
int64_t WalkSparseReply(const AioSparseReadChunkContext& ctx, const SparseChunkIORequest& reply,
                        Place&& place) {
    const bool meta_only = (ctx.io_flag & kIoFlagMetaOnly) != 0;
    const std::vector<ReadSegment>& ranges = reply.read_segs;
    const uint64_t data_size = reply.data.size();
    const uint64_t meta_size = reply.meta.size();
    uint64_t asked = 0;
    uint64_t meta_capacity = 0;  // meta bytes a meta-only reply can hold
    for (const ReadSegment& range : ranges) {
        asked += range.length;
        meta_capacity += range.length >> kFooterOrder;
    }
    if (meta_only ? (data_size != 0 || meta_size > meta_capacity)
                  : (data_size > asked || meta_size != (data_size >> kFooterOrder))) {
        return kReplyDoesNotFit;
    }

    size_t range_index = 0;
    uint64_t range_stream_start = 0;  // reply data position of the range's first byte
    uint64_t range_meta_base = 0;     // reply meta position of the range's first meta byte
    uint64_t placed = 0;
    for (ReadChunkSegment* segment : ctx.segments) {
        const uint64_t offset = segment->offset;
        const uint64_t length = segment->length;
        while (range_index < ranges.size() &&
               offset >= uint64_t{ranges[range_index].offset} + ranges[range_index].length) {
            const uint64_t range_length = ranges[range_index].length;
            range_stream_start += range_length;
            range_meta_base = meta_only ? range_meta_base + (range_length >> kFooterOrder)
                                        : range_stream_start >> kFooterOrder;
            ++range_index;
        }
        if (range_index == ranges.size() || offset < ranges[range_index].offset ||
            offset + length > uint64_t{ranges[range_index].offset} + ranges[range_index].length) {
            return kReplyDoesNotFit;
        }
        const ReadSegment& range = ranges[range_index];
        // The range's meta as this reply holds it.
        const uint64_t range_meta_count =
            meta_only ? Available(meta_size, range_meta_base, range.length >> kFooterOrder)
                      : Available(data_size, range_stream_start, range.length) >> kFooterOrder;
        const uint64_t meta_pos =
            range_meta_base + (offset >> kFooterOrder) - (range.offset >> kFooterOrder);
        const uint64_t meta_len =
            Available(range_meta_base + range_meta_count, meta_pos, length >> kFooterOrder);
        uint64_t copied = 0;
        if (meta_only) {
            place(segment, 0, 0, meta_pos, meta_len);
            copied = meta_len << kFooterOrder;
        } else {
            const uint64_t data_pos = range_stream_start + (offset - range.offset);
            copied = Available(data_size, data_pos, length);
            place(segment, data_pos, copied, meta_pos, meta_len);
        }
        placed += copied;
        CHANNEL_LOG(chunkclient_logger, debug)
            << "chunk_id=" << ctx.chunk_id << ", ctx->length=" << length << ", copy_len=" << copied
            << ", real_len=" << placed;
        if (copied < length) {
            CHANNEL_LOG(chunkclient_logger, debug)
                << "chunk_id=" << ctx.chunk_id << " construct data end, expect length=" << length
                << " copy len=" << copied;
            break;
        }
    }
    return static_cast<int64_t>(placed);
}

}  // namespace

int RepBackend::ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* reply) {
    if ((ctx->io_flag & kIoFlagMetaOnly) == 0) {
        ctx->data.append(*reply->GetReadData());
    }
    ctx->meta.append(*reply->GetReadMeta());
    return 0;
}

int RepBackend::ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* reply) {
    auto nothing = [](ReadChunkSegment*, uint64_t, uint64_t, uint64_t, uint64_t) {};
    const int64_t placed = WalkSparseReply(*ctx, *reply, nothing);
    if (placed < 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx->chunk_id
            << " sparse reply does not fit its ranges, data len=" << reply->data.size()
            << " meta len=" << reply->meta.size() << " ranges=" << reply->read_segs.size();
        return static_cast<int>(placed);
    }
    const common::IOSlice& data = reply->data;
    const common::IOSlice& meta = reply->meta;
    WalkSparseReply(*ctx, *reply,
                    [&](ReadChunkSegment* segment, uint64_t data_pos, uint64_t data_len,
                        uint64_t meta_pos, uint64_t meta_len) {
                        if (data_len != 0) {
                            data.append_to(&segment->data, data_len, data_pos);
                        }
                        if (meta_len != 0) {
                            meta.append_to(&segment->meta, meta_len, meta_pos);
                        }
                    });
    reply->group_request->read_length = static_cast<uint32_t>(placed);
    return 0;
}

ChunkGroupIORequest* RepBackend::GenerateChunkIORequest(AioReadChunkContext* ctx) {
    auto* group = new RepChunkGroupIORequest;
    group->op_ = OP_READ;
    group->chunk_id = ctx->chunk_id;
    const bool meta_aligned =
        ctx->offset % kMetaReadAlign == 0 && ctx->length % kMetaReadAlign == 0;
    const uint32_t meta_length = meta_aligned ? ctx->length >> kFooterOrder : 0;
    for (const ShardInfoS& shard : active_shards_) {
        auto* request = new SingleChunkIORequest;
        request->op_ = OP_READ;
        request->chunk_id = ctx->chunk_id;
        request->disk_address.disk_id = shard.vdisk_id;
        request->disk_address.shard_idx = shard.shard_idx;
        request->disk_address.shard_gen = shard.shard_gen;
        request->offset = ctx->offset;
        request->data_length = ctx->length;
        request->meta_length = meta_length;
        request->lc_chunk_size = 0;
        request->lc_shard_idx = kReplicaShardIndex;
        request->io_flag = ctx->io_flag;
        request->priority = ctx->priority;
        group->AddSingleChunkIORequest(request);
    }
    return group;
}

void RepBackend::GetSparseReadSegs(const AioSparseReadChunkContext* ctx,
                                   RepChunkGroupSparseIORequest* group,
                                   std::vector<ReadSegment>* ranges) {
    auto add_range = [&](uint64_t offset, uint64_t length) {
        CHANNEL_LOG(chunkclient_logger, debug) << "add read seg, chunk_id=" << ctx->chunk_id
                                               << ", offset=" << offset << ", length=" << length;
        // The admission checks keep every end within the chunk size, a 32-bit number.
        ranges->push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(length)});
    };
    uint64_t total = 0;
    uint64_t current_offset = 0;
    uint64_t current_end = 0;
    bool have_range = false;
    for (const ReadChunkSegment* segment : ctx->segments) {
        const uint64_t offset = segment->offset;
        const uint64_t end = offset + segment->length;
        if (have_range && offset == current_end) {
            current_end = end;
        } else {
            if (have_range) {
                add_range(current_offset, current_end - current_offset);
            }
            current_offset = offset;
            current_end = end;
            have_range = true;
        }
        total += segment->length;
    }
    if (have_range) {
        add_range(current_offset, current_end - current_offset);
    }
    // At most cc_max_sparse_io_size (a 32-bit number) after the admission checks.
    group->expected_length = static_cast<uint32_t>(total);
}

ChunkGroupSparseIORequest* RepBackend::GenerateChunkSparseIORequest(
    AioSparseReadChunkContext* ctx) {
    auto* group = new RepChunkGroupSparseIORequest;
    group->chunk_id = ctx->chunk_id;
    std::vector<ReadSegment> ranges;
    GetSparseReadSegs(ctx, group, &ranges);
    for (const ShardInfoS& shard : active_shards_) {
        auto* request = new SparseChunkIORequest;
        request->chunk_id = ctx->chunk_id;
        request->disk_address.disk_id = shard.vdisk_id;
        request->disk_address.shard_idx = shard.shard_idx;
        request->disk_address.shard_gen = shard.shard_gen;
        request->group_request = group;
        request->read_segs = ranges;
        request->lc_shard_idx = kReplicaShardIndex;
        request->is_ec = 0;
        request->io_flag = ctx->io_flag;
        group->AddSparseIORequest(request);
    }
    return group;
}

}  // namespace zumet::vorn::store::cc
