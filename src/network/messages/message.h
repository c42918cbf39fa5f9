// Message: the fixed 44-byte header that begins the header buffer of every own-protocol message.
//
// Layout (packed, little-endian, pinned below): magic 0xB59E at 0, head_crc at 2, data_crc at 6,
// version at 10, ret at 12, type at 13, priority at 14, role at 15, subqueue at 16, header_len at
// 17, data_len at 18, 4 reserved bytes at 22, seq at 26, 10 reserved bytes at 34. The body of the
// message type follows in the same header buffer, which is header_len (44 to 255) bytes long.
// head_crc covers the header buffer from byte 10 to its end; data_crc the data pieces
// (utils/crc_io.h).
//
// The builder of a message zeroes the 44 bytes and sets magic, version, type, priority and
// subqueue; the protocol client stamps seq, subqueue, header_len, data_len and the checksums.
//
// Threads: a header is plain data, built and stamped by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace zumet::vorn::network {

inline constexpr uint16_t kMessageMagic = 0xB59E;

#pragma pack(push, 1)
struct Message {
    uint16_t magic;
    uint32_t head_crc;   // CRC-32C (seed 0, no inversion) of header-buffer bytes 10 to the end
    uint32_t data_crc;   // checksum of the data pieces by the data checksum method
    uint16_t version;    // not 0
    uint8_t ret;         // the peer's result in a reply (net_errcode.h); 0 in requests
    uint8_t type;        // message type, 1 to 36
    uint8_t priority;    // the request's I/O priority
    uint8_t role;        // 0 in every message built here
    uint8_t subqueue;    // the sending thread's transport worker
    uint8_t header_len;  // bytes of the whole header buffer (header and body)
    uint32_t data_len;   // bytes of all data pieces
    uint8_t reserved1[4];
    uint64_t seq;  // the sending thread's sequence number; a reply carries its request's
    uint8_t reserved2[10];

    // Store `sub` / `pri` into their byte; a value outside 0 to 255 ends the process (always
    // fatal): the caller's contract.
    void SetLocalSubQueue(int sub);
    void SetPriority(int pri);
};
#pragma pack(pop)

static_assert(sizeof(Message) == 44);
static_assert(offsetof(Message, head_crc) == 2 && offsetof(Message, data_crc) == 6 &&
              offsetof(Message, version) == 10 && offsetof(Message, ret) == 12 &&
              offsetof(Message, type) == 13 && offsetof(Message, priority) == 14 &&
              offsetof(Message, role) == 15 && offsetof(Message, subqueue) == 16 &&
              offsetof(Message, header_len) == 17 && offsetof(Message, data_len) == 18 &&
              offsetof(Message, seq) == 26);

// The header as one log-line fragment, every field a number in the stream's base:
// " HEAD: {magic: 46494, seq: .., version: .., ret: .., type: .., priority: .., role: ..,
// subqueue: .., header len: .., data len: .., head_crc: .., data_crc: ..}".
std::ostream& operator<<(std::ostream& os, const Message& msg);

}  // namespace zumet::vorn::network
