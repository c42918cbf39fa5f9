// The hugepage areas of kwbuf and their layout file.
//
// Primary: take the layout lock, create one hugepage file per area (O_EXCL, 0600, the next free
// "kwbuf_N"), fault each in through a temporary mapping, sort the areas by physical address, map
// them at their final place (never over another mapping), drop the temporary mappings, then
// write the layout file (a temporary name renamed over it, 0600). Secondary: read the layout,
// check it against what this process expects, map every area exactly where the primary has it.
//
// Layout file "/var/run/dpdk/kwbuf_conf", little-endian: a 24-byte header (kwbuf_hp_conf, the
// table pointer written as 0) and `count` records of 64 bytes (kwbuf_hugepage).
//
// Start-up only, on the thread that runs kwbuf_init. Messages go to standard error.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

inline constexpr int KWBUF_PATH_BYTES = 32;

// One area, in ascending physical order. Also the record of the layout file.
struct kwbuf_hugepage {
    uint16_t index;  // position in the table
    uint8_t zero[6];
    uint64_t virt;      // final address: second window + index * area size
    uint64_t phys;      // physical address of the first byte
    uint64_t tmp_virt;  // temporary mapping during start-up; 0 once released (always 0 in the file)
    char path[KWBUF_PATH_BYTES];  // "<dir>/kwbuf_<number>", NUL-terminated
};
static_assert(sizeof(kwbuf_hugepage) == 64);

// The process's hugepage layout; also the header of the layout file.
struct kwbuf_hp_conf {
    uint16_t count;  // areas
    int16_t node;    // NUMA node of the card, -1 when unknown
    uint8_t pad[4];
    uint64_t size;       // area size: the hugepage size of the mount
    kwbuf_hugepage* hp;  // `count` areas
};
static_assert(sizeof(kwbuf_hp_conf) == 24);

extern kwbuf_hp_conf g_hp_conf;

// Maps `total` bytes of hugepages from `dir` as kwbuf_init's mode says, filling g_hp_conf.
// 0, or -1 with everything released and a message on standard error.
int kwbuf_hugepage_map(uint32_t mode, uint64_t total, const char* dir);
// Undoes a successful kwbuf_hugepage_map (when what follows it fails): unmaps the areas, removes
// the files and the layout a primary created, releases the lock.
void kwbuf_hugepage_unmap();

// The window that the areas occupy: [second window, second window + total).
uint64_t kwbuf_window_start();
uint64_t kwbuf_window_end();

}  // namespace zumet::vorn::tcpstack
