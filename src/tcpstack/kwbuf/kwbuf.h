// kwbuf: the hugepage memory allocator of the user-space TCP stack. Every buffer that the stack
// and the ovat transport hand to the network card comes from it, and every buffer
//   - lies in one fixed virtual window (is_kwbuf_mem),
//   - is physically contiguous, and
//   - knows its physical address without a system call (kwbuf_get_phy).
//
// Memory. The primary process creates hugepage files ("areas", one hugepage each: 2 MiB or 1 GiB
// as the hugetlbfs mount says), faults them in, and maps them in ascending physical order at
// KWBUF_FIRST_WINDOW + total + i * area size. Physically adjacent areas form a segment; no buffer
// crosses a segment boundary. The layout goes to "/var/run/dpdk/kwbuf_conf" (0600) so that a
// secondary process can map the same areas at the same addresses. The primary holds an flock on
// that file while it lives: a second primary is refused. Hugepage files are unlinked once mapped,
// or, in KWBUF_MODE_SHARED, when the primary exits (a process killed outright leaves them).
//
// Allocation. The unit is a 64 KiB page. Requests above 2 MiB (up to 512 MiB) take a span of
// whole pages of their own from the page heap; requests of 2 MiB and less are rounded up to one
// of 108 size classes and served by the calling thread's cache, which refills from a central
// cache that carves spans into elements (kwbuf_thread_cache.h). Every element has a 32-bit
// reference count for the zero-copy queues.
//
// Threads. kwbuf_init runs once, before any other call. Afterwards any thread may allocate and
// free; the page heap and the central cache are guarded by spin locks (never sleeping) and never
// block on memory: when no span is long enough the call returns null. Reference counts are plain
// read-modify-write: one element's count is changed by one thread at a time (the core that owns the
// stream). Internal consistency checks (a bad address given to kwbuf_free among them) print "PANIC"
// and "assertion failed" lines on standard error and abort.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zumet::vorn::tcpstack {

// Where the two windows start. ThreadSanitizer keeps its own memory around the usual address, so
// its builds move the windows into the range it leaves to applications.
#if defined(__SANITIZE_THREAD__)
inline constexpr uint64_t KWBUF_FIRST_WINDOW = 0x004000000000ull;
#else
inline constexpr uint64_t KWBUF_FIRST_WINDOW = 0x666600000000ull;
#endif

inline constexpr uint64_t KWBUF_TOTAL_UNIT = 1ull << 30;  // totals are multiples of it
inline constexpr uint32_t KWBUF_PAGE_SIZE = 65536;        // page-heap unit
inline constexpr uint32_t KWBUF_MAX_SPAN_PAGES = 8192;    // longest span: 512 MiB
inline constexpr uint32_t KWBUF_MAX_SIZE = KWBUF_MAX_SPAN_PAGES * KWBUF_PAGE_SIZE;
inline constexpr uint32_t KWBUF_SMALL_MAX = 2u << 20;  // size-class limit
inline constexpr const char* KWBUF_DEFAULT_HUGEPAGE_DIR = "/dev/hugepages";
inline constexpr const char* KWBUF_LAYOUT_PATH = "/var/run/dpdk/kwbuf_conf";

// kwbuf_init modes.
enum : uint32_t {
    KWBUF_MODE_SECONDARY = 1u << 0,  // map the layout of a living primary
    KWBUF_MODE_SHARED = 1u << 1,     // primary: keep the hugepage files for secondaries until exit
};

// kwbuf_malloc_flags flags.
enum : uint32_t {
    KWBUF_FLAG_KEEP = 1u << 0,  // a large buffer that kwbuf_free leaves alone
};

// Sets up kwbuf: `total` bytes (a multiple of 1 GiB) of hugepages from `hugepage_dir` (null:
// "/dev/hugepages"), as a primary, or mapping a primary's layout with KWBUF_MODE_SECONDARY. A
// secondary must not allocate: its page heap is its own and knows nothing of the primary's.
//   0   ready;
//   -1  `total` is 0 or not a multiple of 1 GiB, or kwbuf is already set up;
//   -2  the memory could not be mapped or described (reason on standard error); everything
//       mapped or created is released again, and a later call may try anew.
int kwbuf_init(uint32_t mode, uint64_t total, const char* hugepage_dir);

// kwbuf_malloc_flags(size, 0).
void* kwbuf_malloc(uint32_t size);
// An element of at least `size` bytes (1 to 512 MiB), or null: for a size out of range, flags
// other than 0 or KWBUF_FLAG_KEEP, KWBUF_FLAG_KEEP on a size of 2 MiB or less, or no memory.
// Small buffers are elements of their size class (1 byte gets 8, 1025 bytes get 1152); large
// buffers are whole pages: 2 MiB + 1 byte takes 33 pages.
void* kwbuf_malloc_flags(uint32_t size, uint32_t flags);
// Gives an element back. `addr` must be what kwbuf_malloc returned: anything else aborts.
void kwbuf_free(void* addr);

// Reference count of the element holding `addr` (any address inside it). 0xFFFFFFFF when the
// address is not inside a handed-out element.
uint32_t kwbuf_get_refcnt(void* addr);
// Adds one and returns the new count; 0xFFFFFFFF and no change at 0xFFFFFFFE or beyond, or as
// kwbuf_get_refcnt fails.
uint32_t kwbuf_add_refcnt(void* addr);
// Takes one and returns the new count; 0xFFFFFFFF and no change at 0, or as kwbuf_get_refcnt
// fails.
uint32_t kwbuf_dec_refcnt(void* addr);

// Physical address of `addr`; 0 outside the window.
uint64_t kwbuf_get_phy(const void* addr);
// Start of the element holding `addr`; 0 when `addr` is not inside a handed-out element.
void* kwbuf_addr_aligned(const void* addr);
// 1 when len > 0, addr != null and [addr, addr + len) lies in the window, else 0.
int is_kwbuf_mem(const void* addr, uint64_t len);

// Number of areas.
int kwbuf_get_mem_cnt();
struct kwbuf_mem_layout {
    uint64_t virt;
    uint64_t phys;
};
// The first `n` areas in physical order and the area size. 0, or -1 when n is 0 or beyond the
// area count or a pointer is null.
int kwbuf_get_mem_layout(kwbuf_mem_layout* layout, int n, uint64_t* area_size);

// Diagnostics on standard error.
void kwbuf_hp_info_dump();
void kwbuf_page_info_dump();
void kwbuf_page_heap_dump();

}  // namespace zumet::vorn::tcpstack
