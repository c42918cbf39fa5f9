#include <rte_errno.h>

#include <gtest/gtest.h>

#include "tcpstack/capture/pdump_ext_filter.h"

namespace zumet::vorn::tcpstack {
namespace {

int First(const void*, const rte_mbuf*) {
    return 1;
}
int Second(const void*, const rte_mbuf*) {
    return 2;
}

TEST(PdumpExtFilter, OneFilterAndNoOther) {
    EXPECT_EQ(rte_pdump_register_ext_filter(nullptr), -1);
    EXPECT_EQ(rte_errno, EINVAL);
    EXPECT_EQ(rte_pdump_ext_filter(), nullptr);
    EXPECT_EQ(rte_pdump_register_ext_filter(First), 0);
    EXPECT_EQ(rte_pdump_register_ext_filter(Second), -1);
    EXPECT_EQ(rte_errno, EEXIST);
    EXPECT_EQ(rte_pdump_ext_filter(), First);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
