/*
 * Lays one descriptor per 64 KiB page over the mapped hugepage areas and publishes them as the
 * window that address lookups index; the areas must be mapped and g_cache_map allocated first.
 */
#include "tcpstack/kwbuf/kwbuf_page.h"

#include <cstdlib>
#include <new>

#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/kwbuf/kwbuf_hugepage.h"
#include "tcpstack/kwbuf/kwbuf_page_heap.h"
#include "tcpstack/kwbuf/kwbuf_platform.h"

namespace zumet::vorn::tcpstack {

kwbuf_page_window g_page_window;

int kwbuf_page_init() {
    const uint64_t pages_per_area = g_hp_conf.size / KWBUF_PAGE_SIZE;
    const uint64_t total = pages_per_area * g_hp_conf.count;
    const kwbuf_platform& platform = kwbuf_get_platform();
    auto* pages = static_cast<kwbuf_page*>(platform.zalloc(sizeof(kwbuf_page) * total));
    auto* page_class = static_cast<uint8_t*>(pages != nullptr ? platform.zalloc(total) : nullptr);
    // One test covers both allocations: the second is skipped when the first fails, and free
    // accepts the null.
    if (page_class == nullptr) {
        free(pages);
        return -1;
    }
    uint32_t page_no = 0;
    // page_no runs on across areas, matching address order because the areas lie back to back:
    // with 2 MiB areas of 32 pages, area 1 begins at page 32.
    for (uint16_t area = 0; area < g_hp_conf.count; ++area) {
        const kwbuf_hugepage& hp = g_hp_conf.hp[area];
        for (uint64_t i = 0; i < pages_per_area; ++i, ++page_no) {
            const uint64_t offset = i * KWBUF_PAGE_SIZE;
            new (&pages[page_no]) kwbuf_page{page_no, hp.virt + offset, hp.phys + offset, {}, {}};
        }
    }
    g_page_window =
        kwbuf_page_window{kwbuf_window_start(), total * KWBUF_PAGE_SIZE, pages, page_class};
    g_cache_map->total_pages = page_no;
    g_cache_map->free_pages = page_no;
    return 0;
}

void kwbuf_page_release() {
    free(g_page_window.pages);
    free(g_page_window.page_class);
    // With zero bytes every later lookup misses instead of indexing freed descriptors.
    g_page_window = kwbuf_page_window{};
}

}  // namespace zumet::vorn::tcpstack
