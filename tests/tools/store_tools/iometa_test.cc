// IOMeta: the 28-byte stored form byte by byte, and every accessor's bounds.
#include "tools/store_tools/iometa.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zumet::vorn::common {
namespace {

// Callers pass a non-zero fill (0xEE, 0x5A), so a byte that a writer touches by mistake, even with
// a zero, differs from its surroundings.
std::vector<unsigned char> Bytes(size_t n, unsigned char fill) {
    return std::vector<unsigned char>(n, fill);
}

// Writes one record and compares the raw bytes, so a wrong offset or byte order shows even if
// reader and writer agree with each other. It then reads the record back and patches single fields
// in place.
TEST(IOMeta, StoredFormIsLittleEndianAtFixedOffsets) {
    IOMeta meta;
    meta.tag = 0x1AB;      // only the low 8 bits are stored
    meta.flags = 0x12345;  // only the low 16 bits are stored
    meta.crc = 0xDEADBEEF;
    meta.sequence = 0x0102030405060708ULL;
    meta.group = 0x1112131415161718ULL;
    meta.lba = 0x21222324;
    // Four bytes longer than the stored form, so a write past byte 27 would change the 0xEE tail.
    std::vector<unsigned char> slot = Bytes(32, 0xEE);
    ASSERT_EQ(0, WriteIOMeta(meta, slot.data(), 28));
    const std::vector<unsigned char> expected = {
        0xAB, 0xEE, 0x45, 0x23,                          // tag, byte 1 untouched, flags
        0xEF, 0xBE, 0xAD, 0xDE,                          // crc
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // sequence
        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // group
        0x24, 0x23, 0x22, 0x21,                          // lba
        0xEE, 0xEE, 0xEE, 0xEE,                          // beyond the stored form: untouched
    };
    EXPECT_EQ(expected, slot);

    IOMeta back;
    // The masked values come back, not the ones set: 0x1AB was stored as 0xAB and 0x12345 as
    // 0x2345.
    ASSERT_EQ(0, ReadIOMeta(slot.data(), 28, &back));
    EXPECT_EQ(0xABu, back.tag);
    EXPECT_EQ(0x2345u, back.flags);
    EXPECT_EQ(meta.crc, back.crc);
    EXPECT_EQ(meta.sequence, back.sequence);
    EXPECT_EQ(meta.group, back.group);
    EXPECT_EQ(meta.lba, back.lba);

    uint32_t crc = 0;
    // The crc field takes bytes 4 to 7, so 8 bytes are enough for the crc accessors although a
    // whole record needs 28.
    EXPECT_EQ(0, ReadIOMetaCRC32(slot.data(), 8, &crc));
    EXPECT_EQ(0xDEADBEEFu, crc);
    EXPECT_EQ(0, ReadIOMetaCRC32(IOPiece(slot.data(), slot.size()), &crc));
    EXPECT_EQ(0xDEADBEEFu, crc);
    // Single-field writers must leave the neighbouring fields alone: after both patches the
    // sequence still reads as first written.
    EXPECT_EQ(0, WriteIOMetaCRC32(0x01020304, slot.data(), 8));
    EXPECT_EQ(0, WriteIOMetaLBA(0x0A0B0C0D, slot.data(), 28));
    ASSERT_EQ(0, ReadIOMeta(slot.data(), 28, &back));
    EXPECT_EQ(0x01020304u, back.crc);
    EXPECT_EQ(0x0A0B0C0Du, back.lba);
    EXPECT_EQ(meta.sequence, back.sequence);
}

TEST(IOMeta, ShortBuffersAndNullPointersFailWithoutWriting) {
    std::vector<unsigned char> slot = Bytes(28, 0x5A);
    const std::vector<unsigned char> untouched = slot;
    IOMeta meta;
    meta.tag = 1;
    meta.crc = 7;
    uint32_t value = 99;
    struct Case {
        const char* what;
        int result;
    };
    // The calls run here, in order, while the array is being filled; the loop below only compares
    // their results. That is why the checks after the loop cover the side effects of all the calls
    // together.
    const Case cases[] = {
        {"WriteIOMeta 27 bytes", WriteIOMeta(meta, slot.data(), 27)},
        {"WriteIOMeta null", WriteIOMeta(meta, nullptr, 28)},
        {"ReadIOMeta 27 bytes", ReadIOMeta(slot.data(), 27, &meta)},
        {"ReadIOMeta null buffer", ReadIOMeta(nullptr, 28, &meta)},
        {"ReadIOMeta null record", ReadIOMeta(slot.data(), 28, nullptr)},
        {"WriteIOMetaLBA 20 bytes", WriteIOMetaLBA(5, slot.data(), 20)},
        {"WriteIOMetaLBA 27 bytes", WriteIOMetaLBA(5, slot.data(), 27)},
        {"WriteIOMetaLBA null", WriteIOMetaLBA(5, nullptr, 28)},
        {"WriteIOMetaCRC32 7 bytes", WriteIOMetaCRC32(5, slot.data(), 7)},
        {"WriteIOMetaCRC32 null", WriteIOMetaCRC32(5, nullptr, 8)},
        {"ReadIOMetaCRC32 7 bytes", ReadIOMetaCRC32(slot.data(), 7, &value)},
        {"ReadIOMetaCRC32 null buffer", ReadIOMetaCRC32(nullptr, 8, &value)},
        {"ReadIOMetaCRC32 null crc", ReadIOMetaCRC32(slot.data(), 8, nullptr)},
        {"ReadIOMetaCRC32 piece of 7", ReadIOMetaCRC32(IOPiece(slot.data(), 7), &value)},
    };
    for (const Case& c : cases) {
        // -22 is -EINVAL on Linux.
        EXPECT_EQ(-22, c.result) << c.what;
    }
    EXPECT_EQ(untouched, slot);
    // Had a refused read stored anything, value would hold 0x5A5A5A5A from the filled slot and
    // meta.tag would be 0x5A.
    EXPECT_EQ(99u, value);
    EXPECT_EQ(1u, meta.tag);
}

// Slots are 64 bytes apart, so slot 1 has its crc at 64 + 4 = 68 to 71 and its lba at 64 + 24 = 88
// to 91. Cutting at 70 and 90 puts two bytes of each field on either side of a piece boundary.
TEST(IOMeta, SliceReadsFindTheFieldAcrossPiecesAndRefuseShortSlices) {
    std::string two_slots(128, '\0');
    WriteIOMetaCRC32(0x11223344, two_slots.data(), 64);
    WriteIOMetaCRC32(0x55667788, two_slots.data() + 64, 64);
    WriteIOMetaLBA(0xCAFE, two_slots.data() + 64, 64);

    // Split inside slot 1's crc field and inside its lba field.
    IOSlice slice;
    // A byte of another slice between the copies keeps them apart in the shared block.
    IOSlice a, b, c, gap;
    a.append(two_slots.data(), 70);
    gap.push_back('x');
    b.append(two_slots.data() + 70, 20);
    gap.push_back('x');
    c.append(two_slots.data() + 90, 38);
    slice.append(a);
    slice.append(b);
    slice.append(c);
    // If the pieces had merged, the reads below would pass without ever crossing a boundary.
    ASSERT_EQ(3u, slice.piece_count());

    uint32_t value = 0;
    EXPECT_EQ(0, ReadIOMetaCRC32(slice, &value));
    EXPECT_EQ(0x11223344u, value);
    EXPECT_EQ(0, ReadIOMetaCRC32(slice, 64, &value));
    EXPECT_EQ(0x55667788u, value);
    EXPECT_EQ(0, ReadIOMetaLBA(slice, 64, &value));
    EXPECT_EQ(0xCAFEu, value);

    value = 1;
    EXPECT_EQ(-22, ReadIOMetaCRC32(slice, 121, &value));  // 3 bytes left at 125
    EXPECT_EQ(-22, ReadIOMetaLBA(slice, 101, &value));    // 3 bytes left at 125
    // The offset plus 4 wraps round to 1, and plus 8 to 5, so a bounds check on the plain sum
    // would wrongly accept it.
    EXPECT_EQ(-22, ReadIOMetaCRC32(slice, UINT64_MAX - 2, &value));
    EXPECT_EQ(-22, ReadIOMetaCRC32(slice, 0, nullptr));
    EXPECT_EQ(-22, ReadIOMetaLBA(slice, 0, nullptr));
    EXPECT_EQ(1u, value);

    // Seven bytes hold only three of the four crc bytes; eight is the shortest slice that works.
    // Bytes 4 to 7 are 05 06 07 08, which read little-endian give 0x08070605.
    IOSlice seven, eight;
    seven.append("\x01\x02\x03\x04\x05\x06\x07", 7);
    eight.append("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    EXPECT_EQ(-22, ReadIOMetaCRC32(seven, &value));
    EXPECT_EQ(0, ReadIOMetaCRC32(eight, &value));
    EXPECT_EQ(0x08070605u, value);
}

}  // namespace
}  // namespace zumet::vorn::common
