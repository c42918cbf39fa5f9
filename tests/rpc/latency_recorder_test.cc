/*
 * Checks latency statistics over windows of whole finished seconds, and the quit flag that SIGTERM
 * sets. The timed tests start just after a second begins, record their values, then sleep into the
 * next second before reading windowed figures. Recording must therefore finish within about 990
 * ms, or the values would fall into two seconds.
 */
#include "rpc/latency_recorder.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include "rpc/quit.h"
#include "rpc/timer_thread.h"

namespace zumet::vorn::rpc {
namespace {

// Sleeps until `offset_ms` past the next whole monotonic second.
void SleepToNextSecond(int offset_ms) {
    const int64_t now = MonotonicMicros();
    // With now at 5300000 and an offset of 10 ms, the target is 6010000 and the sleep lasts 710000
    // microseconds.
    const int64_t target = (now / 1000000 + 1) * 1000000 + offset_ms * 1000;
    std::this_thread::sleep_for(std::chrono::microseconds(target - now));
}

TEST(LatencyRecorder, RatesMeansAndPercentilesOverWholeSeconds) {
    LatencyRecorder recorder("client", "lat");
    EXPECT_EQ(recorder.name(), "client_lat");
    EXPECT_EQ(recorder.qps(1), 0);
    EXPECT_EQ(recorder.latency(1), 0);
    EXPECT_EQ(recorder.latency_percentile(0.5, 1), 0);

    SleepToNextSecond(10);
    // 1000 values 1..1000 from four threads, all within one second.
    std::vector<std::thread> threads;
    // Thread t records 1 + t, 5 + t and so on, 250 values each, so together they record every
    // value from 1 to 1000 once.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&recorder, t] {
            for (int v = 1 + t; v <= 1000; v += 4) {
                recorder << v;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(recorder.qps(1), 0) << "the running second is not part of the window";
    SleepToNextSecond(10);
    EXPECT_EQ(recorder.count(), 1000);
    EXPECT_EQ(recorder.qps(1), 1000);
    // The second before was empty, so 1000 values over two seconds give 500.
    EXPECT_EQ(recorder.qps(2), 500);
    EXPECT_EQ(recorder.latency(1), 500);  // (1 + 1000) / 2, rounded down
    EXPECT_EQ(recorder.max_latency(1), 1000);
    const int64_t p50 = recorder.latency_percentile(0.5, 1);
    EXPECT_GE(p50, 500);
    // Percentiles may be approximate: the bound allows an eighth above 500 plus one, which is 563.
    EXPECT_LE(p50, 500 + 500 / 8 + 1);
    const int64_t p99 = recorder.latency_percentile(0.99, 1);
    EXPECT_GE(p99, 990);
    EXPECT_LE(p99, 1000);
    EXPECT_EQ(recorder.latency_percentile(1.0, 1), 1000);
    EXPECT_EQ(recorder.latency_percentile(0.0, 1), 1);
    recorder << -5;  // counts as 0
    EXPECT_EQ(recorder.count(), 1001);
}

TEST(LatencyRecorder, DefaultWindowFollowsTheFlag) {
    std::string saved;
    google::GetCommandLineOption("bvar_dump_interval", &saved);
    LatencyRecorder recorder;
    SleepToNextSecond(10);
    for (int i = 0; i < 40; ++i) {
        recorder << 7;
    }
    SleepToNextSecond(10);
    ASSERT_FALSE(google::SetCommandLineOption("bvar_dump_interval", "4").empty());
    // The recorder was built before the flag changed, so the window must be read at query time: 40
    // values over 4 seconds give 10.
    EXPECT_EQ(recorder.qps(), 10);
    ASSERT_FALSE(google::SetCommandLineOption("bvar_dump_interval", "1").empty());
    EXPECT_EQ(recorder.qps(), 40);
    EXPECT_EQ(recorder.latency(), 7);
    google::SetCommandLineOption("bvar_dump_interval", saved.c_str());
}

TEST(IsAskedToQuit, TurnsTrueOnSigterm) {
    EXPECT_FALSE(IsAskedToQuit());
    // SIGTERM ends the process by default, so a handler must be in place before this line.
    raise(SIGTERM);
    EXPECT_TRUE(IsAskedToQuit());
}

}  // namespace
}  // namespace zumet::vorn::rpc
