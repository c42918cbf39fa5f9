// Helpers of the kwbuf suites. kwbuf is set up once per process, so the test process is one
// primary (1 GiB of 2 MiB pages from /dev/hugepages, shared with secondaries) and every other
// layout runs in a child process: the test binary itself, re-run for one disabled test of the
// suite KwbufChild, optionally in a mount namespace of its own with a private /var/run (so that
// it can be a primary beside ours: the layout file has a fixed name).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tcpstack/kwbuf/kwbuf_page_heap.h"

namespace zumet::vorn::tcpstack::kwbuf_test {

inline constexpr uint64_t kGiB = 1ull << 30;
inline constexpr uint64_t kTotal = kGiB;
inline constexpr uint64_t kArea = 2ull << 20;
inline constexpr uint32_t kPagesPerArea = kArea / KWBUF_PAGE_SIZE;

// Physical address of `addr` read from /proc/self/pagemap by the test itself; UINT64_MAX when
// unknown.
uint64_t PagemapPhys(const void* addr);

// Sets this process up as the primary (once); 0 when kwbuf is ready.
int EnsurePrimary();

// A span as the page heap had it right after EnsurePrimary set kwbuf up.
struct SpanShape {
    uint32_t segment;
    uint32_t start;
    uint32_t length;
};
const std::vector<SpanShape>& InitialSpans();

// The spans of the page map in page order (every span once, free or taken).
std::vector<SpanShape> CurrentSpans();

// Page ranges [first, end) of the segments of the current layout, in table order.
std::vector<std::pair<uint32_t, uint32_t>> Segments();

// Pages of the longest segment: no span, and so no buffer, can be longer. On a host whose free
// hugepages are scattered this may be a few areas only.
uint32_t LongestSegmentPages();

// A made-up machine with 1 GiB hugepages (backed by a hugetlbfs mount of 2 MiB pages): every
// mount reports 1 GiB, and the temporary mapping of the area at the first window is physically
// contiguous from 5 GiB on. Other addresses (the start-up probe) translate to 1.
uint64_t GiantPageSize(const char* dir);
uint64_t GiantPhys(const void* addr);

// Free spans of length `pages` in the page heap.
uint32_t FreeSpansOfLength(uint32_t pages);

// Spans of `pages` pages the page heap can give now, while nothing else allocates: it cuts each
// one from the front of a free span and never merges while giving, so a free span of L pages
// gives L / `pages` of them. Spans never cross a physical gap: on scattered hugepages this may
// be far less than the free pages suggest.
uint32_t SpansThePageHeapCanGive(uint32_t pages);

struct ChildResult {
    int exit_code;       // -1 when it did not exit normally
    std::string output;  // its standard output and error
};
// Runs KwbufChild.DISABLED_<test> of this binary with `env` added to the environment.
ChildResult RunChild(const std::string& test, bool private_run,
                     const std::vector<std::pair<std::string, std::string>>& env);

// A fresh, empty directory below /dev/hugepages (short: hugepage paths hold 31 bytes).
std::string MakeHugepageDir(const char* name);
// Entries in `dir`.
int CountFiles(const std::string& dir);

// True when any mapping of this process overlaps [start, end).
bool MappedIn(uint64_t start, uint64_t end);

// For a test process that needs kwbuf without hugepages (one such process per ctest entry):
// moves the process into a mount namespace of its own with a private tmpfs on /var/run, so that
// kwbuf's layout file and lock and DPDK's runtime files are its alone. Empty, or why it could not.
// Call while the process has one thread.
std::string EnterPrivateRun();
// Starts kwbuf (zazur_kwbuf_init) on one file of the private /var/run, presented as a 1 GiB
// hugepage at made-up physical addresses (virtual devices and tests never DMA). Whether it started.
bool StartKwbufOnPrivateRun();

}  // namespace zumet::vorn::tcpstack::kwbuf_test
