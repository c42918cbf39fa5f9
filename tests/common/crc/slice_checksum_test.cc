// CRC-32C over IOSlice chains: whole, range, block and sampled forms.
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/buffer/ioslice.h"
#include "common/checksum.h"
#include "common/crc32c.h"

namespace zumet::vorn::common {
namespace {

// Builds slices of one piece per part (user-data blocks over strings the fixture keeps alive),
// so tests choose exactly where the piece boundaries fall; empty parts give empty pieces.
class SliceChecksumTest : public ::testing::Test {
  protected:
    // Each part is copied into storage_ first, because the slice points at the bytes it is given
    // and callers often pass temporaries.
    IOSlice MakeSlice(const std::vector<std::string>& parts) {
        IOSlice slice;
        for (const std::string& part : parts) {
            std::string& kept = storage_.emplace_back(part);
            // EXPECT is used because the ASSERT forms return without a value and do not compile in
            // a function that returns a slice.
            EXPECT_EQ(slice.append_user_data(kept.data(), kept.size(), nullptr, nullptr), 0);
        }
        return slice;
    }
    // Splits `bytes` into pieces of the given sizes (the rest in one last piece).
    IOSlice SplitSlice(const std::string& bytes, const std::vector<size_t>& sizes) {
        std::vector<std::string> parts;
        size_t at = 0;
        for (size_t n : sizes) {
            parts.push_back(bytes.substr(at, n));
            // Advances by what substr really delivered, so the position stops at the end of the
            // bytes and later substr calls cannot throw. Five bytes cut by {1, 1023, 2, 3000} give
            // pieces of 1, 4, 0, 0 and 0 bytes.
            at += parts.back().size();
        }
        parts.push_back(bytes.substr(at));
        return MakeSlice(parts);
    }
    static std::string RandomBytes(size_t n, uint32_t seed) {
        std::mt19937 rng(seed);
        std::string bytes(n, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(rng());
        }
        return bytes;
    }
    // The reference: CRC over the listed (offset, length) samples of `bytes`.
    static uint32_t CrcOfSamples(uint32_t seed, const std::string& bytes,
                                 const std::vector<std::pair<size_t, size_t>>& samples) {
        for (const auto& [offset, length] : samples) {
            // Samples are chained in list order, and bytes shared by two overlapping samples count
            // twice.
            seed = crc32c(seed, bytes.data() + offset, static_cast<uint32_t>(length));
        }
        return seed;
    }

    // A deque keeps its elements in place as it grows. In a vector, growth could move the strings,
    // and short ones hold their bytes inside the object, so earlier slices would be left pointing
    // at freed memory.
    std::deque<std::string> storage_;
};

TEST_F(SliceChecksumTest, WholeSliceChainsOverItsPieces) {
    const std::string bytes = RandomBytes(1000, 1);
    // The listed sizes add up to 841, so an eighth piece holds the remaining 159 bytes. Empty
    // pieces at the front and in the middle must not disturb the chain.
    const IOSlice slice = SplitSlice(bytes, {0, 1, 333, 0, 0, 7, 500});
    // If the pieces had been merged into one, the checks below would pass without testing any
    // chaining.
    ASSERT_GE(slice.backing_block_num(), 7u);
    EXPECT_EQ(crc32v(slice), crc32v(bytes));
    EXPECT_EQ(crc32c(0xABCD, slice), crc32c(0xABCD, bytes.data(), 1000));
    EXPECT_EQ(crc32c(0xABCD, IOSlice()), 0xABCDu);
    EXPECT_EQ(crc32v(IOPiece(bytes.data(), 10)), crc32v(bytes.data(), 10));
    EXPECT_EQ(crc32c(7, IOPiece(bytes.data(), 0)), 7u);
}

// Every (offset, length) over a slice with empty and one-byte pieces, against the bytes.
TEST_F(SliceChecksumTest, RangeFormCutsAtTheEnd) {
    const std::string bytes = RandomBytes(40, 2);
    // The pieces with content start at 0, 5, 6, 22, 23 and 32, which lets short ranges begin, end
    // and cross at many different boundaries.
    const IOSlice slice = SplitSlice(bytes, {0, 5, 1, 0, 16, 1, 9});
    const uint32_t seed = 0x13572468;
    for (uint32_t offset = 0; offset <= 45; ++offset) {
        for (uint32_t length = 0; length <= 45; ++length) {
            // A range starting at or past the end leaves the seed as it is; otherwise the length
            // is cut to what remains, so offset 38 with length 10 covers 2 bytes.
            const uint32_t expected =
                offset >= bytes.size()
                    ? seed
                    : crc32c(
                          seed, bytes.data() + offset,
                          std::min<uint32_t>(length, static_cast<uint32_t>(bytes.size()) - offset));
            ASSERT_EQ(crc32c(seed, slice, offset, length), expected) << offset << "+" << length;
        }
    }
    EXPECT_EQ(crc32v(slice, 6, 16), crc32v(bytes.data() + 6, 16));  // inside one piece
    // Offset plus length does not fit in 32 bits here, and the range must still count as lying
    // past the end.
    EXPECT_EQ(crc32v(slice, UINT32_MAX, UINT32_MAX), 0u);
    EXPECT_EQ(crc32c(5, IOSlice(), 0, 10), 5u);
}

TEST_F(SliceChecksumTest, BlockChecksums) {
    // The existing 42 shows that results are appended. The returned number is the size of the
    // whole vector: 1 after an empty slice adds nothing, and 4 after three blocks are added.
    std::vector<uint32_t> out = {42};
    EXPECT_EQ(CRC32Blocks(IOSlice(), 4, &out), 1u);
    EXPECT_EQ(CRC32Blocks(MakeSlice({"", ""}), 4, &out), 1u);

    const std::string ten = "0123456789";
    // Pieces of 3, 3 and 4 bytes against blocks of 4 make the first two blocks straddle a
    // boundary; the last block has only 2 bytes.
    EXPECT_EQ(CRC32Blocks(SplitSlice(ten, {3, 3}), 4, &out), 4u);
    EXPECT_EQ(out, (std::vector<uint32_t>{42, crc32v(ten.data(), 4), crc32v(ten.data() + 4, 4),
                                          crc32v(ten.data() + 8, 2)}));

    const std::string bytes = RandomBytes(100000, 3);
    const IOSlice slice = SplitSlice(bytes, {4096, 1, 0, 30000, 4095});
    for (uint32_t block : {1u, 512u, 4096u, 65536u, 100000u, 1u << 20}) {
        std::vector<uint32_t> blocks;
        // The vector is new on each round, so its size is the block count rounded up: 100000 bytes
        // in blocks of 65536 give 2.
        ASSERT_EQ(CRC32Blocks(slice, block, &blocks), (bytes.size() + block - 1) / block);
        for (size_t i = 0; i < blocks.size(); ++i) {
            const size_t at = i * block;
            ASSERT_EQ(blocks[i], crc32v(bytes.data() + at, static_cast<uint32_t>(std::min<size_t>(
                                                               block, bytes.size() - at))))
                << block << " #" << i;
        }
    }
}

TEST_F(SliceChecksumTest, SamplesOfTheSpecialSizes) {
    const uint32_t seed = 0x600D;
    // Samples sit at multiples of the stride, followed by one over the last four bytes. The last
    // one may overlap its neighbour but is not repeated when both coincide: size 4100 has a single
    // sample at 4096, while 4101 has samples at 4096 and 4097.
    const struct {
        size_t size;
        std::vector<std::pair<size_t, size_t>> samples;  // at L = 4, S = 1024
    } cases[] = {
        {1, {{0, 1}}},
        {4, {{0, 4}}},
        {5, {{0, 4}, {1, 4}}},
        {1028, {{0, 4}, {1024, 4}}},
        {3077, {{0, 4}, {1024, 4}, {2048, 4}, {3072, 4}, {3073, 4}}},
        {4096, {{0, 4}, {1024, 4}, {2048, 4}, {3072, 4}, {4092, 4}}},
        {4100, {{0, 4}, {1024, 4}, {2048, 4}, {3072, 4}, {4096, 4}}},
        {4101, {{0, 4}, {1024, 4}, {2048, 4}, {3072, 4}, {4096, 4}, {4097, 4}}},
    };
    for (const auto& c : cases) {
        const std::string bytes = RandomBytes(c.size, static_cast<uint32_t>(c.size));
        // Cuts at 1, 1024 and 1026 split the first sample 1 + 3 and the one at 1024 into 2 + 2, so
        // samples must be collected across pieces.
        const IOSlice slice = SplitSlice(bytes, {1, 1023, 2, 3000});
        const uint32_t expected = CrcOfSamples(seed, bytes, c.samples);
        EXPECT_EQ(SampleCrc32c(seed, slice, 4, 1024), expected) << c.size;
        EXPECT_EQ(SampleCrc32c2(seed, slice, 4, 1024), expected) << c.size;
        EXPECT_EQ(SampleCrc32v1_1k(slice), CrcOfSamples(0, bytes, c.samples)) << c.size;
        EXPECT_EQ(SampleCrc32v2_1k(slice), CrcOfSamples(0, bytes, c.samples)) << c.size;
    }
    for (uint32_t s : {0u, 1u, 0xFFFFFFFFu}) {
        // The sampled forms give 0 for an empty slice whatever the seed, unlike crc32c, which
        // hands the seed back.
        EXPECT_EQ(SampleCrc32c(s, IOSlice(), 4, 1024), 0u);
        EXPECT_EQ(SampleCrc32c2(s, IOSlice(), 4, 1024), 0u);
    }
}

TEST_F(SliceChecksumTest, BytesBetweenSamplesDoNotCount) {
    std::string bytes = RandomBytes(10000, 4);
    const uint32_t before = SampleCrc32v2_512(MakeSlice({bytes}));
    EXPECT_EQ(SampleCrc32v1_2k(MakeSlice({bytes})), SampleCrc32v2_2k(MakeSlice({bytes})));
    bytes[100] ^= 1;   // between the samples at 0 and 512
    bytes[9990] ^= 1;  // between the sample at 9728 and the last four bytes
    EXPECT_EQ(SampleCrc32v2_512(MakeSlice({bytes})), before);
    // Byte 513 is the second byte of the sample at 512, so this change has to show.
    bytes[513] ^= 1;
    EXPECT_NE(SampleCrc32v2_512(MakeSlice({bytes})), before);
}

// Both forms agree for every size, seed, sample length and stride, also when the gathered
// samples outgrow one gathering run and when samples straddle pieces.
TEST_F(SliceChecksumTest, ChainedAndGatheredFormsAgree) {
    std::mt19937 rng(5);
    const std::string bytes = RandomBytes(70000, 6);
    for (int round = 0; round < 300; ++round) {
        // The first 150 rounds stay below 300 bytes, where samples overlap or exceed the slice;
        // later ones go up to 69999. Size 0 can come up too.
        const size_t size = rng() % (round < 150 ? 300 : bytes.size());
        const uint64_t sample_len = 1 + rng() % (round % 3 == 0 ? 400 : 8);
        const uint64_t stride = 1 + rng() % (round % 2 == 0 ? 64 : 3000);
        const uint32_t seed = rng();
        std::vector<size_t> cuts;
        // The position only decides how many cuts are made. The cuts themselves are 0 to 49 bytes
        // long, which crowds the boundaries near the front of the slice.
        for (size_t at = 0; at < size; at += 1 + rng() % 5000) {
            cuts.push_back(rng() % 50);
        }
        const IOSlice slice = SplitSlice(bytes.substr(0, size), cuts);
        ASSERT_EQ(SampleCrc32c(seed, slice, sample_len, stride),
                  SampleCrc32c2(seed, slice, sample_len, stride))
            << size << " " << sample_len << " " << stride;
    }
    // A stride larger than the slice: only the first and the last sample.
    const IOSlice slice = MakeSlice({bytes.substr(0, 100)});
    // With the largest 64-bit stride, adding the sample length wraps around, and the result must
    // still be just the samples at 0 and 96.
    EXPECT_EQ(SampleCrc32c(0, slice, 4, UINT64_MAX), CrcOfSamples(0, bytes, {{0, 4}, {96, 4}}));
}

TEST_F(SliceChecksumTest, SampleTextForLogLines) {
    EXPECT_EQ(GetSampleData_1k(IOSlice()), " len: 0, data: \"\"");
    EXPECT_EQ(GetSampleData_1k(MakeSlice({"abc"})), " len: 3, data: \"616263\"");
    // Five bytes give the overlapping samples "hell" and "ello", the first of them split between
    // the two pieces.
    EXPECT_EQ(GetSampleData_1k(MakeSlice({"he", "llo"})), " len: 5, data: \"68656C6C 656C6C6F\"");
    std::string bytes(3000, '\0');
    // The marked bytes show which samples are printed: 2048 opens a strided sample and 2999 closes
    // the last one. 0xAB is negative where char is signed, so it also checks that two digits are
    // printed and no sign extension.
    bytes[2048] = '\xAB';
    bytes[2999] = '\x01';
    EXPECT_EQ(GetSampleData_2k(MakeSlice({bytes})),
              " len: 3000, data: \"00000000 AB000000 00000001\"");
    EXPECT_EQ(GetSampleData_1k(MakeSlice({bytes})),
              " len: 3000, data: \"00000000 00000000 AB000000 00000001\"");
}

}  // namespace
}  // namespace zumet::vorn::common
