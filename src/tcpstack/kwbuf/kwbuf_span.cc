// Splitting and merging spans. A merge looks at the neighbour through the page next to the span:
// holding that page's lock keeps the neighbour's descriptor alive (whoever absorbs it must first
// re-point the page under the same lock), and the neighbour's lock guards its status. A neighbour
// that is not free or lies in another cell stays as it is; within one cell the result cannot
// exceed 8192 pages.
#include "tcpstack/kwbuf/kwbuf_span.h"

#include <cstdlib>
#include <new>

#include "tcpstack/kwbuf/kwbuf_check.h"
#include "tcpstack/kwbuf/kwbuf_hugepage.h"
#include "tcpstack/kwbuf/kwbuf_page_heap.h"
#include "tcpstack/kwbuf/kwbuf_platform.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "kwbuf_span";

void PointPagesAt(uint32_t first, uint32_t count, kwbuf_span* span) {
    for (uint32_t page_no = first; page_no < first + count; ++page_no) {
        kwbuf_page& page = g_page_window.pages[page_no];
        kwbuf_spin_lock(&page.lock);
        page.span.store(span, std::memory_order_relaxed);
        kwbuf_spin_unlock(&page.lock);
    }
}

void ClearElements(kwbuf_span* span) {
    span->elem_cnt = 0;
    span->free = 0;
    span->elem_size = 0;
    span->list = nullptr;
    span->elem = nullptr;
}

// Claims the span on page `page_no` for a merge with `span`: it must be free and of the same
// cell. Returns it in transition (status 3), or null.
kwbuf_span* ClaimNeighbour(uint32_t page_no, const kwbuf_span* span) {
    kwbuf_page& page = g_page_window.pages[page_no];
    kwbuf_spin_lock(&page.lock);
    kwbuf_span* neighbour = page.span.load(std::memory_order_relaxed);
    kwbuf_span* claimed = nullptr;
    if (neighbour != nullptr) {
        kwbuf_spin_lock(&neighbour->lock);
        if (neighbour->status.load(std::memory_order_relaxed) == SPAN_IN_PAGE_HEAP &&
            neighbour->cell == span->cell) {
            neighbour->status.store(SPAN_IN_TRANSITION, std::memory_order_relaxed);
            claimed = neighbour;
        }
        kwbuf_spin_unlock(&neighbour->lock);
    }
    kwbuf_spin_unlock(&page.lock);
    if (claimed != nullptr) {
        kwbuf_page_heap_unlink(claimed);
    }
    return claimed;
}

// Joins `right` onto the end of `left`, keeping `survivor` (one of the two) and freeing the other.
void Merge(kwbuf_span* survivor, kwbuf_span* left, kwbuf_span* right) {
    KWBUF_CHECK(kModule, left->start + left->length == right->start);
    KWBUF_CHECK(kModule, kwbuf_span_can_free(left) != 0 && kwbuf_span_can_free(right) != 0);
    kwbuf_span* absorbed = survivor == left ? right : left;
    PointPagesAt(absorbed->start, absorbed->length, survivor);
    survivor->start = left->start;
    survivor->length = left->length + right->length;
    free(absorbed);
}

}  // namespace

kwbuf_span* kwbuf_span_new(uint32_t segment, uint32_t cell, uint32_t start, uint32_t length,
                           uint8_t status) {
    void* memory = kwbuf_get_platform().zalloc(sizeof(kwbuf_span));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* span = new (memory) kwbuf_span{};
    span->status.store(status, std::memory_order_relaxed);
    span->segment = segment;
    span->cell = cell;
    span->start = start;
    span->length = length;
    kwbuf_list_init(&span->node);
    return span;
}

int kwbuf_span_init() {
    const uint64_t area = g_hp_conf.size;
    const uint32_t pages_per_area = static_cast<uint32_t>(area / KWBUF_PAGE_SIZE);
    uint32_t segment = 0;
    for (uint16_t first = 0; first < g_hp_conf.count; ++segment) {
        uint16_t end = first + 1;
        while (end < g_hp_conf.count &&
               g_hp_conf.hp[end].phys == g_hp_conf.hp[end - 1].phys + area) {
            ++end;
        }
        uint32_t start = first * pages_per_area;
        const uint32_t stop = end * pages_per_area;
        uint32_t length = (stop - start) % KWBUF_MAX_SPAN_PAGES;
        if (length == 0) {
            length = KWBUF_MAX_SPAN_PAGES;
        }
        for (; start < stop; start += length, length = KWBUF_MAX_SPAN_PAGES) {
            kwbuf_span* span = kwbuf_span_new(segment, start, start, length, SPAN_IN_TRANSITION);
            if (span == nullptr) {
                return -1;
            }
            for (uint32_t page_no = start; page_no < start + length; ++page_no) {
                g_page_window.pages[page_no].span.store(span, std::memory_order_relaxed);
            }
            kwbuf_page_heap_link(span);
        }
        first = end;
    }
    return 0;
}

int kwbuf_span_fetch(kwbuf_span* span, uint32_t pages) {
    KWBUF_CHECK(kModule, span->length >= pages);
    kwbuf_span* rest = nullptr;
    if (span->length > pages) {
        rest = kwbuf_span_new(span->segment, span->cell, span->start + pages, span->length - pages,
                              SPAN_IN_TRANSITION);
        if (rest == nullptr) {
            return -1;
        }
    }
    kwbuf_page_heap_unlink(span);
    if (rest != nullptr) {
        PointPagesAt(rest->start, rest->length, rest);
        kwbuf_page_heap_link(rest);
    }
    span->length = pages;
    ClearElements(span);
    return 0;
}

void kwbuf_span_reclaim(kwbuf_span* span) {
    ClearElements(span);
    span->status.store(SPAN_IN_TRANSITION, std::memory_order_relaxed);
    span->flags = 0;
    free(span->refcnt);
    span->refcnt = nullptr;
    KWBUF_CHECK(kModule, kwbuf_span_can_free(span) != 0);
    KWBUF_CHECK(kModule, kwbuf_list_empty(&span->node));
    KWBUF_CHECK(kModule, span->elem == NULL);
    if (span->start > 0) {
        if (kwbuf_span* left = ClaimNeighbour(span->start - 1, span)) {
            Merge(span, left, span);
        }
    }
    if (span->start + span->length < g_cache_map->total_pages) {
        if (kwbuf_span* right = ClaimNeighbour(span->start + span->length, span)) {
            Merge(span, span, right);
        }
    }
    kwbuf_page_heap_link(span);
}

bool kwbuf_span_can_free(const kwbuf_span* span) {
    const uint8_t status = span->status.load(std::memory_order_relaxed);
    return status == SPAN_IN_PAGE_HEAP || status == SPAN_IN_TRANSITION;
}

}  // namespace zumet::vorn::tcpstack
