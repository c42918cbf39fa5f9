// The protocol-buffer zero-copy stream adapters of IOSlice.
#include "common/buffer/ioslice_stream.h"

#include <algorithm>
#include <climits>

#include "vorn_log.h"

namespace zumet::vorn::common {

bool IOSliceAsZeroCopyInputStream::Next(const void** data, int* size) {
    const IOSlice::BlockPiece* p = slice_->piece_ptr(piece_index_);
    if (p == nullptr) {
        return false;
    }
    const uint32_t rest = p->length - piece_offset_;
    const uint32_t n = std::min<uint32_t>(rest, INT_MAX);
    *data = p->block->data + p->offset + piece_offset_;
    *size = static_cast<int>(n);
    byte_count_ += n;
    if (n == rest) {
        ++piece_index_;
        piece_offset_ = 0;
    } else {
        piece_offset_ += n;  // a piece longer than INT_MAX goes out in parts
    }
    last_next_size_ = static_cast<int>(n);
    return true;
}

void IOSliceAsZeroCopyInputStream::BackUp(int _count) {
    if (piece_index_ <= 0 && last_next_size_ < 0) {
        return;  // before the first Next
    }
    ASSERTION(_count >= 0 && _count <= last_next_size_);
    if (_count > 0) {
        if (piece_offset_ == 0) {  // that Next handed out the rest of the previous piece
            --piece_index_;
            piece_offset_ = slice_->piece_at(piece_index_).length;
        }
        piece_offset_ -= static_cast<uint32_t>(_count);
        byte_count_ -= _count;
    }
    last_next_size_ = -1;
}

bool IOSliceAsZeroCopyInputStream::Skip(int count) {
    last_next_size_ = -1;
    uint64_t left_to_skip = count < 0 ? 0 : static_cast<uint64_t>(count);
    for (const IOSlice::BlockPiece* p = slice_->piece_ptr(piece_index_); p != nullptr;
         p = slice_->piece_ptr(piece_index_)) {
        const uint64_t left = p->length - piece_offset_;
        if (left_to_skip < left) {
            piece_offset_ += static_cast<uint32_t>(left_to_skip);
            byte_count_ += static_cast<int64_t>(left_to_skip);
            return true;
        }
        left_to_skip -= left;
        byte_count_ += static_cast<int64_t>(left);
        piece_offset_ = 0;
        ++piece_index_;
    }
    return left_to_skip == 0;
}

bool IOSliceAsZeroCopyOutputStream::Next(void** data, int* size) {
    // The room left in the current block (at most INT_MAX of it: a block may be larger), or a
    // fresh default run.
    uint64_t k = std::min<uint64_t>(area_.block_space(), INT_MAX);
    if (k == 0) {
        k = ioslice::kDefaultBlockSize;
    }
    void* p = area_.reserve(k);
    if (p == nullptr) {
        return false;
    }
    *data = p;
    *size = static_cast<int>(k);
    return true;
}

}  // namespace zumet::vorn::common
