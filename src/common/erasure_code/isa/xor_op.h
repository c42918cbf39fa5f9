// XOR kernels of the ISA codec: the byte-wise exclusive or of several equally long buffers into
// one destination. They serve every place where Reed-Solomon arithmetic degenerates to parity:
// encoding with one coding chunk and rebuilding one chunk that plain parity covers.
//
// All kernels give bit-identical results; `region_xor` picks the widest one that the buffers'
// alignment and the processor (the process-wide SSE2 flag of the CPU probe) allow. With every
// buffer 32-byte aligned (as the codec's are) that is ISA-L's own `xor_gen`, which runs at the
// speed of ISA-L's Reed-Solomon kernels: the 64-byte kernel's non-temporal stores send every
// rebuilt byte to memory, which made the parity "shortcut" two to four times slower than a
// Reed-Solomon decode of the same chunk, from 4 KiB to 1 MiB. The kernels
// keep no state and take no lock: any thread may run them at once with others, on distinct
// destinations. A destination never overlaps a source.
#pragma once

#include <cstdint>

namespace zumet::vorn::common {

// Word size of `vector_xor`, and the alignment `region_xor` demands of every buffer before it
// uses a wide kernel.
inline constexpr unsigned EC_ISA_VECTOR_OP_WORDSIZE = 16;
// Alignment of every buffer for which `region_xor` hands the work to ISA-L's `xor_gen`.
inline constexpr unsigned EC_ISA_XOR_GEN_ALIGNMENT = 32;
// Block size of `region_sse2_xor`.
inline constexpr unsigned EC_ISA_VECTOR_SSE2_WORDSIZE = 64;

// The 16-byte word of the kernels: two 64-bit integers. Pointers to it are 16-byte aligned.
typedef int64_t vector_op_t __attribute__((vector_size(EC_ISA_VECTOR_OP_WORDSIZE)));

// True when `pointer` is a multiple of `alignment` (a power of two).
inline bool is_aligned(const void* pointer, unsigned alignment) {
    return (reinterpret_cast<uintptr_t>(pointer) & (alignment - 1)) == 0;
}

// destination = XOR of the `source_count` sources over `length` bytes. No sources or a length
// of 0 leave the destination untouched; one source is copied. Any alignment is accepted:
// unaligned buffers take the byte kernel over the whole length. With SSE2, up to 256 sources
// and every buffer 32-byte aligned, ISA-L's `xor_gen` does the whole length; with 16-byte
// alignment the 64-byte kernel does the 64-byte blocks and the byte kernel the tail.
void region_xor(unsigned char** sources, unsigned char* destination, int source_count,
                unsigned int length);

// destination = XOR of the sources over `size` bytes (a multiple of 64; asserted), in 64-byte
// blocks with aligned 16-byte loads and non-temporal stores, closed by one store fence. Every
// buffer must be 16-byte aligned; `source_count` is at least 1. Never reads the destination.
void region_sse2_xor(char** sources, char* destination, int source_count, unsigned int size);

// Folds the 16-byte source words [cw, ew) into the destination words from dw (read, XOR,
// write). All three pointers are 16-byte aligned (asserted).
void vector_xor(vector_op_t* cw, vector_op_t* dw, vector_op_t* ew);

// Folds the source bytes [cw, ew) into the destination bytes from dw. An end at or below the
// start does nothing.
void byte_xor(unsigned char* cw, unsigned char* dw, unsigned char* ew);

}  // namespace zumet::vorn::common
