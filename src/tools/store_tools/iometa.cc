/*
 * Converts between IOMeta and its stored bytes, either as a whole record or one field at a time.
 * All access goes through Store and Load at the fixed offsets below, which makes the result
 * independent of host byte order and alignment. Slice readers first gather the field into a local
 * array through LoadFromSlice. Arguments and lengths are checked before anything is written.
 */
#include "tools/store_tools/iometa.h"

namespace zumet::vorn::common {

namespace {

constexpr int kInvalid = -22;

// These offsets are the stored format, so changing one makes existing records unreadable. The last
// field ends at 24 + 4 = 28, which is kIOMetaStoredSize.
constexpr uint32_t kTagOffset = 0;
constexpr uint32_t kFlagsOffset = 2;
constexpr uint32_t kCrcOffset = 4;
constexpr uint32_t kSequenceOffset = 8;
constexpr uint32_t kGroupOffset = 16;
constexpr uint32_t kLbaOffset = 24;

// Little-endian stores and loads of the low `bytes` bytes, whatever the host order.
void Store(uint64_t value, uint32_t bytes, unsigned char* at) {
    for (uint32_t i = 0; i < bytes; ++i) {
        // Higher bits are dropped: storing 0x12345 in 2 bytes writes 0x45, then 0x23.
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

uint64_t Load(uint32_t bytes, const unsigned char* at) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
        // Widened before the shift, since a byte would otherwise be shifted as an int, too narrow
        // for the upper half of an 8-byte field. `bytes` must not exceed 8.
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    }
    return value;
}

// The 4-byte field at `pos` + `offset` of a slice; false when the slice ends before it.
bool LoadFromSlice(const IOSlice& slice, uint64_t pos, uint32_t offset, uint32_t* value) {
    // Keeps the sum from wrapping: pos UINT64_MAX - 3 with offset 4 would otherwise read at 0.
    if (pos > UINT64_MAX - offset) {
        return false;
    }
    unsigned char bytes[4];
    // Anything less than four bytes copied is a failure, and *value is then left untouched.
    if (slice.copy_to(bytes, sizeof(bytes), pos + offset) != sizeof(bytes)) {
        return false;
    }
    *value = static_cast<uint32_t>(Load(4, bytes));
    return true;
}

}  // namespace

int ReadIOMeta(const void* buf, uint32_t len, IOMeta* meta) {
    if (buf == nullptr || meta == nullptr || len < kIOMetaStoredSize) {
        return kInvalid;
    }
    const auto* at = static_cast<const unsigned char*>(buf);
    meta->tag = static_cast<uint32_t>(Load(1, at + kTagOffset));
    meta->flags = static_cast<uint32_t>(Load(2, at + kFlagsOffset));
    meta->crc = static_cast<uint32_t>(Load(4, at + kCrcOffset));
    meta->sequence = Load(8, at + kSequenceOffset);
    meta->group = Load(8, at + kGroupOffset);
    meta->lba = static_cast<uint32_t>(Load(4, at + kLbaOffset));
    return 0;
}

int WriteIOMeta(const IOMeta& meta, void* buf, uint32_t len) {
    if (buf == nullptr || len < kIOMetaStoredSize) {
        return kInvalid;
    }
    auto* at = static_cast<unsigned char*>(buf);
    // Only the low 8 bits survive, so tag 0x1FF reads back as 0xFF; flags likewise keep 16 bits.
    // The caller has to set byte 1 and the rest of the slot.
    Store(meta.tag, 1, at + kTagOffset);
    Store(meta.flags, 2, at + kFlagsOffset);
    Store(meta.crc, 4, at + kCrcOffset);
    Store(meta.sequence, 8, at + kSequenceOffset);
    Store(meta.group, 8, at + kGroupOffset);
    Store(meta.lba, 4, at + kLbaOffset);
    return 0;
}

int ReadIOMetaCRC32(const void* buf, uint32_t len, uint32_t* crc) {
    // Eight bytes are enough here; the rest of the record need not be present.
    if (buf == nullptr || crc == nullptr || len < kCrcOffset + 4) {
        return kInvalid;
    }
    *crc = static_cast<uint32_t>(Load(4, static_cast<const unsigned char*>(buf) + kCrcOffset));
    return 0;
}

int ReadIOMetaCRC32(const IOPiece& piece, uint32_t* crc) {
    // Clamped rather than cast: a piece of exactly 4 GiB would become length 0 and be refused.
    const uint32_t len = piece.size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(piece.size);
    return ReadIOMetaCRC32(piece.data, len, crc);
}

int ReadIOMetaCRC32(const IOSlice& slice, uint64_t pos, uint32_t* crc) {
    // `pos` is the start of the record, not of the field: pos 64 reads bytes 68 to 71.
    if (crc == nullptr || !LoadFromSlice(slice, pos, kCrcOffset, crc)) {
        return kInvalid;
    }
    return 0;
}

int ReadIOMetaCRC32(const IOSlice& slice, uint32_t* crc) {
    return ReadIOMetaCRC32(slice, 0, crc);
}

int WriteIOMetaCRC32(uint32_t crc, void* buf, uint32_t len) {
    if (buf == nullptr || len < kCrcOffset + 4) {
        return kInvalid;
    }
    Store(crc, 4, static_cast<unsigned char*>(buf) + kCrcOffset);
    return 0;
}

int ReadIOMetaLBA(const IOSlice& slice, uint64_t pos, uint32_t* lba) {
    // The slice must reach at least pos + 28.
    if (lba == nullptr || !LoadFromSlice(slice, pos, kLbaOffset, lba)) {
        return kInvalid;
    }
    return 0;
}

int WriteIOMetaLBA(uint32_t lba, void* buf, uint32_t len) {
    if (buf == nullptr || len < kIOMetaStoredSize) {
        return kInvalid;
    }
    Store(lba, 4, static_cast<unsigned char*>(buf) + kLbaOffset);
    return 0;
}

}  // namespace zumet::vorn::common
