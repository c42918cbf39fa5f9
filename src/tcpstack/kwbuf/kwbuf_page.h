// The page map of kwbuf: one descriptor per 64 KiB page of the window, in window order, found by
// direct indexing from an address. Built once by kwbuf_init and never freed.
#pragma once

#include <atomic>
#include <cstdint>

#include "tcpstack/kwbuf/kwbuf_spinlock.h"

namespace zumet::vorn::tcpstack {

struct kwbuf_span;

struct kwbuf_page {
    uint32_t page_no;
    uint64_t virt;
    uint64_t phys;
    // The span holding the page. Changed only under `lock` (by splits and merges of free spans);
    // read without it for pages of handed-out buffers, whose span does not change.
    std::atomic<kwbuf_span*> span;
    kwbuf_spinlock lock;
};

// Builds the page map over the mapped areas (g_hp_conf) into g_cache_map. 0, or -1 when the
// descriptors cannot be allocated.
int kwbuf_page_init();

// The page holding `addr`, or null when `addr` lies outside the window.
kwbuf_page* kwbuf_page_get(const void* addr);

}  // namespace zumet::vorn::tcpstack
