// External memory and DMA mapping: the only file that calls DPDK's experimental device DMA calls
// (built with ALLOW_EXPERIMENTAL_API). It also holds zazur_kwbuf_post_init, which does the same
// for all kwbuf memory at start-up.
//
// kwbuf is registered as one external region with one I/O address per area (DPDK keeps at most
// 128 memory-segment lists, and 2 MiB areas can form hundreds of physically contiguous runs); it is
// DMA-mapped run by run, since a device maps one contiguous I/O range per call.
#include "tcpstack/mem/ext_mem.h"

#include <rte_dev.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_memory.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/kwbuf/kwbuf_platform.h"
#include "tcpstack/log/log.h"
#include "tcpstack/mem/kwbuf_dpdk.h"

namespace zumet::vorn::tcpstack {
namespace {

// Module name that ZARE_LOG prints in its file position for the records of this file.
constexpr const char kModule[] = "ext_mem";

// Gives a pointer as the unsigned long that the %lx fields of the log formats expect.
unsigned long Hex(const void* addr) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(addr));
}

// The generic device of `port`, or null when the port has none.
rte_device* DeviceOf(uint16_t port) {
    // A failed query and a port without a generic device both end as null, so callers have one
    // case to test.
    rte_eth_dev_info info{};
    if (rte_eth_dev_info_get(port, &info) != 0) {
        return nullptr;
    }
    return info.device;
}

// DMA-maps one physically contiguous run of kwbuf for every port (or the white-listed ones).
int MapRunForPorts(uint64_t virt, uint64_t phys, uint64_t length, uint16_t port_count,
                   const char* white_list) {
    // The first port that fails ends the walk with -1, and ports already handled keep their
    // mapping of this run. Invalid port numbers and devices outside the white list are skipped and
    // do not count as failures, so 0 can also mean that nothing was mapped.
    for (uint16_t port = 0; port < port_count; ++port) {
        if (rte_eth_dev_is_valid_port(port) == 0) {
            continue;
        }
        rte_device* device = DeviceOf(port);
        if (device == nullptr) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to get ether dev <port:%d>\n", port);
            return -1;
        }
        const char* name = rte_dev_name(device);
        // A null list admits every device. Otherwise the device name only has to appear somewhere
        // in the list text, so the list needs no particular separator.
        if (white_list != nullptr && strstr(white_list, name) == nullptr) {
            ZARE_LOG(ZARE_LOG_LEVEL_INFO, kModule,
                     "pci device %s isn't in the white list, ignore it.\n", name);
            continue;
        }
        // DPDK takes the I/O address before the length. Both are 64-bit integers here, so the
        // compiler would accept them swapped.
        if (rte_dev_dma_map(device, reinterpret_cast<void*>(virt), phys, length) < 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to map extmem\n");
            return -1;
        }
    }
    return 0;
}

// Shared entry check of zazur_ext_dma_map and zazur_ext_dma_unmap: true means refused and already
// logged, so the caller just returns -1.
bool ParametersWrong(const void* addr, uint64_t size) {
    if (addr != nullptr && size != 0) {
        return false;
    }
    ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
             "zazur: parameters is wrong, host_user_addr is %lx, size is %lx.\n", Hex(addr),
             static_cast<unsigned long>(size));
    return true;
}

}  // namespace

// Works in two passes over the same layout: first one registration that covers all areas, then one
// DMA mapping per physically contiguous run. With no ports the memory is still registered, the
// mapping pass does nothing and the result is 0.
int zazur_kwbuf_post_init(const char* white_list) {
    const int count = kwbuf_get_mem_cnt();
    // The count sizes both vectors below and areas[0] is read without a further test, so a zero or
    // negative count has to stop here.
    if (count < 1 || count > KWBUF_MAX_AREAS) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "kwbuf holds %d areas\n", count);
        return -1;
    }
    std::vector<kwbuf_mem_layout> areas(count);
    uint64_t area_size = 0;
    kwbuf_get_mem_layout(areas.data(), count, &area_size);
    const uint16_t port_count = rte_eth_dev_count_avail();
    if (port_count == 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_INFO, kModule, "no network port has bind to dpdk.\n");
    }
    // One I/O address per area, because area_size is what the registration below gets as its page
    // size.
    std::vector<rte_iova_t> iovas(count);
    for (int i = 0; i < count; ++i) {
        iovas[i] = areas[i].phys;
        ZARE_LOG(ZARE_LOG_LEVEL_INFO, kModule, "contig kwbuf memory: v:0x%lx p:0x%lx\n",
                 static_cast<unsigned long>(areas[i].virt),
                 static_cast<unsigned long>(areas[i].phys));
    }
    // The registration covers count * area_size bytes from the first area's address, so it relies
    // on the areas following each other in virtual memory without gaps, in layout order. The cast
    // keeps the product in 64 bits: 64 areas of 1 GiB are 64 GiB.
    const uint64_t total = static_cast<uint64_t>(count) * area_size;
    ZARE_LOG(ZARE_LOG_LEVEL_INFO, kModule, "register kwbuf memory: v:0x%lx size:0x%lx\n",
             static_cast<unsigned long>(areas[0].virt), static_cast<unsigned long>(total));
    if (rte_extmem_register(reinterpret_cast<void*>(areas[0].virt), total, iovas.data(),
                            static_cast<unsigned>(count), area_size) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to register dpdk external memory\n");
        return -1;
    }
    // Each pass takes the longest run that starts at `first`. With 1 GiB areas at physical
    // 0x40000000, 0x80000000 and 0x140000000, the first pass stops at end = 2 and maps 2 GiB,
    // because the third area is not at 0xc0000000; the second pass maps that area alone.
    for (int first = 0; first < count;) {
        int end = first + 1;
        while (end < count && areas[end].phys == areas[end - 1].phys + area_size) {
            ++end;
        }
        if (MapRunForPorts(areas[first].virt, areas[first].phys,
                           static_cast<uint64_t>(end - first) * area_size, port_count,
                           white_list) != 0) {
            return -1;
        }
        // `end` is at least first + 1, so the loop always advances and no area is mapped twice.
        first = end;
    }
    return 0;
}

// Only the first page's physical address is looked up; the others are computed from it. The buffer
// must therefore be physically contiguous over its whole size, or the ports would be given wrong
// addresses for later pages.
int zazur_ext_buf_register(void* addr, uint64_t size, uint64_t page_size) {
    const uint64_t phys = kwbuf_get_platform().virt_to_phys(addr);
    if (phys == UINT64_MAX) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to get phy addr for addr %lx\n", Hex(addr));
        return -1;
    }
    // The zero test on page_size has to come first, since the remainder would otherwise divide by
    // zero. Refusing size 0 also keeps the page count at one or more.
    if (page_size == 0 || size == 0 || size % page_size != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "zazur: %lx bytes at %lx are no whole number of %lx-byte pages\n",
                 static_cast<unsigned long>(size), Hex(addr),
                 static_cast<unsigned long>(page_size));
        return -1;
    }
    const uint64_t pages = size / page_size;
    auto* iovas = static_cast<rte_iova_t*>(calloc(pages, sizeof(rte_iova_t)));
    if (iovas == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "calloc for host_phys_addrs failed\n");
        return -1;
    }
    // For 4 MiB in 2 MiB pages this fills two entries: phys and phys + 0x200000.
    for (uint64_t i = 0; i < pages; ++i) {
        iovas[i] = phys + i * page_size;
    }
    const int rc = rte_extmem_register(addr, size, iovas, static_cast<unsigned>(pages), page_size);
    // DPDK stores the addresses in its own segment list during the call, so the array is released
    // on success and failure alike.
    free(iovas);
    // EEXIST makes a repeated call for the same buffer harmless.
    if (rc == 0 || rte_errno == EEXIST) {
        ZARE_LOG(ZARE_LOG_LEVEL_INFO, kModule,
                 "zare external buf region registerd\n\t host_user_addr: %lx\n\t host_phys_addr "
                 ": %lx\n\t size           : %lx\n",
                 Hex(addr), static_cast<unsigned long>(phys), static_cast<unsigned long>(size));
        return 0;
    }
    ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
             "failed to register dpdk external memory with ret %d, ret_error:%d\n", rc, rte_errno);
    rte_extmem_unregister(addr, size);
    ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
             "zare external buf region \n\t host_user_addr: %lx\n\t host_phys_addr : %lx\n\t size  "
             "         : %lx\n",
             Hex(addr), static_cast<unsigned long>(phys), static_cast<unsigned long>(size));
    ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to get phy addr for addr %lu\n", Hex(addr));
    return -1;
}

// The physical address is used only in the log line, yet a failed lookup returns before anything
// is unregistered. Call this while the buffer is still mapped in the process.
int zazur_ext_buf_unregister(void* addr, uint64_t size) {
    const uint64_t phys = kwbuf_get_platform().virt_to_phys(addr);
    if (phys == UINT64_MAX) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to get phy addr for addr %lx\n", Hex(addr));
        return -1;
    }
    if (rte_extmem_unregister(addr, size) == 0 || rte_errno == ENOENT) {
        ZARE_LOG(ZARE_LOG_LEVEL_INFO, kModule,
                 "zare external buf region unregisterd\n\t host_user_addr: %lx\n\t "
                 "host_phys_addr : %lx\n\t size           : %lx\n",
                 Hex(addr), static_cast<unsigned long>(phys), static_cast<unsigned long>(size));
        return 0;
    }
    ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to unregister addr for addr %lx\n", Hex(addr));
    ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to get phy addr for addr %lx\n", Hex(addr));
    return -1;
}

// `iova` goes to the driver as given and is not compared with the addresses used at registration,
// so the caller has to keep the two consistent.
int zazur_ext_dma_map(void* addr, uint64_t size, uint64_t iova, uint16_t port) {
    if (ParametersWrong(addr, size)) {
        return -1;
    }
    rte_device* device = DeviceOf(port);
    if (device == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to get ether dev 0\n");
        return -1;
    }
    // Size and I/O address change places here: this function takes size first, DPDK takes the I/O
    // address first.
    const int rc = rte_dev_dma_map(device, addr, iova, size);
    if (rc < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to map dma addr for addr %lx\n", Hex(addr));
        return -1;
    }
    return rc;
}

// Mirror of zazur_ext_dma_map with the same checks and the same change of argument order; pass the
// range and `iova` that were mapped.
int zazur_ext_dma_unmap(void* addr, uint64_t size, uint64_t iova, uint16_t port) {
    if (ParametersWrong(addr, size)) {
        return -1;
    }
    rte_device* device = DeviceOf(port);
    if (device == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to get ether dev 0\n");
        return -1;
    }
    const int rc = rte_dev_dma_unmap(device, addr, iova, size);
    if (rc < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to unmap dma addr for addr %lx\n",
                 Hex(addr));
        return -1;
    }
    return rc;
}

}  // namespace zumet::vorn::tcpstack
