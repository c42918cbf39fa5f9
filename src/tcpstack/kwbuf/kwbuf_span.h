// Spans: runs of adjacent pages inside one segment (physically contiguous areas), at most 8192
// pages (512 MiB). A span never crosses the lines along which kwbuf_span_init cut its segment
// (its cell), so that a cell whose pages are all free again is one whole span again, whatever
// order its pieces came back in. A span is free in the page heap (status 0), taken as one large
// buffer or to be carved (1), carved into elements of a size class (2), or in transition while it
// is split off, merged or returned (3). Only a span in status 0 may be taken or merged into a
// neighbour, and only its own thread (the one that set status 1 or 3) changes the other fields.
//
// Locks: a span's lock guards its status against takers and merging neighbours. Order: a list's
// lock before a span's (page heap walk); a page's lock before its span's (merge); no span lock is
// held while a list or page lock is taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tcpstack/kwbuf/kwbuf_list.h"
#include "tcpstack/kwbuf/kwbuf_spinlock.h"

namespace zumet::vorn::tcpstack {

enum : uint8_t {
    SPAN_IN_PAGE_HEAP = 0,
    SPAN_TAKEN = 1,
    SPAN_CARVED = 2,
    SPAN_IN_TRANSITION = 3,
};

struct kwbuf_central_class;

struct kwbuf_span {
    std::atomic<uint8_t> status;
    uint32_t segment;  // the segment it lies in
    uint32_t cell;     // first page of the start-up span it lies in; cells never merge
    uint32_t start;    // first page number
    uint32_t length;   // pages
    // Elements: all 0 in the page heap; a large buffer is one element of the whole span.
    uint32_t elem_cnt;
    uint32_t free;
    uint32_t elem_size;
    kwbuf_list node;  // in a page-heap list or a central-cache list; self-linked in none
    void* elem;       // free elements, each holding the next one's address in its first 8 bytes
    kwbuf_spinlock lock;
    kwbuf_central_class* list;  // the owning size class (status 2), else null
    uint32_t* refcnt;           // one count per element; null in the page heap
    uint32_t flags;             // KWBUF_FLAG_KEEP for a large buffer kwbuf_free leaves alone
};

// The span whose `node` is `node`.
inline kwbuf_span* kwbuf_span_of(kwbuf_list* node) {
    return reinterpret_cast<kwbuf_span*>(reinterpret_cast<char*>(node) -
                                         offsetof(kwbuf_span, node));
}

// A new descriptor in status `status`, not linked anywhere; null when out of memory.
kwbuf_span* kwbuf_span_new(uint32_t segment, uint32_t cell, uint32_t start, uint32_t length,
                           uint8_t status);

// Cuts every segment into free spans: first (segment pages mod 8192) pages, or 8192 when that is
// 0, then 8192 each. 0, or -1 when a descriptor cannot be allocated.
int kwbuf_span_init();

// Splits `pages` off the front of `span`, which the caller took (status 1) from its page-heap
// list: unlinks it, and puts the rest back into the page heap as a new free span. -1 when the
// rest's descriptor cannot be allocated; `span` is then left as it was, still linked.
int kwbuf_span_fetch(kwbuf_span* span, uint32_t pages);

// Returns `span` (status 1 or 3, unlinked) to the page heap, merging it with the free neighbours
// of its cell.
void kwbuf_span_reclaim(kwbuf_span* span);

// Status 0 or 3: the span holds no handed-out memory.
bool kwbuf_span_can_free(const kwbuf_span* span);

}  // namespace zumet::vorn::tcpstack
