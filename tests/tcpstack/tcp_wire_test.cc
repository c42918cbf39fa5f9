// Two stack contexts of one process joined by a lossy wire (tcp_wire.h): a connection between
// them carries 64 MiB each way intact through 2% loss, reordering and duplicates, recovering by
// fast retransmit and time-outs; a receiver that stops reading closes the window and the sender
// probes it after 500 ms; after both close, every pool is back at its baseline. The test plays
// the socket layer on both sides: it writes by copying writes while the send queue has room, and
// reads everything in order each pass, announcing the reopened window.
#include <rte_mbuf.h>
#include <rte_mempool.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/crc32c.h"
#include "tcpstack/config/config.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/flow/flow_table.h"
#include "tcpstack/io/dpdk_ports.h"
#include "tcpstack/mem/kwbuf_mempool.h"
#include "tcpstack/socket/stack_socket.h"
#include "tcpstack/tcp/stream_queue.h"
#include "tcpstack/tcp/tcp_in.h"
#include "tcpstack/tcp/tcp_out.h"
#include "tcpstack/tcp/tcp_rcv_queue.h"
#include "tcpstack/tcp/tcp_snd_queue.h"
#include "tcpstack/tcp_test_util.h"
#include "tcpstack/tcp_wire.h"

namespace zumet::vorn::tcpstack {
namespace {

using tcp_test::TcpWire;
using tcp_test::WireKnobs;

// The index is the side number used throughout: side 0 is the harness's own context, side 1 the
// one the wire creates, so a side's buffer pools are found under kCpus[side].
constexpr int kCpus[2] = {1, 2};
constexpr uint16_t kServerPort = 30730;
constexpr uint16_t kClientPort = 30731;
// Also the size of buffer_, through which both writes and reads go, so neither may move more than
// this at once.
constexpr uint32_t kChunk = 64 * 1024;

// The byte at `offset` of the stream side `side` sends.
uint8_t StreamByte(int side, uint64_t offset) {
    // A pure function of side and offset, so the writer can rebuild any byte without keeping the
    // stream. The low byte of offset * 131 repeats every 256 bytes; the shifted term changes it
    // every 8 KiB, so that a block delivered at the wrong place shows in the CRC. On side 1,
    // offset 0 gives 7 and offset 8192 gives 8.
    return static_cast<uint8_t>((offset * 131 + (offset >> 13) + static_cast<uint64_t>(side) * 7));
}

// Only gathers the streams: TearDown destroys them after the walk, not while the flow table is
// being iterated.
void CollectStream(void* value, void* arg) {
    static_cast<std::vector<tcp_stream*>*>(arg)->push_back(static_cast<tcp_stream*>(value));
}

// One end of the connection as the application sees it.
struct Endpoint {
    tcp_stream* stream = nullptr;
    uint64_t to_send = 0;
    // Bytes the send queue took so far, and therefore the stream offset of the next byte to build.
    uint64_t written = 0;
    uint64_t received = 0;
    // Running CRC over the bytes the send queue took. The other end's crc_in must equal it once
    // everything written has been read, which checks order as well as content.
    uint32_t crc_out = 0;
    uint32_t crc_in = 0;
    // False leaves arriving data in the receive queue, which is how a test closes the window.
    bool reading = true;
};

class TcpWireTest : public ::testing::Test {
  protected:
    // The receive pool is checked before anything starts, because without kwbuf memory a stream
    // could not queue any payload.
    void SetUp() override {
        ASSERT_NE(tcp_test::WireRxPool(), nullptr) << "kwbuf did not start";
        stack_test::HarnessOptions options;
        options.cpus = {kCpus[0], kCpus[1]};
        options.arp_conf = tcp_test::WireArpConf();
        options.zazur_extra = "sndbuf = 262144;\n  rcvbuf = 262144;\n  tcp_timewait = 1;";
        ASSERT_TRUE(stack_.Start(options));
        stack_test::TestIo::SetRxPool(tcp_test::WireRxPool());
        for (int cpu : kCpus) {
            seg_pools_.push_back(std::make_unique<tcp_test::RcvSegPool>(cpu));
        }
        wire_ = std::make_unique<TcpWire>(&stack_, kCpus[1], WireKnobs{});
        ASSERT_TRUE(wire_->ok());
        // Connect reads this value back for side 0's stream; the transfer test then expects a
        // window of two segments after the handshake.
        zare_set_tcp_init_cwnd(1);
        for (int side = 0; side < 2; ++side) {
            const int cpu = kCpus[side];
            // The order of the pools is fixed here, and InUse reports in the same order, so two
            // snapshots compare element by element.
            for (rte_mempool* pool : {pktmbuf_tx_data_pool[cpu], pktmbuf_tx_payload_pool[cpu],
                                      pktmbuf_tx_snd_seg_pool[cpu], pktmbuf_rx_rcv_seg_pool[cpu]}) {
                pools_.push_back(pool);
            }
        }
        // Both sides receive from this one pool, so it is added once, outside the loop.
        pools_.push_back(tcp_test::WireRxPool());
    }

    // Also runs after a SetUp that failed half-way, hence the tests for a missing wire. Streams
    // and session resources are released on their own side's core while both contexts still exist.
    void TearDown() override {
        for (int side = 0; side < 2 && wire_ != nullptr && wire_->ok(); ++side) {
            wire_->OnCore(side, [&] {
                std::vector<tcp_stream*> streams;
                zazur_flow_for_each(wire_->mgr(side)->tcp_flow_table, CollectStream, &streams);
                for (tcp_stream* stream : streams) {
                    DestroyTCPStream(wire_->mgr(side), stream);
                }
                tcp_free_session_resource(wire_->mgr(side));
            });
        }
        // The accept queue doubles as the mark that Connect ran, which it does only on a working
        // wire.
        if (listener_.acceptq != nullptr) {
            wire_->OnCore(1, [&] { zazur_flow_remove_listener(wire_->mgr(1), &listener_); });
            DestroyStreamQueue(listener_.acceptq);
        }
        // The wire holds a pointer to the harness, so it goes before the stack stops.
        wire_.reset();
        stack_.Stop();
        stack_test::TestIo::SetRxPool(nullptr);
        seg_pools_.clear();
    }

    std::vector<unsigned> InUse() const {
        std::vector<unsigned> counts;
        for (rte_mempool* pool : pools_) {
            // Objects resting in a per-lcore mempool cache count as available, so caching alone
            // does not disturb the comparison with a baseline.
            counts.push_back(rte_mempool_in_use_count(pool));
        }
        return counts;
    }

    // Side 1 listens, side 0 connects; both ends established within `passes`.
    bool Connect(int passes) {
        server_socket_.type = 3;
        server_socket_.saddr.sin_addr.s_addr = tcp_test::LocalAddr();
        server_socket_.saddr.sin_port = htons(kServerPort);
        server_socket_.ep_id = -1;
        listener_.socket = &server_socket_;
        listener_.acceptq = CreateStreamQueue(4);
        int inserted = -1;
        wire_->OnCore(1, [&] { inserted = zazur_flow_insert_listener(wire_->mgr(1), &listener_); });
        if (inserted != 0) {
            return false;
        }
        client_socket_.type = 1;
        client_socket_.ep_id = -1;
        // The socket layer's connect, done by hand. Nothing is sent here: the stream is put in
        // SYN_SENT and queued on the control list, and the passes below carry the handshake.
        wire_->OnCore(0, [&] {
            tcp_stream* stream =
                CreateTCPStream(wire_->mgr(0), &client_socket_, 0, tcp_test::LocalAddr(),
                                htons(kClientPort), tcp_test::LocalAddr(), htons(kServerPort));
            if (stream != nullptr) {
                stream->txq = wire_->queue(0);
                stream->state = TCP_ST_SYN_SENT;
                stream->sndvar->cwnd = zare_get_tcp_init_cwnd();
                AddtoControlList(wire_->mgr(0), stream, clock_);
            }
            ends_[0].stream = stream;
        });
        if (ends_[0].stream == nullptr) {
            return false;
        }
        // The wire still has its default knobs, so no handshake frame is lost. StreamDequeue
        // yields null until side 1 has a connection to accept, and the loop ends with the first
        // one.
        for (int i = 0; i < passes && ends_[1].stream == nullptr; ++i) {
            wire_->Pass(clock_ += 1);
            ends_[1].stream = StreamDequeue(listener_.acceptq);
        }
        return ends_[1].stream != nullptr && ends_[0].stream->state == TCP_ST_ESTABLISHED;
    }

    // The application's part of one pass on `side`: write what fits, read what is in order.
    void Application(int side) {
        Endpoint& end = ends_[side];
        tcp_stream* stream = end.stream;
        // After Close a side neither writes nor reads, so a test must have all its data across
        // before it closes.
        if (stream == nullptr || stream->state != TCP_ST_ESTABLISHED) {
            return;
        }
        zare_manager* mgr = wire_->mgr(side);
        zsock_snd_queue* sbuf = stream->sndvar->sndbuf;
        while (end.written < end.to_send) {
            // The kChunk bound keeps the result within 32 bits and within buffer_. With 262144
            // bytes free and 100000 left to send, the first round offers 65536 and the second
            // 34464.
            const uint32_t room =
                std::min<uint64_t>({zsock_snd_free_space(sbuf), end.to_send - end.written, kChunk});
            if (room == 0) {
                break;
            }
            for (uint32_t i = 0; i < room; ++i) {
                buffer_[i] = StreamByte(side, end.written + i);
            }
            const uint32_t copied =
                queue_snd_buf_merge_copy(sbuf, buffer_.data(), room, 0, 1, stream->sndvar->eff_mss);
            // Only what the queue took enters the CRC and the offset. The rest is built again,
            // byte for byte the same, on a later pass.
            end.crc_out = ::crc32c(buffer_.data(), copied, end.crc_out);
            end.written += copied;
            AddtoSendList(mgr, stream);
            // A short copy means the queue takes no more for now; trying again before a pass has
            // run would gain nothing.
            if (copied < room) {
                break;
            }
        }
        zsock_rcv_queue* rbuf = stream->rcvvar->rcvbuf;
        if (!end.reading || rbuf == nullptr) {
            return;
        }
        bool read = false;
        int n = 0;
        // Drains the queue in pieces of at most kChunk, so the window computed below reflects
        // everything that could be read in order.
        while ((n = dequeue_tcp_seg_copy(rbuf, buffer_.data(), kChunk)) > 0) {
            end.crc_in = ::crc32c(buffer_.data(), static_cast<uint32_t>(n), end.crc_in);
            end.received += static_cast<uint64_t>(n);
            read = true;
        }
        if (read) {
            // The socket layer's read: the window reopens and is announced when it had closed
            // below a quarter of the queue.
            const uint32_t before = stream->rcvvar->rcv_wnd;
            // The old window was saved first because it decides on the ACK. With a queue of 262144
            // bytes the limit is 65536: an old window of 50000 gets an immediate ACK, one of
            // 100000 does not. A sender stopped by a zero window hears of the new room through
            // this ACK.
            stream->rcvvar->rcv_wnd = static_cast<uint32_t>(rbuf->size - rbuf->merged_len);
            if (before < rbuf->size / 4) {
                EnqueueACK(mgr, stream, clock_, ACK_OPT_NOW);
            }
        }
    }

    // Both applications run before the clock moves, so what they write can leave in the same pass.
    void Pass(uint32_t step) {
        for (int side = 0; side < 2; ++side) {
            wire_->OnCore(side, [&] { Application(side); });
        }
        wire_->Pass(clock_ += step);
    }

    // The application closes its end (the FIN follows what was written).
    void Close(int side) {
        tcp_stream* stream = ends_[side].stream;
        wire_->OnCore(side, [&] {
            // The FIN's sequence number is fixed before the stream goes on the control list, since
            // the next pass acts on that list.
            stream->sndvar->fss = stream->sndvar->sndbuf->unsent_seq;
            stream->closed = 1;
            // The side that closes first goes from ESTABLISHED to FIN_WAIT_1; the side that
            // already received the peer's FIN goes from CLOSE_WAIT to LAST_ACK.
            stream->state =
                stream->state == TCP_ST_CLOSE_WAIT ? TCP_ST_LAST_ACK : TCP_ST_FIN_WAIT_1;
            AddtoControlList(wire_->mgr(side), stream, clock_);
        });
    }

    bool StreamsGone() const {
        return wire_->mgr(0)->flow_cnt == 0 && wire_->mgr(1)->flow_cnt == 0;
    }

    stack_test::StackHarness stack_;
    std::vector<std::unique_ptr<tcp_test::RcvSegPool>> seg_pools_;
    std::unique_ptr<TcpWire> wire_;
    std::vector<rte_mempool*> pools_;
    stack_socket server_socket_{};
    stack_socket client_socket_{};
    tcp_listener listener_{};
    Endpoint ends_[2];
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kChunk);
    // The one millisecond clock of both sides. It moves only when a test steps it, so time-outs
    // take no real waiting.
    uint32_t clock_ = 1000;
};

TEST_F(TcpWireTest, SixtyFourMiBEachWayThroughLossReorderingAndDuplicates) {
    // Taken before Connect, so that everything the connection allocates has to be returned by the
    // end.
    const std::vector<unsigned> baseline = InUse();
    ASSERT_TRUE(Connect(100));
    for (Endpoint& end : ends_) {
        tcp_send_vars* sndvar = end.stream->sndvar;
        // Connect sets the initial congestion window on side 0 only, so only that side's growth is
        // checked.
        if (&end == &ends_[0]) {
            EXPECT_EQ(sndvar->cwnd, 2u * sndvar->mss);
        }
        EXPECT_EQ(sndvar->ssthresh, 10u * sndvar->mss);
        end.to_send = 64ull << 20;
    }
    // Set after the handshake, and left on through the close, so the FINs and their ACKs may be
    // lost too.
    wire_->set_knobs({0.02, 0.01, 0.02, 7});
    // The bound turns a stalled connection into a failure: at 1 ms a pass it allows 2000 seconds
    // of stack time.
    for (int pass = 0; pass < 2000000 && (ends_[0].received < ends_[1].to_send ||
                                          ends_[1].received < ends_[0].to_send);
         ++pass) {
        Pass(1);
    }
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side);
        const Endpoint& end = ends_[side];
        const Endpoint& other = ends_[1 - side];
        EXPECT_EQ(end.received, other.to_send);
        EXPECT_EQ(end.crc_in, other.crc_out);
    }
    // Read before the close, because the statistics live in the streams and go with them.
    const tcp_stream_stats& a = ends_[0].stream->stats;
    const tcp_stream_stats& b = ends_[1].stream->stats;
    EXPECT_GT(a.retransmitted + b.retransmitted, 0u);
    EXPECT_GT(a.fast_retransmits, 0u);
    EXPECT_GT(b.fast_retransmits, 0u);
    // Shows that the wire did interfere; otherwise an intact transfer would prove nothing about
    // recovery.
    EXPECT_GT(wire_->counts().lost, 0u);
    EXPECT_GT(wire_->counts().reordered, 0u);
    EXPECT_GT(wire_->counts().duplicated, 0u);

    Close(0);
    for (int pass = 0; pass < 100000 && ends_[1].stream->state != TCP_ST_CLOSE_WAIT; ++pass) {
        Pass(10);
    }
    ASSERT_EQ(ends_[1].stream->state, TCP_ST_CLOSE_WAIT);
    // Side 1 must have seen the FIN first; closing earlier would take it to FIN_WAIT_1 instead of
    // LAST_ACK.
    Close(1);
    for (int pass = 0; pass < 100000 && !StreamsGone(); ++pass) {
        Pass(10);
    }
    ASSERT_TRUE(StreamsGone());
    // The streams are released by now, and Application skips a null stream in the passes that
    // follow.
    ends_[0].stream = ends_[1].stream = nullptr;
    client_socket_.stream = nullptr;
    for (int pass = 0; pass < 3; ++pass) {
        Pass(10);  // the deferred release, and the last bursts freed
    }
    EXPECT_EQ(InUse(), baseline);
}

// A receiver that stops reading closes its window; the sender sends nothing more and probes the
// window once 500 ms passed without an ACK from it; once the receiver reads again, the rest flows.
TEST_F(TcpWireTest, ZeroWindowIsProbedAfter500Ms) {
    ASSERT_TRUE(Connect(100));
    // 1 MiB is four times the receive queue of 256 KiB, so the window has to close before
    // everything is sent.
    ends_[0].to_send = 1 << 20;
    ends_[1].reading = false;
    tcp_stream* sender = ends_[0].stream;
    for (int pass = 0; pass < 10000 && sender->sndvar->peer_wnd != 0; ++pass) {
        Pass(1);
    }
    ASSERT_EQ(sender->sndvar->peer_wnd, 0u);
    const uint32_t last_ack = sender->sndvar->ts_lastack_sent;
    uint32_t probe_at = 0;
    // Only side 0 runs, and its frames are taken from the queue before the wire can carry them, so
    // no ACK can arrive meanwhile. Its application keeps writing, so data is waiting while the
    // window is shut.
    for (int pass = 0; pass < 200 && probe_at == 0; ++pass) {
        wire_->OnCore(0, [&] { Application(0); });
        clock_ += 10;
        wire_->OnCore(0, [&] { stack_test::RunPass(wire_->context(0), clock_); });
        for (const stack_test::SentFrame& frame :
             stack_test::TestIo::TakeSent(stack_.port_id(), wire_->queue(0))) {
            const test_frames::ParsedTcp seg = test_frames::ParseTcp(frame.bytes);
            ASSERT_TRUE(seg.ok);
            EXPECT_TRUE(seg.fields.payload.empty()) << "nothing but a probe into a zero window";
            // One below snd_nxt is a sequence number the receiver already has, which makes it
            // answer with an ACK that carries its current window.
            EXPECT_EQ(seg.fields.seq, sender->snd_nxt - 1);
            probe_at = clock_;
        }
    }
    // The clock moves in steps of 10, so the probe falls on the first steps past 500. If none
    // came, probe_at stays 0 and the unsigned difference wraps to a huge value, which the upper
    // bound catches.
    EXPECT_GT(probe_at - last_ack, 500u);
    EXPECT_LE(probe_at - last_ack, 520u);

    // The probe was taken off the queue and never reached side 1, so it is the ACK sent on reading
    // that restarts the flow.
    ends_[1].reading = true;
    for (int pass = 0; pass < 100000 && ends_[1].received < ends_[0].to_send; ++pass) {
        Pass(1);
    }
    EXPECT_EQ(ends_[1].received, ends_[0].to_send);
    EXPECT_EQ(ends_[1].crc_in, ends_[0].crc_out);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
