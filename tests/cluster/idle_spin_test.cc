#include "cluster/idle_spin.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zumet::vorn::testcluster {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// A spin meant as 50 µs lasted most of a millisecond when it counted 500 polls of about 1.5 µs
// each: the spin ends by the time since the last work, however many polls it took.
TEST(IdleSpinTest, TheSpinEndsAfterItsTimeWhateverThePollsCost) {
    const IdleSpin::Clock::time_point start{};
    for (const nanoseconds poll_cost : {nanoseconds(100), nanoseconds(1500), nanoseconds(20000)}) {
        SCOPED_TRACE(poll_cost.count());
        IdleSpin idle(microseconds(50), start);
        IdleSpin::Clock::time_point now = start;
        while (!idle.ShouldSleep(now)) {
            now += poll_cost;
        }
        EXPECT_GE(now - start, microseconds(50));
        EXPECT_LT(now - start, microseconds(50) + poll_cost);
    }
}

TEST(IdleSpinTest, WorkStartsTheSpinAgain) {
    const IdleSpin::Clock::time_point start{};
    IdleSpin idle(microseconds(50), start);
    EXPECT_FALSE(idle.ShouldSleep(start + microseconds(49)));
    EXPECT_TRUE(idle.ShouldSleep(start + microseconds(60)));
    idle.Worked(start + microseconds(60));
    EXPECT_FALSE(idle.ShouldSleep(start + microseconds(100)));
    EXPECT_TRUE(idle.ShouldSleep(start + microseconds(110)));
}

}  // namespace
}  // namespace zumet::vorn::testcluster
