// The CRC-32C loops over a chain of byte runs, shared by the IOSlice forms (common/crc32c.h,
// common/checksum.h) and the IOBuf forms (rpc/crc32c_iobuf.h): the whole chain, a range of it,
// and the per-block list. Header-only, so that vorn_common needs nothing of the RPC runtime.
//
// A chain is given as `count` runs and `run_at(i)` (i < count), which returns run i as a
// std::string_view; runs may be empty. Semantics as the public forms state them: chained in
// run order from `seed`, no inversion, offsets and lengths unsigned 32-bit. The functions keep
// no state and only read the runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/block_crc32.h"
#include "common/crc32c.h"

namespace zumet::vorn::common {

// Every byte of the chain.
template <typename RunAt>
uint32_t ChainCrc32(uint32_t seed, size_t count, RunAt&& run_at) {
    for (size_t i = 0; i < count; ++i) {
        const std::string_view run = run_at(i);
        if (!run.empty()) {
            seed = crc32c(seed, run);
        }
    }
    return seed;
}

// Bytes [offset, offset + length) of the chain, cut at its end: the seed when the range is
// empty or starts at or past the end.
template <typename RunAt>
uint32_t ChainCrc32(uint32_t seed, size_t count, RunAt&& run_at, uint32_t offset, uint32_t length) {
    uint64_t skip = offset;
    for (size_t i = 0; i < count && length > 0; ++i) {
        const std::string_view run = run_at(i);
        if (skip >= run.size()) {
            skip -= run.size();  // wholly before the range
            continue;
        }
        const auto take = static_cast<uint32_t>(std::min<uint64_t>(run.size() - skip, length));
        seed = crc32c(seed, run.data() + skip, take);
        length -= take;
        skip = 0;
    }
    return seed;
}

// Appends crc32v of each consecutive `block_size`-byte block of the chain (`total` bytes; the
// last block may be shorter) to *out and returns out->size(); see BlockCrc32.
template <typename RunAt>
size_t ChainBlockCrc32(uint64_t total, size_t count, RunAt&& run_at, uint32_t block_size,
                       std::vector<uint32_t>* out) {
    BlockCrc32 blocks(total, block_size, out);
    for (size_t i = 0; i < count; ++i) {
        const std::string_view run = run_at(i);
        blocks.Add(run.data(), run.size());
    }
    return blocks.Finish();
}

}  // namespace zumet::vorn::common
