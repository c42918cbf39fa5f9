// Protocol-buffer zero-copy streams over an IOSlice: a message parses straight from the pieces of
// a slice and serialises straight into blocks appended to a slice.
//
// Threads: a stream is used by one thread. The output stream reserves from that thread's block
// cache (through IOSliceArea).
#pragma once

#include <cstdint>

#include <google/protobuf/io/zero_copy_stream.h>

#include "common/buffer/ioslice.h"
#include "common/buffer/ioslice_area.h"

namespace zumet::vorn::common {

// Reads a slice front to back, one piece per Next. The slice is not owned and must not change
// while the stream is in use.
class IOSliceAsZeroCopyInputStream : public google::protobuf::io::ZeroCopyInputStream {
  public:
    explicit IOSliceAsZeroCopyInputStream(const IOSlice& slice)
        : slice_(&slice), piece_index_(0), piece_offset_(0), byte_count_(0), last_next_size_(-1) {}

    // The unread rest of the next piece, at most INT_MAX bytes of it (a longer piece goes out in
    // parts); false after the last piece.
    bool Next(const void** data, int* size) override;
    // Returns the last count bytes of what the directly preceding Next handed out. Before the
    // first Next it does nothing; anything else (no Next directly before, or more than it handed
    // out) is a failed assertion.
    void BackUp(int count) override;
    // Skips count bytes. True when they were all there, also when the skip ends exactly at the
    // end; false when the slice ended first (the position is then the end).
    bool Skip(int count) override;
    int64_t ByteCount() const override { return byte_count_; }

  private:
    const IOSlice* slice_;
    int32_t piece_index_;    // the piece the next Next hands out
    uint32_t piece_offset_;  // bytes at the start of that piece already consumed
    int64_t byte_count_;     // bytes handed out or skipped
    // Bytes handed out by the directly preceding call when it was a Next, else -1.
    int32_t last_next_size_;
};

// Appends to a slice: each Next reserves the room left in the current block, or a fresh 32 KiB
// run, at the end of the slice. What was written stays in the slice when the stream goes.
class IOSliceAsZeroCopyOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
  public:
    explicit IOSliceAsZeroCopyOutputStream(IOSlice* slice) : area_(slice) {}

    // True with *data and *size (above 0) set to the room reserved; false when no block can be
    // had (nothing reserved).
    bool Next(void** data, int* size) override;
    // Gives back the last `count` bytes reserved, at most those reserved so far.
    void BackUp(int count) override { area_.backup(static_cast<int64_t>(count)); }
    int64_t ByteCount() const override { return static_cast<int64_t>(area_.reserved_size()); }

  private:
    IOSliceArea area_;
};

}  // namespace zumet::vorn::common
