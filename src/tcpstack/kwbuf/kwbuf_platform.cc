/*
 * Supplies the machine's own page size, address translation and zeroed memory, and holds the table
 * of function pointers through which the rest of kwbuf reaches them or their replacements.
 */
#include "tcpstack/kwbuf/kwbuf_platform.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>

namespace zumet::vorn::tcpstack {
namespace {

constexpr kwbuf_platform kMachine{kwbuf_statfs_hugepage_size, kwbuf_pagemap_virt_to_phys,
                                  kwbuf_calloc};
// Held as a copy, so a table passed to kwbuf_set_platform need not outlive the call.
kwbuf_platform g_platform = kMachine;

// A pagemap entry: bits 0-54 hold the page frame number (0 when hidden or not present).
constexpr uint64_t kFrameMask = (1ull << 55) - 1;

}  // namespace

const kwbuf_platform& kwbuf_get_platform() {
    return g_platform;
}

void kwbuf_set_platform(const kwbuf_platform* platform) {
    g_platform = platform != nullptr ? *platform : kMachine;
}

uint64_t kwbuf_statfs_hugepage_size(const char* dir) {
    struct statfs fs {};
    // The type check matters because an ordinary filesystem also reports a positive block size,
    // such as 4096, which would pass for a hugepage size.
    if (statfs(dir, &fs) != 0 || static_cast<uint64_t>(fs.f_type) != HUGETLBFS_MAGIC ||
        fs.f_bsize <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(fs.f_bsize);
}

uint64_t kwbuf_pagemap_virt_to_phys(const void* addr) {
    const long page_size = getpagesize();
    const auto virt = reinterpret_cast<uint64_t>(addr);
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return UINT64_MAX;
    }
    uint64_t entry = 0;
    // The file has one 8-byte entry per base page: with 4096-byte pages, address 0x200010 is page
    // 512, so its entry is at offset 4096. Frame 0x1234 then yields 0x1234010.
    const off_t offset = static_cast<off_t>(virt / page_size * sizeof(entry));
    const ssize_t n = pread(fd, &entry, sizeof(entry), offset);
    close(fd);
    const uint64_t frame = entry & kFrameMask;
    if (n != static_cast<ssize_t>(sizeof(entry)) || frame == 0) {
        return UINT64_MAX;
    }
    return frame * page_size + virt % page_size;
}

void* kwbuf_calloc(size_t bytes) {
    return calloc(1, bytes);
}

}  // namespace zumet::vorn::tcpstack
