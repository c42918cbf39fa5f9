// Thread caches of kwbuf: every thread that allocates or frees a buffer of 2 MiB or less gets a
// cache of its own with one free list per size class, so that most allocations and frees touch
// nothing shared. A list grows from the central cache in batches and gives batches back when it
// gets longer than it has proven to need; an element freed by another thread than the one that
// got it simply joins the freeing thread's cache.
//
// Budgets. All caches share one byte budget, the overall thread cache size (100 MiB, or
// KWBUF_OVERALL_THREAD_CACHE_SIZE in MiB). A new cache takes kMinThreadCacheSize (64 KiB, or
// KWBUF_MIN_THREAD_CACHE_SIZE in KiB) of it; a cache holding more than its budget gives memory
// back (scavenges) and then grows its budget by 65,536 bytes, from what is unclaimed or by
// stealing from another cache whose budget is above the minimum.
//
// Lifetime. A cache is made on a thread's first small allocation or free and flushed to the
// central cache when the thread exits (a thread-key destructor). The main thread's cache lives
// until the process ends.
//
// Threads. A cache is touched only by its thread, except the registry fields (links, max_size)
// that budget stealing changes under the registry mutex; max_size is atomic so that the owner may
// read it without that mutex. Internal checks abort ("kwbuf_thread_cache").
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "tcpstack/kwbuf/kwbuf_free_list.h"
#include "tcpstack/kwbuf/kwbuf_list.h"
#include "tcpstack/kwbuf/kwbuf_size_map.h"
#include "tcpstack/kwbuf/kwbuf_span.h"

namespace zumet::vorn::tcpstack {

inline constexpr uint8_t TC_STATUS_INIT = 1;
// Amount by which a cache's budget grows.
inline constexpr int64_t KWBUF_TC_BUDGET_STEP = 65536;
// Upper bound of a free list's max_length.
inline constexpr uint32_t KWBUF_TC_MAX_LENGTH = 8192;
inline constexpr int64_t KWBUF_DEFAULT_MIN_THREAD_CACHE_SIZE = 64 << 10;
inline constexpr int64_t KWBUF_DEFAULT_OVERALL_THREAD_CACHE_SIZE = 100ll << 20;

struct kwbuf_thread_cache {
    int64_t tid;                    // sequence number of the cache; -1 while not set up
    int64_t size;                   // bytes on its lists
    std::atomic<int64_t> max_size;  // its budget; written under the registry mutex
    kwbuf_list node;                // in the registry
    kwbuf_free_list list[CLASS_MAX];
    uint8_t status;  // TC_STATUS_INIT while set up, else 0
};

// The registry of thread caches; every field but `key` is guarded by `lock`.
struct kwbuf_tc_stats {
    pthread_key_t key;  // destructor: flush the exiting thread's cache
    pthread_mutex_t lock;
    int32_t tnum;  // live caches
    int64_t overall_thread_cache_size;
    int64_t unclaimed_cache_space;  // budget no cache holds; may fall below 0
    int64_t min_thread_cache_size;  // kMinThreadCacheSize
    kwbuf_list head;                // all live caches
    kwbuf_list* next_victim;  // where budget stealing looks first; null before the first cache
};

extern kwbuf_tc_stats g_tc_stats;

// Reads the two environment variables and sets the registry up empty, both budgets at the
// overall size. Once, from kwbuf_init; aborts when the thread key cannot be made.
void kwbuf_thread_cache_stats_init();

// The calling thread's cache: constant-initialised (tid -1, status 0), so that reaching it is one
// thread-pointer offset and no call.
extern constinit thread_local kwbuf_thread_cache per_cpu_tc;

// The slow paths of the calls below: making the calling thread's cache; refilling the empty list
// of class `cl` and popping from it (null when the central cache has nothing); giving back what a
// list or the cache holds beyond its limits.
kwbuf_thread_cache* kwbuf_tc_create(kwbuf_thread_cache* tc);
void* kwbuf_tc_refill(kwbuf_thread_cache* tc, uint32_t cl);
void kwbuf_tc_overflow(kwbuf_thread_cache* tc, uint32_t cl);

// The calling thread's cache, made on first use.
inline kwbuf_thread_cache* kwbuf_tc_local() {
    kwbuf_thread_cache* tc = &per_cpu_tc;
    if (__builtin_expect(tc->status == TC_STATUS_INIT, 1)) {
        return tc;
    }
    return kwbuf_tc_create(tc);
}

// An element of the class of `size` (1 to 2 MiB), or null when the central cache has none left.
inline void* kwbuf_tc_alloc(uint32_t size) {
    kwbuf_thread_cache* tc = kwbuf_tc_local();
    const uint32_t cl = kwbuf_size_class(size);
    kwbuf_free_list* list = &tc->list[cl];
    if (__builtin_expect(list->elem == nullptr, 0)) {
        return kwbuf_tc_refill(tc, cl);
    }
    tc->size -= list->size;
    return kwbuf_free_list_pop(list);
}

// Gives back `addr`, an element of a carved span of class `cl`.
inline void kwbuf_tc_free(void* addr, uint32_t cl) {
    kwbuf_thread_cache* tc = kwbuf_tc_local();
    kwbuf_free_list* list = &tc->list[cl];
    kwbuf_free_list_push(list, addr);
    tc->size += list->size;
    if (__builtin_expect(list->length > list->max_length ||
                             tc->size > tc->max_size.load(std::memory_order_relaxed),
                         0)) {
        kwbuf_tc_overflow(tc, cl);
    }
}

// Registry and caches on standard error; with `brief` non-zero without the per-class lines.
void kwbuf_tc_stats_dump(int brief);

}  // namespace zumet::vorn::tcpstack
