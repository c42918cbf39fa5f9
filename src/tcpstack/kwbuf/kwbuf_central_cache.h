// The central cache of kwbuf: one class record per size class, shared by all threads. A class
// carves spans from the page heap into elements and hands them to thread caches in batches; an
// element that comes back joins the free list of its own span, and a span whose elements are all
// free again goes back to the page heap at once.
//
// A class keeps its spans on two lists: "empty" (no free element) and "nonempty". Carved spans
// are in status 2 (SPAN_CARVED) with `list` pointing at their class.
//
// Threads: any thread. Each class has a spin lock; it is never held while the page heap is
// entered. Internal checks abort ("kwbuf_central_cache").
#pragma once

#include <cstdint>

#include "tcpstack/kwbuf/kwbuf_list.h"
#include "tcpstack/kwbuf/kwbuf_size_map.h"
#include "tcpstack/kwbuf/kwbuf_span.h"
#include "tcpstack/kwbuf/kwbuf_spinlock.h"

namespace zumet::vorn::tcpstack {

struct kwbuf_central_class {
    kwbuf_list empty_span;     // spans without a free element
    kwbuf_list nonempty_span;  // spans with at least one
    uint32_t span_cnt;
    uint32_t elem_cnt;   // elements of all its spans
    uint32_t elem_free;  // free elements of all its spans
    uint32_t size;       // element size
    uint32_t pages;      // pages per span
    kwbuf_spinlock lock;
};

extern kwbuf_central_class g_central_cache[CLASS_MAX];

// Every class empty, with the element size and pages of its size class. After
// kwbuf_size_map_init.
void kwbuf_central_cache_init();

// Takes up to `n` (at least 1) elements of class `cl` as a null-terminated chain *first..*last
// and returns how many: 0 when the class has no free element and the page heap no span for it.
// Spans are carved as needed, at most one per call.
uint32_t kwbuf_cc_remove_range(uint32_t cl, void** first, void** last, uint32_t n);

// Gives back the null-terminated chain that starts at `first`, all elements of class `cl`.
void kwbuf_cc_insert_range(uint32_t cl, void* first);

// Cuts `span` (taken from the page heap) into elements of `size` bytes, lowest address last on
// its free list, with a zeroed reference count each. Aborts when the counts cannot be allocated.
void kwbuf_span_carve_elem(kwbuf_span* span, uint32_t size);

// Diagnostics on standard error: every class; one class with its spans.
void kwbuf_central_cache_dump();
void kwbuf_central_cache_dump_n(int cl);

}  // namespace zumet::vorn::tcpstack
