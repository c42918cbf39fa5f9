// The transport's nanosecond clock (perf_clock): the processor's time-stamp counter converted to
// nanoseconds with a multiplier and a shift calibrated once against CLOCK_MONOTONIC. It times the
// pollers, the TCP transports and rendezvous transfers. Until calibration, and whenever it
// failed, readings come from CLOCK_MONOTONIC (mon_now). The calibration (about a third of a
// second of busy waiting) runs as the last step of QxInit; the same step records the processor's
// invariant frequency from the CPU description file.
//
// This is the transport's own module with its own calibration data, apart from the common
// PerfClock that the network layer initialises for itself: the transport links no other library
// of the tree.
//
// Threads: qx_perf_clock_init runs on the thread of QxInit before any worker polls; the values
// are written once and only read afterwards, so readers need no synchronisation. Only
// differences of readings within one process mean anything.
#pragma once

#include <cstdint>

namespace zumet::vorn::network {

// Calibration data, all 0 until qx_perf_clock_init.
struct qx_perf_clock_t {
    uint64_t cycles_per_msec;  // counter ticks per millisecond; 0: readings use mon_now
    uint64_t cycles_start;     // counter at the end of calibration: readings count from it
    uint64_t clock_mult;       // nanoseconds per tick, scaled by 2^clock_shift
    uint32_t clock_shift;
    uint32_t max_cycles_shift;      // ticks go in spans of 2^max_cycles_shift ...
    uint64_t max_cycles_mask;       // ... plus a remainder under this mask
    uint64_t nsecs_for_max_cycles;  // nanoseconds of one span
    uint32_t invariant_cpu_freq;    // Hz (low 32 bits) with an invariant counter, else 0
};
extern qx_perf_clock_t qx_perf_clock;

// Calibrates when cycles_per_msec is 0 and fetches the frequency when invariant_cpu_freq is 0;
// either still 0 afterwards logs "perf clock init failed, mx-stack will used MonoNow to get
// clock!" as a warning. Once both are set, further calls change nothing.
void qx_perf_clock_init();

// 257 samples of get_cycles_per_msec (the first discarded), their mean trimmed to the samples
// within one standard deviation, and the conversion derived from it (set_clock_conversion);
// cycles_start = the counter now. 0 when the values were set; 1, with nothing set, when the
// counter looks broken (first and last samples 0, a trimmed average of 0, or a rate so high that
// an hour of ticks overflows 64 bits).
int calibrate_cpu_clock();
// One sample: counter ticks per millisecond over at least 1.28 ms of CLOCK_MONOTONIC; 0 when
// CLOCK_MONOTONIC cannot be read.
uint64_t get_cycles_per_msec();
// Sets cycles_per_msec (> 0, with an hour of ticks within 64 bits) and the conversion from it:
// the largest clock_shift for which an hour of ticks times clock_mult stays within 64 bits, and
// the span for longer readings.
void set_clock_conversion(uint64_t cycles_per_msec);
// The processor's rated frequency in Hz from the CPU description file ("cpu MHz", scaled to six
// decimal places) when its "flags" list "constant_tsc" and "nonstop_tsc"; else 0. Reads at most
// the first 4096 bytes of the file.
uint64_t fetch_cpu_frequency();

// `ticks` counter ticks in nanoseconds: whole spans of 2^max_cycles_shift ticks times their
// nanoseconds, plus the remainder converted; no multiplication exceeds 64 bits.
inline uint64_t cycles_to_ns(uint64_t ticks) {
    return (ticks >> qx_perf_clock.max_cycles_shift) * qx_perf_clock.nsecs_for_max_cycles +
           (((ticks & qx_perf_clock.max_cycles_mask) * qx_perf_clock.clock_mult) >>
            qx_perf_clock.clock_shift);
}

// CLOCK_MONOTONIC in nanoseconds; 0 (logged as an error) when it cannot be read.
uint64_t mon_now();

// Nanoseconds: counter ticks since the end of calibration, or mon_now while not calibrated.
inline uint64_t perf_now() {
    if (qx_perf_clock.cycles_per_msec != 0) {
        return cycles_to_ns(__builtin_ia32_rdtsc() - qx_perf_clock.cycles_start);
    }
    return mon_now();
}

}  // namespace zumet::vorn::network
