/*
 * Checks PerfClock's calibration, cycle conversion, cpuinfo parsing and fallback to the monotonic
 * clock. Tests that need exact numbers swap in a fake counter and a fake clock that share one time
 * variable, so the ratio between them is fixed; the last test runs on the default sources instead.
 * PerfClock keeps its calibration in static fields, so the fixture saves them, clears the two
 * frequencies before each of its tests and restores everything afterwards.
 */
#include "common/perf_clock.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock/log_capture.h"

namespace zumet::vorn::common {
namespace {

// A fake pair of clocks: every monotonic read advances 1.28 ms, and the TSC runs at
// `fake_ticks_per_ns` ticks per nanosecond of that fake time (0 stops it).
uint64_t fake_mono_ns = 1000000000ull;
// Counted per 10 ns so that 2.4 ticks per nanosecond stays an integer.
uint64_t fake_ticks_per_10ns = 24;  // 2.4 GHz

// Derived from the fake time without advancing it, so repeated reads agree until the next
// FakeMonotonic call. At 1,000,000,000 ns and 24 ticks per 10 ns it returns 2,400,000,000.
uint64_t FakeTsc() {
    return fake_mono_ns * fake_ticks_per_10ns / 10;
}

timespec FakeMonotonic() {
    // One step is 3,072,000 ticks at 24 per 10 ns, with no remainder. The time carries over
    // between tests, so only differences between reads are meaningful.
    fake_mono_ns += 1280000;
    return timespec{static_cast<time_t>(fake_mono_ns / 1000000000ull),
                    static_cast<long>(fake_mono_ns % 1000000000ull)};
}

// Reads the real clock even while the fake sources are installed, which gives tests an independent
// reference.
uint64_t MonoNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Saves the process's calibration and sources and puts them back, so every test starts from
// whatever state it sets up and no test leaks a fake calibration.
class PerfClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Positional initialization: the order here must match the declaration order in Saved.
        saved_ = {PerfClock::cycles_per_msec,      PerfClock::cycles_start,
                  PerfClock::clock_mult,           PerfClock::clock_shift,
                  PerfClock::max_cycles_shift,     PerfClock::max_cycles_mask,
                  PerfClock::nsecs_for_max_cycles, PerfClock::invariant_cpu_freq};
        // SetSources hands back the sources it replaces, and TearDown reinstalls them.
        saved_sources_ = PerfClock::SetSources(PerfClock::DefaultSources());
        // Zero means not calibrated, so a test that sees a nonzero value knows its own calls
        // produced it.
        PerfClock::cycles_per_msec = 0;
        PerfClock::invariant_cpu_freq = 0;
    }
    // Runs even when an ASSERT ends the test body early, so fake values don't reach the next test.
    void TearDown() override {
        PerfClock::cycles_per_msec = saved_.cycles_per_msec;
        PerfClock::cycles_start = saved_.cycles_start;
        PerfClock::clock_mult = saved_.clock_mult;
        PerfClock::clock_shift = saved_.clock_shift;
        PerfClock::max_cycles_shift = saved_.max_cycles_shift;
        PerfClock::max_cycles_mask = saved_.max_cycles_mask;
        PerfClock::nsecs_for_max_cycles = saved_.nsecs_for_max_cycles;
        PerfClock::invariant_cpu_freq = saved_.invariant_cpu_freq;
        PerfClock::SetSources(saved_sources_);
    }
    static void UseFakeClocks(uint64_t ticks_per_10ns, const char* cpuinfo_path) {
        fake_ticks_per_10ns = ticks_per_10ns;
        PerfClock::SetSources({&FakeTsc, &FakeMonotonic, cpuinfo_path});
    }

  private:
    struct Saved {
        uint64_t cycles_per_msec, cycles_start, clock_mult;
        uint32_t clock_shift, max_cycles_shift;
        uint64_t max_cycles_mask, nsecs_for_max_cycles, invariant_cpu_freq;
    } saved_{};
    PerfClock::Sources saved_sources_{};
};

TEST_F(PerfClockTest, WorkedCalibrationExample) {
    UseFakeClocks(24, "/proc/cpuinfo");
    EXPECT_EQ(PerfClock::GetClocksPerMsec(), 2400000u);
    ASSERT_EQ(PerfClock::CalibrateCpuClock(), 0);
    EXPECT_EQ(PerfClock::cycles_per_msec, 2400000u);
    EXPECT_EQ(PerfClock::clock_shift, 22u);
    // 2^22 * 1,000,000 / 2,400,000 is 1,747,626.67, with the fraction dropped.
    EXPECT_EQ(PerfClock::clock_mult, 1747626u);
    EXPECT_EQ(PerfClock::max_cycles_shift, 42u);
    // One unit of 2^42 ticks: 2^42 * 1,747,626 >> 22 = 1,747,626 * 2^20.
    EXPECT_EQ(PerfClock::nsecs_for_max_cycles, 1832518680576ull);
    EXPECT_EQ(PerfClock::max_cycles_mask, (uint64_t{1} << 42) - 1);
    // Holds only if calibration takes no monotonic read after recording the start, since such a
    // read would move the fake counter on.
    EXPECT_EQ(PerfClock::cycles_start, FakeTsc());
    // The truncated multiplier makes results slightly short: 999,999.6 ns is cut to 999,999, and a
    // full second below loses 382 ns.
    EXPECT_EQ(PerfClock::CyclesToNs(2400000), 999999u);
    EXPECT_EQ(PerfClock::CyclesToNs(2400000000ull), 999999618u);
    // Past one unit of 2^42 ticks the whole units count in nanoseconds per unit.
    EXPECT_EQ(PerfClock::CyclesToNs((uint64_t{3} << 42) + 2400000), 3 * 1832518680576ull + 999999u);
}

TEST_F(PerfClockTest, StoppedCounterLeavesTheMonotonicClock) {
    UseFakeClocks(0, "/proc/cpuinfo");
    EXPECT_EQ(PerfClock::CalibrateCpuClock(), 1);
    EXPECT_EQ(PerfClock::cycles_per_msec, 0u);
    // The real clock brackets the call, so FioNow has to fall back to CLOCK_MONOTONIC itself and
    // not to the fake monotonic source.
    const uint64_t before = MonoNs();
    const uint64_t now = PerfClock::FioNow();
    const uint64_t after = MonoNs();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

// Init runs its body once per process: this is the only test that calls it.
TEST_F(PerfClockTest, InitWarnsOnceWhenNothingCanBeCalibrated) {
    UseFakeClocks(0, "/nonexistent/cpuinfo");
    {
        testing::LogCapture log;
        PerfClock::Init();
        const std::string text = log.Text();
        EXPECT_NE(text.find("FioNow init failed, FioNow will use MonoNow to get clock!"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("BrpcNow init failed, BrpcNow will use MonoNow to get clock!"),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(PerfClock::cycles_per_msec, 0u);
    EXPECT_EQ(PerfClock::invariant_cpu_freq, 0u);
    // Working clocks are now available, so a second run of the body would set a frequency; the
    // zero and the empty log show that it was skipped.
    UseFakeClocks(24, "/proc/cpuinfo");
    testing::LogCapture log;
    PerfClock::Init();
    EXPECT_EQ(PerfClock::cycles_per_msec, 0u);
    EXPECT_EQ(log.Text(), "");
}

TEST(PerfClockCpuinfo, ParsesTheRatedFrequencyOfAnInvariantCounter) {
    const std::string flags = "flags\t\t: fpu tsc constant_tsc rep_good nopl nonstop_tsc cpuid\n";
    const struct {
        // Expected values are the MHz figure times 1,000,000: 2394.45401 has five decimals, so its
        // digits 239445401 are scaled by 10. A missing number or either missing TSC flag gives 0.
        std::string text;
        uint64_t hz;
    } cases[] = {
        {"processor\t: 0\ncpu MHz\t\t: 2600\n" + flags, 2600000000ull},
        {"cpu MHz\t\t: 2394.454\n" + flags, 2394454000ull},
        {"cpu MHz\t\t: 2394.45401\n" + flags, 2394454010ull},
        {"cpu MHz\t\t: 2394.454000\n" + flags, 2394454000ull},  // six decimals: unscaled
        {"cpu MHz\t\t: \n" + flags, 0},
        {"cpu MHz\t\t: 2600", 0},
        {"cpu MHz\t\t: 2600\nflags\t\t: fpu constant_tsc\n", 0},
        {"cpu MHz\t\t: 2600\nflags\t\t: fpu nonstop_tsc\n", 0},
        {"model name\t: x\n" + flags, 0},
        {"", 0},
        // The flags of a later processor count: the search runs to the end of what was read.
        {"cpu MHz\t\t: 3000\nflags\t\t: fpu\nflags\t\t: constant_tsc nonstop_tsc\n", 3000000000ull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PerfClock::ParseCpuFrequency(c.text), c.hz) << c.text;
    }
}

TEST_F(PerfClockTest, FetchReadsTheFirstFourKibibytesOfTheFile) {
    char path[] = "/tmp/cpuinfoXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const auto write_file = [&path](const std::string& flags) {
        std::string text = "processor\t: 0\ncpu MHz\t\t: 2600.000\nflags\t\t: " + flags;
        // Pads to exactly 4,200 bytes, so the flag appended next always lies beyond the part that
        // is read. The flags argument must stay short enough for this unsigned subtraction not to
        // wrap.
        text.append(4200 - text.size(), 'x');
        text += " nonstop_tsc\n";  // past the 4,096 bytes read
        FILE* file = std::fopen(path, "w");
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    };
    const PerfClock::Sources real = PerfClock::DefaultSources();
    PerfClock::SetSources({real.read_tsc, real.read_monotonic, path});
    write_file("constant_tsc ");
    EXPECT_EQ(PerfClock::FetchCpuFrequency(), 0u);
    // The same file with the flag also near its start, so only its position separates this result
    // from the 0 above.
    write_file("constant_tsc nonstop_tsc ");
    EXPECT_EQ(PerfClock::FetchCpuFrequency(), 2600000000ull);
    unlink(path);
}

// The real counter, calibrated once for this binary (about a third of a second).
TEST_F(PerfClockTest, CalibratedClockFollowsTheMonotonicClock) {
    ASSERT_EQ(PerfClock::CalibrateCpuClock(), 0);
    ASSERT_GT(PerfClock::cycles_per_msec, 0u);
    uint64_t previous = PerfClock::FioNow();
    for (int i = 0; i < 100000; ++i) {
        const uint64_t now = PerfClock::FioNow();
        ASSERT_GE(now, previous);
        previous = now;
    }
    // The monotonic reads enclose the FioNow reads, so a preemption between the paired calls can
    // only lengthen the monotonic interval.
    const uint64_t mono_start = MonoNs();
    const uint64_t fio_start = PerfClock::FioNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t fio_elapsed = PerfClock::FioNow() - fio_start;
    const uint64_t mono_elapsed = MonoNs() - mono_start;
    // Allows 2% plus 200 us, which is 1.2 ms for a 50 ms sleep.
    EXPECT_NEAR(static_cast<double>(fio_elapsed), static_cast<double>(mono_elapsed),
                0.02 * static_cast<double>(mono_elapsed) + 200000.0);
}

}  // namespace
}  // namespace zumet::vorn::common
