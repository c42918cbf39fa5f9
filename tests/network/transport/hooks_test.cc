// Hooks: order by priority, duplicates, a full type, deregistration, taking over a step.
#include <algorithm>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/hooks.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::LogCapture;

// Checks the hook table through what the hooks themselves leave behind. Every hook is an instance
// of one template that appends its id to g_calls, copies its five arguments to g_seen_args and
// returns the result preset for its id in g_results. The fixture empties the table and resets the
// ids and results before each test; a test then registers records and fires a type, mostly through
// Run, which returns the ids that ran and keeps the final result in last_result_.
std::vector<int> g_calls;  // ids of the hooks run, in order
// Indexed directly by the template id, so ids must stay below 8; the tests use 1 to 6.
int32_t g_results[8];      // what hook i returns
void* g_seen_args[5];      // the arguments of the last hook run

// None of the five pointers tells a hook which one it is, so the id is a template parameter. This
// also gives each id its own function address to register.
template <int kId>
int32_t Hook(void* a1, void* a2, void* a3, void* a4, void* a5) {
    g_calls.push_back(kId);
    void* args[] = {a1, a2, a3, a4, a5};
    std::copy(std::begin(args), std::end(args), std::begin(g_seen_args));
    return g_results[kId];
}

class Hooks : public ::testing::Test {
  protected:
    void SetUp() override {
        qx_hooks_init();
        g_calls.clear();
        // Needed because the static initial value 0 is not QX_HOOK_CONTINUE: a hook returning it
        // would end the run before the lower priorities.
        std::fill(std::begin(g_results), std::end(g_results), QX_HOOK_CONTINUE);
    }
    void TearDown() override { qx_hooks_clean(); }

    std::vector<int> Run(int type) {
        g_calls.clear();
        last_result_ = qx_hook_run(type);
        return g_calls;
    }
    int32_t last_result_ = 0;
};

TEST_F(Hooks, RegistrationsRunByDescendingPriority) {
    const struct {
        const char* what;
        std::vector<qx_hook_t> records;
        int result;                  // of qx_hooks_register
        std::vector<int> run_order;  // ids
        int warnings;                // "double register" lines
    } cases[] = {
        {"3, 100, 0",
         {{&Hook<1>, QX_HOOK_PRE_POLL, 3},
          {&Hook<2>, QX_HOOK_PRE_POLL, 100},
          {&Hook<3>, QX_HOOK_PRE_POLL, 0}},
         0,
         {2, 1, 3},
         0},
        {"a second priority 3 is refused, the others run",
         {{&Hook<1>, QX_HOOK_PRE_POLL, 3},
          {&Hook<2>, QX_HOOK_PRE_POLL, 100},
          {&Hook<4>, QX_HOOK_PRE_POLL, 3},
          {&Hook<3>, QX_HOOK_PRE_POLL, 0}},
         0,
         {2, 1, 3},
         1},
        {"a fifth hook fails the call",
         {{&Hook<1>, QX_HOOK_PRE_POLL, 1},
          {&Hook<2>, QX_HOOK_PRE_POLL, 2},
          {&Hook<3>, QX_HOOK_PRE_POLL, 3},
          {&Hook<4>, QX_HOOK_PRE_POLL, 4},
          {&Hook<5>, QX_HOOK_PRE_POLL, 5}},
         -1700,
         {4, 3, 2, 1},
         0},
    };
    for (const auto& c : cases) {
        // SetUp runs once for the whole test, so without this the hooks of the previous case would
        // still hold their slots and priorities.
        qx_hooks_init();
        LogCapture capture;
        EXPECT_EQ(qx_hooks_register(c.records.data(), static_cast<int>(c.records.size())), c.result)
            << c.what;
        // In the last case the fifth record fails the call, yet the four taken before it stay
        // registered and run as 4, 3, 2, 1: a failure is not rolled back.
        EXPECT_EQ(Run(QX_HOOK_PRE_POLL), c.run_order) << c.what;
        EXPECT_EQ(last_result_, QX_HOOK_CONTINUE) << c.what;
        // The refused record is Hook<4>, so the 3 after "Hook" in this line is not the id of the
        // test's hook.
        EXPECT_EQ(capture.Count("Hook 3 priority 3 double register.\n"), c.warnings) << c.what;
        EXPECT_EQ(Run(QX_HOOK_POST_POLL), std::vector<int>{}) << c.what;  // other types empty
    }
}

TEST_F(Hooks, FullTypeFailureIsLoggedAndLeavesOtherTypesFree) {
    LogCapture capture;
    // Four records fill the type, the fifth fails the call, and the sixth, though its own type is
    // empty, is never reached.
    const qx_hook_t records[] = {
        {&Hook<1>, QX_HOOK_EXIT, 1}, {&Hook<2>, QX_HOOK_EXIT, 2}, {&Hook<3>, QX_HOOK_EXIT, 3},
        {&Hook<4>, QX_HOOK_EXIT, 4}, {&Hook<5>, QX_HOOK_EXIT, 5}, {&Hook<6>, QX_HOOK_REG_MR, 6},
    };
    EXPECT_EQ(qx_hooks_register(records, 6), -1700);
    EXPECT_EQ(capture.Count("Failed to register hook caused not enough memory, type 10.\n"), 1);
    EXPECT_EQ(Run(QX_HOOK_REG_MR), std::vector<int>{});  // records after the failure: not taken
}

TEST_F(Hooks, DeregisteringKeepsTheOrderOfTheRest) {
    const qx_hook_t records[] = {
        {&Hook<1>, QX_HOOK_PRE_SEND, 3},
        {&Hook<2>, QX_HOOK_PRE_SEND, 100},
        {&Hook<3>, QX_HOOK_PRE_SEND, 0},
    };
    ASSERT_EQ(qx_hooks_register(records, 3), 0);
    qx_hooks_deregister(&records[1], 1);  // the first to run
    EXPECT_EQ(Run(QX_HOOK_PRE_SEND), (std::vector<int>{1, 3}));
    qx_hooks_deregister(&records[2], 1);
    EXPECT_EQ(Run(QX_HOOK_PRE_SEND), std::vector<int>{1});
    // A record that matches no slot (same function, other priority) changes nothing.
    const qx_hook_t stranger{&Hook<1>, QX_HOOK_PRE_SEND, 4};
    qx_hooks_deregister(&stranger, 1);
    EXPECT_EQ(Run(QX_HOOK_PRE_SEND), std::vector<int>{1});
    // The freed priorities can be registered again.
    ASSERT_EQ(qx_hooks_register(&records[1], 1), 0);
    EXPECT_EQ(Run(QX_HOOK_PRE_SEND), (std::vector<int>{2, 1}));
}

TEST_F(Hooks, AResultOtherThanContinueTakesTheStepOver) {
    const qx_hook_t records[] = {
        {&Hook<1>, QX_HOOK_RETURN_MEM, 9},
        {&Hook<2>, QX_HOOK_RETURN_MEM, 1},
    };
    ASSERT_EQ(qx_hooks_register(records, 2), 0);
    // Only the addresses of these three matter; they are compared with what the hooks received.
    int ctx = 0;
    int worker = 0;
    int rx_record = 0;
    // Continue: every hook runs and the caller goes on with its normal path.
    EXPECT_EQ(qx_hook_run(QX_HOOK_RETURN_MEM, &ctx, &worker, &rx_record), QX_HOOK_CONTINUE);
    EXPECT_EQ(g_calls, (std::vector<int>{1, 2}));
    // These are the arguments of Hook<2>, the last to run, so a later hook gets the same pointers
    // as the first. Three were passed, and the fourth arrives as null.
    EXPECT_EQ(g_seen_args[0], &ctx);
    EXPECT_EQ(g_seen_args[2], &rx_record);
    EXPECT_EQ(g_seen_args[3], nullptr);
    // 0: the return ends at the first hook.
    g_results[1] = 0;
    // Hook<1> has priority 9 and returns 0, so Hook<2> with priority 1 is not called.
    EXPECT_EQ(Run(QX_HOOK_RETURN_MEM), std::vector<int>{1});
    EXPECT_EQ(last_result_, 0);
}

TEST_F(Hooks, EmptyPointContinues) {
    for (int type = 0; type < QX_HOOK_TYPES; ++type) {
        EXPECT_EQ(qx_hook_run(type), QX_HOOK_CONTINUE) << type;
    }
}

TEST_F(Hooks, RecordsOutsideTheTableAreRefused) {
    LogCapture capture;
    // QX_HOOK_TYPES is the number of types, so as a type it is the first value past the end.
    const qx_hook_t bad_type{&Hook<1>, QX_HOOK_TYPES, 1};
    EXPECT_EQ(qx_hooks_register(&bad_type, 1), -1741);
    const qx_hook_t no_function{nullptr, QX_HOOK_EXIT, 1};
    EXPECT_EQ(qx_hooks_register(&no_function, 1), -1741);
    EXPECT_EQ(Run(QX_HOOK_EXIT), std::vector<int>{});
    EXPECT_EQ(qx_hooks_register(&bad_type, 0), 0);  // a count of 0 does nothing
}

}  // namespace
}  // namespace zumet::vorn::network
