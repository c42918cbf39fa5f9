#include <rte_errno.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The filter is registered once per process, and the stack's start-up registers its own: the
// checks run in a child, so that this process's stack tests keep theirs, and hold whether or not
// a filter was registered before.
TEST(PdumpExtFilter, OneFilterAndNoOther) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = rte_pdump_register_ext_filter(nullptr) == -1 && rte_errno == EINVAL;
        if (rte_pdump_ext_filter() == nullptr) {
            ok = ok && rte_pdump_register_ext_filter(First) == 0 && rte_pdump_ext_filter() == First;
        }
        const rte_pdump_ext_filter_cb held = rte_pdump_ext_filter();
        ok = ok && held != nullptr && rte_pdump_register_ext_filter(Second) == -1 &&
             rte_errno == EEXIST && rte_pdump_ext_filter() == held;
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
