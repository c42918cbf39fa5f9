/*
 * Adapts an IOBuf chain to the protocol buffer stream interfaces without copying bytes. Reading
 * walks the chain's runs with a position of run index and offset, which Next and Skip move forward
 * and BackUp moves back within the current run. Writing appends a block's free room to the chain
 * first and lets the caller fill it, so unused bytes must be returned through BackUp.
 */
#include "base/zero_copy_stream.h"

#include <algorithm>
#include <climits>

#include "base/iobuf_block.h"

namespace zumet::vorn::rpc {

bool IOBufAsZeroCopyInputStream::Next(const void** data, int* size) {
    while (ref_index_ < buf_.backing_block_num()) {
        const std::string_view run = buf_.backing_block(ref_index_);
        if (ref_offset_ < run.size()) {
            const size_t n = std::min<size_t>(run.size() - ref_offset_, INT_MAX);
            *data = run.data() + ref_offset_;
            *size = static_cast<int>(n);
            // The index stays on this run even when n uses it up, so that a following BackUp still
            // finds the bytes in ref_offset_; the next call steps over the finished run.
            ref_offset_ += n;
            byte_count_ += static_cast<int64_t>(n);
            return true;
        }
        ++ref_index_;
        ref_offset_ = 0;
    }
    return false;
}

void IOBufAsZeroCopyInputStream::BackUp(int count) {
    // Protocol buffers back up only within the buffer returned by the last Next.
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(count, 0)), ref_offset_);
    ref_offset_ -= n;
    byte_count_ -= static_cast<int64_t>(n);
}

bool IOBufAsZeroCopyInputStream::Skip(int count) {
    size_t left = static_cast<size_t>(std::max(count, 0));
    while (left > 0 && ref_index_ < buf_.backing_block_num()) {
        const size_t run = buf_.backing_block(ref_index_).size();
        const size_t n = std::min(run - ref_offset_, left);
        ref_offset_ += n;
        left -= n;
        byte_count_ += static_cast<int64_t>(n);
        if (ref_offset_ == run) {
            ++ref_index_;
            ref_offset_ = 0;
        }
    }
    return left == 0;
}

bool IOBufAsZeroCopyOutputStream::Next(void** data, int* size) {
    iobuf_internal::Block* block = iobuf_internal::CurrentBlock();
    if (block == nullptr) {
        return false;
    }
    const uint32_t room = block->room();
    *data = block->data + block->size;
    *size = static_cast<int>(room);
    buf_->append_ref(block, block->size, room);
    block->size += room;
    last_block_ = block;
    last_end_ = block->size;
    byte_count_ += room;
    return true;
}

void IOBufAsZeroCopyOutputStream::BackUp(int count) {
    if (count <= 0 || last_block_ == nullptr) {
        return;
    }
    const size_t n = buf_->pop_back(static_cast<size_t>(count));
    iobuf_internal::GiveBack(last_block_, last_end_, static_cast<uint32_t>(n));
    // Cleared so that a second BackUp without a new Next changes nothing.
    last_block_ = nullptr;
    byte_count_ -= static_cast<int64_t>(n);
}

}  // namespace zumet::vorn::rpc
