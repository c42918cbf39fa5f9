/*
 * Serves the stack's two millisecond clocks through one replaceable pair of functions: a reader
 * loads the pointer with acquire, which pairs with the release store in zare_set_clock.
 */
#include "tcpstack/core/clock.h"

#include <time.h>

#include <atomic>

namespace zumet::vorn::tcpstack {
namespace {

uint32_t Milliseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    // The cast wraps after 2^32 ms, about 49.7 days: 4294967301 ms reads as 5.
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

uint32_t SystemMonotonic() {
    return Milliseconds(CLOCK_MONOTONIC);
}

uint32_t SystemWall() {
    return Milliseconds(CLOCK_REALTIME);
}

constexpr zare_clock_source kSystem{SystemMonotonic, SystemWall};
std::atomic<const zare_clock_source*> g_source{&kSystem};

}  // namespace

uint32_t zare_pass_ms() {
    return g_source.load(std::memory_order_acquire)->monotonic_ms();
}

uint32_t zare_wall_ms() {
    return g_source.load(std::memory_order_acquire)->wall_ms();
}

void zare_set_clock(const zare_clock_source* source) {
    g_source.store(source != nullptr ? source : &kSystem, std::memory_order_release);
}

}  // namespace zumet::vorn::tcpstack
