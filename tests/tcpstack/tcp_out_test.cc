// TCP output on the test I/O module (no checksum offload, so every checksum is the stack's own):
// the golden bytes of the SYN, the SYN|ACK and a data segment, the window field, window probes,
// the list walks and the send window. Streams are put in the state a case needs by hand; the
// segments are read back by a scripted peer and their checksums verified independently.
#include <rte_mbuf.h>

#include <gtest/gtest.h>

#include "tcpstack/core/zare_manager.h"
#include "tcpstack/tcp/tcp_checksum.h"
#include "tcpstack/tcp/tcp_out.h"
#include "tcpstack/tcp/tcp_rcv_queue.h"
#include "tcpstack/tcp/tcp_snd_queue.h"
#include "tcpstack/tcp_peer.h"
#include "tcpstack/tcp_test_util.h"

namespace zumet::vorn::tcpstack {
namespace {

using namespace test_frames;
using tcp_test::ScriptedPeer;

constexpr uint16_t kLocalPort = 30720;

Bytes Be32(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The header as the stack must write it; the checksum field is taken from `sent` (checked on its
// own by checksum_ok).
Bytes Header(const ParsedTcp& sent, uint32_t seq, uint32_t ack, uint8_t data_off, uint8_t flags,
             uint16_t window, const Bytes& options) {
    return tcp_test::Join(
        {{0x78, 0x00, 0x00, 0x50},
         Be32(seq),
         Be32(ack),
         {static_cast<uint8_t>(data_off << 4), flags, static_cast<uint8_t>(window >> 8),
          static_cast<uint8_t>(window), sent.header[16], sent.header[17], 0, 0},
         options});
}

class TcpOut : public tcp_test::TcpFixture {
  protected:
    void SetUp() override {
        options_.arp_conf = tcp_test::PeerArpConf();
        TcpFixture::SetUp();
        peer_ = std::make_unique<ScriptedPeer>(&stack_, 9, 80, kLocalPort);
    }

    // A stream to the peer in `state` on the core's queue.
    tcp_stream* Stream(uint8_t state) {
        tcp_stream* stream = MakeStream(kLocalPort);
        EXPECT_NE(stream, nullptr);
        if (stream != nullptr) {
            stream->txq = stack_.queue();
            stream->state = state;
        }
        return stream;
    }

    // An established stream with its SYN acknowledged, a large window both ways, and `rcv_nxt`.
    tcp_stream* Established(uint32_t rcv_nxt = 0x55667788) {
        tcp_stream* stream = Stream(TCP_ST_ESTABLISHED);
        if (stream != nullptr) {
            tcp_send_vars* sndvar = stream->sndvar;
            stream->snd_nxt = sndvar->iss + 1;
            sndvar->snd_una = sndvar->iss + 1;
            sndvar->peer_wnd = 1u << 20;
            sndvar->cwnd = 1u << 20;
            stream->rcv_nxt = rcv_nxt;
        }
        return stream;
    }

    // `len` bytes written by a copying write and the stream put on the send list.
    void Write(tcp_stream* stream, const Bytes& data) {
        ASSERT_EQ(queue_snd_buf_merge_copy(stream->sndvar->sndbuf, data.data(),
                                           static_cast<uint32_t>(data.size()), 0, 1,
                                           stream->sndvar->eff_mss),
                  data.size());
        AddtoSendList(mgr(), stream);
    }

    std::unique_ptr<ScriptedPeer> peer_;
};

// The checksum of segments built here with their own checksum: over the whole segment (header
// and payload in one area) a correct checksum field sums to 0; over a header with the field
// cleared and the payload in another area, at every alignment, the sum is that field. Payload
// lengths around the summing steps (2, 4 and 32 bytes) and odd ones.
TEST(TcpChecksum, MatchesAnIndependentSumAtEveryLengthAndAlignment) {
    const uint32_t src = Ip("198.18.0.1");
    const uint32_t dst = Ip("198.18.0.2");
    for (size_t len : {0, 1, 2, 3, 4, 5, 31, 32, 33, 63, 64, 65, 97, 1447, 1448, 1460}) {
        TcpFields fields;
        fields.sport = 30720;
        fields.dport = 80;
        fields.seq = 0x01020304;
        fields.flags = 0x18;
        fields.payload = Pattern(len, static_cast<uint8_t>(len));
        const Bytes segment = Tcp(fields, src, dst);
        SCOPED_TRACE(len);
        EXPECT_EQ(TCPCalcChecksum(segment.data(), static_cast<uint16_t>(segment.size()), src, dst),
                  0);
        uint16_t field = 0;
        memcpy(&field, segment.data() + 16, 2);
        Bytes header(segment.begin(), segment.begin() + 20);
        header[16] = header[17] = 0;
        for (size_t offset = 0; offset < 4; ++offset) {
            Bytes area(offset + len);
            std::copy(segment.begin() + 20, segment.end(), area.begin() + offset);
            EXPECT_EQ(TCPCalcChecksumNew(header.data(), 20, area.data() + offset,
                                         static_cast<uint16_t>(len), src, dst),
                      field)
                << "payload at offset " << offset;
        }
    }
}

TEST_F(TcpOut, GoldenSyn) {
    tcp_stream* stream = Stream(TCP_ST_SYN_SENT);
    ASSERT_NE(stream, nullptr);
    const uint32_t iss = stream->sndvar->iss;
    AddtoControlList(mgr(), stream, 0);
    const std::vector<ParsedTcp> sent = peer_->Pass(1000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].checksum_ok);
    EXPECT_TRUE(sent[0].ip_checksum_ok);
    // MSS = MTU 1500 - 40; unscaled window 14600; TSval the pass clock; window scale 7.
    const Bytes options = {2, 4, 0x05, 0xB4, 1, 1, 8, 10, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 1, 3, 3, 7};
    EXPECT_EQ(sent[0].header, Header(sent[0], iss, 0, 10, 0x02, 14600, options));
    EXPECT_TRUE(sent[0].fields.payload.empty());
    EXPECT_EQ(stream->snd_nxt, iss + 1);
    EXPECT_GE(stream->on_rto_idx, 0) << "a SYN arms the retransmission timer";
}

TEST_F(TcpOut, GoldenSynAck) {
    tcp_stream* stream = Stream(TCP_ST_SYN_RCVD);
    ASSERT_NE(stream, nullptr);
    const uint32_t iss = stream->sndvar->iss;
    stream->rcvvar->irs = 0x11223344;
    stream->rcv_nxt = 0x11223345;
    stream->rcvvar->ts_recent = 0x0A0B0C0D;
    stream->snd_nxt = iss + 1;  // a repeated SYN|ACK starts from iss again
    AddtoControlList(mgr(), stream, 0);
    const std::vector<ParsedTcp> sent = peer_->Pass(0x01020304);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].checksum_ok);
    const Bytes options = {2, 4, 0x05, 0xB4, 1,    1,    8, 10, 1, 2,
                           3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 1, 3,  3, 7};
    EXPECT_EQ(sent[0].header, Header(sent[0], iss, 0x11223345, 10, 0x12, 14600, options));
    EXPECT_EQ(stream->snd_nxt, iss + 1);
}

TEST_F(TcpOut, GoldenDataSegment) {
    tcp_stream* stream = Established();
    ASSERT_NE(stream, nullptr);
    const uint32_t first = stream->sndvar->iss + 1;
    stream->rcvvar->ts_recent = 42;
    const Bytes data = Pattern(100, 5);
    Write(stream, data);
    const std::vector<ParsedTcp> sent = peer_->Pass(2000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].checksum_ok);
    // Window 14600 >> 7 = 114; NOP, NOP, timestamp 2000 echoing 42; ACK|PSH.
    const Bytes options = {1, 1, 8, 10, 0, 0, 0x07, 0xD0, 0, 0, 0, 42};
    EXPECT_EQ(sent[0].header, Header(sent[0], first, 0x55667788, 8, 0x18, 114, options));
    EXPECT_EQ(sent[0].fields.payload, data);
    EXPECT_EQ(stream->snd_nxt, first + 100);
    EXPECT_EQ(stream->sndvar->sndbuf->rtxq_len, 100u);
    EXPECT_EQ(stream->sndvar->on_send_list, 0);
    EXPECT_GE(stream->on_rto_idx, 0);
}

// The window field: rcv_wnd >> 7, 65535 for anything above 65534, and a zero window remembered.
TEST_F(TcpOut, WindowField) {
    struct Case {
        uint32_t rcv_wnd;
        uint16_t field;
    };
    const Case cases[] = {
        {0, 0}, {14600, 114}, {65534u << 7, 65534}, {65535u << 7, 65535}, {1u << 30, 65535},
    };
    tcp_stream* stream = Established();
    ASSERT_NE(stream, nullptr);
    uint32_t clock = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rcv_wnd);
        stream->rcvvar->rcv_wnd = c.rcv_wnd;
        stream->need_wnd_adv = 0;
        EnqueueACK(mgr(), stream, clock, ACK_OPT_NOW);
        const std::vector<ParsedTcp> sent = peer_->Pass(++clock);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].fields.flags, 0x10);
        EXPECT_EQ(sent[0].fields.window, c.field);
        EXPECT_EQ(stream->need_wnd_adv, c.rcv_wnd == 0 ? 1 : 0);
        EXPECT_EQ(stream->sndvar->on_ack_list, 0);
    }
}

// Pending ACKs: aggregated ones go one per count, a window probe carries snd_nxt - 1, and every
// data packet sent takes one pending ACK with it.
TEST_F(TcpOut, PendingAcksAndWindowProbe) {
    tcp_stream* stream = Established();
    ASSERT_NE(stream, nullptr);
    const uint32_t snd_nxt = stream->snd_nxt;
    for (int i = 0; i < 3; ++i) {
        EnqueueACK(mgr(), stream, 0, ACK_OPT_AGGREGATE);
    }
    EnqueueACK(mgr(), stream, 0, ACK_OPT_WACK);
    std::vector<ParsedTcp> sent = peer_->Pass(10);
    ASSERT_EQ(sent.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].fields.seq, snd_nxt);
    }
    EXPECT_EQ(sent[3].fields.seq, snd_nxt - 1) << "the window probe";
    EXPECT_EQ(sent[3].fields.flags, 0x10);
    EXPECT_EQ(stream->snd_nxt, snd_nxt);
    EXPECT_EQ(stream->on_rto_idx, -1) << "pure ACKs never arm the timer";

    for (int i = 0; i < 10; ++i) {
        EnqueueACK(mgr(), stream, 0, ACK_OPT_AGGREGATE);
    }
    Write(stream, Pattern(100));
    EXPECT_EQ(WriteTCPDataList(mgr(), GetSender(mgr(), stream), 20, 1024), 1);
    EXPECT_EQ(stream->sndvar->ack_cnt, 9u);
    sent = peer_->Pass(21);
    ASSERT_EQ(sent.size(), 10u);  // the data packet, then the nine ACKs
    EXPECT_EQ(sent[0].fields.payload.size(), 100u);
}

// Segments of eff_mss; with less than one mss of room left and data in flight nothing more goes
// (no small segments), and the stream stays on the send list until the window opens.
TEST_F(TcpOut, SendWindowStopsShortOfOneMss) {
    tcp_stream* stream = Established();
    ASSERT_NE(stream, nullptr);
    tcp_send_vars* sndvar = stream->sndvar;
    sndvar->peer_wnd = 2000;
    const Bytes data = Pattern(3000, 1);
    Write(stream, data);
    const uint64_t out_before = mgr()->tstat.tcp_out;
    const uint64_t limited_before = mgr()->tstat.full_peer_win;
    std::vector<ParsedTcp> sent = peer_->Pass(10);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fields.payload.size(), sndvar->eff_mss);
    EXPECT_EQ(sndvar->on_send_list, 1);
    EXPECT_EQ(stream->stats.window_limited, 1u);
    EXPECT_EQ(mgr()->tstat.full_peer_win - limited_before, 1u);
    EXPECT_EQ(mgr()->tstat.tcp_out - out_before, 1u);
    EXPECT_TRUE(peer_->Pass(11).empty());

    sndvar->peer_wnd = 1u << 20;
    sent = peer_->Pass(12);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].fields.payload.size() + sent[1].fields.payload.size(),
              3000u - sndvar->eff_mss);
    EXPECT_EQ(sndvar->on_send_list, 0);
}

// A stream in CLOSED whose ACKs are still queued gets its RST only after the ACK list let it go,
// and is destroyed once the RST is out.
TEST_F(TcpOut, ClosedStreamResetsAfterItsAcks) {
    tcp_stream* stream = Established();
    ASSERT_NE(stream, nullptr);
    EnqueueACK(mgr(), stream, 0, ACK_OPT_AGGREGATE);
    stream->state = TCP_ST_CLOSED;
    AddtoControlList(mgr(), stream, 0);
    const uint32_t flows = mgr()->flow_cnt;
    EXPECT_TRUE(peer_->Pass(10).empty()) << "the ACKs are dropped in CLOSED, the RST waits";
    const std::vector<ParsedTcp> sent = peer_->Pass(11);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fields.flags, 0x04);
    EXPECT_TRUE(sent[0].checksum_ok);
    Forget(stream);
    EXPECT_EQ(mgr()->flow_cnt, flows - 1);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
