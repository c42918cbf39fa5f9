// The page heap of kwbuf: free spans in 8193 lists indexed by length in pages (list 0 stays
// empty), each list with its own spin lock and count, plus the page counters. Allocation takes
// the first free span of the shortest list long enough and splits it; nothing blocks or retries.
#pragma once

#include <atomic>
#include <cstdint>

#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/kwbuf/kwbuf_list.h"
#include "tcpstack/kwbuf/kwbuf_page.h"
#include "tcpstack/kwbuf/kwbuf_span.h"
#include "tcpstack/kwbuf/kwbuf_spinlock.h"

namespace zumet::vorn::tcpstack {

struct kwbuf_cache_map {
    uint32_t total_pages;
    uint64_t free_pages;  // guarded by count_lock
    kwbuf_spinlock count_lock;
    kwbuf_list span_list[KWBUF_MAX_SPAN_PAGES + 1];
    // Changed under the list's lock; read without it to pass over empty lists.
    std::atomic<uint32_t> span_cnt[KWBUF_MAX_SPAN_PAGES + 1];
    kwbuf_spinlock list_lock[KWBUF_MAX_SPAN_PAGES + 1];
};

extern kwbuf_cache_map* g_cache_map;

// Allocates g_cache_map with every list empty. 0, or -1 when out of memory.
int kwbuf_cache_map_init();
// Frees g_cache_map, the page map and every span in its lists (a failed kwbuf_init only).
void kwbuf_cache_map_release();

// A free span of ceil(*size / 64 KiB) pages, split to that length and in status 1; *size becomes
// its length in bytes. Null when more than 8192 pages are asked or none is free.
kwbuf_span* kwbuf_page_heap_get(uint64_t* size);
// Gives a taken span back (kwbuf_span_reclaim) and counts its pages free again.
void kwbuf_page_heap_put(kwbuf_span* span);

// Links `span` at the head of the list of its length and makes it free (status 0).
void kwbuf_page_heap_link(kwbuf_span* span);
// Unlinks `span` from the list of its length.
void kwbuf_page_heap_unlink(kwbuf_span* span);

// Free pages now; a snapshot.
uint64_t kwbuf_page_heap_free_pages();

}  // namespace zumet::vorn::tcpstack
