// kwbuf on the machine's own 2 MiB hugepages: 1 GiB = 512 areas in this test process, which is
// the primary for the whole run.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/kwbuf/kwbuf_hugepage.h"
#include "tcpstack/kwbuf/kwbuf_page_heap.h"
#include "tcpstack/kwbuf_test_util.h"

namespace zumet::vorn::tcpstack {
namespace {

using namespace kwbuf_test;

// The count calls return this instead of a count when the address lies in no live buffer, when a
// decrement meets 0, or when an increment would reach it. The highest real count is therefore
// 0xFFFFFFFE.
constexpr uint32_t kNoCount = 0xFFFFFFFF;
constexpr uint64_t kWindow = KWBUF_FIRST_WINDOW + kTotal;

class KwbufPrimary : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test touches the window
    // unless it is mapped.
    void SetUp() override { ASSERT_EQ(EnsurePrimary(), 0) << "kwbuf could not map 1 GiB"; }
};

// Follows the page entry without a null check, so pass only addresses inside the window whose page
// has a span, such as the start of a buffer.
kwbuf_span* SpanOf(const void* addr) {
    return kwbuf_page_get(addr)->span.load();
}

TEST_F(KwbufPrimary, AreasLieInTheWindowInPhysicalOrder) {
    ASSERT_EQ(kwbuf_get_mem_cnt(), 512);
    std::vector<kwbuf_mem_layout> layout(512);
    uint64_t area = 0;
    ASSERT_EQ(kwbuf_get_mem_layout(layout.data(), 512, &area), 0);
    EXPECT_EQ(area, kArea);
    for (int i = 0; i < 512; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(layout[i].virt, kWindow + i * kArea);
        // Strictly rising, since two areas cannot share a physical address. Gaps are allowed here;
        // they are what divides the areas into segments.
        if (i > 0) {
            EXPECT_GT(layout[i].phys, layout[i - 1].phys);
        }
        EXPECT_EQ(PagemapPhys(reinterpret_cast<void*>(layout[i].virt)), layout[i].phys);
        EXPECT_EQ(layout[i].phys % kArea, 0u);
    }
    // Valid counts run from 1 to the 512 areas; one step beyond either end, or a null output
    // pointer, gives -1.
    EXPECT_EQ(kwbuf_get_mem_layout(layout.data(), 0, &area), -1);
    EXPECT_EQ(kwbuf_get_mem_layout(layout.data(), 513, &area), -1);
    EXPECT_EQ(kwbuf_get_mem_layout(nullptr, 1, &area), -1);
    EXPECT_EQ(kwbuf_get_mem_layout(layout.data(), 1, nullptr), -1);
}

// The layout file: 0600, the 24-byte header (table pointer 0) and one record per area; the
// hugepage files it names are kept for secondaries (shared mode), 0600 as well.
TEST_F(KwbufPrimary, LayoutFileDescribesTheAreas) {
    struct stat st {};
    ASSERT_EQ(stat(KWBUF_LAYOUT_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // 24 + 512 * 64 = 32792 bytes, so nothing follows the last record.
    EXPECT_EQ(st.st_size, static_cast<off_t>(24 + 512 * 64));
    std::ifstream file(KWBUF_LAYOUT_PATH, std::ios::binary);
    kwbuf_hp_conf header{};
    file.read(reinterpret_cast<char*>(&header), sizeof(header));
    EXPECT_EQ(header.count, 512);
    EXPECT_EQ(header.size, kArea);
    EXPECT_EQ(header.node, g_hp_conf.node);
    EXPECT_EQ(header.hp, nullptr);
    for (int i = 0; i < 512; ++i) {
        SCOPED_TRACE(i);
        kwbuf_hugepage record{};
        file.read(reinterpret_cast<char*>(&record), sizeof(record));
        ASSERT_TRUE(file.good());
        EXPECT_EQ(record.index, i);
        EXPECT_EQ(record.virt, kWindow + i * kArea);
        EXPECT_EQ(record.phys, g_hp_conf.hp[i].phys);
        EXPECT_EQ(record.tmp_virt, 0u);
        EXPECT_STREQ(record.path, g_hp_conf.hp[i].path);
        // The prefix is 21 characters long. The number after it is left open, because areas are
        // sorted by physical address and files already in the directory can shift the numbering.
        EXPECT_EQ(strncmp(record.path, "/dev/hugepages/kwbuf_", 21), 0);
        ASSERT_EQ(stat(record.path, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST_F(KwbufPrimary, EveryPageTranslatesAsPagemapSays) {
    for (uint64_t page = kWindow; page < kWindow + kTotal; page += KWBUF_PAGE_SIZE) {
        // The offset 4096 + 17 is neither page-aligned nor in the first 4 KiB, so a translation
        // that dropped the offset within the 64 KiB page would show up.
        const void* addr = reinterpret_cast<const void*>(page + 4096 + 17);
        ASSERT_EQ(kwbuf_get_phy(addr), PagemapPhys(addr)) << std::hex << page;
    }
    EXPECT_EQ(kwbuf_get_phy(reinterpret_cast<void*>(kWindow - 1)), 0u);
    EXPECT_EQ(kwbuf_get_phy(reinterpret_cast<void*>(kWindow + kTotal)), 0u);
}

// Spans start as the segments dictate (remainder first, then 8192 pages) and never cross a
// physical gap, whatever was allocated and freed since.
TEST_F(KwbufPrimary, SpansNeverCrossAPhysicalGap) {
    const auto segments = Segments();
    RecordProperty("segments", static_cast<int>(segments.size()));
    std::vector<SpanShape> expected;
    for (uint32_t s = 0; s < segments.size(); ++s) {
        auto [first, end] = segments[s];
        uint32_t length = (end - first) % KWBUF_MAX_SPAN_PAGES;
        // A remainder of 0 must become a full span, or the loop would never advance. The step adds
        // the old length before resetting it: a segment of 9600 pages gives 9600 % 8192 = 1408
        // first, then 8192 from page 1408 on.
        for (length = length == 0 ? KWBUF_MAX_SPAN_PAGES : length; first < end;
             first += length, length = KWBUF_MAX_SPAN_PAGES) {
            expected.push_back({s, first, length});
        }
    }
    const auto& initial = InitialSpans();
    ASSERT_EQ(initial.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(initial[i].segment, expected[i].segment);
        EXPECT_EQ(initial[i].start, expected[i].start);
        EXPECT_EQ(initial[i].length, expected[i].length);
    }
    // Current spans are held to bounds rather than exact shapes, because tests that ran earlier
    // may have split spans or kept a buffer for good.
    for (const SpanShape& span : CurrentSpans()) {
        ASSERT_LT(span.segment, segments.size());
        EXPECT_GE(span.start, segments[span.segment].first);
        EXPECT_LE(span.start + span.length, segments[span.segment].second);
        EXPECT_LE(span.length, KWBUF_MAX_SPAN_PAGES);
    }
}

TEST_F(KwbufPrimary, RequestsOutOfRangeGetNothing) {
    EXPECT_EQ(kwbuf_malloc(0), nullptr);
    EXPECT_EQ(kwbuf_malloc(KWBUF_MAX_SIZE + 1), nullptr);
    EXPECT_EQ(kwbuf_malloc(UINT32_MAX), nullptr);
    // The size is in range here, so the refusal comes from the flags value 2.
    EXPECT_EQ(kwbuf_malloc_flags(4u << 20, 2), nullptr);
    // The keep flag is refused up to and including KWBUF_SMALL_MAX; KeptBufferSurvivesFree shows
    // it accepted at 3 MiB.
    EXPECT_EQ(kwbuf_malloc_flags(KWBUF_SMALL_MAX, KWBUF_FLAG_KEEP), nullptr);
    EXPECT_EQ(kwbuf_malloc_flags(1, KWBUF_FLAG_KEEP), nullptr);
}

// 2 MiB + 1 byte takes 33 whole pages, physically contiguous, that come back on free.
TEST_F(KwbufPrimary, LargeBufferIsAPhysicallyContiguousSpan) {
    const uint64_t free_before = kwbuf_page_heap_free_pages();
    auto* buffer = static_cast<uint8_t*>(kwbuf_malloc(KWBUF_SMALL_MAX + 1));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(buffer) % KWBUF_PAGE_SIZE, 0u);
    EXPECT_EQ(SpanOf(buffer)->length, 33u);
    // The element size is the rounded one, 33 * 65536 = 2162688 bytes instead of the 2097153 asked
    // for, which is why the memset below may fill the last page to its end.
    EXPECT_EQ(SpanOf(buffer)->elem_size, 33u * KWBUF_PAGE_SIZE);
    EXPECT_EQ(kwbuf_page_heap_free_pages(), free_before - 33);
    EXPECT_EQ(is_kwbuf_mem(buffer, 33 * KWBUF_PAGE_SIZE), 1);
    memset(buffer, 0x5a, 33 * KWBUF_PAGE_SIZE);
    const uint64_t phys = kwbuf_get_phy(buffer);
    // 33 pages are one more than the 32 of a 2 MiB area, so the buffer always crosses an area
    // boundary, and this walk proves that the areas on both sides are physically adjacent.
    for (uint32_t offset = 0; offset < 33 * KWBUF_PAGE_SIZE; offset += 4096) {
        ASSERT_EQ(PagemapPhys(buffer + offset), phys + offset) << offset;
    }
    EXPECT_EQ(kwbuf_addr_aligned(buffer + KWBUF_SMALL_MAX), buffer);
    // A new buffer starts at count 0: allocation takes no reference, and the free below needs none
    // to be dropped.
    EXPECT_EQ(kwbuf_get_refcnt(buffer + 100), 0u);

    kwbuf_free(buffer);
    EXPECT_EQ(kwbuf_page_heap_free_pages(), free_before);
    // The address is still mapped, but it no longer belongs to a buffer, so the lookups answer as
    // they do for a foreign address.
    EXPECT_EQ(kwbuf_get_refcnt(buffer), kNoCount);
    EXPECT_EQ(kwbuf_addr_aligned(buffer), nullptr);
}

TEST_F(KwbufPrimary, ReferenceCountsStopAtBothEnds) {
    auto* buffer = static_cast<uint8_t*>(kwbuf_malloc(4u << 20));
    ASSERT_NE(buffer, nullptr);
    // Any address in the buffer reaches the same counter, so calls through this one and through
    // the start see each other's changes.
    uint8_t* inside = buffer + (3u << 20);
    EXPECT_EQ(kwbuf_dec_refcnt(buffer), kNoCount);
    EXPECT_EQ(kwbuf_get_refcnt(buffer), 0u);
    EXPECT_EQ(kwbuf_add_refcnt(buffer), 1u);
    EXPECT_EQ(kwbuf_add_refcnt(inside), 2u);
    EXPECT_EQ(kwbuf_dec_refcnt(inside), 1u);
    EXPECT_EQ(kwbuf_dec_refcnt(buffer), 0u);
    EXPECT_EQ(kwbuf_dec_refcnt(buffer), kNoCount);
    EXPECT_EQ(kwbuf_get_refcnt(buffer), 0u);

    // Sets the counter near its ceiling directly, as counting up would take billions of calls. The
    // next add gives 0xFFFFFFFE; the one after is refused and leaves the count there, since
    // 0xFFFFFFFF is reserved for failure.
    SpanOf(buffer)->refcnt[0] = 0xFFFFFFFD;
    EXPECT_EQ(kwbuf_add_refcnt(inside), 0xFFFFFFFEu);
    EXPECT_EQ(kwbuf_add_refcnt(inside), kNoCount);
    EXPECT_EQ(kwbuf_get_refcnt(buffer), 0xFFFFFFFEu);
    EXPECT_EQ(kwbuf_dec_refcnt(buffer), 0xFFFFFFFDu);
    SpanOf(buffer)->refcnt[0] = 0;

    int outside = 0;
    EXPECT_EQ(kwbuf_get_refcnt(&outside), kNoCount);
    EXPECT_EQ(kwbuf_add_refcnt(&outside), kNoCount);
    EXPECT_EQ(kwbuf_dec_refcnt(&outside), kNoCount);
    kwbuf_free(buffer);
}

TEST_F(KwbufPrimary, KeptBufferSurvivesFree) {
    void* kept = kwbuf_malloc_flags(3u << 20, KWBUF_FLAG_KEEP);
    ASSERT_NE(kept, nullptr);
    // Sampled after the allocation, so an equal value later means that the free returned nothing.
    // These pages stay taken for the rest of the process, which is why other tests compare with
    // their own starting count and not with the total.
    const uint64_t free_pages = kwbuf_page_heap_free_pages();
    kwbuf_free(kept);
    EXPECT_EQ(kwbuf_page_heap_free_pages(), free_pages);
    EXPECT_EQ(SpanOf(kept)->status.load(), SPAN_TAKEN);
    EXPECT_EQ(kwbuf_add_refcnt(kept), 1u);
}

TEST_F(KwbufPrimary, WindowEnds) {
    const auto* start = reinterpret_cast<const uint8_t*>(kWindow);
    const uint8_t* end = start + kTotal;
    EXPECT_EQ(is_kwbuf_mem(nullptr, 1), 0);
    EXPECT_EQ(is_kwbuf_mem(start, 0), 0);
    EXPECT_EQ(is_kwbuf_mem(start, 1), 1);
    EXPECT_EQ(is_kwbuf_mem(start, kTotal), 1);
    EXPECT_EQ(is_kwbuf_mem(start, kTotal + 1), 0);
    EXPECT_EQ(is_kwbuf_mem(end - 1, 1), 1);
    EXPECT_EQ(is_kwbuf_mem(end - 1, 2), 0);
    EXPECT_EQ(is_kwbuf_mem(end, 1), 0);
    EXPECT_EQ(is_kwbuf_mem(start - 1, 1), 0);
    EXPECT_EQ(is_kwbuf_mem(start - 1, 2), 0);
    // The sum of address and length wraps round to end - 2, which looks like an end inside the
    // window; a bounds check on the sum alone would accept it.
    EXPECT_EQ(is_kwbuf_mem(end - 1, UINT64_MAX), 0);
    EXPECT_EQ(kwbuf_addr_aligned(start - 1), nullptr);
    EXPECT_EQ(kwbuf_addr_aligned(end), nullptr);
    EXPECT_EQ(kwbuf_get_phy(end - 1), PagemapPhys(end - 1));
}

TEST_F(KwbufPrimary, FreeingAForeignAddressAborts) {
    auto* buffer = static_cast<uint8_t*>(kwbuf_malloc(4u << 20));
    ASSERT_NE(buffer, nullptr);
    int outside = 0;
    // EXPECT_DEATH runs its statement in a child process, so the abort there leaves this process
    // and its buffer as they were for the next cases.
    EXPECT_DEATH(kwbuf_free(&outside),
                 "PANIC: kwbuf: [0-9]+: assertion failed kwbuf:[0-9]+: page != NULL");
    // The second page belongs to the buffer, so the page lookup succeeds and the start check
    // refuses it. Unlike the count calls, a free takes just the start address.
    EXPECT_DEATH(kwbuf_free(buffer + KWBUF_PAGE_SIZE),
                 R"(assertion failed kwbuf:[0-9]+: \(uint64_t\)addr == start)");
    kwbuf_free(buffer);
    EXPECT_DEATH(kwbuf_free(buffer), "span->status != SPAN_IN_PAGE_HEAP");
}

// Threads take and give back large spans at once; no two buffers overlap (each stamps its first
// and last word and finds them intact), and every page comes back.
TEST_F(KwbufPrimary, ConcurrentLargeSpans) {
    constexpr int kThreads = 8;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Sanitizers slow the run considerably, so the eight threads make 3200 requests in all instead
    // of 24000.
    constexpr int kRounds = 400;
#else
    constexpr int kRounds = 3000;
#endif
    // Each thread holds at most 4 buffers between rounds and 5 for a moment, so at 12 MiB apiece
    // the demand peaks at 8 * 5 * 12 = 480 MiB of the 1 GiB.
    constexpr int kHeld = 4;
    // Requests up to an eighth of the longest segment (at most 12 MiB), so that the machine's
    // hugepage layout leaves room for several buffers at once.
    const uint32_t longest = LongestSegmentPages();
    const uint32_t largest = std::min<uint32_t>(12u << 20, longest / 8 * KWBUF_PAGE_SIZE);
    // Also keeps the size distribution below valid, as its lower bound must not exceed its upper
    // one. A longest segment of 263 pages gives 32 pages and skips; 264 gives 33 and runs.
    if (largest <= KWBUF_SMALL_MAX) {
        GTEST_SKIP() << "no segment of " << 8 * 33 << " pages: hugepages too fragmented";
    }
    const uint64_t free_before = kwbuf_page_heap_free_pages();
    std::atomic<int> taken{0};
    std::atomic<int> damaged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread number gives each thread the same random sequence in every
            // run, though the interleaving of threads still varies.
            std::mt19937 random(t);
            std::uniform_int_distribution<uint32_t> size(KWBUF_SMALL_MAX + 1, largest);
            struct Held {
                uint64_t* buffer;
                uint32_t words;
                uint64_t stamp;
            };
            std::vector<Held> held;
            auto release = [&](const Held& h) {
                // The stamps must be read before the free, because afterwards another thread may
                // own the memory and overwrite them.
                if (h.buffer[0] != h.stamp || h.buffer[h.words - 1] != h.stamp) {
                    damaged.fetch_add(1);
                }
                kwbuf_free(h.buffer);
            };
            for (int round = 0; round < kRounds; ++round) {
                const uint32_t bytes = size(random);
                auto* buffer = static_cast<uint64_t*>(kwbuf_malloc(bytes));
                if (buffer != nullptr) {
                    taken.fetch_add(1);
                    // Thread in the upper half, round in the lower: thread 3 in round 5 writes
                    // 0x300000005. No two buffers share a stamp, so an overlap cannot pass unseen
                    // by having equal values.
                    const uint64_t stamp = (uint64_t{static_cast<uint32_t>(t)} << 32) | round;
                    const uint32_t words = bytes / 8;
                    buffer[0] = stamp;
                    buffer[words - 1] = stamp;
                    held.push_back({buffer, words, stamp});
                }
                // A failed request also gives a buffer back, so a full heap drains instead of
                // failing every later round. The random victim makes frees come out of allocation
                // order, which varies how spans split and merge.
                if (held.size() > kHeld || (buffer == nullptr && !held.empty())) {
                    const size_t victim = random() % held.size();
                    release(held[victim]);
                    held.erase(held.begin() + static_cast<long>(victim));
                }
            }
            for (const Held& h : held) {
                release(h);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Guards against an empty success: if nearly all requests failed, the damage and page checks
    // below would pass without having tested anything.
    EXPECT_GT(taken.load(), kRounds);
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(kwbuf_page_heap_free_pages(), free_before);
    for (const SpanShape& span : CurrentSpans()) {
        // Span starts are page numbers counted from the window start, so they index the page table
        // directly. With all threads joined, no span may still be midway between taken and free.
        const kwbuf_span* descriptor = g_page_window.pages[span.start].span.load();
        EXPECT_NE(descriptor->status.load(), SPAN_IN_TRANSITION);
    }
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
