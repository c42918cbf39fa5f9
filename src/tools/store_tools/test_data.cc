/*
 * Builds a repeating random byte pattern and derives from it both the data to write and the answer
 * expected from a read. PatternAt maps a chunk id and offset to a place in the shared buffer, and
 * generators and checks go through it, so they agree without recording what was written. Block
 * CRCs are computed over 4 KiB pieces and stored in 64-byte meta slots. GenerateTotalData has to
 * finish first; until then the lookups return null and their callers report failure.
 */
#include "tools/store_tools/test_data.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/crc32c.h"
#include "tools/store_tools/iometa.h"

namespace zumet::vorn::store {

namespace {

constexpr int kInvalid = -22;
constexpr uint32_t kSegmentSize = 1U << 20;
constexpr uint32_t kRunLength = 64;
constexpr uint32_t kSlotWriteLength = 32;  // the slot length handed to the IOMeta writers

std::string& MutableTotalData() {
    // Deliberately never destroyed: workers and in-flight requests may read it during exit.
    static std::string* pattern = new std::string();
    return *pattern;
}

// The `len` pattern bytes of (chunk_id, off), or null when the pattern does not hold them.
const char* PatternAt(uint64_t chunk_id, uint32_t off, uint64_t len) {
    const std::string& pattern = GetTotalData();
    // The period divides 128 MiB, so masking the id does not change the result of the modulo. For
    // chunk id 134,217,733 (128 MiB + 5) and offset 4,194,304 the position is (5 + 4,194,304) mod
    // 4,194,304 = 5. The sum is done in 64 bits and cannot overflow.
    const uint64_t pos = ((chunk_id & kPatternChunkMask) + off) % kPatternPeriod;
    // The size test comes first because an unbuilt, empty pattern would make the unsigned
    // subtraction wrap and let any length through. Since pos stays below 4 MiB, every length up to
    // 252 MiB fits.
    if (pattern.size() != kPatternSize || len > pattern.size() - pos) {
        return nullptr;
    }
    return pattern.data() + pos;
}

uint32_t BlockCrc(const char* block) {
    return common::crc32c(0, block, kMetaBlockSize);
}

// The crc field of meta slot i; 0 when `meta` does not hold it.
uint32_t StoredCrc(const std::string& meta, uint32_t i) {
    uint32_t crc = 0;
    const uint64_t slot = static_cast<uint64_t>(i) * kMetaSlotSize;
    // Meta that ends early is not read past its end. With 80 meta bytes, slot 1 starts at 64 and
    // the reader is told of 16 bytes instead of 32; slot 2 starts at 128 and is not read at all.
    if (slot < meta.size()) {
        const uint64_t room = meta.size() - slot;
        common::ReadIOMetaCRC32(
            meta.data() + slot,
            static_cast<uint32_t>(room < kSlotWriteLength ? room : kSlotWriteLength), &crc);
    }
    return crc;
}

// Step one of the checks: the first len bytes of `data` against the pattern at `expected`.
bool CompareData(const std::string& data, const char* expected, uint64_t pattern_pos, uint32_t off,
                 uint32_t len, uint64_t chunk_id) {
    // The size is compared before memcmp so that a short read counts as a mismatch and is never
    // read beyond its end. Bytes after the first len are ignored.
    if (data.size() >= len && std::memcmp(data.data(), expected, len) == 0) {
        std::printf("chunk_id=%" PRIu64 " off=%u length=%u check data success\n", chunk_id, off,
                    len);
        return true;
    }
    std::fprintf(stderr, " chunk_id=%" PRIu64 " off=%u length=%u check data failed\n", chunk_id,
                 off, len);
    // After a short read only the bytes that arrived can be listed, so the dump stops at the
    // smaller of the two lengths.
    const uint64_t shown = data.size() < len ? data.size() : len;
    for (uint64_t i = 0; i < shown; ++i) {
        std::fprintf(stderr, "g_data[%" PRIu64 "]=%c data[%" PRIu64 "]=%c\n", pattern_pos + i,
                     expected[i], i, data[i]);
    }
    return false;
}

}  // namespace

void GenerateTotalData() {
    std::string segments[4];
    for (std::string& segment : segments) {
        segment.reserve(kSegmentSize);
        for (uint32_t run = 0; run < kSegmentSize / kRunLength; ++run) {
            // The remainder is 0 to 125, so the value is 1 to 126, which fits a char whether or
            // not it is signed.
            segment.append(kRunLength, static_cast<char>(std::rand() % 126 + 1));
        }
    }
    std::string& pattern = MutableTotalData();
    pattern.clear();
    pattern.reserve(kPatternSize);
    // Each round adds 4 MiB, so 64 rounds end at exactly 256 MiB, the size PatternAt insists on.
    while (pattern.size() < kPatternSize) {
        for (const std::string& segment : segments) {
            pattern += segment;
        }
    }
}

const std::string& GetTotalData() {
    return MutableTotalData();
}

void GenerateMetaCRC(const char* data, uint32_t size, std::string* meta) {
    // Rounding down leaves a partial block without a CRC: 10,000 bytes give 156 meta bytes but
    // only 2 whole blocks, so slots 0 and 1 are filled and the last 28 bytes stay zero.
    meta->assign(size / kMetaRatio, '\0');
    for (uint32_t i = 0; i < size / kMetaBlockSize; ++i) {
        common::WriteIOMetaCRC32(BlockCrc(data + static_cast<uint64_t>(i) * kMetaBlockSize),
                                 meta->data() + static_cast<uint64_t>(i) * kMetaSlotSize,
                                 kSlotWriteLength);
    }
}

void GenerateMetaCRC(const std::string& data, std::string* meta) {
    GenerateMetaCRC(data.data(), static_cast<uint32_t>(data.size()), meta);
}

void GenerateMeta(const std::string& data, std::string* meta) {
    meta->assign(data.size() / kMetaRatio, '\0');
    common::IOMeta record;
    record.tag = 1;
    record.flags = 0;
    record.lba = 1000;
    record.sequence = 100;
    record.group = 1;
    for (uint64_t i = 0; i < data.size() / kMetaBlockSize; ++i) {
        record.crc = BlockCrc(data.data() + i * kMetaBlockSize);
        common::WriteIOMeta(record, meta->data() + i * kMetaSlotSize, kSlotWriteLength);
        ++record.sequence;
        ++record.lba;
        // The group moves on after blocks 0, 4, 8 and so on, so block 0 is in group 1, blocks 1 to
        // 4 in group 2 and blocks 5 to 8 in group 3.
        if (i % 4 == 0) {
            ++record.group;
        }
    }
}

int GenerateData(common::IOSlice* data, common::IOSlice* meta, uint64_t chunk_id, uint32_t off,
                 uint32_t len) {
    const char* bytes = PatternAt(chunk_id, off, len);
    if (bytes == nullptr) {
        return kInvalid;
    }
    // One scratch string per thread: the meta of every request is built without an allocation.
    thread_local std::string scratch;
    GenerateMetaCRC(bytes, len, &scratch);
    if (data->append(bytes, len) != 0) {
        return -1;
    }
    // len >> 6 equals the len / 64 bytes that GenerateMetaCRC has just given scratch, so the
    // append stays within it. If this append fails, the data bytes have already been added to
    // `data`.
    return meta->append(scratch.data(), len >> 6);
}

int GenerateUnalignData(common::IOSlice* data, uint64_t chunk_id, uint32_t off, uint32_t len) {
    const char* bytes = PatternAt(chunk_id, off, len);
    if (bytes == nullptr) {
        return kInvalid;
    }
    return data->append(bytes, len);
}

bool CheckReadData(const std::string& data, const std::string& meta, uint32_t off, uint32_t len,
                   uint64_t chunk_id, bool check_data) {
    const char* expected = PatternAt(chunk_id, off, len);
    if (expected == nullptr) {
        std::fprintf(stderr, " chunk_id=%" PRIu64 " off=%u length=%u is beyond the test pattern\n",
                     chunk_id, off, len);
        return false;
    }
    const uint64_t pattern_pos = expected - GetTotalData().data();
    // This step must come before the CRC loop: its success proves that `data` holds at least len
    // bytes, which the loop then reads without a further size test.
    if (check_data && !CompareData(data, expected, pattern_pos, off, len, chunk_id)) {
        return false;
    }
    // Only whole blocks have a CRC to compare. For a len of 6,000 the loop checks one block, and
    // the remaining 1,904 bytes are covered by the data comparison alone. The first bad block ends
    // the check.
    for (uint32_t i = 0; i < len / kMetaBlockSize; ++i) {
        const uint64_t block = static_cast<uint64_t>(i) * kMetaBlockSize;
        const uint32_t want = BlockCrc((check_data ? data.data() : expected) + block);
        const uint32_t stored = StoredCrc(meta, i);
        if (want != stored) {
            std::fprintf(stderr,
                         "chunk_id=%" PRIu64
                         " meta.crc not right, expect=%u actual=%u off=%u i=%u\n",
                         chunk_id, want, stored, off, i);
            return false;
        }
    }
    std::printf("chunk_id=%" PRIu64 " off=%u length=%u check meta success\n", chunk_id, off, len);
    return true;
}

bool CheckReadUnalignData(const std::string& data, const std::string& /*meta*/, uint32_t off,
                          uint32_t len, uint64_t chunk_id) {
    const char* expected = PatternAt(chunk_id, off, len);
    if (expected == nullptr) {
        std::fprintf(stderr, " chunk_id=%" PRIu64 " off=%u length=%u is beyond the test pattern\n",
                     chunk_id, off, len);
        return false;
    }
    // No CRC is compared, so the range may have any length, including one with no whole block.
    return CompareData(data, expected, expected - GetTotalData().data(), off, len, chunk_id);
}

}  // namespace zumet::vorn::store
