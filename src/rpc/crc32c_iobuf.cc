/*
 * Adapts an IOBuf to the chained CRC routines by passing them its block count and a callable that
 * yields the i-th block, so no flat copy is made here.
 */
#include "rpc/crc32c_iobuf.h"

#include "common/chain_crc32.h"

namespace zumet::vorn::common {

namespace {

// Backing block i of the buffer as a run of chain_crc32.h.
auto BlocksOf(const rpc::IOBuf& buf) {
    // Captures buf by reference, so the callable must not outlive it.
    return [&buf](size_t i) { return buf.backing_block(i); };
}

}  // namespace

uint32_t crc32c(uint32_t seed, const rpc::IOBuf& buf) {
    return ChainCrc32(seed, buf.backing_block_num(), BlocksOf(buf));
}

uint32_t crc32c(uint32_t seed, const rpc::IOBuf& buf, uint32_t offset, uint32_t length) {
    return ChainCrc32(seed, buf.backing_block_num(), BlocksOf(buf), offset, length);
}

size_t CRC32Blocks(const rpc::IOBuf& buf, uint32_t block_size, std::vector<uint32_t>* out) {
    return ChainBlockCrc32(buf.length(), buf.backing_block_num(), BlocksOf(buf), block_size, out);
}

}  // namespace zumet::vorn::common
