// CRC-32C over IOSlice pieces: the whole and range forms of crc32c.h and CRC32Blocks of
// checksum.h.
#include "common/chain_crc32.h"
#include "common/checksum.h"
#include "common/crc32c.h"

namespace zumet::vorn::common {

namespace {

// Piece i of the slice as a run of chain_crc32.h.
auto PiecesOf(const IOSlice& slice) {
    return [&slice](size_t i) {
        const IOPiece piece = slice.backing_block(i);
        return std::string_view(piece.data, piece.size);
    };
}

}  // namespace

uint32_t crc32c(uint32_t seed, const IOSlice& slice) {
    return ChainCrc32(seed, slice.backing_block_num(), PiecesOf(slice));
}

uint32_t crc32c(uint32_t seed, const IOSlice& slice, uint32_t offset, uint32_t length) {
    return ChainCrc32(seed, slice.backing_block_num(), PiecesOf(slice), offset, length);
}

size_t CRC32Blocks(const IOSlice& slice, uint32_t block_size, std::vector<uint32_t>* out) {
    return ChainBlockCrc32(slice.size(), slice.backing_block_num(), PiecesOf(slice), block_size,
                           out);
}

}  // namespace zumet::vorn::common
