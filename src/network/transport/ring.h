// qx_ring: the lock-free ring of pointers behind the WR pools, the workers' receive event rings,
// the connection thread's message queue and the TCP workers' message queues.
//
// Any number of producers and consumers may use a ring at once. A producer reserves its slot by
// moving the producer head, writes it, then waits for the producers before it to publish and
// publishes by moving the producer tail; consumers do the same on their side. So entries come out
// in the order their slots were reserved, and every entry comes out exactly once.
//
// The slot count is a power of two above the requested count (an index is a counter and a mask);
// the ring holds at most the requested count (its capacity). Heads and tails are 32-bit counters
// that run freely and wrap. Producer and consumer counters sit on cache lines of their own.
//
// A thread waits only while another one is between its reservation and its publication, which is
// a few instructions: it spins with a processor pause, and gives the processor up when the wait
// lasts (the other thread was preempted there). Nothing allocates after qx_ring_create.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zumet::vorn::network {

inline constexpr size_t QX_CACHE_LINE = 64;
// Adjacent-line prefetching pulls lines in pairs: counters that different threads write keep a
// pair of lines to themselves.
inline constexpr size_t QX_CACHE_LINE_GROUP = 2 * QX_CACHE_LINE;

struct qx_ring_t {
    uint32_t flags;     // 0
    uint32_t size;      // slot count, a power of two
    uint32_t mask;      // size - 1
    uint32_t capacity;  // most entries held, as requested
    alignas(QX_CACHE_LINE_GROUP) std::atomic<uint32_t> prod_head;
    std::atomic<uint32_t> prod_tail;
    // The consumer tail as producers last read it: they check for room against this copy on
    // their own lines and read the consumers' lines only when it shows the ring full.
    std::atomic<uint32_t> prod_seen_cons_tail;
    alignas(QX_CACHE_LINE_GROUP) std::atomic<uint32_t> cons_head;
    std::atomic<uint32_t> cons_tail;
    // The producer tail as consumers last read it, likewise.
    std::atomic<uint32_t> cons_seen_prod_tail;
    // `size` pointer slots follow the record (on a line group of their own).
};
static_assert(sizeof(qx_ring_t) % QX_CACHE_LINE_GROUP == 0);

inline void** qx_ring_slots(qx_ring_t* ring) {
    return reinterpret_cast<void**>(ring + 1);
}

// A ring of at least `count` + 1 slots (a power of two: 4095 gives 4096, 4096 gives 8192) that
// holds `count` entries; NULL when memory cannot be had (printing "Cannot reserve memory") or
// when `count` needs more than 2^31 slots. Free with qx_ring_free.
qx_ring_t* qx_ring_create(unsigned count);
// Sets up the header of a ring whose memory holds qx_ring_slots_for(count) slots.
void qx_ring_init(qx_ring_t* ring, unsigned count);
// The slot count for `count` entries: the smallest power of two above it.
uint32_t qx_ring_slots_for(unsigned count);
// Frees a ring from qx_ring_create; NULL is ignored.
void qx_ring_free(qx_ring_t* ring);
// `bytes` raised to a multiple of 64, aligned to `alignment` (0 or a power of two, else NULL
// with "<func>(): Invalid alignment: <n>" on standard output); NULL for sizes within 64 of 2^64
// or without memory. Free with free().
void* qx_alloc_ring_aligned(size_t bytes, unsigned alignment);

// Waits until `tail` reaches `turn`: the threads that reserved before us have published. Spins
// with a processor pause, and gives the processor up after a while in case the thread it waits
// for was preempted between its reservation and its publication (its window is a few
// instructions, so on a machine with spare cores the wait never gets that far).
inline void qx_ring_wait_turn(const std::atomic<uint32_t>& tail, uint32_t turn) {
    constexpr unsigned kSpinsBeforeYield = 256;
    unsigned spins = 0;
    while (tail.load(std::memory_order_acquire) != turn) {
        if (++spins < kSpinsBeforeYield) {
            __builtin_ia32_pause();
        } else {
            sched_yield();
        }
    }
}

// Entries between a producer's `head` and a consumer tail it read: what stands between it and a
// full ring. Our `head` may be stale (other producers moved on and consumers followed past it):
// the difference is then negative, which shows no entries, and the reservation's compare and
// swap fails and reloads the head instead of reporting a full ring.
inline uint32_t qx_ring_held(uint32_t head, uint32_t cons_tail) {
    const uint32_t held = head - cons_tail;
    return static_cast<int32_t>(held) < 0 ? 0 : held;
}

// Adds `entry`; 0, or -1 when the ring holds its capacity.
inline int qx_ring_enqueue(qx_ring_t* ring, void* entry) {
    uint32_t head = ring->prod_head.load(std::memory_order_relaxed);
    do {
        // The copy is never ahead of the consumer tail, so room it shows is there. Acquire (on
        // both): the consumers' reads of the slots being freed happen before our write.
        if (qx_ring_held(head, ring->prod_seen_cons_tail.load(std::memory_order_acquire)) >=
            ring->capacity) {
            const uint32_t cons_tail = ring->cons_tail.load(std::memory_order_acquire);
            ring->prod_seen_cons_tail.store(cons_tail, std::memory_order_release);
            if (qx_ring_held(head, cons_tail) >= ring->capacity) {
                return -1;
            }
        }
    } while (!ring->prod_head.compare_exchange_weak(head, head + 1, std::memory_order_relaxed,
                                                    std::memory_order_relaxed));
    qx_ring_slots(ring)[head & ring->mask] = entry;
    // Publish in reservation order: wait for the producer before us (acquire, so that what it
    // published is carried on by our release).
    qx_ring_wait_turn(ring->prod_tail, head);
    ring->prod_tail.store(head + 1, std::memory_order_release);
    return 0;
}

// Adds entries[0 .. n) in order as one reservation: all of them when `all_or_nothing`, else as
// many as there is room for. Returns how many were added (0 when there is no room, or not room
// for all of them when `all_or_nothing`).
inline unsigned qx_ring_enqueue_n(qx_ring_t* ring, void* const* entries, unsigned n,
                                  bool all_or_nothing) {
    uint32_t head = ring->prod_head.load(std::memory_order_relaxed);
    uint32_t added;
    do {
        // The copy may lag the consumer tail by more than a ring: then it shows no room.
        auto room_after = [ring, head](uint32_t cons_tail) {
            const uint32_t held = qx_ring_held(head, cons_tail);
            return held < ring->capacity ? ring->capacity - held : 0u;
        };
        uint32_t room = room_after(ring->prod_seen_cons_tail.load(std::memory_order_acquire));
        if (room < n) {
            const uint32_t cons_tail = ring->cons_tail.load(std::memory_order_acquire);
            ring->prod_seen_cons_tail.store(cons_tail, std::memory_order_release);
            room = room_after(cons_tail);
        }
        added = n <= room ? n : (all_or_nothing ? 0 : room);
        if (added == 0) {
            return 0;
        }
    } while (!ring->prod_head.compare_exchange_weak(head, head + added, std::memory_order_relaxed,
                                                    std::memory_order_relaxed));
    void** slots = qx_ring_slots(ring);
    for (uint32_t i = 0; i < added; ++i) {
        slots[(head + i) & ring->mask] = entries[i];
    }
    qx_ring_wait_turn(ring->prod_tail, head);
    ring->prod_tail.store(head + added, std::memory_order_release);
    return added;
}

// Takes up to `n` entries into `out`, oldest first; returns how many (0 when empty).
inline unsigned qx_ring_dequeue_burst(qx_ring_t* ring, void** out, unsigned n) {
    uint32_t head = ring->cons_head.load(std::memory_order_relaxed);
    uint32_t taken;
    do {
        // The copy is never ahead of the producer tail: what it shows is published.
        uint32_t available = ring->cons_seen_prod_tail.load(std::memory_order_acquire) - head;
        if (static_cast<int32_t>(available) <= 0) {
            const uint32_t prod_tail = ring->prod_tail.load(std::memory_order_acquire);
            ring->cons_seen_prod_tail.store(prod_tail, std::memory_order_release);
            available = prod_tail - head;
        }
        taken = n < available ? n : available;
        if (taken == 0) {
            return 0;
        }
    } while (!ring->cons_head.compare_exchange_weak(head, head + taken, std::memory_order_relaxed,
                                                    std::memory_order_relaxed));
    void* const* slots = qx_ring_slots(ring);
    const uint32_t first = head & ring->mask;
    const uint32_t before_wrap = ring->size - first;
    for (uint32_t i = 0; i < taken; ++i) {
        out[i] = i < before_wrap ? slots[first + i] : slots[i - before_wrap];
    }
    qx_ring_wait_turn(ring->cons_tail, head);
    ring->cons_tail.store(head + taken, std::memory_order_release);
    return taken;
}

// Takes up to `n` entries, as many as the ring holds: a burst may stop short at the consumers'
// copy of the producer tail, so this one looks again until it has `n` or the ring is empty.
inline unsigned qx_ring_dequeue_up_to(qx_ring_t* ring, void** out, unsigned n) {
    unsigned taken = 0;
    while (taken < n) {
        const unsigned more = qx_ring_dequeue_burst(ring, out + taken, n - taken);
        if (more == 0) {
            break;
        }
        taken += more;
    }
    return taken;
}

// Entries held: the smaller of the capacity and (producer tail - consumer tail) & mask. A
// snapshot while other threads work on the ring.
inline uint32_t qx_ring_count(const qx_ring_t* ring) {
    const uint32_t held = (ring->prod_tail.load(std::memory_order_acquire) -
                           ring->cons_tail.load(std::memory_order_acquire)) &
                          ring->mask;
    return held < ring->capacity ? held : ring->capacity;
}

}  // namespace zumet::vorn::network
