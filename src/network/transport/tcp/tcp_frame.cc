// The TCP data frame header; see tcp_frame.h.
#include "network/transport/tcp/tcp_frame.h"

namespace zumet::vorn::network {

namespace {

// Converts the frame header between its struct and its wire bytes by shifting integers apart and
// together, low byte first, so the host's byte order plays no part. Encode and decode spell out
// the same offsets separately, so a change to one needs the same change in the other.
void Store16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void Store32(uint8_t* out, uint32_t value) {
    Store16(out, static_cast<uint16_t>(value));
    Store16(out + 2, static_cast<uint16_t>(value >> 16));
}

uint16_t Load16(const uint8_t* in) {
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

uint32_t Load32(const uint8_t* in) {
    // The upper half is widened before the shift so the arithmetic stays unsigned: bytes A5 A5 5A
    // 5A give 0xa5a5 | (0x5a5a << 16) = 0x5a5aa5a5.
    return Load16(in) | (uint32_t{Load16(in + 2)} << 16);
}

}  // namespace

void qx_tcp_hdr_encode(const qx_tcp_msg_hdr_t& hdr, uint8_t out[QX_TCP_HDR_LEN]) {
    out[0] = hdr.sender_worker;
    out[1] = hdr.target_sub_queue;
    out[2] = hdr.main;
    out[3] = hdr.reserved;
    Store16(out + 4, hdr.control_port);
    Store16(out + 6, hdr.meta_len);
    Store32(out + 8, hdr.data_len);
    Store32(out + 12, hdr.magic);
}

bool qx_tcp_hdr_decode(const uint8_t in[QX_TCP_HDR_LEN], qx_tcp_msg_hdr_t* hdr) {
    hdr->sender_worker = in[0];
    hdr->target_sub_queue = in[1];
    hdr->main = in[2];
    hdr->reserved = in[3];
    hdr->control_port = Load16(in + 4);
    hdr->meta_len = Load16(in + 6);
    hdr->data_len = Load32(in + 8);
    hdr->magic = Load32(in + 12);
    return hdr->magic == QX_TCP_MAGIC;
}

}  // namespace zumet::vorn::network
