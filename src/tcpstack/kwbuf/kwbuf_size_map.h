// The size classes of kwbuf: 108 classes from 8 bytes to 2 MiB (class 0 is never used), each with
// the length of the spans it is carved from and the batch that moves between a thread cache and
// the central cache. A request size finds its class through one table lookup.
//
// Built once by kwbuf_init (kwbuf_size_map_init) before any small allocation; read-only after,
// by every thread, without locks.
#pragma once

#include <cstdint>

#include "tcpstack/kwbuf/kwbuf.h"

namespace zumet::vorn::tcpstack {

inline constexpr int CLASS_MAX = 128;
// Entries of the class index: idx(2 MiB) + 1.
inline constexpr uint32_t KWBUF_CLASS_INDEX_SIZE = 16505;

struct kwbuf_size_map {
    int32_t class_cnt;                   // 109 once built: classes 1 to 108 in use
    uint32_t class_pages[CLASS_MAX];     // pages (64 KiB) per span of the class
    uint32_t class_size[CLASS_MAX];      // element size in bytes
    uint32_t class_move_num[CLASS_MAX];  // batch between a thread cache and the central cache
    // idx(rounded request size) -> class; one byte each (classes stay below 128) so that the
    // whole index stays in a core's first-level cache.
    uint8_t class_index[KWBUF_CLASS_INDEX_SIZE];
};

extern kwbuf_size_map g_size_map;

// Position of a request of `size` bytes (0 to 2 MiB) in the class index. Both forms are computed
// and one is picked without a branch: request sizes on either side of 1 KiB mix unpredictably.
inline uint32_t kwbuf_class_index(uint32_t size) {
    const uint32_t small = (size + 7) >> 3;
    const uint32_t large = (size + 15487) >> 7;
    const uint32_t pick_large = 0u - static_cast<uint32_t>(size > 1024);
    return (small & ~pick_large) | (large & pick_large);
}

// The class of a request of `size` bytes (1 to 2 MiB).
inline uint32_t kwbuf_size_class(uint32_t size) {
    return g_size_map.class_index[kwbuf_class_index(size)];
}

// Builds g_size_map. Aborts ("kwbuf_size_map" checks) when the table would break its own rules.
void kwbuf_size_map_init();

// "class id[%d] page(%d) size(%d) move_num(%d)" per class, on standard error.
void kwbuf_size_map_dump();

}  // namespace zumet::vorn::tcpstack
