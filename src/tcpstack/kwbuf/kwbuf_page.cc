#include "tcpstack/kwbuf/kwbuf_page.h"

#include <new>

#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/kwbuf/kwbuf_hugepage.h"
#include "tcpstack/kwbuf/kwbuf_page_heap.h"
#include "tcpstack/kwbuf/kwbuf_platform.h"

namespace zumet::vorn::tcpstack {

int kwbuf_page_init() {
    const uint64_t pages_per_area = g_hp_conf.size / KWBUF_PAGE_SIZE;
    const uint64_t total = pages_per_area * g_hp_conf.count;
    auto* pages = static_cast<kwbuf_page*>(kwbuf_get_platform().zalloc(sizeof(kwbuf_page) * total));
    if (pages == nullptr) {
        return -1;
    }
    uint32_t page_no = 0;
    for (uint16_t area = 0; area < g_hp_conf.count; ++area) {
        const kwbuf_hugepage& hp = g_hp_conf.hp[area];
        for (uint64_t i = 0; i < pages_per_area; ++i, ++page_no) {
            const uint64_t offset = i * KWBUF_PAGE_SIZE;
            new (&pages[page_no]) kwbuf_page{page_no, hp.virt + offset, hp.phys + offset, {}, {}};
        }
    }
    g_cache_map->pages = pages;
    g_cache_map->total_pages = page_no;
    g_cache_map->free_pages = page_no;
    return 0;
}

kwbuf_page* kwbuf_page_get(const void* addr) {
    const auto address = reinterpret_cast<uint64_t>(addr);
    const uint64_t start = kwbuf_window_start();
    if (address < start || address >= kwbuf_window_end()) {
        return nullptr;
    }
    return &g_cache_map->pages[(address - start) / KWBUF_PAGE_SIZE];
}

}  // namespace zumet::vorn::tcpstack
