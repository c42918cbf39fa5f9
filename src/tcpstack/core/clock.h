// The stack's two clocks, in milliseconds truncated to 32 bits.
//
//   zare_pass_ms  CLOCK_MONOTONIC: the pass clock `cur_ts`, taken once at the start of each pass
//                 and handed to every routine of it (timers, time stamps, idle times). It never
//                 jumps when the wall clock is set, so no timer stalls or fires early.
//   zare_wall_ms  CLOCK_REALTIME: only for `ts_recent_wall`, the wall time at which the peer's
//                 last time stamp was taken (PAWS compares it with the wall clock).
//
// Tests replace both with zare_set_clock to step time. Any thread; the clock source is one
// atomic pointer, set while no pass runs.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct zare_clock_source {
    uint32_t (*monotonic_ms)();
    uint32_t (*wall_ms)();
};

uint32_t zare_pass_ms();
uint32_t zare_wall_ms();

// Null restores the system's clocks.
void zare_set_clock(const zare_clock_source* source);

}  // namespace zumet::vorn::tcpstack
