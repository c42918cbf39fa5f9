// The frame of every message on a TCP data channel: a 16-byte header, then the message's meta
// bytes (its first I/O vector), then its data bytes (the rest), with nothing between messages.
//
//   offset  size  field            value
//   0       1     sender worker    low 8 bits of the sending worker's id
//   1       1     target sub-queue low 8 bits of the Mode's remote sub-queue (not read back)
//   2       1     main flag        1 main channel, 0 secondary channel
//   3       1     reserved         0
//   4       2     control port     the client side's source port of the endpoint's control
//                                  connection
//   6       2     meta length      bytes of the meta part (low 16 bits of vector 0's length)
//   8       4     data length      bytes of the data part
//   12      4     magic            0x5a5aa5a5 (bytes A5 A5 5A 5A)
//
// Multi-byte fields are little-endian on the wire whatever the host. The header is written and
// read byte by byte here, so neither side depends on a struct's layout or alignment.
//
// Threads: pure functions over caller memory.
#pragma once

#include <cstdint>

namespace zumet::vorn::network {

inline constexpr uint32_t QX_TCP_HDR_LEN = 16;
inline constexpr uint32_t QX_TCP_MAGIC = 0x5a5aa5a5;

struct qx_tcp_msg_hdr_t {
    uint8_t sender_worker;
    uint8_t target_sub_queue;
    uint8_t main;
    uint8_t reserved;
    uint16_t control_port;  // host order here, little-endian on the wire
    uint16_t meta_len;
    uint32_t data_len;
    uint32_t magic;
};

// Writes `hdr` as the 16 wire bytes at `out`.
void qx_tcp_hdr_encode(const qx_tcp_msg_hdr_t& hdr, uint8_t out[QX_TCP_HDR_LEN]);
// Reads the 16 wire bytes at `in` into `hdr`; true when the magic is QX_TCP_MAGIC (every field is
// filled either way, for the log line of a bad header).
bool qx_tcp_hdr_decode(const uint8_t in[QX_TCP_HDR_LEN], qx_tcp_msg_hdr_t* hdr);

// Bytes of the whole frame the header announces.
inline uint64_t qx_tcp_frame_len(const qx_tcp_msg_hdr_t& hdr) {
    return QX_TCP_HDR_LEN + uint64_t{hdr.meta_len} + hdr.data_len;
}

}  // namespace zumet::vorn::network
