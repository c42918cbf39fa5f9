#include "network/messages/message.h"

#include <cstdint>

#include "vorn_log.h"

namespace zumet::vorn::network {

void Message::SetLocalSubQueue(int sub) {
    FATAL_ASSERTION(sub >= 0 && sub <= UINT8_MAX);
    subqueue = static_cast<uint8_t>(sub);
}

void Message::SetPriority(int pri) {
    FATAL_ASSERTION(pri >= 0 && pri <= UINT8_MAX);
    priority = static_cast<uint8_t>(pri);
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
