// Batches leave a class from the head of its "nonempty" list; a class that has none takes one
// span from the page heap (with its lock released) and carves it. Returned elements go to the
// free list of their own span, found through the page map, so that a span fills up again and
// leaves the class as soon as its last element is back.
#include "tcpstack/kwbuf/kwbuf_central_cache.h"

#include <cstdio>
#include <cstring>

#include "tcpstack/kwbuf/kwbuf_check.h"
#include "tcpstack/kwbuf/kwbuf_free_list.h"
#include "tcpstack/kwbuf/kwbuf_page_heap.h"
#include "tcpstack/kwbuf/kwbuf_platform.h"

namespace zumet::vorn::tcpstack {

// Serves batches of equal-sized elements to callers and takes them back, with one record per size
// class as the only state shared between threads. A removal unlinks elements from spans that have
// some free and carves a fresh span only when the class has none. An insertion finds the owning
// span by address, pushes the element there and hands the span back to the page heap once it is
// whole. The class lock covers both span lists, the span free lists and the counters, and is
// dropped around page heap calls. The init function must run before the others, since it links the
// list heads and copies in the sizes.
kwbuf_central_class g_central_cache[CLASS_MAX];

namespace {

constexpr const char kModule[] = "kwbuf_central_cache";

// Tells kwbuf_free, page by page, which class the span's elements belong to (0: none).
void MarkPages(const kwbuf_span* span, uint8_t cl) {
    // One byte per page, indexed by page number, so a span of 3 pages starting at page 40 sets
    // entries 40 to 42.
    memset(&g_page_window.page_class[span->start], cl, span->length);
}

// The span must already be linked, on either list: it is first cut out of wherever it is. A
// freshly carved span is therefore added directly instead.
void MoveToHead(kwbuf_list* head, kwbuf_span* span) {
    kwbuf_list_del(&span->node);
    kwbuf_list_add_head(head, &span->node);
}

// Takes up to `n` elements from the first span of the "nonempty" list; 0 when the list is empty.
// The class is locked.
uint32_t TakeFromFirstSpan(kwbuf_central_class* c, uint32_t n, void** first, void** last) {
    if (kwbuf_list_empty(&c->nonempty_span)) {
        return 0;
    }
    kwbuf_span* span = kwbuf_span_of(c->nonempty_span.next);
    void* head = span->elem;
    KWBUF_CHECK(kModule, head != NULL);
    void* tail = head;
    uint32_t taken = 1;
    // Stops early when the span runs out: with n = 32 and 10 free elements it takes 10, and the
    // caller decides whether to go on to another span.
    while (taken < n && kwbuf_elem_next(tail) != nullptr) {
        tail = kwbuf_elem_next(tail);
        ++taken;
    }
    span->elem = kwbuf_elem_next(tail);
    kwbuf_elem_next(tail) = nullptr;
    span->free -= taken;
    c->elem_free -= taken;
    // A drained span leaves the nonempty list at once, which keeps the rule that the first span
    // there has an element to give.
    if (span->free == 0) {
        KWBUF_CHECK(kModule, span->elem == NULL);
        MoveToHead(&c->empty_span, span);
    }
    *first = head;
    *last = tail;
    return taken;
}

// A span of the class's length from the page heap, carved and owned by the class (not linked
// yet); null when the page heap has none. The class is not locked.
kwbuf_span* CarveNewSpan(kwbuf_central_class* c) {
    const uint64_t psize_bak = uint64_t{c->pages} * KWBUF_PAGE_SIZE;
    uint64_t psize = psize_bak;
    kwbuf_span* span = kwbuf_page_heap_get(&psize);
    if (span == nullptr) {
        return nullptr;
    }
    // The size is passed by pointer and checked afterwards, because the class counts on spans of
    // exactly its own page count.
    KWBUF_CHECK(kModule, psize == psize_bak);
    kwbuf_span_carve_elem(span, c->size);
    span->list = c;
    MarkPages(span, static_cast<uint8_t>(c - g_central_cache));
    kwbuf_spin_lock(&span->lock);
    // The status changes last, after the elements, the owning class and the page marks are in
    // place.
    span->status.store(SPAN_CARVED, std::memory_order_relaxed);
    kwbuf_spin_unlock(&span->lock);
    return span;
}

void DumpSpans(kwbuf_list* head) {
    int printed = 0;
    for (kwbuf_list* node = head->next; node != head; node = node->next) {
        const kwbuf_span* span = kwbuf_span_of(node);
        fprintf(stderr, "span cnt(%d) free(%d) size(%d)\t", static_cast<int>(span->elem_cnt),
                static_cast<int>(span->free), static_cast<int>(span->elem_size));
        if (++printed % 3 == 0) {
            fprintf(stderr, "\n");
        }
    }
    fprintf(stderr, "\n");
}

}  // namespace

void kwbuf_central_cache_init() {
    for (int cl = 0; cl < CLASS_MAX; ++cl) {
        kwbuf_central_class& c = g_central_cache[cl];
        kwbuf_list_init(&c.empty_span);
        kwbuf_list_init(&c.nonempty_span);
        c.span_cnt = 0;
        c.elem_cnt = 0;
        c.elem_free = 0;
        c.size = g_size_map.class_size[cl];
        c.pages = g_size_map.class_pages[cl];
        c.lock.store(0, std::memory_order_relaxed);
    }
}

uint32_t kwbuf_cc_remove_range(uint32_t cl, void** first, void** last, uint32_t n) {
    KWBUF_CHECK(kModule, n != 0);
    kwbuf_central_class* c = &g_central_cache[cl];
    kwbuf_spin_lock(&c->lock);
    uint32_t taken = TakeFromFirstSpan(c, n, first, last);
    if (taken == 0) {
        kwbuf_spin_unlock(&c->lock);
        // With the lock released, several threads may each carve a span for the same class; all of
        // them are linked, and none is lost.
        kwbuf_span* span = CarveNewSpan(c);
        // Nothing was taken, so *first and *last are left unwritten.
        if (span == nullptr) {
            return 0;
        }
        kwbuf_spin_lock(&c->lock);
        kwbuf_list_add_head(&c->nonempty_span, &span->node);
        ++c->span_cnt;
        c->elem_cnt += span->elem_cnt;
        c->elem_free += span->free;
        taken = TakeFromFirstSpan(c, n, first, last);
    }
    while (taken < n) {
        void* batch_first = nullptr;
        void* batch_last = nullptr;
        const uint32_t more = TakeFromFirstSpan(c, n - taken, &batch_first, &batch_last);
        if (more == 0) {
            break;
        }
        // The new batch goes in front, so *last stays the tail of the first batch and the chain
        // stays null-terminated. Wanting 32 with 10 in the first span, the second gives up to 22,
        // linked ahead of those 10.
        kwbuf_elem_next(batch_last) = *first;
        *first = batch_first;
        taken += more;
    }
    kwbuf_spin_unlock(&c->lock);
    return taken;
}

void kwbuf_cc_insert_range(uint32_t cl, void* first) {
    kwbuf_central_class* c = &g_central_cache[cl];
    kwbuf_spin_lock(&c->lock);
    for (void* elem = first; elem != nullptr;) {
        // The link must be read before the push below overwrites it with the span's own free list.
        void* next = kwbuf_elem_next(elem);
        const kwbuf_page* page = kwbuf_page_get(elem);
        KWBUF_CHECK(kModule, page != NULL);
        kwbuf_span* span = page->span.load(std::memory_order_relaxed);
        KWBUF_CHECK(kModule, span != NULL);
        KWBUF_CHECK(kModule, span->status != SPAN_IN_PAGE_HEAP);
        KWBUF_CHECK(kModule, span->list == c);
        // A span with no free element sits on the empty list; this element makes it eligible for
        // removals again.
        if (span->free == 0) {
            MoveToHead(&c->nonempty_span, span);
        }
        kwbuf_elem_next(elem) = span->elem;
        span->elem = elem;
        ++span->free;
        ++c->elem_free;
        if (span->free == span->elem_cnt) {
            // Unlinked and uncounted while still locked, so no other thread can take elements from
            // the span once the lock is dropped.
            kwbuf_list_del(&span->node);
            --c->span_cnt;
            c->elem_cnt -= span->elem_cnt;
            c->elem_free -= span->elem_cnt;
            // The marks are cleared before the page heap can hand these pages out again for
            // another use.
            MarkPages(span, 0);
            kwbuf_spin_unlock(&c->lock);
            kwbuf_page_heap_put(span);
            kwbuf_spin_lock(&c->lock);
        }
        elem = next;
    }
    kwbuf_spin_unlock(&c->lock);
}

void kwbuf_span_carve_elem(kwbuf_span* span, uint32_t size) {
    const uint64_t start = kwbuf_page_addr(span->start);
    // Rounds down, leaving any remainder unused: one page of 65536 bytes cut into 1152 gives 56
    // elements and 1024 spare bytes.
    const auto count = static_cast<uint32_t>(uint64_t{span->length} * KWBUF_PAGE_SIZE / size);
    void* head = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        void* elem = reinterpret_cast<void*>(start + uint64_t{i} * size);
        // The link occupies the element's first 8 bytes, so `size` must be at least 8.
        kwbuf_elem_next(elem) = head;
        head = elem;
    }
    span->elem = head;
    span->elem_cnt = count;
    span->free = count;
    span->elem_size = size;
    span->refcnt = static_cast<uint32_t*>(kwbuf_get_platform().zalloc(sizeof(uint32_t) * count));
    if (span->refcnt == nullptr) {
        kwbuf_panic_message(kModule, __LINE__, "alloc elem refcnt failed\n");
    }
}

void kwbuf_central_cache_dump() {
    fprintf(stderr, "kwbuf_central_cache_dump\n");
    uint64_t pages = 0;
    for (int cl = 0; cl < g_size_map.class_cnt; ++cl) {
        kwbuf_central_class& c = g_central_cache[cl];
        // Classes are locked one after another, so the page sum is no snapshot of a single moment
        // while other threads run.
        kwbuf_spin_lock(&c.lock);
        fprintf(
            stderr, "class id(%d) span_cnt(%d) page_cnt(%d) elem_cnt(%d) elem_free(%d) size(%d)\n",
            cl, static_cast<int>(c.span_cnt), static_cast<int>(c.pages),
            static_cast<int>(c.elem_cnt), static_cast<int>(c.elem_free), static_cast<int>(c.size));
        pages += uint64_t{c.span_cnt} * c.pages;
        kwbuf_spin_unlock(&c.lock);
    }
    fprintf(stderr, "cenral cache page cnt sum(%d)\n", static_cast<int>(pages));
}

void kwbuf_central_cache_dump_n(int cl) {
    fprintf(stderr, "kwbuf_central_cache_dump_n\n");
    if (cl < 0 || cl >= g_size_map.class_cnt) {
        return;
    }
    kwbuf_central_class& c = g_central_cache[cl];
    // Held across both listings, so that the counters and the spans printed belong together.
    kwbuf_spin_lock(&c.lock);
    fprintf(stderr, "class id[%d] size(%d) span_cnt(%d) elem_cnt(%d) elem_free(%d) page_cnt(%d)\n",
            cl, static_cast<int>(c.size), static_cast<int>(c.span_cnt),
            static_cast<int>(c.elem_cnt), static_cast<int>(c.elem_free), static_cast<int>(c.pages));
    fprintf(stderr, "empty span\n");
    DumpSpans(&c.empty_span);
    fprintf(stderr, "nonempty span\n");
    DumpSpans(&c.nonempty_span);
    kwbuf_spin_unlock(&c.lock);
}

}  // namespace zumet::vorn::tcpstack
