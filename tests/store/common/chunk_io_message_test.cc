// The chunk I/O messages: every field at its byte offset (checked against bytes written by hand,
// not through the records), and the checks of a received header part.
#include "store/common/chunk_io_message.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_code.h"

namespace zumet::vorn::network {
namespace {

// Little-endian bytes of `value` at `offset`.
template <class T>
void Put(std::vector<uint8_t>* bytes, size_t offset, T value) {
    // The lowest byte goes first: 0xB59E at offset 0 is stored as 9E, then B5. Widening to 64 bits
    // keeps the low bytes of a negative value, so -12308 becomes EC CF FF FF. The index is not
    // checked, so offset plus sizeof(T) must fit in the vector.
    for (size_t i = 0; i < sizeof(T); ++i) {
        (*bytes)[offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
}

// The digits differ between fields and between the bytes of a field, so a swapped field or a wrong
// byte order shows up in the comparison. Fields not assigned here stay zero through the braces.
ChunkIORequestBody SampleBody() {
    ChunkIORequestBody body{};
    body.op = kChunkIOOpRead;
    body.chunk_id = 0x0102030405060708;
    body.disk_id = 0x11121314;
    body.offset = 0x21222324;
    body.data_length = 0x31323334;
    body.meta_length = 0x41424344;
    body.ec_or_append = 1;
    body.chunk_size = 0x51525354;
    body.shard_idx = kNoShardIndex;
    body.shard_ver = 0x6162636465666768;
    body.has_tx = 1;
    body.tx_chunk_offset = 0x71727374;
    body.tx_length = 0x81828384;
    body.is_decode_in_ec = 1;
    body.io_flag = 0x9192939495969798;
    return body;
}

TEST(ChunkIOMessage, RequestBytesSitAtTheirOffsets) {
    // Starting from zeros makes the gaps part of the check: bytes that no Put below touches, such
    // as 72 to 79, must be written as 0 by the builder.
    std::vector<uint8_t> expected(kChunkIORequestMsgSize, 0);
    Put<uint16_t>(&expected, 0, 0xB59E);
    Put<uint16_t>(&expected, 10, 2);
    expected[13] = 5;
    expected[14] = 7;  // priority
    Put<uint32_t>(&expected, 44, 2);
    Put<uint64_t>(&expected, 48, 0x0102030405060708);
    Put<uint32_t>(&expected, 56, 0x11121314);
    Put<uint32_t>(&expected, 60, 0x21222324);
    Put<uint32_t>(&expected, 64, 0x31323334);
    Put<uint32_t>(&expected, 68, 0x41424344);
    Put<uint32_t>(&expected, 80, 1);
    Put<uint32_t>(&expected, 84, 0x51525354);
    // kNoShardIndex travels as all ones, not as 0, so it cannot be confused with shard 0.
    Put<uint32_t>(&expected, 88, 0xFFFFFFFF);
    Put<uint64_t>(&expected, 92, 0x6162636465666768);
    Put<uint32_t>(&expected, 100, 1);
    Put<uint32_t>(&expected, 104, 0x71727374);
    Put<uint32_t>(&expected, 108, 0x81828384);
    Put<uint32_t>(&expected, 112, 1);
    Put<uint64_t>(&expected, 116, 0x9192939495969798);

    ChunkIORequestMsg msg;
    std::memset(&msg, 0xEE, sizeof(msg));  // every byte the builder owns must be written
    BuildChunkIORequest(SampleBody(), 7, &msg);
    std::vector<uint8_t> built(kChunkIORequestMsgSize);
    std::memcpy(built.data(), &msg, built.size());
    EXPECT_EQ(built, expected);
}

TEST(ChunkIOMessage, ReplyFieldsSitAtTheirOffsets) {
    ChunkIOReply reply;
    // Filling with 0xEE first shows that InitChunkIOReply overwrites old memory; a byte it skipped
    // would differ from the zeros expected below.
    std::memset(&reply, 0xEE, sizeof(reply));
    InitChunkIOReply(&reply);
    reply.result_ = -12308;
    reply.data_length_ = 0x01020304;
    reply.meta_length_ = 0x11121314;
    reply.cdmap_ver_ = 0x2122232425262728;
    reply.chunk_size_ = 0x31323334;
    reply.ex_length_ = 0x41424344;

    std::vector<uint8_t> expected(kChunkIOReplySize, 0);
    Put<uint16_t>(&expected, 0, 0xB59E);
    Put<uint16_t>(&expected, 10, 1);
    expected[13] = 6;
    Put<int32_t>(&expected, 48, -12308);
    Put<uint32_t>(&expected, 52, 0x01020304);
    Put<uint32_t>(&expected, 56, 0x11121314);
    Put<uint64_t>(&expected, 60, 0x2122232425262728);
    Put<uint32_t>(&expected, 68, 0x31323334);
    // The test assigns nothing to bytes 72 to 75, so this all-ones value has to come from
    // InitChunkIOReply.
    Put<uint32_t>(&expected, 72, 0xFFFFFFFF);
    Put<uint32_t>(&expected, 76, 0x41424344);
    std::vector<uint8_t> built(kChunkIOReplySize);
    std::memcpy(built.data(), &reply, built.size());
    EXPECT_EQ(built, expected);
}

// A received part: the record's bytes with header_len stamped, then one byte set and the length
// changed by the case.
struct PartCase {
    const char* name;
    int len_change;
    int byte;  // -1: none
    uint8_t value;
    int expected;
};

// `size`: the record's; `other_type`: the chunk I/O type that the parser at hand must refuse.
std::vector<PartCase> PartCases(int size, uint8_t other_type) {
    // Each row breaks one thing, so the expected code names the check that must catch it. In the
    // 40-byte row, 40 - size is -84 for a request of 124 bytes and -40 for a reply of 80. The
    // value 79 disagrees with both sizes, which lets the two parsers share the table.
    return {
        {"valid", 0, -1, 0, 0},
        {"one byte short", -1, -1, 0, -error::kNetHeadLengthIsWrong},
        {"one byte long", 1, -1, 0, -error::kNetHeadLengthIsWrong},
        {"shorter than a header (40 bytes)", 40 - size, -1, 0, -error::kNetHeaderSizeIsTooShort},
        {"header_len disagrees", 0, 17, 79, -error::kNetHeadLengthIsWrong},
        {"magic", 0, 0, 0, -error::kNetMessageHeaderMagicIsWrong},
        {"version 0", 0, 10, 0, -error::kNetMessageHeaderVersionIsWrong},
        {"type 37", 0, 13, 37, -error::kNetMessageHeaderTypeIsWrong},
        {"the other chunk I/O type", 0, 13, other_type, -error::kNetMessageHeaderTypeIsWrong},
    };
}

std::vector<uint8_t> Received(const void* record, uint32_t size, const PartCase& c) {
    std::vector<uint8_t> bytes(size + 8, 0);
    std::memcpy(bytes.data(), record, size);
    // The builders leave this byte 0, so it has to be stamped before a parser accepts the part.
    // One byte is enough because 124 and 80 are both below 256. Stamping comes before the case's
    // own byte is set, otherwise the header_len case would lose its 79.
    bytes[17] = static_cast<uint8_t>(size);
    if (c.byte >= 0) {
        bytes[c.byte] = c.value;
    }
    // Cutting comes last, so the stamped length still states the full size and the short and long
    // cases disagree with it.
    bytes.resize(size + c.len_change);
    return bytes;
}

TEST(ChunkIOMessage, ReceivedRequestPartsAreChecked) {
    ChunkIORequestMsg msg;
    BuildChunkIORequest(SampleBody(), 3, &msg);
    for (const PartCase& c : PartCases(kChunkIORequestMsgSize, kChunkIOReply)) {
        std::vector<uint8_t> bytes = Received(&msg, kChunkIORequestMsgSize, c);
        ChunkIORequestMsg parsed{};
        EXPECT_EQ(ParseChunkIORequest(bytes.data(), bytes.size(), &parsed), c.expected) << c.name;
        if (c.expected == 0) {
            // The comparison is with the received bytes, not with msg, because the stamped
            // header_len must be copied too.
            EXPECT_EQ(std::memcmp(&parsed, bytes.data(), kChunkIORequestMsgSize), 0);
        } else {
            // The record started zeroed, so a magic of 0 shows that the parser did not copy the
            // header before refusing it. The unary plus makes a plain value, so EXPECT_EQ does not
            // bind a reference to a field of the wire record.
            EXPECT_EQ(+parsed.header.magic, 0) << c.name << ": written on failure";
        }
    }
    ChunkIORequestMsg parsed{};
    EXPECT_EQ(ParseChunkIORequest(nullptr, 124, &parsed), -error::kNetInvalidNetworkHeader);
}

TEST(ChunkIOMessage, ReceivedReplyPartsAreCheckedAndReadInPlace) {
    ChunkIOReply reply;
    InitChunkIOReply(&reply);
    for (const PartCase& c : PartCases(kChunkIOReplySize, kChunkIORequest)) {
        std::vector<uint8_t> bytes = Received(&reply, kChunkIOReplySize, c);
        // Starting from a non-null pointer proves that a failed parse resets it to null instead of
        // leaving it alone.
        ChunkIOReply* parsed = &reply;
        EXPECT_EQ(ParseChunkIOReply(bytes.data(), bytes.size(), &parsed), c.expected) << c.name;
        // On success the pointer leads into the received buffer and nothing is copied, so the
        // reply may be used only while that buffer lives and is not resized.
        EXPECT_EQ(parsed, c.expected == 0 ? reinterpret_cast<ChunkIOReply*>(bytes.data()) : nullptr)
            << c.name;
    }
    ChunkIOReply* parsed = nullptr;
    EXPECT_EQ(ParseChunkIOReply(nullptr, 80, &parsed), -error::kNetInvalidNetworkHeader);
}

TEST(ChunkIOMessage, SuccessfulReplyLengthsMustMatchThePayload) {
    ChunkIOReply reply;
    InitChunkIOReply(&reply);
    reply.data_length_ = 4096;
    reply.meta_length_ = 64;
    // 4096 data bytes plus 64 meta bytes make 4160, and the payload must be exactly that long; one
    // byte less is refused.
    EXPECT_EQ(CheckChunkIOReplyPayload(reply, 4160), 0);
    EXPECT_EQ(CheckChunkIOReplyPayload(reply, 4159), -error::kNetDataLengthIsWrong);
    EXPECT_EQ(CheckChunkIOReplyPayload(reply, 0), -error::kNetDataLengthIsWrong);
    // Lengths near 2^32 add up without wrapping.
    reply.data_length_ = 0xFFFFFFFF;
    reply.meta_length_ = 1;
    // In 32 bits, 0xFFFFFFFF + 1 would wrap to 0 and this empty payload would pass. The sum has to
    // be taken in 64 bits, giving 2^32, which the next line accepts.
    EXPECT_EQ(CheckChunkIOReplyPayload(reply, 0), -error::kNetDataLengthIsWrong);
    EXPECT_EQ(CheckChunkIOReplyPayload(reply, 1ull << 32), 0);
    // A failed reply's lengths are not read.
    reply.result_ = 12102;
    // The lengths still add up to 2^32, but the non-zero result makes the empty payload
    // acceptable. A positive result counts as a failure here too.
    EXPECT_EQ(CheckChunkIOReplyPayload(reply, 0), 0);
}

}  // namespace
}  // namespace zumet::vorn::network
