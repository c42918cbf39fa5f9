// Channel states on fake channels: state entry, event dispatch to the transport, and the up and
// down reports that state changes make on their endpoint, also when threads race.
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/channel.h"
#include "network/transport/endpoint.h"
#include "network/transport/transport.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::LogCapture;

// Both counters are global because the status callback is a plain C function without a fixture
// pointer. They are atomic because the racing test reports from several threads.
std::atomic<int> g_up{0};
std::atomic<int> g_down{0};

// A status other than QX_CONN_UP counts as a down report.
int CountStatus(void*, unsigned long, int status) {
    (status == QX_CONN_UP ? g_up : g_down).fetch_add(1);
    return 0;
}

// Calls of the transport's transfer_state, as event x 100 + argument.
std::vector<int> g_transfers;
// Returning -event lets a test see that the transport's own result comes back through the
// dispatch. `arg` is dereferenced, so an event sent here needs a real int.
int RecordTransfer(qx_channel_t*, int event, void* arg) {
    g_transfers.push_back(event * 100 + *static_cast<int*>(arg));
    return -event;
}

// The descriptor is value-initialised, so its other callbacks stay null and only transfer_state
// may be reached through it.
constexpr qx_transport_t kRecording = [] {
    qx_transport_t descriptor{};
    descriptor.transfer_state = &RecordTransfer;
    return descriptor;
}();

// An endpoint record that only carries what channels touch (no context needed).
class FakeEndpoint {
  public:
    // The counters restart with each endpoint, so a test's counts belong to the endpoint it built
    // last and two endpoints must not be counted at once.
    FakeEndpoint() {
        pthread_spin_init(&ep_.channel_lock, PTHREAD_PROCESS_PRIVATE);
        ep_.conn = reinterpret_cast<unsigned long>(&ep_);
        ep_.status_cb = &CountStatus;
        g_up = 0;
        g_down = 0;
    }
    // The channels are unlinked while they and the lock still exist; `channels_` frees them only
    // after this body has run.
    ~FakeEndpoint() {
        for (auto& channel : channels_) {
            qx_ep_del_channel(&ep_, channel.get());
        }
        pthread_spin_destroy(&ep_.channel_lock);
    }
    // The start state is stored directly, without channel_enter_state or a notification, so
    // setting up a channel makes no report. Each channel is its own heap object, so returned
    // pointers stay valid when the vector grows.
    qx_channel_t* AddChannel(uint32_t state) {
        channels_.push_back(std::make_unique<qx_channel_t>());
        qx_channel_t* channel = channels_.back().get();
        channel->ep = &ep_;
        channel->state.store(state);
        qx_ep_add_channel(&ep_, channel);
        return channel;
    }
    qx_ep_t* ep() { return &ep_; }
    uint16_t flags() const { return ep_.flags.load(); }

  private:
    qx_ep_t ep_{};
    std::vector<std::unique_ptr<qx_channel_t>> channels_;
};

// Moves `channel` to `state` as a transport does: enter, then notify.
void Move(qx_channel_t* channel, uint32_t state) {
    // The old state has to be read first, because entering the new state overwrites it and the
    // notification needs both.
    const uint32_t old_state = qx_channel_state(channel);
    ASSERT_EQ(channel_enter_state(channel, state), 0);
    channel_notify_state_change(channel, old_state, state);
}

class ChannelStates : public ::testing::Test {
  protected:
    LogCapture quiet_{QX_LOG_ERROR};
};

// The two flags describe the endpoint before the move; `ups` and `downs` are the exact numbers of
// callbacks expected from that one move.
struct PairRow {
    uint32_t from;
    uint32_t to;
    bool up_reported;      // before the change
    bool other_connected;  // another channel of the endpoint is connected
    int ups;               // reports it makes
    int downs;
};

// In these rows only INIT to CONNECTED reports up, and only CONNECTED to DISCONNECTED reports
// down. The way there matters: DISCONNECTED to CONNECTED reports nothing, even though no up was
// reported before.
TEST_F(ChannelStates, EachPairOfStatesAsATable) {
    constexpr uint32_t I = QX_CHANNEL_STATE_INIT;
    constexpr uint32_t C = QX_CHANNEL_STATE_CONNECTED;
    constexpr uint32_t D = QX_CHANNEL_STATE_DISCONNECTED;
    constexpr uint32_t X = QX_CHANNEL_STATE_CLOSED;
    const PairRow rows[] = {
        {I, C, false, false, 1, 0},  // first channel up: status 0
        {I, C, true, true, 0, 0},    // up already reported
        {C, D, true, false, 0, 1},   // last connected channel down: status 1
        {C, D, true, true, 0, 0},    // another one still up
        {C, D, false, false, 0, 0},  // up was never reported: no down either
        {C, X, true, false, 0, 0},   // connected to closed directly reports nothing
        {I, D, true, false, 0, 0},  {I, X, true, false, 0, 0},  {D, C, false, false, 0, 0},
        {D, X, true, false, 0, 0},  {X, I, false, false, 0, 0}, {D, I, false, false, 0, 0},
        {C, I, true, false, 0, 0},  {X, C, false, false, 0, 0}, {C, C, true, false, 0, 0},
    };
    for (const PairRow& row : rows) {
        SCOPED_TRACE(std::to_string(row.from) + " -> " + std::to_string(row.to));
        // A new endpoint per row resets the counters and flags, so no row sees the reports of the
        // one before.
        FakeEndpoint endpoint;
        if (row.up_reported) {
            endpoint.ep()->flags.store(QX_EP_READY | QX_EP_UP_REPORTED);
        }
        // This channel never moves. It is there only so that the endpoint still has, or already
        // has, a connected channel when the other one changes.
        if (row.other_connected) {
            endpoint.AddChannel(QX_CHANNEL_STATE_CONNECTED);
        }
        qx_channel_t* channel = endpoint.AddChannel(row.from);
        Move(channel, row.to);
        EXPECT_EQ(g_up.load(), row.ups);
        EXPECT_EQ(g_down.load(), row.downs);
        EXPECT_EQ(qx_channel_state(channel), row.to);
        if (row.ups == 1) {
            EXPECT_EQ(endpoint.flags() & (QX_EP_READY | QX_EP_UP_REPORTED),
                      QX_EP_READY | QX_EP_UP_REPORTED);
            EXPECT_EQ(channel->down_since_us, 0u);
        }
        // Clearing QX_EP_UP_REPORTED is what allows a later connection to be reported as up again.
        if (row.downs == 1) {
            EXPECT_EQ(endpoint.flags() & QX_EP_UP_REPORTED, 0);
            EXPECT_NE(endpoint.flags() & QX_EP_READY, 0) << "ready to send is never cleared";
        }
    }
}

TEST_F(ChannelStates, TwoChannelsReportUpOnceAndDownWithTheLast) {
    FakeEndpoint endpoint;
    qx_channel_t* first = endpoint.AddChannel(QX_CHANNEL_STATE_INIT);
    qx_channel_t* second = endpoint.AddChannel(QX_CHANNEL_STATE_INIT);
    Move(first, QX_CHANNEL_STATE_CONNECTED);
    Move(second, QX_CHANNEL_STATE_CONNECTED);
    EXPECT_EQ(g_up.load(), 1);
    Move(first, QX_CHANNEL_STATE_DISCONNECTED);
    EXPECT_EQ(g_down.load(), 0);
    Move(second, QX_CHANNEL_STATE_DISCONNECTED);
    EXPECT_EQ(g_down.load(), 1);
    // The next channel that connects reports up again.
    Move(first, QX_CHANNEL_STATE_CLOSED);
    // The channel goes back through INIT because only INIT to CONNECTED reports up; connecting
    // straight from DISCONNECTED or CLOSED would leave the count at 1.
    Move(first, QX_CHANNEL_STATE_INIT);
    Move(first, QX_CHANNEL_STATE_CONNECTED);
    EXPECT_EQ(g_up.load(), 2);
}

TEST_F(ChannelStates, RacingChannelsReportUpOnceAndDownOnce) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        FakeEndpoint endpoint;
        std::vector<qx_channel_t*> channels;
        for (int i = 0; i < kThreads; ++i) {
            channels.push_back(endpoint.AddChannel(QX_CHANNEL_STATE_INIT));
        }
        // All threads of the connect phase are joined before the disconnect phase starts. So
        // exactly one of the eight moves should find itself first, and later exactly one should
        // find itself last.
        for (uint32_t to : {QX_CHANNEL_STATE_CONNECTED, QX_CHANNEL_STATE_DISCONNECTED}) {
            // The threads spin on this gate until all of them have been created, which makes their
            // moves overlap instead of running one after another.
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (qx_channel_t* channel : channels) {
                threads.emplace_back([&go, channel, to] {
                    while (!go.load()) {
                        std::this_thread::yield();
                    }
                    Move(channel, to);
                });
            }
            go = true;
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
        ASSERT_EQ(g_up.load(), 1) << "round " << round;
        ASSERT_EQ(g_down.load(), 1) << "round " << round;
    }
}

TEST_F(ChannelStates, EnterStateAboveThreeChangesNothingAndLogsNothing) {
    // This capture comes on top of the fixture's, which was built for QX_LOG_ERROR, because the
    // accepted change below has to yield a captured line.
    LogCapture capture;
    FakeEndpoint endpoint;
    qx_channel_t* channel = endpoint.AddChannel(QX_CHANNEL_STATE_CONNECTED);
    EXPECT_EQ(channel_enter_state(channel, 4), -1);
    EXPECT_EQ(qx_channel_state(channel), QX_CHANNEL_STATE_CONNECTED);
    EXPECT_TRUE(capture.Lines().empty());
    // The accepted change also proves that the capture works, so the empty result after the
    // refused state means something.
    EXPECT_EQ(channel_enter_state(channel, QX_CHANNEL_STATE_DISCONNECTED), 0);
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_NE(capture.Lines()[0].text.find("change state from connected to disconnected\n"),
              std::string::npos);
    EXPECT_STREQ(qx_channel_state_name(7), "invalid");
}

TEST_F(ChannelStates, EventsGoToTheChannelsTransport) {
    FakeEndpoint endpoint;
    qx_channel_t* channel = endpoint.AddChannel(QX_CHANNEL_STATE_INIT);
    EXPECT_EQ(channel_transfer_state(channel, 4, nullptr), 0) << "no transport: nothing runs";
    channel->transport = &kRecording;
    g_transfers.clear();
    std::vector<int> want;
    // The argument is event + 1, so the two cannot be mixed up unnoticed: event 3 carries 4,
    // records 304 and returns -3.
    for (int event = 0; event <= 10; ++event) {
        int arg = event + 1;
        EXPECT_EQ(channel_transfer_state(channel, event, &arg), -event);
        want.push_back(event * 100 + arg);
    }
    // Comparing the whole list also catches events that arrive twice, late or not at all.
    EXPECT_EQ(g_transfers, want);
}

TEST_F(ChannelStates, LookupByIdAndKind) {
    FakeEndpoint endpoint;
    qx_channel_t* a = endpoint.AddChannel(QX_CHANNEL_STATE_INIT);
    qx_channel_t* b = endpoint.AddChannel(QX_CHANNEL_STATE_INIT);
    // Both channels get id 1, so only the kind tells them apart. The values are set after the
    // channels were added, so the lookup has to read them from the channels themselves.
    a->id = 1;
    a->kind = QX_CHANNEL_RC;
    b->id = 1;
    b->kind = QX_CHANNEL_POSIX_TCP;
    EXPECT_EQ(lookup_channnel(endpoint.ep(), 1, QX_CHANNEL_POSIX_TCP), b);
    EXPECT_EQ(lookup_channnel(endpoint.ep(), 1, QX_CHANNEL_RC), a);
    EXPECT_EQ(lookup_channnel(endpoint.ep(), 2, QX_CHANNEL_RC), nullptr);
    EXPECT_EQ(endpoint.ep()->channel_count, 2u);
}

}  // namespace
}  // namespace zumet::vorn::network
