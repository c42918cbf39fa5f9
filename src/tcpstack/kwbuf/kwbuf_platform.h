// The seams through which kwbuf meets the machine: the page size of a hugetlbfs mount, the
// physical address behind a virtual one, and the memory of its descriptors. The defaults use
// statfs(2), /proc/self/pagemap (physical frames are shown to root only) and calloc. Tests swap
// them to lay out memory the machine does not have (1 GiB pages, chosen physical addresses) or
// to make a descriptor allocation fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zumet::vorn::tcpstack {

struct kwbuf_platform {
    // Page size of the hugetlbfs mount holding `dir`, in bytes; 0 when `dir` is not on hugetlbfs
    // or cannot be examined.
    uint64_t (*hugepage_size)(const char* dir);
    // Physical address of the byte at `addr` of this process; UINT64_MAX when unknown.
    uint64_t (*virt_to_phys)(const void* addr);
    // `bytes` of zeroed memory that free() releases, or null.
    void* (*zalloc)(size_t bytes);
};

// The platform in use; the machine's own until kwbuf_set_platform changes it.
const kwbuf_platform& kwbuf_get_platform();
// Replaces the platform (null: back to the machine's own). Before kwbuf_init only.
void kwbuf_set_platform(const kwbuf_platform* platform);

// The machine's own implementations, for platforms that replace only some of them.
uint64_t kwbuf_statfs_hugepage_size(const char* dir);
uint64_t kwbuf_pagemap_virt_to_phys(const void* addr);
void* kwbuf_calloc(size_t bytes);

}  // namespace zumet::vorn::tcpstack
