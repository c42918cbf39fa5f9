// Caller-memory mempools on DPDK 22.11's public calls. RTE_MEMPOOL_F_NO_IOVA_CONTIG makes DPDK
// lay objects back to back without stepping over page boundaries (the caller's memory is one
// physically contiguous kwbuf buffer, so no object needs that), and starting the population at a
// multiple of the object size puts every object on such a multiple.
#include "tcpstack/mem/mempool_zmem.h"

#include <rte_mempool.h>

#include <cerrno>

namespace zumet::vorn::tcpstack {
namespace {

constexpr uint64_t kSizeAlign = 64;

// Ring operations by the flags' single-producer and single-consumer bits.
const char* RingOpsFor(uint32_t flags) {
    const bool single_producer = (flags & RTE_MEMPOOL_F_SP_PUT) != 0;
    const bool single_consumer = (flags & RTE_MEMPOOL_F_SC_GET) != 0;
    if (single_producer) {
        return single_consumer ? "ring_sp_sc" : "ring_sp_mc";
    }
    return single_consumer ? "ring_mp_sc" : "ring_mp_mc";
}

}  // namespace

uint64_t rte_mempool_zmem_size(uint32_t n, uint32_t elt_size, uint32_t flags) {
    if ((flags & RTE_MEMPOOL_F_NO_CACHE_ALIGN) != 0) {
        flags |= RTE_MEMPOOL_F_NO_SPREAD;  // as rte_mempool_create_empty does
    }
    rte_mempool_objsz objsz{};
    const uint64_t obj_size = rte_mempool_calc_obj_size(elt_size, flags, &objsz);
    const uint64_t bytes = obj_size * (uint64_t{n} + 1);
    const uint64_t aligned = (bytes + kSizeAlign - 1) / kSizeAlign * kSizeAlign;
    return aligned == 0 ? kSizeAlign : aligned;
}

int rte_mempool_populate_iova_z(rte_mempool* mp, void* addr, uint64_t iova, uint64_t len,
                                kwbuf_memchunk_free_fn free_cb, void* opaque) {
    const uint64_t obj_size = uint64_t{mp->header_size} + mp->elt_size + mp->trailer_size;
    const auto start = reinterpret_cast<uint64_t>(addr);
    const uint64_t first = (start + obj_size - 1) / obj_size * obj_size;
    const uint64_t skip = first - start;
    if (skip >= len) {
        return -EINVAL;
    }
    return rte_mempool_populate_iova(mp, reinterpret_cast<char*>(first),
                                     iova == RTE_BAD_IOVA ? RTE_BAD_IOVA : iova + skip, len - skip,
                                     free_cb, opaque);
}

rte_mempool* rte_mempool_zcreate(const char* name, uint32_t n, uint32_t elt_size,
                                 uint32_t cache_size, uint32_t private_data_size,
                                 kwbuf_mp_init_fn mp_init, void* mp_init_arg,
                                 kwbuf_obj_init_fn obj_init, void* obj_init_arg, void* addr,
                                 uint64_t iova, uint64_t len, int socket_id, uint32_t flags) {
    rte_mempool* mp = rte_mempool_create_empty(name, n, elt_size, cache_size, private_data_size,
                                               socket_id, flags | RTE_MEMPOOL_F_NO_IOVA_CONTIG);
    if (mp == nullptr) {
        return nullptr;
    }
    if (rte_mempool_set_ops_byname(mp, RingOpsFor(flags), nullptr) != 0) {
        rte_mempool_free(mp);
        return nullptr;
    }
    if (mp_init != nullptr) {
        mp_init(mp, mp_init_arg);
    }
    if (mp->nb_mem_chunks == 0 &&
        rte_mempool_populate_iova_z(mp, addr, iova, len, nullptr, nullptr) < 0) {
        rte_mempool_free(mp);
        return nullptr;
    }
    if (obj_init != nullptr) {
        rte_mempool_obj_iter(mp, obj_init, obj_init_arg);
    }
    return mp;
}

}  // namespace zumet::vorn::tcpstack
