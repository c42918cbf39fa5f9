// The TSC clock: the conversion's golden values, calibration over scripted counters (outliers, a
// broken counter), the frequency probe over CPU description fixtures, and one real calibration.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/clock_source.h"
#include "network/transport/perf_clock.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::LogCapture;

constexpr uint64_t kSampleNs = 1280000;  // the scripted monotonic clock moves this per read

// A monotonic clock that moves 1.28 ms per read and a counter that, for calibration sample i
// (0 is the warm-up), advances ticks_per_ms[i] x 1.28 between the sample's two reads.
struct ScriptedCounter {
    static inline std::vector<uint64_t> ticks_per_ms;
    static inline uint64_t tsc_reads = 0;
    static inline uint64_t monotonic_reads = 0;
    static inline uint64_t now_ns = 0;

    static int Monotonic(timespec* now) {
        ++monotonic_reads;
        now_ns += kSampleNs;
        now->tv_sec = static_cast<time_t>(now_ns / 1000000000ull);
        now->tv_nsec = static_cast<long>(now_ns % 1000000000ull);
        return 0;
    }
    static uint64_t Tsc() {
        const uint64_t read = tsc_reads++;
        const uint64_t sample = read / 2;
        const uint64_t base = sample * 1000000000000ull;
        if (read % 2 == 0 || sample >= ticks_per_ms.size()) {
            return base;
        }
        return base + ticks_per_ms[sample] * kSampleNs / 1000000;
    }
    // Warm-up and 256 samples: `rate` everywhere except `outliers` at the end.
    static void Script(uint64_t rate, uint64_t outlier_rate = 0, int outliers = 0) {
        ticks_per_ms.assign(257, rate);
        for (int i = 0; i < outliers; ++i) {
            ticks_per_ms[256 - static_cast<size_t>(i) * 40] = outlier_rate;
        }
        tsc_reads = 0;
        monotonic_reads = 0;
        now_ns = 5000000000ull;
    }
};

class PerfClock : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_clock_ = qx_perf_clock;
        qx_perf_clock = qx_perf_clock_t{};
        saved_source_ = qx_clock_source();
    }
    void TearDown() override {
        qx_set_clock_source(saved_source_);
        qx_perf_clock = saved_clock_;
        for (const std::string& path : files_) {
            unlink(path.c_str());
        }
    }

    void UseScriptedCounter(const char* cpuinfo_path) {
        qx_set_clock_source(
            qx_clock_source_t{&ScriptedCounter::Monotonic, &ScriptedCounter::Tsc, cpuinfo_path});
    }
    // A CPU description file with `text`; its path.
    std::string Fixture(const std::string& text) {
        char path[] = "/tmp/vorn_cpuinfo_XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        files_.emplace_back(path);
        return files_.back();
    }
    uint64_t FrequencyOf(const std::string& text) {
        const std::string path = Fixture(text);
        qx_clock_source_t source = qx_clock_source();
        source.cpuinfo_path = path.c_str();
        qx_set_clock_source(source);
        return fetch_cpu_frequency();
    }

    qx_perf_clock_t saved_clock_{};
    qx_clock_source_t saved_source_{};
    std::vector<std::string> files_;
};

TEST_F(PerfClock, ConversionGoldenValues) {
    set_clock_conversion(2400000);
    EXPECT_EQ(qx_perf_clock.cycles_per_msec, 2400000u);
    EXPECT_EQ(qx_perf_clock.clock_shift, 22u);
    EXPECT_EQ(qx_perf_clock.clock_mult, 1747626u);
    EXPECT_EQ(qx_perf_clock.max_cycles_shift, 42u);
    EXPECT_EQ(qx_perf_clock.max_cycles_mask, 4398046511103u);
    EXPECT_EQ(qx_perf_clock.nsecs_for_max_cycles, 1832518680576u);
    EXPECT_EQ(cycles_to_ns(2400000000u), 999999618u);
    EXPECT_EQ(cycles_to_ns(17280000000000u), 7199997253417u);  // two hours

    set_clock_conversion(3000000);
    EXPECT_EQ(qx_perf_clock.clock_shift, 22u);
    EXPECT_EQ(qx_perf_clock.clock_mult, 1398101u);
    EXPECT_EQ(qx_perf_clock.max_cycles_shift, 43u);
    EXPECT_EQ(qx_perf_clock.nsecs_for_max_cycles, 2932030308352u);
}

TEST_F(PerfClock, CalibrationTrimsOutliersBeyondOneDeviation) {
    UseScriptedCounter("/nonexistent");
    ScriptedCounter::Script(2400000, 2600000, 6);
    EXPECT_EQ(calibrate_cpu_clock(), 0);
    EXPECT_EQ(qx_perf_clock.cycles_per_msec, 2400000u);
    EXPECT_EQ(qx_perf_clock.clock_mult, 1747626u);
    EXPECT_EQ(qx_perf_clock.cycles_start, 257u * 1000000000000ull);  // the counter at the end
    EXPECT_EQ(ScriptedCounter::monotonic_reads, 257u * 2);
}

// A counter that does not move, one whose trimmed average is 0, and one so fast that an hour of
// its ticks overflows 64 bits: nothing is stored and readings stay on CLOCK_MONOTONIC.
TEST_F(PerfClock, BrokenCountersLeaveTheClockOnTheMonotonicFallback) {
    UseScriptedCounter("/nonexistent");
    const struct {
        const char* what;
        uint64_t rate;
        uint64_t first_rate;
    } cases[] = {
        {"stopped", 0, 0},
        {"zero average", 0, 1},
        {"overflowing", 7000000000000ull, 7000000000000ull},
    };
    for (const auto& c : cases) {
        ScriptedCounter::Script(c.rate);
        ScriptedCounter::ticks_per_ms[1] = c.first_rate;
        EXPECT_EQ(calibrate_cpu_clock(), 1) << c.what;
        EXPECT_EQ(qx_perf_clock.cycles_per_msec, 0u) << c.what;
        EXPECT_EQ(qx_perf_clock.clock_mult, 0u) << c.what;
        const uint64_t before = ScriptedCounter::now_ns;
        EXPECT_EQ(perf_now(), before + kSampleNs) << c.what;  // mon_now, one read
    }
}

TEST_F(PerfClock, InitCalibratesOnceAndKeepsTheLow32BitsOfTheFrequency) {
    const std::string cpuinfo = Fixture(
        "processor\t: 0\ncpu MHz\t\t: 2400.1234567\nflags\t\t: fpu constant_tsc rep_good "
        "nonstop_tsc\n");
    UseScriptedCounter(cpuinfo.c_str());
    ScriptedCounter::Script(2400000);
    qx_perf_clock_init();
    EXPECT_EQ(qx_perf_clock.cycles_per_msec, 2400000u);
    EXPECT_EQ(qx_perf_clock.invariant_cpu_freq, static_cast<uint32_t>(24001234567ull));
    const uint64_t reads = ScriptedCounter::monotonic_reads + ScriptedCounter::tsc_reads;
    qx_perf_clock_init();
    EXPECT_EQ(ScriptedCounter::monotonic_reads + ScriptedCounter::tsc_reads, reads);
    EXPECT_EQ(qx_perf_clock.cycles_per_msec, 2400000u);
}

TEST_F(PerfClock, InitWarnsWhenTheCounterOrTheFrequencyIsMissing) {
    LogCapture capture;
    UseScriptedCounter("/nonexistent/cpuinfo");
    ScriptedCounter::Script(0);
    qx_perf_clock_init();
    EXPECT_EQ(capture.Count("perf clock init failed, mx-stack will used MonoNow to get clock!\n"),
              2);
    EXPECT_EQ(qx_perf_clock.cycles_per_msec, 0u);
    EXPECT_EQ(qx_perf_clock.invariant_cpu_freq, 0u);
}

TEST_F(PerfClock, FrequencyFromCpuDescriptions) {
    const std::string flags = "flags\t\t: fpu constant_tsc nonstop_tsc sse4_2\n";
    // "cpu MHz" lands so that byte 4096 falls after "24" of "2400.000".
    std::string cut(4096 - 13, '#');
    cut.replace(0, flags.size(), flags);
    cut += "\ncpu MHz\t: 2400.000\n";
    ASSERT_EQ(cut.find("2400"), 4094u);
    const struct {
        const char* what;
        std::string text;
        uint64_t hz;
    } cases[] = {
        {"three decimals", "cpu MHz\t\t: 2400.000\n" + flags, 2400000000u},
        {"no decimals", "cpu MHz\t\t: 2600\n" + flags, 2600000000u},
        {"seven decimals stay as read", "cpu MHz\t\t: 2400.1234567\n" + flags, 24001234567u},
        {"six decimals", "cpu MHz\t\t: 2400.123456\n" + flags, 2400123456u},
        {"flags before the value", flags + "cpu MHz\t\t: 1800.5\n", 1800500000u},
        {"no nonstop_tsc", "cpu MHz\t\t: 2400.000\nflags\t\t: fpu constant_tsc\n", 0},
        {"no constant_tsc", "cpu MHz\t\t: 2400.000\nflags\t\t: fpu nonstop_tsc\n", 0},
        {"no flags line", "cpu MHz\t\t: 2400.000\n", 0},
        {"no cpu MHz", "model name\t: x\n" + flags, 0},
        {"no digits before the newline", "cpu MHz\t\t: \n2400\n" + flags, 0},
        {"empty file", "", 0},
        {"value cut at byte 4096", cut, 24000000u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FrequencyOf(c.text), c.hz) << c.what;
    }
    qx_clock_source_t source = qx_clock_source();
    source.cpuinfo_path = "/nonexistent/cpuinfo";
    qx_set_clock_source(source);
    EXPECT_EQ(fetch_cpu_frequency(), 0u);
}

TEST_F(PerfClock, MonotonicFailureReadsZeroAndIsLogged) {
    LogCapture capture;
    testing::FakeMonotonic monotonic;
    monotonic.Fail(true);
    EXPECT_EQ(mon_now(), 0u);
    EXPECT_EQ(perf_now(), 0u);  // not calibrated: the fallback
    monotonic.Fail(false);
    EXPECT_EQ(capture.Count("failed to get monotonic clock time\n"), 2);
    EXPECT_EQ(mon_now(), monotonic.NowUs() * 1000);
}

// The one real calibration of this program (about a third of a second): the clock then runs at
// the pace of CLOCK_MONOTONIC. Falls back to it on a machine whose counter cannot be used.
TEST_F(PerfClock, RealCalibrationKeepsPaceWithTheMonotonicClock) {
    qx_perf_clock_init();
    const uint64_t perf_start = perf_now();
    const uint64_t mono_start = mon_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t perf_elapsed = perf_now() - perf_start;
    const uint64_t mono_elapsed = mon_now() - mono_start;
    ASSERT_GT(mono_elapsed, 0u);
    const double ratio = static_cast<double>(perf_elapsed) / static_cast<double>(mono_elapsed);
    EXPECT_GT(ratio, 0.5);
    EXPECT_LT(ratio, 2.0);
}

}  // namespace
}  // namespace zumet::vorn::network
