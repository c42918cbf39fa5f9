// Flow control on a context record made by hand: worker colours from synthetic counters, the
// announcements of RDMA endpoints through a recording transport, the receipt of FC_SYNC and the
// send check, with the timer run by the test.
#include "network/transport/flow_control.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/ep_array.h"
#include "network/transport/health.h"
#include "network/transport/hooks.h"
#include "network/transport/load_balancer.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/ring.h"
#include "network/transport/wr_pool.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::LogCapture;

// What the recording transport was asked to send.
struct Posted {
    qx_ep_t* ep;
    uint8_t kind;
    std::vector<uint8_t> bytes;
};
std::vector<Posted> g_posted;
int g_fail_posts = 0;  // the next posts that fail

int RecordPost(qx_ctx_t*, qx_worker_t*, qx_channel_t* channel, qx_tx_wr_t* wr, BufVectorT* msg,
               Mode*) {
    if (g_fail_posts > 0) {
        --g_fail_posts;
        return QX_E_POST_SEND;
    }
    const auto* base = static_cast<const uint8_t*>(msg->iov[0].iov_base);
    g_posted.push_back({channel->ep, wr->kind, {base, base + msg->iov[0].iov_len}});
    return 0;
}

constexpr qx_transport_t kRecording = [] {
    qx_transport_t descriptor{};
    descriptor.type = QX_TRANSPORT_TYPE_RC;
    descriptor.post_send = &RecordPost;
    return descriptor;
}();

// Each endpoint's one channel (its fc record's owner picks it for every send).
qx_channel_t* OwnChannel(qx_ctx_t*, qx_worker_t*, qx_ep_t* ep, qx_tx_wr_t*, BufVectorT*, Mode*) {
    return static_cast<qx_channel_t*>(ep->lb_priv);
}

constexpr qx_lb_policy_t kOneChannel = [] {
    qx_lb_policy_t policy{};
    policy.select_channel = &OwnChannel;
    return policy;
}();

constexpr uint32_t kIoDepth = 4;

class FlowControl : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_.workers = workers_;
        ctx_.domains = domains_;
        ctx_.worker_num = 2;
        ctx_.domain_num = 2;
        ctx_.meta_block = QX_DEFAULT_META_BLOCK;
        ctx_.meta_transport_off = QX_DEFAULT_META_BLOCK - 128;
        ctx_.tx_wr_off = static_cast<uint16_t>(QX_DEFAULT_META_BLOCK - 128);
        domains_[0] = {QX_CHANNEL_PRIORITY_NORMAL, 1, QX_SERVICE_CLIENT, kIoDepth};
        domains_[1] = {QX_CHANNEL_PRIORITY_NORMAL, 0, QX_SERVICE_SERVER, kIoDepth};
        for (uint16_t w = 0; w < 2; ++w) {
            workers_[w].id = w;
        }
        ctx_.transports[QX_TRANSPORT_TYPE_RC] = &kRecording;
        ctx_.lb = &kOneChannel;
        ctx_.ep_array = qx_ep_array_create(16);
        ASSERT_EQ(lpt_timer_init(&ctx_.clock), 0);
        ctx_.clock->current_us.store(1000000);
        ctx_.health = get_health_policy(0);
        ASSERT_EQ(ctx_.health->init(&ctx_, nullptr), 0);
        ctx_.fc = get_flow_control(0);
        ASSERT_NE(ctx_.fc, nullptr);
        ASSERT_EQ(ctx_.fc->init(&ctx_), 0);
        g_posted.clear();
        g_fail_posts = 0;
    }
    void TearDown() override {
        for (size_t i = 0; i < eps_.size(); ++i) {
            ctx_.fc->del_ep(&ctx_, eps_[i]);
            qx_ep_array_remove(ctx_.ep_array, eps_[i]);
            qx_ep_free(eps_[i]);
            delete channels_[i];
        }
        ctx_.fc->destroy(&ctx_);
        ctx_.health->clean(&ctx_);
        lpt_timer_clean(&ctx_.clock);
        qx_ep_array_free(ctx_.ep_array);
    }

    // An RDMA endpoint of the client side with its flow-control record, one connected channel
    // and a sync buffer of its own for domain 0.
    qx_ep_t* Endpoint(uint8_t transport = QX_TRANSPORT_TYPE_RC) {
        qx_ep_t* ep = qx_ep_alloc(&ctx_, QX_SERVICE_CLIENT);
        ep->transport_type = transport;
        ep->remote_worker_num = 2;
        ep->state.store(QX_EP_STATE_CONNECTED);
        ep->flags.fetch_or(QX_EP_READY);
        EXPECT_EQ(ctx_.fc->new_ep(&ctx_, ep), 0);
        auto* channel = new qx_channel_t{};
        channel->ep = ep;
        channel->transport = &kRecording;
        channel->state.store(QX_CHANNEL_STATE_CONNECTED);
        ep->lb_priv = channel;
        sync_bufs_.emplace_back(QX_DEFAULT_META_BLOCK, 0);
        Record(ep)->domains[0].sync_buf = sync_bufs_.back().data();
        qx_ep_array_insert(ctx_.ep_array, ep);
        eps_.push_back(ep);
        channels_.push_back(channel);
        return ep;
    }
    static qx_fc_ep_t* Record(qx_ep_t* ep) { return static_cast<qx_fc_ep_t*>(ep->fc_priv); }

    void Tick() {
        ctx_.clock->current_us.store(get_current_time(ctx_.clock) + 5000);
        qx_normal_fc_timer(&ctx_, &workers_[0], nullptr, nullptr, 0);
    }
    // Messages of domain 0 delivered to `worker` (and, when given, counted on `ep`) / returned.
    void Deliver(uint16_t worker, uint64_t n, qx_ep_t* ep = nullptr) {
        qx_count_received(&workers_[worker].domains[0],
                          ep != nullptr ? &ep->stats[0][worker] : nullptr, n);
    }
    void Return(uint16_t worker, uint64_t n) { workers_[worker].domains[0].returned.add(n); }
    uint8_t Color(uint16_t worker, uint8_t domain = 0) {
        return workers_[worker].fc->domains[domain].color;
    }
    // Hands a sync that `from` posted to `to` as its transport would deliver it.
    int32_t Receive(const Posted& sync, qx_ep_t* to) {
        rx_meta_.assign(sync.bytes.begin(), sync.bytes.end());
        qx_rx_wr_t wr{};
        wr.channel = static_cast<qx_channel_t*>(to->lb_priv);
        wr.meta = rx_meta_.data();
        wr.meta_len = static_cast<uint16_t>(rx_meta_.size());
        wr.flags = sync.kind;
        return qx_hook_run(QX_HOOK_PRE_RX, &ctx_, &workers_[0], &wr);
    }
    static uint32_t Limit(const std::vector<uint8_t>& sync, uint32_t slot) {
        uint32_t limit;
        std::memcpy(&limit, &sync[slot * 8 + 4], sizeof(limit));
        return limit;
    }

    qx_ctx_t ctx_{};
    qx_worker_t workers_[2]{};
    qx_domain_t domains_[2]{};
    std::vector<qx_ep_t*> eps_;
    std::vector<qx_channel_t*> channels_;
    std::vector<std::vector<uint8_t>> sync_bufs_;
    std::vector<uint8_t> rx_meta_;
};

TEST_F(FlowControl, InitArmsThe5MsTimerAndRegistersItsHooksAndCheckpoint) {
    const qx_fc_ctx_t* fc = ctx_.fc_ctx;
    ASSERT_NE(fc, nullptr);
    EXPECT_EQ(fc->timer.type, QX_LPT_PERIODIC);
    EXPECT_EQ(fc->timer.timeout_ms, 5);
    EXPECT_EQ(ctx_.clock->count, 1u);
    EXPECT_EQ(qx_hook_table.slots[QX_HOOK_PRE_RX][0].priority, 90);
    bool red_time = false;
    for (const qx_health_node_t* node = ctx_.health_ctx->head; node != nullptr; node = node->next) {
        red_time = red_time || node->id == QX_HEALTH_WORKER_FC_STATE;
    }
    EXPECT_TRUE(red_time);
    EXPECT_EQ(get_flow_control(1), nullptr);
}

TEST_F(FlowControl, WorkerColoursFollowTheBacklogAgainstIoDepth) {
    struct Step {
        uint64_t delivered;
        uint64_t returned;
        uint8_t color;
    };
    const Step steps[] = {
        {3, 0, QX_FC_GREEN},  // a backlog of 3 below io_depth 4
        {1, 0, QX_FC_RED},    // 4: Red at this tick
        {0, 1, QX_FC_RED},    // 1 came back, 3 outstanding
        {0, 2, QX_FC_GREEN},  // 2 came back, 1 outstanding
        {9, 0, QX_FC_RED},
    };
    for (const Step& step : steps) {
        Deliver(0, step.delivered);
        Return(0, step.returned);
        Tick();
        EXPECT_EQ(Color(0), step.color) << step.delivered << "/" << step.returned;
        EXPECT_EQ(workers_[0].fc->domains[0].red_since.load() != 0, step.color == QX_FC_RED);
    }
    // Red since the tick that made it Red, not since the latest one.
    const uint64_t since = workers_[0].fc->domains[0].red_since.load();
    Tick();
    EXPECT_EQ(workers_[0].fc->domains[0].red_since.load(), since);
    // Domain 1 has no fc_enable: never Red by its backlog.
    qx_count_received(&workers_[0].domains[1], nullptr, 100);
    Tick();
    EXPECT_EQ(Color(0, 1), QX_FC_GREEN);
    EXPECT_EQ(Color(1), QX_FC_GREEN);
}

TEST_F(FlowControl, APeerLimitOfThreeRefusesTheFourthUntilUndoOrTheNextSync) {
    qx_ep_t* ep = Endpoint();
    std::vector<uint8_t> sync(16, 0);
    sync[8] = QX_FC_RED;  // the peer's worker 1: Red with limit 3
    sync[12] = 3;
    EXPECT_EQ(Receive({ep, QX_MSG_KIND_FC_SYNC, sync}, ep), 0);
    const qx_fc_policy_t* fc = ctx_.fc;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fc->check_send(&ctx_, ep, 1, 1, 0), 0) << i;
    }
    EXPECT_EQ(fc->check_send(&ctx_, ep, 1, 1, 0), QX_E_NO_FC_CREDIT);
    EXPECT_EQ(fc->check_send(&ctx_, ep, 0, 1, 0), 0) << "worker 0 is Green";
    fc->undo_send(&ctx_, ep, 1, 1, 0);
    EXPECT_EQ(fc->check_send(&ctx_, ep, 1, 1, 0), 0) << "the failed send gave its credit back";
    EXPECT_EQ(fc->check_send(&ctx_, ep, 1, 1, 0), QX_E_NO_FC_CREDIT);
    EXPECT_EQ(Receive({ep, QX_MSG_KIND_FC_SYNC, sync}, ep), 0);
    EXPECT_EQ(fc->check_send(&ctx_, ep, 1, 1, 0), 0) << "a sync starts the count again";
    sync[12] = 0;  // Red with limit 0: nothing goes
    EXPECT_EQ(Receive({ep, QX_MSG_KIND_FC_SYNC, sync}, ep), 0);
    EXPECT_EQ(fc->check_send(&ctx_, ep, 1, 1, 0), QX_E_NO_FC_CREDIT);
    fc->reset_ep(&ctx_, ep);
    EXPECT_EQ(fc->check_send(&ctx_, ep, 1, 1, 0), 0) << "a reset clears the peer's limits";
}

TEST_F(FlowControl, ReceiptTakesAtMost32SlotsAndLeavesOtherMessagesAlone) {
    LogCapture capture;
    qx_ep_t* ep = Endpoint();
    EXPECT_EQ(Receive({ep, 0, std::vector<uint8_t>(16, 0)}, ep), QX_HOOK_CONTINUE);
    std::vector<uint8_t> longer(33 * 8, 0);
    longer[8] = QX_FC_RED;
    EXPECT_EQ(Receive({ep, QX_MSG_KIND_FC_SYNC, longer}, ep), 0) << "taken off the data path";
    EXPECT_EQ(Record(ep)->domains[0].remote[1].color.load(), QX_FC_GREEN) << "dropped whole";
    std::vector<uint8_t> full(32 * 8, 0);
    full[31 * 8] = QX_FC_RED;
    EXPECT_EQ(Receive({ep, QX_MSG_KIND_FC_SYNC, full}, ep), 0);
    EXPECT_EQ(Record(ep)->domains[0].remote[31].color.load(), QX_FC_RED);

    qx_ep_t* bare = Endpoint();
    ctx_.fc->del_ep(&ctx_, bare);
    EXPECT_EQ(Receive({bare, QX_MSG_KIND_FC_SYNC, full}, bare), QX_HOOK_CONTINUE)
        << "delivered like any message";
    EXPECT_EQ(capture.Count("ep received FC_SYNC message but flow control is not enabled on ep"),
              1);
}

TEST_F(FlowControl, TwoRedPeersRecoverThroughTheirSyncs) {
    qx_ep_t* a = Endpoint();
    qx_ep_t* b = Endpoint();
    // Both sides' worker 0 backs up while its peer sends: Red, announced with limit 0.
    Deliver(0, kIoDepth, a);
    Deliver(0, 0, b);
    b->stats[0][0].received.add(1);
    Tick();
    ASSERT_EQ(g_posted.size(), 2u);
    for (const Posted& sync : g_posted) {
        EXPECT_EQ(sync.kind, QX_MSG_KIND_FC_SYNC);
        ASSERT_EQ(sync.bytes.size(), 16u) << "two workers";
        EXPECT_EQ(sync.bytes[0], QX_FC_RED);
        EXPECT_EQ(Limit(sync.bytes, 0), 0u);
        EXPECT_EQ(sync.bytes[8], QX_FC_GREEN) << "worker 1 never changed: a clear slot";
        EXPECT_EQ(Limit(sync.bytes, 1), 0u);
    }
    EXPECT_EQ(Record(a)->domains[0].local[0].announced, QX_FC_RED);
    EXPECT_EQ(Receive(g_posted[0], b), 0);
    EXPECT_EQ(Receive(g_posted[1], a), 0);
    EXPECT_EQ(ctx_.fc->check_send(&ctx_, a, 0, 1, 0), QX_E_NO_FC_CREDIT);
    EXPECT_EQ(ctx_.fc->check_send(&ctx_, b, 0, 1, 0), QX_E_NO_FC_CREDIT);

    // The backlog drains: both announce Green although each holds the other at limit 0.
    Tick();  // the sync buffers are still in use: no sync, a warning
    EXPECT_EQ(g_posted.size(), 2u);
    for (qx_ep_t* ep : {a, b}) {
        qx_tx_wr_t done{};
        done.channel = static_cast<qx_channel_t*>(ep->lb_priv);
        done.kind = QX_MSG_KIND_FC_SYNC;
        uint8_t domain = 0;
        EXPECT_EQ(qx_hook_run(QX_HOOK_TX_DONE, &ctx_, &workers_[0], &done, &domain), 0);
        EXPECT_EQ(Record(ep)->domains[0].sync_in_use.load(), 0);
        EXPECT_EQ(ep->stats[0][0].tx_done.get(), 1u);
    }
    Return(0, kIoDepth);
    Tick();
    ASSERT_EQ(g_posted.size(), 4u);
    EXPECT_EQ(g_posted[2].bytes[0], QX_FC_GREEN);
    EXPECT_EQ(Limit(g_posted[2].bytes, 0), QX_FC_UNLIMITED);
    EXPECT_EQ(Receive(g_posted[2], b), 0);
    EXPECT_EQ(Receive(g_posted[3], a), 0);
    EXPECT_EQ(ctx_.fc->check_send(&ctx_, a, 0, 1, 0), 0);
    EXPECT_EQ(ctx_.fc->check_send(&ctx_, b, 0, 1, 0), 0);
}

TEST_F(FlowControl, ARefusedSyncIsSentAgainAndIdleOrTcpEndpointsAnnounceNothing) {
    qx_ep_t* idle = Endpoint();
    qx_ep_t* busy = Endpoint();
    qx_ep_t* tcp = Endpoint(QX_TRANSPORT_TYPE_POSIX_TCP);
    tcp->stats[0][0].received.add(1);
    busy->stats[0][0].received.add(1);
    Deliver(0, kIoDepth);
    g_fail_posts = 1;  // idle has nothing to say; busy's sync is refused once
    Tick();
    EXPECT_TRUE(g_posted.empty());
    EXPECT_EQ(Record(busy)->domains[0].local[0].announced, QX_FC_GREEN);
    EXPECT_EQ(Record(busy)->domains[0].sync_in_use.load(), 0);
    Tick();
    ASSERT_EQ(g_posted.size(), 1u) << "the refused change goes again";
    EXPECT_EQ(g_posted[0].ep, busy);
    EXPECT_EQ(g_posted[0].bytes[0], QX_FC_RED);
    EXPECT_EQ(Record(busy)->domains[0].local[0].announced, QX_FC_RED);
    EXPECT_EQ(Record(idle)->domains[0].local[0].color, QX_FC_RED);
    EXPECT_EQ(Record(idle)->domains[0].local[0].announced, QX_FC_GREEN) << "never announced";
}

// Lands one message of domain 0 for worker 0 on the endpoint while the timer works out that
// endpoint's credits, as a receive completion on another worker can between the colour pass and
// the endpoint pass. No limit of its own.
bool g_land_one = false;
uint32_t LandOneMessage(qx_ctx_t*, qx_worker_t* worker, qx_fc_worker_t*, qx_ep_t* ep, qx_fc_ep_t*,
                        void*, uint8_t) {
    if (g_land_one && worker->id == 0) {
        g_land_one = false;
        qx_count_received(&worker->domains[0], &ep->stats[0][0], 1);
    }
    return QX_FC_UNLIMITED;
}

// The message that fills the backlog lands after the colour pass read it: the next pass turns
// the worker Red and must still count that message as arrived on its endpoint, which announces
// Red. An endpoint that sent nothing stays unannounced.
TEST_F(FlowControl, AMessageLandingDuringThePassStillAnnouncesTheRedItCauses) {
    qx_ep_t* busy = Endpoint();
    qx_ep_t* idle = Endpoint();
    Deliver(0, 1, idle);
    Deliver(0, kIoDepth - 2, busy);
    Tick();
    // In place of the RC receive-buffer policy, which has no transport query here.
    Record(busy)->policies[1] = {&LandOneMessage, nullptr};
    g_land_one = true;
    Tick();
    EXPECT_EQ(Color(0), QX_FC_GREEN) << "the colour pass saw a backlog of 3";
    EXPECT_TRUE(g_posted.empty());
    Tick();
    EXPECT_EQ(Color(0), QX_FC_RED);
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0].ep, busy);
    EXPECT_EQ(g_posted[0].bytes[0], QX_FC_RED);
    EXPECT_EQ(Limit(g_posted[0].bytes, 0), 0u);
    EXPECT_EQ(Record(busy)->domains[0].local[0].received_snap, busy->stats[0][0].received.get())
        << "the late message counts once";
    EXPECT_EQ(Record(idle)->domains[0].local[0].announced, QX_FC_GREEN);
}

// The message that fills a worker's backlog is counted by a poller on another worker, which
// stops between two of its adds for a whole pass of the timer (after the worker's first counter,
// or after the endpoint's too). The pass in which the colour takes the message must see it arrive
// on its endpoint, so the Red it causes is announced.
TEST_F(FlowControl, AMessageCountedAcrossAWholePassStillAnnouncesTheRedItCauses) {
    for (uint16_t w = 0; w < 2; ++w) {
        const bool paused_before_endpoint = w == 0;
        SCOPED_TRACE(paused_before_endpoint ? "paused before the endpoint's add"
                                            : "paused before the last add");
        qx_ep_t* ep = Endpoint();
        Deliver(w, kIoDepth - 1, ep);
        Tick();
        const size_t posted = g_posted.size();
        qx_worker_domain_t& counts = workers_[w].domains[0];
        counts.received.value.fetch_add(1);
        if (!paused_before_endpoint) {
            ep->stats[0][w].received.value.fetch_add(1);
        }
        Tick();  // the whole pass runs while the poller stands still
        EXPECT_EQ(Color(w), QX_FC_GREEN) << "the colour takes no message counted halfway";
        EXPECT_EQ(g_posted.size(), posted);
        if (paused_before_endpoint) {
            ep->stats[0][w].received.value.fetch_add(1);
        }
        counts.received_counted.value.fetch_add(1);
        Tick();
        EXPECT_EQ(Color(w), QX_FC_RED);
        ASSERT_EQ(g_posted.size(), posted + 1);
        EXPECT_EQ(g_posted.back().ep, ep);
        EXPECT_EQ(g_posted.back().bytes[w * 8], QX_FC_RED);
        EXPECT_EQ(Limit(g_posted.back().bytes, w), 0u);
        EXPECT_EQ(Record(ep)->domains[0].local[w].received_snap, ep->stats[0][w].received.get())
            << "the message counts once";
    }
}

// A reset endpoint's peer starts again from Green: the timer, which owns what this side
// announced, forgets it at its next pass and announces the colour again.
TEST_F(FlowControl, AResetEndpointAnnouncesItsColourAgainAtTheNextPass) {
    qx_ep_t* ep = Endpoint();
    Deliver(0, kIoDepth, ep);
    Tick();
    ASSERT_EQ(g_posted.size(), 1u);
    qx_tx_wr_t done{};
    done.channel = static_cast<qx_channel_t*>(ep->lb_priv);
    done.kind = QX_MSG_KIND_FC_SYNC;
    uint8_t domain = 0;
    ASSERT_EQ(qx_hook_run(QX_HOOK_TX_DONE, &ctx_, &workers_[0], &done, &domain), 0);
    Tick();
    EXPECT_EQ(g_posted.size(), 1u) << "Red was announced already";

    ctx_.fc->reset_ep(&ctx_, ep);
    EXPECT_EQ(Record(ep)->domains[0].local[0].announced, QX_FC_RED) << "left to the timer";
    Tick();
    ASSERT_EQ(g_posted.size(), 2u);
    EXPECT_EQ(g_posted[1].ep, ep);
    EXPECT_EQ(g_posted[1].bytes[0], QX_FC_RED);
    EXPECT_EQ(Record(ep)->domains[0].local[0].announced, QX_FC_RED);
}

TEST_F(FlowControl, EndpointRecordsTakeOneSyncBufferPerDomainOrNone) {
    qx_fc_ctx_t* fc = ctx_.fc_ctx;
    std::vector<uint8_t> pool(2 * QX_DEFAULT_META_BLOCK);
    fc->pool = reinterpret_cast<qx_buf_t*>(pool.data());  // as if the pool existed, one free
    qx_ring_enqueue(fc->sync_ring, pool.data());
    qx_ep_t* two = qx_ep_alloc(&ctx_, QX_SERVICE_CLIENT);
    two->domain_mask = 0x3;  // more domains than free buffers
    EXPECT_EQ(ctx_.fc->new_ep(&ctx_, two), QX_E_FC_SYNC_BUF);
    EXPECT_EQ(two->fc_priv, nullptr);
    EXPECT_EQ(qx_ring_count(fc->sync_ring), 1u) << "the buffer taken went back";
    two->domain_mask = 0x1;
    ASSERT_EQ(ctx_.fc->new_ep(&ctx_, two), 0);
    EXPECT_EQ(Record(two)->domains[0].sync_buf, pool.data());
    EXPECT_EQ(ctx_.fc->new_ep(&ctx_, two), QX_E_INIT_TWICE);
    ctx_.fc->del_ep(&ctx_, two);
    EXPECT_EQ(qx_ring_count(fc->sync_ring), 1u);
    void* back = nullptr;
    qx_ring_dequeue_burst(fc->sync_ring, &back, 1);
    fc->pool = nullptr;
    qx_ep_free(two);
}

}  // namespace
}  // namespace zumet::vorn::network
