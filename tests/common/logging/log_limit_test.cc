#include <gtest/gtest.h>

#include "vorn_log.h"

namespace zumet::vorn::common {
namespace {

TEST(MakeLimitStr, EmptyWithoutInterval) {
    EXPECT_EQ(MakeLimitStr(0, 10, 3), "");
    EXPECT_EQ(MakeLimitStr(-5, 10, 3), "");
    EXPECT_EQ(MakeLimitStr(60, 20, 7), "[20/60:7]");
}

TEST(LogShouldLimit, UnlimitedNeverSuppressesNorWritesCount) {
    uint64_t count = 99;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(LogShouldLimit(__FILE__, __LINE__, 0, 0, &count));
    }
    EXPECT_EQ(count, 99u);
}

}  // namespace
}  // namespace zumet::vorn::common
