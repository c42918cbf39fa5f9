// CRC-32C over the RPC runtime's IOBuf, with the semantics of the IOSlice forms in
// common/crc32c.h and common/checksum.h: chained over the backing blocks in order, no
// inversion, lengths and offsets unsigned 32-bit. The functions only read the buffer and keep no
// state: any thread that may read the buffer may call them.
#pragma once

#include <cstdint>
#include <vector>

#include "base/iobuf.h"
#include "common/crc32c.h"

namespace zumet::vorn::common {

// Every byte of the buffer.
uint32_t crc32c(uint32_t seed, const rpc::IOBuf& buf);
inline uint32_t crc32v(const rpc::IOBuf& buf) {
    return crc32c(0, buf);
}

// Bytes [offset, offset + length) of the buffer, cut at its end: the seed when the range is
// empty or starts at or past the end.
uint32_t crc32c(uint32_t seed, const rpc::IOBuf& buf, uint32_t offset, uint32_t length);
inline uint32_t crc32v(const rpc::IOBuf& buf, uint32_t offset, uint32_t length) {
    return crc32c(0, buf, offset, length);
}

// Appends crc32v of each consecutive block of `block_size` (> 0) bytes of the buffer (the last
// one may be shorter) to *out and returns out->size(); entries already in *out stay in front.
size_t CRC32Blocks(const rpc::IOBuf& buf, uint32_t block_size, std::vector<uint32_t>* out);

}  // namespace zumet::vorn::common
