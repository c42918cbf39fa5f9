/*
 * Validates, fills and prints the fixed header at the front of a message buffer. Both GetHeader
 * overloads rest on CheckHeader and return a typed pointer into the caller's own buffer, so
 * nothing is copied and the pointer is good only as long as that buffer. The setters narrow wider
 * integers to one-byte fields and end the process rather than truncate. Reply types come from a
 * table built at compile time.
 */
#include "network/messages/message.h"

#include <array>
#include <cstdint>

#include "common/error_code.h"
#include "vorn_log.h"

namespace zumet::vorn::network {

void Message::SetLocalSubQueue(int sub) {
    // Without the test the cast would wrap: 256 would be stored as subqueue 0.
    FATAL_ASSERTION(sub >= 0 && sub <= UINT8_MAX);
    subqueue = static_cast<uint8_t>(sub);
}

void Message::SetPriority(int pri) {
    FATAL_ASSERTION(pri >= 0 && pri <= UINT8_MAX);
    priority = static_cast<uint8_t>(pri);
}

void Message::SetHeaderLength(uint32_t len) {
    // The one-byte field sets this limit; with 44 bytes of fixed header, at most 211 are left for
    // the body.
    FATAL_ASSERTION(len <= UINT8_MAX);
    header_len = static_cast<uint8_t>(len);
}

int CheckHeader(const void* buf, size_t len) {
    if (buf == nullptr) {
        return -error::kNetInvalidNetworkHeader;
    }
    // Has to precede the field reads below, which would otherwise run past the end of a short
    // buffer: 43 bytes fail here, 44 pass.
    if (len < sizeof(Message)) {
        return -error::kNetHeaderSizeIsTooShort;
    }
    // Message is packed (alignment 1): its fields may be read at any address.
    const auto* msg = static_cast<const Message*>(buf);
    if (msg->magic != kMessageMagic) {
        return -error::kNetMessageHeaderMagicIsWrong;
    }
    if (msg->version == 0) {
        return -error::kNetMessageHeaderVersionIsWrong;
    }
    if (msg->type < kMsgTypeMin || msg->type > kMsgTypeMax) {
        return -error::kNetMessageHeaderTypeIsWrong;
    }
    return 0;
}

const Message* GetHeader(const void* buf, size_t len) {
    return CheckHeader(buf, len) == 0 ? static_cast<const Message*>(buf) : nullptr;
}

Message* GetHeader(void* buf, size_t len) {
    return CheckHeader(buf, len) == 0 ? static_cast<Message*>(buf) : nullptr;
}

int GetReplyType(int type) {
    // Index: request type 1 to 33.
    static constexpr std::array<uint8_t, 33> kReplyTypes = [] {
        std::array<uint8_t, 33> table{};
        // The zeros from the initialiser are not the "no reply" value, so every slot gets
        // kNoReplyType before the five request types overwrite theirs.
        table.fill(kNoReplyType);
        table[1 - 1] = 2;
        table[3 - 1] = 4;
        table[kChunkIORequest - 1] = kChunkIOReply;
        table[31 - 1] = 32;
        table[33 - 1] = 34;
        return table;
    }();
    // Keeps the index within 0 to 32. Types 0 and 34 are turned away here, while type 2 passes and
    // finds kNoReplyType in slot 1.
    if (type < 1 || type > static_cast<int>(kReplyTypes.size())) {
        return kNoReplyType;
    }
    return kReplyTypes[type - 1];
}

std::ostream& operator<<(std::ostream& os, const Message& msg) {
    // Copies of the packed fields: a reference to a packed member may be misaligned. The byte
    // fields go through unsigned so that they print as numbers, never as characters.
    const uint16_t magic = msg.magic;
    const uint64_t seq = msg.seq;
    const uint16_t version = msg.version;
    const uint32_t data_len = msg.data_len;
    const uint32_t head_crc = msg.head_crc;
    const uint32_t data_crc = msg.data_crc;
    return os << " HEAD: {magic: " << magic << ", seq: " << seq << ", version: " << version
              << ", ret: " << unsigned{msg.ret} << ", type: " << unsigned{msg.type}
              << ", priority: " << unsigned{msg.priority} << ", role: " << unsigned{msg.role}
              << ", subqueue: " << unsigned{msg.subqueue}
              << ", header len: " << unsigned{msg.header_len} << ", data len: " << data_len
              << ", head_crc: " << head_crc << ", data_crc: " << data_crc << "}";
}

}  // namespace zumet::vorn::network
