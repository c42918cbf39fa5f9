// IOSliceArea: writable memory reserved at the end of one IOSlice, written in place.
//
// reserve(n) appends a piece of n contiguous bytes to the slice and returns their address; the
// caller writes them there, and backup(n) gives back an unwritten tail of the latest
// reservations. Consecutive reservations from one block form one piece. Blocks come from the
// calling thread's block cache (those of 32 KiB go back to it); larger reservations get a block
// made to measure. The reserved pieces belong to the slice from the moment of reserve: destroying
// the area never removes them.
//
// Threads: an area is used by the one thread whose block cache it draws from. The slice must
// outlive the area and must not be changed by others while the area is in use (backup asserts
// that the last piece is still the latest reservation).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/buffer/ioslice.h"

namespace zumet::vorn::common {

class IOSliceArea {
  public:
    explicit IOSliceArea(IOSlice* slice) : slice_(slice), cur_block_(nullptr), reserved_size_(0) {}
    IOSliceArea(const IOSliceArea&) = delete;
    IOSliceArea& operator=(const IOSliceArea&) = delete;
    ~IOSliceArea() { release_block(); }

    // n writable contiguous bytes appended to the slice; null for n = 0 or when no block can be
    // had. n above UINT32_MAX is a failed assertion.
    void* reserve(size_t n);
    // Gives back up to n of the most recently reserved bytes (at most reserved_size()): the slice
    // and the block's used size shrink, so the bytes are handed out again by the next reservation.
    void backup(size_t n);
    // Bytes reserved through this area less the bytes given back.
    uint64_t reserved_size() const { return reserved_size_; }
    // Free bytes of the current block; 0 without one.
    uint64_t block_space() const { return ioslice::block_left_space(cur_block_); }
    // Drops the current block: a 32 KiB block goes back to the calling thread's cache, any other
    // loses the area's reference.
    void release_block();

  private:
    IOSlice* slice_;             // not owned
    IOSlice::Block* cur_block_;  // the area owns one reference on it
    uint64_t reserved_size_;
};

}  // namespace zumet::vorn::common
