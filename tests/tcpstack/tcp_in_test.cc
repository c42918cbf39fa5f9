// TCP input against a scripted peer on the test I/O module: the handshakes (passive, active,
// simultaneous), FIN from either side to TIME_WAIT or CLOSED, RST in each state, replies for
// segments without a stream and the port filter, PAWS, malformed options, duplicate ACKs with
// fast retransmit, and payload in ESTABLISHED and FIN_WAIT_2. Received frames are copied into
// kwbuf buffers (the receive queue holds payload only there), so the suite runs in the kwbuf
// process of the zero-copy queues.
#include <rte_mbuf.h>

#include <memory>

#include <gtest/gtest.h>

#include "tcpstack/config/config.h"
#include "tcpstack/core/clock.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/flow/flow_table.h"
#include "tcpstack/socket/epoll_event.h"
#include "tcpstack/socket/stack_socket.h"
#include "tcpstack/tcp/stream_queue.h"
#include "tcpstack/tcp/tcp_in.h"
#include "tcpstack/tcp/tcp_out.h"
#include "tcpstack/tcp/tcp_rcv_queue.h"
#include "tcpstack/tcp/tcp_snd_queue.h"
#include "tcpstack/tcp/tcp_timers.h"
#include "tcpstack/tcp_peer.h"
#include "tcpstack/tcp_test_util.h"

namespace zumet::vorn::tcpstack {
namespace {

using namespace test_frames;
using tcp_test::Join;
using tcp_test::MssOption;
using tcp_test::ScriptedPeer;
using tcp_test::TimestampOption;
using tcp_test::WscaleOption;

// Both local ports lie in the range the harness configures, 30720 to 32767, so segments for them
// are the stack's to answer. SegmentsWithoutStream uses 22 as a port outside it.
constexpr uint16_t kListenPort = 30720;
constexpr uint16_t kActivePort = 30721;
constexpr uint16_t kPeerPort = 40000;
// A SYN and a FIN each take one sequence number. The peer's first payload byte is therefore
// kPeerIss + 1, and a FIN sent without data before it is acknowledged with kPeerIss + 2.
constexpr uint32_t kPeerIss = 0x70000000;
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

// The peer's SYN options: MSS 1460, window scale 7, timestamp.
Bytes SynOptions(uint32_t ts = 500) {
    // The echo field is 0 because an opening SYN has no timestamp of ours to return. Later
    // segments in the tests carry values from 501 up, so they pass the timestamp check against the
    // 500 remembered here.
    return Join({MssOption(1460), WscaleOption(7), TimestampOption(ts, 0)});
}

// Callback for zazur_flow_for_each that only gathers pointers. TearDown destroys the streams after
// the walk, so the flow table does not change while it is being iterated.
void CollectStream(void* value, void* arg) {
    static_cast<std::vector<tcp_stream*>*>(arg)->push_back(static_cast<tcp_stream*>(value));
}

// Fixture for the scripted exchanges. A test queues segments on a ScriptedPeer, runs one pass at
// the next value of clock_, and checks both what came back and the stream's own fields. Accept and
// Connect bring a stream to a known state that way; CloseByApplication changes the stream directly
// and leaves the sending to the next pass.
class TcpInput : public tcp_test::TcpFixture {
  protected:
    void SetUp() override {
        // Checked first because the pool is needed below for receive buffers. A fatal assertion
        // here ends SetUp and skips the test body, but gtest still runs TearDown.
        ASSERT_NE(tcp_test::PrivateKwbufMbufPool(), nullptr) << "kwbuf did not start";
        options_.arp_conf = tcp_test::PeerArpConf();
        options_.zazur_extra = "tcp_timewait = 2;";
        TcpFixture::SetUp();
        // Made after the base SetUp because it needs the harness's CPU, which is -1 until the
        // stack has started.
        seg_pool_ = std::make_unique<tcp_test::RcvSegPool>(stack_.cpu());
        stack_test::TestIo::SetRxPool(tcp_test::PrivateKwbufMbufPool());
        // With a starting window of one segment, the ACK that completes a handshake brings cwnd to
        // exactly 2 mss, which the passive and active open tests check.
        zare_set_tcp_init_cwnd(1);
    }

    // Order matters here: streams and listener go while the context still exists, then the base
    // fixture is torn down, and the receive pool setting and the segment pool are released last,
    // when no stream can still hold buffers from them.
    void TearDown() override {
        // Every stream the stack still holds, made by the test or by a passive open.
        if (stack_.mctx() != nullptr) {
            std::vector<tcp_stream*> streams;
            zazur_flow_for_each(mgr()->tcp_flow_table, CollectStream, &streams);
            for (tcp_stream* stream : streams) {
                stream->sndvar->on_connectq = 0;
                DestroyTCPStream(mgr(), stream);
            }
            // These pointers would refer to streams the loop above has just destroyed, so the list
            // is emptied before the base TearDown runs.
            streams_.clear();
            // Null when the test never called Listen. The listener leaves the flow table before
            // its queue is destroyed, so the table never refers to a listener whose queue is gone.
            if (listener_.acceptq != nullptr) {
                zazur_flow_remove_listener(mgr(), &listener_);
                DestroyStreamQueue(listener_.acceptq);
            }
        }
        TcpFixture::TearDown();
        stack_test::TestIo::SetRxPool(nullptr);
        seg_pool_.reset();
    }

    // A listener on the harness's address, port kListenPort, with an accept queue of `backlog`.
    void Listen(uint32_t backlog = 8) {
        // The listener is tied to its socket by both id and pointer, and address and port are in
        // network byte order. The assertions below return from Listen alone, so a calling test
        // continues after a failure here.
        listen_socket_ = MakeSocket(ZARE_EPOLLIN);
        listen_socket_->type = 3;
        listen_socket_->saddr.sin_addr.s_addr = tcp_test::LocalAddr();
        listen_socket_->saddr.sin_port = htons(kListenPort);
        listener_.sockid = listen_socket_->id;
        listener_.socket = listen_socket_;
        listener_.acceptq = CreateStreamQueue(backlog);
        ASSERT_NE(listener_.acceptq, nullptr);
        ASSERT_EQ(zazur_flow_insert_listener(mgr(), &listener_), 0);
    }

    // The key is seen from the stack: the peer is the remote side. Addresses are already in
    // network order, while the ports are converted here. Streams still in SYN_RCVD are found too,
    // and a null result is how the tests recognise a destroyed stream.
    tcp_stream* Lookup(const ScriptedPeer& peer, uint16_t local_port) {
        zazur_flow_key key{};
        key.raddr = peer.addr();
        key.laddr = tcp_test::LocalAddr();
        key.rport = htons(peer.port());
        key.lport = htons(local_port);
        return zazur_flow_lookup_establish(mgr(), &key);
    }

    // A passive open to ESTABLISHED; the stream, or null.
    tcp_stream* Accept(ScriptedPeer& peer) {
        // The stack picks its own initial sequence number, so the SYN|ACK has to be read before
        // the final ACK can be built. The finished stream stays in the accept queue, where it
        // takes up one place of the backlog until a test dequeues it.
        peer.Send(SYN, kPeerIss, 0, SynOptions());
        const std::vector<ParsedTcp> synack = peer.Pass(Tick());
        // A function that returns a value cannot use ASSERT, so the expectation is followed by an
        // explicit check that protects synack[0].
        EXPECT_EQ(synack.size(), 1u);
        if (synack.size() != 1) {
            return nullptr;
        }
        // Tick() advances the clock as an argument too. In a test's first Accept the SYN is
        // processed at 1010, the echoed timestamp is 1020 and the ACK is processed at 1030.
        peer.Send(ACK, kPeerIss + 1, synack[0].fields.seq + 1, TimestampOption(501, Tick()));
        EXPECT_TRUE(peer.Pass(Tick()).empty());
        tcp_stream* stream = Lookup(peer, kListenPort);
        EXPECT_NE(stream, nullptr);
        return stream;
    }

    // A stream of kActivePort in SYN_SENT with a socket, its SYN sent; the SYN's sequence.
    tcp_stream* Connect(ScriptedPeer& peer, stack_socket* socket, uint32_t* iss) {
        // The stream is put into SYN_SENT by hand instead of through the socket layer. Placing it
        // on the control list is what makes the next pass emit the SYN. The caller's iss is
        // written only if exactly one segment came out, so callers initialise it.
        tcp_stream* stream = CreateTCPStream(mgr(), socket, 0, tcp_test::LocalAddr(),
                                             htons(kActivePort), peer.addr(), htons(peer.port()));
        EXPECT_NE(stream, nullptr);
        if (stream == nullptr) {
            return nullptr;
        }
        // The SYN must leave on the harness's queue for the peer's pass to see it.
        stream->txq = stack_.queue();
        stream->state = TCP_ST_SYN_SENT;
        stream->sndvar->cwnd = zare_get_tcp_init_cwnd();
        AddtoControlList(mgr(), stream, clock_);
        const std::vector<ParsedTcp> syn = peer.Pass(Tick());
        EXPECT_EQ(syn.size(), 1u);
        if (syn.size() == 1) {
            EXPECT_EQ(syn[0].fields.flags, SYN);
            *iss = syn[0].fields.seq;
        }
        return stream;
    }

    // The application's close in the pass: the FIN follows what was written.
    void CloseByApplication(tcp_stream* stream) {
        // The FIN takes the sequence number after the last byte written. With nothing written that
        // equals snd_nxt, which the close tests rely on. Call this only in ESTABLISHED or
        // CLOSE_WAIT: a stream in another state would be forced into FIN_WAIT_1.
        stream->sndvar->fss = stream->sndvar->sndbuf->unsent_seq;
        stream->state = stream->state == TCP_ST_CLOSE_WAIT ? TCP_ST_LAST_ACK : TCP_ST_FIN_WAIT_1;
        AddtoControlList(mgr(), stream, clock_);
    }

    // Returns the value after the step, so consecutive passes run at strictly later times. Tests
    // read clock_ directly when they need the time of the last pass without moving it.
    uint32_t Tick() { return clock_ += 10; }

    uint32_t clock_ = 1000;
    // Lives from after the base SetUp until after the base TearDown, so it outlasts the streams
    // whose receive queues use it.
    std::unique_ptr<tcp_test::RcvSegPool> seg_pool_;
    stack_socket* listen_socket_ = nullptr;
    tcp_listener listener_{};
    tcp_test::EventRecorder events_;
};

TEST_F(TcpInput, PassiveOpenAnswersSynAndCompletesIntoTheAcceptQueue) {
    Listen();
    ScriptedPeer peer(&stack_, 9, kPeerPort, kListenPort);
    peer.Send(SYN, kPeerIss, 0, Join({SynOptions(), tcp_test::SackPermitOption()}));
    const std::vector<ParsedTcp> synack = peer.Pass(Tick());
    ASSERT_EQ(synack.size(), 1u);
    EXPECT_TRUE(synack[0].checksum_ok);
    EXPECT_EQ(synack[0].fields.flags, SYN | ACK);
    EXPECT_EQ(synack[0].fields.ack, kPeerIss + 1);
    // The window in a SYN|ACK is not scaled, so the full 14600 appears here.
    // ActiveOpenEstablishesOnSynAck shows the same window shifted by 7 once the handshake is done.
    EXPECT_EQ(synack[0].fields.window, 14600);
    tcp_stream* stream = Lookup(peer, kListenPort);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->state, TCP_ST_SYN_RCVD);
    EXPECT_EQ(stream->sndvar->wscale_peer, 7);
    EXPECT_EQ(stream->sack_permit, 1);
    EXPECT_EQ(stream->saw_timestamp, 1);
    EXPECT_EQ(stream->rcvvar->ts_recent, 500u);

    // Drops whatever was raised so far, so the single event expected below can come only from the
    // completing ACK.
    events_.TakeEvents();
    peer.Send(ACK, kPeerIss + 1, synack[0].fields.seq + 1, TimestampOption(501, clock_));
    EXPECT_TRUE(peer.Pass(Tick()).empty());
    EXPECT_EQ(stream->state, TCP_ST_ESTABLISHED);
    EXPECT_EQ(StreamDequeue(listener_.acceptq), stream);
    EXPECT_EQ(events_.TakeEvents(), std::vector<uint32_t>{ZARE_EPOLLIN});
    // One segment from the initial window plus one for the ACK of our SYN.
    EXPECT_EQ(stream->sndvar->cwnd, 2u * stream->sndvar->mss);
    EXPECT_EQ(stream->sndvar->snd_una, synack[0].fields.seq + 1);
}

TEST_F(TcpInput, FullAcceptQueueDeniesTheStreamWithReset) {
    // Nothing in this test dequeues, so the first stream fills the queue for good.
    Listen(1);
    ScriptedPeer first(&stack_, 9, kPeerPort, kListenPort);
    ASSERT_NE(Accept(first), nullptr);
    ScriptedPeer second(&stack_, 9, kPeerPort + 1, kListenPort);
    second.Send(SYN, kPeerIss, 0, SynOptions());
    const std::vector<ParsedTcp> synack = second.Pass(Tick());
    ASSERT_EQ(synack.size(), 1u);
    // The second SYN was still answered; the full queue is noticed when the handshake completes.
    // Accept cannot be used for this peer because it expects silence after the ACK.
    second.Send(ACK, kPeerIss + 1, synack[0].fields.seq + 1, TimestampOption(501, clock_));
    const std::vector<ParsedTcp> reset = second.Pass(Tick());
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].fields.flags, RST);
    EXPECT_EQ(Lookup(second, kListenPort), nullptr) << "destroyed once the RST is out";
}

TEST_F(TcpInput, ActiveOpenEstablishesOnSynAck) {
    ScriptedPeer peer(&stack_, 9, kPeerPort, kActivePort);
    stack_socket* socket = MakeSocket(ZARE_EPOLLOUT);
    uint32_t iss = 0;
    tcp_stream* stream = Connect(peer, socket, &iss);
    ASSERT_NE(stream, nullptr);
    events_.TakeEvents();
    peer.Send(SYN | ACK, kPeerIss, iss + 1, SynOptions());
    const std::vector<ParsedTcp> ack = peer.Pass(Tick());
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].fields.flags, ACK);
    EXPECT_EQ(ack[0].fields.seq, iss + 1);
    EXPECT_EQ(ack[0].fields.ack, kPeerIss + 1);
    // Scaling applies from this segment on: 14600 >> 7 is 114, the value in the header.
    EXPECT_EQ(ack[0].fields.window, 14600 >> 7);
    EXPECT_EQ(stream->state, TCP_ST_ESTABLISHED);
    EXPECT_EQ(stream->sndvar->cwnd, 2u * stream->sndvar->mss);
    EXPECT_EQ(stream->sndvar->ssthresh, 10u * stream->sndvar->mss);
    // An index of -1 means the stream is on no retransmission list: the SYN was acknowledged and
    // nothing else is outstanding.
    EXPECT_EQ(stream->on_rto_idx, -1);
    EXPECT_EQ(events_.TakeEvents(), std::vector<uint32_t>{ZARE_EPOLLOUT});

    // An unacceptable SYN|ACK (acknowledging nothing we sent) gets a RST and changes nothing.
    ScriptedPeer other(&stack_, 9, kPeerPort + 1, kActivePort);
    uint32_t other_iss = 0;
    tcp_stream* waiting = nullptr;
    {
        // This stream shares the local port with the established one and differs in the peer's
        // port. It is never put on the control list, so no SYN of its own goes out and the RST is
        // the one frame of the pass.
        waiting = CreateTCPStream(mgr(), nullptr, 0, tcp_test::LocalAddr(), htons(kActivePort),
                                  other.addr(), htons(other.port()));
        ASSERT_NE(waiting, nullptr);
        waiting->txq = stack_.queue();
        waiting->state = TCP_ST_SYN_SENT;
        other_iss = waiting->sndvar->iss;
        // Set as if the SYN had been sent, which makes iss + 1 the only acceptable
        // acknowledgement. The iss + 5000 used below lies far beyond it.
        waiting->snd_nxt = other_iss + 1;
    }
    other.Send(SYN | ACK, kPeerIss, other_iss + 5000, SynOptions());
    const std::vector<ParsedTcp> reset = other.Pass(Tick());
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].fields.flags, RST);
    // The RST takes its sequence from the acknowledgement it rejects, so that the sender can match
    // it to what it believes was sent.
    EXPECT_EQ(reset[0].fields.seq, other_iss + 5000);
    EXPECT_EQ(waiting->state, TCP_ST_SYN_SENT);
}

TEST_F(TcpInput, SimultaneousOpen) {
    ScriptedPeer peer(&stack_, 9, kPeerPort, kActivePort);
    stack_socket* socket = MakeSocket(ZARE_EPOLLOUT);
    uint32_t iss = 0;
    tcp_stream* stream = Connect(peer, socket, &iss);
    ASSERT_NE(stream, nullptr);
    peer.Send(SYN, kPeerIss, 0, SynOptions());
    std::vector<ParsedTcp> sent = peer.Pass(Tick());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fields.flags, SYN | ACK);
    // The SYN goes out again with its original number, now with an ACK added. A new number would
    // make it a different connection attempt to the peer.
    EXPECT_EQ(sent[0].fields.seq, iss);
    EXPECT_EQ(sent[0].fields.ack, kPeerIss + 1);
    EXPECT_EQ(stream->state, TCP_ST_SYN_RCVD);
    // The peer's SYN|ACK completes it; no more SYN|ACKs go out.
    peer.Send(SYN | ACK, kPeerIss, iss + 1, SynOptions());
    EXPECT_TRUE(peer.Pass(Tick()).empty());
    EXPECT_EQ(stream->state, TCP_ST_ESTABLISHED);
    EXPECT_EQ(stream->sndvar->snd_una, iss + 1);
    // The SYN was sent twice but counts once in sequence space.
    EXPECT_EQ(stream->snd_nxt, iss + 1);
    EXPECT_EQ(stream->rcv_nxt, kPeerIss + 1);
}

// The peer closes first: CLOSE_WAIT with the FIN acknowledged, then our FIN from LAST_ACK, and
// its acknowledgement ends the stream.
TEST_F(TcpInput, FinFromThePeerThenOurs) {
    Listen();
    ScriptedPeer peer(&stack_, 9, kPeerPort, kListenPort);
    tcp_stream* stream = Accept(peer);
    ASSERT_NE(stream, nullptr);
    const uint32_t our_seq = stream->snd_nxt;
    events_.TakeEvents();
    peer.Send(FIN | ACK, kPeerIss + 1, our_seq, TimestampOption(600, clock_));
    std::vector<ParsedTcp> sent = peer.Pass(Tick());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fields.flags, ACK);
    EXPECT_EQ(sent[0].fields.ack, kPeerIss + 2);
    EXPECT_EQ(stream->state, TCP_ST_CLOSE_WAIT);

    CloseByApplication(stream);
    sent = peer.Pass(Tick());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fields.flags, FIN | ACK);
    // No data was written, so our FIN has the sequence number that was next before the peer
    // closed.
    EXPECT_EQ(sent[0].fields.seq, our_seq);
    EXPECT_EQ(stream->state, TCP_ST_LAST_ACK);
    // Read before the last ACK so that the test checks the flow counter as well as the table.
    // After that pass the stream is destroyed and its pointer must not be used.
    const uint32_t flows = mgr()->flow_cnt;
    peer.Send(ACK, kPeerIss + 2, our_seq + 1, TimestampOption(601, clock_));
    EXPECT_TRUE(peer.Pass(Tick()).empty());
    EXPECT_EQ(Lookup(peer, kListenPort), nullptr);
    EXPECT_EQ(mgr()->flow_cnt, flows - 1);
}

// We close first: FIN_WAIT_1, FIN_WAIT_2 on the ACK of our FIN, TIME_WAIT on the peer's FIN; a
// repeated FIN is acknowledged again; the time-wait timer ends the stream.
TEST_F(TcpInput, FinFromUsToTimeWait) {
    Listen();
    ScriptedPeer peer(&stack_, 9, kPeerPort, kListenPort);
    tcp_stream* stream = Accept(peer);
    ASSERT_NE(stream, nullptr);
    const uint32_t fss = stream->snd_nxt;
    CloseByApplication(stream);
    std::vector<ParsedTcp> sent = peer.Pass(Tick());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fields.flags, FIN | ACK);
    EXPECT_EQ(sent[0].fields.seq, fss);

    peer.Send(ACK, kPeerIss + 1, fss + 1, TimestampOption(600, clock_));
    EXPECT_TRUE(peer.Pass(Tick()).empty());
    EXPECT_EQ(stream->state, TCP_ST_FIN_WAIT_2);
    EXPECT_EQ(stream->on_rto_idx, -1);

    // The first FIN arrives in FIN_WAIT_2 and moves the stream on; the second is the same segment
    // arriving in TIME_WAIT, as after a lost ACK.
    for (int round = 0; round < 2; ++round) {
        peer.Send(FIN | ACK, kPeerIss + 1, fss + 1, TimestampOption(601, clock_));
        sent = peer.Pass(Tick());
        ASSERT_EQ(sent.size(), 1u) << round;
        EXPECT_EQ(sent[0].fields.flags, ACK);
        EXPECT_EQ(sent[0].fields.ack, kPeerIss + 2);
        EXPECT_EQ(stream->state, TCP_ST_TIME_WAIT);
        EXPECT_EQ(stream->on_timewait_list, 1);
    }
    const uint32_t expire = stream->rcvvar->ts_tw_expire;
    // clock_ is the time of the second round, so the repeated FIN must have restarted the timer:
    // an expiry left from the first round would be 10 earlier.
    EXPECT_EQ(expire, clock_ + static_cast<uint32_t>(CONFIG.tcp_timewait));
    // Jumps straight past the expiry without moving clock_. The expiry was copied out earlier
    // because this pass destroys the stream.
    peer.Pass(expire + 1);
    EXPECT_EQ(Lookup(peer, kListenPort), nullptr);
}

// Both close at once: FIN_WAIT_1 takes the peer's FIN to CLOSING, the ACK of ours to TIME_WAIT.
TEST_F(TcpInput, SimultaneousCloseGoesThroughClosing) {
    Listen();
    ScriptedPeer peer(&stack_, 9, kPeerPort, kListenPort);
    tcp_stream* stream = Accept(peer);
    ASSERT_NE(stream, nullptr);
    const uint32_t fss = stream->snd_nxt;
    CloseByApplication(stream);
    ASSERT_EQ(peer.Pass(Tick()).size(), 1u);
    // The peer acknowledges fss and not fss + 1, so our FIN is still outstanding when its own FIN
    // arrives. That is what leads to CLOSING instead of TIME_WAIT.
    peer.Send(FIN | ACK, kPeerIss + 1, fss, TimestampOption(600, clock_));
    std::vector<ParsedTcp> sent = peer.Pass(Tick());
    EXPECT_EQ(stream->state, TCP_ST_CLOSING);
    // The number of segments is left open; what counts is that the last one covers the peer's FIN.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().fields.ack, kPeerIss + 2);
    peer.Send(ACK, kPeerIss + 2, fss + 1, TimestampOption(601, clock_));
    peer.Pass(Tick());
    EXPECT_EQ(stream->state, TCP_ST_TIME_WAIT);
    EXPECT_EQ(stream->on_timewait_list, 1);
}

// A RST in each state, in window.
TEST_F(TcpInput, ResetInEachState) {
    // When destroyed is true the last three members are not looked at, since there is no stream
    // left to read them from.
    struct Case {
        uint8_t state;
        uint8_t flags;
        bool destroyed;
        uint8_t after_state;
        uint8_t close_reason;
        uint32_t event;  // raised for the stream's socket, 0 for none
    };
    // ESTABLISHED and CLOSE_WAIT keep the stream, so its socket can still report the reset, while
    // the states after our own close drop it at once. In SYN_SENT a reset counts only if it
    // acknowledges our SYN, hence the two entries for that state.
    const Case cases[] = {
        {TCP_ST_ESTABLISHED, RST, false, TCP_ST_CLOSED, TCP_RESET, ZARE_EPOLLRDHUP},
        {TCP_ST_CLOSE_WAIT, RST, false, TCP_ST_CLOSED, TCP_RESET, ZARE_EPOLLRDHUP},
        {TCP_ST_FIN_WAIT_1, RST, true, 0, 0, 0},
        {TCP_ST_FIN_WAIT_2, RST, true, 0, 0, 0},
        {TCP_ST_CLOSING, RST, true, 0, 0, 0},
        {TCP_ST_LAST_ACK, RST, true, 0, 0, 0},
        {TCP_ST_TIME_WAIT, RST, true, 0, 0, 0},
        {TCP_ST_SYN_RCVD, RST | ACK, true, 0, 0, 0},
        {TCP_ST_SYN_SENT, RST | ACK, false, TCP_ST_CLOSE_WAIT, TCP_RESET, ZARE_EPOLLERR},
        {TCP_ST_SYN_SENT, RST, false, TCP_ST_SYN_SENT, TCP_NOT_CLOSED, 0},  // no ACK: dropped
    };
    uint16_t port = kActivePort;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << static_cast<int>(c.state) << " flags "
                                        << static_cast<int>(c.flags));
        // A fresh local port per case, from 30722 on, keeps each stream apart from those that
        // earlier cases left in the table.
        ScriptedPeer peer(&stack_, 9, kPeerPort, ++port);
        stack_socket* socket = MakeSocket(ZARE_EPOLLRDHUP | ZARE_EPOLLERR);
        tcp_stream* stream = CreateTCPStream(mgr(), socket, 0, tcp_test::LocalAddr(), htons(port),
                                             peer.addr(), htons(peer.port()));
        ASSERT_NE(stream, nullptr);
        stream->txq = stack_.queue();
        stream->state = c.state;
        // Sequence state as after a SYN exchange: the RST sent below starts exactly at rcv_nxt, so
        // it is in window, and its acknowledgement equals snd_nxt, which covers our SYN.
        stream->rcv_nxt = kPeerIss + 1;
        stream->rcvvar->irs = kPeerIss;
        stream->snd_nxt = stream->sndvar->iss + 1;
        if (c.state == TCP_ST_TIME_WAIT) {
            // A stream in TIME_WAIT is normally on this list, so setting the state alone would not
            // reproduce what the stack sees.
            AddtoTimewaitList(mgr(), stream, clock_);
        }
        events_.TakeEvents();
        peer.Send(c.flags, kPeerIss + 1, stream->snd_nxt);
        EXPECT_TRUE(peer.Pass(Tick()).empty());
        tcp_stream* found = Lookup(peer, port);
        if (c.destroyed) {
            EXPECT_EQ(found, nullptr);
            // The stream is gone, so the socket must not keep pointing at it. The rest of the loop
            // body reads the stream and is skipped for the same reason.
            socket->stream = nullptr;
            continue;
        }
        ASSERT_EQ(found, stream);
        EXPECT_EQ(stream->state, c.after_state);
        EXPECT_EQ(stream->close_reason, c.close_reason);
        const std::vector<uint32_t> raised = events_.TakeEvents();
        EXPECT_EQ(raised, c.event != 0 ? std::vector<uint32_t>{c.event} : std::vector<uint32_t>{});
    }
}

// Segments without a stream: a SYN to a closed port of the range gets RST|ACK acknowledging it,
// a pure ACK a RST with its acknowledgement as sequence, a RST nothing; a port outside the range
// without listener is the kernel's: nothing is answered, the segment is counted.
TEST_F(TcpInput, SegmentsWithoutStream) {
    struct Case {
        uint16_t port;
        uint8_t flags;
        size_t payload;
        bool answered;
        uint8_t reply_flags;
        uint32_t reply_seq;
        uint32_t reply_ack;
    };
    // The acknowledgement in a reply is the segment's sequence plus its length, where a SYN counts
    // as one: kPeerIss + 1 for the bare SYN, kPeerIss + 10 for ten bytes. If the segment has an
    // ACK, the reply takes its sequence from there and acknowledges nothing.
    const Case cases[] = {
        {30800, SYN, 0, true, RST | ACK, 0, kPeerIss + 1},
        {30800, ACK, 0, true, RST, 0x12345678, 0},
        {30800, PSH, 10, true, RST | ACK, 0, kPeerIss + 10},
        {30800, RST, 0, false, 0, 0, 0},
        {22, SYN, 0, false, 0, 0, 0},
        {22, ACK, 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port * 1000 + c.flags);
        ScriptedPeer peer(&stack_, 9, kPeerPort, c.port);
        // The counter runs on through the cases, so each one compares against the value from just
        // before its segment.
        const uint64_t filtered = mgr()->tstat.port_filtered;
        // The acknowledgement number is filled in even where the ACK flag is absent. The replies
        // to SYN and PSH have sequence 0, which shows that the field is ignored without the flag.
        peer.Send(c.flags, kPeerIss, 0x12345678, {}, Bytes(c.payload, 'x'));
        const std::vector<ParsedTcp> sent = peer.Pass(Tick());
        ASSERT_EQ(sent.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_TRUE(sent[0].checksum_ok);
            EXPECT_EQ(sent[0].fields.flags, c.reply_flags);
            EXPECT_EQ(sent[0].fields.seq, c.reply_seq);
            EXPECT_EQ(sent[0].fields.ack, c.reply_ack);
            EXPECT_EQ(sent[0].fields.window, 0);
        }
        EXPECT_EQ(mgr()->tstat.port_filtered, filtered + (c.port == 22 ? 1 : 0));
    }
}

// Malformed headers and bad checksums are counted and dropped before anything else.
TEST_F(TcpInput, MalformedSegmentsAreCountedAndDropped) {
    // A well-formed SYN to this port would be answered with RST|ACK, so silence here means the
    // segment was dropped before the stack looked for a stream or a listener.
    ScriptedPeer peer(&stack_, 9, kPeerPort, 30800);
    TcpFields fields;
    fields.sport = kPeerPort;
    fields.dport = 30800;
    fields.flags = SYN;
    Bytes good = Tcp(fields, peer.addr(), tcp_test::LocalAddr());
    Bytes bad_sum = good;
    // Bytes 16 and 17 of a TCP header hold the checksum; inverting one of them leaves everything
    // else valid.
    bad_sum[16] ^= 0xFF;
    Bytes short_offset = good;
    // The upper four bits give the header length in 32-bit words: 4 words are 16 bytes, below the
    // minimum of 20, and 15 words are 60.
    short_offset[12] = 0x40;  // 16 bytes
    Bytes long_offset = good;
    long_offset[12] = 0xF0;  // 60 bytes in a 20-byte segment
    const Bytes runt(good.begin(), good.begin() + 12);
    for (const Bytes& segment : {bad_sum, short_offset, long_offset, runt}) {
        peer.SendRaw(segment);
    }
    EXPECT_TRUE(peer.Pass(Tick()).empty());
    EXPECT_EQ(mgr()->tstat.invalid_tcp_cksum, 1u);
    // Changing the offset byte also spoils the checksum, yet these segments count as header
    // errors. The header length is therefore checked before the checksum, and each segment is
    // counted once.
    EXPECT_EQ(mgr()->tstat.invalid_tcp_hdr, 3u);
}

// PAWS on an established stream: a TSval before ts_recent (by the signed difference, across the
// wrap too) is dropped with an ACK, unless ts_recent was taken more than 24 days ago (wall clock,
// unsigned difference).
TEST_F(TcpInput, PawsDropsOldTimestamps) {
    Listen();
    ScriptedPeer peer(&stack_, 9, kPeerPort, kListenPort);
    tcp_stream* stream = Accept(peer);
    ASSERT_NE(stream, nullptr);
    tcp_recv_vars* rcvvar = stream->rcvvar;
    const uint32_t our_seq = stream->snd_nxt;
    struct Case {
        uint32_t ts_recent;
        uint32_t ts_val;
        uint32_t wall_age;
        bool dropped;
    };
    // From 5 to 0xFFFFFFF0 the signed difference is -21, so that value is older; the reverse is
    // +21 and newer. Equal timestamps pass. 24 days are 2073600000 ms: an age one above that lifts
    // the check, while 2000000000, about 23 days, does not.
    const Case cases[] = {
        {1000, 999, 0, true},           {1000, 1000, 0, false},
        {5, 0xFFFFFFF0u, 0, true},  // before 5 across the wrap
        {0xFFFFFFF0u, 5, 0, false},     {1000, 999, 2073600001u, false},
        {1000, 999, 2000000000u, true},
    };
    uint32_t seq = kPeerIss + 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ts_recent << " " << c.ts_val << " " << c.wall_age);
        rcvvar->ts_recent = c.ts_recent;
        // Both fields are set anew for each case, so a timestamp taken over from an accepted
        // segment does not affect the next one.
        rcvvar->ts_recent_wall = zare_wall_ms() - c.wall_age;
        const uint64_t dropped = stream->stats.paws_dropped;
        peer.Send(PSH | ACK, seq, our_seq, TimestampOption(c.ts_val, clock_), Pattern(10));
        const std::vector<ParsedTcp> sent = peer.Pass(Tick());
        // A dropped segment is answered with an ACK that repeats the old rcv_nxt, an accepted one
        // with an ACK for its ten bytes, so the count alone does not tell them apart.
        ASSERT_EQ(sent.size(), 1u) << "an ACK either way";
        EXPECT_EQ(stream->stats.paws_dropped, dropped + (c.dropped ? 1 : 0));
        if (!c.dropped) {
            // After a drop the next case sends from the same sequence number again, because the
            // stack has not advanced.
            seq += 10;
        }
        EXPECT_EQ(sent[0].fields.ack, seq);
        EXPECT_EQ(stream->rcv_nxt, seq);
    }
}

// The peer's options are bounded: a SYN without MSS, options of length 0 or 1, a scale of 15
// and a tiny MSS neither hang nor crash, and the stream can carry data afterwards.
TEST_F(TcpInput, MalformedOptionsAreBounded) {
    struct Case {
        const char* name;
        Bytes options;
        uint16_t mss;
        uint8_t wscale_peer;
        uint8_t wscale_mine;
        bool timestamp;
    };
    // Without a usable MSS the value is 536; 5 is raised to 88 and 9000 cut to 1460. A scale of 15
    // is limited to 14. Options read before a broken one are kept: "length 1" still yields scale
    // 3. After a length of 0 nothing more is used, so the timestamp behind it is not seen.
    const Case cases[] = {
        {"no options", {}, 536, 0, 0, false},
        {"length 0", {2, 0, 5, 0xB4, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, 536, 0, 0, false},
        {"length 1", Join({WscaleOption(3), {8, 1, 0, 0}}), 536, 3, 7, false},
        {"scale 15", Join({MssOption(1000), WscaleOption(15)}), 1000, 14, 7, false},
        {"mss 5", Join({MssOption(5), TimestampOption(7, 0)}), 88, 0, 0, true},
        {"mss larger than ours", MssOption(9000), 1460, 0, 0, false},
        {"wrong lengths", {2, 3, 1, 3, 4, 0, 0, 0}, 536, 0, 0, false},
        {"past the end", Join({WscaleOption(2), {8, 10, 0, 0}}), 536, 2, 7, false},
    };
    Listen();
    uint16_t port = kPeerPort;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is a new connection to the same listener, told apart by the peer's port.
        ScriptedPeer peer(&stack_, 9, ++port, kListenPort);
        peer.Send(SYN, kPeerIss, 0, c.options);
        const std::vector<ParsedTcp> synack = peer.Pass(Tick());
        ASSERT_EQ(synack.size(), 1u);
        tcp_stream* stream = Lookup(peer, kListenPort);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->sndvar->mss, c.mss);
        // 12 bytes below mss whether or not timestamps were agreed: 1460 gives 1448 and 88 gives
        // 76.
        EXPECT_EQ(stream->sndvar->eff_mss, c.mss - 12);
        EXPECT_EQ(stream->sndvar->wscale_peer, c.wscale_peer);
        // Our own scale is used only if the peer offered one; otherwise it must be 0, since
        // scaling works in both directions or not at all.
        EXPECT_EQ(stream->sndvar->wscale_mine, c.wscale_mine);
        EXPECT_EQ(stream->saw_timestamp, c.timestamp ? 1 : 0);
        peer.Send(ACK, kPeerIss + 1, synack[0].fields.seq + 1,
                  c.timestamp ? TimestampOption(8, clock_) : Bytes{}, {}, 100);
        peer.Pass(Tick());
        ASSERT_EQ(stream->state, TCP_ST_ESTABLISHED);
        // The 100 in the ACK is shifted by the peer's scale: 100 without scaling, 1638400 with a
        // scale of 14.
        EXPECT_EQ(stream->sndvar->peer_wnd, 100u << c.wscale_peer);
        // 3000 bytes go out in segments of eff_mss.
        stream->sndvar->peer_wnd = 1u << 20;
        // Both windows are opened wide so that 3000 bytes fit in a single pass. A peer window of
        // 100 would otherwise hold most of them back. With an eff_mss of 76 this takes at least 40
        // segments.
        stream->sndvar->cwnd = 1u << 20;
        const Bytes data = Pattern(3000);
        ASSERT_EQ(queue_snd_buf_merge_copy(stream->sndvar->sndbuf, data.data(), 3000, 0, 1,
                                           stream->sndvar->eff_mss),
                  3000u);
        AddtoSendList(mgr(), stream);
        size_t bytes = 0;
        for (const ParsedTcp& sent : peer.Pass(Tick())) {
            EXPECT_LE(sent.fields.payload.size(), stream->sndvar->eff_mss);
            bytes += sent.fields.payload.size();
        }
        EXPECT_EQ(bytes, 3000u);
        // Taking the stream out also keeps the queue empty between cases, so the next dequeue
        // returns that case's own stream.
        EXPECT_EQ(StreamDequeue(listener_.acceptq), stream);
    }
}

// Three duplicate ACKs without payload or window change rewind snd_nxt and resend from the hole
// with cwnd = ssthresh + 3 mss; the fourth adds one mss; an ACK beyond ends the recovery.
TEST_F(TcpInput, FastRetransmitAfterThreeDuplicateAcks) {
    Listen();
    ScriptedPeer peer(&stack_, 9, kPeerPort, kListenPort);
    tcp_stream* stream = Accept(peer);
    ASSERT_NE(stream, nullptr);
    tcp_send_vars* sndvar = stream->sndvar;
    // Wide enough for the 7240 bytes to go out at once as five segments of 1448, and a round
    // starting value for the ssthresh worked out below.
    sndvar->cwnd = 100000;
    sndvar->peer_wnd = 100000;
    const uint32_t first = stream->snd_nxt;
    const Bytes data = Pattern(5 * 1448);
    ASSERT_EQ(queue_snd_buf_merge_copy(sndvar->sndbuf, data.data(), 5 * 1448, 0, 1, 1448),
              5u * 1448);
    AddtoSendList(mgr(), stream);
    ASSERT_EQ(peer.Pass(Tick()).size(), 5u);
    // The first segment is lost: the peer acknowledges up to it four times.
    peer.Send(ACK, kPeerIss + 1, first, TimestampOption(600, clock_), {}, 800);
    // This ACK changes the window from the 100000 set above to 800 << 7, or 102400, so it is not a
    // duplicate. The three that follow repeat that window and do count.
    peer.Pass(Tick());
    for (int dup = 1; dup <= 3; ++dup) {
        // The timestamps rise from 601 to 603 so that none of the duplicates is rejected as old.
        // All three are handled in one pass.
        peer.Send(ACK, kPeerIss + 1, first, TimestampOption(600 + dup, clock_), {}, 800);
    }
    const uint64_t retransmits = mgr()->tstat.retransmits;
    std::vector<ParsedTcp> sent = peer.Pass(Tick());
    EXPECT_EQ(stream->stats.fast_retransmits, 1u);
    // More than the first segment may be resent in this pass, since snd_nxt went back to the hole,
    // so only a lower bound is checked. The next check requires the core's counter to have grown
    // by the same amount as the stream's.
    EXPECT_GE(stream->stats.retransmitted, 1u);
    EXPECT_EQ(mgr()->tstat.retransmits - retransmits, stream->stats.retransmitted);
    const uint32_t mss = sndvar->mss;
    // Half of the smaller window, but at least two segments: the minimum of 100000 and 102400,
    // halved, is 50000, well above 2920. With an mss of 1460, cwnd then becomes 54380, and 55840
    // after the next duplicate.
    const uint32_t ssthresh = std::max(std::min(100000u, 800u << 7) / 2, 2 * mss);
    EXPECT_EQ(sndvar->ssthresh, ssthresh);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].fields.seq, first) << "the hole goes again";
    EXPECT_EQ(Bytes(sent[0].fields.payload.begin(), sent[0].fields.payload.end()),
              Bytes(data.begin(), data.begin() + 1448));
    const uint32_t cwnd = sndvar->cwnd;
    EXPECT_EQ(cwnd, ssthresh + 3 * mss);
    peer.Send(ACK, kPeerIss + 1, first, TimestampOption(610, clock_), {}, 800);
    peer.Pass(Tick());
    EXPECT_EQ(sndvar->cwnd, cwnd + mss);
    // The peer held the rest: one ACK takes everything.
    peer.Send(ACK, kPeerIss + 1, first + 5 * 1448, TimestampOption(611, clock_), {}, 800);
    peer.Pass(Tick());
    EXPECT_EQ(sndvar->snd_una, first + 5 * 1448);
    // snd_nxt was moved back for the retransmission. Once this ACK covers the whole range, it must
    // be level with snd_una again, or data the peer already has would be sent once more.
    EXPECT_EQ(stream->snd_nxt, first + 5 * 1448);
    EXPECT_EQ(sndvar->sndbuf->rtxq_len, 0u);
    EXPECT_EQ(stream->on_rto_idx, -1);
}

// Payload in ESTABLISHED is queued, acknowledged and announced; in FIN_WAIT_2 it is acknowledged
// and discarded.
TEST_F(TcpInput, PayloadIsQueuedOrDiscardedAfterOurClose) {
    Listen();
    ScriptedPeer peer(&stack_, 9, kPeerPort, kListenPort);
    tcp_stream* stream = Accept(peer);
    ASSERT_NE(stream, nullptr);
    const uint32_t our_seq = stream->snd_nxt;
    events_.TakeEvents();
    const Bytes data = Pattern(700, 9);
    peer.Send(PSH | ACK, kPeerIss + 1, our_seq, TimestampOption(600, clock_), data);
    std::vector<ParsedTcp> sent = peer.Pass(Tick());
    ASSERT_EQ(sent.size(), 1u);
    // kPeerIss + 1 is the first payload byte, so 700 bytes bring the acknowledgement to kPeerIss +
    // 701.
    EXPECT_EQ(sent[0].fields.ack, kPeerIss + 701);
    zsock_rcv_queue* rbuf = stream->rcvvar->rcvbuf;
    ASSERT_NE(rbuf, nullptr);
    EXPECT_EQ(rbuf->merged_len, 700u);
    // Unread bytes reduce the window we offer, one for one, until the application takes them.
    EXPECT_EQ(stream->rcvvar->rcv_wnd, static_cast<uint32_t>(CONFIG.rcvbuf_size) - 700);
    Bytes read(700);
    // Reading empties the queue, so the zero lengths checked at the end show that the later
    // payload was never stored.
    EXPECT_EQ(dequeue_tcp_seg_copy(rbuf, read.data(), 700), 700);
    EXPECT_EQ(read, data);

    CloseByApplication(stream);
    // Sends the FIN, which takes sequence our_seq. The ACK of our_seq + 1 that follows is what
    // moves the stream to FIN_WAIT_2.
    peer.Pass(Tick());
    peer.Send(ACK, kPeerIss + 701, our_seq + 1, TimestampOption(601, clock_));
    peer.Pass(Tick());
    ASSERT_EQ(stream->state, TCP_ST_FIN_WAIT_2);
    peer.Send(PSH | ACK, kPeerIss + 701, our_seq + 1, TimestampOption(602, clock_), data);
    sent = peer.Pass(Tick());
    ASSERT_EQ(sent.size(), 1u);
    // 701 plus the 700 discarded bytes. They are acknowledged although nobody will read them;
    // otherwise the peer would keep retransmitting and its own FIN could not be taken in order.
    EXPECT_EQ(sent[0].fields.ack, kPeerIss + 1401);
    EXPECT_EQ(rbuf->merged_len, 0u);
    EXPECT_EQ(rbuf->total_len, 0u);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
