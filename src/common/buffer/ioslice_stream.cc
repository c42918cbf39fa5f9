// The protocol-buffer zero-copy stream adapters of IOSlice.
#include "common/buffer/ioslice_stream.h"

#include "vorn_log.h"

namespace zumet::vorn::common {

bool IOSliceAsZeroCopyInputStream::Next(const void** data, int* size) {
    const IOSlice::BlockPiece* p = slice_->piece_ptr(piece_index_);
    if (p == nullptr) {
        return false;
    }
    *data = p->block->data + p->offset + piece_offset_;
    *size = static_cast<int>(p->length) - piece_offset_;
    byte_count_ += *size;
    ++piece_index_;
    piece_offset_ = 0;
    return true;
}

void IOSliceAsZeroCopyInputStream::BackUp(int _count) {
    if (piece_index_ <= 0) {
        return;
    }
    --piece_index_;
    const IOSlice::BlockPiece* p = slice_->piece_ptr(piece_index_);
    ASSERTION(piece_offset_ == 0 && p->length >= static_cast<uint>(_count));
    piece_offset_ = static_cast<int32_t>(p->length) - _count;
    byte_count_ -= _count;
}

bool IOSliceAsZeroCopyInputStream::Skip(int count) {
    for (const IOSlice::BlockPiece* p = slice_->piece_ptr(piece_index_); p != nullptr;
         p = slice_->piece_ptr(piece_index_)) {
        const int left = static_cast<int>(p->length) - piece_offset_;
        if (count < left) {
            piece_offset_ += count;
            byte_count_ += count;
            return true;
        }
        count -= left;
        byte_count_ += left;
        piece_offset_ = 0;
        ++piece_index_;
    }
    return count == 0;
}

bool IOSliceAsZeroCopyOutputStream::Next(void** data, int* size) {
    uint64_t k = area_.block_space();
    if (k == 0) {
        k = ioslice::kDefaultBlockSize;
    }
    void* p = area_.reserve(k);
    if (p == nullptr) {
        return false;
    }
    *data = p;
    // Blocks hold at most INT32_MAX bytes.
    *size = static_cast<int>(k);
    return true;
}

}  // namespace zumet::vorn::common
