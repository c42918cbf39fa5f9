// CRC-32C over IOSlice pieces; see crc32c.h.
#include "common/crc32c.h"

namespace zumet::vorn::common {

uint32_t crc32c(uint32_t seed, const IOSlice& slice) {
    const size_t pieces = slice.backing_block_num();
    for (size_t i = 0; i < pieces; ++i) {
        const IOPiece piece = slice.backing_block(i);
        if (piece.size != 0) {
            seed = crc32c(seed, piece);
        }
    }
    return seed;
}

uint32_t crc32c(uint32_t seed, const IOSlice& slice, uint32_t offset, uint32_t length) {
    const size_t pieces = slice.backing_block_num();
    size_t i = 0;
    uint64_t skip = offset;
    for (; i < pieces && length > 0; ++i) {
        const IOPiece piece = slice.backing_block(i);
        if (skip >= piece.size) {
            skip -= piece.size;  // wholly before the range
            continue;
        }
        const uint64_t available = piece.size - skip;
        const uint32_t take = available < length ? static_cast<uint32_t>(available) : length;
        seed = ::crc32c(piece.data + skip, take, seed);
        length -= take;
        skip = 0;
    }
    return seed;
}

}  // namespace zumet::vorn::common
