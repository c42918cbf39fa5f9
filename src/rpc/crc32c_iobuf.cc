#include "rpc/crc32c_iobuf.h"

#include <algorithm>

#include "common/block_crc32.h"

namespace zumet::vorn::common {

uint32_t crc32c(uint32_t seed, const rpc::IOBuf& buf) {
    for (size_t i = 0; i < buf.backing_block_num(); ++i) {
        const std::string_view block = buf.backing_block(i);
        if (!block.empty()) {
            seed = ::crc32c(block.data(), static_cast<uint32_t>(block.size()), seed);
        }
    }
    return seed;
}

uint32_t crc32c(uint32_t seed, const rpc::IOBuf& buf, uint32_t offset, uint32_t length) {
    uint64_t skip = offset;
    for (size_t i = 0; i < buf.backing_block_num() && length > 0; ++i) {
        const std::string_view block = buf.backing_block(i);
        if (skip >= block.size()) {
            skip -= block.size();  // wholly before the range
            continue;
        }
        const uint32_t take =
            static_cast<uint32_t>(std::min<uint64_t>(block.size() - skip, length));
        seed = ::crc32c(block.data() + skip, take, seed);
        length -= take;
        skip = 0;
    }
    return seed;
}

size_t CRC32Blocks(const rpc::IOBuf& buf, uint32_t block_size, std::vector<uint32_t>* out) {
    BlockCrc32 blocks(buf.length(), block_size, out);
    for (size_t i = 0; i < buf.backing_block_num(); ++i) {
        const std::string_view block = buf.backing_block(i);
        blocks.Add(block.data(), block.size());
    }
    return blocks.Finish();
}

}  // namespace zumet::vorn::common
