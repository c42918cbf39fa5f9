// TCP streams on one context of the test stack: creation and its initial values, refusals,
// destruction from every list, the 24-bit id counter, the event notifications and the dump; and
// the two kinds of stream queue.
#include <arpa/inet.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/config/config.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/flow/flow_table.h"
#include "tcpstack/mem/mp_pool.h"
#include "tcpstack/socket/epoll_event.h"
#include "tcpstack/tcp/ephemeral_port.h"
#include "tcpstack/tcp/stream_queue.h"
#include "tcpstack/tcp/tcp_sender.h"
#include "tcpstack/tcp/tcp_timers.h"
#include "tcpstack/tcp_test_util.h"

namespace zumet::vorn::tcpstack {
namespace {

using tcp_test::EventRecorder;
using tcp_test::TcpFixture;

using TcpStream = TcpFixture;

// The stream is created with a socket, so the link is checked from both ends. The flow table
// lookup uses a key built from the stream itself, so it proves that creation also inserted the
// stream under its own four-tuple.
TEST_F(TcpStream, StartsInListenWithTheInitialValuesOfItsPort) {
    stack_socket* socket = MakeSocket(ZARE_EPOLLIN);
    tcp_stream* stream = MakeStream(30800, 9, socket);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(StreamCore(stream), static_cast<unsigned>(stack_.cpu()));
    EXPECT_EQ(stream->state, TCP_ST_LISTEN);
    EXPECT_STREQ(TCPStateToString(stream), "TCP_ST_LISTEN");
    EXPECT_EQ(stream->socket, socket);
    EXPECT_EQ(socket->stream, stream);
    EXPECT_EQ(stream->on_hash_table, 1);
    // The stream is in the flow table from the start, while -1 in on_rto_idx and txq stands for no
    // place on the retransmission wheel and no transmit queue yet.
    EXPECT_EQ(stream->on_rto_idx, -1);
    EXPECT_EQ(stream->txq, -1);
    EXPECT_EQ(mgr()->flow_cnt, 1u);
    const zazur_flow_key key = zazur_flow_key_of(stream);
    EXPECT_EQ(zazur_flow_lookup_establish(mgr(), &key), stream);

    const tcp_send_vars* sndvar = stream->sndvar;
    // 1460 is the mtu of 1500 less 20 bytes of IPv4 header and 20 bytes of TCP header. eff_mss is
    // 12 bytes lower again, and without offload tso_seg_size equals it.
    EXPECT_EQ(sndvar->mss, 1460);  // configured mtu 1500
    EXPECT_EQ(sndvar->eff_mss, 1448);
    EXPECT_EQ(sndvar->wscale_mine, 7);
    EXPECT_EQ(sndvar->wscale_peer, 0);
    EXPECT_EQ(sndvar->nif_out, stack_.port_id());
    EXPECT_EQ(sndvar->tso_on, 0);
    EXPECT_EQ(sndvar->tso_seg_size, 1448);
    // Both ends of the send window sit on the initial sequence number: nothing is sent and nothing
    // waits for an acknowledgement. The checks compare with iss, so they hold whatever number was
    // chosen.
    EXPECT_EQ(stream->snd_nxt, sndvar->iss);
    EXPECT_EQ(sndvar->snd_una, sndvar->iss);
    EXPECT_EQ(sndvar->snd_wnd, static_cast<uint32_t>(CONFIG.sndbuf_size));
    EXPECT_EQ(sndvar->rto, 1000u);
    EXPECT_EQ(sndvar->cwnd, 0u);
    // The initial receive window is ten times the mss: 10 * 1460 = 14600.
    EXPECT_EQ(stream->rcvvar->rcv_wnd, 14600u);
    EXPECT_EQ(stream->rcvvar->irs, 0u);
    // With irs at 0 this is irs - 1 in 32-bit arithmetic, which wraps to the largest value.
    EXPECT_EQ(stream->rcvvar->snd_wl1, UINT32_MAX);
    // Creation attaches no receive buffer, so code that reads rcvbuf on a new stream has to expect
    // null.
    EXPECT_EQ(stream->rcvvar->rcvbuf, nullptr);
}

// Each stream takes its sizes from the settings in force when it is made, so changing CONFIG or
// the port flags between the calls is enough. For the jumbo stream, 9000 - 40 gives 8960.
TEST_F(TcpStream, MssFollowsTheMtuAndSegmentSizeTheOffload) {
    CONFIG.mtu = 9000;
    tcp_stream* jumbo = MakeStream(30801);
    ASSERT_NE(jumbo, nullptr);
    EXPECT_EQ(jumbo->sndvar->mss, 8960);
    // An mtu of 0 counts as not set and gives the same mss as 1500.
    CONFIG.mtu = 0;
    tcp_stream* unset = MakeStream(30802);
    ASSERT_NE(unset, nullptr);
    EXPECT_EQ(unset->sndvar->mss, 1460);

    zare_port_of(stack_.port_id())->flags |= ZARE_PORT_TSO;
    tcp_stream* offloaded = MakeStream(30803);
    // The flag is cleared before the assertion, because a failed ASSERT leaves the test at once
    // and would keep offload on for the port. The checks below run with the flag already off, so
    // they also show that the stream holds its own setting.
    zare_port_of(stack_.port_id())->flags &= static_cast<uint16_t>(~ZARE_PORT_TSO);
    ASSERT_NE(offloaded, nullptr);
    EXPECT_EQ(offloaded->sndvar->tso_on, 1);
    EXPECT_EQ(offloaded->sndvar->tso_seg_size, 65407);
}

// A four-tuple already present and an empty pool are refused with their lines, and nothing taken
// stays taken.
TEST_F(TcpStream, RefusalsGiveEverythingBack) {
    ASSERT_NE(MakeStream(30810), nullptr);
    // The counts are taken with the first stream alive, so they are what each refusal has to
    // return to. That stream stays for the whole test, which is why flow_cnt remains 1.
    const int free_streams = MPGetFreeChunks(mgr()->flow_pool);
    const int free_rv = MPGetFreeChunks(mgr()->rv_pool);
    const int free_sv = MPGetFreeChunks(mgr()->sv_pool);
    eal_test::LogCapture log;
    EXPECT_EQ(MakeStream(30810), nullptr);
    EXPECT_EQ(log.Count("Failed to insert the stream into hash table.\n"), 1);
    EXPECT_EQ(MPGetFreeChunks(mgr()->flow_pool), free_streams);
    EXPECT_EQ(MPGetFreeChunks(mgr()->rv_pool), free_rv);
    EXPECT_EQ(MPGetFreeChunks(mgr()->sv_pool), free_sv);
    EXPECT_EQ(mgr()->flow_cnt, 1u);

    // Draining the send-variable pool makes creation fail on that record alone. The stream and
    // receive-variable pools still have chunks, and their counts must come out unchanged.
    std::vector<void*> taken;
    while (void* chunk = MPAllocateChunk(mgr()->sv_pool)) {
        taken.push_back(chunk);
    }
    EXPECT_EQ(MakeStream(30811), nullptr);
    EXPECT_EQ(MPGetFreeChunks(mgr()->flow_pool), free_streams);
    EXPECT_EQ(MPGetFreeChunks(mgr()->rv_pool), free_rv);
    // The chunks go back before the next case, so that the stream pool is then the single cause of
    // the refusal.
    for (void* chunk : taken) {
        MPFreeChunk(mgr()->sv_pool, chunk);
    }
    // Without this the chunks already returned to sv_pool would be freed a second time below, and
    // into flow_pool.
    taken.clear();
    while (void* chunk = MPAllocateChunk(mgr()->flow_pool)) {
        taken.push_back(chunk);
    }
    EXPECT_EQ(MakeStream(30812), nullptr);
    // The capture covers both exhausted pools, so a count of 1 shows that the line belongs to the
    // empty stream pool and not to the empty send-variable pool. The "concurrent: 1" in it is the
    // first stream.
    EXPECT_EQ(log.Count("Cannot allocate memory for the stream. CONFIG.max_concurrency: 1024, "
                        "concurrent: 1\n"),
              1);
    for (void* chunk : taken) {
        MPFreeChunk(mgr()->flow_pool, chunk);
    }
}

// Destruction takes the stream off the sender's lists, the wheel, the time-wait and time-out
// lists and the flow table, gives its records back and returns its ephemeral port.
TEST_F(TcpStream, DestroyLeavesNothingBehind) {
    const int free_streams = MPGetFreeChunks(mgr()->flow_pool);
    uint16_t port = 0;
    // The port is drawn from the context's own ephemeral pool, so that its return can be seen in
    // num_ephemeral_used going from 1 back to 0.
    ASSERT_EQ(get_ephemeral_dport(mgr(), &port), 0);
    ASSERT_EQ(mgr()->lport->num_ephemeral_used, 1);

    tcp_stream* bound = MakeStream(port);
    tcp_stream* waiting = MakeStream(30821);
    ASSERT_NE(bound, nullptr);
    ASSERT_NE(waiting, nullptr);
    // The test sets by hand the mark that goes with the drawn port. The other stream uses a fixed
    // port and stays unmarked.
    bound->is_bound_addr = 1;
    AddtoControlList(mgr(), bound, 0);
    AddtoSendList(mgr(), bound);
    // The expiry is set before the stream goes on the wheel, so that it is filed with a definite
    // time.
    bound->sndvar->ts_rto = 500;
    AddtoRTOList(mgr(), bound);
    AddtoTimeoutList(mgr(), bound);
    AddtoTimewaitList(mgr(), waiting, 0);
    // The sender and the flow key are fetched while the stream is alive. After Destroy its record
    // is back in the pool and must not be read.
    zare_sender* sender = GetSender(mgr(), bound);

    const zazur_flow_key key = zazur_flow_key_of(bound);
    Destroy(bound);
    Destroy(waiting);
    EXPECT_EQ(sender->control_list.count, 0u);
    EXPECT_EQ(sender->send_list.count, 0u);
    EXPECT_EQ(mgr()->rto_list_cnt, 0u);
    EXPECT_EQ(mgr()->timewait_list.count, 0u);
    EXPECT_EQ(mgr()->timeout_list.count, 0u);
    EXPECT_EQ(zazur_flow_lookup_establish(mgr(), &key), nullptr);
    EXPECT_EQ(mgr()->flow_cnt, 0u);
    EXPECT_EQ(MPGetFreeChunks(mgr()->flow_pool), free_streams);
    EXPECT_EQ(mgr()->lport->num_ephemeral_used, 0);
}

TEST_F(TcpStream, DestroyOnTheConnectQueueIsDelayed) {
    tcp_stream* stream = MakeStream(30830);
    ASSERT_NE(stream, nullptr);
    stream->sndvar->on_connectq = 1;
    eal_test::LogCapture log;
    // On the connect queue the call just sets delayed_free. The stream stays in the flow table and
    // is still counted, so the queue does not hold a pointer to a freed record.
    DestroyTCPStream(mgr(), stream);
    EXPECT_EQ(stream->delayed_free, 1);
    EXPECT_EQ(stream->on_hash_table, 1);
    EXPECT_EQ(mgr()->flow_cnt, 1u);
    EXPECT_EQ(log.Count("delay free tcp stream"), 1);
    stream->sndvar->on_connectq = 0;  // the pass takes it off the queue
    // With on_connectq cleared, a second destruction goes through, and flow_cnt drops to 0.
    Destroy(stream);
    EXPECT_EQ(mgr()->flow_cnt, 0u);
}

// The counter behind the id keeps to 24 bits, so the core in the top 8 stays intact.
TEST_F(TcpStream, IdCounterWrapsWithin24Bits) {
    // The counter starts at the largest 24-bit value. The first stream takes 0xFFFFFF and the next
    // must get 0: a carry to 0x1000000 would reach the core bits and, on core 0, read as core 1.
    mgr()->stream_counter = 0xFFFFFF;
    tcp_stream* last = MakeStream(30840);
    tcp_stream* wrapped = MakeStream(30841);
    ASSERT_NE(last, nullptr);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(StreamSeq(last), 0xFFFFFFu);
    EXPECT_EQ(StreamSeq(wrapped), 0u);
    EXPECT_EQ(StreamCore(wrapped), static_cast<unsigned>(stack_.cpu()));
}

TEST_F(TcpStream, StateAndCloseReasonTexts) {
    // The position in the list is the numeric value of the state, so the order must follow the
    // state constants, and the texts are compared letter for letter.
    const std::vector<std::string> states = {
        "TCP_ST_CLOSED",      "TCP_ST_LISTEN",     "TCP_ST_SYN_SENT",   "TCP_ST_SYN_RCVD",
        "TCP_ST_ESTABILSHED", "TCP_ST_FIN_WAIT_1", "TCP_ST_FIN_WAIT_2", "TCP_ST_CLOSE_WAIT",
        "TCP_ST_CLOSING",     "TCP_ST_LAST_ACK",   "TCP_ST_TIME_WAIT",
    };
    tcp_stream stream{};
    for (size_t i = 0; i < states.size(); ++i) {
        stream.state = static_cast<uint8_t>(i);
        EXPECT_EQ(TCPStateToString(&stream), states[i]);
    }
    const std::vector<std::string> reasons = {"NOT_CLOSED", "CLOSE",     "CLOSED",
                                              "CONN_FAIL",  "CONN_LOST", "RESET",
                                              "NO_MEM",     "DENIED",    "TIMEDOUT"};
    // Here too the index is the code passed in, from 0 for NOT_CLOSED to 8 for TIMEDOUT.
    for (size_t i = 0; i < reasons.size(); ++i) {
        EXPECT_EQ(TCPCloseReasonToString(static_cast<uint8_t>(i)), reasons[i]);
    }
}

// One row of the event table: the notification to call, the events the socket asks for in mask,
// and the events expected at the sink, with an empty list when nothing may be raised.
struct EventCase {
    const char* name;
    void (*raise)(zare_manager*, tcp_stream*);
    uint32_t mask;
    std::vector<uint32_t> raised;
};

// Each notification raises its event when the socket asked for it; close falls back from RDHUP to
// HUP to IN. The sink gets the socket's polling instance and the stack-side queue.
TEST_F(TcpStream, EventsReachTheSinkAsTheSocketAsked) {
    // The close rows remove one event at a time from the mask, so each shows the next choice; the
    // first has all three and still raises just RDHUP. Errors have no such fallback: a socket that
    // asks for IN alone gets nothing.
    const std::vector<EventCase> cases = {
        {"read", RaiseReadEvent, ZARE_EPOLLIN, {ZARE_EPOLLIN}},
        {"read unwanted", RaiseReadEvent, ZARE_EPOLLOUT, {}},
        {"write", RaiseWriteEvent, ZARE_EPOLLOUT | ZARE_EPOLLIN, {ZARE_EPOLLOUT}},
        {"close rdhup",
         RaiseCloseEvent,
         ZARE_EPOLLRDHUP | ZARE_EPOLLHUP | ZARE_EPOLLIN,
         {ZARE_EPOLLRDHUP}},
        {"close hup", RaiseCloseEvent, ZARE_EPOLLHUP | ZARE_EPOLLIN, {ZARE_EPOLLHUP}},
        {"close in only", RaiseCloseEvent, ZARE_EPOLLIN, {ZARE_EPOLLIN}},
        {"close none", RaiseCloseEvent, ZARE_EPOLLOUT, {}},
        {"error", RaiseErrorEvent, ZARE_EPOLLERR | ZARE_EPOLLIN, {ZARE_EPOLLERR}},
        {"error unwanted", RaiseErrorEvent, ZARE_EPOLLIN, {}},
    };
    EventRecorder recorder;
    // Every case takes a new port, because the streams of earlier cases still exist and a repeated
    // four-tuple would be refused.
    uint16_t port = 30850;
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        stack_socket* socket = MakeSocket(c.mask);
        tcp_stream* stream = MakeStream(port++, 9, socket);
        ASSERT_NE(stream, nullptr);
        c.raise(mgr(), stream);
        // The number is checked first, since the loop below checks nothing when no event was
        // recorded.
        EXPECT_EQ(recorder.events().size(), c.raised.size());
        for (const tcp_test::RaisedEvent& raised : recorder.events()) {
            EXPECT_EQ(raised.ep_id, 7);
            EXPECT_EQ(raised.queue_kind, ZARE_EVENT_QUEUE_STACK);
            EXPECT_EQ(raised.socket, socket);
        }
        // TakeEvents comes last because it empties the recorder, which the next case needs to
        // start from zero.
        EXPECT_EQ(recorder.TakeEvents(), c.raised);
    }

    // A stream without a socket has nobody to notify: all four calls must return quietly and not
    // follow the null pointer.
    tcp_stream* lone = MakeStream(port++);
    ASSERT_NE(lone, nullptr);
    for (auto raise : {RaiseReadEvent, RaiseWriteEvent, RaiseCloseEvent, RaiseErrorEvent}) {
        raise(mgr(), lone);
    }
    EXPECT_TRUE(recorder.TakeEvents().empty());
}

TEST_F(TcpStream, DumpPrintsEverySection) {
    tcp_stream* stream = MakeStream(30870, 9, MakeSocket(ZARE_EPOLLIN | ZARE_EPOLLET));
    ASSERT_NE(stream, nullptr);
    eal_test::LogCapture log;
    DumpStream(mgr(), stream);
    // The core and sequence parts of the id are read from the stream, so the expected line does
    // not depend on which core runs the test.
    EXPECT_EQ(log.Count("========== Stream " + std::to_string(StreamCore(stream)) + ":" +
                        std::to_string(StreamSeq(stream)) +
                        ": 198.18.1.2(30870) -> 198.18.1.9(80) ==========\n"),
              1);
    // The mask is IN (1) plus the edge-trigger bit (2147483648), printed unsigned. The ET field
    // shows the masked bit itself and not 1.
    EXPECT_EQ(log.Count("epoll: 2147483649 (IN: 1, OUT: 0, ERR: 0, RDHUP: 0, ET: 2147483648)"), 1);
    EXPECT_EQ(log.Count("on_hash_table: 1, on_control_list: 0 (wait: 0),"), 1);
    EXPECT_EQ(log.Count("on_rto_idx: -1,"), 1);
    EXPECT_EQ(log.Count("========== Send variables ==========\n"), 1);
    EXPECT_EQ(log.Count("ip_id: 0, mss: 1460, eff_mss: 1448, wscale (me, peer): (7, 0), "
                        "nif_out: 0\n"),
              1);
    EXPECT_EQ(log.Count("========== Receive variables ==========\n"), 1);
    EXPECT_EQ(log.Count("Receive buffer: (null)\n"), 1);
    EXPECT_EQ(log.Count("srtt: 0, mdev: 0, mdev_max: 0, rttvar: 0, rtt_seq: 0\n"), 1);

    // The second dump covers the branch without a socket. The log holds both dumps, so the count
    // of 1 also shows that the first did not print this line.
    stream->socket = nullptr;
    DumpStream(mgr(), stream);
    EXPECT_EQ(log.Count("Socket: (null)\n"), 1);
}

TEST(TcpStreamQueue, RingKeepsOrderAndRefusesBeyondCapacity) {
    ASSERT_TRUE(eal_test::EnsureEal());
    constexpr uint32_t kCapacity = 5;
    stream_queue* queue = CreateStreamQueue(kCapacity);
    ASSERT_NE(queue, nullptr);
    // One stream more than the queue holds, for the enqueue that must be refused. The queue passes
    // pointers, and the test compares addresses alone.
    std::vector<tcp_stream> streams(kCapacity + 1);
    eal_test::LogCapture log;
    // Several rounds, so the indices wrap.
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(StreamQueueIsEmpty(queue));
        EXPECT_EQ(StreamDequeue(queue), nullptr);
        for (uint32_t i = 0; i < kCapacity; ++i) {
            EXPECT_EQ(StreamEnqueue(queue, &streams[i]), 0);
        }
        // The sixth stream is refused while five are queued. The dequeues that follow show that
        // the refusal neither replaced nor moved an entry.
        EXPECT_EQ(StreamEnqueue(queue, &streams[kCapacity]), -1);
        EXPECT_FALSE(StreamQueueIsEmpty(queue));
        for (uint32_t i = 0; i < kCapacity; ++i) {
            EXPECT_EQ(StreamDequeue(queue), &streams[i]);
        }
    }
    EXPECT_EQ(log.Count("Exceed capacity of stream queue!\n"), 3);
    DestroyStreamQueue(queue);
    // A capacity of zero yields no queue.
    EXPECT_EQ(CreateStreamQueue(0), nullptr);
}

// One producer thread and one consumer thread: every stream arrives once, in order.
TEST(TcpStreamQueue, RingHandsOverBetweenTwoThreads) {
    ASSERT_TRUE(eal_test::EnsureEal());
    // Far more handovers than the 64 places, so the indices wrap many times while both threads
    // run.
    constexpr size_t kStreams = 200000;
    stream_queue* queue = CreateStreamQueue(64);
    ASSERT_NE(queue, nullptr);
    // Sixteen streams are reused in turn, so the same pointer can be in the ring several times at
    // once. The position tells which one is due: handover 17, counted from 0, must be streams[1].
    std::vector<tcp_stream> streams(16);
    eal_test::LogCapture quiet;  // refusals of a full ring are expected here
    std::thread producer([&] {
        for (size_t i = 0; i < kStreams; ++i) {
            // A refused stream is offered again until it is taken, so a full ring delays the
            // producer but does not drop or reorder anything.
            while (StreamEnqueue(queue, &streams[i % streams.size()]) != 0) {
                std::this_thread::yield();
            }
        }
    });
    size_t received = 0;
    size_t out_of_order = 0;
    while (received < kStreams) {
        tcp_stream* stream = StreamDequeue(queue);
        // Null means that the ring is empty for the moment, not that the producer has finished;
        // the loop ends by count.
        if (stream == nullptr) {
            std::this_thread::yield();
            continue;
        }
        // Mismatches are counted and checked once after the loop, which avoids a test failure per
        // stream.
        out_of_order += stream != &streams[received % streams.size()] ? 1 : 0;
        ++received;
    }
    // The producer holds references to the queue and the streams, so it must have ended before the
    // queue is destroyed.
    producer.join();
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_TRUE(StreamQueueIsEmpty(queue));
    DestroyStreamQueue(queue);
}

TEST(TcpStreamQueue, InternalQueueKeepsOrderAndRefusesBeyondCapacity) {
    ASSERT_TRUE(eal_test::EnsureEal());
    constexpr int kCapacity = 4;
    stream_queue_int* queue = CreateInternalStreamQueue(kCapacity);
    ASSERT_NE(queue, nullptr);
    std::vector<tcp_stream> streams(kCapacity + 1);
    eal_test::LogCapture log;
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(StreamInternalDequeue(queue), nullptr);
        for (int i = 0; i < kCapacity; ++i) {
            EXPECT_EQ(StreamInternalEnqueue(queue, &streams[i]), 0);
        }
        EXPECT_EQ(StreamInternalEnqueue(queue, &streams[kCapacity]), -1);
        // Taking one stream out frees exactly one place. The stream refused before now fits and
        // goes to the tail, so the rest leave as 1, 2, 3, 4. Each round thus passes five streams
        // through four places.
        EXPECT_EQ(StreamInternalDequeue(queue), &streams[0]);
        EXPECT_EQ(StreamInternalEnqueue(queue, &streams[kCapacity]), 0);
        for (int i = 1; i <= kCapacity; ++i) {
            EXPECT_EQ(StreamInternalDequeue(queue), &streams[i]);
        }
    }
    // One overflow per round gives three lines, each with the queue full at 4 of 4.
    EXPECT_EQ(log.Count("[WARNING] Queue overflow. Set larger queue size! count: 4, size: 4\n"), 3);
    DestroyInternalStreamQueue(queue);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
