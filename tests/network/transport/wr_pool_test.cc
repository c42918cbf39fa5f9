// Work-request pools and the receive bookkeeping of a queue: filling, borrowing and returning in
// units, the adaptation of the receive depth over synthetic refill passes, the flow-control
// request when the shared pool runs dry, the statistics period, and recycling.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/flow_control.h"
#include "network/transport/wr_pool.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::LogCapture;

int g_force_timer_calls = 0;
void CountForceTimer(qx_ctx_t*) {
    ++g_force_timer_calls;
}

// A context with what the pools read of it: one domain (POSIX TCP, one worker, io depth 4096,
// so 4,096 WRs), its shared pool filled with records, the LPT clock (moved by hand) and a
// flow-control table that counts timer requests.
class WrPools : public ::testing::Test {
  protected:
    static constexpr uint16_t kDepth = 256;
    static constexpr uint32_t kTotal = 4096;

    void SetUp() override {
        domain_ = qx_domain_t{QX_CHANNEL_PRIORITY_NORMAL, 0, QX_SERVICE_CLIENT, kTotal};
        ctx_.domains = &domain_;
        ctx_.domain_num = 1;
        ctx_.worker_num = 1;
        ctx_.dev_num = 1;
        ctx_.dev_pair_class = QX_DEV_PAIR_ONE;
        ctx_.transport_mask = QX_TRANSPORT_POSIX_TCP;
        ASSERT_EQ(qx_wr_total_num(&ctx_, 0), kTotal);
        ASSERT_EQ(lpt_timer_init(&ctx_.clock), 0);
        SetClock(1000000);
        ctx_.wr_pools[0] = qx_wr_pool_create(kTotal, nullptr);
        ASSERT_NE(ctx_.wr_pools[0], nullptr);
        records_.resize(kTotal);
        for (qx_rx_wr_t& record : records_) {
            ASSERT_EQ(qx_ring_enqueue(ctx_.wr_pools[0]->ring, &record), 0);
        }
        fc_ = *get_flow_control(0);
        fc_.force_timer = &CountForceTimer;
        ctx_.fc = &fc_;
        g_force_timer_calls = 0;
        ASSERT_EQ(init_rdma_rx_info(&ctx_, &rx_, 0, kDepth), 0);
    }

    void TearDown() override {
        clean_rdma_rx_info(&ctx_, &rx_);
        qx_wr_pool_destroy(ctx_.wr_pools[0]);
        lpt_timer_clean(&ctx_.clock);
    }

    void SetClock(uint64_t us) { ctx_.clock->current_us.store(us); }
    uint32_t Free() const { return qx_wr_pool_count(rx_.pool); }
    uint32_t Shared() const { return qx_wr_pool_count(ctx_.wr_pools[0]); }

    // One refill pass after `received` completions (all reposted: nothing outstanding).
    void Pass(uint32_t received) {
        rx_.received += received;
        rx_.posted = rx_.received.load();
        balance_shared_pool(&ctx_, &rx_, &channel_);
    }

    LogCapture capture_{QX_LOG_INFO};
    qx_ctx_t ctx_{};
    qx_domain_t domain_{};
    qx_fc_policy_t fc_{};
    std::vector<qx_rx_wr_t> records_;
    qx_rx_info_t rx_{};
    qx_channel_t channel_{};
};

TEST_F(WrPools, AnRxInfoStartsAtItsDepthAndFillsFromTheSharedPool) {
    EXPECT_EQ(rx_.max_depth, 4096);
    EXPECT_EQ(rx_.base_depth, kDepth);
    EXPECT_EQ(rx_.depth, kDepth);
    EXPECT_EQ(rx_.unit, kDepth);
    EXPECT_EQ(rx_.pool->ring->capacity, kTotal);
    EXPECT_EQ(rx_.pool->parent, ctx_.wr_pools[0]);
    EXPECT_EQ(rx_.pool->keep_wm, kDepth);
    EXPECT_EQ(rx_.pool->return_wm, 3u * kDepth);

    EXPECT_EQ(fill_wr(&ctx_, &rx_, 100), 100u);
    EXPECT_EQ(rx_.all, 100u);
    EXPECT_EQ(Shared(), kTotal - 100);
    EXPECT_EQ(fill_wr(&ctx_, &rx_, 50), 100u);  // already enough: nothing moves
    EXPECT_EQ(Shared(), kTotal - 100);
    std::string line(256, '\0');
    line.resize(static_cast<size_t>(std::snprintf(
        line.data(), line.size(),
        "Record rx(0x%lx): num 100 old_free_cnt 0 fill_cnt 100 global wr pool 4096.\n",
        reinterpret_cast<unsigned long>(&rx_))));
    EXPECT_EQ(capture_.Count(line), 1);

    qx_rx_info_t orphan{};
    EXPECT_EQ(fill_wr(&ctx_, &orphan, 10), 0u);
    EXPECT_EQ(capture_.Count("rx info has no parent pool.\n"), 1);
}

TEST_F(WrPools, BorrowingIsInWholeUnitsAndReturningOneUnitAtATime) {
    ASSERT_EQ(fill_wr(&ctx_, &rx_, 100), 100u);
    // Depth 256, nothing posted, 100 free: 256 x ceil((256 + 256 - 100) / 256) = 512 borrowed.
    Pass(0);
    EXPECT_EQ(Free(), 612u);
    EXPECT_EQ(rx_.all, 612u);
    EXPECT_EQ(rx_.borrowed, 512u);
    int stamped = 0;
    for (const qx_rx_wr_t& record : records_) {
        stamped += record.channel == &channel_ ? 1 : 0;
    }
    EXPECT_EQ(stamped, 512);  // borrowed WRs carry the channel; filled ones do not
    // Between need + depth (512) and need + 3 x depth (1024): nothing moves.
    Pass(0);
    EXPECT_EQ(Free(), 612u);
    // From need + 3 x depth on, one unit goes back per pass.
    ASSERT_EQ(fill_wr(&ctx_, &rx_, 1300), 1300u);
    Pass(0);
    EXPECT_EQ(Free(), 1044u);
    Pass(0);
    EXPECT_EQ(Free(), 788u);
    Pass(0);
    EXPECT_EQ(Free(), 788u);
    EXPECT_EQ(rx_.returned, 512u);
    EXPECT_EQ(rx_.all, 788u);
    EXPECT_EQ(Shared(), kTotal - 788);
}

TEST_F(WrPools, TheDepthFollowsTheTrafficBetweenItsBaseAnd4096) {
    // Each row: completions since the previous pass, the depth afterwards.
    const struct {
        uint32_t received;
        uint16_t depth;
    } passes[] = {
        {128, 256},    // exactly half: stays
        {129, 512},    // more than half: doubles
        {200, 512},    //
        {300, 1024},   //
        {600, 2048},   //
        {1500, 4096},  // 2048 may still double
        {3000, 4096},  // 4096 may not
        {0, 4096},    {0, 4096}, {0, 4096}, {0, 4096}, {0, 4096}, {0, 4096}, {0, 4096},
        {0, 4096},    {0, 2048},  // the ninth idle pass halves
        {0, 2048},    {0, 2048}, {0, 2048}, {0, 2048}, {0, 2048}, {0, 2048}, {0, 2048},
        {0, 2048},    {0, 1024}, {5, 1024},  // traffic ends an idle run
        {0, 1024},    {0, 1024}, {0, 1024}, {0, 1024}, {0, 1024}, {0, 1024}, {0, 1024},
        {0, 1024},    {0, 512},  {0, 512},  {0, 512},  {0, 512},  {0, 512},  {0, 512},
        {0, 512},     {0, 512},  {0, 512},  {0, 256},  {0, 256},  {0, 256},  {0, 256},
        {0, 256},     {0, 256},  {0, 256},  {0, 256},  {0, 256},  {0, 256},  // never below the base
                                                                             // depth
    };
    int row = 0;
    for (const auto& pass : passes) {
        Pass(pass.received);
        EXPECT_EQ(rx_.depth, pass.depth) << "row " << row;
        ++row;
    }
    EXPECT_EQ(rx_.max_seen, 4096);
    EXPECT_EQ(rx_.min_seen, 256);
    EXPECT_EQ(rx_.changes, 4 + 4);
    EXPECT_EQ(rx_.empty_count, 4);  // every doubling found nothing outstanding
    EXPECT_EQ(rx_.start_depth, kDepth);
}

TEST_F(WrPools, ADryPoolWithAnEmptyQueueAsksFlowControlOncePerTick) {
    void* out[QX_WR_BURST];
    while (qx_ring_dequeue_burst(ctx_.wr_pools[0]->ring, out, QX_WR_BURST) > 0) {
    }
    Pass(0);
    EXPECT_EQ(g_force_timer_calls, 1);
    Pass(0);
    EXPECT_EQ(g_force_timer_calls, 1);  // the same tick
    SetClock(1000005);
    Pass(0);
    EXPECT_EQ(g_force_timer_calls, 2);
    // A queue that still holds free WRs does not ask.
    ASSERT_EQ(qx_ring_enqueue(ctx_.wr_pools[0]->ring, &records_[0]), 0);
    ASSERT_EQ(fill_wr(&ctx_, &rx_, 1), 1u);
    SetClock(1000010);
    Pass(0);
    EXPECT_EQ(g_force_timer_calls, 2);
}

TEST_F(WrPools, AStatisticsPeriodIsLoggedAfterSixtySecondsAndStartsAfresh) {
    Pass(200);  // doubles: the period opens now
    const uint64_t start = rx_.period_start;
    ASSERT_NE(start, 0u);
    SetClock(start + QX_RX_STAT_PERIOD_US - 1);
    Pass(0);
    EXPECT_EQ(rx_.period_start, start);
    SetClock(start + QX_RX_STAT_PERIOD_US);
    capture_.Clear();
    Pass(0);
    EXPECT_EQ(rx_.period_start, 0u);
    EXPECT_EQ(rx_.changes, 0);
    EXPECT_EQ(rx_.borrowed, 0u);
    int lines = 0;
    for (const auto& line : capture_.Lines()) {
        if (line.text.find("rx_depth (changes 1, orig 256, cur 512, max 512, min 0), rqe used up "
                           "1, borrowed 768, returned 0, last received 0, last app_hold 0.\n") !=
            std::string::npos) {
            ++lines;
        }
    }
    EXPECT_EQ(lines, 1);
}

TEST_F(WrPools, ReturnsAreAllOrNothingAndRecyclingGivesEveryWrBack) {
    ASSERT_EQ(fill_wr(&ctx_, &rx_, 300), 300u);
    qx_rx_wr_t* taken[64];
    EXPECT_EQ(get_free_wr(&rx_, 8, taken), 8u);
    EXPECT_EQ(get_free_wr(nullptr, 8, taken), 0u);
    EXPECT_EQ(return_wr(&rx_, 0, taken), 0u);
    EXPECT_EQ(return_wr(&rx_, 8, taken), 8u);
    EXPECT_EQ(Free(), 300u);

    // A local pool with room for 2 refuses 3 and takes nothing.
    qx_rx_wr_t extra[3] = {};
    qx_rx_wr_t* three[3] = {&extra[0], &extra[1], &extra[2]};
    qx_rx_info_t small{};
    small.pool = qx_wr_pool_create(2, ctx_.wr_pools[0]);
    ASSERT_NE(small.pool, nullptr);
    EXPECT_EQ(return_wr(&small, 3, three), 0u);
    EXPECT_EQ(qx_wr_pool_count(small.pool), 0u);
    EXPECT_EQ(put_xrc_free_wr(&small, 2, three), 2u);
    EXPECT_EQ(get_xrc_free_wr(&small, 5, taken), 2u);
    EXPECT_EQ(taken[0], &extra[0]);
    qx_wr_pool_destroy(small.pool);

    // Some WRs are posted (out of the local pool, still on the list): all come back.
    EXPECT_EQ(get_free_wr(&rx_, 50, taken), 50u);
    rx_.posted = 50;
    recycle_wr(&ctx_, &rx_);
    EXPECT_EQ(Shared(), kTotal);
    EXPECT_EQ(rx_.all, 0u);
    EXPECT_EQ(Free(), 0u);
    clean_rdma_rx_info(&ctx_, &rx_);
    EXPECT_EQ(rx_.pool, nullptr);
    EXPECT_EQ(rx_.depth, 0);
}

}  // namespace
}  // namespace zumet::vorn::network
