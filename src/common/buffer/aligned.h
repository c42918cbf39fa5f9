// Heap memory that starts on a power-of-two boundary.
//
// Shard buffers of the chunk client and the erasure-code backend take 64-byte aligned memory, the
// network layer's pools 4096-byte aligned regions. Memory from AlignedAlloc is freed only by
// AlignedFree. Any thread may allocate and any thread may free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zumet::vorn::common {

// Aligned memory packaged for a buffer that takes user data with a deleter and a meta word.
struct BlockMem {
    void* data;                  // the aligned memory; null when the heap had none
    uint64_t size;               // bytes asked for
    void (*deleter)(void* ptr);  // always AlignedFree
    uint64_t meta;               // always 0
};

// At least `size` bytes at an address that is a multiple of `alignment`, or null when the heap is
// exhausted. `alignment` must be a power of two and a multiple of the pointer width, `size` above
// 0; anything else is a failed assertion.
void* AlignedAlloc(size_t alignment, size_t size);

// Frees memory from AlignedAlloc; null does nothing.
void AlignedFree(void* ptr);

// AlignedAlloc(alignment, size) as a BlockMem (note the argument order: size first). The caller
// owns `data` until it hands data, size and deleter to a new owner. Exhausted memory gives a null
// `data` with the asked `size`.
BlockMem BlockMem_AllocateAligned(size_t size, size_t alignment);

}  // namespace zumet::vorn::common
