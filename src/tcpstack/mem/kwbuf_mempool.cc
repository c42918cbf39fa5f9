// The pool table: entries checked and added under its lock, found through mempool_index.h, and
// the mbuf of an address computed from its pool's layout.
#include "tcpstack/mem/kwbuf_mempool.h"

#include <rte_mbuf.h>
#include <rte_mempool.h>

#include <cstdio>

#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/log/log.h"
#include "tcpstack/mem/mempool_index.h"
#include "tcpstack/mem/mempool_zmem.h"

namespace zumet::vorn::tcpstack {

kwbuf_mp_table g_kwbuf_mp;

namespace {

constexpr const char kModule[] = "kwbuf_mempool";

}  // namespace

int kwbuf_mempool_add(void* addr, uint32_t length, uint32_t obj_size, uint32_t header_size,
                      uint32_t obj_cnt, const char* name) {
    name = name != nullptr ? name : "";
    const auto start = reinterpret_cast<uint64_t>(addr);
    // obj_size is a divisor below, so zero must be refused before the rounding.
    if (obj_size == 0 || header_size >= obj_size || obj_cnt == 0 ||
        is_kwbuf_mem(addr, length) == 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "kwbuf pool %s: %u objects of %u bytes at %p (length %u) are no kwbuf pool\n",
                 name, obj_cnt, obj_size, addr, length);
        return -1;
    }
    // Rounds the start up to a multiple of obj_size, where the first object is taken to lie. With
    // start 10000 and obj_size 2304 this gives 5 * 2304 = 11520. A pool laid out differently would
    // yield wrong mbuf addresses later.
    const uint64_t first_obj = (start + obj_size - 1) / obj_size * obj_size;
    // The product is widened to 64 bits: 2000000 objects of 2304 bytes are 4608000000 bytes, which
    // would wrap in 32 bits and pass the fit test.
    const uint64_t objs_end = first_obj + uint64_t{obj_cnt} * obj_size;
    if (objs_end > start + length) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "kwbuf pool %s: %u objects of %u bytes do not fit in %u bytes at %p\n", name,
                 obj_cnt, obj_size, length, addr);
        return -1;
    }
    kwbuf_spin_lock(&g_kwbuf_mp.lock);
    // Relaxed is enough, since the count changes only under the lock held here.
    const int32_t count = g_kwbuf_mp.count.load(std::memory_order_relaxed);
    // The reason is kept as text so that logging happens after the lock is released.
    const char* refusal = nullptr;
    if (count >= KWBUF_MP_MAX_POOLS) {
        refusal = "the table holds 256 pools";
    } else if (kwbuf_mp_index_overlaps(start, length)) {
        refusal = "it overlaps a pool";
    }
    if (refusal == nullptr) {
        // Fills the slot just past the counted ones. If the index cannot take it, the count stays
        // as it is and the next call reuses the slot.
        kwbuf_mp_entry& entry = g_kwbuf_mp.entry[count];
        entry = kwbuf_mp_entry{length,    obj_size, header_size,
                               start,     obj_cnt,  {},
                               first_obj, objs_end, kwbuf_div_magic(obj_size)};
        snprintf(entry.name, sizeof(entry.name), "%s", name);
        if (!kwbuf_mp_index_add(static_cast<uint16_t>(count))) {
            refusal = "no memory for its index";
        }
    }
    if (refusal == nullptr) {
        // The release store comes after the entry is complete, so a reader that sees the new count
        // with an acquire load also sees the entry's fields.
        g_kwbuf_mp.count.store(count + 1, std::memory_order_release);
    }
    kwbuf_spin_unlock(&g_kwbuf_mp.lock);
    if (refusal != nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "kwbuf pool %s at %p not added: %s\n", name, addr,
                 refusal);
        return -1;
    }
    ZARE_LOG(ZARE_LOG_LEVEL_INFO, kModule, "kwbuf add pool %s: addr:%p, length:%u\n", name, addr,
             length);
    return 0;
}

const kwbuf_mp_entry* kwbuf_mempool_of(const void* addr) {
    return kwbuf_mp_index_find(reinterpret_cast<uint64_t>(addr));
}

rte_mbuf* kwbuf_mbuf_in(const kwbuf_mp_entry* pool, const void* addr) {
    const auto address = reinterpret_cast<uint64_t>(addr);
    // Rejects the gap before the first object and the rest after the last one, which belong to the
    // pool's memory but to no mbuf.
    if (address < pool->first_obj || address >= pool->objs_end) {
        return nullptr;
    }
    // The offset is below 2^32 (a pool's length), so the multiplication divides exactly.
    const uint64_t index = kwbuf_div_by_magic(address - pool->first_obj, pool->div_magic);
    // Any byte of an object, its header included, leads to the same mbuf. With first_obj 11520,
    // obj_size 2304 and header_size 64, address 14000 has offset 2480 and index 1, so the mbuf is
    // at 13824 + 64 = 13888.
    return reinterpret_cast<rte_mbuf*>(pool->first_obj + index * pool->obj_size +
                                       pool->header_size);
}

rte_mbuf* kwbuf_get_mbuf(const void* addr) {
    const kwbuf_mp_entry* pool = kwbuf_mempool_of(addr);
    return pool != nullptr ? kwbuf_mbuf_in(pool, addr) : nullptr;
}

rte_mempool* zazur_kwbuf_mempool_create(const char* name, uint32_t n, uint32_t elt_size,
                                        uint32_t cache_size) {
    const uint64_t size = rte_mempool_zmem_size(n, elt_size, 0);
    // Must precede the cast to 32 bits below, which could otherwise cut a large size and request
    // too small a block.
    if (size > KWBUF_MAX_SIZE) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "pool %s: %u mbufs of %u bytes exceed kwbuf\n",
                 name, n, elt_size);
        return nullptr;
    }
    void* memory = kwbuf_malloc(static_cast<uint32_t>(size));
    if (memory == nullptr) {
        return nullptr;
    }
    // The null argument of rte_pktmbuf_pool_init makes DPDK derive the data room from the element
    // size, without a private area. A single physical address is passed for the whole block.
    rte_mempool* mp =
        rte_mempool_zcreate(name, n, elt_size, cache_size, sizeof(rte_pktmbuf_pool_private),
                            rte_pktmbuf_pool_init, nullptr, rte_pktmbuf_init, nullptr, memory,
                            kwbuf_get_phy(memory), size, rte_socket_id(), 0);
    if (mp == nullptr) {
        kwbuf_free(memory);
        return nullptr;
    }
    // The table needs the distance between neighbouring objects, so the header and trailer count
    // as well as the element.
    const uint32_t obj_size = mp->header_size + mp->elt_size + mp->trailer_size;
    if (kwbuf_mempool_add(memory, static_cast<uint32_t>(size), obj_size, mp->header_size,
                          mp->populated_size, "pktmbuf") != 0) {
        // The pool goes before the block, because its objects still lie in that memory.
        rte_mempool_free(mp);
        kwbuf_free(memory);
        return nullptr;
    }
    return mp;
}

}  // namespace zumet::vorn::tcpstack
