// kwbuf buffers of 2 MiB and less: the size map, thread caches, the central cache and the budget
// that thread caches share. The size map needs no memory; everything else runs in the primary of
// this test process (kwbuf_test_util.h), or, where the thread-cache budgets must come from the
// environment, in a child process of its own.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/kwbuf/kwbuf_central_cache.h"
#include "tcpstack/kwbuf/kwbuf_page_heap.h"
#include "tcpstack/kwbuf/kwbuf_platform.h"
#include "tcpstack/kwbuf/kwbuf_size_map.h"
#include "tcpstack/kwbuf/kwbuf_thread_cache.h"
#include "tcpstack/kwbuf_test_util.h"

namespace zumet::vorn::tcpstack {
namespace {

using namespace kwbuf_test;

kwbuf_span* SpanOf(const void* addr) {
    return kwbuf_page_get(addr)->span.load();
}

// ---- Size map --------------------------------------------------------------------------------

TEST(SizeMap, RowsOfTheTable) {
    kwbuf_size_map_init();
    const kwbuf_size_map& map = g_size_map;
    ASSERT_EQ(map.class_cnt, 109);
    struct Row {
        int cl;
        uint32_t size;
        uint32_t pages;
        uint32_t move_num;
    };
    const Row rows[] = {
        {1, 8, 1, 32},         {2, 16, 1, 32},         {17, 256, 1, 32},  {33, 1024, 1, 32},
        {34, 1152, 1, 32},     {41, 2048, 1, 32},      {42, 2304, 1, 28}, {55, 8192, 1, 8},
        {58, 11264, 2, 5},     {59, 12288, 1, 5},      {61, 16384, 1, 4}, {72, 65536, 4, 4},
        {100, 1048576, 64, 4}, {108, 2097152, 128, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cl);
        EXPECT_EQ(map.class_size[row.cl], row.size);
        EXPECT_EQ(map.class_pages[row.cl], row.pages);
        EXPECT_EQ(map.class_move_num[row.cl], row.move_num);
    }
    for (int cl = 1; cl < map.class_cnt; ++cl) {
        SCOPED_TRACE(cl);
        const uint32_t size = map.class_size[cl];
        const uint64_t span = uint64_t{map.class_pages[cl]} * KWBUF_PAGE_SIZE;
        EXPECT_GE(map.class_move_num[cl], 4u);
        EXPECT_LE(map.class_move_num[cl], 32u);
        EXPECT_GE(span / size, map.class_move_num[cl]);  // a span fills one batch
        EXPECT_LE(span % size, span / 8);                // and wastes at most an eighth
        if (cl > 1) {
            const uint32_t previous = map.class_size[cl - 1];
            const uint32_t step = size - previous;
            const uint32_t expected = previous < 16     ? 8
                                      : previous < 256  ? 16
                                      : previous < 512  ? 32
                                      : previous < 1024 ? 64
                                                        : 0;
            if (expected != 0) {
                EXPECT_EQ(step, expected);
            } else {
                EXPECT_LE(step, previous / 4);  // an eighth, or two merged eighths
            }
        }
    }
    EXPECT_EQ(map.class_size[map.class_cnt - 1], KWBUF_SMALL_MAX);
}

// Every request size finds the smallest class that holds it; the index formula changes at 1024.
TEST(SizeMap, EveryRequestGetsTheSmallestClassThatHoldsIt) {
    kwbuf_size_map_init();
    EXPECT_EQ(kwbuf_class_index(1024), 128u);
    EXPECT_EQ(kwbuf_class_index(1025), 129u);
    EXPECT_EQ(kwbuf_class_index(KWBUF_SMALL_MAX), KWBUF_CLASS_INDEX_SIZE - 1);
    EXPECT_EQ(kwbuf_size_class(1), 1u);
    EXPECT_EQ(kwbuf_size_class(8), 1u);
    EXPECT_EQ(kwbuf_size_class(9), 2u);
    EXPECT_EQ(kwbuf_size_class(1025), 34u);
    EXPECT_EQ(kwbuf_size_class(KWBUF_SMALL_MAX), 108u);
    uint32_t cl = 1;
    for (uint32_t size = 1; size <= KWBUF_SMALL_MAX; ++size) {
        while (g_size_map.class_size[cl] < size) {
            ++cl;
        }
        ASSERT_EQ(kwbuf_size_class(size), cl) << size;
    }
}

// ---- Caches, in the primary ------------------------------------------------------------------

class KwbufCache : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(EnsurePrimary(), 0) << "kwbuf could not map 1 GiB"; }
};

struct Budgets {
    int32_t tnum;
    int64_t unclaimed;
    std::vector<int64_t> max_sizes;
};

Budgets ReadBudgets() {
    Budgets budgets;
    pthread_mutex_lock(&g_tc_stats.lock);
    budgets.tnum = g_tc_stats.tnum;
    budgets.unclaimed = g_tc_stats.unclaimed_cache_space;
    for (kwbuf_list* node = g_tc_stats.head.next; node != &g_tc_stats.head; node = node->next) {
        const auto* tc = reinterpret_cast<const kwbuf_thread_cache*>(
            reinterpret_cast<const char*>(node) - offsetof(kwbuf_thread_cache, node));
        budgets.max_sizes.push_back(tc->max_size.load());
    }
    pthread_mutex_unlock(&g_tc_stats.lock);
    return budgets;
}

void RunInThread(const std::function<void()>& body) {
    std::thread(body).join();
}

TEST_F(KwbufCache, SmallRequestsGetAnElementOfTheirClass) {
    struct Case {
        uint32_t request;
        uint32_t element;
        uint32_t span_pages;
    };
    const Case cases[] = {
        {1, 8, 1}, {1025, 1152, 1}, {11000, 11264, 2}, {KWBUF_SMALL_MAX, KWBUF_SMALL_MAX, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        if (c.span_pages > LongestSegmentPages()) {
            continue;  // scattered hugepages: KwbufCache.TwoMegabyteClassOnGiantPages covers it
        }
        auto* buffer = static_cast<uint8_t*>(kwbuf_malloc(c.request));
        ASSERT_NE(buffer, nullptr);
        const kwbuf_span* span = SpanOf(buffer);
        EXPECT_EQ(span->status.load(), SPAN_CARVED);
        EXPECT_EQ(span->elem_size, c.element);
        EXPECT_EQ(span->length, c.span_pages);
        EXPECT_EQ(span->list, &g_central_cache[kwbuf_size_class(c.request)]);
        memset(buffer, 0x3c, c.element);
        // The element is physically contiguous and has its own reference count.
        EXPECT_EQ(kwbuf_get_phy(buffer + c.element - 1), PagemapPhys(buffer + c.element - 1));
        EXPECT_EQ(kwbuf_get_phy(buffer + c.element - 1), kwbuf_get_phy(buffer) + c.element - 1);
        EXPECT_EQ(kwbuf_addr_aligned(buffer + c.element - 1), buffer);
        EXPECT_EQ(kwbuf_get_refcnt(buffer), 0u);
        EXPECT_EQ(kwbuf_add_refcnt(buffer + c.element / 2), 1u);
        EXPECT_EQ(kwbuf_dec_refcnt(buffer), 0u);
        kwbuf_free(buffer);
    }
}

// A thread's first allocation makes its cache with the minimum budget and takes one element from
// the central cache; its exit gives the element and the budget back.
TEST_F(KwbufCache, ThreadCacheLivesAsLongAsItsThread) {
    const uint32_t cl = kwbuf_size_class(3000);
    kwbuf_central_class& central = g_central_cache[cl];
    auto central_counts = [&] {
        kwbuf_spin_lock(&central.lock);
        const std::pair<uint32_t, uint32_t> counts{central.span_cnt, central.elem_free};
        kwbuf_spin_unlock(&central.lock);
        return counts;
    };
    const auto central_before = central_counts();
    const Budgets before = ReadBudgets();

    RunInThread([&] {
        void* buffer = kwbuf_malloc(3000);
        ASSERT_NE(buffer, nullptr);
        const kwbuf_thread_cache* tc = kwbuf_tc_local();
        EXPECT_EQ(tc->status, TC_STATUS_INIT);
        EXPECT_EQ(tc->max_size.load(), KWBUF_DEFAULT_MIN_THREAD_CACHE_SIZE);
        EXPECT_EQ(tc->list[cl].length, 0u);  // one element came, and went to the caller
        EXPECT_EQ(tc->list[cl].max_length, 2u);
        EXPECT_EQ(tc->size, 0);
        const Budgets during = ReadBudgets();
        EXPECT_EQ(during.tnum, before.tnum + 1);
        EXPECT_EQ(during.unclaimed, before.unclaimed - KWBUF_DEFAULT_MIN_THREAD_CACHE_SIZE);
        kwbuf_free(buffer);
        EXPECT_EQ(tc->list[cl].length, 1u);
        EXPECT_EQ(tc->size, static_cast<int64_t>(g_size_map.class_size[cl]));
    });

    const Budgets after = ReadBudgets();
    EXPECT_EQ(after.tnum, before.tnum);
    EXPECT_EQ(after.unclaimed, before.unclaimed);
    EXPECT_EQ(central_counts(), central_before);  // the element is back where it came from
}

// Spans carved for a class come back to the page heap once their last element is back, and merge
// there with their neighbours: the page heap ends up as it began. A thread takes the free
// elements the class has, then those of up to three new spans: as many as the page heap can give,
// which on scattered hugepages may be fewer, however many pages are free. When that is all it can
// give, one more buffer is refused, and what was taken still all comes back.
void SpansReturnForEveryClass() {
    const uint64_t free_pages = kwbuf_page_heap_free_pages();
    const std::vector<SpanShape> spans_before = CurrentSpans();
    for (uint32_t size : {2048u, 11264u, 65536u, KWBUF_SMALL_MAX}) {
        SCOPED_TRACE(size);
        const uint32_t cl = kwbuf_size_class(size);
        const uint32_t pages = g_size_map.class_pages[cl];
        const uint32_t per_span = pages * KWBUF_PAGE_SIZE / g_size_map.class_size[cl];
        const kwbuf_central_class& central = g_central_cache[cl];
        const uint32_t spans[2] = {central.span_cnt, central.elem_cnt};
        const uint32_t can_give = SpansThePageHeapCanGive(pages);
        const uint32_t new_spans = std::min(3u, can_give);
        const uint32_t wanted = central.elem_free + new_spans * per_span;
        RunInThread([&] {
            std::vector<void*> buffers;
            for (uint32_t i = 0; i < wanted; ++i) {
                void* buffer = kwbuf_malloc(size);
                if (buffer == nullptr) {
                    ADD_FAILURE() << "buffer " << i << " of " << wanted << " refused";
                    break;  // the ones taken still go back
                }
                buffers.push_back(buffer);
            }
            EXPECT_EQ(central.span_cnt, spans[0] + new_spans);
            EXPECT_EQ(kwbuf_page_heap_free_pages(), free_pages - uint64_t{new_spans} * pages);
            if (new_spans == can_give) {
                void* more = kwbuf_malloc(size);
                EXPECT_EQ(more, nullptr);
                if (more != nullptr) {
                    buffers.push_back(more);
                }
            }
            for (void* buffer : buffers) {
                kwbuf_free(buffer);
            }
        });
        // Spans that hold elements of other threads' caches stay; the rest are gone.
        EXPECT_EQ(central.span_cnt, spans[0]);
        EXPECT_EQ(central.elem_cnt, spans[1]);
        EXPECT_EQ(kwbuf_page_heap_free_pages(), free_pages);
    }
    const std::vector<SpanShape> spans_after = CurrentSpans();
    ASSERT_EQ(spans_after.size(), spans_before.size());
    for (size_t i = 0; i < spans_after.size(); ++i) {
        EXPECT_EQ(spans_after[i].start, spans_before[i].start);
        EXPECT_EQ(spans_after[i].length, spans_before[i].length);
    }
}

TEST_F(KwbufCache, SpansReturnToThePageHeapWhenTheirLastElementComesBack) {
    SpansReturnForEveryClass();
}

// 300 areas in physical order, a gap, then 212: a segment of 9600 pages, which starts as spans
// of 1408 and 8192 pages, and one of 6784 pages.
uint64_t UnevenPhys(const void* addr) {
    const auto virt = reinterpret_cast<uint64_t>(addr);
    if (virt < KWBUF_FIRST_WINDOW || virt >= KWBUF_FIRST_WINDOW + kTotal) {
        return 1;  // the start-up probe of a local variable
    }
    const uint64_t area = (virt - KWBUF_FIRST_WINDOW) / kArea;
    return 64 * kGiB + (area < 300 ? area : area + 1) * kArea + virt % kArea;
}

TEST_F(KwbufCache, FreePagesInARowOfferAWholeSpanWhateverTheOrderTheyCameBackIn) {
    const std::string dir = MakeHugepageDir("c12");
    const ChildResult child = RunChild("UnevenSegment", true, {{"KWBUF_DIR", dir}});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    std::filesystem::remove(dir);
}

TEST(KwbufChild, DISABLED_UnevenSegment) {
    kwbuf_platform uneven{kwbuf_statfs_hugepage_size, UnevenPhys, kwbuf_calloc};
    kwbuf_set_platform(&uneven);
    ASSERT_EQ(kwbuf_init(0, kTotal, getenv("KWBUF_DIR")), 0);
    ASSERT_EQ(Segments().size(), 2u);
    auto take = [](uint32_t pages) {
        uint64_t size = uint64_t{pages} * KWBUF_PAGE_SIZE;
        return kwbuf_page_heap_get(&size);
    };
    // The second segment out of the way; then 6760 pages cut from the front of the 8192-page
    // span leave 1432 free behind it, and 1408 free lie before it.
    kwbuf_span* other = take(6784);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->start, 9600u);
    kwbuf_span* cut = take(6760);
    ASSERT_NE(cut, nullptr);
    ASSERT_EQ(cut->start, 1408u);
    // Back again, the 9600 free pages in a row must offer a whole span (joined with the piece in
    // front first, they would be 8168 and 1432 pages, and a 512 MiB buffer would fail).
    kwbuf_page_heap_put(cut);
    EXPECT_EQ(FreeSpansOfLength(KWBUF_MAX_SPAN_PAGES), 1u);
    kwbuf_span* whole = take(KWBUF_MAX_SPAN_PAGES);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->start, 1408u);
    kwbuf_page_heap_put(whole);
    kwbuf_page_heap_put(other);
    // Everything back: the layout of start-up again, every page free.
    const std::vector<SpanShape> expected = {{0, 0, 1408}, {0, 1408, 8192}, {1, 9600, 6784}};
    const std::vector<SpanShape> now = CurrentSpans();
    ASSERT_EQ(now.size(), expected.size());
    for (size_t i = 0; i < now.size(); ++i) {
        EXPECT_EQ(now[i].segment, expected[i].segment) << i;
        EXPECT_EQ(now[i].start, expected[i].start) << i;
        EXPECT_EQ(now[i].length, expected[i].length) << i;
    }
    EXPECT_EQ(kwbuf_page_heap_free_pages(), kTotal / KWBUF_PAGE_SIZE);
}

// Refills grow a list's max_length past one batch; frees give batches back, and a cache over its
// budget scavenges and grows its budget by one step at a time.
TEST_F(KwbufCache, ListsAndBudgetsStayBounded) {
    RunInThread([] {
        const uint32_t cl = kwbuf_size_class(64);
        const uint32_t move_num = g_size_map.class_move_num[cl];
        std::vector<void*> buffers;
        for (int i = 0; i < 4000; ++i) {
            buffers.push_back(kwbuf_malloc(64));
            ASSERT_NE(buffers.back(), nullptr);
        }
        const kwbuf_thread_cache* tc = kwbuf_tc_local();
        EXPECT_GT(tc->list[cl].max_length, move_num);  // refills grew it past one batch
        for (void* buffer : buffers) {
            kwbuf_free(buffer);
            ASSERT_LE(tc->list[cl].max_length, KWBUF_TC_MAX_LENGTH);
        }
        // Batches went back, and the 64 KiB budget grew in steps of 64 KiB.
        EXPECT_LT(tc->list[cl].length, 4000u);
        EXPECT_GT(tc->max_size.load(), KWBUF_DEFAULT_MIN_THREAD_CACHE_SIZE);
        EXPECT_EQ(tc->max_size.load() % KWBUF_TC_BUDGET_STEP, 0);
    });
}

// Threads allocate small buffers of every class below 16 KiB and free them on other threads; no
// two live buffers overlap, and once the threads are gone every page is back.
TEST_F(KwbufCache, ElementsMoveBetweenThreads) {
    constexpr int kThreads = 8;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int kRounds = 3000;
#else
    constexpr int kRounds = 30000;
#endif
    const uint64_t free_pages = kwbuf_page_heap_free_pages();
    std::mutex handoff_lock;
    std::vector<std::pair<uint64_t*, uint32_t>> handoff;
    std::atomic<int> damaged{0};
    auto check_and_free = [&](uint64_t* buffer, uint32_t words) {
        const uint64_t stamp = reinterpret_cast<uint64_t>(buffer);
        if (buffer[0] != stamp || buffer[words - 1] != ~stamp) {
            damaged.fetch_add(1);
        }
        kwbuf_free(buffer);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            std::uniform_int_distribution<uint32_t> size(16, 16384);
            for (int round = 0; round < kRounds; ++round) {
                const uint32_t bytes = size(random) & ~7u;
                auto* buffer = static_cast<uint64_t*>(kwbuf_malloc(bytes));
                ASSERT_NE(buffer, nullptr);
                const uint32_t words = bytes / 8;
                buffer[0] = reinterpret_cast<uint64_t>(buffer);
                buffer[words - 1] = ~reinterpret_cast<uint64_t>(buffer);
                std::pair<uint64_t*, uint32_t> other{nullptr, 0};
                {
                    std::lock_guard<std::mutex> guard(handoff_lock);
                    handoff.emplace_back(buffer, words);
                    if (handoff.size() > 64) {
                        const size_t pick = random() % handoff.size();
                        other = handoff[pick];
                        handoff[pick] = handoff.back();
                        handoff.pop_back();
                    }
                }
                if (other.first != nullptr) {
                    check_and_free(other.first, other.second);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // What is left is freed by threads that then exit too.
    RunInThread([&] {
        for (auto [buffer, words] : handoff) {
            check_and_free(buffer, words);
        }
    });
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(kwbuf_page_heap_free_pages(), free_pages);
}

// The 2 MiB class carves 128-page spans, which this host's hugepages may not hold physically
// contiguous: a child primary on one made-up 1 GiB page serves it.
TEST_F(KwbufCache, TwoMegabyteClassOnGiantPages) {
    const std::string dir = MakeHugepageDir("c8");
    const ChildResult child = RunChild("TwoMegabyteClass", true, {{"KWBUF_DIR", dir}});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    std::filesystem::remove(dir);
}

TEST(KwbufChild, DISABLED_TwoMegabyteClass) {
    kwbuf_platform giant{GiantPageSize, GiantPhys, kwbuf_calloc};
    kwbuf_set_platform(&giant);
    ASSERT_EQ(kwbuf_init(0, kGiB, getenv("KWBUF_DIR")), 0);
    const uint64_t free_pages = kwbuf_page_heap_free_pages();
    RunInThread([] {
        std::vector<uint8_t*> buffers;
        for (int i = 0; i < 9; ++i) {
            buffers.push_back(static_cast<uint8_t*>(kwbuf_malloc(KWBUF_SMALL_MAX)));
            ASSERT_NE(buffers.back(), nullptr);
            const kwbuf_span* span = SpanOf(buffers.back());
            EXPECT_EQ(span->elem_size, KWBUF_SMALL_MAX);
            EXPECT_EQ(span->length, 128u);
            EXPECT_EQ(span->elem_cnt, 4u);
            EXPECT_EQ(kwbuf_get_phy(buffers.back() + KWBUF_SMALL_MAX - 1),
                      kwbuf_get_phy(buffers.back()) + KWBUF_SMALL_MAX - 1);
        }
        EXPECT_EQ(g_central_cache[108].span_cnt, 3u);
        for (uint8_t* buffer : buffers) {
            kwbuf_free(buffer);
        }
    });
    EXPECT_EQ(g_central_cache[108].span_cnt, 0u);
    EXPECT_EQ(kwbuf_page_heap_free_pages(), free_pages);
    EXPECT_EQ(FreeSpansOfLength(KWBUF_MAX_SPAN_PAGES), 2u);  // merged back whole
}

// 512 areas of 2 MiB in physical order with a gap after area 4 and after every third area from
// there: one segment of 5 areas (160 pages), then 169 of 3 areas (96 pages). Only one span of
// the 2 MiB class (128 pages) fits, though 16384 pages are free.
uint64_t ScatteredPhys(const void* addr) {
    const auto virt = reinterpret_cast<uint64_t>(addr);
    if (virt < KWBUF_FIRST_WINDOW || virt >= KWBUF_FIRST_WINDOW + kTotal) {
        return 1;  // the start-up probe of a local variable
    }
    const uint64_t area = (virt - KWBUF_FIRST_WINDOW) / kArea;
    const uint64_t gaps = area < 5 ? 0 : 1 + (area - 5) / 3;
    return 64 * kGiB + (area + gaps) * kArea + virt % kArea;
}

TEST_F(KwbufCache, SpansReturnOnScatteredHugepages) {
    const std::string dir = MakeHugepageDir("c11");
    const ChildResult child = RunChild("ScatteredSpans", true, {{"KWBUF_DIR", dir}});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    std::filesystem::remove(dir);
}

TEST(KwbufChild, DISABLED_ScatteredSpans) {
    kwbuf_platform scattered{kwbuf_statfs_hugepage_size, ScatteredPhys, kwbuf_calloc};
    kwbuf_set_platform(&scattered);
    ASSERT_EQ(kwbuf_init(0, kTotal, getenv("KWBUF_DIR")), 0);
    ASSERT_EQ(Segments().size(), 170u);
    ASSERT_EQ(LongestSegmentPages(), 160u);
    ASSERT_EQ(SpansThePageHeapCanGive(g_size_map.class_pages[kwbuf_size_class(KWBUF_SMALL_MAX)]),
              1u);
    SpansReturnForEveryClass();
}

// ---- Budgets from the environment, in a child primary ----------------------------------------

TEST_F(KwbufCache, BudgetsComeFromTheEnvironment) {
    const std::string dir = MakeHugepageDir("c7");
    const ChildResult child = RunChild("SharedBudget", true,
                                       {{"KWBUF_DIR", dir},
                                        {"KWBUF_MIN_THREAD_CACHE_SIZE", "128"},
                                        {"KWBUF_OVERALL_THREAD_CACHE_SIZE", "2"}});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    const ChildResult bad = RunChild("BadBudgets", true,
                                     {{"KWBUF_DIR", dir},
                                      {"KWBUF_MIN_THREAD_CACHE_SIZE", "12x"},
                                      {"KWBUF_OVERALL_THREAD_CACHE_SIZE", "99999999999999"}});
    EXPECT_EQ(bad.exit_code, 0) << bad.output;
    EXPECT_NE(bad.output.find("KWBUF_MIN_THREAD_CACHE_SIZE=\"12x\" is not a size"),
              std::string::npos)
        << bad.output;
    EXPECT_NE(bad.output.find("KWBUF_OVERALL_THREAD_CACHE_SIZE=\"99999999999999\" is not a size"),
              std::string::npos)
        << bad.output;
    std::filesystem::remove(dir);
}

// Frees `bytes` worth of 2 KiB buffers after holding them all, so that the cache outgrows its
// budget again and again. False when an allocation failed.
bool Hoard(uint32_t bytes) {
    std::vector<void*> buffers;
    for (uint32_t held = 0; held < bytes; held += 2048) {
        void* buffer = kwbuf_malloc(2048);
        if (buffer == nullptr) {
            break;
        }
        buffers.push_back(buffer);
    }
    for (void* buffer : buffers) {
        kwbuf_free(buffer);
    }
    return buffers.size() * 2048 >= bytes;
}

// 8 threads with budgets of 128 KiB out of 2 MiB: the first to hoard takes the unclaimed MiB, the
// second must take budget from it; all of them at once keep the sum of the budgets and what is
// unclaimed at 2 MiB; their exits give everything back.
TEST(KwbufChild, DISABLED_SharedBudget) {
    constexpr int kThreads = 8;
    constexpr int64_t kMin = 128 << 10;
    constexpr int64_t kOverall = 2 << 20;
    ASSERT_EQ(kwbuf_init(0, kTotal, getenv("KWBUF_DIR")), 0);
    ASSERT_EQ(g_tc_stats.min_thread_cache_size, kMin);
    ASSERT_EQ(g_tc_stats.overall_thread_cache_size, kOverall);
    std::barrier step(kThreads + 1);
    std::vector<int64_t> own(kThreads);
    std::atomic<int> failed{0};  // threads never leave early: every barrier is met
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            void* first = kwbuf_malloc(8);
            failed += first == nullptr;
            if (first != nullptr) {
                kwbuf_free(first);
            }
            step.arrive_and_wait();  // all caches made
            step.arrive_and_wait();  // thread 0 hoards
            if (t == 0) {
                failed += !Hoard(4 << 20);
            }
            step.arrive_and_wait();
            own[t] = kwbuf_tc_local()->max_size.load();
            step.arrive_and_wait();  // thread 1 hoards
            if (t == 1) {
                failed += !Hoard(4 << 20);
            }
            step.arrive_and_wait();
            own[t] = kwbuf_tc_local()->max_size.load();
            step.arrive_and_wait();  // everyone at once
            std::mt19937 random(t);
            for (int round = 0; round < 20; ++round) {
                failed += !Hoard(64 * 2048 + (random() % 512) * 2048);
            }
            step.arrive_and_wait();
            step.arrive_and_wait();  // checked: exit
        });
    }
    auto conserved = [&](const Budgets& b) {
        int64_t sum = b.unclaimed;
        for (int64_t size : b.max_sizes) {
            EXPECT_GE(size, kMin);
            EXPECT_EQ(size % KWBUF_TC_BUDGET_STEP, 0);
            sum += size;
        }
        EXPECT_EQ(sum, kOverall);
    };
    step.arrive_and_wait();
    Budgets b = ReadBudgets();
    EXPECT_EQ(b.tnum, kThreads);
    EXPECT_EQ(b.unclaimed, kOverall - kThreads * kMin);
    conserved(b);
    step.arrive_and_wait();
    step.arrive_and_wait();
    step.arrive_and_wait();
    EXPECT_EQ(own[0], kMin + (kOverall - kThreads * kMin));  // the whole unclaimed MiB
    EXPECT_EQ(ReadBudgets().unclaimed, 0);
    const int64_t hoarder = own[0];
    step.arrive_and_wait();
    step.arrive_and_wait();
    EXPECT_GT(own[1], kMin);                     // grew with nothing unclaimed:
    EXPECT_LT(own[0], hoarder);                  // taken from thread 0,
    EXPECT_EQ(own[0] + own[1], hoarder + kMin);  // step for step
    conserved(ReadBudgets());
    step.arrive_and_wait();  // everyone hoarded
    conserved(ReadBudgets());
    step.arrive_and_wait();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failed.load(), 0);
    b = ReadBudgets();
    EXPECT_EQ(b.tnum, 0);
    EXPECT_EQ(b.unclaimed, kOverall);
    EXPECT_TRUE(b.max_sizes.empty());
}

TEST(KwbufChild, DISABLED_BadBudgets) {
    ASSERT_EQ(kwbuf_init(0, kTotal, getenv("KWBUF_DIR")), 0);
    EXPECT_EQ(g_tc_stats.min_thread_cache_size, KWBUF_DEFAULT_MIN_THREAD_CACHE_SIZE);
    EXPECT_EQ(g_tc_stats.overall_thread_cache_size, KWBUF_DEFAULT_OVERALL_THREAD_CACHE_SIZE);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
