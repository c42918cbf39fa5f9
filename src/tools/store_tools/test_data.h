// Test data of the chunk-client tool: the pattern that tells, for any range of any chunk, which
// bytes and which meta data the range ought to hold, and the builders and checks over it.
//
// Pattern: one process-wide buffer of 256 MiB, built once by GenerateTotalData: four segments
// of 1 MiB, each 16,384 runs of 64 equal bytes drawn from rand() (value mod 126 + 1, so no byte
// is 0), the four repeated 64 times. It is periodic with a period of 4 MiB and differs from run
// to run (rand is seeded with the time at start-up).
// The data of chunk c at chunk offset off is the pattern from position (c mod 128 MiB) + off on.
// Positions are taken modulo the 4 MiB period before the buffer is indexed, which leaves every
// position inside the buffer unchanged and keeps every chunk offset inside it; a range longer
// than the buffer minus one period is refused.
//
// Meta: n data bytes carry n / 64 meta bytes, one 64-byte slot per whole 4 KiB block (slot i for
// bytes 4096 i .. 4096 i + 4095) holding an IOMeta stored form (tools/store_tools/iometa.h).
//
// Threads: GenerateTotalData runs once, before any worker starts; afterwards the pattern is only
// read, from any thread. The checks print their result lines on standard output and their
// mismatches on standard error.
#pragma once

#include <cstdint>
#include <string>

#include "common/buffer/ioslice.h"

namespace zumet::vorn::store {

inline constexpr uint64_t kPatternSize = 256ULL << 20;
inline constexpr uint64_t kPatternPeriod = 4ULL << 20;
inline constexpr uint64_t kPatternChunkMask = (128ULL << 20) - 1;  // low 27 bits of a chunk id
inline constexpr uint32_t kMetaBlockSize = 4096;                   // data bytes per meta slot
inline constexpr uint32_t kMetaSlotSize = 64;
inline constexpr uint32_t kMetaRatio = 64;  // data bytes per meta byte

// Builds the pattern (about a quarter of a second). Called once by main before the long tests.
void GenerateTotalData();
// The pattern; empty until GenerateTotalData ran. Never destroyed, so that threads still running
// at exit can read it.
const std::string& GetTotalData();

// Appends to `data` the `len` pattern bytes of (chunk_id, off) and to `meta` their len / 64
// meta bytes (GenerateMetaCRC). 0, or -22 when the pattern is not built or len exceeds it.
int GenerateData(common::IOSlice* data, common::IOSlice* meta, uint64_t chunk_id, uint32_t off,
                 uint32_t len);
// Appends the `len` pattern bytes of (chunk_id, off), no meta. 0, -22 as above, or the failure
// of the append (-1).
int GenerateUnalignData(common::IOSlice* data, uint64_t chunk_id, uint32_t off, uint32_t len);

// *meta becomes data.size() / 64 zero bytes with the CRC-32C of each whole 4 KiB block of `data`
// in the crc field of its slot.
void GenerateMetaCRC(const std::string& data, std::string* meta);
// The same over raw bytes.
void GenerateMetaCRC(const char* data, uint32_t size, std::string* meta);
// *meta becomes data.size() / 64 bytes with a full IOMeta per whole block: tag 1, flags 0,
// crc of the block, lba 1000 + i, sequence 100 + i, group 1 for block 0 and 2 + (i - 1) / 4
// after it.
void GenerateMeta(const std::string& data, std::string* meta);

// Checks a read of `len` bytes at chunk offset `off` of `chunk_id`:
//   with check_data: the first len bytes of `data` against the pattern, and each block's stored
//   CRC against the CRC of the block received;
//   without: each block's stored CRC against the CRC of the pattern's block (a meta-only read).
// A slot that `meta` lacks reads as CRC 0. Prints " chunk_id=.. check data failed" with every
// position, or "chunk_id=.. meta.crc not right, ...", and returns false on a mismatch; prints the
// success lines and returns true otherwise. A range that `data` does not hold (with check_data)
// or that the pattern does not hold is a mismatch.
bool CheckReadData(const std::string& data, const std::string& meta, uint32_t off, uint32_t len,
                   uint64_t chunk_id, bool check_data);
// The data comparison of CheckReadData alone; `meta` is not looked at.
bool CheckReadUnalignData(const std::string& data, const std::string& meta, uint32_t off,
                          uint32_t len, uint64_t chunk_id);

}  // namespace zumet::vorn::store
