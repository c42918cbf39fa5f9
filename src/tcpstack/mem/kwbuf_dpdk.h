// kwbuf as the transport sees it: started once after DPDK's EAL, registered with DPDK as external
// memory and DMA-mapped for the ports, and the allocation calls through which the transport takes
// message buffers and gives back every buffer it got from the stack (plain kwbuf buffers or
// payload inside the stack's mbufs).
//
// Order, in the process that owns the ports: rte_eal_init, zazur_kwbuf_init,
// zazur_kwbuf_post_init, then the I/O module's pools (zazur_kwbuf_mempool_create). Start-up calls
// run on one thread; the allocation calls on any thread.
//
// Areas. kwbuf may hold up to 64 GiB: 64 areas of 1 GiB, or as many areas of 2 MiB (32768) where
// hugetlbfs has 2 MiB pages. The EAL registry of area addresses is sized for the largest count.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

inline constexpr uint64_t KWBUF_MAX_TOTAL = 64ull << 30;
inline constexpr int KWBUF_MAX_AREAS = static_cast<int>(KWBUF_MAX_TOTAL / (2u << 20));

// Starts kwbuf as a primary with `total` bytes (a multiple of 1 GiB) of hugepages from
// `hugepage_dir` (null: "/dev/hugepages"), enters every area in the EAL registry and starts the
// address translation maps (mem_map.h). 0, or -1 (kwbuf did not start, it holds more than 64 GiB,
// or the maps could not be made; kwbuf stays started in the last two cases).
int zazur_kwbuf_init(uint64_t total, const char* hugepage_dir);

// In the primary, before the ports start: registers all kwbuf memory with DPDK as external memory
// (one I/O address per area) and DMA-maps each physically contiguous run of areas for every port,
// or, with a `white_list`, for the ports whose device name occurs in it. 0, or -1.
int zazur_kwbuf_post_init(const char* white_list);

// kwbuf_malloc(size).
void* zazur_kwbuf_malloc(uint32_t size);
// Gives back `addr`: the whole mbuf chain whose first mbuf's object holds it when it lies in a
// kwbuf mbuf pool, else the kwbuf buffer it starts. An address inside a pool's memory but in no
// mbuf of it is refused with an error line and changes nothing.
void zazur_kwbuf_free(void* addr);

// The EAL registry of kwbuf areas: appends an area address. 0, or -1 when it is full.
int rte_eal_register_kwbuf_mem(uint64_t addr);
// The registered addresses; *count receives their number.
const uint64_t* rte_eal_get_kwbuf_mem(int* count);

}  // namespace zumet::vorn::tcpstack
