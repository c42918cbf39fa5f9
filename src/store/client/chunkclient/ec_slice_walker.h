// Finds runs of an IOSlice that lie in one piece, so that the codec can read them in place
// instead of from a copy. Positions are asked front to back, as stripes are encoded and decoded.
//
// A walker borrows its slice, which must not change while the walker is used. One thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/buffer/ioslice.h"

namespace zumet::vorn::store::cc {

class ECSliceWalker {
  public:
    explicit ECSliceWalker(const common::IOSlice& slice) : slice_(slice) {}

    // The address of the slice's bytes [pos, pos + n) when they lie inside one piece, else null
    // (also when they reach past the slice's end). A position below an earlier one restarts the
    // walk from the front.
    const char* Contiguous(uint64_t pos, uint64_t n) {
        if (pos < piece_start_) {
            piece_ = 0;
            piece_start_ = 0;
        }
        const size_t count = slice_.piece_count();
        while (piece_ < count) {
            const common::IOSlice::BlockPiece& piece = slice_.piece_at(piece_);
            if (pos < piece_start_ + piece.length) {
                if (pos + n > piece_start_ + piece.length)
                    return nullptr;
                return piece.block->data + piece.offset + (pos - piece_start_);
            }
            piece_start_ += piece.length;
            ++piece_;
        }
        return nullptr;
    }

  private:
    const common::IOSlice& slice_;
    size_t piece_ = 0;          // the piece that holds piece_start_
    uint64_t piece_start_ = 0;  // the slice position where piece_ begins
};

}  // namespace zumet::vorn::store::cc
