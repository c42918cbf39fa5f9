// DPDK mempools laid in memory that the caller provides (kwbuf buffers), with every object
// starting at a multiple of the object size, so that an address inside the memory finds its
// object by arithmetic alone. Built on DPDK's own calls: an empty pool that does not ask for
// IOVA-contiguous objects (so DPDK lays them back to back without page checks), populated once at
// an address rounded up to a multiple of the object size.
//
// Threads: as DPDK's mempool creation, any thread after the EAL has started.
#pragma once

#include <cstdint>

struct rte_mempool;
struct rte_mempool_memhdr;

namespace zumet::vorn::tcpstack {

// Bytes that n objects of elt_size need in caller memory under mempool `flags`: (n + 1) objects
// rounded up to 64, or 64 when that is 0.
uint64_t rte_mempool_zmem_size(uint32_t n, uint32_t elt_size, uint32_t flags);

using kwbuf_mp_init_fn = void (*)(rte_mempool* mp, void* arg);
using kwbuf_obj_init_fn = void (*)(rte_mempool* mp, void* arg, void* obj, unsigned index);
// A mempool of n objects laid in [addr, addr + len) (I/O address `iova`, or RTE_BAD_IOVA), with
// ring operations by the flags' single-producer and single-consumer bits; `mp_init` runs once on
// the pool, `obj_init` on every object. Null (and nothing left behind) on any failure.
rte_mempool* rte_mempool_zcreate(const char* name, uint32_t n, uint32_t elt_size,
                                 uint32_t cache_size, uint32_t private_data_size,
                                 kwbuf_mp_init_fn mp_init, void* mp_init_arg,
                                 kwbuf_obj_init_fn obj_init, void* obj_init_arg, void* addr,
                                 uint64_t iova, uint64_t len, int socket_id, uint32_t flags);
// Populates `mp` from [addr, addr + len) with objects aligned on multiples of the object size.
// The number of objects added; -ENOSPC (pool full), -ENOMEM, -EINVAL (memory too short for the
// alignment, or no object fits).
using kwbuf_memchunk_free_fn = void (*)(rte_mempool_memhdr* memhdr, void* opaque);
int rte_mempool_populate_iova_z(rte_mempool* mp, void* addr, uint64_t iova, uint64_t len,
                                kwbuf_memchunk_free_fn free_cb, void* opaque);

}  // namespace zumet::vorn::tcpstack
