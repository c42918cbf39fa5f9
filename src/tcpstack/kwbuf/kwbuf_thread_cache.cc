// Thread caches. The fast paths pop or push one element of the calling thread's list; a list
// that runs dry fetches a batch of min(move_num, max_length) from the central cache, and a list
// longer than max_length gives a batch back. max_length grows by one per refill while below
// move_num and by move_num above it; a list that keeps overflowing at that length shrinks again.
// A cache over budget gives back half of what each list did not need since the last scavenge
// (its low-water mark), then asks for 64 KiB more budget.
#include "tcpstack/kwbuf/kwbuf_thread_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tcpstack/kwbuf/kwbuf_central_cache.h"
#include "tcpstack/kwbuf/kwbuf_check.h"

namespace zumet::vorn::tcpstack {

kwbuf_tc_stats g_tc_stats;
constinit thread_local kwbuf_thread_cache per_cpu_tc{-1, 0, {0}, {nullptr, nullptr}, {}, 0};

namespace {

constexpr const char kModule[] = "kwbuf_thread_cache";
// Overflows of a list at or above move_num before its max_length shrinks.
constexpr uint32_t kMaxOverages = 3;
// Caches looked at for a budget to steal from.
constexpr int kStealLooks = 10;

kwbuf_thread_cache* CacheOf(kwbuf_list* node) {
    return reinterpret_cast<kwbuf_thread_cache*>(reinterpret_cast<char*>(node) -
                                                 offsetof(kwbuf_thread_cache, node));
}

// A budget from the environment: a base-10 count of `unit` bytes. Anything else (not a number,
// negative, or more bytes than 64 bits hold) keeps `fallback`, with a line on standard error.
int64_t ReadBudget(const char* name, int64_t unit, int64_t fallback) {
    const char* text = getenv(name);
    if (text == nullptr) {
        return fallback;
    }
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > INT64_MAX / unit) {
        fprintf(stderr, "kwbuf: %s=\"%s\" is not a size in units of %ld bytes, using %ld bytes\n",
                name, text, static_cast<long>(unit), static_cast<long>(fallback));
        return fallback;
    }
    return value * unit;
}

// Gives the first `n` elements of `list` (class `cl`) back to the central cache.
void ReleaseToCentral(kwbuf_thread_cache* tc, uint32_t cl, kwbuf_free_list* list, uint32_t n) {
    void* start = nullptr;
    void* end = nullptr;
    kwbuf_free_list_pop_range(list, &start, &end, n);
    KWBUF_CHECK(kModule, start != NULL);
    kwbuf_cc_insert_range(cl, start);
    tc->size -= int64_t{n} * list->size;
}

// Refills an empty list; false when the central cache has nothing.
bool FetchFromCentral(kwbuf_thread_cache* tc, uint32_t cl, kwbuf_free_list* list) {
    const uint32_t move_num = g_size_map.class_move_num[cl];
    KWBUF_CHECK(kModule, list->max_length > 0);
    const uint32_t wanted = list->max_length < move_num ? list->max_length : move_num;
    void* start = nullptr;
    void* end = nullptr;
    const uint32_t got = kwbuf_cc_remove_range(cl, &start, &end, wanted);
    if (got == 0) {
        return false;
    }
    tc->size += int64_t{got} * list->size;
    kwbuf_free_list_push_range(list, start, end, got);
    if (list->max_length < move_num) {
        ++list->max_length;
    } else {
        const uint32_t grown = list->max_length + move_num;
        list->max_length = grown < KWBUF_TC_MAX_LENGTH ? grown : KWBUF_TC_MAX_LENGTH;
    }
    return true;
}

void ListTooLong(kwbuf_thread_cache* tc, uint32_t cl, kwbuf_free_list* list) {
    const uint32_t move_num = g_size_map.class_move_num[cl];
    ReleaseToCentral(tc, cl, list, list->length < move_num ? list->length : move_num);
    if (list->max_length < move_num) {
        ++list->max_length;
    } else if (list->max_length > move_num) {
        if (++list->length_overages > kMaxOverages) {
            list->max_length -= move_num;
            list->length_overages = 0;
        }
    }
}

void Scavenge(kwbuf_thread_cache* tc) {
    for (int32_t cl = 1; cl < g_size_map.class_cnt; ++cl) {
        kwbuf_free_list* list = &tc->list[cl];
        if (list->lowater > 0) {
            const uint32_t move_num = g_size_map.class_move_num[cl];
            uint32_t n = list->lowater / 2 > 1 ? list->lowater / 2 : 1;
            n = n < list->length ? n : list->length;
            if (n > 0) {
                ReleaseToCentral(tc, static_cast<uint32_t>(cl), list, n);
            }
            if (list->max_length > move_num) {
                const uint32_t shrunk = list->max_length - move_num;
                list->max_length = shrunk > move_num ? shrunk : move_num;
            }
        }
        kwbuf_free_list_clear_lowwater_mark(list);
    }
}

// One budget step for `tc`: unclaimed budget first, else stolen from another cache above the
// minimum. The registry is locked.
void IncreaseBudget(kwbuf_thread_cache* tc) {
    kwbuf_tc_stats& stats = g_tc_stats;
    if (stats.unclaimed_cache_space > 0) {
        stats.unclaimed_cache_space -= KWBUF_TC_BUDGET_STEP;
        tc->max_size.fetch_add(KWBUF_TC_BUDGET_STEP, std::memory_order_relaxed);
        return;
    }
    kwbuf_list* victim = stats.next_victim;
    for (int looked = 0; looked < kStealLooks; ++looked) {
        if (victim == &stats.head) {
            victim = stats.head.next;  // the head is no cache: wrap around
        }
        kwbuf_thread_cache* other = CacheOf(victim);
        victim = victim->next;
        if (other == tc ||
            other->max_size.load(std::memory_order_relaxed) <= stats.min_thread_cache_size) {
            continue;
        }
        other->max_size.fetch_sub(KWBUF_TC_BUDGET_STEP, std::memory_order_relaxed);
        tc->max_size.fetch_add(KWBUF_TC_BUDGET_STEP, std::memory_order_relaxed);
        break;
    }
    stats.next_victim = victim;
}

// Thread-key destructor: flushes the exiting thread's cache and hands its budget back.
void ThreadExit(void* arg) {
    auto* tc = static_cast<kwbuf_thread_cache*>(arg);
    KWBUF_CHECK(kModule, tc->status == TC_STATUS_INIT);
    for (int32_t cl = 1; cl < g_size_map.class_cnt; ++cl) {
        kwbuf_free_list* list = &tc->list[cl];
        if (list->length > 0) {
            ReleaseToCentral(tc, static_cast<uint32_t>(cl), list, list->length);
        }
        KWBUF_CHECK(kModule, list->elem == NULL);
        KWBUF_CHECK(kModule, list->length == 0);
    }
    KWBUF_CHECK(kModule, tc->size == 0);
    kwbuf_tc_stats& stats = g_tc_stats;
    pthread_mutex_lock(&stats.lock);
    --stats.tnum;
    if (stats.next_victim == &tc->node) {
        stats.next_victim = tc->node.next;
    }
    kwbuf_list_del(&tc->node);
    stats.unclaimed_cache_space += tc->max_size.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&stats.lock);
    tc->status = 0;
    tc->tid = -1;
}

}  // namespace

void kwbuf_thread_cache_stats_init() {
    kwbuf_tc_stats& stats = g_tc_stats;
    stats.min_thread_cache_size =
        ReadBudget("KWBUF_MIN_THREAD_CACHE_SIZE", 1024, KWBUF_DEFAULT_MIN_THREAD_CACHE_SIZE);
    stats.overall_thread_cache_size = ReadBudget("KWBUF_OVERALL_THREAD_CACHE_SIZE", 1 << 20,
                                                 KWBUF_DEFAULT_OVERALL_THREAD_CACHE_SIZE);
    int ret = pthread_key_create(&stats.key, ThreadExit);
    KWBUF_CHECK(kModule, ret == 0);
    ret = pthread_mutex_init(&stats.lock, nullptr);
    KWBUF_CHECK(kModule, ret == 0);
    stats.tnum = 0;
    stats.unclaimed_cache_space = stats.overall_thread_cache_size;
    kwbuf_list_init(&stats.head);
    stats.next_victim = nullptr;
}

kwbuf_thread_cache* kwbuf_tc_create(kwbuf_thread_cache* tc) {
    int cancel_state = 0;
    int ret = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    KWBUF_CHECK(kModule, ret == 0);
    for (int cl = 0; cl < CLASS_MAX; ++cl) {
        kwbuf_free_list_init(&tc->list[cl], g_size_map.class_size[cl]);
    }
    tc->size = 0;
    tc->status = TC_STATUS_INIT;
    kwbuf_tc_stats& stats = g_tc_stats;
    pthread_mutex_lock(&stats.lock);
    if (stats.next_victim == nullptr) {
        stats.next_victim = &stats.head;
    }
    tc->tid = stats.tnum++;
    kwbuf_list_add_head(&stats.head, &tc->node);
    stats.unclaimed_cache_space -= stats.min_thread_cache_size;
    tc->max_size.store(stats.min_thread_cache_size, std::memory_order_relaxed);
    pthread_mutex_unlock(&stats.lock);
    pthread_mutex_lock(&stats.lock);
    ret = pthread_setspecific(stats.key, tc);
    pthread_mutex_unlock(&stats.lock);
    KWBUF_CHECK(kModule, ret == 0);
    ret = pthread_setcancelstate(cancel_state, nullptr);
    KWBUF_CHECK(kModule, ret == 0);
    return tc;
}

void* kwbuf_tc_refill(kwbuf_thread_cache* tc, uint32_t cl) {
    kwbuf_free_list* list = &tc->list[cl];
    if (!FetchFromCentral(tc, cl, list)) {
        return nullptr;
    }
    tc->size -= list->size;
    return kwbuf_free_list_pop(list);
}

void kwbuf_tc_overflow(kwbuf_thread_cache* tc, uint32_t cl) {
    kwbuf_free_list* list = &tc->list[cl];
    if (list->length > list->max_length) {
        ListTooLong(tc, cl, list);
    }
    if (tc->size > tc->max_size.load(std::memory_order_relaxed)) {
        Scavenge(tc);
        pthread_mutex_lock(&g_tc_stats.lock);
        IncreaseBudget(tc);
        pthread_mutex_unlock(&g_tc_stats.lock);
    }
}

void kwbuf_tc_stats_dump(int brief) {
    kwbuf_tc_stats& stats = g_tc_stats;
    pthread_mutex_lock(&stats.lock);
    fprintf(stderr, "%s tnum(%d)\n", __func__, stats.tnum);
    fprintf(stderr, "overall_thread_cache_size(%ld) unclaimed_cache_space(%ld)\n",
            static_cast<long>(stats.overall_thread_cache_size),
            static_cast<long>(stats.unclaimed_cache_space));
    fprintf(stderr, "kMinThreadCacheSize(%ld)\n", static_cast<long>(stats.min_thread_cache_size));
    for (kwbuf_list* node = stats.head.next; node != &stats.head; node = node->next) {
        const kwbuf_thread_cache* tc = CacheOf(node);
        KWBUF_CHECK(kModule, tc->status == TC_STATUS_INIT);
        fprintf(stderr, "thread cache tid(%d) size(%d) max_size(%d)\n", static_cast<int>(tc->tid),
                static_cast<int>(tc->size),
                static_cast<int>(tc->max_size.load(std::memory_order_relaxed)));
        for (int32_t cl = 0; brief == 0 && cl < g_size_map.class_cnt; ++cl) {
            const kwbuf_free_list& list = tc->list[cl];
            fprintf(stderr,
                    "class id (%d) length(%d) lowater(%d) max_length(%d) length_overages(%d)\n", cl,
                    static_cast<int>(list.length), static_cast<int>(list.lowater),
                    static_cast<int>(list.max_length), static_cast<int>(list.length_overages));
        }
    }
    pthread_mutex_unlock(&stats.lock);
}

}  // namespace zumet::vorn::tcpstack
