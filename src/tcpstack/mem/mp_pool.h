// The stack's plain memory pools: fixed-size chunks in DPDK memory, for records every core takes
// and gives back at a high rate (streams and their variables). Each chunk is rounded up to a cache
// line; a pool has no per-core cache of its own, so takes and returns go through the pool's ring.
// Any thread after the EAL has started.
#pragma once

#include <cstddef>

struct rte_mempool;

namespace zumet::vorn::tcpstack {

// A pool of total_size / chunk_size chunks of chunk_size bytes on the calling core's NUMA socket,
// or null (after "Can't allocate memory for mempool!" at error level) when DPDK refuses it or the
// sizes give no chunk.
rte_mempool* MPCreate(const char* name, int chunk_size, size_t total_size);
// One chunk, or null when the pool is empty.
void* MPAllocateChunk(rte_mempool* mp);
// Puts `chunk` (taken from `mp`) back.
void MPFreeChunk(rte_mempool* mp, void* chunk);
void MPDestroy(rte_mempool* mp);
// Chunks available now.
int MPGetFreeChunks(rte_mempool* mp);

}  // namespace zumet::vorn::tcpstack
