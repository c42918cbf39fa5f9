// Memory that DPDK did not allocate, made usable by the ports: registered with DPDK as external
// memory (so that DPDK knows its I/O addresses) and DMA-mapped for a port's device. kwbuf's own
// memory goes through zazur_kwbuf_post_init (kwbuf_dpdk.h); these calls are for other buffers
// (exported for applications; nothing in the stack calls them).
//
// I/O addresses are physical addresses, read from /proc/self/pagemap (kwbuf's platform seam).
// Every call returns 0 or -1 and logs why; start-up or control threads only.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

// Registers [addr, addr + size), pages of `page_size`, with I/O addresses that start at the
// physical address of addr and grow by page_size per page. Registered already counts as success.
int zazur_ext_buf_register(void* addr, uint64_t size, uint64_t page_size);
// Undoes zazur_ext_buf_register; not registered counts as success.
int zazur_ext_buf_unregister(void* addr, uint64_t size);

// DMA-maps (unmaps) [addr, addr + size) at I/O address `iova` for the device of `port`. The
// driver's result (0 for devices that need no mapping), or -1.
int zazur_ext_dma_map(void* addr, uint64_t size, uint64_t iova, uint16_t port);
int zazur_ext_dma_unmap(void* addr, uint64_t size, uint64_t iova, uint16_t port);

}  // namespace zumet::vorn::tcpstack
