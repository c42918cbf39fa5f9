/*
 * Checks the baidu_std framing from both sides. Packing tests compare PackFrame's bytes with
 * frames assembled by hand, where small helpers build varints, then fields, then the header in
 * front of meta and payload. Parsing tests feed ParseFrame such hand-made bytes, good and broken,
 * and check the status, the reported frame size and what stays in the source buffer. The last test
 * joins both directions: it packs 40 frames into one stream and requires the same frames back
 * however the stream is cut into reads.
 */
#include "rpc/baidu_std.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "echo.pb.h"

namespace zumet::vorn::rpc::baidu_std {
namespace {

// Hand encoding of protocol-buffer fields, written from the wire format, independent of the
// protobuf library, to build the expected frames.
std::string Varint(uint64_t value) {
    // Seven bits go out at a time, lowest first, and every byte but the last has its top bit set.
    // 300 becomes 0xac 0x02: 300 & 0x7f is 0x2c, plus 0x80, then 300 >> 7 is 2. Zero skips the
    // loop and still yields one byte.
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}
// The key is the field number shifted by three, with wire type 0 in the low bits. Field 4 with
// value 5 gives 0x20 0x05; field 99 needs a two-byte key, because 99 << 3 is 792.
std::string VarintField(int number, uint64_t value) {
    return Varint(number << 3) + Varint(value);
}
// Wire type 2 serves strings and nested messages alike, so an encoded message can be passed as
// `bytes` to nest it. Field 1 with "hi" gives 0x0a 0x02 'h' 'i'.
std::string BytesField(int number, const std::string& bytes) {
    return Varint((number << 3) | 2) + Varint(bytes.size()) + bytes;
}
std::string BigEndian32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
// The header is 12 bytes long and body_size counts everything after it, meta included, so a whole
// frame takes 12 + body_size bytes.
std::string Header(uint32_t body_size, uint32_t meta_size) {
    return "PRPC" + BigEndian32(body_size) + BigEndian32(meta_size);
}
// `payload` stands for the message followed by the attachment: the header has no separate length
// for the attachment, which only the meta can tell.
std::string FrameBytes(const std::string& meta, const std::string& payload) {
    return Header(static_cast<uint32_t>(meta.size() + payload.size()),
                  static_cast<uint32_t>(meta.size())) +
           meta + payload;
}

// The test never sets attachment_size, yet field 5 with value 3 is expected: PackFrame has to fill
// it in from the attachment.
TEST(BaiduStdGolden, RequestFrame) {
    RpcMeta meta;
    meta.mutable_request()->set_service_name("vorn_test.EchoService");
    meta.mutable_request()->set_method_name("Echo");
    meta.mutable_request()->set_log_id(7);
    meta.set_correlation_id(5);
    vorn_test::EchoRequest request;
    request.set_message("hi");
    IOBuf attachment;
    attachment.append("abc");
    IOBuf out;
    ASSERT_TRUE(PackFrame(&meta, &request, attachment, &out));

    const std::string request_meta =
        BytesField(1, "vorn_test.EchoService") + BytesField(2, "Echo") + VarintField(3, 7);
    // The comparison is byte for byte, so it also fixes the order of the fields, ascending by
    // number.
    const std::string expected_meta =
        BytesField(1, request_meta) + VarintField(4, 5) + VarintField(5, 3);
    const std::string message = BytesField(1, "hi");
    EXPECT_EQ(out.to_string(), FrameBytes(expected_meta, message + "abc"));
}

TEST(BaiduStdGolden, ResponseFrames) {
    RpcMeta meta;
    // An error code explicitly set to 0 is still written, hence the VarintField(1, 0) expected
    // below.
    meta.mutable_response()->set_error_code(0);
    meta.set_correlation_id(5);
    vorn_test::EchoResponse response;
    response.set_message("hi");
    IOBuf attachment;
    attachment.append("xyz");
    IOBuf out;
    ASSERT_TRUE(PackFrame(&meta, &response, attachment, &out));
    const std::string expected_meta =
        BytesField(2, VarintField(1, 0)) + VarintField(4, 5) + VarintField(5, 3);
    EXPECT_EQ(out.to_string(), FrameBytes(expected_meta, BytesField(1, "hi") + "xyz"));

    // A failed call: error code and text, empty payload, no attachment_size.
    RpcMeta failed;
    failed.mutable_response()->set_error_code(1002);
    failed.mutable_response()->set_error_text("no method");
    failed.set_correlation_id(300);
    IOBuf error_frame;
    // A null message is a valid argument and adds no bytes, so body_size equals meta_size in this
    // frame.
    ASSERT_TRUE(PackFrame(&failed, nullptr, IOBuf(), &error_frame));
    const std::string failed_meta =
        BytesField(2, VarintField(1, 1002) + BytesField(2, "no method")) + VarintField(4, 300);
    EXPECT_EQ(error_frame.to_string(), FrameBytes(failed_meta, ""));
}

TEST(BaiduStdParse, GoldenFrameParsesBack) {
    const std::string request_meta = BytesField(1, "s.S") + BytesField(2, "M");
    // Unknown fields (here 99 and the unused 8) are skipped.
    const std::string meta = BytesField(1, request_meta) + VarintField(4, 1ull << 40) +
                             VarintField(5, 2) + BytesField(8, "x") + VarintField(99, 1);
    IOBuf source;
    source.append(FrameBytes(meta, "payload!!"));
    source.append("PR");  // the beginning of the next frame stays
    Frame frame;
    size_t frame_size = 0;
    // The nine bytes after the meta are split by attachment_size 2: the first seven are the
    // message payload, the last two the attachment.
    ASSERT_EQ(ParseFrame(&source, 1000, &frame, &frame_size), ParseStatus::kOk);
    EXPECT_EQ(frame.meta.request().service_name(), "s.S");
    EXPECT_EQ(frame.meta.request().method_name(), "M");
    // An id above 32 bits shows that it is not cut on the way.
    EXPECT_EQ(frame.meta.correlation_id(), int64_t{1} << 40);
    EXPECT_TRUE(frame.payload.equals("payload"));
    EXPECT_TRUE(frame.attachment.equals("!!"));
    EXPECT_TRUE(source.equals("PR"));
    // "PR" could still grow into the magic, so it is not an error. The frame size is 0 because the
    // length is unknown before the header is complete.
    EXPECT_EQ(ParseFrame(&source, 1000, &frame, &frame_size), ParseStatus::kNeedMore);
    EXPECT_EQ(frame_size, 0u);
}

TEST(BaiduStdParse, EveryErrorIsReported) {
    const std::string good_meta = VarintField(4, 1);
    const std::string missing_method = BytesField(1, BytesField(1, "s.S"));
    // A negative number travels as its 64-bit two's complement, a varint of ten bytes.
    const std::string negative_attachment = VarintField(4, 1) + VarintField(5, uint64_t(-1));
    struct Case {
        const char* name;
        std::string bytes;
        ParseStatus expected;
        size_t expected_frame_size;
    };
    // All cases run with a body limit of 1000. A body of exactly 1000 is accepted and reports 1012
    // bytes to wait for, while 1001 is refused from the header alone. A wrong byte is reported as
    // soon as it is seen, without waiting for a full header.
    const Case cases[] = {
        {"empty", "", ParseStatus::kNeedMore, 0},
        {"magic prefix", "PRP", ParseStatus::kNeedMore, 0},
        {"bad first byte", "X", ParseStatus::kBadMagic, 0},
        {"bad magic", "PRPX" + BigEndian32(0) + BigEndian32(0), ParseStatus::kBadMagic, 0},
        {"http", "GET / HTTP/1.1\r\n", ParseStatus::kBadMagic, 0},
        {"header only", Header(20, 2), ParseStatus::kNeedMore, 32},
        {"body at limit", Header(1000, 0), ParseStatus::kNeedMore, 1012},
        {"body over limit", Header(1001, 0), ParseStatus::kBodyTooLarge, 0},
        {"huge body", Header(0xffffffffu, 0), ParseStatus::kBodyTooLarge, 0},
        {"meta over body", Header(4, 5) + "12345", ParseStatus::kMetaTooLarge, 0},
        {"garbage meta", FrameBytes("\xff\xff\xff", ""), ParseStatus::kBadMeta, 0},
        {"missing required", FrameBytes(missing_method, ""), ParseStatus::kBadMeta, 0},
        {"attachment over payload", FrameBytes(good_meta + VarintField(5, 4), "abc"),
         ParseStatus::kBadAttachmentSize, 0},
        {"negative attachment", FrameBytes(negative_attachment, "abc"),
         ParseStatus::kBadAttachmentSize, 0},
        {"empty frame", FrameBytes("", ""), ParseStatus::kOk, 0},
        {"attachment is the payload", FrameBytes(good_meta + VarintField(5, 3), "abc"),
         ParseStatus::kOk, 0},
    };
    for (const Case& c : cases) {
        IOBuf source;
        source.append(c.bytes);
        Frame frame;
        // A value that no case expects, so a ParseFrame that forgets to set the size fails the
        // check.
        size_t frame_size = 123;
        EXPECT_EQ(ParseFrame(&source, 1000, &frame, &frame_size), c.expected) << c.name;
        EXPECT_EQ(frame_size, c.expected_frame_size) << c.name;
        if (c.expected == ParseStatus::kNeedMore) {
            EXPECT_TRUE(source.equals(c.bytes)) << c.name << ": source must stay untouched";
        }
    }
}

// A stream of frames of many sizes, cut into reads of random sizes (or single bytes), parses
// into the same frames as the stream in one read.
TEST(BaiduStdParse, AnySplitYieldsTheSameFrames) {
    // The fixed seed makes the frames and the cuts the same on every run.
    std::mt19937 rng(7);
    std::string stream;
    for (int i = 0; i < 40; ++i) {
        RpcMeta meta;
        if (i % 2 == 0) {
            meta.mutable_request()->set_service_name("vorn_test.EchoService");
            meta.mutable_request()->set_method_name("Echo");
        } else {
            meta.mutable_response()->set_error_code(i % 3 == 0 ? 1008 : 0);
        }
        meta.set_correlation_id(i + 1);
        vorn_test::EchoRequest message;
        // Every fifth message may reach almost 30000 bytes and the others stay under 300, so a
        // read may hold many frames or a frame may need many reads.
        message.set_message(std::string(rng() % (i % 5 == 0 ? 30000 : 300), 'm'));
        IOBuf attachment;
        attachment.append(std::string(rng() % (i % 7 == 0 ? 20000 : 100), 'a' + i % 26));
        IOBuf frame;
        ASSERT_TRUE(PackFrame(&meta, &message, attachment, &frame));
        stream += frame.to_string();
    }

    // `cuts` must add up to the stream's length, otherwise the final check for an empty source
    // fails.
    auto parse_all = [&](const std::vector<size_t>& cuts) {
        std::vector<std::string> frames;
        IOBuf source;
        size_t offset = 0;
        for (size_t cut : cuts) {
            source.append(stream.data() + offset, cut);
            offset += cut;
            Frame frame;
            size_t frame_size = 0;
            ParseStatus status;
            // One read can complete several frames, so parsing goes on until the parser asks for
            // more bytes.
            while ((status = ParseFrame(&source, 64 << 20, &frame, &frame_size)) ==
                   ParseStatus::kOk) {
                frames.push_back(frame.meta.SerializeAsString() + "|" + frame.payload.to_string() +
                                 "|" + frame.attachment.to_string());
            }
            EXPECT_EQ(status, ParseStatus::kNeedMore);
        }
        EXPECT_TRUE(source.empty());
        return frames;
    };

    // The single read is the reference; its count is checked first, so that the comparisons below
    // cannot pass on two equally short lists.
    const std::vector<std::string> whole = parse_all({stream.size()});
    ASSERT_EQ(whole.size(), 40u);
    std::vector<size_t> bytes(stream.size(), 1);
    EXPECT_EQ(parse_all(bytes), whole);
    std::vector<size_t> random_cuts;
    for (size_t left = stream.size(); left > 0;) {
        // A cut is 1 to 9000 bytes, and the last one is limited to what is left.
        const size_t cut = std::min<size_t>(left, 1 + rng() % 9000);
        random_cuts.push_back(cut);
        left -= cut;
    }
    EXPECT_EQ(parse_all(random_cuts), whole);
}

}  // namespace
}  // namespace zumet::vorn::rpc::baidu_std
