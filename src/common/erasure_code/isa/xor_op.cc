/*
 * XORs several buffers into one, choosing among four routes by buffer alignment, source count,
 * length and the SSE2 flag. region_xor makes the choice: the byte loop for poorly aligned buffers,
 * xor_gen where its conditions hold, and otherwise a block kernel followed by the byte loop for
 * the remainder. The folding kernels add to what the destination holds, so their callers copy the
 * first source there beforehand; region_sse2_xor gathers its result in registers instead.
 */
#include "common/erasure_code/isa/xor_op.h"

#include <emmintrin.h>
#include <isa-l/raid.h>

#include <climits>
#include <cstring>

#include "common/arch_probe.h"
#include "vorn_log.h"

namespace zumet::vorn::common {

namespace {

// Sources handed to xor_gen at once; its pointer table (sources, then the destination) lives on
// the stack.
constexpr int kMaxXorGenSources = 256;

// Copies the first source and folds the others into it byte by byte over [offset, length).
void byte_region_xor(unsigned char** sources, unsigned char* destination, int source_count,
                     unsigned int offset, unsigned int length) {
    std::memcpy(destination + offset, sources[0] + offset, length - offset);
    for (int i = 1; i < source_count; ++i) {
        // The third argument is an end pointer, not a size: with offset 960 and length 1000 it
        // folds bytes 960 to 999.
        byte_xor(sources[i] + offset, destination + offset, sources[i] + length);
    }
}

}  // namespace

void region_xor(unsigned char** sources, unsigned char* destination, int source_count,
                unsigned int length) {
    if (source_count <= 0 || length == 0) {
        return;
    }
    if (source_count == 1) {
        std::memcpy(destination, sources[0], length);
        return;
    }

    bool aligned = is_aligned(destination, EC_ISA_VECTOR_OP_WORDSIZE);
    for (int i = 0; aligned && i < source_count; ++i) {
        aligned = is_aligned(sources[i], EC_ISA_VECTOR_OP_WORDSIZE);
    }
    // One misaligned buffer rules out the wide kernels for all, since aligned SSE2 loads and
    // stores fault on such an address and vector_xor asserts.
    if (!aligned) {
        byte_region_xor(sources, destination, source_count, 0, length);
        return;
    }

    // The source limit keeps the pointer table below within its array, and the length limit keeps
    // the cast to int from overflowing.
    bool xor_gen_aligned = source_count <= kMaxXorGenSources && length <= INT_MAX &&
                           is_aligned(destination, EC_ISA_XOR_GEN_ALIGNMENT);
    for (int i = 0; xor_gen_aligned && i < source_count; ++i) {
        xor_gen_aligned = is_aligned(sources[i], EC_ISA_XOR_GEN_ALIGNMENT);
    }
    if (vorn_arch_intel_sse2 && xor_gen_aligned) {
        void* table[kMaxXorGenSources + 1];
        std::memcpy(table, sources, sizeof(void*) * static_cast<size_t>(source_count));
        // xor_gen expects the destination as the last pointer and counts it: three sources make
        // four entries, with the destination at index 3.
        table[source_count] = destination;
        // Fails only for fewer than two sources, ruled out above.
        xor_gen(source_count + 1, static_cast<int>(length), table);
        return;
    }

    unsigned int wide_length;
    if (vorn_arch_intel_sse2) {
        // Rounds down to whole blocks: a length of 1000 gives 960 here and leaves 40 bytes, while
        // the 16-byte branch gives 992 and leaves 8. Below 64 the block kernel gets 0 and the tail
        // does everything.
        wide_length = length & ~(EC_ISA_VECTOR_SSE2_WORDSIZE - 1);
        region_sse2_xor(reinterpret_cast<char**>(sources), reinterpret_cast<char*>(destination),
                        source_count, wide_length);
    } else {
        wide_length = length & ~(EC_ISA_VECTOR_OP_WORDSIZE - 1);
        std::memcpy(destination, sources[0], wide_length);
        for (int i = 1; i < source_count; ++i) {
            vector_xor(reinterpret_cast<vector_op_t*>(sources[i]),
                       reinterpret_cast<vector_op_t*>(destination),
                       reinterpret_cast<vector_op_t*>(sources[i] + wide_length));
        }
    }
    if (wide_length != length) {
        byte_region_xor(sources, destination, source_count, wide_length, length);
    }
}

void region_sse2_xor(char** sources, char* destination, int source_count, unsigned int size) {
    // The loop handles full blocks only, so a size of 100 would touch 128 bytes of each buffer.
    ASSERTION(!(size % EC_ISA_VECTOR_SSE2_WORDSIZE));
    // Offsets are 64-bit so that no 32-bit size can wrap them.
    for (uint64_t offset = 0; offset < size; offset += EC_ISA_VECTOR_SSE2_WORDSIZE) {
        const char* first = sources[0] + offset;
        __m128i w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(first));
        __m128i w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(first + 16));
        __m128i w2 = _mm_load_si128(reinterpret_cast<const __m128i*>(first + 32));
        __m128i w3 = _mm_load_si128(reinterpret_cast<const __m128i*>(first + 48));
        // Folding all sources into four registers before storing lets each destination block be
        // written once and never read.
        for (int i = 1; i < source_count; ++i) {
            const char* source = sources[i] + offset;
            w0 = _mm_xor_si128(w0, _mm_load_si128(reinterpret_cast<const __m128i*>(source)));
            w1 = _mm_xor_si128(w1, _mm_load_si128(reinterpret_cast<const __m128i*>(source + 16)));
            w2 = _mm_xor_si128(w2, _mm_load_si128(reinterpret_cast<const __m128i*>(source + 32)));
            w3 = _mm_xor_si128(w3, _mm_load_si128(reinterpret_cast<const __m128i*>(source + 48)));
        }
        char* target = destination + offset;
        _mm_stream_si128(reinterpret_cast<__m128i*>(target), w0);
        _mm_stream_si128(reinterpret_cast<__m128i*>(target + 16), w1);
        _mm_stream_si128(reinterpret_cast<__m128i*>(target + 32), w2);
        _mm_stream_si128(reinterpret_cast<__m128i*>(target + 48), w3);
    }
    // Orders the non-temporal stores before whatever the caller does next.
    _mm_sfence();
}

void vector_xor(vector_op_t* cw, vector_op_t* dw, vector_op_t* ew) {
    ASSERTION(is_aligned(cw, EC_ISA_VECTOR_OP_WORDSIZE));
    ASSERTION(is_aligned(dw, EC_ISA_VECTOR_OP_WORDSIZE));
    // The loop stops only on reaching the end pointer, so an end inside a word would let it run
    // past the range.
    ASSERTION(is_aligned(ew, EC_ISA_VECTOR_OP_WORDSIZE));
    while (cw < ew) {
        *dw++ ^= *cw++;
    }
}

void byte_xor(unsigned char* cw, unsigned char* dw, unsigned char* ew) {
    while (cw < ew) {
        *dw++ ^= *cw++;
    }
}

}  // namespace zumet::vorn::common
