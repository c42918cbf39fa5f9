// The TCP data frame header against golden bytes built here, field by field, from the frame's
// table (little-endian, magic bytes A5 A5 5A 5A), and the decoding of a foreign magic.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/tcp/tcp_frame.h"

namespace zumet::vorn::network {
namespace {

struct GoldenCase {
    const char* name;
    qx_tcp_msg_hdr_t hdr;
    std::vector<uint8_t> wire;
};

const GoldenCase kGolden[] = {
    {"empty message",
     {0, 0, 1, 0, 0, 0, 0, QX_TCP_MAGIC},
     {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x00, 0x00, 0xA5, 0xA5, 0x5A, 0x5A}},
    {"worker 3 to 7, secondary, port 40000, 48 + 4096",
     {3, 7, 0, 0, 40000, 48, 4096, QX_TCP_MAGIC},
     {0x03, 0x07, 0x00, 0x00, 0x40, 0x9C, 0x30, 0x00,  //
      0x00, 0x10, 0x00, 0x00, 0xA5, 0xA5, 0x5A, 0x5A}},
    {"every byte of the lengths used",
     {31, 31, 1, 0, 0xFEDC, 0xABCD, 0x12345678, QX_TCP_MAGIC},
     {0x1F, 0x1F, 0x01, 0x00, 0xDC, 0xFE, 0xCD, 0xAB,  //
      0x78, 0x56, 0x34, 0x12, 0xA5, 0xA5, 0x5A, 0x5A}},
};

TEST(TcpFrame, HeaderMatchesTheGoldenBytesBothWays) {
    for (const GoldenCase& c : kGolden) {
        SCOPED_TRACE(c.name);
        uint8_t wire[QX_TCP_HDR_LEN];
        qx_tcp_hdr_encode(c.hdr, wire);
        EXPECT_EQ(std::vector<uint8_t>(wire, wire + QX_TCP_HDR_LEN), c.wire);
        qx_tcp_msg_hdr_t back{};
        ASSERT_TRUE(qx_tcp_hdr_decode(c.wire.data(), &back));
        EXPECT_EQ(back.sender_worker, c.hdr.sender_worker);
        EXPECT_EQ(back.target_sub_queue, c.hdr.target_sub_queue);
        EXPECT_EQ(back.main, c.hdr.main);
        EXPECT_EQ(back.control_port, c.hdr.control_port);
        EXPECT_EQ(back.meta_len, c.hdr.meta_len);
        EXPECT_EQ(back.data_len, c.hdr.data_len);
        EXPECT_EQ(qx_tcp_frame_len(back), QX_TCP_HDR_LEN + c.hdr.meta_len + c.hdr.data_len);
    }
}

TEST(TcpFrame, AForeignMagicIsNoHeader) {
    std::vector<uint8_t> wire = kGolden[1].wire;
    for (int byte = 12; byte < 16; ++byte) {
        std::vector<uint8_t> bad = wire;
        bad[byte] ^= 0x01;
        qx_tcp_msg_hdr_t hdr{};
        EXPECT_FALSE(qx_tcp_hdr_decode(bad.data(), &hdr)) << "byte " << byte;
    }
    // Big-endian magic, as a peer writing host order on another machine would.
    std::vector<uint8_t> swapped = wire;
    swapped[12] = 0x5A;
    swapped[13] = 0x5A;
    swapped[14] = 0xA5;
    swapped[15] = 0xA5;
    qx_tcp_msg_hdr_t hdr{};
    EXPECT_FALSE(qx_tcp_hdr_decode(swapped.data(), &hdr));
}

}  // namespace
}  // namespace zumet::vorn::network
