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
