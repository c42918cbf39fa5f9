// The installed clock sources; see clock_source.h.
#include "network/transport/clock_source.h"

namespace zumet::vorn::network {

namespace {

int SystemMonotonic(timespec* now) {
    return clock_gettime(CLOCK_MONOTONIC, now);
}

uint64_t SystemTsc() {
    return __builtin_ia32_rdtsc();
}

// Constant-initialised, so usable from static initialisers of other files.
qx_clock_source_t g_clock_source{&SystemMonotonic, &SystemTsc, "/proc/cpuinfo"};

}  // namespace

qx_clock_source_t qx_default_clock_source() {
    return qx_clock_source_t{&SystemMonotonic, &SystemTsc, "/proc/cpuinfo"};
}

qx_clock_source_t qx_set_clock_source(const qx_clock_source_t& source) {
    const qx_clock_source_t previous = g_clock_source;
    g_clock_source = source;
    return previous;
}

const qx_clock_source_t& qx_clock_source() {
    return g_clock_source;
}

}  // namespace zumet::vorn::network
