// The two own-protocol messages of chunk I/O: the request ChunkIORequestMsg (message type 5, the
// 124-byte header part of a chunk read or append) and the reply ChunkIOReply (type 6, the 80-byte
// header part of its answer). Both ends use these records: the chunk server client builds requests
// and the chunk client reads replies; a chunk server (the test cluster's endpoint) does the
// reverse.
//
// Layout. Little-endian, packed, no padding, pinned below: the 44-byte Message header
// (network/messages/message.h) and then the body. The request's two 8-byte fields at 92 and 116
// are not 8-byte aligned; every record here has alignment 1, so a received buffer may be read in
// place at any address.
//
//   request body (offset in the message)     reply fields (offset in the message)
//   44 op (1 append, 2 read)                 44 reserved_
//   48 chunk_id                              48 result_ (0, or the server's positive code)
//   56 disk_id (low 32 bits)                 52 data_length_ (chunk data bytes in the payload)
//   60 offset                                56 meta_length_ (meta bytes after the data)
//   64 data_length                           60 cdmap_ver_
//   68 meta_length                           68 chunk_size_
//   72 reserved (8 bytes, 0)                 72 shard_idx_ (kNoShardIndex: none)
//   80 ec_or_append                          76 ex_length_ (bytes of a code shard's tail copy)
//   84 chunk_size
//   88 shard_idx
//   92 shard_ver
//   100 has_tx, 104 tx_chunk_offset, 108 tx_length
//   112 is_decode_in_ec
//   116 io_flag
//
// The payload (the message's data part): an append carries its data then its meta, data_length +
// meta_length bytes; a read carries none. A reply with result 0 carries data_length_ bytes of
// chunk data followed by meta_length_ bytes of meta; a failed reply carries none.
//
// Building. BuildChunkIORequest and InitChunkIOReply write every byte of their record: the fields
// the sender does not own are zero. The protocol client's Send then stamps the header's subqueue,
// header_len, data_len, seq and checksums (a reply's sender does the same itself).
//
// Parsing. ParseChunkIORequest and ParseChunkIOReply are the only way to read a received header
// part: CheckHeader first (-11801 null, -11803 under 44 bytes, -11830 magic, -11831 version 0,
// -11833 type outside 1 to 36), then -11833 for another message type, then -11827 when the part
// is not exactly the record's size or its header_len byte says otherwise. CheckChunkIOReplyPayload
// tells whether a successful reply's lengths agree with its payload (-11828 when not). Every value
// a peer sends stays unchecked beyond that: the caller validates op, lengths and offsets against
// what it serves or asked for.
//
// Threads: plain data and pure functions; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "network/messages/message.h"

namespace zumet::vorn::network {

static_assert(std::endian::native == std::endian::little,
              "own-protocol records are read in place as little-endian");

inline constexpr uint32_t kChunkIORequestMsgSize = 124;
inline constexpr uint32_t kChunkIOReplySize = 80;
inline constexpr uint16_t kChunkIORequestVersion = 2;
inline constexpr uint16_t kChunkIOReplyVersion = 1;
// shard_idx of a replica's request and of a reply that names no shard.
inline constexpr uint32_t kNoShardIndex = 0xFFFFFFFF;

// ChunkIORequestBody::op.
enum ChunkIOOp : uint32_t {
    kChunkIOOpAppend = 1,
    kChunkIOOpRead = 2,
};

#pragma pack(push, 1)
struct ChunkIORequestBody {
    uint32_t op;
    uint64_t chunk_id;
    uint32_t disk_id;
    uint32_t offset;
    uint32_t data_length;  // bytes to read, or bytes of data appended
    uint32_t meta_length;
    uint8_t reserved[8];
    uint32_t ec_or_append;  // 1: an append, or a read of an erasure-coded shard
    uint32_t chunk_size;
    uint32_t shard_idx;  // kNoShardIndex for a replica
    uint64_t shard_ver;
    uint32_t has_tx;  // 1: tx_chunk_offset and tx_length give a code shard's tail extent
    uint32_t tx_chunk_offset;
    uint32_t tx_length;
    uint32_t is_decode_in_ec;
    uint64_t io_flag;
};

struct ChunkIORequestMsg {
    Message header;
    ChunkIORequestBody body;
};

struct ChunkIOReply {
    Message header;
    uint32_t reserved_;
    int32_t result_;
    uint32_t data_length_;
    uint32_t meta_length_;
    uint64_t cdmap_ver_;
    uint32_t chunk_size_;
    uint32_t shard_idx_;
    uint32_t ex_length_;
};
#pragma pack(pop)

static_assert(sizeof(ChunkIORequestMsg) == kChunkIORequestMsgSize &&
              alignof(ChunkIORequestMsg) == 1);
static_assert(offsetof(ChunkIORequestMsg, body) == 44 &&
              offsetof(ChunkIORequestBody, chunk_id) == 48 - 44 &&
              offsetof(ChunkIORequestBody, disk_id) == 56 - 44 &&
              offsetof(ChunkIORequestBody, offset) == 60 - 44 &&
              offsetof(ChunkIORequestBody, data_length) == 64 - 44 &&
              offsetof(ChunkIORequestBody, meta_length) == 68 - 44 &&
              offsetof(ChunkIORequestBody, reserved) == 72 - 44 &&
              offsetof(ChunkIORequestBody, ec_or_append) == 80 - 44 &&
              offsetof(ChunkIORequestBody, chunk_size) == 84 - 44 &&
              offsetof(ChunkIORequestBody, shard_idx) == 88 - 44 &&
              offsetof(ChunkIORequestBody, shard_ver) == 92 - 44 &&
              offsetof(ChunkIORequestBody, has_tx) == 100 - 44 &&
              offsetof(ChunkIORequestBody, tx_chunk_offset) == 104 - 44 &&
              offsetof(ChunkIORequestBody, tx_length) == 108 - 44 &&
              offsetof(ChunkIORequestBody, is_decode_in_ec) == 112 - 44 &&
              offsetof(ChunkIORequestBody, io_flag) == 116 - 44);
static_assert(sizeof(ChunkIOReply) == kChunkIOReplySize && alignof(ChunkIOReply) == 1);
static_assert(offsetof(ChunkIOReply, reserved_) == 44 && offsetof(ChunkIOReply, result_) == 48 &&
              offsetof(ChunkIOReply, data_length_) == 52 &&
              offsetof(ChunkIOReply, meta_length_) == 56 &&
              offsetof(ChunkIOReply, cdmap_ver_) == 60 &&
              offsetof(ChunkIOReply, chunk_size_) == 68 &&
              offsetof(ChunkIOReply, shard_idx_) == 72 && offsetof(ChunkIOReply, ex_length_) == 76);

// *out = a request: header bytes 2 to 43 zero, magic, version 2, type 5, `priority` (the I/O
// priority), then `body` as given.
void BuildChunkIORequest(const ChunkIORequestBody& body, uint8_t priority, ChunkIORequestMsg* out);
// The received header part of a request, `len` bytes at `buf`, copied into *out: 0, or the first
// failing check of the list above (*out untouched then).
int ParseChunkIORequest(const void* buf, size_t len, ChunkIORequestMsg* out);

// *out = a reply with every byte 0 but magic, version 1, type 6 and shard_idx_ kNoShardIndex.
void InitChunkIOReply(ChunkIOReply* out);
// The received header part of a reply, `len` bytes at `buf`, in place (the dispatcher negates
// result_ there): 0 and *out, or the first failing check of the list above (*out null then).
int ParseChunkIOReply(void* buf, size_t len, ChunkIOReply** out);
// 0 when the reply failed (result_ not 0: its lengths are not read) or when data_length_ +
// meta_length_ equals `payload_size`; else -11828.
int CheckChunkIOReplyPayload(const ChunkIOReply& reply, uint64_t payload_size);

}  // namespace zumet::vorn::network
