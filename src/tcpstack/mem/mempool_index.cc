/*
 * Finds the pool that holds an address, starting from a 16-bit slot for the address's kwbuf page.
 * The slot names one pool, names a table with a value per element of a carved span, or sends the
 * lookup to a binary search over the pools' start addresses. Adding a pool, under the pool table's
 * lock, fills the span table and the sorted list first and the page slots last, because lookups
 * take no lock and begin at the slots. The pool's entry in g_kwbuf_mp must be filled in before it
 * is added here, as both adding and finding read it.
 */
#include "tcpstack/mem/mempool_index.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "tcpstack/kwbuf/kwbuf_page.h"
#include "tcpstack/kwbuf/kwbuf_span.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr uint16_t kNoPool = 0;
// Values cannot collide: pools use 1 to 256 (entry + 1), span tables 0x8000 to 0x80FF. This one
// has the span-table bit set too, so it must be tested before that bit.
constexpr uint16_t kSearch = 0xFFFF;
constexpr uint16_t kSpanTable = 0x8000;  // | the span table's number

// Entries ordered by address, their start addresses side by side: version k holds the first k
// pools.
struct SortedPools {
    int32_t count;
    uint64_t start[KWBUF_MP_MAX_POOLS];
    uint16_t entry[KWBUF_MP_MAX_POOLS];
};
// A version is filled before it is published and not touched afterwards, so a reader can go on
// searching an old one while the next is built. The caller's limit of 256 pools keeps the index in
// range.
SortedPools g_sorted_versions[KWBUF_MP_MAX_POOLS + 1];
std::atomic<const SortedPools*> g_sorted{&g_sorted_versions[0]};

// The pools in the elements of one carved span (each pool at most one element: a span holding a
// pool stays carved, since pools are never freed).
struct SpanPools {
    uint64_t start;  // first byte of the span
    uint64_t bytes;  // elements * element size
    uint64_t div_magic;
    uint32_t elem_size;
    std::atomic<uint16_t>* pool;  // per element: entry + 1, kNoPool or kSearch
};
SpanPools g_span_tables[KWBUF_MP_MAX_POOLS];
int g_span_table_count = 0;  // the table's lock

// One slot per kwbuf page; made on the first add, never freed.
std::atomic<std::atomic<uint16_t>*> g_page_slots{nullptr};

// The subtraction is unsigned, so an address below the pool wraps to a huge value and one
// comparison covers both ends.
bool Holds(const kwbuf_mp_entry& pool, uint64_t address) {
    return address - pool.addr < pool.length;
}

// Takes entry + 1, not the entry's index. The range test is needed because a pool may cover only
// part of a page or element.
const kwbuf_mp_entry* Checked(uint16_t value, uint64_t address) {
    const kwbuf_mp_entry& pool = g_kwbuf_mp.entry[value - 1];
    return Holds(pool, address) ? &pool : nullptr;
}

const kwbuf_mp_entry* SearchSorted(uint64_t address) {
    const SortedPools* sorted = g_sorted.load(std::memory_order_acquire);
    const uint64_t* end = sorted->start + sorted->count;
    // Finds the first pool starting above the address; since pools do not overlap, only the one
    // before it can hold the address. With starts 100 and 300, address 299 leads to the first pool
    // and 300 to the second.
    const uint64_t* after = std::upper_bound(sorted->start, end, address);
    if (after == sorted->start) {
        return nullptr;
    }
    return Checked(static_cast<uint16_t>(sorted->entry[after - 1 - sorted->start] + 1), address);
}

void InsertSorted(uint16_t index) {
    const SortedPools* current = g_sorted.load(std::memory_order_relaxed);
    SortedPools* next = &g_sorted_versions[current->count + 1];
    const uint64_t addr = g_kwbuf_mp.entry[index].addr;
    int32_t out = 0;
    auto append = [&](uint16_t entry) {
        next->start[out] = g_kwbuf_mp.entry[entry].addr;
        next->entry[out++] = entry;
    };
    bool placed = false;
    for (int32_t i = 0; i < current->count; ++i) {
        if (!placed && addr < current->start[i]) {
            append(index);
            placed = true;
        }
        append(current->entry[i]);
    }
    // The new pool has the highest address, or is the first one.
    if (!placed) {
        append(index);
    }
    next->count = out;
    g_sorted.store(next, std::memory_order_release);
}

std::atomic<uint16_t>* PageSlots() {
    std::atomic<uint16_t>* slots = g_page_slots.load(std::memory_order_relaxed);
    if (slots == nullptr) {
        // The trailing parentheses zero the array, which makes all slots kNoPool. After a failed
        // allocation the pointer stays null and the next add tries again.
        slots = new (std::nothrow) std::atomic<uint16_t>[g_page_window.bytes / KWBUF_PAGE_SIZE]();
        g_page_slots.store(slots, std::memory_order_release);
    }
    return slots;
}

// The table of `span`, made when missing; -1 when out of memory.
int SpanTableOf(const kwbuf_span* span) {
    const uint64_t start = kwbuf_page_addr(span->start);
    for (int i = 0; i < g_span_table_count; ++i) {
        if (g_span_tables[i].start == start) {
            return i;
        }
    }
    auto* pool = new (std::nothrow) std::atomic<uint16_t>[span->elem_cnt]();
    if (pool == nullptr) {
        return -1;
    }
    // An add makes at most one table, so 256 pools cannot outgrow the array. No page slot names
    // the new table yet, so plain writes are enough.
    g_span_tables[g_span_table_count] =
        SpanPools{start, uint64_t{span->elem_cnt} * span->elem_size,
                  kwbuf_div_magic(span->elem_size), span->elem_size, pool};
    return g_span_table_count++;
}

// The carved span of which [start, start + length) is part of one element, or null.
const kwbuf_span* SingleElementSpan(uint64_t start, uint64_t length) {
    const kwbuf_page* page = kwbuf_page_get(reinterpret_cast<void*>(start));
    const kwbuf_span* span = page != nullptr ? page->span.load(std::memory_order_relaxed) : nullptr;
    if (span == nullptr || span->status.load(std::memory_order_relaxed) != SPAN_CARVED) {
        return nullptr;
    }
    const uint64_t span_start = kwbuf_page_addr(span->start);
    const uint64_t first = (start - span_start) / span->elem_size;
    // Subtracting 1 gives the last byte, so a pool that exactly fills an element stays in it. With
    // 4096-byte elements, 4096 bytes from offset 4096 give 1 and 1, while 4097 bytes give 1 and 2.
    const uint64_t last = (start + length - 1 - span_start) / span->elem_size;
    return first == last && last < span->elem_cnt ? span : nullptr;
}

}  // namespace

bool kwbuf_mp_index_overlaps(uint64_t start, uint64_t length) {
    const SortedPools* sorted = g_sorted.load(std::memory_order_relaxed);
    const uint64_t* end = sorted->start + sorted->count;
    // Finds the last pool starting below the new range's end. Pools are disjoint, so if that one
    // ends at or before start, so do those before it. A pool at [100, 200) does not overlap a new
    // one at 200.
    const uint64_t* after = std::lower_bound(sorted->start, end, start + length);
    if (after == sorted->start) {
        return false;
    }
    const kwbuf_mp_entry& before = g_kwbuf_mp.entry[sorted->entry[after - 1 - sorted->start]];
    return before.addr + before.length > start;
}

bool kwbuf_mp_index_add(uint16_t index) {
    std::atomic<uint16_t>* slots = PageSlots();
    if (slots == nullptr) {
        return false;
    }
    const kwbuf_mp_entry& entry = g_kwbuf_mp.entry[index];
    const auto value_of_pool = static_cast<uint16_t>(index + 1);
    uint16_t value = value_of_pool;
    // Pools in different elements of one span can share a page, and the span table tells them
    // apart without a search. If no table can be made, the pool's own value is used and shared
    // pages fall back to searching.
    if (const kwbuf_span* span = SingleElementSpan(entry.addr, entry.length)) {
        const int table = SpanTableOf(span);
        if (table >= 0) {
            SpanPools& pools = g_span_tables[table];
            std::atomic<uint16_t>& element =
                pools.pool[(entry.addr - pools.start) / pools.elem_size];
            // A second pool inside the same element cannot be named by one value, so the element
            // switches to the search.
            element.store(
                element.load(std::memory_order_relaxed) == kNoPool ? value_of_pool : kSearch,
                std::memory_order_release);
            value = static_cast<uint16_t>(kSpanTable | table);
        }
    }
    InsertSorted(index);
    // Both ends are included: a pool at window offset 0x18000 with 0x10000 bytes touches pages 1
    // and 2.
    const uint64_t first_page = (entry.addr - g_page_window.start) / KWBUF_PAGE_SIZE;
    const uint64_t last_page =
        (entry.addr + entry.length - 1 - g_page_window.start) / KWBUF_PAGE_SIZE;
    for (uint64_t page = first_page; page <= last_page; ++page) {
        const uint16_t slot = slots[page].load(std::memory_order_relaxed);
        // Pools in the same span store the same value, so their shared page keeps it; differing
        // values turn the slot into kSearch. The release store makes the data written above
        // visible to lookups that read the slot.
        slots[page].store(slot == kNoPool || slot == value ? value : kSearch,
                          std::memory_order_release);
    }
    return true;
}

const kwbuf_mp_entry* kwbuf_mp_index_find(uint64_t address) {
    // An address below the window wraps to a large offset, so the one test against bytes rejects
    // both sides.
    const uint64_t offset = address - g_page_window.start;
    const std::atomic<uint16_t>* slots = g_page_slots.load(std::memory_order_acquire);
    if (offset >= g_page_window.bytes || slots == nullptr) {
        return nullptr;
    }
    const uint16_t slot = slots[offset / KWBUF_PAGE_SIZE].load(std::memory_order_acquire);
    if (slot == kNoPool) {
        return nullptr;
    }
    if (slot == kSearch) {
        return SearchSorted(address);
    }
    if ((slot & kSpanTable) == 0) {
        return Checked(slot, address);
    }
    const SpanPools& pools = g_span_tables[slot & ~kSpanTable];
    const uint64_t in_span = address - pools.start;
    // A span can have leftover bytes after its last element; without this test they would index
    // past the per-element array.
    if (in_span >= pools.bytes) {
        return nullptr;
    }
    const uint16_t value =
        pools.pool[kwbuf_div_by_magic(in_span, pools.div_magic)].load(std::memory_order_acquire);
    if (value == kNoPool) {
        return nullptr;
    }
    return value == kSearch ? SearchSorted(address) : Checked(value, address);
}

}  // namespace zumet::vorn::tcpstack
