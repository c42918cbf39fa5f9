/*
 * Thin wrappers over DPDK mempools: MPCreate turns a byte budget into a chunk count, and chunks
 * then move between that pool and its callers through MPAllocateChunk and MPFreeChunk until
 * MPDestroy.
 */
#include "tcpstack/mem/mp_pool.h"

#include <rte_lcore.h>
#include <rte_mempool.h>

#include <cstdint>

#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "mp_pool";
constexpr int kLine = 64;

}  // namespace

rte_mempool* MPCreate(const char* name, int chunk_size, size_t total_size) {
    const size_t chunks = chunk_size > 0 ? total_size / static_cast<size_t>(chunk_size) : 0;
    rte_mempool* mp = nullptr;
    // Keeps the count within DPDK's 32-bit argument and the rounding below within int; a refused
    // size leaves mp null and ends in the same error log as a DPDK failure.
    if (chunks > 0 && chunks <= UINT32_MAX && chunk_size <= INT32_MAX - kLine) {
        // The count comes from the unrounded size: 1000 bytes in chunks of 100 give 10 elements of
        // 128 bytes each.
        const auto element = static_cast<uint32_t>((chunk_size + kLine - 1) / kLine * kLine);
        mp = rte_mempool_create(name, static_cast<unsigned>(chunks), element, 0, 0, nullptr,
                                nullptr, nullptr, nullptr, static_cast<int>(rte_socket_id()),
                                RTE_MEMPOOL_F_NO_SPREAD);
    }
    if (mp == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Can't allocate memory for mempool!\n");
    }
    return mp;
}

void* MPAllocateChunk(rte_mempool* mp) {
    void* chunk = nullptr;
    return rte_mempool_get(mp, &chunk) == 0 ? chunk : nullptr;
}

void MPFreeChunk(rte_mempool* mp, void* chunk) {
    rte_mempool_put(mp, chunk);
}

void MPDestroy(rte_mempool* mp) {
    rte_mempool_free(mp);
}

int MPGetFreeChunks(rte_mempool* mp) {
    return static_cast<int>(rte_mempool_avail_count(mp));
}

}  // namespace zumet::vorn::tcpstack
