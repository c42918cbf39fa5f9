/*
 * Computes where shard bytes go and how many exist, without touching storage. PlanAppend and
 * PlanSeal check a request against the present shard state and fill output values that the caller
 * applies; both measure the result against ShardLength or the same stripe arithmetic. Code shards
 * take a separate path for appends because their tail copy can be replaced. ReadLength and
 * TailBytesWithin answer reads from the same content record.
 */
#include "cluster/shard_layout.h"

#include <algorithm>

#include "common/error_code.h"

namespace zumet::vorn::testcluster {
namespace {

constexpr int kOffsetMismatch = error::kChunkServerOffsetDoesNotMatchCurrentChunkLength;
constexpr int kInvalidParameter = error::kChunkServerChunkInvalidParameter;
constexpr int kInvalidSealLength = error::kChunkServerInvalidSealLen;

// The code-shard rule of the header: where the bytes go and what the content becomes.
int PlanCodeShardAppend(const ShardGeometry& geometry, const CodeShardContent& now,
                        const AppendRequest& request, AppendPlan* plan) {
    // Checked before the subtraction below, which is unsigned and would wrap if the extent were
    // longer than the data.
    if (!request.has_extent || request.extent_length > request.data_length) {
        return kInvalidParameter;
    }
    // The offset is compared with the coded length, not the shard's full length: with no code
    // units and a 10000-byte tail, the next append still arrives at offset 0.
    if (request.offset != now.coded_length)
        return kOffsetMismatch;
    const uint32_t code_bytes = request.data_length - request.extent_length;
    if (code_bytes % geometry.stripe_unit != 0)
        return kInvalidParameter;
    CodeShardContent after = now;
    if (code_bytes == 0) {
        // More bytes of the partial stripe: they continue the tail copy.
        if (now.tail_length == 0) {
            // An empty tail has nothing to continue, so this request sets its starting chunk
            // offset. Later extensions keep that start and only grow the length.
            after.tail_chunk_offset = request.extent_chunk_offset;
        } else if (uint64_t{now.tail_chunk_offset} + now.tail_length !=
                   request.extent_chunk_offset) {
            return kOffsetMismatch;
        }
        after.tail_length = now.tail_length + request.extent_length;
        // Writing at the full length means that nothing already stored is cut.
        plan->write_position = now.length();
    } else {
        // The partial stripe was completed: its code units replace the tail copy.
        after.coded_length = now.coded_length + code_bytes;
        after.tail_chunk_offset = request.extent_chunk_offset;
        after.tail_length = request.extent_length;
        plan->write_position = now.coded_length;
    }
    // The result must be exactly the code shard of a chunk of the announced length.
    const uint64_t width = geometry.stripe_width();
    const uint64_t chunk_length = request.chunk_length_after;
    // For chunk length 56384 and extent 49152 + 7232, three full stripes require 12288 coded bytes
    // and the remainder requires a 7232-byte tail.
    if (uint64_t{request.extent_chunk_offset} + request.extent_length != chunk_length ||
        after.coded_length != chunk_length / width * geometry.stripe_unit ||
        after.tail_length != chunk_length % width) {
        return kInvalidParameter;
    }
    plan->code_content = after;
    return 0;
}

}  // namespace

uint64_t ShardGeometry::ShardLength(uint64_t chunk_length) const {
    // Returns before the divisions, since a replica may leave the stripe fields at zero.
    if (role == Role::kReplica)
        return chunk_length;
    const uint64_t width = stripe_width();
    const uint64_t full_stripes = chunk_length / width;
    const uint64_t partial = chunk_length % width;
    if (role == Role::kCodeShard)
        return full_stripes * stripe_unit + partial;
    // For 40000 bytes, k = 4 and U = 4096, the partial stripe has 7232 bytes. Shard 1 skips 4096
    // of them and gets 3136, so its length is 8192 + 3136 = 11328.
    const uint64_t before_unit = uint64_t{shard_index} * stripe_unit;
    const uint64_t in_unit = partial > before_unit ? partial - before_unit : 0;
    return full_stripes * stripe_unit + std::min<uint64_t>(stripe_unit, in_unit);
}

int PlanAppend(const ShardGeometry& geometry, uint32_t current_length,
               const CodeShardContent& code_content, const AppendRequest& request,
               AppendPlan* plan) {
    // The sum is taken in 64 bits; in 32 bits, offset 4294967295 plus 2 bytes would wrap to 1 and
    // pass.
    if (request.data_length == 0 || request.chunk_length_after > geometry.chunk_size ||
        uint64_t{request.offset} + request.data_length > UINT32_MAX) {
        return kInvalidParameter;
    }
    // Set before the remaining checks, so the plan is meaningful only when the result is 0.
    plan->logical_length = request.chunk_length_after;
    if (geometry.role == ShardGeometry::Role::kCodeShard) {
        return PlanCodeShardAppend(geometry, code_content, request, plan);
    }
    if (request.has_extent)
        return kInvalidParameter;
    if (request.offset != current_length)
        return kOffsetMismatch;
    const uint64_t end = uint64_t{request.offset} + request.data_length;
    // Also catches bytes sent to the wrong data shard: a 4096-byte chunk leaves shard 1 empty, so
    // an append ending at 4096 is refused there.
    if (end != geometry.ShardLength(request.chunk_length_after))
        return kInvalidParameter;
    plan->write_position = request.offset;
    return 0;
}

int PlanSeal(const ShardGeometry& geometry, uint32_t current_length,
             const CodeShardContent& code_content, uint32_t seal_length, uint32_t* new_length,
             CodeShardContent* new_code_content) {
    if (seal_length > geometry.chunk_size)
        return kInvalidSealLength;
    const uint64_t target = geometry.ShardLength(seal_length);
    if (target > current_length)
        return kInvalidSealLength;
    *new_code_content = code_content;
    if (geometry.role == ShardGeometry::Role::kCodeShard) {
        const uint64_t width = geometry.stripe_width();
        const uint64_t coded = seal_length / width * geometry.stripe_unit;
        const uint32_t tail = static_cast<uint32_t>(seal_length % width);
        // Shortening to a lower total is not enough. Sealing a 40000-byte chunk at 20000 would
        // need 7712 bytes, fewer than the 15424 held, but only one code unit instead of two, so it
        // is refused.
        if (coded != code_content.coded_length || tail > code_content.tail_length) {
            return kInvalidSealLength;
        }
        new_code_content->tail_length = tail;
        if (tail == 0)
            new_code_content->tail_chunk_offset = 0;
    }
    *new_length = static_cast<uint32_t>(target);
    return 0;
}

uint64_t ReadLength(const ShardGeometry& geometry, const CodeShardContent& content,
                    uint64_t shard_length, uint64_t offset, uint64_t asked) {
    if (offset >= shard_length)
        return 0;
    const uint64_t end = std::min(offset + asked, shard_length);
    if (geometry.role != ShardGeometry::Role::kCodeShard || content.tail_length == 0 ||
        end <= content.coded_length) {
        return end - offset;
    }
    // With 8192 coded and 7232 tail bytes, asking for 4096 at offset 8192 ends at 12288; the end
    // moves to 15424 and 7232 bytes are returned.
    return std::max(end, std::min<uint64_t>(content.length(), shard_length)) - offset;
}

uint32_t TailBytesWithin(const CodeShardContent& content, uint64_t offset, uint64_t length) {
    // Intersects the range with the tail copy; without overlap the end does not exceed the
    // beginning, and the result is 0 instead of a wrapped difference.
    const uint64_t begin = std::max<uint64_t>(offset, content.coded_length);
    const uint64_t end = std::min<uint64_t>(offset + length, content.length());
    return end > begin ? static_cast<uint32_t>(end - begin) : 0;
}

}  // namespace zumet::vorn::testcluster
