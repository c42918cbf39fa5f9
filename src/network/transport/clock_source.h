// Where the transport reads time: CLOCK_MONOTONIC (the LPT clock, timer expiries, the log rate
// limits without a context, the TSC clock's fallback), the processor's time-stamp counter (TSC
// calibration) and the CPU description file (the invariant frequency). perf_now reads the TSC
// itself, never through this table, so that a calibrated reading stays a handful of instructions.
//
// Tests replace the sources to drive the clocks without sleeping. The table is plain data:
// replace it only while no other thread of the library runs (before QxInit, after QxExit).
#pragma once

#include <time.h>

#include <cstdint>

namespace zumet::vorn::network {

struct qx_clock_source_t {
    // CLOCK_MONOTONIC as clock_gettime reads it: 0, or -1 with errno set.
    int (*monotonic)(timespec* now);
    // The time-stamp counter.
    uint64_t (*read_tsc)();
    // Path of the file in the format of /proc/cpuinfo.
    const char* cpuinfo_path;
};

// The system's sources: clock_gettime(CLOCK_MONOTONIC), rdtsc and "/proc/cpuinfo".
qx_clock_source_t qx_default_clock_source();
// Installs `source` and returns the one it replaces.
qx_clock_source_t qx_set_clock_source(const qx_clock_source_t& source);
// The installed sources.
const qx_clock_source_t& qx_clock_source();

// CLOCK_MONOTONIC through the installed source: 0, or -1 with errno set.
inline int qx_read_monotonic(timespec* now) {
    return qx_clock_source().monotonic(now);
}

inline uint64_t qx_timespec_to_us(const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000ull + static_cast<uint64_t>(t.tv_nsec) / 1000;
}
inline uint64_t qx_timespec_to_ns(const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace zumet::vorn::network
