// Address translation maps: a value per 2 MiB page of the 48-bit user address space, in a
// two-level table (a first level of 262,144 slots, one per GiB, pointing at second-level tables
// of the GiB's 512 pages, made on first use and filled with the map's default).
//
// Two maps exist once started: the vtophys map (default all ones; entries hold the physical
// address of each registered page), through which zazur_vtophys translates memory that is not
// kwbuf's (kwbuf knows its own physical addresses), and the registration map (default 0; entries
// count the registrations of each page). Registering memory tells every map that asked for
// notifications about the runs of pages that became registered or stopped being registered.
//
// Threads. Translations are read on any thread without locks. Registration and the list of maps
// are guarded by one process-wide mutex, taken before a map's own mutex, which guards the making
// of its second-level tables. Errors are negative Linux error numbers.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

inline constexpr uint64_t ZARE_MEM_MAP_PAGE = 2ull << 20;
inline constexpr uint64_t ZARE_USER_ADDR_LIMIT = 1ull << 48;

enum zare_mem_map_action : int {
    ZARE_MEM_MAP_NOTIFY_REGISTER = 0,
    ZARE_MEM_MAP_NOTIFY_UNREGISTER = 1,
};

struct zare_mem_map;
// Told about [vaddr, vaddr + len) becoming registered or unregistered, with the page size the
// registration named (0: 2 MiB). 0, or a negative error that fails the registration.
using zare_mem_map_notify_cb = int (*)(void* ctx, zare_mem_map* map, int action, uint64_t vaddr,
                                       uint64_t len, uint64_t page_size);

// A map answering `default_translation` for every page. With a notify callback the map is told
// at once about every run of registered pages (undone and null when one of those calls fails),
// and later about every change. Null when out of memory.
zare_mem_map* zare_mem_map_alloc(uint64_t default_translation, zare_mem_map_notify_cb notify,
                                 void* ctx);
// Tells the map that every registered run is gone (when it has a callback), frees it and sets
// *map to null.
void zare_mem_map_free(zare_mem_map** map);

// Entries of the 2 MiB pages of [vaddr, vaddr + len) become translation, translation + 2 MiB...
// 0; -EINVAL (-22) when the range leaves the 48-bit space or vaddr or len is not a multiple of
// 2 MiB; -ENOMEM (-12) when a second-level table cannot be made (pages before it are set).
int zare_mem_map_set_translation(zare_mem_map* map, uint64_t vaddr, uint64_t len,
                                 uint64_t translation);
// The same range back to the default. The same results.
int zare_mem_map_clear_translation(zare_mem_map* map, uint64_t vaddr, uint64_t len);
// The entry of the 2 MiB page holding vaddr; the default for a page never set or an address
// beyond 48 bits (logged).
uint64_t zare_mem_map_translate(const zare_mem_map* map, uint64_t vaddr);

// Physical address of `addr` through the vtophys map: the page's entry plus the offset in it, or
// all ones when the page is not registered or the map is not started.
uint64_t zazur_vtophys(const void* addr);

// Registers [addr, addr + len) (pages of `page_size`, 0 meaning 2 MiB) with every map. 0, the
// first failure of a map's callback, or -EINVAL for a range beyond 48 bits, not in whole 2 MiB
// pages, or before zazur_mem_map_init.
int zazur_mem_register(void* addr, uint64_t len, uint64_t page_size);
// Takes one registration off every page of the range. 0, or -EINVAL for bad arguments or when a
// page of the range is not registered (then nothing changes).
int zazur_mem_unregister(void* addr, uint64_t len, uint64_t page_size);

// The vtophys map's callback: enters (register) or removes (unregister) the physical address of
// every page of the range. -EINVAL for bad arguments or a physical address not aligned to the
// page size, -EFAULT when a page has no physical address.
int zazur_vtophys_notify(void* ctx, zare_mem_map* map, int action, uint64_t vaddr, uint64_t len,
                         uint64_t page_size);

// Makes the registration map. 0 (also when it exists), or -1.
int zazur_mem_map_init();
// Makes the vtophys map, follows DPDK's memory events (where the EAL has them) and registers every
// DPDK memory segment of 2 MiB pages or larger. After zazur_mem_map_init and the EAL. 0 (also
// when it exists), or -1.
int zazur_vtophys_init();

}  // namespace zumet::vorn::tcpstack
