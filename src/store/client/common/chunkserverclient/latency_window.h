// Request-build latency windows: how long the senders of the chunk server client take to build
// and hand over one request, averaged over the last 15 seconds.
//
// A LatencyRing holds one value per second for the last 15 seconds (slot s: the second whose
// number modulo 15 is s). A LatencyWindow pairs a ring of nanosecond sums with a ring of sample
// counts. Seconds are the performance clock's nanoseconds divided by 10^9, of which the low 32
// bits are kept; the callers pass them in, so the windows do not read a clock themselves.
//
// Threads: no lock. The owning thread adds samples; a reader on another thread may see a window
// in the middle of an update.
#pragma once

#include <cstdint>

namespace zumet::vorn::store::cc {

struct LatencyRing {
    static constexpr uint32_t kSlots = 15;

    uint32_t last_sec = 0;   // the second of the last update
    uint32_t last_slot = 0;  // the slot the last update wrote
    uint64_t slots[kSlots] = {};

    // Adds `value` to the slot of `now_sec`, first clearing the slots of the seconds that passed
    // without an update.
    void Add(uint64_t value, uint32_t now_sec);
    // The total of the last 15 seconds as of `now_sec`; clears the slots of passed seconds, as
    // the next Add would, but leaves last_sec and last_slot as they are.
    uint64_t Total(uint32_t now_sec);

  private:
    void ClearPassed(uint32_t now_sec);
};

struct LatencyWindow {
    LatencyRing sum;    // nanoseconds
    LatencyRing count;  // samples

    void AddSample(uint64_t latency_ns, uint32_t now_sec) {
        sum.Add(latency_ns, now_sec);
        count.Add(1, now_sec);
    }
    // Average nanoseconds per sample over the last 15 seconds, rounded down; 0 without samples.
    uint64_t Average(uint32_t now_sec) {
        const uint64_t samples = count.Total(now_sec);
        const uint64_t total = sum.Total(now_sec);
        return samples == 0 ? 0 : total / samples;
    }
};

// The current second of a nanosecond clock reading, in the windows' 32-bit arithmetic.
inline uint32_t LatencySecond(uint64_t now_ns) {
    return static_cast<uint32_t>(now_ns / 1000000000ULL);
}

}  // namespace zumet::vorn::store::cc
