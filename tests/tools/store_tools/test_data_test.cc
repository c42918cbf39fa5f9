// The test pattern's properties, the two meta builders, the data builders (also past 128 MiB of
// a chunk) and the read checks with their mismatch lines.
#include "tools/store_tools/test_data.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/crc32c.h"
#include "tools/store_tools/iometa.h"

namespace zumet::vorn::store {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

class TestDataTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        common::crc32_init();
        std::srand(12345);
        GenerateTotalData();
    }

    // The pattern bytes of (chunk_id, off) through GenerateData, with their meta.
    static std::string Data(uint64_t chunk_id, uint32_t off, uint32_t len, std::string* meta) {
        common::IOSlice data, meta_slice;
        EXPECT_EQ(0, GenerateData(&data, &meta_slice, chunk_id, off, len));
        if (meta != nullptr) {
            *meta = meta_slice.to_string();
        }
        return data.to_string();
    }
};

TEST_F(TestDataTest, PatternIsPeriodicRunsOfNonZeroBytes) {
    const std::string& pattern = GetTotalData();
    ASSERT_EQ(kPatternSize, pattern.size());
    // Within the first period (the rest repeats it, checked below): bytes 1 to 126 in runs
    // of 64 equal bytes.
    uint64_t first_bad = kPatternPeriod;
    for (uint64_t p = 0; p < kPatternPeriod && first_bad == kPatternPeriod; ++p) {
        const unsigned char byte = pattern[p];
        if (byte < 1 || byte > 126 || (p % 64 != 0 && pattern[p - 1] != pattern[p])) {
            first_bad = p;
        }
    }
    EXPECT_EQ(kPatternPeriod, first_bad);
    EXPECT_EQ(0, std::memcmp(pattern.data(), pattern.data() + kPatternPeriod,
                             pattern.size() - kPatternPeriod));
    // The four 1 MiB segments are not all one value.
    EXPECT_NE(std::string(pattern.data(), 1 << 20),
              std::string(pattern.data() + (1 << 20), 1 << 20));
}

TEST_F(TestDataTest, ChunkDataComesFromTheLow27BitsOfTheIdPlusTheOffset) {
    const uint64_t id = (7ULL << 56) | 123457;
    const std::string data = Data(id, 4096, 8192, nullptr);
    EXPECT_EQ(GetTotalData().substr(123457 + 4096, 8192), data);
    EXPECT_EQ(data, Data(id + (128ULL << 20), 4096, 8192, nullptr));
    EXPECT_EQ(data, Data(id + 5 * (128ULL << 20), 4096, 8192, nullptr));
    EXPECT_NE(data, Data(id + 1, 4096, 8192, nullptr));
}

TEST_F(TestDataTest, OffsetsPastTheBufferWrapOnThePeriodAndOverlongRangesAreRefused) {
    // Chunk id bits at 128 MiB - 1 plus an offset of 200 MiB would index 72 MiB past the end.
    const uint64_t id = (128ULL << 20) - 1;
    const uint32_t off = 200U << 20;
    const uint64_t pos = (id + off) % kPatternPeriod;
    EXPECT_EQ(GetTotalData().substr(pos, 1 << 20), Data(id, off, 1 << 20, nullptr));
    common::IOSlice unaligned;
    EXPECT_EQ(0, GenerateUnalignData(&unaligned, id, off + 3, 1001));
    EXPECT_EQ(GetTotalData().substr(pos + 3, 1001), unaligned.to_string());

    common::IOSlice data, meta;
    // From the last position of a period, one byte more than the buffer holds.
    const uint32_t too_long = static_cast<uint32_t>(kPatternSize - kPatternPeriod + 2);
    EXPECT_EQ(-22, GenerateData(&data, &meta, 0, kPatternPeriod - 1, too_long));
    EXPECT_EQ(-22, GenerateUnalignData(&data, 0, kPatternPeriod - 1, too_long));
    EXPECT_EQ(0u, data.size());
    EXPECT_EQ(0u, meta.size());
}

TEST_F(TestDataTest, GenerateDataBuildsOneCrcSlotPerBlock) {
    std::string meta;
    const std::string data = Data(99, 0, 3 * 4096 + 640, &meta);
    ASSERT_EQ(data.size() / 64, meta.size());
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t crc = 0;
        ASSERT_EQ(0, common::ReadIOMetaCRC32(meta.data() + 64 * i, 64, &crc));
        EXPECT_EQ(common::crc32c(0, data.data() + 4096 * i, 4096), crc) << i;
        // Nothing but the crc field is set.
        EXPECT_EQ(std::string(4, '\0'), meta.substr(64 * i, 4));
        EXPECT_EQ(std::string(56, '\0'), meta.substr(64 * i + 8, 56));
    }
    EXPECT_EQ(std::string(10, '\0'), meta.substr(192));  // the partial block has no crc
}

TEST_F(TestDataTest, GenerateMetaCRCCoversWholeBlocksOnly) {
    std::string meta = "old";
    const std::string block_and_a_bit(4100, 'q');
    GenerateMetaCRC(block_and_a_bit, &meta);
    ASSERT_EQ(64u, meta.size());
    uint32_t crc = 0;
    ASSERT_EQ(0, common::ReadIOMetaCRC32(meta.data(), 64, &crc));
    EXPECT_EQ(common::crc32c(0, block_and_a_bit.data(), 4096), crc);

    GenerateMetaCRC(std::string(4000, 'q'), &meta);
    EXPECT_EQ(std::string(62, '\0'), meta);
}

TEST_F(TestDataTest, GenerateMetaNumbersTheBlocks) {
    const std::string data = Data(5, 0, 9 * 4096, nullptr);
    std::string meta;
    GenerateMeta(data.substr(0, 8192), &meta);
    ASSERT_EQ(128u, meta.size());
    EXPECT_EQ(std::string("\x01\x00\x00\x00", 4), meta.substr(0, 4));

    GenerateMeta(data, &meta);
    ASSERT_EQ(9u * 64, meta.size());
    const uint64_t groups[9] = {1, 2, 2, 2, 2, 3, 3, 3, 3};
    for (uint32_t i = 0; i < 9; ++i) {
        common::IOMeta record;
        ASSERT_EQ(0, common::ReadIOMeta(meta.data() + 64 * i, 28, &record));
        EXPECT_EQ(1u, record.tag);
        EXPECT_EQ(0u, record.flags);
        EXPECT_EQ(common::crc32c(0, data.data() + 4096 * i, 4096), record.crc);
        EXPECT_EQ(100u + i, record.sequence);
        EXPECT_EQ(groups[i], record.group) << i;
        EXPECT_EQ(1000u + i, record.lba);
        EXPECT_EQ(std::string(36, '\0'), meta.substr(64 * i + 28, 36));
    }
}

TEST_F(TestDataTest, CheckReadDataAcceptsTheWrittenRange) {
    const uint64_t id = (3ULL << 56) | 77;
    std::string meta;
    const std::string data = Data(id, 8192, 3 * 4096, &meta);
    CaptureStdout();
    EXPECT_TRUE(CheckReadData(data, meta, 8192, data.size(), id, true));
    EXPECT_TRUE(CheckReadUnalignData(data, "", 8192, data.size(), id));
    // A meta-only read: the CRCs are checked against the pattern itself.
    EXPECT_TRUE(CheckReadData("", meta, 8192, 64 * meta.size(), id, false));
    // Under one block: the data alone is compared and the meta line still printed.
    EXPECT_TRUE(CheckReadData(data.substr(0, 100), "", 8192, 100, id, true));
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("chunk_id=216172782113783885 off=8192 length=12288 check data "
                               "success\nchunk_id=216172782113783885 off=8192 length=12288 check "
                               "meta success\n"));
    EXPECT_THAT(out, HasSubstr("off=8192 length=100 check meta success"));
}

TEST_F(TestDataTest, CheckReadDataReportsEveryKindOfMismatch) {
    const uint64_t id = 4242;
    std::string meta;
    const std::string data = Data(id, 0, 2 * 4096, &meta);
    std::string bad_data = data;
    bad_data[5000] = 0;
    std::string bad_meta = meta;
    bad_meta[64 + 4] ^= 1;

    struct Case {
        const char* what;
        std::string data;
        std::string meta;
        uint32_t off;
        uint32_t len;
        bool check_data;
        const char* line;
    };
    const Case cases[] = {
        {"a zero byte", bad_data, meta, 0, 8192, true,
         " chunk_id=4242 off=0 length=8192 check data failed\n"},
        {"the wrong offset", data, meta, 64, 8192, true, "check data failed"},
        {"data shorter than the range", data.substr(0, 4096), meta, 0, 8192, true,
         "check data failed"},
        {"a wrong crc", data, bad_meta, 0, 8192, true, "chunk_id=4242 meta.crc not right, expect="},
        {"a missing slot", data, meta.substr(0, 64), 0, 8192, true, "actual=0 off=0 i=1\n"},
        {"a wrong crc, meta only", "", bad_meta, 0, 8192, false, "meta.crc not right"},
        {"a range past the pattern", "", meta, 0, 0xFFFFFFFF, false, "beyond the test pattern"},
    };
    for (const Case& c : cases) {
        CaptureStdout();
        CaptureStderr();
        EXPECT_FALSE(CheckReadData(c.data, c.meta, c.off, c.len, id, c.check_data)) << c.what;
        GetCapturedStdout();
        // find() rather than a matcher: a failure would print thousands of position lines.
        EXPECT_NE(std::string::npos, GetCapturedStderr().find(c.line)) << c.what;
    }

    CaptureStderr();
    EXPECT_FALSE(CheckReadUnalignData(bad_data, meta, 0, 8192, id));
    const std::string err = GetCapturedStderr();
    // One line per position: the pattern position and its byte, the read position and its byte.
    const std::string bad_line =
        "g_data[9242]=" + std::string(1, data[5000]) + " data[5000]=" + std::string(1, '\0') + "\n";
    EXPECT_NE(std::string::npos, err.find(bad_line));
    EXPECT_NE(std::string::npos,
              err.find("g_data[12433]=" + std::string(1, data[8191]) + " data[8191]="));
}

}  // namespace
}  // namespace zumet::vorn::store
