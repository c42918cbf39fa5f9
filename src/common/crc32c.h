// CRC-32C (Castagnoli, as in iSCSI and SCTP) over memory, chosen once per process between an
// SSE4.2 path and software slicing-by-8.
//
// The caller passes the register in (the seed) and gets the register back; nothing is inverted
// on entry or exit. So checksums chain (crc of A then B from s == crc of B from crc of A from s),
// zero bytes from seed 0 give 0, and the usual CRC-32C value of a buffer is
// ~crc32c(data, length, 0xFFFFFFFF). A null data pointer stands for `length` zero bytes in every
// implementation. Lengths are unsigned 32-bit.
//
// Start-up: every program calls common::crc32_init() once before it computes a checksum; a
// checksum taken before that chooses the implementation itself on its first call. Afterwards
// every function here is reentrant, lock-free and callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/buffer/ioslice.h"

// Plain-named layer: unmangled functions, also reachable from C.
extern "C" {

// One implementation: (register, data, length) -> register after the bytes.
typedef uint32_t (*crc32c_func_t)(uint32_t crc, const unsigned char* data, uint32_t length);

// The bytes through the chosen implementation.
uint32_t crc32c(const void* data, uint32_t length, uint32_t seed);

// Probes the processor and chooses: the SSE4.2 path when the processor has it, else software
// slicing-by-8 unless an implementation was already chosen. Not synchronised; callers use
// common::crc32_init().
void crc32_init(void);

// The chosen implementation; null before crc32_init.
crc32c_func_t crc32c_func_addr(void);

// Software slicing-by-8; runs on any x86-64 processor.
uint32_t crc32c_soft_sctp(uint32_t crc, const unsigned char* data, uint32_t length);

// SSE4.2 path: ISA-L's hardware kernel up to the last 8-byte-aligned address, table steps for
// inputs under 16 bytes and for the unaligned end, crc32_iscsi_zero_00 for null data.
uint32_t crc32c_intel_fast(uint32_t crc, const unsigned char* data, uint32_t length);
int has_crc32c_intel_fast(void);

// Paths of other processors: never available on x86-64.
int crc32c_arm(void);
int has_crc32c_arm(void);
int crc32c_arm_hw(void);
int has_crc32c_arm_hw(void);

// The register after `length` zero bytes, computed with the CRC32 instruction and without
// reading memory; `buffer` is ignored. Needs SSE4.2.
uint32_t crc32_iscsi_zero_00(const unsigned char* buffer, uint32_t length, uint32_t crc);

}  // extern "C"

namespace zumet::vorn::common {

// Chooses the implementation exactly once per process (std::call_once over ::crc32_init).
// Throws std::system_error only when the once mechanism itself fails.
void crc32_init();

// The bytes [data, data + length) chained from `seed`; every crc32v form is its crc32c form
// with seed 0.
inline uint32_t crc32c(uint32_t seed, const void* data, uint32_t length) {
    return ::crc32c(data, length, seed);
}
inline uint32_t crc32v(const void* data, uint32_t length) {
    return ::crc32c(data, length, 0);
}

inline uint32_t crc32c(uint32_t seed, std::string_view piece) {
    return ::crc32c(piece.data(), static_cast<uint32_t>(piece.size()), seed);
}
inline uint32_t crc32v(const std::string& str) {
    return ::crc32c(str.data(), static_cast<uint32_t>(str.size()), 0);
}

inline uint32_t crc32c(uint32_t seed, const IOPiece& piece) {
    return ::crc32c(piece.data, static_cast<uint32_t>(piece.size), seed);
}
inline uint32_t crc32v(const IOPiece& piece) {
    return crc32c(0, piece);
}

// Every byte of the slice, chained over its pieces in order.
uint32_t crc32c(uint32_t seed, const IOSlice& slice);
inline uint32_t crc32v(const IOSlice& slice) {
    return crc32c(0, slice);
}

// Bytes [offset, offset + length) of the slice, cut at its end: the seed when the range is
// empty or starts at or past the end.
uint32_t crc32c(uint32_t seed, const IOSlice& slice, uint32_t offset, uint32_t length);
inline uint32_t crc32v(const IOSlice& slice, uint32_t offset, uint32_t length) {
    return crc32c(0, slice, offset, length);
}

}  // namespace zumet::vorn::common
