#include "rpc/ioslice_bridge.h"

#include <memory>

#include "vorn_log.h"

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
    size_t off = 0;
    for (size_t i = 0; i < buf.backing_block_num(); ++i) {
        const std::string_view block = buf.backing_block(i);
        auto holder = std::make_unique<rpc::IOBuf>();
        rpc::IOBuf* pbuf = holder.get();
        buf.append_to(pbuf, block.size(), off);
        ASSERTION(pbuf->backing_block_num() == 1);
        ASSERTION(pbuf->backing_block(0).data() == block.data());
        ASSERTION(pbuf->backing_block(0).size() == block.size());
        ASSERTION(pbuf->fetch1() == block.data());
        // The slice's block owns the holder from here on.
        slice.append_user_data(const_cast<char*>(block.data()), block.size(), &ReleaseRefIOBuf,
                               holder.release());
        off += block.size();
    }
    return slice;
}

void ReleaseRefIOBuf(void* holder) {
    if (holder == nullptr) {
        return;
    }
    auto* pbuf = static_cast<rpc::IOBuf*>(holder);
    pbuf->clear();
    delete pbuf;
}

}  // namespace zumet::vorn::common::buffer
