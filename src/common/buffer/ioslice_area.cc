// IOSliceArea: reservations at the end of a slice and giving back their unwritten tails.
#include "common/buffer/ioslice_area.h"

#include <algorithm>

#include "vorn_log.h"

namespace zumet::vorn::common {

void* IOSliceArea::reserve(size_t n) {
    if (n == 0) {
        return nullptr;
    }
    if (cur_block_ == nullptr || cur_block_->left_space() < n) {
        release_block();
        cur_block_ = ioslice::acquire_tls_block(n);
        if (cur_block_ == nullptr) {
            return nullptr;
        }
    }
    char* p = cur_block_->data + cur_block_->size;
    // n is at most the block's free room, so it fits a piece length.
    slice_->push_back_piece(
        IOSlice::BlockPiece{cur_block_->size, static_cast<uint32_t>(n), cur_block_});
    cur_block_->size += static_cast<uint32_t>(n);
    reserved_size_ += n;
    return p;
}

void IOSliceArea::release_block() {
    if (cur_block_ == nullptr) {
        return;
    }
    if (cur_block_->capacity == ioslice::kDefaultBlockSize) {
        ioslice::release_tls_block(cur_block_);
    } else {
        cur_block_->dec_ref();
    }
    cur_block_ = nullptr;
}

void IOSliceArea::backup(size_t n) {
    n = std::min<uint64_t>(n, reserved_size_);
    while (n > 0 && !slice_->empty()) {
        IOSlice::BlockPiece& p = slice_->back_piece();
        if (cur_block_ != nullptr) {
            ASSERTION(p.block == cur_block_);
            ASSERTION(p.offset + p.length == cur_block_->size);
        } else {
            if (p.offset + p.length != p.block->size) {
                // The block was written past this piece: its bytes cannot be handed out again,
                // only dropped from the slice.
                reserved_size_ -= slice_->pop_back(n);
                return;
            }
            cur_block_ = p.block;
            cur_block_->inc_ref();
        }
        if (n < p.length) {
            slice_->pop_back(n);
            cur_block_->size -= static_cast<uint32_t>(n);
            reserved_size_ -= n;
            return;
        }
        const uint32_t length = p.length;
        cur_block_->size -= length;
        reserved_size_ -= length;
        n -= length;
        slice_->pop_back_piece();
        release_block();
    }
}

}  // namespace zumet::vorn::common
