// Head and data checksums of own-protocol messages, against a bitwise CRC-32C of the test's own.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/checksum.h"
#include "common/error_code.h"
#include "network/messages/message.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"
#include "network_test_support.h"

namespace zumet::vorn::network {
namespace {

using common::IOSlice;
using testing::LogCapture;

// CRC-32C, reflected polynomial 0x82F63B78, without pre- or post-inversion, one bit at a time.
uint32_t ReferenceCrc(const std::string& bytes, uint32_t crc = 0) {
    // The running value goes in and comes out unmodified, so a long input can be checked in parts
    // by passing the result of one part as `crc` of the next.
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the
            // polynomial is applied just when a 1 is shifted out. A crc of 1 becomes 0x82F63B78, a
            // crc of 2 becomes 1.
            crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
        }
    }
    return crc;
}

// Different seeds shift the values, so two patterns of the same size can be told apart: byte 0 is
// 17 for seed 1 and 34 for seed 2.
std::string Pattern(size_t size, int seed = 1) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 131 + seed * 17);
    }
    return bytes;
}

// A header buffer of `size` bytes (header and body) announcing `data_len` bytes of data.
std::vector<char> HeaderBuffer(size_t size, uint32_t data_len) {
    std::vector<char> buffer(size);
    const std::string body = Pattern(size, 3);
    // The pattern goes in first and the Message is laid over its front, leaving pattern bytes as
    // the body. In the other order the header fields would be lost. `size` must be at least
    // sizeof(Message).
    std::memcpy(buffer.data(), body.data(), size);
    Message msg{};
    msg.magic = kMessageMagic;
    msg.version = 2;
    msg.type = 5;
    // The field has one byte, so sizes above 255 would be cut; the tests go up to 124.
    msg.header_len = static_cast<uint8_t>(size);
    msg.data_len = data_len;
    msg.seq = 77;
    std::memcpy(buffer.data(), &msg, sizeof(msg));
    return buffer;
}

template <typename Field>
Field Read(const std::vector<char>& buffer, size_t offset) {
    // Copied rather than read through a pointer, because offsets 2 and 6 used below are not
    // aligned for a uint32_t.
    Field value;
    std::memcpy(&value, buffer.data() + offset, sizeof(value));
    return value;
}

// Data in pieces of 1000 bytes, so that samples straddle pieces.
IOSlice Data(const std::string& bytes) {
    // The last piece takes the remainder: 4096 bytes give four pieces of 1000 and one of 96.
    IOSlice slice;
    for (size_t at = 0; at < bytes.size(); at += 1000) {
        slice.append(bytes.data() + at, std::min<size_t>(1000, bytes.size() - at));
    }
    return slice;
}

// The flags switch the head checksum and the data checksum, in this order; the third value picks
// how data is summed.
constexpr CrcInfo kBothSampled{true, true, kDataCrcSample};
constexpr CrcInfo kBothFull{true, true, kDataCrcFull};

TEST(CrcIoTest, HeadChecksumCoversBytesTenToTheEnd) {
    for (size_t size : {44u, 80u, 124u}) {
        SCOPED_TRACE(size);
        std::vector<char> buffer = HeaderBuffer(size, 0);
        // Points at the buffer itself, so CalcCrc32Io stamps the checksum straight into it.
        const iovec header{buffer.data(), size};
        CalcCrc32Io(kBothFull, IOSlice(), header);
        // Taken after stamping. This works because the checksum fields at offsets 2 and 6 end
        // before byte 10, so stamping leaves the covered bytes alone.
        const std::string covered(buffer.data() + 10, size - 10);
        EXPECT_EQ(Read<uint32_t>(buffer, 2), ReferenceCrc(covered));
        // With no data the data checksum field keeps what it held before, even though data
        // checksums are on.
        EXPECT_EQ(Read<uint32_t>(buffer, 6), Read<uint32_t>(HeaderBuffer(size, 0), 6));  // kept
        EXPECT_EQ(VerifyCrc32Io(kBothFull, header, IOSlice()), 0);

        // Bytes 0 to 9 are not covered.
        buffer[0] ^= 0x5A;
        // Byte 6 belongs to the data checksum field; without data that field is not compared, so
        // the change goes unnoticed.
        buffer[6] ^= 0x5A;
        EXPECT_EQ(VerifyCrc32Io(kBothFull, header, IOSlice()), 0);
    }
}

TEST(CrcIoTest, SampledDataChecksum) {
    struct Case {
        size_t size;
        std::vector<size_t> samples;  // offsets of the 4-byte samples, the last 4 bytes included
    };
    // Samples start at multiples of 1024, and the last 4 bytes are added. At 1028 both fall on
    // offset 1024 and count once; at 1029 they overlap at 1024 and 1025 and both count. At 2049
    // the sample at 2048 would run past the end, so the last one is at 2045. Empty lists are
    // worked out in the loop.
    const Case cases[] = {
        {3, {}},
        {4, {}},
        {1028, {0, 1024}},
        {1029, {0, 1024, 1025}},
        {2048, {0, 1024, 2044}},
        {2049, {0, 1024, 2045}},
        {65536, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string bytes = Pattern(c.size);
        std::string gathered;
        if (c.size <= 4) {
            gathered = bytes;
        } else if (c.samples.empty()) {
            // The strict comparison leaves a sample that coincides with the last 4 bytes to the
            // line after the loop. For 65536 bytes it takes 64 samples, and the one at 65532 makes
            // 65.
            for (size_t at = 0; at + 4 < c.size; at += 1024) {
                gathered += bytes.substr(at, 4);
            }
            gathered += bytes.substr(c.size - 4);
        } else {
            for (size_t at : c.samples) {
                gathered += bytes.substr(at, 4);
            }
        }
        EXPECT_EQ(CRC32Data(kBothSampled, Data(bytes)), ReferenceCrc(gathered));
        EXPECT_EQ(CRC32Data(kBothFull, Data(bytes)), ReferenceCrc(bytes));
        // Data of at most 4 bytes is summed whole, so both methods have to agree.
        if (c.size <= 4) {
            EXPECT_EQ(CRC32Data(kBothSampled, Data(bytes)), CRC32Data(kBothFull, Data(bytes)));
        }
    }
    EXPECT_EQ(CRC32Data(kBothSampled, IOSlice()), 0u);
}

// Samples across piece boundaries, tiny pieces and a trailing empty piece give the common
// foundation's sampled checksum.
TEST(CrcIoTest, SampledChecksumOverAnyPieces) {
    // A fixed seed makes every run use the same sizes and splits. The generator drops its low 8
    // bits because the low bits of such a sequence repeat quickly.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    for (int round = 0; round < 200; ++round) {
        const std::string bytes = Pattern(1 + next(40000), round);
        IOSlice slice;
        for (size_t at = 0; at < bytes.size();) {
            // Odd rounds cut pieces of 1 to 5 bytes, so 4-byte samples are often split between
            // pieces; even rounds use up to 3000 bytes.
            const size_t piece =
                std::min<size_t>(bytes.size() - at, 1 + next(round % 2 ? 5 : 3000));
            // The pieces refer to `bytes`, which is declared before the slice and therefore
            // outlives it.
            slice.append_user_data(const_cast<char*>(bytes.data()) + at, piece, nullptr, nullptr);
            at += piece;
        }
        if (round % 3 == 0) {
            slice.append_user_data(nullptr, 0, nullptr, nullptr);
        }
        SCOPED_TRACE(bytes.size());
        ASSERT_EQ(CRC32Data(kBothSampled, slice), common::SampleCrc32v2_1k(slice));
    }
}

TEST(CrcIoTest, UnknownMethodGivesZeroAndALine) {
    LogCapture log;
    const CrcInfo odd{true, true, 2};
    EXPECT_EQ(CRC32Data(odd, Data(Pattern(100))), 0u);
    EXPECT_EQ(log.Count("not support crc method: 2"), 1);
}

// Several cases damage more than one thing at once; the expected code then shows which check comes
// first: header length, data length, head checksum, data checksum.
TEST(CrcIoTest, VerifyChecksInOrder) {
    const std::string payload = Pattern(4096, 5);
    struct Case {
        const char* name;
        CrcInfo info;
        size_t header_size;
        uint8_t header_len_field;  // 0: the buffer's size
        uint32_t data_len_field;   // 0: the payload's size
        int head_byte;             // changed after stamping; -1: none
        int data_byte;             // changed after stamping; -1: none
        int code;
        const char* log;
    };
    // The lengths are checked even with both checksums off, as "data length next" shows. With
    // sampling on, byte 7 lies between the samples at 0 to 3 and 1024 to 1027 and its change
    // passes, while byte 1025 is inside one and is caught.
    const Case cases[] = {
        {"intact", kBothSampled, 124, 0, 0, -1, -1, 0, nullptr},
        {"header length first", kBothFull, 124, 44, 0, 30, 100, -error::kNetHeadLengthIsWrong,
         "invalid header length. actual: 124, expect: 44"},
        {"data length next",
         {false, false, 0},
         80,
         0,
         4095,
         -1,
         -1,
         -error::kNetDataLengthIsWrong,
         "invalid data length. actual: 4096, expect: 4095"},
        {"head crc before data crc", kBothFull, 124, 0, 0, 100, 7, -error::kNetHeadCrcIsWrong,
         "msg head error.  calculate crc: "},
        {"seq changed", kBothFull, 80, 0, 0, 26, -1, -error::kNetHeadCrcIsWrong, "msg head error."},
        {"data crc", kBothFull, 80, 0, 0, -1, 7, -error::kNetDataCrcIsWrong,
         "msg data error.  calculate crc: "},
        {"byte outside the samples", kBothSampled, 80, 0, 0, -1, 7, 0, nullptr},
        {"byte inside a sample", kBothSampled, 80, 0, 0, -1, 1025, -error::kNetDataCrcIsWrong,
         "msg data error."},
        {"head crc off", {false, true, kDataCrcFull}, 80, 0, 0, 50, -1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> buffer = HeaderBuffer(c.header_size, payload.size());
        const iovec header{buffer.data(), buffer.size()};
        // A copy per case, so that a damaged byte does not carry over into the next one.
        std::string data = payload;
        // Has to come before the changes below; stamping afterwards would make the checksums match
        // the damaged bytes.
        CalcCrc32Io(c.info, Data(data), header);
        if (c.header_len_field != 0) {
            buffer[offsetof(Message, header_len)] = static_cast<char>(c.header_len_field);
        }
        if (c.data_len_field != 0) {
            std::memcpy(buffer.data() + offsetof(Message, data_len), &c.data_len_field, 4);
        }
        if (c.head_byte >= 0) {
            buffer[c.head_byte] ^= 0x01;
        }
        if (c.data_byte >= 0) {
            data[c.data_byte] ^= 0x01;
        }
        LogCapture log;
        EXPECT_EQ(VerifyCrc32Io(c.info, header, Data(data)), c.code);
        if (c.log != nullptr) {
            EXPECT_EQ(log.Count(c.log), 1);
        }
    }
}

// In this form entry 0 is the header and the entries after it are the data, whose checksum runs on
// from one entry to the next.
TEST(CrcIoTest, BufferVectorForms) {
    const std::string a = Pattern(4096, 1);
    const std::string b = Pattern(100, 2);
    std::vector<char> buffer = HeaderBuffer(44, 4196);
    iovec entries[] = {{buffer.data(), 44},
                       {const_cast<char*>(a.data()), a.size()},
                       {const_cast<char*>(b.data()), b.size()}};
    const BufVectorT message{entries, 3};
    CalcCrc32Io(kBothFull, message);
    EXPECT_EQ(Read<uint32_t>(buffer, 6), ReferenceCrc(a + b));
    EXPECT_EQ(VerifyCrc32Io(kBothFull, message), 0);
    // The header still announces 4196 bytes of data, but a count of 1 leaves none, so the length
    // check fails before any checksum is compared.
    const BufVectorT header_only{entries, 1};
    EXPECT_EQ(VerifyCrc32Io(kBothFull, header_only), -error::kNetDataLengthIsWrong);

    // 44 + 4096 + 100. Counts of 0 and below give length 0.
    EXPECT_EQ(GetLength(message), 4240u);
    EXPECT_EQ(GetLength(BufVectorT{entries, 0}), 0u);
    EXPECT_EQ(GetLength(BufVectorT{entries, -1}), 0u);
    // A null array or a count of 0 returns the starting value unchanged, so it can be passed
    // through a chain of calls.
    EXPECT_EQ(CRC32Calc(0x1234, nullptr, 3), 0x1234u);
    EXPECT_EQ(CRC32Calc(0x1234, entries, 0), 0x1234u);
    EXPECT_EQ(CRC32Calc(9, entries + 1, 2), ReferenceCrc(a + b, 9));

    std::ostringstream text;
    text << BufVectorT{entries + 2, 1};
    std::ostringstream expected;
    // The index counts from the start of the given vector, hence 0 for entries + 2. The address is
    // that of the iovec; the buffer's own address follows in the brackets.
    expected << "element: 0, addr: " << static_cast<const void*>(entries + 2) << ", ["
             << entries[2].iov_base << ", 100] ";
    EXPECT_EQ(text.str(), expected.str());
    std::ostringstream none;
    none << BufVectorT{entries, 0};
    EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace zumet::vorn::network
