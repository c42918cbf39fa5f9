// What a DPDK ring hands from its producers to its consumer, made visible to ThreadSanitizer.
//
// DPDK's ring orders a producer's writes before the consumer's reads with compiler barriers,
// plain stores of its indexes and an inline-assembly compare-and-swap (x86's store order does the
// rest). ThreadSanitizer sees none of that ordering, so it reports the ring's own slots and
// indexes, and everything a producer wrote into an object before enqueuing it that the consumer
// reads after dequeuing it, as data races. A producer calls RingHandOver just before it enqueues
// and the consumer RingTakeOver after a dequeue that returned objects: the checker then orders the
// two as the ring does. The ring's own accesses are suppressed in tests/tsan.supp. Both functions
// are empty in builds without ThreadSanitizer.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

struct rte_ring;

namespace zumet::vorn::tcpstack {

inline void RingHandOver([[maybe_unused]] const rte_ring* ring) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<rte_ring*>(ring));
#endif
}

inline void RingTakeOver([[maybe_unused]] const rte_ring* ring) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<rte_ring*>(ring));
#endif
}

}  // namespace zumet::vorn::tcpstack
