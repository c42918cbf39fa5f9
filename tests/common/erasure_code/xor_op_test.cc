// The XOR kernels against a plain byte XOR, over every path of region_xor: SSE2 on and off,
// aligned and misaligned buffers, lengths around the 16- and 64-byte boundaries.
#include "common/erasure_code/isa/xor_op.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/arch_probe.h"

namespace zumet::vorn::common {
namespace {

// Fills buffers before use, so a byte that still has this value past the end of the data shows
// that nothing was written there.
constexpr uint8_t kGuard = 0xCC;

// Sets the process-wide SSE2 flag for one scope.
class Sse2Flag {
  public:
    // The old value is kept and put back by the destructor, so a case cannot change the path taken
    // by the tests that follow.
    explicit Sse2Flag(int value) : saved_(vorn_arch_intel_sse2) { vorn_arch_intel_sse2 = value; }
    ~Sse2Flag() { vorn_arch_intel_sse2 = saved_; }

  private:
    int saved_;
};

struct AlignedBuffer {
    // Memory from std::aligned_alloc has to go back through std::free; the default deleter of
    // unique_ptr would use delete.
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    // `length` usable bytes from `offset` into a 64-byte aligned block, plus 64 guard bytes.
    AlignedBuffer(unsigned length, unsigned offset)
        : block(static_cast<uint8_t*>(std::aligned_alloc(64, (length + 191) / 64 * 64))),
          data(block.get() + offset) {
        // The size is rounded to a multiple of the 64-byte alignment and leaves at least 128 bytes
        // beyond length. For length 100 it is 291 / 64 * 64 = 256, while offset 1, the data and
        // the guard need only 165.
        std::memset(block.get(), kGuard, (length + 191) / 64 * 64);
    }
    // Must be declared before data, whose initialiser reads it. Moving the buffer hands over the
    // block without relocating it, so data stays valid.
    std::unique_ptr<uint8_t, Free> block;
    uint8_t* data;
};

enum class Misalign { kNone, kFirstSource, kLastSource, kDestination };

// Runs region_xor once for one combination and compares the destination, guard bytes included,
// with a byte-by-byte result.
void CheckRegionXor(int sse2, unsigned length, int source_count, Misalign misalign) {
    SCOPED_TRACE(::testing::Message()
                 << "sse2=" << sse2 << " length=" << length << " sources=" << source_count
                 << " misalign=" << static_cast<int>(misalign));
    Sse2Flag flag(sse2);
    // The seed depends only on length and source count, so both SSE2 settings and every
    // misalignment see the same bytes, and a failure can be repeated.
    std::mt19937 random(length * 31 + source_count);
    std::vector<AlignedBuffer> sources;
    std::vector<unsigned char*> pointers;
    for (int i = 0; i < source_count; ++i) {
        // With a single source, first and last name the same buffer, so both cases shift it by one
        // byte.
        const bool off = (misalign == Misalign::kFirstSource && i == 0) ||
                         (misalign == Misalign::kLastSource && i == source_count - 1);
        sources.emplace_back(length, off ? 1 : 0);
        for (unsigned b = 0; b < length; ++b) {
            sources.back().data[b] = static_cast<uint8_t>(random());
        }
        // The pointer survives later growth of the vector, because it leads into the heap block
        // and not into the AlignedBuffer object.
        pointers.push_back(sources.back().data);
    }
    AlignedBuffer destination(length, misalign == Misalign::kDestination ? 1 : 0);

    // The last 64 bytes stay at the guard value. Without sources the whole vector does, which
    // states that region_xor must then leave the destination untouched.
    std::vector<uint8_t> expected(length + 64, kGuard);
    if (source_count > 0) {
        for (unsigned b = 0; b < length; ++b) {
            uint8_t x = 0;
            for (int i = 0; i < source_count; ++i) {
                x ^= pointers[i][b];
            }
            expected[b] = x;
        }
    }

    region_xor(pointers.data(), destination.data, source_count, length);
    // The destination is overwritten over the length (never accumulated into) and not beyond.
    EXPECT_EQ(std::vector<uint8_t>(destination.data, destination.data + length + 64), expected);
}

TEST(RegionXor, EveryPathEqualsByteXor) {
    for (int sse2 : {1, 0}) {
        // The lengths leave different tails: 40 is two 16-byte steps and 8 bytes, 100 is one
        // 64-byte block and 36 bytes, and 4099 is 64 such blocks and 3 bytes.
        for (unsigned length : {0u, 1u, 40u, 63u, 64u, 100u, 4099u}) {
            for (int sources : {0, 1, 2, 3, 5}) {
                for (Misalign misalign : {Misalign::kNone, Misalign::kFirstSource,
                                          Misalign::kLastSource, Misalign::kDestination}) {
                    // Without sources there is none to shift, but the aligned and shifted
                    // destination cases still run.
                    if (sources == 0 &&
                        (misalign == Misalign::kFirstSource || misalign == Misalign::kLastSource)) {
                        continue;
                    }
                    CheckRegionXor(sse2, length, sources, misalign);
                }
            }
        }
    }
}

TEST(RegionXor, ManySourcesFoldInOrder) {
    // A codec's widest single-parity stripe: 255 sources.
    for (int sse2 : {1, 0}) {
        CheckRegionXor(sse2, 4099, 255, Misalign::kNone);
        CheckRegionXor(sse2, 4099, 255, Misalign::kLastSource);
    }
}

TEST(XorKernels, WideKernelsMatchBytes) {
    AlignedBuffer a(256, 0), b(256, 0), sse(256, 0), words(256, 0), bytes(256, 0);
    for (unsigned i = 0; i < 256; ++i) {
        // The cast wraps the pattern at 256: i = 37 gives 260, stored as 4. At i = 1 the two
        // sources are 8 and 18, so each kernel must produce 26.
        a.data[i] = static_cast<uint8_t>(i * 7 + 1);
        b.data[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    char* sources[] = {reinterpret_cast<char*>(a.data), reinterpret_cast<char*>(b.data)};
    region_sse2_xor(sources, reinterpret_cast<char*>(sse.data), 2, 256);

    // vector_xor and byte_xor fold one source into the destination, so the destination starts as a
    // copy of a. region_sse2_xor takes the list of sources and overwrites instead. The last
    // argument is the exclusive end of the source.
    std::memcpy(words.data, a.data, 256);
    vector_xor(reinterpret_cast<vector_op_t*>(b.data), reinterpret_cast<vector_op_t*>(words.data),
               reinterpret_cast<vector_op_t*>(b.data + 256));

    std::memcpy(bytes.data, a.data, 256);
    byte_xor(b.data, bytes.data, b.data + 256);
    // An end at the start folds nothing.
    byte_xor(b.data, bytes.data, b.data);

    for (unsigned i = 0; i < 256; ++i) {
        const uint8_t expected = a.data[i] ^ b.data[i];
        ASSERT_EQ(sse.data[i], expected) << i;
        ASSERT_EQ(words.data[i], expected) << i;
        ASSERT_EQ(bytes.data[i], expected) << i;
    }
    // The 64-byte kernel with size 0 writes nothing.
    region_sse2_xor(sources, reinterpret_cast<char*>(bytes.data + 256), 2, 0);
    EXPECT_EQ(bytes.data[256], kGuard);
}

}  // namespace
}  // namespace zumet::vorn::common
