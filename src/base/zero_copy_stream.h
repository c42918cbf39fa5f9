// Protocol-buffer stream adapters over IOBuf: messages parse straight from a chain's blocks and
// serialise straight into blocks, without an intermediate flat buffer. Both belong to the thread
// that made them; the output stream writes into that thread's current block.
#pragma once

#include <google/protobuf/io/zero_copy_stream.h>

#include "base/iobuf.h"

namespace zumet::vorn::rpc {

// Reads the bytes of `buf` in order; the buffer must not change while the stream is in use.
class IOBufAsZeroCopyInputStream : public google::protobuf::io::ZeroCopyInputStream {
  public:
    explicit IOBufAsZeroCopyInputStream(const IOBuf& buf) : buf_(buf) {}

    // The unread rest of the current run (at most INT_MAX bytes); false after the last run.
    bool Next(const void** data, int* size) override;
    // Returns up to `count` bytes of the buffer the directly preceding Next handed out.
    void BackUp(int count) override;
    // Skips `count` bytes; false when the buffer ended first (the position is then the end).
    bool Skip(int count) override;
    int64_t ByteCount() const override { return byte_count_; }

  private:
    const IOBuf& buf_;
    size_t ref_index_ = 0;   // run that the next call of Next returns from
    size_t ref_offset_ = 0;  // bytes of that run already returned
    int64_t byte_count_ = 0;
};

// Appends to `buf`: every buffer that Next hands out is already part of the chain; BackUp
// gives unused bytes back.
class IOBufAsZeroCopyOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
  public:
    explicit IOBufAsZeroCopyOutputStream(IOBuf* buf) : buf_(buf) {}

    // The free room of the calling thread's current block, appended to the chain at once; false
    // when memory ran out (nothing appended).
    bool Next(void** data, int* size) override;
    // Takes back up to `count` bytes of the buffer the directly preceding Next handed out.
    void BackUp(int count) override;
    int64_t ByteCount() const override { return byte_count_; }

  private:
    IOBuf* buf_;
    iobuf_internal::Block* last_block_ = nullptr;  // block of the last buffer handed out
    uint32_t last_end_ = 0;                        // its end offset in that block
    int64_t byte_count_ = 0;
};

}  // namespace zumet::vorn::rpc
