#include "rpc/ioslice_bridge.h"

namespace zumet::vorn::common::buffer {

rpc::IOBuf CopyToIOBuf(const IOSlice& slice) {
    rpc::IOBuf buf;
    for (size_t i = 0; i < slice.backing_block_num(); ++i) {
        const IOPiece piece = slice.backing_block(i);
        buf.append(piece.data, piece.size);
    }
    return buf;
}

namespace {

// Drops the reference on a slice block that RefToIOBuf took (an IOBuf deleter).
void ReleaseSliceBlock(void* block) {
    static_cast<IOSlice::Block*>(block)->dec_ref();
}

}  // namespace

rpc::IOBuf RefToIOBuf(const IOSlice& slice) {
    rpc::IOBuf buf;
    for (size_t i = 0; i < slice.piece_count(); ++i) {
        const IOSlice::BlockPiece& piece = slice.piece_at(i);
        if (piece.length == 0) {
            continue;
        }
        char* bytes = piece.block->data + piece.offset;
        if (piece.block->flags == IOSlice::Block::kUserData && piece.block->deleter == nullptr) {
            // Memory whose life its owner manages, not the reference count: the IOBuf may
            // outlive what the owner promised (a write still queued after the call ended).
            buf.append(bytes, piece.length);
            continue;
        }
        piece.block->inc_ref();
        // The run owns the reference from here on.
        if (buf.append_user_data(bytes, piece.length, &ReleaseSliceBlock, piece.block) != 0) {
            piece.block->dec_ref();
            buf.append(bytes, piece.length);
        }
    }
    return buf;
}

IOSlice CopyFromIOBuf(const rpc::IOBuf& buf) {
    IOSlice slice;
    for (size_t i = 0; i < buf.backing_block_num(); ++i) {
        const std::string_view block = buf.backing_block(i);
        slice.append(block.data(), block.size());
    }
    return slice;
}

IOSlice RefFromIOBuf(const rpc::IOBuf& buf) {
    IOSlice slice;
    for (size_t i = 0; i < buf.backing_block_num(); ++i) {
        const std::string_view block = buf.backing_block(i);
        // The slice's block owns the reference from here on.
        slice.append_user_data(const_cast<char*>(block.data()), block.size(),
                               &rpc::IOBuf::release_block_ref, buf.acquire_block_ref(i));
    }
    return slice;
}

}  // namespace zumet::vorn::common::buffer
