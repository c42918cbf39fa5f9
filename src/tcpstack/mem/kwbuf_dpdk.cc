/*
 * Starts kwbuf, records where its areas lie, and sends each freed address to the allocator that
 * owns it. Start-up reads the layout from kwbuf, appends every area address to a fixed registry
 * and only then starts the address translation maps. The registry has no lock, so it must be
 * complete before other threads read it. Allocation goes straight to kwbuf, while freeing first
 * asks the mbuf pool table.
 */
#include "tcpstack/mem/kwbuf_dpdk.h"

#include <rte_mbuf.h>

#include <vector>

#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/log/log.h"
#include "tcpstack/mem/kwbuf_mempool.h"
#include "tcpstack/mem/mem_map.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "kwbuf_dpdk";

// Written by zazur_kwbuf_init on the start-up thread, read afterwards.
struct KwbufAreaRegistry {
    uint64_t addr[KWBUF_MAX_AREAS];
    int count;
};
KwbufAreaRegistry g_kwbuf_areas;

}  // namespace

int rte_eal_register_kwbuf_mem(uint64_t addr) {
    if (g_kwbuf_areas.count >= KWBUF_MAX_AREAS) {
        return -1;
    }
    g_kwbuf_areas.addr[g_kwbuf_areas.count++] = addr;
    return 0;
}

const uint64_t* rte_eal_get_kwbuf_mem(int* count) {
    *count = g_kwbuf_areas.count;
    return g_kwbuf_areas.addr;
}

int zazur_kwbuf_init(uint64_t total, const char* hugepage_dir) {
    const int status = kwbuf_init(0, total, hugepage_dir);
    if (status != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "kwbuf_init failed: %d\n", status);
        return -1;
    }
    const int count = kwbuf_get_mem_cnt();
    // Bounds the count before it sizes the vector, and ensures that an empty registry has room for
    // every area, which is why the loop below ignores the append result.
    if (total > KWBUF_MAX_TOTAL || count < 1 || count > KWBUF_MAX_AREAS) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "kwbuf of %lu bytes in %d areas is not supported\n",
                 static_cast<unsigned long>(total), count);
        return -1;
    }
    std::vector<kwbuf_mem_layout> layout(count);
    uint64_t area_size = 0;
    kwbuf_get_mem_layout(layout.data(), count, &area_size);
    for (const kwbuf_mem_layout& area : layout) {
        rte_eal_register_kwbuf_mem(area.virt);
    }
    if (zazur_mem_map_init() != 0 || zazur_vtophys_init() != 0) {
        return -1;
    }
    return 0;
}

void* zazur_kwbuf_malloc(uint32_t size) {
    return kwbuf_malloc(size);
}

void zazur_kwbuf_free(void* addr) {
    // The pool test has to come first: a pool's memory is itself one kwbuf buffer, so an address
    // inside it must go back through its mbuf and not to kwbuf_free.
    if (const kwbuf_mp_entry* pool = kwbuf_mempool_of(addr)) {
        rte_mbuf* mbuf = kwbuf_mbuf_in(pool, addr);
        if (mbuf == nullptr) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "%p lies in mbuf pool %s but in none of its mbufs: not freed\n", addr,
                     pool->name);
            return;
        }
        rte_pktmbuf_free(mbuf);
        return;
    }
    kwbuf_free(addr);
}

}  // namespace zumet::vorn::tcpstack
