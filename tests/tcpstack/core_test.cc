// The stack's start-up and per-core contexts: how queues and ports are shared out, which layout
// entry and master role a context takes, quiescence, and the small interface calls.
#include <rte_lcore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/core.h"
#include "tcpstack/core/layout.h"
#include "tcpstack/core/lcore.h"
#include "tcpstack/core/rcu.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/stack_test_util.h"

namespace zumet::vorn::tcpstack {
namespace {

using stack_test::HarnessOptions;
using stack_test::RunPass;
using stack_test::StackHarness;

// What one core should get. Both port bounds are inclusive, so 30720 to 31743 means 1024 ports.
struct LayoutEntry {
    std::vector<uint16_t> queues;
    uint16_t first_port;
    uint16_t last_port;
};

struct LayoutCase {
    int cores;
    int queues;
    int port_min;
    int port_max;
    bool s_hash;
    std::vector<LayoutEntry> expected;
};

// The layout for 1 to 8 cores: queue i, i + N, ... per core (cut at the queue count) and aligned
// power-of-two blocks of the port range (what is left over belongs to nobody), or the whole range
// per core with s_hash.
TEST(CoreLayout, QueuesAndPortRangesAreSharedOutPerCore) {
    // Worked out for 3 cores: 30720 to 32767 is 2048 ports, a third of that is 682, and the next
    // lower power of two is 512, so the blocks end at 32255 and the ports above stay unused.
    // Blocks count from port_min, hence 1 to 128 for a range that starts at 1. The range 0 to
    // 65535 holds 65536 ports, a count that does not fit 16 bits.
    const std::vector<LayoutCase> cases = {
        {1, 1, 30720, 32767, false, {{{0}, 30720, 32767}}},
        {2, 2, 30720, 32767, false, {{{0}, 30720, 31743}, {{1}, 31744, 32767}}},
        {3,
         3,
         30720,
         32767,
         false,
         {{{0}, 30720, 31231}, {{1}, 31232, 31743}, {{2}, 31744, 32255}}},
        {4,
         6,
         30720,
         32767,
         false,
         {{{0, 4}, 30720, 31231},
          {{1, 5}, 31232, 31743},
          {{2}, 31744, 32255},
          {{3}, 32256, 32767}}},
        {4, 4, 1, 1000, false, {{{0}, 1, 128}, {{1}, 129, 256}, {{2}, 257, 384}, {{3}, 385, 512}}},
        {5,
         8,
         30720,
         32767,
         false,
         {{{0, 5}, 30720, 30975},
          {{1, 6}, 30976, 31231},
          {{2, 7}, 31232, 31487},
          {{3}, 31488, 31743},
          {{4}, 31744, 31999}}},
        {6,
         6,
         30720,
         32767,
         false,
         {{{0}, 30720, 30975},
          {{1}, 30976, 31231},
          {{2}, 31232, 31487},
          {{3}, 31488, 31743},
          {{4}, 31744, 31999},
          {{5}, 32000, 32255}}},
        {7,
         14,
         30720,
         32767,
         false,
         {{{0, 7}, 30720, 30975},
          {{1, 8}, 30976, 31231},
          {{2, 9}, 31232, 31487},
          {{3, 10}, 31488, 31743},
          {{4, 11}, 31744, 31999},
          {{5, 12}, 32000, 32255},
          {{6, 13}, 32256, 32511}}},
        {8,
         16,
         30720,
         32767,
         false,
         {{{0, 8}, 30720, 30975},
          {{1, 9}, 30976, 31231},
          {{2, 10}, 31232, 31487},
          {{3, 11}, 31488, 31743},
          {{4, 12}, 31744, 31999},
          {{5, 13}, 32000, 32255},
          {{6, 14}, 32256, 32511},
          {{7, 15}, 32512, 32767}}},
        {3, 3, 30720, 32767, true, {{{0}, 30720, 32767}, {{1}, 30720, 32767}, {{2}, 30720, 32767}}},
        {1, 1, 0, 65535, false, {{{0}, 0, 65535}}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cores << " cores, " << c.queues << " queues, ports "
                                        << c.port_min << "-" << c.port_max);
        CONFIG.num_cores = c.cores;
        CONFIG.num_queues = c.queues;
        CONFIG.port_min = c.port_min;
        CONFIG.port_max = c.port_max;
        CONFIG.s_hash = c.s_hash ? 1 : 0;
        ASSERT_EQ(zare_hwq_and_tcp_port_assign(), 0);
        for (int i = 0; i < c.cores; ++i) {
            const zare_queue_layout& entry = CONFIG.nic_q_tcp_layout[i];
            EXPECT_EQ(std::vector<uint16_t>(entry.queues, entry.queues + entry.q_cnt),
                      c.expected[i].queues)
                << "entry " << i;
            EXPECT_EQ(entry.first_port, c.expected[i].first_port) << "entry " << i;
            EXPECT_EQ(entry.last_port, c.expected[i].last_port) << "entry " << i;
        }
    }
    // CONFIG is process-wide and outlives the test. The next test expects a null layout pointer
    // after a refusal, so the layout made here has to go.
    CONFIG.s_hash = 0;
    zare_free_layout();
}

TEST(CoreLayout, FewerQueuesOrPortsThanCoresAreRefused) {
    eal_test::LogCapture log;
    CONFIG.num_cores = 4;
    CONFIG.num_queues = 3;
    CONFIG.port_min = 30720;
    CONFIG.port_max = 32767;
    EXPECT_EQ(zare_hwq_and_tcp_port_assign(), -1);
    EXPECT_EQ(log.Count("nic hw queue num(3) less-than cpu num(4).\n"), 1);
    EXPECT_EQ(CONFIG.nic_q_tcp_layout, nullptr);
    // Now there are enough queues, so the refusal has to come from the ports: 100 to 102 is three
    // ports for four cores, less than one each.
    CONFIG.num_queues = 4;
    CONFIG.port_min = 100;
    CONFIG.port_max = 102;
    EXPECT_EQ(zare_hwq_and_tcp_port_assign(), -1);
    EXPECT_EQ(CONFIG.nic_q_tcp_layout, nullptr);
}

class CoreContexts : public ::testing::Test {
  protected:
    void SetUp() override {
        HarnessOptions options;
        // The CPU ids start at 1 while layout entries start at 0, so a mix-up of the two shows.
        // Making the contexts is left to the tests, which also destroy those they make.
        options.cpus = {1, 2, 3};
        options.create_context = false;
        ASSERT_TRUE(stack_.Start(options));
    }

    StackHarness stack_;
};

// The n-th context takes layout entry n whatever its CPU; the first is master, and when it goes
// the lowest CPU still in use takes over.
TEST_F(CoreContexts, EntriesFollowCreationOrderAndMasterMovesOn) {
    eal_test::LogCapture log;
    // CPU 2 comes first, so it takes entry 0 and CPU 1 takes entry 1; an index derived from the
    // CPU number would give other queues.
    mctx_t second_cpu = zare_create_context(2);
    ASSERT_NE(second_cpu, nullptr);
    mctx_t first_cpu = zare_create_context(1);
    ASSERT_NE(first_cpu, nullptr);
    EXPECT_EQ(second_cpu->queues[0], 0);
    EXPECT_EQ(first_cpu->queues[0], 1);
    EXPECT_EQ(CONFIG.nic_q_tcp_layout[1].cpu, 1);
    EXPECT_EQ(first_cpu->first_port, CONFIG.nic_q_tcp_layout[1].first_port);
    EXPECT_EQ(master_cpu, 2);
    EXPECT_EQ(log.Count("CPU 2 is now the master thread.\n"), 1);
    ASSERT_NE(g_zare[2], nullptr);
    EXPECT_EQ(g_zare[2]->ready.load(), 1);
    EXPECT_EQ(g_zare[2]->dpcmd.load(), ZARE_DPCMD_NONE);
    EXPECT_EQ(g_pctx[2]->mtcp, g_zare[2]);

    mctx_t third = zare_create_context(3);
    ASSERT_NE(third, nullptr);
    // CPUs 1 and 3 remain after the master goes, so the role moves to 1, and to 3 once 1 is gone
    // too.
    zare_destroy_context(second_cpu);
    EXPECT_EQ(master_cpu, 1);
    EXPECT_EQ(g_zare[2], nullptr);
    EXPECT_EQ(g_pctx[2], nullptr);
    EXPECT_EQ(cpu_in_use[2], 0);
    EXPECT_EQ(log.Count("ZARE thread 2 destroyed.\n"), 1);
    zare_destroy_context(first_cpu);
    EXPECT_EQ(master_cpu, 3);
    zare_destroy_context(third);
}

TEST_F(CoreContexts, CpusOutsideTheMaskOrLayoutAreRefused) {
    eal_test::LogCapture log;
    EXPECT_EQ(zare_create_context(-1), nullptr);
    EXPECT_EQ(log.Count("invalid cpu:-1\n"), 1);
    EXPECT_EQ(zare_create_context(5), nullptr);  // not in the mask
    // With the bit set by hand the mask alone would admit CPU 200, so the refusal has to come from
    // the limit on lcore ids. It logs the same message as CPU 5, which makes the count 2. The bit
    // is cleared again for the steps below.
    CPU_SET(200, &CONFIG.cpu_mask);              // beyond DPDK's lcores
    EXPECT_EQ(zare_create_context(200), nullptr);
    CPU_CLR(200, &CONFIG.cpu_mask);
    EXPECT_EQ(log.Count("not int core mask"), 2);

    std::vector<mctx_t> made;
    for (int cpu : {1, 2, 3}) {
        made.push_back(zare_create_context(cpu));
        ASSERT_NE(made.back(), nullptr);
    }
    // All three entries are taken by now, yet the "no queue layout left" line is counted just once
    // at the end, so this refusal comes from the check for an existing context.
    EXPECT_EQ(zare_create_context(1), nullptr);  // has one already
    // Destroying a context does not give its layout entry back, which is why CPU 1 is refused
    // below although nothing runs on it any more.
    for (mctx_t mctx : made) {
        zare_destroy_context(mctx);
    }
    // Every layout entry was taken once: a fourth context has none left.
    EXPECT_EQ(zare_create_context(1), nullptr);
    EXPECT_EQ(log.Count("no queue layout left for cpu 1"), 1);
}

// A writer waits for the cores that are online; a destroyed context is not waited for, and a core
// that never passes makes the wait give up with a log line instead of stopping the process.
TEST_F(CoreContexts, QuiescenceSkipsDestroyedCoresAndTimesOutWithoutPanic) {
    mctx_t passing = zare_create_context(1);
    mctx_t leaving = zare_create_context(2);
    ASSERT_NE(passing, nullptr);
    ASSERT_NE(leaving, nullptr);
    // Gone before the wait begins. If this core still counted as online, the wait could end only
    // by giving up, and the result would be -1 instead of 0.
    zare_destroy_context(leaving);

    // 1 means still waiting, since the wait answers 0 or -1.
    std::atomic<int> result{1};
    // The wait blocks until the online cores have passed, so it gets its own thread while this one
    // makes the passes.
    std::thread writer([&] { result = __rcu_wait(&g_worker_rcu_lock); });
    // The count bounds the loop if the wait does not succeed; the join still returns then, because
    // the wait gives up by itself.
    for (int i = 0; i < 100000 && result.load() == 1; ++i) {
        RunPass(passing, stack_test::NowMs());
        std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(result.load(), 0);
    zare_destroy_context(passing);

    eal_test::LogCapture log;
    mctx_t idle = zare_create_context(3);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(__rcu_wait(&g_worker_rcu_lock), -1);
    EXPECT_EQ(log.Count("rcu_wait: cpu 3 has not passed"), 1);
    // Giving up also has to withdraw the wait mark. With the last context destroyed, the final
    // wait has no core to wait for and succeeds.
    EXPECT_EQ(g_worker_rcu_lock.waiting.load(), 0);
    zare_destroy_context(idle);
    EXPECT_EQ(__rcu_wait(&g_worker_rcu_lock), 0);
}

TEST(CoreInterface, ConfSignalsAndCores) {
    zare_conf conf{};
    EXPECT_EQ(zare_getconf(nullptr), -1);
    EXPECT_EQ(zare_setconf(nullptr), -1);
    CONFIG.rcvbuf_size = 87380;
    CONFIG.tcp_timeout = 0;
    ASSERT_EQ(zare_getconf(&conf), 0);
    EXPECT_EQ(conf.rcvbuf_size, 87380);
    conf.rcvbuf_size = 200000;
    conf.tcp_timeout = -5;  // not above 0: unchanged
    ASSERT_EQ(zare_setconf(&conf), 0);
    EXPECT_EQ(CONFIG.rcvbuf_size, 200000);
    EXPECT_EQ(CONFIG.tcp_timeout, 0);

    auto handler = [](int) {};
    // Registering answers the handler it replaces: none at first, then the lambda once null takes
    // its place.
    EXPECT_EQ(zare_register_signal(SIGINT, handler), nullptr);
    EXPECT_EQ(zare_register_signal(SIGINT, nullptr), handler);

    errno = 0;
    EXPECT_EQ(zare_core_affinitize(-1), -1);
    EXPECT_EQ(errno, EINVAL);
    // Ids start at 0, so the core count itself is the first id out of range.
    EXPECT_EQ(zare_core_affinitize(zare_get_system_core_count()), -1);
    ASSERT_TRUE(eal_test::EnsureEal());
    EXPECT_EQ(zare_get_socket_id(256), -1);
    EXPECT_EQ(zare_get_socket_id(-1), -1);
    // Starting from -1, rte_get_next_lcore yields the first enabled lcore. The search for a next
    // core does not wrap, so the last one has no successor.
    EXPECT_EQ(zare_get_first_core(), static_cast<int>(rte_get_next_lcore(-1, 0, 0)));
    EXPECT_EQ(zare_get_next_core(zare_get_last_core()), -1);
    EXPECT_EQ(zare_get_current_core(), static_cast<int>(rte_lcore_id()));
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
