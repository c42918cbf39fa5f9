/*
 * Accepts a request length only from 1 byte up to the pool's chunk size, and refuses both 0 and
 * chunk_size + 1 with -22.
 */
#include "tools/store_tools/request_limits.h"

#include <cstdio>

namespace zumet::vorn::store {

int CheckRequestLength(uint64_t length, uint32_t chunk_size, uint32_t pool_id) {
    if (length != 0 && length <= chunk_size) {
        return 0;
    }
    std::fprintf(stderr,
                 "invalid --length=%lu: a request takes 1 to %u bytes (the chunk size of pool "
                 "%u)\n",
                 length, chunk_size, pool_id);
    return -22;
}

}  // namespace zumet::vorn::store
