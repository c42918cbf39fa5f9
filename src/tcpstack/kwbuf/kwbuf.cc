// kwbuf's entry points: start-up in order (page-heap lists, areas, page map, spans, size map,
// central cache, thread-cache registry), small buffers through the thread caches, large buffers
// straight from the page heap, and the per-element lookups (reference counts, element start,
// physical address), all by direct indexing from the address.
#include "tcpstack/kwbuf/kwbuf.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "tcpstack/kwbuf/kwbuf_central_cache.h"
#include "tcpstack/kwbuf/kwbuf_check.h"
#include "tcpstack/kwbuf/kwbuf_hugepage.h"
#include "tcpstack/kwbuf/kwbuf_page_heap.h"
#include "tcpstack/kwbuf/kwbuf_platform.h"
#include "tcpstack/kwbuf/kwbuf_size_map.h"
#include "tcpstack/kwbuf/kwbuf_thread_cache.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "kwbuf";
// This value is the failure answer of the reference-count calls, so real counts have to stop one
// below it.
constexpr uint32_t kNoCount = 0xFFFFFFFF;
constexpr uint32_t kHighestCount = 0xFFFFFFFE;

// Stored with release as the last step of kwbuf_init and loaded with acquire before allocating, so
// a thread that sees true also sees the finished structures.
std::atomic<bool> g_started{false};

// The span of a handed-out element holding `addr` (a large buffer or a carved span), with the
// element's index; null when `addr` is not inside one.
kwbuf_span* ElementOf(const void* addr, uint32_t* index) {
    const kwbuf_page* page = kwbuf_page_get(addr);
    if (page == nullptr) {
        return nullptr;
    }
    kwbuf_span* span = page->span.load(std::memory_order_relaxed);
    if (span == nullptr) {
        return nullptr;
    }
    const uint8_t status = span->status.load(std::memory_order_relaxed);
    // Spans in any other state have no elements to find. The elem_size test also protects the
    // division below.
    if ((status != SPAN_TAKEN && status != SPAN_CARVED) || span->refcnt == nullptr ||
        span->elem_size == 0) {
        return nullptr;
    }
    const uint64_t offset = reinterpret_cast<uint64_t>(addr) - kwbuf_page_addr(span->start);
    // With elem_size 256, an address 600 bytes into the span lies in element 2, which covers bytes
    // 512 to 767. Space left over after the last whole element gives an index of elem_cnt or more
    // and is refused.
    const uint64_t element = offset / span->elem_size;
    if (element >= span->elem_cnt) {
        return nullptr;
    }
    *index = static_cast<uint32_t>(element);
    return span;
}

uint32_t* CountOf(void* addr) {
    uint32_t index = 0;
    kwbuf_span* span = ElementOf(addr, &index);
    // Callers change the count in place with plain arithmetic, so threads sharing an element must
    // not update its count at the same time.
    return span != nullptr ? &span->refcnt[index] : nullptr;
}

// A large buffer: a span of whole pages of its own.
__attribute__((noinline)) void* MallocLarge(uint32_t size, uint32_t flags) {
    uint64_t bytes = size;
    // bytes is passed by address, and the value it holds afterwards, not the requested size,
    // becomes elem_size.
    kwbuf_span* span = kwbuf_page_heap_get(&bytes);
    if (span == nullptr) {
        return nullptr;
    }
    // The counter is allocated before any span field is set, so on failure the span goes back as
    // it came.
    auto* refcnt = static_cast<uint32_t*>(kwbuf_get_platform().zalloc(sizeof(uint32_t)));
    if (refcnt == nullptr) {
        kwbuf_page_heap_put(span);
        return nullptr;
    }
    span->flags = flags;
    span->elem_size = static_cast<uint32_t>(bytes);
    span->elem_cnt = 1;
    span->free = 1;
    span->refcnt = refcnt;
    return reinterpret_cast<void*>(kwbuf_page_addr(span->start));
}

// Anything but an element of a carved span: a large buffer, or an address kwbuf did not hand out.
__attribute__((noinline)) void FreeLarge(void* addr) {
    const kwbuf_page* page = kwbuf_page_get(addr);
    // The checks run from the page to its span and then to the span's state, as each lookup needs
    // the one before it.
    KWBUF_CHECK(kModule, page != NULL);
    kwbuf_span* span = page->span.load(std::memory_order_relaxed);
    KWBUF_CHECK(kModule, span != NULL);
    KWBUF_CHECK(kModule, span->status != SPAN_IN_PAGE_HEAP);
    KWBUF_CHECK(kModule, span->status != SPAN_CARVED);  // its page would have had a class
    const uint64_t start = kwbuf_page_addr(span->start);
    // Only the start of a large buffer can be freed; a pointer into its middle fails here.
    KWBUF_CHECK(kModule, (uint64_t)addr == start);
    // A buffer allocated with KWBUF_FLAG_KEEP goes through the same checks but stays allocated, so
    // freeing it has no effect.
    if ((span->flags & KWBUF_FLAG_KEEP) != 0) {
        return;
    }
    kwbuf_page_heap_put(span);
}

}  // namespace

int kwbuf_init(uint32_t mode, uint64_t total, const char* hugepage_dir) {
    // -1 means that nothing was touched: the total is zero or no multiple of the unit, or start-up
    // already succeeded. A start that fails later returns -2 and leaves g_started false, so this
    // test does not block another attempt.
    if (total == 0 || total % KWBUF_TOTAL_UNIT != 0 || g_started.load(std::memory_order_acquire)) {
        return -1;
    }
    if (kwbuf_cache_map_init() != 0) {
        fprintf(stderr, "kwbuf: no memory for the page heap\n");
        return -2;
    }
    if (kwbuf_hugepage_map(mode, total, hugepage_dir) != 0) {
        kwbuf_cache_map_release();
        return -2;
    }
    if (kwbuf_page_init() != 0 || kwbuf_span_init() != 0) {
        fprintf(stderr, "kwbuf: no memory for the page and span descriptors\n");
        // Both earlier steps have succeeded by now, so the cache map and the area mappings are
        // both given back.
        kwbuf_cache_map_release();
        kwbuf_hugepage_unmap();
        return -2;
    }
    kwbuf_size_map_init();
    kwbuf_central_cache_init();
    kwbuf_thread_cache_stats_init();
    g_started.store(true, std::memory_order_release);
    return 0;
}

void* kwbuf_malloc(uint32_t size) {
    return kwbuf_malloc_flags(size, 0);
}

void* kwbuf_malloc_flags(uint32_t size, uint32_t flags) {
    if (size == 0 || size > KWBUF_MAX_SIZE || (flags & ~KWBUF_FLAG_KEEP) != 0 ||
        !g_started.load(std::memory_order_acquire)) {
        return nullptr;
    }
    if (size <= KWBUF_SMALL_MAX) {
        // Flags are stored per span and a small element shares its span with others, so a small
        // request with KWBUF_FLAG_KEEP gets null instead of a buffer that ignores the flag.
        return flags == 0 ? kwbuf_tc_alloc(size) : nullptr;
    }
    return MallocLarge(size, flags);
}

void kwbuf_free(void* addr) {
    // Elements of carved spans, the common case, are told by their page's class alone.
    const uint64_t offset = kwbuf_window_offset(addr);
    // An address outside the window must not index page_class; it goes on to FreeLarge, whose
    // checks deal with it.
    if (offset < g_page_window.bytes) {
        const uint8_t cl = g_page_window.page_class[offset / KWBUF_PAGE_SIZE];
        // Class 0 means that the page belongs to no carved span, which leaves large buffers and
        // addresses that were not handed out.
        if (cl != 0) {
            kwbuf_tc_free(addr, cl);
            return;
        }
    }
    FreeLarge(addr);
}

uint32_t kwbuf_get_refcnt(void* addr) {
    const uint32_t* count = CountOf(addr);
    return count != nullptr ? *count : kNoCount;
}

uint32_t kwbuf_add_refcnt(void* addr) {
    uint32_t* count = CountOf(addr);
    // At 0xFFFFFFFE the count is left alone, because one more would equal the failure value.
    if (count == nullptr || *count >= kHighestCount) {
        return kNoCount;
    }
    return ++*count;
}

uint32_t kwbuf_dec_refcnt(void* addr) {
    uint32_t* count = CountOf(addr);
    // Going below 0 would wrap to the failure value, so it is refused. Reaching 0 frees nothing;
    // the caller still has to call kwbuf_free.
    if (count == nullptr || *count == 0) {
        return kNoCount;
    }
    return --*count;
}

uint64_t kwbuf_get_phy(const void* addr) {
    const kwbuf_page* page = kwbuf_page_get(addr);
    if (page == nullptr) {
        return 0;
    }
    // Adds the offset within the page to the page's physical address: 0x120 bytes into a page at
    // 0x40000000 gives 0x40000120.
    return page->phys + (reinterpret_cast<uint64_t>(addr) - page->virt);
}

void* kwbuf_addr_aligned(const void* addr) {
    uint32_t index = 0;
    const kwbuf_span* span = ElementOf(addr, &index);
    if (span == nullptr) {
        return nullptr;
    }
    const uint64_t start = kwbuf_page_addr(span->start);
    // Index 2 with elem_size 256 gives start + 512. The cast makes the product 64 bits wide, so it
    // cannot overflow.
    return reinterpret_cast<void*>(start + static_cast<uint64_t>(span->elem_size) * index);
}

int is_kwbuf_mem(const void* addr, uint64_t len) {
    const uint64_t offset = kwbuf_window_offset(addr);
    if (addr == nullptr || len == 0 || offset >= g_page_window.bytes) {
        return 0;
    }
    // Comparing len - 1 with the bytes left avoids an overflowing offset + len. With 4096 bytes
    // left, a len of 4096 is inside (4095 < 4096) and 4097 is not. A len of 0 was refused above
    // because the subtraction would wrap.
    return len - 1 < g_page_window.bytes - offset ? 1 : 0;
}

int kwbuf_get_mem_cnt() {
    return g_hp_conf.count;
}

int kwbuf_get_mem_layout(kwbuf_mem_layout* layout, int n, uint64_t* area_size) {
    // Asking for fewer areas than exist returns the first n; asking for more is refused, not
    // trimmed.
    if (layout == nullptr || area_size == nullptr || n <= 0 || n > g_hp_conf.count) {
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        layout[i] = kwbuf_mem_layout{g_hp_conf.hp[i].virt, g_hp_conf.hp[i].phys};
    }
    *area_size = g_hp_conf.size;
    return 0;
}

void kwbuf_hp_info_dump() {
    fprintf(stderr, "kwbuf_hp_info_dump\n");
    fprintf(stderr, "hugepage size: %lu, cnt: %d, node: %d\n",
            static_cast<unsigned long>(g_hp_conf.size), g_hp_conf.count, g_hp_conf.node);
    for (int i = 0; i < g_hp_conf.count; ++i) {
        const kwbuf_hugepage& hp = g_hp_conf.hp[i];
        fprintf(stderr, "hugepage[%d]:\n", i);
        fprintf(stderr, "\tvirt addr: 0x%lx\n", static_cast<unsigned long>(hp.virt));
        fprintf(stderr, "\tphys addr: 0x%lx\n", static_cast<unsigned long>(hp.phys));
        fprintf(stderr, "\tfile path: %s\n", hp.path);
    }
}

void kwbuf_page_info_dump() {
    fprintf(stderr, "kwbuf_page_info_dump\n");
    // The page total lives in the cache map, so without one there is nothing to walk.
    if (g_cache_map == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < g_cache_map->total_pages; ++i) {
        const kwbuf_page& page = g_page_window.pages[i];
        fprintf(stderr, "page[%d] phys addr: 0x%lx virt addr: 0x%lx\n", static_cast<int>(i),
                static_cast<unsigned long>(page.phys), static_cast<unsigned long>(page.virt));
    }
    fprintf(stderr, "total page cnt: %lu, free: %lu\n",
            static_cast<unsigned long>(g_cache_map->total_pages),
            static_cast<unsigned long>(kwbuf_page_heap_free_pages()));
}

}  // namespace zumet::vorn::tcpstack
