// Tests and repairs that make an `rpc::IOBuf` fit for the codecs: one contiguous stretch of
// memory at an aligned address. The buffer-map forms of `ErasureCode::encode` and `decode` use
// them to copy a chunk into fresh aligned memory only when it is not fit already.
//
// Pure functions of their arguments; the buffers belong to the caller (not thread-safe, like any
// IOBuf).
#pragma once

#include <cstddef>

#include "base/iobuf.h"

namespace zumet::vorn::common {

// The buffer's length is a multiple of `size` (an empty buffer counts as one).
bool IOBuf_SizeAligned(const rpc::IOBuf& buffer, size_t size);

// The buffer's first byte lies at a multiple of `alignment` (a power of two); an empty buffer
// counts as aligned.
bool IOBuf_MemAligned(const rpc::IOBuf& buffer, size_t alignment);

// The buffer's bytes form one unbroken stretch of memory (empty runs are ignored; an empty
// buffer counts as contiguous).
bool IsContiguous(const rpc::IOBuf& buffer);

// Leaves an empty buffer, or one that is aligned, a multiple of `size` long and contiguous,
// unchanged (false). Otherwise replaces it by one block of exactly `size` bytes aligned to
// `alignment` that holds its bytes (at most `size` of them) followed by zeros, and returns true.
// When memory runs out the buffer is left unchanged and false returned (the caller sees it is
// still unfit).
bool RebuildAlignedSizeAndMemory(rpc::IOBuf& buffer, size_t size, size_t alignment);

}  // namespace zumet::vorn::common
