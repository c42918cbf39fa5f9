// Aligned allocation.
#include "common/buffer/aligned.h"

#include <cstdint>
#include <cstring>

#include "common/buffer/buffer_test_support.h"

namespace zumet::vorn::common {
namespace {

// A null pointer passes, since 0 leaves no remainder; callers therefore assert non-null first.
bool aligned_to(const void* p, size_t alignment) {
    return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

TEST(AlignedAlloc, ReturnsMemoryOnTheBoundary) {
    // The alignments run from the size of a 64-bit pointer up to 2 MiB.
    for (size_t alignment : {size_t{8}, size_t{16}, size_t{64}, size_t{4096}, size_t{1} << 21}) {
        void* p = AlignedAlloc(alignment, 100);  // a size that is no multiple of the alignment
        ASSERT_NE(p, nullptr) << alignment;
        EXPECT_TRUE(aligned_to(p, alignment)) << alignment;
        std::memset(p, 0xA5, 100);  // all 100 bytes are ours (ASan checks)
        AlignedFree(p);
    }
    AlignedFree(nullptr);
}

TEST(AlignedAlloc, RefusesBadArguments) {
    EXPECT_ASSERTION_FAILS(AlignedAlloc(4, 64), "alignment % sizeof(void *) == 0");
    // 48 is a multiple of 8 and so passes the first check, but 48 & 47 is 32, so it is no power of
    // two.
    EXPECT_ASSERTION_FAILS(AlignedAlloc(48, 64), "!(alignment & (alignment - 1))");
    EXPECT_ASSERTION_FAILS(AlignedAlloc(64, 0), "size > 0");
    // Zero would pass both the multiple and the power-of-two checks, so it needs a condition of
    // its own.
    EXPECT_ASSERTION_FAILS(AlignedAlloc(0, 64), "alignment > 0");
}

TEST(AlignedAlloc, ExhaustedHeapGivesNull) {
#if defined(VORN_SANITIZER_ADDRESS) || defined(VORN_SANITIZER_THREAD)
    GTEST_SKIP() << "the sanitizer's allocator reports impossible sizes instead of failing them";
#endif
    // More than the address space: the heap refuses without an assertion.
    void* p = AlignedAlloc(64, SIZE_MAX - 4096);
    EXPECT_EQ(p, nullptr);
}

TEST(BlockMemAllocateAligned, PackagesTheMemoryWithItsDeleter) {
    BlockMem mem = BlockMem_AllocateAligned(4096, 64);
    ASSERT_NE(mem.data, nullptr);
    EXPECT_TRUE(aligned_to(mem.data, 64));
    EXPECT_EQ(mem.size, 4096u);
    EXPECT_EQ(mem.deleter, &AlignedFree);
    EXPECT_EQ(mem.meta, 0u);
    // The test owns the memory and frees it through the stored deleter, which shows that the pair
    // is enough to release the block.
    mem.deleter(mem.data);
}

}  // namespace
}  // namespace zumet::vorn::common
