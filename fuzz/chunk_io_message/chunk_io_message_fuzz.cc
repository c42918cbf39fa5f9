// Fuzzes the checks of a received chunk I/O header part: ParseChunkIORequest (first input byte
// even) or ParseChunkIOReply (odd) over the rest of the input, copied to a heap buffer of its exact
// size so that a read past it is found. A part that passes must be exactly the record's size
// with a matching header_len, and a reply's payload check must agree with its lengths.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "store/common/chunk_io_message.h"

using namespace zumet::vorn::network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool reply = (data[0] & 1) != 0;
    const size_t len = size - 1;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[len == 0 ? 1 : len]);
    std::memcpy(buffer.get(), data + 1, len);
    if (!reply) {
        ChunkIORequestMsg msg{};
        if (ParseChunkIORequest(buffer.get(), len, &msg) == 0 &&
            (len != kChunkIORequestMsgSize || msg.header.header_len != len ||
             msg.header.type != kChunkIORequest || std::memcmp(&msg, buffer.get(), len) != 0)) {
            __builtin_trap();
        }
        return 0;
    }
    ChunkIOReply* parsed = nullptr;
    if (ParseChunkIOReply(buffer.get(), len, &parsed) != 0) {
        if (parsed != nullptr) {
            __builtin_trap();
        }
        return 0;
    }
    if (len != kChunkIOReplySize || parsed->header.header_len != len ||
        parsed->header.type != kChunkIOReply) {
        __builtin_trap();
    }
    const uint64_t announced = uint64_t{parsed->data_length_} + parsed->meta_length_;
    if (parsed->result_ == 0 && (CheckChunkIOReplyPayload(*parsed, announced) != 0 ||
                                 CheckChunkIOReplyPayload(*parsed, announced + 1) == 0)) {
        __builtin_trap();
    }
    return 0;
}
