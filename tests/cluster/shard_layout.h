// Where a chunk's bytes lie on one of its shards, as the fake chunk server checks and stores them.
//
// A replica holds the whole chunk. An erasure-coded chunk of length L (stripe unit U, k data
// shards, stripe width W = k x U, F = L / W full stripes, R = L mod W bytes in the partial last
// stripe) lies on
//   - data shard j: unit j of every stripe back to back, then its part of the partial stripe:
//     F x U + min(U, max(0, R - j x U)) bytes;
//   - every code shard: F code units (its EC part), then a copy of the R bytes of the partial
//     stripe in chunk order (its tail copy): F x U + R bytes.
// Meta travels beside data as a parallel stream: the meta of shard bytes o .. o + l - 1 is meta
// bytes o >> 6 .. (o >> 6) + (l >> 6) - 1.
//
// How a code shard keeps the tail copy is the client's design, not a settled server format; this
// file is the one place that holds the fake's rule for it (PlanCodeShardAppend, PlanSeal for code
// shards, TailBytesWithin), so that the erasure-coded backend can complete it:
//   - an append to a code shard is addressed to the end of its EC part (the start of its tail
//     copy) and carries `data_length - tx.length` bytes of new code units followed by `tx.length`
//     tail bytes that stand for chunk bytes tx.chunk_offset .. tx.chunk_offset + tx.length - 1;
//   - without code units the tail bytes extend the tail copy (they must continue it in the
//     chunk); with code units the old tail copy is replaced: the units take its place and the
//     request's tail bytes become the whole new tail copy;
//   - a read of a code shard that reaches into the tail copy returns the code units asked for
//     followed by the whole tail copy, also where the copy runs past the bytes asked (a tail copy
//     holds up to a stripe width less one byte, a request of the tail stripe asks for one unit),
//     and reports in `ex_length` how many of the bytes it returned belong to the tail copy
//     (ReadLength, TailBytesWithin).
//
// Every function returns 0 or a positive result code of the error table (the server's `r`).
// Not thread-safe by itself; the chunk store calls it under the shard's lock.
#pragma once

#include <cstdint>

namespace zumet::vorn::testcluster {

struct ShardGeometry {
    enum class Role { kReplica, kDataShard, kCodeShard };

    Role role = Role::kReplica;
    uint32_t shard_index = 0;  // index within the placement group
    uint32_t data_shards = 0;  // k; erasure-coded roles only
    uint32_t stripe_unit = 0;  // U; erasure-coded roles only
    uint32_t chunk_size = 0;   // the pool's chunk size: the largest logical length

    uint64_t stripe_width() const { return uint64_t{data_shards} * stripe_unit; }
    // The shard's length when the chunk is `chunk_length` bytes long.
    uint64_t ShardLength(uint64_t chunk_length) const;
};

// What a code shard holds: `coded_length` bytes of whole code units, then a tail copy of
// `tail_length` bytes standing for chunk bytes tail_chunk_offset ...
struct CodeShardContent {
    uint32_t coded_length = 0;
    uint32_t tail_chunk_offset = 0;
    uint32_t tail_length = 0;

    uint32_t length() const { return coded_length + tail_length; }
};

// Where an append's bytes go on a shard, and what the shard is afterwards.
struct AppendPlan {
    uint32_t write_position = 0;    // the shard is cut to this length, then the bytes appended
    uint32_t logical_length = 0;    // the chunk's length after the append
    CodeShardContent code_content;  // code shards: the content afterwards
};

// What one append request says; `extent_*` only for code shards.
struct AppendRequest {
    uint32_t offset = 0;
    uint32_t data_length = 0;
    uint32_t chunk_length_after = 0;  // the request's logical chunk size
    bool has_extent = false;
    uint32_t extent_chunk_offset = 0;
    uint32_t extent_length = 0;
};

// Plans an append to a shard that is `current_length` bytes long (`code_content` for a code
// shard). Codes: 12101 when the append does not start where the shard ends (for a code shard: at
// the end of its EC part, continuing its tail copy); 12113 when its lengths contradict the
// layout above or exceed the chunk size, or when the extent is missing on a code shard or present
// on another shard.
int PlanAppend(const ShardGeometry& geometry, uint32_t current_length,
               const CodeShardContent& code_content, const AppendRequest& request,
               AppendPlan* plan);

// Plans sealing a shard at chunk length `seal_length`: the shard keeps the first
// ShardLength(seal_length) bytes. A code shard can only drop tail bytes, never code units.
// 12131 when the shard is too short for that length or the length cuts into its code units.
int PlanSeal(const ShardGeometry& geometry, uint32_t current_length,
             const CodeShardContent& code_content, uint32_t seal_length, uint32_t* new_length,
             CodeShardContent* new_code_content);

// How many bytes a read of `asked` bytes at shard offset `offset` returns from a shard that is
// `shard_length` bytes long (offset at most shard_length): up to the shard's end; for a code shard
// whose asked range reaches into its tail copy, through the end of the tail copy.
uint64_t ReadLength(const ShardGeometry& geometry, const CodeShardContent& content,
                    uint64_t shard_length, uint64_t offset, uint64_t asked);

// How many of the shard bytes offset .. offset + length - 1 of a code shard lie in its tail copy.
uint32_t TailBytesWithin(const CodeShardContent& content, uint64_t offset, uint64_t length);

}  // namespace zumet::vorn::testcluster
