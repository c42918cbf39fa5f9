// A small process-wide cache of the memory of recently freed large IOBuf blocks.
//
// A large block (a frame received into a block of its own, a large copying append) is freed as
// soon as its last reference goes, and the allocator hands memory of that size back to the
// kernel: the next block of the same size then faults every page in anew. The cache keeps the
// memory of the last few such blocks, pages and all, for the next block of the same size.
//
// Sizes: the memory of a block is its header plus its capacity, rounded up to a multiple of
// kLargeBlockGranule (LargeBlockBytes); only memory of at least kMinCachedBytes is kept, and a
// request is served only by memory of exactly its rounded size. At most kMaxCachedBlocks pieces
// and kMaxCachedBytes bytes are kept; keeping more drops the oldest.
//
// Threads: any thread may keep and take; one lock guards the cache (taken once per large block,
// each of which carries at least kMinCachedBytes).
#pragma once

#include <cstddef>

namespace zumet::vorn::rpc::iobuf_internal {

constexpr size_t kLargeBlockGranule = 64 * 1024;
constexpr size_t kMinCachedBytes = 64 * 1024;
constexpr size_t kMaxCachedBlocks = 8;
constexpr size_t kMaxCachedBytes = 16 * 1024 * 1024;

// The bytes to allocate for a block of `header_and_capacity` bytes that may come from the cache:
// rounded up to the granule from kMinCachedBytes on, unchanged below.
size_t LargeBlockBytes(size_t header_and_capacity);

// Memory of exactly `bytes` bytes (a LargeBlockBytes result) kept by the cache, which no longer
// holds it; null when none is kept. The caller owns it (free with std::free or keep it again).
void* TakeLargeBlockMemory(size_t bytes);

// Hands `memory` of `bytes` bytes (a LargeBlockBytes result, from std::malloc or the cache) to
// the cache, which keeps it or frees it.
void KeepLargeBlockMemory(void* memory, size_t bytes);

// What the cache holds now (for tests).
size_t CachedLargeBlockCount();
size_t CachedLargeBlockBytes();

}  // namespace zumet::vorn::rpc::iobuf_internal
