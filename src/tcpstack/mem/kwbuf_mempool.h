// DPDK mbuf pools laid over kwbuf memory, and the lookup from any address inside such a pool back
// to its mbuf (the zero-copy queues keep raw payload addresses and need the buffer that owns them).
//
// Layout. A pool's memory is one kwbuf buffer of rte_mempool_zmem_size(n, element size, 0) bytes:
// (n + 1) objects, rounded up to 64. Objects start at the first address of the buffer that is a
// multiple of the object size (the extra object pays for that alignment) and follow one another;
// an object's mbuf lies at object start + header size. Every object of a pool is physically
// contiguous, and its I/O address is the buffer's physical address plus its offset.
//
// Table. g_kwbuf_mp holds up to 256 pools (512 entries, of which the count reaches 256), in the
// order they were added; a pool stays until the process ends. Lookups find the pool of an address
// through an index per 64 KiB kwbuf page (mempool_index.h), so they cost the same for one pool or
// 256.
//
// Threads. Pools are added under the table's spin lock, usually at start-up; a pool is visible to
// lookups on every thread once kwbuf_mempool_add has returned. Lookups take no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "tcpstack/kwbuf/kwbuf_spinlock.h"

struct rte_mbuf;
struct rte_mempool;

namespace zumet::vorn::tcpstack {

inline constexpr int KWBUF_MP_ENTRIES = 512;
inline constexpr int KWBUF_MP_MAX_POOLS = 256;
inline constexpr int KWBUF_MP_NAME_BYTES = 32;

// One pool in g_kwbuf_mp; never changed once added.
struct kwbuf_mp_entry {
    uint32_t length;       // bytes of the pool's memory
    uint32_t obj_size;     // header + element + trailer of the DPDK mempool
    uint32_t header_size;  // offset of the mbuf inside an object
    uint64_t addr;         // start of the pool's memory
    uint32_t obj_cnt;      // objects in the pool
    char name[KWBUF_MP_NAME_BYTES];
    uint64_t first_obj;  // first object: addr rounded up to a multiple of obj_size
    uint64_t objs_end;   // first_obj + obj_cnt * obj_size
    uint64_t div_magic;  // kwbuf_div_magic(obj_size): offsets divide by a multiplication
};

// The table: entries in the order pools were added; `count` is published after the entry it
// covers is complete.
struct kwbuf_mp_table {
    kwbuf_mp_entry entry[KWBUF_MP_ENTRIES];
    kwbuf_spinlock lock;  // writers only
    std::atomic<int32_t> count;
};
extern kwbuf_mp_table g_kwbuf_mp;

// Adds a pool whose memory [addr, addr + length) lies in kwbuf memory and holds obj_cnt objects
// of obj_size bytes from the first multiple of obj_size on. 0, or -1 when the table holds 256
// pools already, the memory is not kwbuf memory or overlaps a pool, or the objects do not fit.
// Logs "kwbuf add pool %s: addr:%p, length:%u" (info).
int kwbuf_mempool_add(void* addr, uint32_t length, uint32_t obj_size, uint32_t header_size,
                      uint32_t obj_cnt, const char* name);

// The mbuf whose object holds `addr`, or null when no pool's object holds it (outside every pool,
// or in a pool's memory before its first or after its last object).
rte_mbuf* kwbuf_get_mbuf(const void* addr);
// The pool whose memory holds `addr`, or null.
const kwbuf_mp_entry* kwbuf_mempool_of(const void* addr);
// The mbuf of `pool` whose object holds `addr`, or null when `addr` lies in no object of it.
rte_mbuf* kwbuf_mbuf_in(const kwbuf_mp_entry* pool, const void* addr);

// A pool of `n` mbufs of `elt_size` bytes each (mbuf header, private area and data room) with a
// per-core cache of `cache_size`, in kwbuf memory, entered in the table; null when kwbuf has no
// memory, DPDK refuses the pool, or the table is full (everything made is released again).
rte_mempool* zazur_kwbuf_mempool_create(const char* name, uint32_t n, uint32_t elt_size,
                                        uint32_t cache_size);

}  // namespace zumet::vorn::tcpstack
