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
// Checks. CheckHeader is the first test of every header, sent or received, before any field is
// read: a null buffer -11801, under 44 bytes -11803, magic -11830, version 0 -11831, type outside
// 1 to 36 -11833, in that order, else 0. It reads no other field (role, ret, priority, subqueue
// and the reserved bytes are free); lengths and checksums are checked on receipt by
// VerifyCrc32Io (utils/crc_io.h). GetHeader is the only way readers reach the fields of a buffer
// they did not build.
//
// Types. A request of type 1, 3, 5, 31 or 33 is answered by the next type up; GetReplyType gives
// kNoReplyType (37) for every other value, a type that never passes CheckHeader.
//
// Threads: a header is plain data, built and stamped by one thread; the functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace zumet::vorn::network {

inline constexpr uint16_t kMessageMagic = 0xB59E;
inline constexpr uint32_t kMaxHeaderLength = 255;  // header buffer: header and body

// Message types.
enum MsgType : int {
    kMsgTypeMin = 1,
    kChunkIORequest = 5,
    kChunkIOReply = 6,
    kMsgTypeMax = 36,
    kNoReplyType = 37,  // "no reply type"; outside the valid range
};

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
    // header_len = len; a value above 255 ends the process (always fatal).
    void SetHeaderLength(uint32_t len);
};
#pragma pack(pop)

static_assert(sizeof(Message) == 44 && alignof(Message) == 1);
static_assert(offsetof(Message, head_crc) == 2 && offsetof(Message, data_crc) == 6 &&
              offsetof(Message, version) == 10 && offsetof(Message, ret) == 12 &&
              offsetof(Message, type) == 13 && offsetof(Message, priority) == 14 &&
              offsetof(Message, role) == 15 && offsetof(Message, subqueue) == 16 &&
              offsetof(Message, header_len) == 17 && offsetof(Message, data_len) == 18 &&
              offsetof(Message, seq) == 26);

// 0, or the first failing check of the list above over the `len` bytes at `buf`.
int CheckHeader(const void* buf, size_t len);
// The header of the buffer, or null when CheckHeader fails.
const Message* GetHeader(const void* buf, size_t len);
Message* GetHeader(void* buf, size_t len);
// The reply type of a request type; kNoReplyType for any other value.
int GetReplyType(int type);

// The header as one log-line fragment, every field a number in the stream's base:
// " HEAD: {magic: 46494, seq: .., version: .., ret: .., type: .., priority: .., role: ..,
// subqueue: .., header len: .., data len: .., head_crc: .., data_crc: ..}".
std::ostream& operator<<(std::ostream& os, const Message& msg);

}  // namespace zumet::vorn::network
