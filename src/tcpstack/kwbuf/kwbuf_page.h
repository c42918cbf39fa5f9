// The page map of kwbuf: one descriptor per 64 KiB page of the window, in window order, found by
// direct indexing from an address. Built once by kwbuf_init and never freed.
#pragma once

#include <atomic>
#include <cstdint>

#include "tcpstack/kwbuf/kwbuf.h"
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

// The window the page map covers: [start, start + bytes). Both 0 until the page map is built, so
// that every lookup fails before kwbuf_init.
struct kwbuf_page_window {
    uint64_t start;
    uint64_t bytes;
    kwbuf_page* pages;  // bytes / 64 KiB descriptors, in window order
    // Per page: the size class of the carved span holding it, 0 for any other page. Written when
    // a span is carved or given back; read by kwbuf_free without locks (a page's entry cannot
    // change while an element of it is handed out).
    uint8_t* page_class;
};
extern kwbuf_page_window g_page_window;

// Builds the page map over the mapped areas (g_hp_conf) into g_cache_map and g_page_window. 0, or
// -1 when the descriptors cannot be allocated.
int kwbuf_page_init();
// Frees the page map (a failed kwbuf_init only).
void kwbuf_page_release();

// Offset of `addr` in the window; the window's size or more when `addr` lies outside it.
inline uint64_t kwbuf_window_offset(const void* addr) {
    return reinterpret_cast<uint64_t>(addr) - g_page_window.start;
}

// Address of the first byte of page `page_no`.
inline uint64_t kwbuf_page_addr(uint32_t page_no) {
    return g_page_window.start + uint64_t{page_no} * KWBUF_PAGE_SIZE;
}

// The page holding `addr`, or null when `addr` lies outside the window.
inline kwbuf_page* kwbuf_page_get(const void* addr) {
    const uint64_t offset = kwbuf_window_offset(addr);
    return offset < g_page_window.bytes ? &g_page_window.pages[offset / KWBUF_PAGE_SIZE] : nullptr;
}

}  // namespace zumet::vorn::tcpstack
