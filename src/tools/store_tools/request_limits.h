// Limits of the tool's request sizes, checked against the opened pool before any buffer is built
// or any chunk allocated, so that a size no chunk can take is refused at once instead of after
// gigabytes of buffers.
//
// Plain functions of the calling thread; refusals are one line on standard error.
#pragma once

#include <cstdint>

namespace zumet::vorn::store {

// 0 when a request of `length` bytes fits a chunk of the pool: 1 to chunk_size bytes. Otherwise
// -22 with "invalid --length=<length>: a request takes 1 to <chunk_size> bytes (the chunk size of
// pool <pool_id>)".
int CheckRequestLength(uint64_t length, uint32_t chunk_size, uint32_t pool_id);

}  // namespace zumet::vorn::store
