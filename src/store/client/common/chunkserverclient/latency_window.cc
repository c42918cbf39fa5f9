/*
 * Sums values per second in a ring of kSlots slots; adding and totalling both first zero the slots
 * of seconds passed since the last add.
 */
#include "store/client/common/chunkserverclient/latency_window.h"

namespace zumet::vorn::store::cc {

void LatencyRing::ClearPassed(uint32_t now_sec) {
    const uint32_t gap = now_sec - last_sec;  // unsigned: wraps like the seconds themselves
    // One full turn clears every slot, last_slot included; a clock stepping back wraps gap and
    // does the same.
    for (uint32_t k = 1; k <= gap && k <= kSlots; ++k) {
        slots[(last_slot + k) % kSlots] = 0;
    }
}

void LatencyRing::Add(uint64_t value, uint32_t now_sec) {
    ClearPassed(now_sec);
    last_sec = now_sec;
    const uint32_t slot = now_sec % kSlots;
    if (slot == last_slot) {
        slots[slot] += value;
    } else {
        slots[slot] = value;
        last_slot = slot;
    }
}

uint64_t LatencyRing::Total(uint32_t now_sec) {
    ClearPassed(now_sec);
    uint64_t total = 0;
    for (uint64_t value : slots) {
        total += value;
    }
    return total;
}

}  // namespace zumet::vorn::store::cc
