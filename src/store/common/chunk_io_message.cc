/*
 * Builds and checks the fixed-size header parts of chunk I/O messages. Both parsers go through
 * CheckPart, so a part is copied out or handed out in place only after its header, type and size
 * have passed. Whether a reply's lengths fit its payload is a separate step,
 * CheckChunkIOReplyPayload, which needs a reply that has already parsed.
 */
#include "store/common/chunk_io_message.h"

#include <cstring>

#include "common/error_code.h"

namespace zumet::vorn::network {
namespace {

// CheckHeader, then the message type and the exact size of the header part.
int CheckPart(const void* buf, size_t len, MsgType type, uint32_t size) {
    if (const int code = CheckHeader(buf, len); code != 0) {
        return code;
    }
    // CheckHeader has already refused null and parts under 44 bytes, so reading the header fields
    // stays inside the buffer.
    const auto* header = static_cast<const Message*>(buf);
    if (header->type != type) {
        return -error::kNetMessageHeaderTypeIsWrong;
    }
    if (len != size || header->header_len != size) {
        return -error::kNetHeadLengthIsWrong;
    }
    return 0;
}

}  // namespace

void BuildChunkIORequest(const ChunkIORequestBody& body, uint8_t priority, ChunkIORequestMsg* out) {
    std::memset(&out->header, 0, sizeof(out->header));
    out->header.magic = kMessageMagic;
    out->header.version = kChunkIORequestVersion;
    out->header.type = kChunkIORequest;
    out->header.priority = priority;
    out->body = body;
}

int ParseChunkIORequest(const void* buf, size_t len, ChunkIORequestMsg* out) {
    const int code = CheckPart(buf, len, kChunkIORequest, kChunkIORequestMsgSize);
    if (code == 0) {
        std::memcpy(out, buf, kChunkIORequestMsgSize);
    }
    return code;
}

void InitChunkIOReply(ChunkIOReply* out) {
    std::memset(out, 0, sizeof(*out));
    out->header.magic = kMessageMagic;
    out->header.version = kChunkIOReplyVersion;
    out->header.type = kChunkIOReply;
    out->shard_idx_ = kNoShardIndex;
}

int ParseChunkIOReply(void* buf, size_t len, ChunkIOReply** out) {
    const int code = CheckPart(buf, len, kChunkIOReply, kChunkIOReplySize);
    *out = code == 0 ? static_cast<ChunkIOReply*>(buf) : nullptr;
    return code;
}

int CheckChunkIOReplyPayload(const ChunkIOReply& reply, uint64_t payload_size) {
    if (reply.result_ != 0) {
        return 0;
    }
    // Widened before adding: 0xFFFFFFFF data bytes plus 1 meta byte give 4294967296, where a
    // 32-bit sum would wrap to 0 and agree with an empty payload.
    const uint64_t announced = uint64_t{reply.data_length_} + reply.meta_length_;
    return announced == payload_size ? 0 : -error::kNetDataLengthIsWrong;
}

}  // namespace zumet::vorn::network
