// Calibration of the TSC clock and the frequency probe; see perf_clock.h.
#include "network/transport/perf_clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "network/transport/clock_source.h"
#include "network/transport/net_log.h"

namespace zumet::vorn::network {

// Turns the processor's tick counter into a nanosecond clock by timing it against the monotonic
// clock, and reads the rated frequency from the CPU description file. qx_perf_clock_init drives
// both: calibrate_cpu_clock averages samples and hands the result to set_clock_conversion, while
// fetch_cpu_frequency supplies the frequency. Both results land in this global, where a zero
// cycles_per_msec means uncalibrated and sends perf_now to mon_now.
qx_perf_clock_t qx_perf_clock;

namespace {

constexpr uint64_t kMinSampleNs = 1280000;  // one sample spans at least 1.28 ms
constexpr int kSamples = 256;
constexpr uint64_t kMsecPerHour = 3600000;
constexpr size_t kCpuinfoReadLimit = 4096;
constexpr int kFrequencyDecimals = 6;  // "cpu MHz" scaled to six decimals is Hz

// Halvings of `value` while it is above 1 (floor of log2; 0 for 0 and 1).
uint32_t HalvingsAboveOne(uint64_t value) {
    uint32_t count = 0;
    while (value > 1) {
        value >>= 1;
        ++count;
    }
    return count;
}

// The "cpu MHz" value with its decimal point dropped, scaled up to six decimals.
uint64_t ParseMhz(std::string_view text) {
    size_t pos = text.find("cpu MHz");
    if (pos == std::string_view::npos) {
        return 0;
    }
    // Skips the tab, colon and blank before the number, but stops at the line's end so that a
    // missing value is not taken from the next line.
    while (pos < text.size() && text[pos] != '\n' && (text[pos] < '0' || text[pos] > '9')) {
        ++pos;
    }
    if (pos == text.size() || text[pos] == '\n') {
        return 0;
    }
    uint64_t value = 0;
    int decimals = 0;
    bool after_point = false;
    for (; pos < text.size() && text[pos] != '\n'; ++pos) {
        const char c = text[pos];
        if (c == '.') {
            after_point = true;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            decimals += after_point ? 1 : 0;
        }
    }
    // For "2500.000" the loop above leaves 2500000 with three decimals; three more factors of ten
    // give 2500000000 Hz.
    for (; decimals < kFrequencyDecimals; ++decimals) {
        value *= 10;
    }
    return value;
}

uint64_t ParseCpuFrequency(std::string_view text) {
    const uint64_t hz = ParseMhz(text);
    const size_t flags = text.find("flags");
    if (flags == std::string_view::npos) {
        return 0;
    }
    const std::string_view from_flags = text.substr(flags);
    // Both flags are required, because a counter that changes rate or stops in idle states does
    // not tick at a fixed frequency.
    if (from_flags.find("constant_tsc") == std::string_view::npos ||
        from_flags.find("nonstop_tsc") == std::string_view::npos) {
        return 0;
    }
    return hz;
}

}  // namespace

uint64_t mon_now() {
    timespec now;
    if (qx_read_monotonic(&now) != 0) {
        QX_LOG(QX_LOG_ERROR, "failed to get monotonic clock time\n");
        return 0;
    }
    return qx_timespec_to_ns(now);
}

uint64_t get_cycles_per_msec() {
    const qx_clock_source_t& source = qx_clock_source();
    timespec start;
    if (source.monotonic(&start) != 0) {
        return 0;
    }
    const uint64_t start_ns = qx_timespec_to_ns(start);
    // The counter is read right after the clock at both ends of the sample, so the delay between
    // the two reads largely cancels out.
    const uint64_t ticks_start = source.read_tsc();
    uint64_t ticks_end;
    uint64_t elapsed_ns;
    do {
        timespec end;
        if (source.monotonic(&end) != 0) {
            return 0;
        }
        ticks_end = source.read_tsc();
        elapsed_ns = qx_timespec_to_ns(end) - start_ns;
    } while (elapsed_ns < kMinSampleNs || static_cast<int64_t>(elapsed_ns) < 0);
    // Multiplying first keeps the precision: 3200000 ticks in 1280000 ns give 2500000 ticks per
    // millisecond.
    return (ticks_end - ticks_start) * 1000000ull / elapsed_ns;
}

void set_clock_conversion(uint64_t cycles_per_msec) {
    qx_perf_clock_t& clock = qx_perf_clock;
    clock.cycles_per_msec = cycles_per_msec;
    const uint64_t max_ticks = cycles_per_msec * kMsecPerHour;  // ticks in one hour
    // The largest multiplier that an hour of ticks can take without overflowing. The caller must
    // rule out a zero rate, which would divide by zero here.
    const uint64_t max_mult = std::numeric_limits<uint64_t>::max() / max_ticks;
    // At 2500000 ticks per millisecond, max_mult is 2049638 and the quotient 5124095, so the shift
    // is 22 and clock_mult becomes 1677721, about 0.4 ns per tick scaled by 2^22.
    clock.clock_shift = HalvingsAboveOne(max_mult * cycles_per_msec / 1000000ull);
    clock.clock_mult = (1000000ull << clock.clock_shift) / cycles_per_msec;
    // Rounding an hour down to a power of two lets cycles_to_ns split ticks with a shift and a
    // mask. For the same rate an hour is 9000000000000 ticks, so a span is 2^43 ticks, and its
    // product with clock_mult still fits in 64 bits.
    clock.max_cycles_shift = HalvingsAboveOne(max_ticks);
    clock.max_cycles_mask = (uint64_t{1} << clock.max_cycles_shift) - 1;
    clock.nsecs_for_max_cycles = (clock.clock_mult << clock.max_cycles_shift) >> clock.clock_shift;
}

int calibrate_cpu_clock() {
    get_cycles_per_msec();  // warm-up
    uint64_t samples[kSamples];
    double mean = 0;
    double sum_squares = 0;
    for (int i = 0; i < kSamples; ++i) {
        samples[i] = get_cycles_per_msec();
        // Running mean and sum of squared deviations, updated per sample (Welford's method). A
        // zero delta would change neither, so it is skipped.
        const double delta = static_cast<double>(samples[i]) - mean;
        if (delta != 0) {
            mean += delta / (i + 1);
            sum_squares += delta * (static_cast<double>(samples[i]) - mean);
        }
    }
    if (samples[0] == 0 && samples[kSamples - 1] == 0) {
        return 1;
    }
    const double sd = std::sqrt(sum_squares / (kSamples - 1));
    uint64_t total = 0;
    uint64_t used = 0;
    for (const uint64_t sample : samples) {
        const double value = static_cast<double>(sample);
        const double distance = value > mean ? value - mean : mean - value;
        // The comparison includes equality so that identical samples, whose deviation is 0, are
        // all kept. Samples stretched by an interruption tend to fall outside and drop out.
        if (distance <= sd) {
            total += sample;
            ++used;
        }
    }
    // A zero average (or none within one deviation) is a counter that cannot time anything; a
    // rate whose hour of ticks overflows 64 bits cannot be converted.
    const uint64_t average = used != 0 ? total / used : 0;
    if (average == 0 || average > std::numeric_limits<uint64_t>::max() / kMsecPerHour) {
        return 1;
    }
    set_clock_conversion(average);
    // Taken after the conversion is set, so that perf_now counts from the end of calibration.
    qx_perf_clock.cycles_start = qx_clock_source().read_tsc();
    return 0;
}

uint64_t fetch_cpu_frequency() {
    const int fd = open(qx_clock_source().cpuinfo_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buffer[kCpuinfoReadLimit];
    // One read of at most the buffer size; the bytes are not null-terminated, so the length
    // travels with them in the string_view.
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    close(fd);
    if (got <= 0) {
        return 0;
    }
    return ParseCpuFrequency(std::string_view(buffer, static_cast<size_t>(got)));
}

void qx_perf_clock_init() {
    if (qx_perf_clock.cycles_per_msec == 0) {
        // The return value is not needed: a failed calibration leaves cycles_per_msec at 0, which
        // the next test sees.
        calibrate_cpu_clock();
        if (qx_perf_clock.cycles_per_msec == 0) {
            QX_LOG(QX_LOG_WARNING,
                   "perf clock init failed, mx-stack will used MonoNow to get clock!\n");
        }
    }
    // Independent of the calibration: either value can be missing without affecting the other, and
    // a later call retries only what is still 0.
    if (qx_perf_clock.invariant_cpu_freq == 0) {
        qx_perf_clock.invariant_cpu_freq = static_cast<uint32_t>(fetch_cpu_frequency());
        if (qx_perf_clock.invariant_cpu_freq == 0) {
            QX_LOG(QX_LOG_WARNING,
                   "perf clock init failed, mx-stack will used MonoNow to get clock!\n");
        }
    }
}

}  // namespace zumet::vorn::network
