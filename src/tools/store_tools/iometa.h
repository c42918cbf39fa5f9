// IOMeta: the per-block meta record that the chunk-client tool stores beside chunk data.
//
// Chunk meta data travels as 1 byte per 64 data bytes, so every 4 KiB data block has a 64-byte
// meta slot. A slot starts with the record's 28-byte stored form, little-endian:
//   offset 0  1 byte   tag (low 8 bits)
//   offset 1  1 byte   not written (zero in slots built by the tool)
//   offset 2  2 bytes  flags (low 16 bits)
//   offset 4  4 bytes  crc: CRC-32C (seed 0) of the block's 4 KiB of data
//   offset 8  8 bytes  sequence
//   offset 16 8 bytes  group
//   offset 24 4 bytes  lba: block address
// The rest of the slot is zero.
//
// Every accessor returns 0, or -22 for a null pointer or a buffer or slice too short for the
// field; a failed call writes nothing. Buffers need no alignment. Any thread.
#pragma once

#include <cstdint>

#include "common/buffer/ioslice.h"

namespace zumet::vorn::common {

struct IOMeta {
    uint32_t tag = 0;    // stored in 1 byte
    uint32_t flags = 0;  // stored in 2 bytes
    uint32_t lba = 0;
    uint32_t crc = 0;
    uint64_t sequence = 0;
    uint64_t group = 0;
};

inline constexpr uint32_t kIOMetaStoredSize = 28;

// Decodes the stored form at buf (len >= 28).
int ReadIOMeta(const void* buf, uint32_t len, IOMeta* meta);
// Writes the stored form to buf (len >= 28); byte 1 is left as it is.
int WriteIOMeta(const IOMeta& meta, void* buf, uint32_t len);

// The crc field: at offset 4 of a slot (len >= 8), of a piece, or of a slice at byte `pos`.
int ReadIOMetaCRC32(const void* buf, uint32_t len, uint32_t* crc);
int ReadIOMetaCRC32(const IOPiece& piece, uint32_t* crc);
int ReadIOMetaCRC32(const IOSlice& slice, uint64_t pos, uint32_t* crc);
int ReadIOMetaCRC32(const IOSlice& slice, uint32_t* crc);
int WriteIOMetaCRC32(uint32_t crc, void* buf, uint32_t len);

// The lba field at offset 24: read from a slice at byte `pos`, written into a slot (len >= 28).
int ReadIOMetaLBA(const IOSlice& slice, uint64_t pos, uint32_t* lba);
int WriteIOMetaLBA(uint32_t lba, void* buf, uint32_t len);

}  // namespace zumet::vorn::common
