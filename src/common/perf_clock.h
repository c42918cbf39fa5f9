// PerfClock: the process's nanosecond clock, read from the processor's time-stamp counter (TSC)
// and calibrated once per process against CLOCK_MONOTONIC. Until calibration, or when it
// failed, FioNow reads CLOCK_MONOTONIC instead.
//
// Start-up: the process-wide start-ups (network layer, chunk client) call PerfClock::Init()
// first, before timers are armed or requests timed: readings taken before a successful Init
// come from the monotonic clock and cannot be compared with readings taken after it. Only
// differences and comparisons of readings within one process are meaningful.
//
// Threads: the calibration data are written once by Init (under its once flag) before the data
// path's threads start, and read without locks afterwards; FioNow is safe from any thread.
#pragma once

#include <time.h>

#include <cstdint>
#include <mutex>
#include <string_view>

namespace zumet::vorn::common {

class PerfClock {
  public:
    PerfClock() = delete;

    // Calibrates once per process (std::call_once); later calls do nothing. Logs a warning on
    // the common channel when the TSC cannot be calibrated (FioNow then stays on the monotonic
    // clock) and another when the rated frequency is unknown.
    static void Init();

    // Nanoseconds: converted TSC ticks since the end of calibration, or CLOCK_MONOTONIC.
    static uint64_t FioNow() {
        if (cycles_per_msec != 0) {
            return CyclesToNs(__builtin_ia32_rdtsc() - cycles_start);
        }
        return MonoNowNs();
    }

    // `ticks` TSC ticks in nanoseconds with the calibrated conversion; exact to the nanosecond
    // (rounded down) for spans of up to one hour, then in whole units of 2^max_cycles_shift.
    static uint64_t CyclesToNs(uint64_t ticks) {
        return (ticks >> max_cycles_shift) * nsecs_for_max_cycles +
               (((ticks & max_cycles_mask) * clock_mult) >> clock_shift);
    }

    // One measurement of TSC ticks per millisecond over at least 1.28 ms of monotonic time.
    static uint64_t GetClocksPerMsec();

    // Measures cycles_per_msec (257 measurements, about a third of a second) and derives the
    // conversion from it. 0 on success; 1 when the TSC reads as stopped (all data unchanged).
    static int CalibrateCpuClock();

    // The rated processor frequency in Hz from /proc/cpuinfo when the TSC is invariant, else 0.
    static uint64_t FetchCpuFrequency();
    // The same over text in the format of /proc/cpuinfo.
    static uint64_t ParseCpuFrequency(std::string_view cpuinfo);

    // Where calibration reads its clocks and the frequency. FioNow always reads the TSC and
    // CLOCK_MONOTONIC directly. Replaced only by tests, before any thread calibrates.
    struct Sources {
        uint64_t (*read_tsc)();
        timespec (*read_monotonic)();
        const char* cpuinfo_path;
    };
    static Sources DefaultSources();
    // Installs `sources` and returns the ones they replace.
    static Sources SetSources(const Sources& sources);

    // Calibration data: written by Init (or CalibrateCpuClock), then only read.
    static uint64_t cycles_per_msec;  // TSC ticks per millisecond; 0: not calibrated
    static uint64_t cycles_start;     // TSC at the end of calibration, origin of FioNow
    static uint64_t clock_mult;       // nanoseconds per tick, scaled by 2^clock_shift
    static uint32_t clock_shift;
    static uint32_t max_cycles_shift;      // ticks go in units of 2^max_cycles_shift ...
    static uint64_t max_cycles_mask;       // ... and a remainder under this mask
    static uint64_t nsecs_for_max_cycles;  // nanoseconds in one such unit
    static uint64_t invariant_cpu_freq;    // rated frequency in Hz with an invariant TSC, else 0

  private:
    // Derives clock_mult, clock_shift, max_cycles_shift, nsecs_for_max_cycles and
    // max_cycles_mask from cycles_per_msec (> 0).
    static void SetConversion();

    static uint64_t MonoNowNs() {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<uint64_t>(now.tv_sec) * 1000000000ull +
               static_cast<uint64_t>(now.tv_nsec);
    }

    static std::once_flag s_once;
    static Sources sources_;
};

}  // namespace zumet::vorn::common
