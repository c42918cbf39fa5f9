// Packets of the software fabric: one SEQPACKET message each, a fixed header then the payload.
//
// Every open device context listens on a socket of its own; a QP moved to RTR connects its
// context to the socket that serves the peer QP (once per pair of contexts) and sends HELLO
// first, naming its device. Requests travel on the requester's connection, responses on the
// responder's, so each direction has its own ordered stream. Both ends are processes of one
// user on one host: fields are in host order, and the receiver checks every one of them
// before use (unknown opcodes, sizes past the fragment or the message, QPs that are not the
// peer of the packet's QP are dropped, as a card drops malformed packets).
//
// A message of n bytes takes max(1, ceil(n / 64 KiB)) PSNs; a READ request takes as many PSNs
// as its response has packets. The responder acknowledges the last PSN of each message, and
// waits up to 200 us for a request of its own QP going back to carry the acknowledgement
// (flag ACK, field ack_psn) before it sends an ACK packet; several messages share one. NAKs
// carry the PSN they refer to.
//
//   op             fields used
//   HELLO          payload: the sender's device name
//   SEND           psn, offset, length (message), flags FIRST/LAST/IMM, imm, rnr_retry; any
//                  request may carry flag ACK with ack_psn (the reverse direction's ACK); a
//                  request of an XRC send QP names the receiving SRQ in srqn
//   WRITE          as SEND plus remote_addr (of this packet's first byte) and rkey
//   READ_REQUEST   psn (first response PSN), remote_addr and length (from `offset` on), rkey
//   READ_RESPONSE  psn, offset, length (the READ's), flags FIRST/LAST
//   ACK            psn: every request up to it is done
//   NAK            psn, syndrome; an RNR NAK carries the responder's RNR timer in rnr_retry
#pragma once

#include <cstdint>

namespace zumet::vorn::network::softverbs {

inline constexpr uint32_t kFragmentBytes = 64 * 1024;
inline constexpr uint32_t kPsnMask = 0xFFFFFF;
inline constexpr uint32_t kMaxMessageBytes = 1u << 30;  // the port's max_msg_sz
inline constexpr uint16_t kWireMagic = 0x5356;          // "SV"

enum class PacketOp : uint8_t {
    kHello = 1,
    kSend = 2,
    kWrite = 3,
    kReadRequest = 4,
    kReadResponse = 5,
    kAck = 6,
    kNak = 7,
};

enum PacketFlag : uint8_t {
    kPacketFirst = 0x1,
    kPacketLast = 0x2,
    kPacketImm = 0x4,
    kPacketAck = 0x8,  // a request that also acknowledges ack_psn
};

enum class NakSyndrome : uint8_t {
    kSequence = 1,         // PSN out of sequence; psn = the PSN the responder expects
    kRnr = 2,              // no receive posted; retry after the timer in rnr_retry
    kRemoteAccess = 3,     // rkey, range or access rights refused
    kInvalidRequest = 4,   // too long for the receive, or the request is not allowed
    kRemoteOperation = 5,  // the responder failed to place the data (its own receive is bad)
};

struct PacketHeader {
    uint16_t magic;
    PacketOp op;
    uint8_t flags;
    NakSyndrome syndrome;
    uint8_t rnr_retry;
    uint16_t reserved;
    uint32_t dst_qpn;
    uint32_t src_qpn;
    uint32_t psn;
    uint32_t imm;  // network order, as posted
    uint32_t rkey;
    uint32_t offset;
    uint64_t remote_addr;
    uint32_t length;
    uint32_t ack_psn;
    uint32_t srqn;  // request of an XRC send QP: the SRQ that takes it
    uint32_t reserved2;
};
static_assert(sizeof(PacketHeader) == 56);

inline constexpr uint32_t kMaxPacketBytes = sizeof(PacketHeader) + kFragmentBytes;

// PSN arithmetic on 24 bits.
inline uint32_t PsnAdd(uint32_t psn, uint32_t n) {
    return (psn + n) & kPsnMask;
}
// a - b in [0, 2^24).
inline uint32_t PsnDistance(uint32_t a, uint32_t b) {
    return (a - b) & kPsnMask;
}
// Packets a message of `length` bytes takes.
inline uint32_t PacketsOf(uint32_t length) {
    return length == 0 ? 1 : (length + kFragmentBytes - 1) / kFragmentBytes;
}

}  // namespace zumet::vorn::network::softverbs
