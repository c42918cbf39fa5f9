// Aligned allocation over the platform's posix_memalign (which, unlike C11 aligned_alloc, asks no
// size that is a multiple of the alignment).
#include "common/buffer/aligned.h"

#include <cstdlib>

#include "vorn_log.h"

namespace zumet::vorn::common {

void* AlignedAlloc(size_t alignment, size_t size) {
    // An alignment of 0 would pass the two tests below and then no address could satisfy it.
    ASSERTION(alignment > 0);
    // The conditions are the texts a failed assertion prints; keep their spelling.
    // clang-format off
    ASSERTION(!(alignment & (alignment - 1)));
    ASSERTION(alignment % sizeof(void *) == 0);
    // clang-format on
    ASSERTION(size > 0);
    void* ptr = nullptr;
    if (posix_memalign(&ptr, alignment, size) != 0) {
        return nullptr;  // no memory: the caller decides
    }
    ASSERTION(!(reinterpret_cast<uintptr_t>(ptr) & (alignment - 1)));
    return ptr;
}

void AlignedFree(void* ptr) {
    std::free(ptr);
}

BlockMem BlockMem_AllocateAligned(size_t size, size_t alignment) {
    return BlockMem{AlignedAlloc(alignment, size), size, &AlignedFree, 0};
}

}  // namespace zumet::vorn::common
