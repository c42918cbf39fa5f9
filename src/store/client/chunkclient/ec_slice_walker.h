// Forward cursors over the pieces of an IOSlice, and batched sharing of their ranges, for the
// stripe loops of the EC backend.
//
// ECSliceWalker finds runs that lie in one piece (so that the codec reads them in place instead
// of from a copy), and shares or copies ranges without walking the slice from its front every
// time.
//
// Positions are asked front to back, as stripes are encoded and decoded: a position at or behind
// the last one asked costs nothing to find, one before it restarts the walk from the front (still
// correct, only slower). Every range operation leaves the cursor on the piece where the range
// ended.
//
// A walker borrows its slice, which must not change while the walker is used. It is a small
// value: copy it to come back later to the position it stands at. One thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/buffer/ioslice.h"

namespace zumet::vorn::store::cc {

class ECSliceWalker {
  public:
    // A walker over nothing until Reset.
    ECSliceWalker() = default;
    explicit ECSliceWalker(const common::IOSlice* slice) : slice_(slice) {}

    // Walks `slice` from its front from now on.
    void Reset(const common::IOSlice* slice) {
        slice_ = slice;
        piece_ = 0;
        piece_start_ = 0;
    }
    const common::IOSlice& slice() const { return *slice_; }

    // The address of the slice's bytes [pos, pos + n) when they lie inside one piece, else null
    // (also when they reach past the slice's end).
    const char* Contiguous(uint64_t pos, uint64_t n) {
        common::IOSlice::BlockPiece range;
        return PieceOf(pos, n, &range) ? range.block->data + range.offset : nullptr;
    }

    // Sets *range to the bytes [pos, pos + n) as a piece of their block (no reference taken)
    // when they lie inside one piece of the slice; false otherwise (also past the slice's end).
    bool PieceOf(uint64_t pos, uint64_t n, common::IOSlice::BlockPiece* range) {
        if (!Seek(pos)) {
            return false;
        }
        const common::IOSlice::BlockPiece& piece = slice_->piece_at(piece_);
        if (pos + n > piece_start_ + piece.length) {
            return false;
        }
        *range =
            common::IOSlice::BlockPiece{static_cast<uint32_t>(piece.offset + (pos - piece_start_)),
                                        static_cast<uint32_t>(n), piece.block};
        return true;
    }

    // Sets *rest to the bytes from `pos` to the end of the piece that holds them, as a piece of
    // their block (no reference taken); false when pos lies at or past the slice's end.
    bool PieceFrom(uint64_t pos, common::IOSlice::BlockPiece* rest) {
        if (!Seek(pos)) {
            return false;
        }
        const common::IOSlice::BlockPiece& piece = slice_->piece_at(piece_);
        const uint64_t skip = pos - piece_start_;
        *rest =
            common::IOSlice::BlockPiece{static_cast<uint32_t>(piece.offset + skip),
                                        static_cast<uint32_t>(piece.length - skip), piece.block};
        return true;
    }

    // Shares the bytes [pos, pos + n) into *dst as IOSlice::append_to does (no byte copied).
    // Returns the bytes shared: fewer than n where the slice ends.
    uint64_t AppendTo(uint64_t pos, uint64_t n, common::IOSlice* dst) {
        return Visit(pos, n, [dst](const common::IOSlice::BlockPiece& piece) {
            dst->push_back_piece(piece);
        });
    }

    // Copies the bytes [pos, pos + n) to `dst`. Returns the bytes copied: fewer than n where the
    // slice ends.
    uint64_t CopyTo(uint64_t pos, uint64_t n, char* dst) {
        return Visit(pos, n, [&dst](const common::IOSlice::BlockPiece& piece) {
            std::memcpy(dst, piece.block->data + piece.offset, piece.length);
            dst += piece.length;
        });
    }

  private:
    // Moves to the piece that holds `pos`; false when pos lies at or past the slice's end.
    bool Seek(uint64_t pos) {
        if (pos < piece_start_) {
            piece_ = 0;
            piece_start_ = 0;
        }
        const size_t count = slice_->piece_count();
        while (piece_ < count) {
            const uint32_t length = slice_->piece_at(piece_).length;
            if (pos < piece_start_ + length) {
                return true;
            }
            piece_start_ += length;
            ++piece_;
        }
        return false;
    }

    // Calls visit(piece) for each non-empty piece, cut to the range, that covers the bytes
    // [pos, pos + n), in order. Returns the bytes visited.
    template <typename Fn>
    uint64_t Visit(uint64_t pos, uint64_t n, Fn&& visit) {
        if (n == 0 || !Seek(pos)) {
            return 0;
        }
        const size_t count = slice_->piece_count();
        uint64_t done = 0;
        while (done < n && piece_ < count) {
            const common::IOSlice::BlockPiece& piece = slice_->piece_at(piece_);
            const uint64_t in_piece = pos + done - piece_start_;
            const uint64_t take = std::min<uint64_t>(piece.length - in_piece, n - done);
            if (take != 0) {
                visit(common::IOSlice::BlockPiece{static_cast<uint32_t>(piece.offset + in_piece),
                                                  static_cast<uint32_t>(take), piece.block});
                done += take;
            }
            if (in_piece + take < piece.length) {
                break;  // the range ends inside this piece: stay on it
            }
            piece_start_ += piece.length;
            ++piece_;
        }
        return done;
    }

    const common::IOSlice* slice_ = nullptr;
    size_t piece_ = 0;          // the piece that holds piece_start_
    uint64_t piece_start_ = 0;  // the slice position where piece_ begins
};

// Shares ranges into slices, taking the block references of consecutive ranges that lie in the
// same block with one atomic update instead of one per range (a stripe's units mostly lie in one
// block of the caller's or the reply's buffer). A range that lies in one piece is held back until
// Flush; any other range flushes what is held back and is shared at once, so every destination
// receives its ranges in the order they were shared. Flush before a destination slice is read or
// appended to in any other way. One thread; the slices walked must outlive the batch's Flush and
// be used by no other thread meanwhile (their references stand for the ones the batch takes).
class ECShareBatch {
  public:
    // Room for `capacity` held-back ranges without allocating.
    explicit ECShareBatch(size_t capacity) { pending_.reserve(capacity); }
    ECShareBatch(const ECShareBatch&) = delete;
    ECShareBatch& operator=(const ECShareBatch&) = delete;
    ~ECShareBatch() { Flush(); }

    // Shares the bytes [pos, pos + n) of the walker's slice into *dst, as ECSliceWalker::AppendTo
    // (up to the slice's end). Returns the address of the bytes when they lie in one piece (the
    // range is then held back), else null.
    const char* Share(ECSliceWalker* walker, uint64_t pos, uint64_t n, common::IOSlice* dst) {
        common::IOSlice::BlockPiece range;
        if (n != 0 && walker->PieceOf(pos, n, &range)) {
            pending_.push_back(Pending{range, dst});
            return range.block->data + range.offset;
        }
        Flush();
        walker->AppendTo(pos, n, dst);
        return nullptr;
    }

    // Appends every held-back range to its destination.
    void Flush() {
        for (size_t i = 0; i < pending_.size();) {
            common::IOSlice::Block* block = pending_[i].range.block;
            size_t end = i + 1;
            while (end < pending_.size() && pending_[end].range.block == block) {
                ++end;
            }
            block->inc_ref_owned(static_cast<uint32_t>(end - i));  // the walked slice holds one
            for (; i < end; ++i) {
                pending_[i].dst->move_back_piece(pending_[i].range);
            }
        }
        pending_.clear();
    }

    // Forgets the held-back ranges without appending them (their destinations are being
    // discarded).
    void Discard() { pending_.clear(); }

  private:
    struct Pending {
        common::IOSlice::BlockPiece range;
        common::IOSlice* dst;
    };
    std::vector<Pending> pending_;
};

}  // namespace zumet::vorn::store::cc
