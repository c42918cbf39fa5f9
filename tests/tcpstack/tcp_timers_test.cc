// The TCP timers on one context of the test stack, with the pass clock stepped by the test: the
// retransmission wheel (slots, overflow, restart, back-off, give-up), the time-wait and idle
// lists, and the pass clock's independence from the wall clock.
//
// The sender is not in play here: where a stream expires and goes back to its sender, the test
// does what the sender would (take it off the list, re-arm the timer at cur_ts + rto).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/config/config.h"
#include "tcpstack/core/clock.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/socket/epoll_event.h"
#include "tcpstack/tcp/tcp_sender.h"
#include "tcpstack/tcp/tcp_timers.h"
#include "tcpstack/tcp_test_util.h"

namespace zumet::vorn::tcpstack {
namespace {

using tcp_test::EventRecorder;

constexpr uint32_t kStart = 1000000;  // the pass clock at the start of each test
constexpr int kLimit = 1024;

class TcpTimers : public tcp_test::TcpFixture {
  protected:
    void SetUp() override {
        TcpFixture::SetUp();
        mgr()->cur_ts = kStart;
        saved_timewait_ = CONFIG.tcp_timewait;
        saved_timeout_ = CONFIG.tcp_timeout;
    }
    void TearDown() override {
        CONFIG.tcp_timewait = saved_timewait_;
        CONFIG.tcp_timeout = saved_timeout_;
        TcpFixture::TearDown();
    }

    // A stream in `state` with data in flight and the estimator at srtt 200 ms, rttvar 50 ms.
    tcp_stream* Connection(uint16_t sport, uint8_t state, stack_socket* socket = nullptr) {
        tcp_stream* stream = MakeStream(sport, 9, socket);
        if (stream != nullptr) {
            stream->state = state;
            stream->snd_nxt = stream->sndvar->snd_una + 1000;
            stream->sndvar->cwnd = 10 * 1460;
            stream->sndvar->peer_wnd = 4 * 1460;
            stream->rcvvar->srtt = 200 * 8;
            stream->rcvvar->rttvar = 50;
        }
        return stream;
    }

    // What the sender does when it sends the stream's segment again at `now`.
    void Resent(tcp_stream* stream, uint32_t now) {
        RemoveFromControlList(mgr(), stream);
        RemoveFromSendList(mgr(), stream);
        mgr()->cur_ts = now;
        stream->sndvar->ts_rto = now + stream->sndvar->rto;
        AddtoRTOList(mgr(), stream);
    }

    void Arm(tcp_stream* stream, uint32_t due) {
        stream->sndvar->ts_rto = due;
        AddtoRTOList(mgr(), stream);
    }

    int saved_timewait_ = 0;
    int saved_timeout_ = 0;
};

TEST_F(TcpTimers, RtoFiresInItsSlotAndBacksOffToShiftSeven) {
    stack_socket* socket = MakeSocket(ZARE_EPOLLERR);
    tcp_stream* stream = Connection(31000, TCP_ST_ESTABLISHED, socket);
    ASSERT_NE(stream, nullptr);
    Arm(stream, kStart + 1000);
    EXPECT_EQ(stream->on_rto_idx, 1000);
    EXPECT_EQ(mgr()->rto_list_cnt, 1u);

    CheckRtmTimeout(mgr(), kStart + 999, kLimit);
    EXPECT_EQ(stream->sndvar->nrtx, 0);
    EXPECT_EQ(stream->on_rto_idx, 1000);
    CheckRtmTimeout(mgr(), kStart + 1000, kLimit);
    EXPECT_EQ(stream->on_rto_idx, -1);
    EXPECT_EQ(mgr()->rto_list_cnt, 0u);
    EXPECT_EQ(stream->sndvar->nrtx, 1);
    EXPECT_EQ(stream->sndvar->on_send_list, 1);  // data from snd_una again
    EXPECT_EQ(stream->snd_nxt, stream->sndvar->snd_una);
    EXPECT_EQ(stream->sndvar->rto, 250u << 1);
    EXPECT_EQ(stream->sndvar->cwnd, 1460u);
    EXPECT_EQ(stream->sndvar->ssthresh, 2u * 1460);  // min(cwnd, peer_wnd) / 2 < 2 x mss

    // Expiries 2 to 16: the shift grows to 7 and stays there.
    uint32_t now = kStart + 1000;
    for (int expiry = 2; expiry <= 16; ++expiry) {
        stream->snd_nxt = stream->sndvar->snd_una + 1000;
        Resent(stream, now);
        now += stream->sndvar->rto;
        CheckRtmTimeout(mgr(), now - 1, kLimit);
        ASSERT_EQ(stream->sndvar->nrtx, expiry - 1) << "early expiry " << expiry;
        CheckRtmTimeout(mgr(), now, kLimit);
        ASSERT_EQ(stream->sndvar->nrtx, expiry) << "expiry " << expiry;
        EXPECT_EQ(stream->sndvar->rto, 250u << std::min(expiry, 7)) << "expiry " << expiry;
    }
    EXPECT_EQ(stream->sndvar->max_nrtx, 16);

    // The 17th gives up: an error event for the socket; the stream waits for its close.
    EventRecorder recorder;
    eal_test::LogCapture log;
    Resent(stream, now);
    CheckRtmTimeout(mgr(), now + stream->sndvar->rto, kLimit);
    EXPECT_EQ(recorder.TakeEvents(), std::vector<uint32_t>{ZARE_EPOLLERR});
    EXPECT_EQ(log.Count("retransmission retries 16 exceed TCP_MAX_RTX<16>"), 1);
    EXPECT_EQ(stream->state, TCP_ST_ESTABLISHED);
    EXPECT_EQ(stream->on_rto_idx, -1);
    EXPECT_EQ(stream->sndvar->nrtx, 16);
}

struct GiveUpCase {
    const char* name;
    uint8_t state;
    bool socket;
    bool destroyed;
};

TEST_F(TcpTimers, GiveUpClosesOrReportsByState) {
    const std::vector<GiveUpCase> cases = {
        {"syn_rcvd", TCP_ST_SYN_RCVD, false, true},
        {"syn_rcvd with socket", TCP_ST_SYN_RCVD, true, true},
        {"established", TCP_ST_ESTABLISHED, false, true},
        {"established with socket", TCP_ST_ESTABLISHED, true, false},
        {"last_ack", TCP_ST_LAST_ACK, false, true},
    };
    EventRecorder recorder;
    uint16_t port = 31010;
    for (const GiveUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_stream* stream =
            Connection(port++, c.state, c.socket ? MakeSocket(ZARE_EPOLLERR) : nullptr);
        ASSERT_NE(stream, nullptr);
        stream->sndvar->nrtx = TCP_MAX_RTX;
        const uint32_t streams = mgr()->flow_cnt;
        Arm(stream, mgr()->cur_ts + 10);
        mgr()->cur_ts += 10;
        CheckRtmTimeout(mgr(), mgr()->cur_ts, kLimit);
        if (c.destroyed) {
            Forget(stream);
            EXPECT_EQ(mgr()->flow_cnt, streams - 1);
            EXPECT_TRUE(recorder.TakeEvents().empty());
        } else {
            EXPECT_EQ(mgr()->flow_cnt, streams);
            EXPECT_EQ(recorder.TakeEvents(), std::vector<uint32_t>{ZARE_EPOLLERR});
        }
    }
}

// With the default of 7 SYN retries, a connect gives up at the 8th expiry, 191 s after the first
// SYN: the time-out doubles up to the 6th retry and then stays at 64 s.
TEST_F(TcpTimers, SynSentGivesUpAtTheEighthExpiry) {
    stack_socket* socket = MakeSocket(ZARE_EPOLLERR);
    tcp_stream* stream = MakeStream(31020, 9, socket);
    ASSERT_NE(stream, nullptr);
    stream->state = TCP_ST_SYN_SENT;
    stream->snd_nxt = stream->sndvar->iss + 1;
    EventRecorder recorder;
    Resent(stream, kStart);  // the first SYN

    std::vector<uint32_t> expiries;
    for (uint32_t now = kStart + 1; now <= kStart + 200000; ++now) {
        CheckRtmTimeout(mgr(), now, kLimit);
        if (stream->sndvar->on_control_list != 0) {  // SYN again
            expiries.push_back(now - kStart);
            Resent(stream, now);
        } else if (stream->state == TCP_ST_CLOSED) {
            expiries.push_back(now - kStart);
            break;
        }
    }
    EXPECT_EQ(expiries,
              (std::vector<uint32_t>{1000, 3000, 7000, 15000, 31000, 63000, 127000, 191000}));
    EXPECT_EQ(stream->close_reason, TCP_CONN_FAIL);
    EXPECT_EQ(recorder.TakeEvents(), std::vector<uint32_t>{ZARE_EPOLLERR});
}

TEST_F(TcpTimers, FarDueTimesWaitInTheOverflowSlot) {
    tcp_stream* stream = Connection(31030, TCP_ST_ESTABLISHED);
    ASSERT_NE(stream, nullptr);
    Arm(stream, kStart + 5000);
    EXPECT_EQ(stream->on_rto_idx, TCP_RTO_OVERFLOW_SLOT);
    CheckRtmTimeout(mgr(), kStart + 2000, kLimit);  // re-sorted at slots 1000 and 2000: too far
    EXPECT_EQ(stream->on_rto_idx, TCP_RTO_OVERFLOW_SLOT);
    CheckRtmTimeout(mgr(), kStart + 2999, kLimit);  // slot 0 again: 2000 ms ahead
    EXPECT_EQ(stream->on_rto_idx, 2000);
    CheckRtmTimeout(mgr(), kStart + 4999, kLimit);
    EXPECT_EQ(stream->sndvar->nrtx, 0);
    CheckRtmTimeout(mgr(), kStart + 5000, kLimit);
    EXPECT_EQ(stream->sndvar->nrtx, 1);
}

// The wheel restarts at the pass clock: a stream armed after a later one still lands ahead, and
// a due time already past takes the current slot.
TEST_F(TcpTimers, RestartedWheelPlacesEarlierDueTimesAhead) {
    tcp_stream* later = Connection(31040, TCP_ST_ESTABLISHED);
    tcp_stream* sooner = Connection(31041, TCP_ST_ESTABLISHED);
    tcp_stream* overdue = Connection(31042, TCP_ST_ESTABLISHED);
    ASSERT_NE(overdue, nullptr);
    Arm(later, kStart + 1000);
    Arm(sooner, kStart + 200);
    Arm(overdue, kStart - 5);
    EXPECT_EQ(later->on_rto_idx, 1000);
    EXPECT_EQ(sooner->on_rto_idx, 200);
    EXPECT_EQ(overdue->on_rto_idx, 0);

    CheckRtmTimeout(mgr(), kStart, kLimit);
    EXPECT_EQ(overdue->sndvar->nrtx, 1);
    EXPECT_EQ(sooner->sndvar->nrtx, 0);
    CheckRtmTimeout(mgr(), kStart + 200, kLimit);
    EXPECT_EQ(sooner->sndvar->nrtx, 1);
    EXPECT_EQ(later->sndvar->nrtx, 0);
    CheckRtmTimeout(mgr(), kStart + 1000, kLimit);
    EXPECT_EQ(later->sndvar->nrtx, 1);
}

// More due streams than the limit: the rest of the slot waits for the next pass.
TEST_F(TcpTimers, WheelCheckStopsAtTheLimit) {
    std::vector<tcp_stream*> streams;
    for (uint16_t port = 31050; port < 31055; ++port) {
        streams.push_back(Connection(port, TCP_ST_ESTABLISHED));
        ASSERT_NE(streams.back(), nullptr);
        Arm(streams.back(), kStart + 10);
    }
    CheckRtmTimeout(mgr(), kStart + 10, 3);
    EXPECT_EQ(mgr()->rto_list_cnt, 2u);
    EXPECT_EQ(streams[2]->sndvar->nrtx, 1);
    EXPECT_EQ(streams[3]->sndvar->nrtx, 0);
    CheckRtmTimeout(mgr(), kStart + 11, 3);
    EXPECT_EQ(mgr()->rto_list_cnt, 0u);
}

TEST_F(TcpTimers, UpdateRetransmissionTimerRearmsOnlyWithDataInFlight) {
    tcp_stream* stream = Connection(31060, TCP_ST_ESTABLISHED);
    ASSERT_NE(stream, nullptr);
    stream->sndvar->nrtx = 3;
    UpdateRetransmissionTimer(mgr(), stream, kStart);
    EXPECT_EQ(stream->sndvar->nrtx, 0);
    EXPECT_EQ(stream->sndvar->ts_rto, kStart + 1000);
    EXPECT_EQ(stream->on_rto_idx, 1000);
    stream->sndvar->snd_una = stream->snd_nxt;  // everything acknowledged
    UpdateRetransmissionTimer(mgr(), stream, kStart + 10);
    EXPECT_EQ(stream->on_rto_idx, -1);
    EXPECT_EQ(mgr()->rto_list_cnt, 0u);
}

TEST_F(TcpTimers, FinStatesResendDataBeforeTheFin) {
    tcp_stream* data_first = Connection(31070, TCP_ST_FIN_WAIT_1);
    tcp_stream* fin_only = Connection(31071, TCP_ST_LAST_ACK);
    ASSERT_NE(fin_only, nullptr);
    data_first->sndvar->fss = data_first->sndvar->snd_una + 500;
    AddtoControlList(mgr(), data_first, kStart);
    fin_only->sndvar->fss = fin_only->sndvar->snd_una;
    Arm(data_first, kStart + 5);
    Arm(fin_only, kStart + 5);
    CheckRtmTimeout(mgr(), kStart + 5, kLimit);
    EXPECT_EQ(data_first->sndvar->on_control_list, 0);
    EXPECT_EQ(data_first->control_list_waiting, 1);
    EXPECT_EQ(data_first->sndvar->on_send_list, 1);
    EXPECT_EQ(fin_only->sndvar->on_control_list, 1);
    EXPECT_EQ(fin_only->sndvar->on_send_list, 0);
}

TEST_F(TcpTimers, TimeWaitExpiresInOrderWithinTheLimit) {
    CONFIG.tcp_timewait = 2000;
    std::vector<tcp_stream*> streams;
    for (uint16_t i = 0; i < 3; ++i) {
        streams.push_back(MakeStream(static_cast<uint16_t>(31080 + i)));
        ASSERT_NE(streams.back(), nullptr);
        streams.back()->state = TCP_ST_TIME_WAIT;
        AddtoTimewaitList(mgr(), streams.back(), kStart + 10 * i);
    }
    // Entering again moves a stream to the tail with a new expiry.
    AddtoTimewaitList(mgr(), streams[0], kStart + 30);
    EXPECT_EQ(mgr()->timewait_list.count, 3u);
    AddtoControlList(mgr(), streams[1], kStart);  // its last ACK is not out yet

    CheckTimewaitExpire(mgr(), kStart + 2009, kLimit);
    EXPECT_EQ(mgr()->flow_cnt, 3u);
    CheckTimewaitExpire(mgr(), kStart + 2020, kLimit);  // [1] stays on the control list
    EXPECT_EQ(mgr()->flow_cnt, 2u);
    Forget(streams[2]);
    EXPECT_EQ(streams[1]->on_timewait_list, 1);
    RemoveFromControlList(mgr(), streams[1]);
    CheckTimewaitExpire(mgr(), kStart + 2030, 1);  // one per check
    EXPECT_EQ(mgr()->flow_cnt, 1u);
    Forget(streams[1]);
    CheckTimewaitExpire(mgr(), kStart + 2030, 1);
    EXPECT_EQ(mgr()->flow_cnt, 0u);
    Forget(streams[0]);
    EXPECT_EQ(mgr()->timewait_list.count, 0u);
}

TEST_F(TcpTimers, TimeWaitOfZeroEndsAtTheNextCheck) {
    CONFIG.tcp_timewait = 0;
    tcp_stream* stream = MakeStream(31090);
    ASSERT_NE(stream, nullptr);
    AddtoTimewaitList(mgr(), stream, kStart);
    CheckTimewaitExpire(mgr(), kStart, kLimit);
    Forget(stream);
    EXPECT_EQ(mgr()->flow_cnt, 0u);
}

// The wheel and the time-wait list share one link: entering one takes the stream off (or keeps
// it out of) the other.
TEST_F(TcpTimers, WheelAndTimeWaitExcludeEachOther) {
    tcp_stream* stream = Connection(31100, TCP_ST_ESTABLISHED);
    ASSERT_NE(stream, nullptr);
    eal_test::LogCapture log;
    Arm(stream, kStart + 100);
    AddtoTimewaitList(mgr(), stream, kStart);
    EXPECT_EQ(log.Count("cannot be in both timewait and rto list.\n"), 1);
    EXPECT_EQ(stream->on_rto_idx, -1);
    EXPECT_EQ(mgr()->rto_list_cnt, 0u);
    Arm(stream, kStart + 100);
    EXPECT_EQ(log.Count("cannot be in both rto and timewait list.\n"), 1);
    EXPECT_EQ(stream->on_rto_idx, -1);
    EXPECT_EQ(mgr()->timewait_list.count, 1u);
}

TEST_F(TcpTimers, IdleStreamsTimeOutOldestFirst) {
    CONFIG.tcp_timeout = 5000;
    EventRecorder recorder;
    tcp_stream* with_socket = MakeStream(31110, 9, MakeSocket(ZARE_EPOLLERR));
    tcp_stream* lone = MakeStream(31111);
    tcp_stream* busy = MakeStream(31112);
    ASSERT_NE(busy, nullptr);
    for (tcp_stream* stream : {with_socket, lone, busy}) {
        stream->state = TCP_ST_ESTABLISHED;
        stream->last_active_ts = kStart;
        AddtoTimeoutList(mgr(), stream);
    }
    // Activity moves a stream to the tail.
    lone->last_active_ts = kStart + 100;
    UpdateTimeoutList(mgr(), lone);
    busy->last_active_ts = kStart + 3000;
    UpdateTimeoutList(mgr(), busy);

    CheckConnectionTimeout(mgr(), kStart + 4999, kLimit);
    EXPECT_EQ(mgr()->timeout_list.count, 3u);
    CheckConnectionTimeout(mgr(), kStart + 5099, kLimit);
    EXPECT_EQ(with_socket->state, TCP_ST_CLOSED);
    EXPECT_EQ(with_socket->close_reason, TCP_TIMEDOUT);
    EXPECT_EQ(with_socket->on_timeout_list, 0);
    EXPECT_EQ(recorder.TakeEvents(), std::vector<uint32_t>{ZARE_EPOLLERR});
    EXPECT_EQ(mgr()->timeout_list.count, 2u);
    CheckConnectionTimeout(mgr(), kStart + 9000, 1);  // one per check: the lone stream
    Forget(lone);
    EXPECT_EQ(mgr()->flow_cnt, 2u);
    EXPECT_EQ(busy->on_timeout_list, 1);
    CheckConnectionTimeout(mgr(), kStart + 9000, 0);  // a limit of 0 does nothing
    EXPECT_EQ(busy->on_timeout_list, 1);
}

// The pass clock is CLOCK_MONOTONIC: setting the wall clock back or forward neither stalls nor
// fires a timer.
TEST_F(TcpTimers, WallClockStepsChangeNothing) {
    static uint32_t monotonic = kStart;
    static uint32_t wall = 500000000;
    static const zare_clock_source stepped{[] { return monotonic; }, [] { return wall; }};
    zare_set_clock(&stepped);
    CONFIG.tcp_timewait = 3000;

    tcp_stream* retransmitting = Connection(31120, TCP_ST_ESTABLISHED);
    tcp_stream* waiting = MakeStream(31121);
    ASSERT_NE(waiting, nullptr);
    mgr()->cur_ts = zare_pass_ms();
    Arm(retransmitting, mgr()->cur_ts + 1000);
    AddtoTimewaitList(mgr(), waiting, mgr()->cur_ts);

    uint32_t fired_at = 0;
    uint32_t expired_at = 0;
    for (int pass = 1; pass <= 40; ++pass) {
        monotonic += 100;
        wall += pass % 2 == 0 ? 86400000u : -3600000u;  // a day forward, an hour back
        const uint32_t cur_ts = zare_pass_ms();
        CheckRtmTimeout(mgr(), cur_ts, kLimit);
        CheckTimewaitExpire(mgr(), cur_ts, kLimit);
        if (fired_at == 0 && retransmitting->sndvar->nrtx != 0) {
            fired_at = cur_ts - kStart;
        }
        if (expired_at == 0 && mgr()->flow_cnt == 1) {
            expired_at = cur_ts - kStart;
            Forget(waiting);
        }
    }
    zare_set_clock(nullptr);
    EXPECT_EQ(fired_at, 1000u);
    EXPECT_EQ(expired_at, 3000u);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
