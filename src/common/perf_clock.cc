// TSC calibration and the rated-frequency probe of PerfClock; see perf_clock.h.
#include "common/perf_clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "vorn_log.h"

namespace zumet::vorn::common {

namespace {

// Measures how fast the processor's tick counter runs against the monotonic clock and turns that
// rate into integer factors for converting ticks to nanoseconds. Init runs the calibration and
// then the frequency probe, each of which leaves a zero behind when it fails. Calibration takes
// many short measurements, averages those near the mean, derives the factors and last of all
// stamps the origin. The clocks and the cpuinfo path come from a replaceable set of sources, so a
// replacement must be in place before calibration starts.
constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr int64_t kMinMeasureNs = 1280000;  // one measurement spans at least 1.28 ms
constexpr int kCalibrationSamples = 256;
constexpr size_t kCpuinfoReadLimit = 4096;

uint64_t ReadTsc() {
    return __builtin_ia32_rdtsc();
}

timespec ReadMonotonic() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

}  // namespace

uint64_t PerfClock::cycles_per_msec = 0;
uint64_t PerfClock::cycles_start = 0;
uint64_t PerfClock::clock_mult = 0;
uint32_t PerfClock::clock_shift = 0;
uint32_t PerfClock::max_cycles_shift = 0;
uint64_t PerfClock::max_cycles_mask = 0;
uint64_t PerfClock::nsecs_for_max_cycles = 0;
uint64_t PerfClock::invariant_cpu_freq = 0;
std::once_flag PerfClock::s_once;
// Constant-initialised: usable by static initialisers of other units.
PerfClock::Sources PerfClock::sources_{&ReadTsc, &ReadMonotonic, "/proc/cpuinfo"};

PerfClock::Sources PerfClock::DefaultSources() {
    return Sources{&ReadTsc, &ReadMonotonic, "/proc/cpuinfo"};
}

PerfClock::Sources PerfClock::SetSources(const Sources& sources) {
    const Sources previous = sources_;
    sources_ = sources;
    return previous;
}

void PerfClock::Init() {
    std::call_once(s_once, [] {
        // Values already set, for example by an earlier direct call to CalibrateCpuClock, are
        // kept.
        if (cycles_per_msec == 0) {
            CalibrateCpuClock();
            if (cycles_per_msec == 0) {
                CHANNEL_LOG(common_logger, warning)
                    << "FioNow init failed, FioNow will use MonoNow to get clock!";
            }
        }
        if (invariant_cpu_freq == 0) {
            invariant_cpu_freq = FetchCpuFrequency();
            if (invariant_cpu_freq == 0) {
                CHANNEL_LOG(common_logger, warning)
                    << "BrpcNow init failed, BrpcNow will use MonoNow to get clock!";
            }
        }
    });
}

// Spins until enough monotonic time has passed, reading the clock before the counter at both ends
// so that the delay between the two reads largely cancels out.
uint64_t PerfClock::GetClocksPerMsec() {
    const timespec start = sources_.read_monotonic();
    const uint64_t tsc_start = sources_.read_tsc();
    uint64_t tsc_end = tsc_start;
    int64_t elapsed_ns = 0;
    do {
        const timespec end = sources_.read_monotonic();
        tsc_end = sources_.read_tsc();
        int64_t seconds = end.tv_sec - start.tv_sec;
        int64_t nanos = end.tv_nsec - start.tv_nsec;
        // Borrows a second: from 1.9 s to 2.1 s the differences are 1 and -800000000, which become
        // 0 and 200000000.
        if (seconds > 0 && nanos < 0) {
            nanos += static_cast<int64_t>(kNsPerSec);
            seconds -= 1;
        }
        if (seconds < 0 || (seconds == 0 && nanos < 0)) {
            // In a do-while loop this jumps to the condition, where `elapsed_ns` still holds an
            // earlier value below the minimum, so the loop goes on.
            continue;  // the clock stepped back: measure again
        }
        elapsed_ns = seconds * static_cast<int64_t>(kNsPerSec) + nanos;
    } while (elapsed_ns < kMinMeasureNs);
    // Multiplying first keeps the precision: 3840000 ticks in 1280000 ns give 3000000 ticks per
    // millisecond.
    return (tsc_end - tsc_start) * 1000000ull / static_cast<uint64_t>(elapsed_ns);
}

int PerfClock::CalibrateCpuClock() {
    GetClocksPerMsec();  // warm-up
    uint64_t samples[kCalibrationSamples];
    double mean = 0;
    double sum_squares = 0;
    for (int i = 0; i < kCalibrationSamples; ++i) {
        samples[i] = GetClocksPerMsec();
        // Running mean and sum of squared deviations in one pass; the second factor below must use
        // the mean already updated.
        const double delta = static_cast<double>(samples[i]) - mean;
        if (delta != 0) {
            mean += delta / (i + 1);
            sum_squares += (static_cast<double>(samples[i]) - mean) * delta;
        }
    }
    // Returns before any static member is written, so a failed calibration leaves the earlier data
    // in place.
    if (samples[0] == 0 && samples[kCalibrationSamples - 1] == 0) {
        return 1;
    }
    const double sigma = std::sqrt(sum_squares / (kCalibrationSamples - 1));
    uint64_t sum = 0;
    uint64_t used = 0;
    for (uint64_t sample : samples) {
        // Drops outliers, such as measurements stretched by an interruption, before the final
        // average is taken.
        if (std::fabs(static_cast<double>(sample) - mean) <= sigma) {
            sum += sample;
            ++used;
        }
    }
    // Rounding can leave no sample inside one sigma; the mean then stands for them.
    const uint64_t ticks_per_msec = used != 0 ? sum / used : static_cast<uint64_t>(mean);
    if (ticks_per_msec == 0) {
        return 1;  // a counter that barely moves cannot time anything
    }
    cycles_per_msec = ticks_per_msec;
    // Reads `cycles_per_msec`, so it must follow the assignment and needs a non-zero value, since
    // it divides by it.
    SetConversion();
    cycles_start = sources_.read_tsc();
    return 0;
}

void PerfClock::SetConversion() {
    // Picks the largest power-of-two scale whose multiplier, applied to an hour of ticks, still
    // fits in 64 bits. At 3000000 ticks per millisecond, `max_mult` is 1708031 and `tmp` starts at
    // 5124093, giving a shift of 22 and a multiplier of 1398101.
    const uint64_t max_ticks = cycles_per_msec * 3600000ull;  // ticks in one hour
    const uint64_t max_mult = std::numeric_limits<uint64_t>::max() / max_ticks;
    uint64_t tmp = max_mult * cycles_per_msec / 1000000ull;
    clock_shift = 0;
    while (tmp > 1) {
        tmp >>= 1;
        ++clock_shift;
    }
    clock_mult = (1000000ull << clock_shift) / cycles_per_msec;
    // The highest set bit of an hour's ticks, 43 in that example. Remainders below 2^43 can then
    // be multiplied without overflow, and longer spans are counted in whole units of about 2932
    // seconds.
    max_cycles_shift = max_ticks > 1 ? 63 - static_cast<uint32_t>(__builtin_clzll(max_ticks)) : 0;
    nsecs_for_max_cycles = (clock_mult << max_cycles_shift) >> clock_shift;
    max_cycles_mask = (uint64_t{1} << max_cycles_shift) - 1;
}

uint64_t PerfClock::FetchCpuFrequency() {
    const int fd = open(sources_.cpuinfo_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buffer[kCpuinfoReadLimit];
    // A single read is enough for the parser's needs only if the first processor's entry lies
    // within the buffer; an error or an empty file counts as unknown.
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    close(fd);
    if (got <= 0) {
        return 0;
    }
    return ParseCpuFrequency(std::string_view(buffer, static_cast<size_t>(got)));
}

uint64_t PerfClock::ParseCpuFrequency(std::string_view cpuinfo) {
    const size_t mhz_at = cpuinfo.find("cpu MHz");
    if (mhz_at == std::string_view::npos) {
        return 0;
    }
    size_t pos = mhz_at;
    // Stops at the line's end, so a line without digits leaves the value at 0 instead of taking a
    // number from the next line.
    while (pos < cpuinfo.size() && cpuinfo[pos] != '\n' &&
           !(cpuinfo[pos] >= '0' && cpuinfo[pos] <= '9')) {
        ++pos;
    }
    uint64_t value = 0;
    if (pos < cpuinfo.size() && cpuinfo[pos] != '\n') {
        int decimals = 0;
        bool after_point = false;
        for (; pos < cpuinfo.size() && cpuinfo[pos] != '\n'; ++pos) {
            const char c = cpuinfo[pos];
            if (c == '.') {
                after_point = true;
            } else if (c >= '0' && c <= '9') {
                // Digits are gathered as one integer while the decimals are counted: "2999.998"
                // gives 2999998 with 3 decimals, and three more factors of ten make 2999998000 Hz.
                value = value * 10 + static_cast<uint64_t>(c - '0');
                if (after_point) {
                    ++decimals;
                }
            }
        }
        if (decimals <= 5) {
            for (int i = decimals; i < 6; ++i) {
                value *= 10;  // MHz with `decimals` decimals -> Hz
            }
        }
    }
    const size_t flags_at = cpuinfo.find("flags");
    if (flags_at == std::string_view::npos) {
        return 0;
    }
    const std::string_view flags = cpuinfo.substr(flags_at);
    // Both flags are required: the counter must tick at a constant rate and keep running in deep
    // idle states, or the frequency is reported as unknown.
    if (flags.find("constant_tsc") == std::string_view::npos ||
        flags.find("nonstop_tsc") == std::string_view::npos) {
        return 0;
    }
    // A value with the top bit set is treated as unknown too.
    return static_cast<int64_t>(value) < 0 ? 0 : value;
}

}  // namespace zumet::vorn::common
