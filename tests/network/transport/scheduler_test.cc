// Scheduling policies over the test transports' recording pollers and completion-queue records:
// the operations of each policy, the pollers a pass hands out (POSIX, ovat, RDMA, mixed), the
// timer token, the receive CQs an RC pass borrows, placement of send CQs, receive CQs and refill
// duty on the least loaded worker, their move at worker exit, and the poller statistics.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/cq.h"
#include "network/transport/scheduler.h"
#include "test_transport.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::g_test_transport;
using testing::kBaseMask;
using testing::kClient;
using testing::kOvatMask;
using testing::kServer;
using testing::kTestPollers;
using testing::LogCapture;
using testing::Options;
using testing::t_poller_trace;
using testing::TestTransportSlot;

using Trace = std::vector<int>;

// The pollers one PollCompletion of `worker` runs (type x 10 + index).
Trace Pass(uint16_t worker, uint8_t service_type = QX_SERVICE_CLIENT) {
    // Cleared first, so the trace holds this pass only. It is returned by value, and a later pass
    // does not change an earlier result.
    t_poller_trace.clear();
    PollCompletion(worker, service_type, QX_CHANNEL_PRIORITY_NORMAL, 64);
    return t_poller_trace;
}

// Formats a pointer for the expected log lines, which the tests compare as whole text.
std::string Hex(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%lx", reinterpret_cast<unsigned long>(pointer));
    return text;
}

// Fixture for one context at a time. A test sets up its TestTransportSlot, then calls Start and
// then StartWorker for each worker it wants. ctx_ is valid from Start until QxExit, so a test that
// exits in a loop has to call Start again before using it.
class Scheduling : public ::testing::Test {
  protected:
    void Start(uint8_t transport, uint32_t workers, std::vector<DomainAttr> domains,
               uint32_t devices = 1) {
        InitOptions options = Options(workers, domains, transport, devices);
        ASSERT_EQ(QxInit(&options, kBaseMask | kOvatMask), 0);
        ctx_ = get_qx_ctx();
    }
    // Runs QxWorkerInit on the test's own thread. One thread can thus start several workers and
    // run their passes in a fixed order, which makes the exact traces below possible.
    void StartWorker(uint16_t id, uint16_t service_type = QX_SERVICE_CLIENT) {
        WorkerInitOptions options{service_type};
        ASSERT_EQ(QxWorkerInit(id, &options), 0);
    }
    // Also runs after tests that have already called QxExit themselves or whose QxInit failed.
    void TearDown() override { QxExit(); }

    // Built with the fixture, so it is already recording when QxInit runs.
    LogCapture capture_{QX_LOG_INFO};
    qx_ctx_t* ctx_ = nullptr;
};

TEST(SchedulingPolicies, EachPolicyHasTheOperationsOfItsTransports) {
    // The three flags decide which operations must exist. Placement belongs to the RDMA policies,
    // switching transports to the mixed ones, and moving refill duty to those with RC: XRC leaves
    // that duty with the worker its transport names.
    const struct {
        int type;
        bool rdma;
        bool rc;
        bool mixed;
    } cases[] = {
        {QX_SCHED_XRC, true, false, false},       {QX_SCHED_RC_DISTRIBUTED, true, true, false},
        {QX_SCHED_OVAT_TCP, false, false, false}, {QX_SCHED_POSIX_TCP, false, false, false},
        {QX_SCHED_XRC_TCP, true, false, true},    {QX_SCHED_RC_DISTRIBUTED_TCP, true, true, true},
        {QX_SCHED_TCP, false, false, true}};
    for (const auto& c : cases) {
        const qx_sched_policy_t* policy = get_sched_policy(c.type);
        ASSERT_NE(policy, nullptr);
        EXPECT_NE(policy->next_poller, nullptr) << c.type;
        // The six operations share one function type, which this braced list depends on. One with
        // another signature would need its own check, as the reattach operations have.
        for (auto op : {policy->attach_txq, policy->detach_txq, policy->attach_rxq,
                        policy->detach_rxq, policy->attach_refill, policy->detach_refill}) {
            EXPECT_EQ(op != nullptr, c.rdma) << c.type;
        }
        EXPECT_EQ(policy->reattach_txq != nullptr, c.rdma) << c.type;
        EXPECT_EQ(policy->reattach_refill != nullptr, c.rc) << c.type;
        EXPECT_EQ(policy->enable_pollers != nullptr, c.mixed) << c.type;
        EXPECT_EQ(policy->disable_pollers != nullptr, c.mixed) << c.type;
        EXPECT_NE(policy->query_stats, nullptr);
        EXPECT_NE(policy->init, nullptr);
        EXPECT_NE(policy->destroy, nullptr);
    }
}

TEST(SchedulingPolicies, ARunCountsInOneBucketAboveItsFloor) {
    // Bucket limits include their upper end: 100 ns is still bucket 0 and 101 is bucket 1. Runs of
    // 50 ns or less enter no bucket, and everything above 10000 lands in the last.
    const struct {
        uint64_t ns;
        int bucket;  // -1: none
    } cases[] = {{0, -1},  {50, -1},  {51, 0},   {100, 0},   {101, 1},   {200, 1},
                 {201, 2}, {1000, 2}, {1001, 3}, {10000, 3}, {10001, 4}, {1u << 30, 4}};
    for (const auto& c : cases) {
        qx_poller_t poller{};
        qx_poller_account(&poller, c.ns);
        // A second run below the floor must raise runs and total without touching a bucket. It
        // also tests the maximum both ways: after 0 ns it becomes 7, after 51 ns it stays 51.
        qx_poller_account(&poller, 7);
        EXPECT_EQ(poller.runs, 2u) << c.ns;
        EXPECT_EQ(poller.total_ns, c.ns + 7) << c.ns;
        EXPECT_EQ(poller.max_ns, c.ns > 7 ? c.ns : 7) << c.ns;
        for (int b = 0; b < QX_POLLER_BUCKETS; ++b) {
            EXPECT_EQ(poller.buckets[b], b == c.bucket ? 1u : 0u) << c.ns << " bucket " << b;
        }
    }
}

TEST_F(Scheduling, TcpPoliciesHandOutTheirPollersWithoutATimer) {
    const struct {
        uint8_t transport;
        int type;
        // A pass starts at poller 1 and ends with poller 0, running each one once. The same trace
        // is expected twice, so the start does not drift between passes.
        Trace pass;
    } cases[] = {{QX_TRANSPORT_POSIX_TCP, QX_TRANSPORT_TYPE_POSIX_TCP, {31, 30}},
                 {QX_TRANSPORT_OVAT_TCP, QX_TRANSPORT_TYPE_OVAT_TCP, {21, 22, 20}}};
    for (const auto& c : cases) {
        TestTransportSlot slot(c.type);
        Start(c.transport, 1, {kClient});
        StartWorker(0);
        EXPECT_EQ(Pass(0), c.pass) << int{c.transport};
        EXPECT_EQ(Pass(0), c.pass) << int{c.transport};
        // Asking with 3 gives null for both transports, which have two and three pollers.
        EXPECT_EQ(ctx_->sched->next_poller(ctx_, &ctx_->workers[0], 0, 3), nullptr);
        EXPECT_EQ(qx_ring_count(ctx_->sched_ctx->timer_ring), 1u);  // never taken
        // Leaves the context so that the next transport can be initialised within the same test.
        QxExit();
    }
}

TEST_F(Scheduling, RdmaPassesRunSixPollersAndTheTimerOnlyWithTheToken) {
    for (uint8_t transport : {QX_TRANSPORT_RDMA_RC, QX_TRANSPORT_RDMA_XRC}) {
        const int type = transport == QX_TRANSPORT_RDMA_RC ? 0 : 1;
        // Trace values are type x 10 + index, so one set of expectations serves RC (0 to 5) and
        // XRC (10 to 15).
        const int t = type * 10;
        TestTransportSlot slot(type);
        // Worker 0 serves every domain, worker 1 only the server's.
        Start(transport, 2, {kClient, kServer});
        StartWorker(0, QX_SERVICE_CLIENT | QX_SERVICE_SERVER);
        StartWorker(1, QX_SERVICE_SERVER);
        EXPECT_EQ(Pass(0), (Trace{t, t + 1, t + 2, t + 3, t + 4, t + 5})) << type;
        // The timer poller, index 5, receives the context's clock as its argument.
        EXPECT_EQ(g_test_transport[type].poller_args[5].load(), ctx_->clock) << type;
        EXPECT_EQ(qx_ring_count(ctx_->sched_ctx->timer_ring), 1u) << type;  // given back
        // Without the token the timer poller is skipped and does not count.
        EXPECT_EQ(Pass(1, QX_SERVICE_SERVER), (Trace{t, t + 1, t + 2, t + 3, t + 4, t})) << type;
        // The previous pass filled its sixth place with poller 0, so this one resumes at 1. It
        // wraps from 4 past the timer to 0 and ends at 1: six runs again.
        EXPECT_EQ(Pass(1, QX_SERVICE_SERVER), (Trace{t + 1, t + 2, t + 3, t + 4, t, t + 1}))
            << type;
        void* token = nullptr;
        // The test takes the token itself, so even worker 0, which ran the timer before, has to
        // skip it. Its sixth run goes to poller 0 instead.
        ASSERT_EQ(qx_ring_dequeue_burst(ctx_->sched_ctx->timer_ring, &token, 1), 1u);
        EXPECT_EQ(Pass(0), (Trace{t, t + 1, t + 2, t + 3, t + 4, t})) << type;
        ASSERT_EQ(qx_ring_enqueue(ctx_->sched_ctx->timer_ring, token), 0);
        QxExit();
        EXPECT_EQ(slot.state().cqs_created, slot.state().cqs_destroyed) << type;
        // Keeps the comparison above from passing merely because no CQ was ever created.
        EXPECT_GT(slot.state().cqs_created, 0) << type;
    }
}

// RC receive-CQ poller that records what it borrowed for its pass.
std::atomic<uint32_t> g_borrowed{0};
// Both values are recorded from inside the poller, because after the pass the list is empty and
// the ring is full again.
std::atomic<uint32_t> g_left_in_ring{0};
// Stands in for the receive-CQ poller. Its argument is an array of CQ lists with one element per
// domain, so the domain picks both the list and the ring it was filled from.
int RecordBorrowed(qx_ctx_t* ctx, qx_worker_t*, uint8_t domain, void* arg, uint32_t) {
    g_borrowed = static_cast<qx_rx_cq_list_t*>(arg)[domain].count;
    g_left_in_ring = qx_ring_count(ctx->sched_ctx->rc->rx_cq_rings[domain]);
    return 0;
}

TEST_F(Scheduling, AnRcPassBorrowsOneReceiveCqPerDeviceAndGivesThemBack) {
    qx_transport_pollers_t pollers = kTestPollers[0];
    pollers.fn[QX_RDMA_POLLER_RX_CQ] = &RecordBorrowed;
    TestTransportSlot slot(0, &pollers);
    // CQs exist for every configured worker, started or not: only worker 0 is started below, yet
    // the ring holds all six.
    Start(QX_TRANSPORT_RDMA_RC, 2, {kClient}, 3);
    StartWorker(0);
    qx_ring_t* ring = ctx_->sched_ctx->rc->rx_cq_rings[0];
    EXPECT_EQ(qx_ring_count(ring), 6u);  // 2 workers x 3 devices
    Pass(0);
    EXPECT_EQ(g_borrowed.load(), 3u);
    EXPECT_EQ(g_left_in_ring.load(), 3u);
    EXPECT_EQ(qx_ring_count(ring), 6u);
    // Reads the list through the poller's own argument; its count must be 0 again once the CQs
    // have gone back.
    qx_rx_cq_list_t* lists = static_cast<qx_rx_cq_list_t*>(
        qx_sched_group(&ctx_->workers[0], QX_TRANSPORT_TYPE_RC)->pollers[3].arg);
    EXPECT_EQ(lists[0].count, 0u);
    // A ring that runs short still lets the poller run, with what there is.
    void* held[5];
    // Holding five of the six leaves one in the ring, so the next pass borrows 1 instead of 3.
    ASSERT_EQ(qx_ring_dequeue_up_to(ring, held, 5), 5u);
    Pass(0);
    EXPECT_EQ(g_borrowed.load(), 1u);
    // The five go back all or nothing, and the pass after that must again end with six in the
    // ring.
    ASSERT_EQ(qx_ring_enqueue_n(ring, held, 5, true), 5u);
    Pass(0);
    EXPECT_EQ(qx_ring_count(ring), 6u);
}

TEST_F(Scheduling, MixedPoliciesRunOnlyTheEnabledTransports) {
    TestTransportSlot rc(0);
    TestTransportSlot posix(QX_TRANSPORT_TYPE_POSIX_TCP);
    Start(QX_TRANSPORT_RDMA_RC | QX_TRANSPORT_POSIX_TCP, 1, {kClient});
    ASSERT_EQ(ctx_->sched_type, QX_SCHED_RC_DISTRIBUTED_TCP);
    StartWorker(0);
    // A mixed policy starts with no transport enabled, so a started worker has nothing to run.
    EXPECT_EQ(Pass(0), Trace{});
    ASSERT_EQ(ctx_->sched->enable_pollers(ctx_, QX_TRANSPORT_TYPE_POSIX_TCP), 0);
    // Unlike under the plain POSIX policy, the pass here starts at poller 0.
    EXPECT_EQ(Pass(0), (Trace{30, 31}));
    EXPECT_EQ(capture_.Count("worker 0 reload transport type 3 poller.\n"), 1);
    EXPECT_EQ(capture_.Count("worker 0 active pollers num 2.\n"), 1);
    EXPECT_EQ(Pass(0), (Trace{30, 31}));  // no reload without a switch
    EXPECT_EQ(capture_.Count("worker 0 active pollers num 2.\n"), 1);
    ASSERT_EQ(ctx_->sched->enable_pollers(ctx_, QX_TRANSPORT_TYPE_RC), 0);
    // Order follows the transport type, not the order of enabling: POSIX was switched on first,
    // yet RC's pollers run before it. The pass grows to all eight pollers.
    EXPECT_EQ(Pass(0), (Trace{0, 1, 2, 3, 4, 5, 30, 31}));  // the timer with the token
    EXPECT_EQ(qx_ring_count(ctx_->sched_ctx->timer_ring), 1u);
    ASSERT_EQ(ctx_->sched->disable_pollers(ctx_, QX_TRANSPORT_TYPE_POSIX_TCP), 0);
    EXPECT_EQ(Pass(0), (Trace{0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(ctx_->sched->disable_pollers(ctx_, QX_TRANSPORT_TYPE_RC), 0);
    EXPECT_EQ(Pass(0), Trace{});
}

TEST_F(Scheduling, TheTcpPolicyStartsEmptyToo) {
    TestTransportSlot ovat(QX_TRANSPORT_TYPE_OVAT_TCP);
    TestTransportSlot posix(QX_TRANSPORT_TYPE_POSIX_TCP);
    Start(QX_TRANSPORT_OVAT_TCP | QX_TRANSPORT_POSIX_TCP, 1, {kClient});
    ASSERT_EQ(ctx_->sched_type, QX_SCHED_TCP);
    StartWorker(0);
    EXPECT_EQ(Pass(0), Trace{});
    ASSERT_EQ(ctx_->sched->enable_pollers(ctx_, QX_TRANSPORT_TYPE_OVAT_TCP), 0);
    ASSERT_EQ(ctx_->sched->enable_pollers(ctx_, QX_TRANSPORT_TYPE_POSIX_TCP), 0);
    // Both transports join a single pass, type 2 before type 3, so five pollers run.
    EXPECT_EQ(Pass(0), (Trace{20, 21, 22, 30, 31}));
}

// A timer poller that notices when two workers run it at once.
std::atomic<int> g_timer_holder{-1};
std::atomic<int> g_timer_overlaps{0};
std::atomic<int> g_timer_runs{0};
// Claims the holder slot by swapping -1 for the worker's id. If the swap fails, another run is
// still inside, and the overlap is counted. That path returns without resetting the holder, which
// belongs to the other run.
int ExclusiveTimer(qx_ctx_t*, qx_worker_t* worker, uint8_t, void*, uint32_t) {
    int expected = -1;
    if (!g_timer_holder.compare_exchange_strong(expected, worker->id)) {
        ++g_timer_overlaps;
        return 0;
    }
    ++g_timer_runs;
    // Stretches the time the slot is held, so that a second run at the same moment has a real
    // chance of being noticed.
    for (int i = 0; i < 200; ++i) {
        __builtin_ia32_pause();
    }
    g_timer_holder.store(-1);
    return 0;
}

TEST_F(Scheduling, TheTimerTokenIsHeldByOneWorkerAtATime) {
    qx_transport_pollers_t pollers = kTestPollers[0];
    pollers.fn[QX_RDMA_POLLER_TIMER] = &ExclusiveTimer;
    TestTransportSlot slot(0, &pollers);
    // There is a single domain and both workers serve it, so both are entitled to the timer and
    // compete for its token.
    Start(QX_TRANSPORT_RDMA_RC, 2, {kClient});
    std::vector<std::thread> workers;
    std::atomic<int> ready{0};
    for (uint16_t id = 0; id < 2; ++id) {
        workers.emplace_back([&, id] {
            WorkerInitOptions options{QX_SERVICE_CLIENT};
            // EXPECT, not ASSERT: an early return here would skip ++ready and leave the other
            // thread spinning forever.
            EXPECT_EQ(QxWorkerInit(id, &options), 0);
            ++ready;
            // Waits until both workers are initialised, so that neither runs its passes alone.
            while (ready.load() < 2) {
            }
            for (int i = 0; i < 20000; ++i) {
                PollCompletion(id, QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, 64);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(g_timer_overlaps.load(), 0);
    // Without this, a timer that never ran would also show no overlaps.
    EXPECT_GT(g_timer_runs.load(), 0);
    EXPECT_EQ(qx_ring_count(ctx_->sched_ctx->timer_ring), 1u);
}

// Channel records of the tests, on the context's devices.
class Placement : public Scheduling {
  protected:
    qx_channel_t* Channel(int index, uint8_t device = 0, int transport = QX_TRANSPORT_TYPE_RC) {
        // Sets only the device, transport and domain. Asking for the same index again keeps the
        // CQs and refill poller already placed on the record, which the repeated attaches below
        // rely on.
        qx_channel_t& channel = channels_[index];
        channel.dev = &ctx_->devs[device];
        channel.transport = ctx_->transports[transport];
        channel.domain = 0;
        return &channel;
    }
    // Counts the send CQs waiting in the worker's ring for domain 0.
    uint32_t TxRing(uint16_t worker, int type = QX_TRANSPORT_TYPE_RC) {
        return qx_ring_count(qx_sched_group(&ctx_->workers[worker], type)->tx_cq_rings[0]);
    }
    // Counts the channels in the worker's refill ring for domain 0.
    uint32_t RefillRing(uint16_t worker) {
        return qx_ring_count(
            qx_sched_group(&ctx_->workers[worker], QX_TRANSPORT_TYPE_RC)->refill.rings[0]);
    }
    // A channel stores the address of the poller that refills it, so comparing with this address
    // tells which worker has the duty.
    qx_poller_t* RefillPoller(uint16_t worker, int type = QX_TRANSPORT_TYPE_RC) {
        return &qx_sched_group(&ctx_->workers[worker], type)->pollers[QX_RDMA_POLLER_REFILL];
    }

    // CQs link these records into their lists, as the head and tail checks show, so they live in
    // the fixture rather than in a helper.
    qx_channel_t channels_[8] = {};
};

TEST_F(Placement, RcQueuesGoToTheLeastLoadedStartedWorker) {
    TestTransportSlot slot(0);
    Start(QX_TRANSPORT_RDMA_RC, 3, {kClient}, 2);
    for (uint16_t w = 0; w < 3; ++w) {
        StartWorker(w);
    }
    const qx_sched_policy_t* policy = ctx_->sched;
    qx_cq_t** tx = ctx_->sched_ctx->rc->tx_cqs[0].cqs;  // device 0: one CQ per worker
    qx_cq_t** rx = ctx_->sched_ctx->rc->rx_cqs[0].cqs;
    // Send CQs: fewest channels first (the earlier on a tie); an unowned CQ goes to the worker
    // with the fewest CQs (the lower on a tie); an owned one stays where it is.
    const struct {
        // The CQ each channel should get, and the send CQs per worker afterwards. The first three
        // channels each find an unused CQ, which goes to the next empty worker. By the fourth,
        // every CQ has one channel, so the tie falls to tx[0], which stays with worker 0.
        qx_cq_t* cq;
        uint32_t rings[3];
    } tx_steps[] = {{tx[0], {1, 0, 0}}, {tx[1], {1, 1, 0}}, {tx[2], {1, 1, 1}}, {tx[0], {1, 1, 1}}};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(policy->attach_txq(ctx_, Channel(i)), 0) << i;
        EXPECT_EQ(channels_[i].tx_cq, tx_steps[i].cq) << i;
        for (uint16_t w = 0; w < 3; ++w) {
            EXPECT_EQ(TxRing(w), tx_steps[i].rings[w]) << i << " worker " << w;
        }
    }
    EXPECT_EQ(policy->attach_txq(ctx_, Channel(3)), 0);  // already placed: nothing changes
    // Channels 0 and 3, in the order they were attached; the repeated attach must not add a third.
    EXPECT_EQ(tx[0]->attached.load(), 2u);
    EXPECT_EQ(tx[0]->length, 2u);
    EXPECT_EQ(tx[0]->head, &channels_[0]);
    EXPECT_EQ(tx[0]->tail, &channels_[3]);
    EXPECT_NE(tx[0]->flags.load() & QX_CQ_OWNED, 0);

    // Receive CQs travel between workers: only the CQ is chosen.
    for (int i = 0; i < 4; ++i) {
        // The same fewest-channels rule gives CQs 0, 1, 2 and then 0 again.
        ASSERT_EQ(policy->attach_rxq(ctx_, Channel(i)), 0) << i;
        EXPECT_EQ(channels_[i].rx_cq, rx[i % 3]) << i;
    }
    // Refill duty.
    const uint16_t refill_workers[] = {0, 1, 2, 0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(policy->attach_refill(ctx_, Channel(i)), 0) << i;
        EXPECT_EQ(channels_[i].refill_poller, RefillPoller(refill_workers[i])) << i;
    }
    EXPECT_EQ(policy->attach_refill(ctx_, Channel(0)), 0);
    // Channels 0 and 3; the repeated attach above added nothing.
    EXPECT_EQ(RefillRing(0), 2u);

    // Detaching.
    ASSERT_EQ(policy->detach_txq(ctx_, &channels_[0]), 0);
    EXPECT_EQ(channels_[0].tx_cq, nullptr);
    EXPECT_EQ(tx[0]->attached.load(), 1u);
    EXPECT_EQ(tx[0]->head, &channels_[3]);
    ASSERT_EQ(policy->detach_rxq(ctx_, &channels_[3]), 0);
    EXPECT_EQ(rx[0]->attached.load(), 1u);
    // Detaching refill only marks the channel and raises the poller's leaving count. The channel
    // stays bound to that poller for now.
    ASSERT_EQ(policy->detach_refill(ctx_, &channels_[3]), 0);
    EXPECT_NE(channels_[3].flags.load() & QX_CHANNEL_REFILL_LEAVING, 0);
    EXPECT_EQ(static_cast<qx_refill_ctx_t*>(RefillPoller(0)->arg)->leaving.load(), 1u);
    EXPECT_EQ(channels_[3].refill_poller, RefillPoller(0));  // kept until the poller drops it

    // Worker 0 exits: its refill channels (but the leaving one) and its send CQ move on.
    EXPECT_EQ(QxWorkerExit(0), 0);
    EXPECT_EQ(channels_[0].refill_poller, RefillPoller(1));  // workers 1 and 2 tie: the lower
    // The exit completes the pending detach: a leaving channel is dropped, not handed to another
    // worker.
    EXPECT_EQ(channels_[3].refill_poller, nullptr);
    EXPECT_EQ(RefillRing(0), 0u);
    EXPECT_EQ(TxRing(0), 0u);
    // Worker 1 had as many CQs as worker 2, so the tie sent tx[0] to the lower one. When worker 1
    // exits next, both of its CQs go to worker 2, which makes three.
    EXPECT_EQ(TxRing(1), 2u);
    EXPECT_EQ(TxRing(2), 1u);
    EXPECT_EQ(QxWorkerExit(1), 0);
    EXPECT_EQ(TxRing(2), 3u);
    EXPECT_EQ(QxWorkerExit(2), -1733);                // nobody is left to take them
    EXPECT_EQ(tx[2]->flags.load() & QX_CQ_OWNED, 0);  // the one it could not place

    // With no started worker a new channel attaches to its CQ, which nobody polls.
    ASSERT_EQ(policy->detach_txq(ctx_, &channels_[2]), 0);  // tx[2] has fewest channels now
    // Drops earlier log lines so that the counts below cover only the calls that follow.
    capture_.Clear();
    // The error does not undo the attach: the channel keeps its CQ and has to be detached later
    // like any other.
    EXPECT_EQ(policy->attach_txq(ctx_, Channel(4)), -1733);
    EXPECT_EQ(channels_[4].tx_cq, tx[2]);
    EXPECT_EQ(tx[2]->flags.load() & QX_CQ_OWNED, 0);
    // The log text is matched literally, spelling included, so the message and this test must
    // change together.
    EXPECT_EQ(capture_.Count("scheduler attach rc tx cq failled cause no invalid worker, ch " +
                             Hex(&channels_[4]) + ", dev " + Hex(&ctx_->devs[0]) + ", transport " +
                             Hex(ctx_->transports[0]) + ".\n"),
              1);
    EXPECT_EQ(policy->attach_refill(ctx_, Channel(5)), -1733);

    // A device without CQs of this transport.
    qx_dev_t stranger{};
    qx_channel_t lost{};
    lost.dev = &stranger;
    // A real transport with a foreign device, so the device lookup is the only thing that can
    // fail.
    lost.transport = ctx_->transports[0];
    EXPECT_EQ(policy->attach_txq(ctx_, &lost), -1733);
    EXPECT_EQ(policy->attach_rxq(ctx_, &lost), -1733);
    EXPECT_EQ(capture_.Count("scheduler attach rx cq failled, no match device. ch " + Hex(&lost) +
                             ", dev " + Hex(&stranger) + ", transport " + Hex(ctx_->transports[0]) +
                             ".\n"),
              1);
    // Unlinks the channel records from the CQs. Some are already detached, such as channel 0 from
    // its send CQ, so the results are not checked.
    for (int i = 0; i < 6; ++i) {
        policy->detach_txq(ctx_, &channels_[i]);
        policy->detach_rxq(ctx_, &channels_[i]);
    }
}

TEST_F(Placement, XrcReceiveQueuesStayWithTheWorkerTheTransportNames) {
    TestTransportSlot slot(QX_TRANSPORT_TYPE_XRC);
    Start(QX_TRANSPORT_RDMA_XRC, 2, {kClient}, 2);
    StartWorker(0);
    StartWorker(1);
    const qx_sched_policy_t* policy = ctx_->sched;
    // The test transport will name worker 1. Placement by load would have picked worker 0 on a
    // tie, so the two rules cannot be confused.
    slot.state().query_worker = 1;
    qx_channel_t* srq = Channel(0, 1, QX_TRANSPORT_TYPE_XRC);
    ASSERT_EQ(policy->attach_rxq(ctx_, srq), 0);
    // An XRC worker has its own fixed list of receive CQs, one per device in device order, where
    // RC borrows from a shared ring. The channel on device 1 therefore gets cqs[1].
    const qx_rx_cq_list_t& own =
        qx_sched_group(&ctx_->workers[1], QX_TRANSPORT_TYPE_XRC)->rx_cqs[0];
    ASSERT_EQ(own.count, 2u);  // one per device
    EXPECT_EQ(srq->rx_cq, own.cqs[1]);
    ASSERT_EQ(policy->attach_refill(ctx_, srq), 0);
    EXPECT_EQ(srq->refill_poller, RefillPoller(1, QX_TRANSPORT_TYPE_XRC));
    // Send CQs are placed as RC's are.
    ASSERT_EQ(policy->attach_txq(ctx_, Channel(1, 0, QX_TRANSPORT_TYPE_XRC)), 0);
    ASSERT_EQ(policy->attach_txq(ctx_, Channel(2, 0, QX_TRANSPORT_TYPE_XRC)), 0);
    // Two channels on device 0 use two CQs, and each worker receives one.
    EXPECT_EQ(TxRing(0, QX_TRANSPORT_TYPE_XRC), 1u);
    EXPECT_EQ(TxRing(1, QX_TRANSPORT_TYPE_XRC), 1u);
    // The worker exit moves send CQs, never the XRC receive duty.
    EXPECT_EQ(QxWorkerExit(1), 0);
    EXPECT_EQ(TxRing(0, QX_TRANSPORT_TYPE_XRC), 2u);
    // The refill poller still belongs to the worker that has exited, because the XRC duty follows
    // the transport's answer and not the load.
    EXPECT_EQ(srq->refill_poller, RefillPoller(1, QX_TRANSPORT_TYPE_XRC));

    // From here on the transport's worker query fails. Attaching receive and refill each pass that
    // on as -1735 and log it once, hence the count of 2.
    slot.state().query_result = -1;
    qx_channel_t* other = Channel(3, 0, QX_TRANSPORT_TYPE_XRC);
    EXPECT_EQ(policy->attach_rxq(ctx_, other), -1735);
    EXPECT_EQ(policy->attach_refill(ctx_, other), -1735);
    EXPECT_EQ(capture_.Count("Xrc(" + Hex(other) + ") qurey worker affinity failed.\n"), 2);
    for (int i = 0; i < 3; ++i) {
        policy->detach_txq(ctx_, &channels_[i]);
        policy->detach_rxq(ctx_, &channels_[i]);
    }
}

TEST_F(Scheduling, PollerStatisticsAreKeptWhileTimingIsOn) {
    TestTransportSlot slot(QX_TRANSPORT_TYPE_POSIX_TCP);
    Start(QX_TRANSPORT_POSIX_TCP, 1, {kClient});
    StartWorker(0);
    qx_worker_t* worker = &ctx_->workers[0];
    char text[2048];
    EXPECT_EQ(ctx_->sched->query_stats(ctx_, worker, text, sizeof(text)), 0);  // timing off
    Pass(0);
    // The pass above ran while timing was off, so it left no trace in the statistics.
    EXPECT_EQ(qx_sched_group(worker, QX_TRANSPORT_TYPE_POSIX_TCP)->pollers[0].runs, 0u);
    int on = 1;
    ASSERT_EQ(QxSet(&on, QX_SET_POLLER_TIMING), 0);
    Pass(0);
    Pass(0);
    const qx_poller_group_t* group = qx_sched_group(worker, QX_TRANSPORT_TYPE_POSIX_TCP);
    // Each pass runs both pollers once, so two timed passes give two runs each.
    EXPECT_EQ(group->pollers[0].runs, 2u);
    EXPECT_EQ(group->pollers[1].runs, 2u);
    const int written = ctx_->sched->query_stats(ctx_, worker, text, sizeof(text));
    const std::string stats(text, static_cast<size_t>(written));
    const std::string title = "--POSIX pollers stat--\n";
    ASSERT_EQ(stats.rfind(title, 0), 0u) << stats;
    // Every row is 198 characters long, the header included, so the offsets below can be worked
    // out from the row number.
    EXPECT_EQ(written, static_cast<int>(title.size()) + 3 * 198);  // header and two pollers
    EXPECT_EQ(stats.substr(title.size(), 22), "poller id           \t ");
    char line[256];
    // A column is 20 characters padded on the right, then a tab and a space: 22 in all. Skipping
    // the title and two rows reaches poller 1, whose first two columns, id and runs, take 44
    // characters.
    std::snprintf(line, sizeof(line), "%-20d\t %-20llu\t ", 1, 2ull);
    EXPECT_EQ(stats.substr(title.size() + 2 * 198, 44), line);
    // A short buffer: the text is cut and its length returned.
    EXPECT_EQ(ctx_->sched->query_stats(ctx_, worker, text, 30), 30);
    EXPECT_EQ(ctx_->sched->query_stats(ctx_, worker, text, 0), 0);
}

TEST_F(Scheduling, ATransportWithoutPollersCannotBeScheduled) {
    // A poller table with a count of zero and no functions.
    static constexpr qx_transport_pollers_t kNone{0, {}, nullptr};
    TestTransportSlot slot(QX_TRANSPORT_TYPE_POSIX_TCP, &kNone);
    InitOptions options = Options(1, {kClient});
    // Calls QxInit directly, since Start insists on success.
    EXPECT_EQ(QxInit(&options, kBaseMask), -1723);
    EXPECT_EQ(capture_.Count("Posix tcp transport not available.\n"), 1);
    EXPECT_EQ(capture_.Count("sched posix tcp init failed.\n"), 1);
    // A failed initialisation must not leave a context behind.
    EXPECT_EQ(get_qx_ctx(), nullptr);
}

}  // namespace
}  // namespace zumet::vorn::network
