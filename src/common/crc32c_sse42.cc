// SSE4.2 path of CRC-32C: ISA-L's hardware kernel for long runs and the CRC32 instruction for
// runs of zero bytes. Compiled for the x86-64 baseline; only the functions marked with the
// sse4.2 target use the instruction, and the dispatch reaches them only on processors that
// have it.
#include <nmmintrin.h>

#include <isa-l/crc.h>

#include "common/crc32c.h"
#include "common/crc32c_tables.h"

namespace {

using zumet::vorn::common::crc32c_tables::crc32_table_iscsi_base;
using zumet::vorn::common::crc32c_tables::Table;
namespace tables = zumet::vorn::common::crc32c_tables;

// ISA-L takes the length as int: longer runs go through it in pieces. The piece is a multiple
// of 8, so every piece but the last keeps the kernel's 8-byte-aligned end.
constexpr uint32_t kMaxKernelPiece = 1u << 30;

uint32_t IsalKernel(uint32_t crc, const unsigned char* data, uint32_t length) {
    while (length > 0) {
        const uint32_t piece = length < kMaxKernelPiece ? length : kMaxKernelPiece;
        // ISA-L only reads the buffer; its prototype predates const.
        crc = crc32_iscsi(const_cast<unsigned char*>(data), static_cast<int>(piece), crc);
        data += piece;
        length -= piece;
    }
    return crc;
}

inline uint32_t BaseByteStep(uint32_t crc, unsigned char byte) {
    return (crc >> 8) ^ crc32_table_iscsi_base[(crc ^ byte) & 0xFFu];
}

__attribute__((target("sse4.2"))) inline uint64_t ZeroStep8(uint64_t crc) {
    return _mm_crc32_u64(crc, 0);
}

// Stream registers folded into the data word of the last step: shifting a register over n zero
// bytes is linear in its bytes, and byte j of the register enters j bytes further into the word.
inline uint64_t FoldStream(uint64_t reg, const Table& shift) {
    uint64_t word = 0;
    for (int j = 0; j < 4; ++j) {
        word ^= static_cast<uint64_t>(shift[(reg >> (8 * j)) & 0xFFu]) << (8 * j);
    }
    return word;
}

// One block of three streams of `steps` eight-byte steps each over zero bytes. Streams 2 and 3
// start from 0 and stay 0, as the kernel's would over zeros; stream 3 stops one step short and
// takes the folded streams 1 and 2 as the data of its last step.
__attribute__((target("sse4.2"))) uint32_t ZeroBlock(uint32_t crc, unsigned steps,
                                                     const Table& first_shift,
                                                     const Table& second_shift) {
    uint64_t s1 = crc, s2 = 0, s3 = 0;
    for (unsigned i = 0; i < steps; ++i) {
        s1 = ZeroStep8(s1);
        s2 = ZeroStep8(s2);
    }
    for (unsigned i = 1; i < steps; ++i) {
        s3 = ZeroStep8(s3);
    }
    const uint64_t word = FoldStream(s1, first_shift) ^ FoldStream(s2, second_shift);
    return static_cast<uint32_t>(_mm_crc32_u64(s3, word));
}

}  // namespace

extern "C" {

__attribute__((target("sse4.2"))) uint32_t crc32_iscsi_zero_00(const unsigned char*,
                                                               uint32_t length, uint32_t crc) {
    while (length >= 1920) {
        crc = ZeroBlock(crc, 80, tables::kZeroShift1272, tables::kZeroShift632);
        length -= 1920;
    }
    if (length >= 960) {
        crc = ZeroBlock(crc, 40, tables::kZeroShift632, tables::kZeroShift312);
        length -= 960;
    }
    if (length >= 480) {
        crc = ZeroBlock(crc, 20, tables::kZeroShift312, tables::kZeroShift152);
        length -= 480;
    }
    if (length >= 240) {
        crc = ZeroBlock(crc, 10, tables::kZeroShift152, tables::kZeroShift72);
        length -= 240;
    }
    uint64_t reg = crc;
    for (unsigned steps = (length >> 3) & 0x1Fu; steps > 0; --steps) {  // bits 7..3: 8-byte steps
        reg = ZeroStep8(reg);
    }
    uint32_t reg32 = static_cast<uint32_t>(reg);
    if (length & 4u) {
        reg32 = _mm_crc32_u32(reg32, 0);
    }
    if (length & 2u) {
        reg32 = _mm_crc32_u16(reg32, 0);
    }
    if (length & 1u) {
        reg32 = _mm_crc32_u8(reg32, 0);
    }
    return reg32;
}

uint32_t crc32c_intel_fast(uint32_t crc, const unsigned char* data, uint32_t length) {
    if (data == nullptr) {
        return crc32_iscsi_zero_00(nullptr, length, crc);
    }
    if (length <= 15) {
        while (length-- > 0) {
            crc = BaseByteStep(crc, *data++);
        }
        return crc;
    }
    const uint32_t unaligned_end =
        static_cast<uint32_t>((reinterpret_cast<uintptr_t>(data) + length) & 7u);
    const uint32_t kernel_length = length - unaligned_end;
    crc = IsalKernel(crc, data, kernel_length);
    data += kernel_length;
    for (uint32_t i = 0; i < unaligned_end; ++i) {
        crc = BaseByteStep(crc, data[i]);
    }
    return crc;
}

}  // extern "C"
