// BlockCrc32: the CRC-32C of each consecutive fixed-size block of a byte stream that arrives in
// runs of any length, such as the pieces of an IOSlice or the backing blocks of an IOBuf. Both
// CRC32Blocks forms (common/checksum.h, rpc/crc32c_iobuf.h) feed their runs through it
// (ChainBlockCrc32, common/chain_crc32.h).
//
// Each block's CRC is crc32v of its bytes (seed 0, no inversion; see common/crc32c.h); a block
// may span runs, and the last block of the stream may be shorter than `block_size`. The object
// is used by one thread and allocates nothing but the entries it appends to *out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/crc32c.h"
#include "vorn_log.h"

namespace zumet::vorn::common {

class BlockCrc32 {
  public:
    // `stream_size`: the bytes the caller will add, in total (only reserves room in *out).
    // `block_size` must be above 0 (asserted). Entries already in *out stay in front; `out`
    // must outlive the object.
    BlockCrc32(uint64_t stream_size, uint32_t block_size, std::vector<uint32_t>* out)
        : block_size_(block_size), out_(out) {
        ASSERTION(block_size > 0);
        out_->reserve(out_->size() + (stream_size + block_size - 1) / block_size);
    }

    // The next `n` bytes of the stream; appends the CRC of every block they complete.
    void Add(const char* data, uint64_t n) {
        while (n > 0) {
            const auto take =
                static_cast<uint32_t>(std::min<uint64_t>(n, block_size_ - block_filled_));
            crc_ = crc32c(crc_, data, take);
            data += take;
            n -= take;
            block_filled_ += take;
            if (block_filled_ == block_size_) {
                out_->push_back(crc_);
                crc_ = 0;
                block_filled_ = 0;
            }
        }
    }

    // Appends the CRC of the partly filled last block, if any, and returns out->size(). Call
    // once, after the last Add.
    size_t Finish() {
        if (block_filled_ > 0) {
            out_->push_back(crc_);
            crc_ = 0;
            block_filled_ = 0;
        }
        return out_->size();
    }

  private:
    const uint32_t block_size_;
    std::vector<uint32_t>* const out_;
    uint32_t crc_ = 0;           // of the block being filled
    uint32_t block_filled_ = 0;  // its bytes so far
};

}  // namespace zumet::vorn::common
