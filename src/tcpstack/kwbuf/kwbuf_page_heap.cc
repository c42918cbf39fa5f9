// Page-heap lists. A taker walks a list under its lock and claims the first free span under the
// span's lock (status 0 -> 1), then lets go of both before splitting: spans in transition (being
// merged or split by another thread) are passed over, never waited for.
#include "tcpstack/kwbuf/kwbuf_page_heap.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "tcpstack/kwbuf/kwbuf_check.h"
#include "tcpstack/kwbuf/kwbuf_platform.h"

namespace zumet::vorn::tcpstack {

kwbuf_cache_map* g_cache_map = nullptr;

namespace {

constexpr const char kModule[] = "kwbuf_page_heap";

// The first free span of list `index`, claimed (status 1) and still linked; null when none.
kwbuf_span* ClaimFromList(uint32_t index) {
    kwbuf_span* claimed = nullptr;
    kwbuf_spin_lock(&g_cache_map->list_lock[index]);
    kwbuf_list* head = &g_cache_map->span_list[index];
    // The list lock is held for the whole walk, so no node can be unlinked under it. Each span's
    // lock nests inside it; code that took a list lock while holding a span lock could deadlock
    // against this loop.
    for (kwbuf_list* node = head->next; node != head && claimed == nullptr; node = node->next) {
        kwbuf_span* span = kwbuf_span_of(node);
        kwbuf_spin_lock(&span->lock);
        if (span->status.load(std::memory_order_relaxed) == SPAN_IN_PAGE_HEAP) {
            span->status.store(SPAN_TAKEN, std::memory_order_relaxed);
            claimed = span;
        }
        kwbuf_spin_unlock(&span->lock);
    }
    kwbuf_spin_unlock(&g_cache_map->list_lock[index]);
    return claimed;
}

// A negative count subtracts: converted to unsigned, it wraps modulo 2^64, so adding -2 to 10
// leaves 8.
void AddFreePages(int64_t pages) {
    kwbuf_spin_lock(&g_cache_map->count_lock);
    g_cache_map->free_pages += pages;
    kwbuf_spin_unlock(&g_cache_map->count_lock);
}

}  // namespace

int kwbuf_cache_map_init() {
    void* memory = kwbuf_get_platform().zalloc(sizeof(kwbuf_cache_map));
    if (memory == nullptr) {
        return -1;
    }
    g_cache_map = new (memory) kwbuf_cache_map{};
    // Zeroed heads would not read as empty, because an empty head points at itself; each must be
    // linked before its first use.
    for (kwbuf_list& list : g_cache_map->span_list) {
        kwbuf_list_init(&list);
    }
    return 0;
}

// Does nothing when the map was never allocated. Takes no locks, so no other thread may be using
// the heap, and frees only spans still linked in a list.
void kwbuf_cache_map_release() {
    if (g_cache_map == nullptr) {
        return;
    }
    for (kwbuf_list& head : g_cache_map->span_list) {
        while (!kwbuf_list_empty(&head)) {
            kwbuf_span* span = kwbuf_span_of(head.next);
            kwbuf_list_del(&span->node);
            free(span);
        }
    }
    // Works through g_page_window alone, and is harmless if the page map was never built, since
    // its pointers are then null.
    kwbuf_page_release();
    g_cache_map->~kwbuf_cache_map();
    free(g_cache_map);
    g_cache_map = nullptr;
}

kwbuf_span* kwbuf_page_heap_get(uint64_t* size) {
    // Rounds up to whole pages: 100000 bytes give 2 pages, and *size becomes 131072. A size of 0
    // gives 0 pages, and so does one so large that the sum wraps; both are refused below.
    const uint64_t pages = (*size + KWBUF_PAGE_SIZE - 1) / KWBUF_PAGE_SIZE;
    if (pages == 0 || pages > KWBUF_MAX_SPAN_PAGES) {
        return nullptr;
    }
    // Walks from the exact length upwards, so the shortest sufficient span is split: for 3 pages
    // with lists 3 and 4 empty, a 5-page span is taken and 2 pages are left over. The count is
    // read without the lock as a hint; ClaimFromList decides.
    for (uint32_t index = static_cast<uint32_t>(pages); index <= KWBUF_MAX_SPAN_PAGES; ++index) {
        if (g_cache_map->span_cnt[index].load(std::memory_order_relaxed) == 0) {
            continue;
        }
        kwbuf_span* span = ClaimFromList(index);
        if (span == nullptr) {
            continue;  // every span of the list is in transition
        }
        KWBUF_CHECK(kModule, span->flags == 0);
        if (kwbuf_span_fetch(span, static_cast<uint32_t>(pages)) != 0) {
            // No descriptor for the rest: the span stays whole and free.
            kwbuf_spin_lock(&span->lock);
            span->status.store(SPAN_IN_PAGE_HEAP, std::memory_order_relaxed);
            kwbuf_spin_unlock(&span->lock);
            return nullptr;
        }
        *size = pages * KWBUF_PAGE_SIZE;
        // Counted only once the split has succeeded, so the failure path above has nothing to
        // restore.
        AddFreePages(-static_cast<int64_t>(pages));
        return span;
    }
    return nullptr;
}

void kwbuf_page_heap_put(kwbuf_span* span) {
    // Read before the reclaim, because afterwards the span is free and another thread may claim or
    // split it.
    const uint32_t returned = span->length;
    kwbuf_span_reclaim(span);
    AddFreePages(returned);
}

void kwbuf_page_heap_link(kwbuf_span* span) {
    const uint32_t index = span->length;
    kwbuf_spin_lock(&g_cache_map->list_lock[index]);
    kwbuf_list_add_head(&g_cache_map->span_list[index], &span->node);
    g_cache_map->span_cnt[index].fetch_add(1, std::memory_order_relaxed);
    kwbuf_spin_unlock(&g_cache_map->list_lock[index]);
    // The span turns free only after it is linked, so whoever claims it can rely on finding it in
    // a list to unlink. Until then ClaimFromList passes over it. The two locks are taken one after
    // the other, never nested.
    kwbuf_spin_lock(&span->lock);
    span->status.store(SPAN_IN_PAGE_HEAP, std::memory_order_relaxed);
    kwbuf_spin_unlock(&span->lock);
}

void kwbuf_page_heap_unlink(kwbuf_span* span) {
    // The length must still be the one the span was linked under, so unlink before changing it;
    // otherwise the wrong lock is taken and the wrong count drops.
    const uint32_t index = span->length;
    kwbuf_spin_lock(&g_cache_map->list_lock[index]);
    kwbuf_list_del(&span->node);
    g_cache_map->span_cnt[index].fetch_sub(1, std::memory_order_relaxed);
    kwbuf_spin_unlock(&g_cache_map->list_lock[index]);
}

uint64_t kwbuf_page_heap_free_pages() {
    kwbuf_spin_lock(&g_cache_map->count_lock);
    const uint64_t pages = g_cache_map->free_pages;
    kwbuf_spin_unlock(&g_cache_map->count_lock);
    return pages;
}

void kwbuf_page_heap_dump() {
    fprintf(stderr, "kwbuf_page_heap_dump\n");
    if (g_cache_map == nullptr) {
        return;
    }
    for (uint32_t index = 0; index <= KWBUF_MAX_SPAN_PAGES; ++index) {
        kwbuf_spin_lock(&g_cache_map->list_lock[index]);
        kwbuf_list* head = &g_cache_map->span_list[index];
        for (kwbuf_list* node = head->next; node != head; node = node->next) {
            // Status is read without the span's lock, so it is a snapshot; a span claimed but not
            // yet unlinked can still appear here as taken.
            const kwbuf_span* span = kwbuf_span_of(node);
            fprintf(stderr, "i:%d span start %u, length: %u status:%u\n", index, span->start,
                    span->length, span->status.load(std::memory_order_relaxed));
        }
        kwbuf_spin_unlock(&g_cache_map->list_lock[index]);
    }
}

}  // namespace zumet::vorn::tcpstack
