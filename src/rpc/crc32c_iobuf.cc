#include "rpc/crc32c_iobuf.h"

#include <algorithm>

#include "vorn_log.h"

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
    ASSERTION(block_size > 0);
    const uint64_t size = buf.length();
    out->reserve(out->size() + (size + block_size - 1) / block_size);
    uint32_t crc = 0;
    uint32_t block_filled = 0;
    for (size_t i = 0; i < buf.backing_block_num(); ++i) {
        const std::string_view block = buf.backing_block(i);
        const char* data = block.data();
        uint64_t remaining = block.size();
        while (remaining > 0) {
            const uint32_t take =
                static_cast<uint32_t>(std::min<uint64_t>(remaining, block_size - block_filled));
            crc = ::crc32c(data, take, crc);
            data += take;
            remaining -= take;
            block_filled += take;
            if (block_filled == block_size) {
                out->push_back(crc);
                crc = 0;
                block_filled = 0;
            }
        }
    }
    if (block_filled > 0) {
        out->push_back(crc);
    }
    return out->size();
}

}  // namespace zumet::vorn::common
