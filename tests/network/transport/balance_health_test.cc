// The load balancer over fake RDMA and secondary POSIX TCP channels, and the health checkpoints
// with injected collectors and clock, on a context record made by hand (no connection thread, so
// the test alone runs the checkpoints).
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/channel.h"
#include "network/transport/clock_source.h"
#include "network/transport/context.h"
#include "network/transport/control_msg.h"
#include "network/transport/endpoint.h"
#include "network/transport/health.h"
#include "network/transport/load_balancer.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/rcu.h"
#include "network/transport/tcp/tcp_channel_set.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::LogCapture;

// Channels the fake transports made (test thread only).
std::vector<std::unique_ptr<qx_channel_t>> g_made;
// Destroy adds to this and Make sets it back to zero. Destroyed channels are counted, not freed:
// their memory stays in g_made until the next Make, so a test may still compare pointers to them.
int g_destroyed = 0;

// g_made owns the channel, while the endpoint and the tables hold plain pointers. The id is
// ep->channel_index as it stands at this call, and the state is left at its zero value, so a main
// channel carries nothing until a test calls Connect.
qx_channel_t* MakeChannel(qx_ctx_t* ctx, qx_dev_t* dev, qx_ep_t* ep, uint8_t domain, uint8_t main,
                          int type) {
    g_made.push_back(std::make_unique<qx_channel_t>());
    qx_channel_t* channel = g_made.back().get();
    channel->dev = dev;
    channel->ep = ep;
    channel->domain = domain;
    channel->main = main;
    channel->id = ep->channel_index;
    channel->transport = ctx->transports[type];
    qx_ep_add_channel(ep, channel);
    return channel;
}

qx_channel_t* RdmaCreate(qx_ctx_t* ctx, qx_dev_t* dev, qx_ep_t* ep, uint8_t domain, uint8_t main) {
    return MakeChannel(ctx, dev, ep, domain, main, QX_TRANSPORT_TYPE_RC);
}

// As a TCP transport: one connected channel per (local worker, remote worker) into the table.
qx_channel_t* PosixCreate(qx_ctx_t* ctx, qx_dev_t*, qx_ep_t* ep, uint8_t domain, uint8_t main) {
    // With two local and two remote workers this makes four channels for one call, against the
    // single channel that RdmaCreate makes.
    for (uint16_t local = 0; local < ctx->worker_num; ++local) {
        for (uint16_t remote = 0; remote < ep->remote_worker_num; ++remote) {
            qx_channel_t* channel =
                MakeChannel(ctx, nullptr, ep, domain, main, QX_TRANSPORT_TYPE_POSIX_TCP);
            // Connected from the start, so a send can fall back to it without a Connect call.
            channel->state.store(QX_CHANNEL_STATE_CONNECTED);
            EXPECT_EQ(qx_tcp_ch_set_add(ep, channel, {main, local, remote, 0}), 0);
        }
    }
    // The channels are handed over through the table, so there is no single one to return. The
    // null is not taken as a failure: the secondary channel test sees QX_EP_SECONDARY set after
    // this ran.
    return nullptr;
}

void Destroy(qx_ctx_t*, qx_channel_t* channel, void*) {
    qx_ep_del_channel(channel->ep, channel);
    ++g_destroyed;
}

// Fits the set lookup to the descriptor's signature; the worker plays no part in the choice here.
qx_channel_t* SelectFromSet(void* set, qx_worker_t*) {
    return qx_tcp_select_channel(set);
}

// Members not set here stay null, select_channel among them: main RDMA channels are picked from
// the balancer's own table and worker map. The descriptor has static storage, so the pointer kept
// in ctx_.transports outlives each test.
constexpr qx_transport_t kRdma = [] {
    qx_transport_t descriptor{};
    descriptor.type = QX_TRANSPORT_TYPE_RC;
    descriptor.create_channel = &RdmaCreate;
    descriptor.destroy_channel = &Destroy;
    return descriptor;
}();

constexpr qx_transport_t kPosix = [] {
    qx_transport_t descriptor{};
    descriptor.type = QX_TRANSPORT_TYPE_POSIX_TCP;
    descriptor.create_channel = &PosixCreate;
    descriptor.destroy_channel = &Destroy;
    descriptor.select_channel = &SelectFromSet;
    return descriptor;
}();

// Codes passed to the callback that Make gives to the health policy, in order of arrival. It is
// global because that lambda captures nothing.
std::vector<int> g_reports;

// A context of two workers, `devs` devices and domains 0 (normal) and 1 (high priority) of the
// client side, with the load balancer and the health policy brought up.
class HandContext : public ::testing::Test {
  protected:
    // Fills the whole context before the load balancer and the health policy are brought up on it.
    // An ASSERT that fails in here leaves Make alone; the calling test goes on. To call it a
    // second time, first take down the balancer, the policy and the clock, as the device test
    // does.
    void Make(uint32_t devs, bool posix = true) {
        g_made.clear();
        g_destroyed = 0;
        g_reports.clear();
        // The resize has to come before ctx_.devs takes data(), and devs_ must not grow
        // afterwards, or the context and the channels would hold dangling device pointers.
        devs_.resize(devs);
        for (uint32_t d = 0; d < devs; ++d) {
            devs_[d].index = static_cast<uint8_t>(d);
        }
        ctx_.workers = workers_;
        ctx_.devs = devs_.data();
        ctx_.domains = domains_;
        ctx_.worker_num = 2;
        ctx_.dev_num = static_cast<uint8_t>(devs);
        ctx_.domain_num = 2;
        domains_[0] = {QX_CHANNEL_PRIORITY_NORMAL, 0, QX_SERVICE_CLIENT, 128};
        domains_[1] = {QX_CHANNEL_PRIORITY_HIGH, 0, QX_SERVICE_CLIENT, 128};
        for (uint16_t w = 0; w < 2; ++w) {
            workers_[w].id = w;
        }
        ctx_.transports[QX_TRANSPORT_TYPE_RC] = &kRdma;
        // A null slot is how a test says that POSIX TCP is not enabled.
        ctx_.transports[QX_TRANSPORT_TYPE_POSIX_TCP] = posix ? &kPosix : nullptr;
        // The load balancer defers the free of what it retires to the endpoint's domain; with no
        // worker registered, TearDown's rcu_clean runs those frees. (A test may make the context
        // again: the domains stay.)
        for (uint32_t d = 0; d < ctx_.domain_num; ++d) {
            if (ctx_.rcu[d] == nullptr) {
                ASSERT_EQ(rcu_init(&ctx_, d), 0);
            }
        }
        ASSERT_EQ(lpt_timer_init(&ctx_.clock), 0);
        // Needs the clock made on the line before. The start is not zero because a zero in
        // no_channel_since means that no stamp is set.
        SetNow(1000000);
        ctx_.lb = get_load_balancer(0);
        ctx_.health = get_health_policy(0);
        // After the two init calls checkpoints 9 and 10 are already registered, which the
        // registration test counts on.
        ASSERT_EQ(ctx_.health->init(&ctx_, [](int code, void*) { g_reports.push_back(code); }), 0);
        ASSERT_EQ(ctx_.lb->init(&ctx_), 0);
        pthread_spin_init(&ctx_.conn_lock, PTHREAD_PROCESS_PRIVATE);
    }
    // The order matters: endpoints go while the balancer can still destroy their channels, then
    // the balancer and the policy, then the RCU domains with the frees deferred to them, and the
    // clock last. A test may already have destroyed an endpoint's channels, so destroy_channels
    // can be called twice for one endpoint.
    void TearDown() override {
        for (qx_ep_t* ep : eps_) {
            ctx_.lb->destroy_channels(&ctx_, ep);
            qx_ep_list_remove(&ctx_, ep);
            qx_ep_free(ep);
        }
        // Null when the test took both down itself, as the device test does after each case.
        if (ctx_.lb != nullptr) {
            ctx_.lb->destroy(&ctx_);
            ctx_.health->clean(&ctx_);
        }
        // Walks all the slots and not domain_num, because a test may lower that after Make: the
        // flow control test sets it to 1 while two domains were initialised.
        for (uint32_t d = 0; d < QX_RCU_MAX_DOMAINS; ++d) {
            if (ctx_.rcu[d] != nullptr) {
                rcu_clean(&ctx_, d);
                rcu_destroy(&ctx_, d);
            }
        }
        lpt_timer_clean(&ctx_.clock);
    }

    void SetNow(uint64_t us) { ctx_.clock->current_us.store(us); }
    uint64_t Now() const { return get_current_time(ctx_.clock); }

    // A connected RDMA endpoint whose peer has `remote_devs` devices, its channels created; an
    // accepted one (it never writes control messages) unless said.
    qx_ep_t* Endpoint(uint8_t remote_devs, bool secondary_allowed = false) {
        qx_ep_t* ep = qx_ep_alloc(&ctx_, QX_SERVICE_CLIENT);
        // A non-null listener is what makes the endpoint an accepted one; a test that wants an
        // opened one sets it to null.
        ep->listener = &listener_;
        ep->transport_type = QX_TRANSPORT_TYPE_RC;
        ep->remote_dev_num = remote_devs;
        ep->remote_worker_num = 2;
        ep->secondary_allowed = secondary_allowed ? 1 : 0;
        ep->state.store(QX_EP_STATE_CONNECTED);
        qx_ep_list_add(&ctx_, ep);
        // Recorded before the channels are created, so that TearDown frees the endpoint even if
        // creation fails. Tests must not free it themselves.
        eps_.push_back(ep);
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(ctx_.lb->create_channels(&ctx_, ep), 0);
        return ep;
    }
    // The table belongs to the endpoint's lb_priv, which destroy_channels sets to null; do not
    // call this, or use an earlier result, after that.
    qx_lb_rdma_table_t* Table(qx_ep_t* ep) {
        return static_cast<qx_lb_rdma_table_t*>(static_cast<qx_lb_ep_priv_t*>(ep->lb_priv)->main);
    }
    // The state is stored first, then update marks the worker map as outdated. The map itself is
    // rebuilt by the next Select, so several calls in a row cost one rebuild.
    void Connect(qx_ep_t* ep, qx_channel_t* channel, bool up = true) {
        channel->state.store(up ? QX_CHANNEL_STATE_CONNECTED : QX_CHANNEL_STATE_DISCONNECTED);
        ctx_.lb->update(&ctx_, ep);
    }
    qx_channel_t* Select(qx_ep_t* ep, uint16_t worker, uint8_t priority) {
        Mode mode{1, priority, 1};
        return ctx_.lb->select_channel(&ctx_, &workers_[worker], ep, nullptr, nullptr, &mode);
    }

    // Zeroed, so that Make and TearDown can tell an unused RCU slot or a missing balancer by its
    // null pointer.
    qx_ctx_t ctx_{};
    qx_worker_t workers_[2]{};
    qx_domain_t domains_[2]{};
    std::vector<qx_dev_t> devs_;
    qx_listener_t listener_{};
    std::vector<qx_ep_t*> eps_;
};

TEST_F(HandContext, RdmaChannelsPerDevicePairAndPrioritySpreadWorkersByModulo) {
    Make(2);
    qx_ep_t* ep = Endpoint(1);  // two local devices, one remote: two channels per priority
    qx_lb_rdma_table_t* table = Table(ep);
    // max(2, 1) = 2 channels for each of the two priorities. Ids run on across priorities: normal
    // has 0 and 1, high has 2 and 3.
    ASSERT_EQ(ep->channel_count, 4u);
    qx_channel_t* normal[] = {table->slots[0][0], table->slots[0][1]};
    qx_channel_t* high[] = {table->slots[1][0], table->slots[1][1]};
    EXPECT_EQ(normal[0]->dev, &devs_[0]);
    EXPECT_EQ(normal[1]->dev, &devs_[1]);
    EXPECT_EQ(high[1]->domain, 1);
    EXPECT_EQ(high[1]->id, 3) << "channel index counts the lower priority's channels";
    EXPECT_EQ(table->slots[0][2], nullptr);

    EXPECT_EQ(Select(ep, 0, 0), nullptr) << "nothing connected yet";
    Connect(ep, normal[0]);
    Connect(ep, normal[1]);
    // Worker modulo the number of connected channels: 0 % 2 = 0 and 1 % 2 = 1.
    EXPECT_EQ(Select(ep, 0, 0), normal[0]);
    EXPECT_EQ(Select(ep, 1, 0), normal[1]);
    // The map also covers worker numbers beyond the two of this context: 2 % 2 = 0 and 3 % 2 = 1.
    // It is filled by the Select calls above, so it must be read after them.
    EXPECT_EQ(table->map[0][2].load(), normal[0]);
    EXPECT_EQ(table->map[0][3].load(), normal[1]);
    // High priority without a connected high channel: the worker's normal one.
    EXPECT_EQ(Select(ep, 1, 1), normal[1]);
    Connect(ep, high[0]);
    EXPECT_EQ(Select(ep, 1, 1), high[0]) << "the only connected high channel";
    // Only one connected channel of a priority: every worker maps to it.
    Connect(ep, normal[0], false);
    // One channel is left, so both workers give index 0 among the connected ones, which is now
    // normal[1].
    EXPECT_EQ(Select(ep, 0, 0), normal[1]);
    EXPECT_EQ(Select(ep, 1, 0), normal[1]);
    EXPECT_EQ(Select(ep, 0, 2), nullptr) << "no priority 2";

    ctx_.lb->destroy_channels(&ctx_, ep);
    EXPECT_EQ(ep->lb_priv, nullptr);
    EXPECT_EQ(ep->channel_count, 0u);
    EXPECT_EQ(g_destroyed, 4);
}

TEST_F(HandContext, ThreeDevicesOneConnectedAndPrioritiesWithoutDomain) {
    Make(3);
    // Must come after Make, which sets the domains, and before Endpoint, whose create_channels
    // looks for a domain of each priority.
    domains_[1].channel_priority = QX_CHANNEL_PRIORITY_NORMAL;  // no high-priority domain
    qx_ep_t* ep = Endpoint(2);
    qx_lb_rdma_table_t* table = Table(ep);
    EXPECT_EQ(ep->channel_count, 3u) << "n = max(3, 2) normal channels, no high ones";
    Connect(ep, table->slots[0][1]);
    for (uint16_t w = 0; w < 2; ++w) {
        EXPECT_EQ(Select(ep, w, 0), table->slots[0][1]) << w;
    }
}

// Global because the table's rebuild hook is a plain function with no room for test state.
uint32_t g_rebuilds = 0;
void CountingRebuild(qx_lb_rdma_table_t* table) {
    ++g_rebuilds;
    rdma_rebuild_worker_map(table);
}

TEST_F(HandContext, ARebuildStoresTheGenerationItSawSoLaterSendsDoNotRebuild) {
    Make(1);
    qx_ep_t* ep = Endpoint(1);
    qx_lb_rdma_table_t* table = Table(ep);
    // Installed before the first Connect, so the count covers the first build of the map too.
    table->rebuild = &CountingRebuild;
    g_rebuilds = 0;
    // Two changes before the next send (as two racing rebuilders would each add one).
    Connect(ep, table->slots[0][0]);
    Connect(ep, table->slots[1][0]);
    EXPECT_EQ(Select(ep, 0, 0), table->slots[0][0]);
    // The rebuild has to take over the generation it read. Adding one per rebuild would leave it
    // one behind after these two changes, and the next send would rebuild again.
    EXPECT_EQ(table->built_generation.load(), table->generation.load());
    // Alternates both workers on the high priority: the one rebuild made for a normal send has to
    // serve these as well.
    for (int i = 0; i < 5; ++i) {
        Select(ep, i % 2, 1);
    }
    EXPECT_EQ(g_rebuilds, 1u);
}

TEST_F(HandContext, SecondaryChannelsComeAfter50MsWithoutMainAndGoAfter10SIdle) {
    LogCapture capture;
    Make(1);
    qx_ep_t* ep = Endpoint(1, true);
    qx_lb_rdma_table_t* table = Table(ep);
    const uint64_t start = Now();
    EXPECT_EQ(Select(ep, 1, 0), nullptr);
    EXPECT_EQ(ep->no_channel_since[1], start) << "the first failing send stamps the worker";
    // One microsecond short of the 50 ms limit; at exactly 50000 the channels are created, so the
    // limit is inclusive.
    SetNow(start + 49999);
    ctx_.health->run(&ctx_);
    EXPECT_EQ(ep->flags.load() & QX_EP_SECONDARY, 0);
    SetNow(start + 50000);
    ctx_.health->run(&ctx_);
    ASSERT_NE(ep->flags.load() & QX_EP_SECONDARY, 0);
    EXPECT_EQ(capture.Count("ep 0x" +
                            [&] {
                                char text[32];
                                std::snprintf(text, sizeof(text), "%lx", ep->conn);
                                return std::string(text);
                            }() +
                            " need create secondary channels.\n"),
              1);
    // Creating a second time succeeds, logs a line and adds no channels; the count of 2 further
    // down would show any left over.
    EXPECT_EQ(ctx_.lb->create_secondary_channels(&ctx_, ep), 0);
    EXPECT_EQ(capture.Count("posix tcp channel already init, don't init any more\n"), 1);

    // The send falls back to the secondary channel of its pair and stamps its use.
    SetNow(start + 60000);
    // This use sets the start of the idle time: 10 s later is start + 10060000, where the channels
    // go, and one microsecond earlier they stay.
    qx_channel_t* fallback = Select(ep, 1, 0);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->main, 0);
    EXPECT_EQ(fallback->transport, &kPosix);
    EXPECT_EQ(ep->secondary_last_use[1], start + 60000);
    // A main channel again: the stamp is cleared; idle secondary channels go after 10 s.
    Connect(ep, table->slots[0][0]);
    // The stamp is cleared by this send, not by Connect, so the Select is needed before the check
    // below.
    EXPECT_EQ(Select(ep, 1, 0), table->slots[0][0]);
    EXPECT_EQ(ep->no_channel_since[1], 0u);
    SetNow(start + 60000 + 9999999);
    ctx_.health->run(&ctx_);
    EXPECT_NE(ep->flags.load() & QX_EP_SECONDARY, 0) << "worker 1 used one 10 s - 1 us ago";
    SetNow(start + 60000 + 10000000);
    ctx_.health->run(&ctx_);
    EXPECT_EQ(ep->flags.load() & QX_EP_SECONDARY, 0);
    EXPECT_EQ(static_cast<qx_lb_ep_priv_t*>(ep->lb_priv)->secondary, nullptr);
    // The two main channels, one for each priority over the single device pair; the four secondary
    // ones are gone.
    EXPECT_EQ(ep->channel_count, 2u) << "only the secondary channels went";
    EXPECT_EQ(ctx_.lb->destroy_secondary_channels(&ctx_, ep), 0);
    EXPECT_EQ(capture.Count("posix tcp channel already destroy, don't destroy any more\n"), 1);
}

TEST_F(HandContext, NoSecondaryWithoutPosixTcpOrPermission) {
    LogCapture capture;
    // Leaves the POSIX TCP slot null, so even an endpoint that allows secondary channels gets an
    // error.
    Make(1, false);
    qx_ep_t* ep = Endpoint(1, true);
    EXPECT_EQ(ctx_.lb->create_secondary_channels(&ctx_, ep), QX_E_LB_CHANNELS);
    EXPECT_EQ(capture.Count("posix tcp transport type not enabled\n"), 1);
    qx_ep_t* strict = Endpoint(1, false);
    EXPECT_EQ(Select(strict, 0, 0), nullptr);
    EXPECT_EQ(strict->no_channel_since[0], 0u) << "not allowed: nothing stamped";
    EXPECT_EQ(ctx_.lb->destroy_secondary_channels(&ctx_, nullptr), QX_E_INVALID_PARAM);
    EXPECT_EQ(get_load_balancer(1), nullptr);
    EXPECT_EQ(capture.Count("LB type 1 is invaild.\n"), 1);
}

// ---- Health ----

std::vector<uint64_t> g_values;  // what the injected collector writes, as u64 words

// Copies all of g_values with no bound of its own, so the checkpoint's state buffer must have room
// for it. The channel test writes the most, 1 + 3 * 2 = 7 words.
void InjectU64(qx_ctx_t*, uint8_t* state, void*) {
    std::memcpy(state, g_values.data(), g_values.size() * sizeof(uint64_t));
}

// Collects the ids by walking the list but returns the stored count, so callers that check both
// notice when the two drift apart.
uint32_t NodeIds(const qx_health_ctx_t* health, std::vector<uint32_t>* ids) {
    for (const qx_health_node_t* node = health->head; node != nullptr; node = node->next) {
        ids->push_back(node->id);
    }
    return static_cast<uint32_t>(health->count);
}

// Two separate functions that do nothing: they serve as distinct addresses, since unregistering
// matches on id and collector together.
void CollectA(qx_ctx_t*, uint8_t*, void*) {}
void CollectB(qx_ctx_t*, uint8_t*, void*) {}

TEST_F(HandContext, RegistrationKeepsIdOrderAndUnregistersByPair) {
    LogCapture capture;
    Make(1);
    const qx_health_policy_t* health = ctx_.health;
    ASSERT_EQ(health->register_check(&ctx_, 4, &CollectA), 0);
    ASSERT_EQ(health->register_check(&ctx_, 0, &CollectA), 0);
    ASSERT_EQ(health->register_check(&ctx_, 4, &CollectB), 0);
    EXPECT_EQ(health->register_check(&ctx_, 11, &CollectA), QX_E_INVALID_PARAM);
    EXPECT_EQ(capture.Count("Reg is invaild.\n"), 1);
    std::vector<uint32_t> ids;
    // Three registered here plus 9 and 10 from Make; the refused id 11 adds none.
    EXPECT_EQ(NodeIds(ctx_.health_ctx, &ids), 5u);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 4, 4, 9, 10}));
    EXPECT_EQ(ctx_.health_ctx->head->next->collector, &CollectA) << "same id: in order";
    health->unregister_check(&ctx_, 4, &CollectB);
    health->unregister_check(&ctx_, 4, &CollectB);  // gone: nothing
    health->unregister_check(&ctx_, 0, &CollectB);  // another pair: nothing
    ids.clear();
    EXPECT_EQ(NodeIds(ctx_.health_ctx, &ids), 4u);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 4, 9, 10}));
}

TEST_F(HandContext, PollStateWarnsAbove50MsUnlessPollsKeptPaceAndReportsAfterAMinute) {
    LogCapture capture;
    Make(1);
    ASSERT_EQ(ctx_.health->register_check(&ctx_, QX_HEALTH_WORKER_POLL_STATE, &InjectU64), 0);
    // Totals the lines captured so far, so each step takes the difference between before and after
    // its run.
    auto warnings = [&] {
        int n = 0;
        for (const auto& line : capture.Lines()) {
            n += line.text.find("no call func:PollCompletion") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    struct Step {
        uint64_t age;
        uint64_t polls_since;  // added to each worker's poll count before the run
        int warnings;          // lines of this step (two workers)
        size_t reports;        // reports so far
    };
    // The two 200 ms steps fix the pace at one poll per 50 ms: 200000 / 50000 = 4, so four polls
    // are enough and three are not. Both time limits are exclusive, hence the pairs that differ by
    // one microsecond.
    const Step steps[] = {
        {50000, 0, 0, 0},     // not above 50 ms
        {50001, 0, 2, 0},     // above, no poll
        {200000, 4, 0, 0},    // four polls in 200 ms keep pace
        {200000, 3, 2, 0},    // three do not
        {60000000, 0, 2, 0},  // a minute: still only logged
        {60000001, 0, 2, 2},  // above a minute: code 0 for each worker
    };
    // A new 5 s window of log lines for every step.
    for (const Step& step : steps) {
        SetNow(Now() + 10000000);
        const int before = warnings();
        g_values = {step.age};
        for (qx_worker_t& worker : workers_) {
            worker.poll_count.add(step.polls_since);
        }
        ctx_.health->run(&ctx_);
        EXPECT_EQ(warnings() - before, step.warnings) << step.age;
        // Reports add up over the steps, while warnings are compared per step.
        EXPECT_EQ(g_reports.size(), step.reports) << step.age;
    }
    EXPECT_EQ(g_reports, (std::vector<int>{0, 0}));
}

TEST_F(HandContext, FlowControlRedAbove30SIsReportedOncePerEpisode) {
    Make(1);
    ctx_.domain_num = 1;
    ASSERT_EQ(ctx_.health->register_check(&ctx_, QX_HEALTH_WORKER_FC_STATE, &InjectU64), 0);
    const struct {
        uint64_t red;
        size_t reports;
    } steps[] = {{30000000, 0}, {30000001, 2}, {40000000, 2}, {30000000, 2}, {30000001, 4}};
    // Trace: 30000000 is not above the limit; 30000001 reports once for each of two workers;
    // 40000000 belongs to the same episode and adds nothing; falling back to 30000000 ends it; the
    // next 30000001 starts another, making 4.
    for (const auto& step : steps) {
        g_values = {step.red};
        ctx_.health->run(&ctx_);
        EXPECT_EQ(g_reports.size(), step.reports) << step.red;
    }
    // The last step left the workers above the limit, so the flag that holds back repeats is still
    // set.
    EXPECT_NE(workers_[0].flags.load() & QX_WORKER_FC_DUMPED, 0);
}

TEST_F(HandContext, ChannelsDownAbove15SAreDumpedOnceAndReportedWhenAllAre) {
    Make(1);
    qx_channel_t a{};
    qx_channel_t b{};
    qx_channel_t high{};
    high.domain = 1;  // high priority: not counted
    a.flags.store(QX_CHANNEL_CONNECT_FAILED);
    b.flags.store(QX_CHANNEL_CONNECT_FAILED);
    qx_ep_t* ep = Endpoint(1);
    ASSERT_EQ(ctx_.health->register_check(&ctx_, QX_HEALTH_CHANNEL_STATE, &InjectU64), 0);
    // Builds the layout this checkpoint reads: the number of channels, then a channel address and
    // its down time in microseconds for each. The addresses are used as pointers, so the channels
    // must outlive the run.
    auto inject = [](std::vector<std::pair<qx_channel_t*, uint64_t>> pairs) {
        g_values = {pairs.size()};
        for (const auto& [channel, down] : pairs) {
            g_values.push_back(reinterpret_cast<uint64_t>(channel));
            g_values.push_back(down);
        }
    };
    // The limit of 15 s is exclusive: a is one microsecond above and gets its flag, b is exactly
    // on it and does not. The 20 s of the high priority channel make no difference to the report.
    inject({{&a, 15000001}, {&b, 15000000}, {&high, 20000000}});
    ctx_.health->run(&ctx_);
    EXPECT_NE(a.flags.load() & QX_CHANNEL_REPORTED, 0);
    EXPECT_EQ(b.flags.load() & QX_CHANNEL_REPORTED, 0);
    EXPECT_TRUE(g_reports.empty()) << "b is not down long enough";
    inject({{&a, 15000002}, {&b, 15000001}, {&high, 20000000}});
    ctx_.health->run(&ctx_);
    // Now both normal channels are above the limit, which gives one report for the endpoint rather
    // than one per channel.
    EXPECT_EQ(g_reports, (std::vector<int>{0}));
    ep->flags.fetch_or(QX_EP_SECONDARY);
    ctx_.health->run(&ctx_);
    EXPECT_EQ(g_reports.size(), 1u) << "secondary channels carry the traffic";
    inject({{&a, 1}});
    ctx_.health->run(&ctx_);
    EXPECT_EQ(a.flags.load() & QX_CHANNEL_REPORTED, 0) << "up again: the flag clears";
}

TEST_F(HandContext, EndpointStateSendsADueKeepaliveAndResetsOrClosesAfterASecondInError) {
    LogCapture capture;
    // The time spent in error is measured on this monotonic clock, not on the context clock that
    // SetNow moves. It has to stand before the endpoints take their state_time.
    testing::FakeMonotonic clock(10900000000ull);  // 10.9 s
    Make(1);
    // No epoll instance exists here. The zero left by initialisation would be a real descriptor
    // number.
    ctx_.epoll_fd = -1;
    ASSERT_EQ(ctx_.health->register_check(&ctx_, QX_HEALTH_EP_STATE, nullptr), 0);
    qx_ep_t* accepted = Endpoint(1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    accepted->fd = sv[0];
    accepted->flags.fetch_or(QX_EP_KEEPALIVE_DUE);
    ctx_.health->run(&ctx_);
    qx_msg_hdr_t keepalive{};
    // MSG_DONTWAIT makes a missing message fail the test instead of blocking it. The bare header
    // of 16 bytes is the whole message.
    ASSERT_EQ(recv(sv[1], &keepalive, sizeof(keepalive), MSG_DONTWAIT), 16);
    EXPECT_EQ(std::memcmp(keepalive.check, QX_CTRL_CHECK_DATA, 8), 0);
    EXPECT_EQ(keepalive.type, QX_CTRL_KEEPALIVE);
    EXPECT_EQ(accepted->flags.load() & QX_EP_KEEPALIVE_DUE, 0);
    ctx_.health->run(&ctx_);
    EXPECT_LT(recv(sv[1], &keepalive, sizeof(keepalive), MSG_DONTWAIT), 0) << "sent once";

    // In error since 10.9 s: nothing within that second, the action at 11.0 s.
    qx_ep_t* opened = Endpoint(1);
    opened->listener = nullptr;
    // Closing takes one reference; the second keeps the endpoint alive for the checks below and
    // for TearDown.
    accepted->ref_cnt = 2;
    for (qx_ep_t* ep : {accepted, opened}) {
        ep->state.store(QX_EP_STATE_ERROR);
        qx_read_monotonic(&ep->state_time);
    }
    // 10.9 s plus 99999 us is 10.999999 s, still second 10. One more microsecond gives 11.0 s and
    // the action runs, so the comparison goes by whole seconds and not by 1000000 us elapsed.
    clock.AdvanceUs(99999);
    ctx_.health->run(&ctx_);
    EXPECT_EQ(accepted->ref_cnt, 2);
    EXPECT_EQ(qx_ep_state(opened), QX_EP_STATE_ERROR);
    clock.AdvanceUs(1);
    ctx_.health->run(&ctx_);
    EXPECT_EQ(accepted->ref_cnt, 1) << "an accepted endpoint is closed";
    int resets = 0;
    for (const auto& line : capture.Lines()) {
        resets += line.text.ends_with("reset connection\n") ? 1 : 0;
    }
    EXPECT_EQ(resets, 1) << "an opened one is reset";
    EXPECT_EQ(opened->lb_priv, nullptr) << "its channels went with the reset";
    close(sv[1]);
    for (qx_ep_t* ep : {accepted, opened}) {
        if (ep->fd >= 0) {
            close(ep->fd);
            // Marks the descriptor as gone, so that later cleanup cannot close the same number
            // again.
            ep->fd = -1;
        }
    }
}

// Two words for fatal devices followed by two for recovered ones, in device order; this layout
// fits a context of two devices.
uint32_t g_fatal[4];
void InjectDevices(qx_ctx_t*, uint8_t* state, void*) {
    std::memcpy(state, g_fatal, sizeof(g_fatal));
}

TEST_F(HandContext, DevicesReportWhenAllAreFatalWithoutPosixTcpOrOneRecovered) {
    struct Case {
        bool posix;
        uint32_t fatal[2];
        uint32_t recovered[2];
        bool report;
    };
    // All devices fatal is reported just when there is no POSIX TCP to fall back on, and one fatal
    // device of two is not enough. With POSIX TCP, a recovery is reported even if a single device
    // came back.
    const Case cases[] = {
        {false, {1, 0}, {0, 0}, false},
        {false, {1, 1}, {0, 0}, true},
        {true, {1, 1}, {0, 0}, false},
        {true, {0, 0}, {0, 1}, true},
    };
    for (const Case& c : cases) {
        Make(2, c.posix);
        ASSERT_EQ(ctx_.health->register_check(&ctx_, QX_HEALTH_DEVICE_STATE, &InjectDevices), 0);
        g_fatal[0] = c.fatal[0];
        g_fatal[1] = c.fatal[1];
        g_fatal[2] = c.recovered[0];
        g_fatal[3] = c.recovered[1];
        ctx_.health->run(&ctx_);
        // Make empties g_reports, so the count belongs to this case alone.
        EXPECT_EQ(g_reports.size(), c.report ? 1u : 0u) << c.fatal[1] << c.recovered[1];
        // Undoes what Make brings up, so the next round can initialise the same context again; the
        // RCU domains stay, as Make skips those that exist.
        ctx_.lb->destroy(&ctx_);
        ctx_.health->clean(&ctx_);
        lpt_timer_clean(&ctx_.clock);
        ctx_.lb = nullptr;
    }
}

}  // namespace
}  // namespace zumet::vorn::network
