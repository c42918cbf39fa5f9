// The zero-copy send queue of a stream on the test stack, in the kwbuf process of the receive
// queue's suite (zero-copy writes of kwbuf memory need kwbuf): copying writes and their merging,
// zero-copy writes and the backlog, taking segments for transmission with their splits, partial
// acknowledgements, the completion callback and the deferred release. Transmission is played by
// the test: it takes segments, wraps them as the sender would, and frees the payload buffers
// when "the card" is done with them.
#include <rte_mbuf.h>
#include <rte_mempool.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/core/zare_manager.h"
#include "tcpstack/io/dpdk_ports.h"
#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/mem/kwbuf_dpdk.h"
#include "tcpstack/tcp/tcp_snd_queue.h"
#include "tcpstack/tcp_test_util.h"

namespace zumet::vorn::tcpstack {
namespace {

struct Completion {
    void* addr;
    int flag;
};
std::vector<Completion> g_completions;

void RecordCompletion(void* addr, int flag, void* arg) {
    EXPECT_EQ(arg, &g_completions);
    g_completions.push_back({addr, flag});
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

class TcpSndQueue : public tcp_test::TcpFixture {
  protected:
    void SetUp() override {
        ASSERT_NE(tcp_test::PrivateKwbufMbufPool(), nullptr) << "kwbuf did not start";
        TcpFixture::SetUp();
        g_completions.clear();
        const int cpu = stack_.cpu();
        pools_ = {pktmbuf_tx_payload_pool[cpu], pktmbuf_tx_snd_seg_pool[cpu],
                  pktmbuf_tx_data_pool[cpu]};
        for (rte_mempool* pool : pools_) {
            ASSERT_NE(pool, nullptr);
            baseline_.push_back(rte_mempool_in_use_count(pool));
        }
        stream_ = MakeStream(30720);
        ASSERT_NE(stream_, nullptr);
        stream_->send_complete = RecordCompletion;
        stream_->send_complete_arg = &g_completions;
        sbuf_ = stream_->sndvar->sndbuf;
        ASSERT_NE(sbuf_, nullptr);
        first_ = sbuf_->init_seq;
    }

    // The stream goes, its queue is released, and every pool is back where it started.
    void ExpectReleased() {
        if (stream_ != nullptr) {
            Destroy(stream_);
            stream_ = nullptr;
        }
        tcp_free_session_resource(mgr());
        EXPECT_EQ(mgr()->snd_release_cnt, 0u);
        for (size_t i = 0; i < pools_.size(); ++i) {
            EXPECT_EQ(rte_mempool_in_use_count(pools_[i]), baseline_[i]) << "pool " << i;
        }
    }

    // The segment lengths of the send list.
    std::vector<uint32_t> Unsent() const {
        std::vector<uint32_t> lengths;
        for (const zsock_snd_seg* seg = sbuf_->send_list.head; seg != nullptr; seg = seg->next) {
            lengths.push_back(seg->len);
        }
        return lengths;
    }

    // Takes the next new segment of at most `len` bytes and "sends" it: a payload buffer over
    // application memory (returned, for the test to free as the card would) or one more
    // reference on a data-pool buffer; the segment joins the retransmission queue.
    rte_mbuf* Send(uint32_t len) {
        zsock_snd_seg* seg = xmit_pkt(sbuf_, sbuf_->unsent_seq, len, 0, len);
        if (seg == nullptr) {
            return nullptr;
        }
        rte_mbuf* m = nullptr;
        if (seg->wrap == 1) {
            m = tcp_snd_seg_to_mbuf(sbuf_, seg);
        } else {
            m = static_cast<rte_mbuf*>(seg->buf);
            rte_mbuf_refcnt_update(m, 1);
        }
        enqueue_to_retrans_queue(sbuf_, seg);
        return m;
    }

    std::vector<rte_mempool*> pools_;
    std::vector<unsigned> baseline_;
    tcp_stream* stream_ = nullptr;
    zsock_snd_queue* sbuf_ = nullptr;
    uint32_t first_ = 0;
};

// The parts of one vector write fill one segment; separate writes never merge.
TEST_F(TcpSndQueue, CopyingWritesMergeThePartsOfOneVector) {
    const std::vector<uint8_t> data = Bytes(300, 1);
    for (int part = 0; part < 3; ++part) {
        EXPECT_EQ(queue_snd_buf_merge_copy(sbuf_, data.data() + 100 * part, 100, part, 3, 1448),
                  100u);
    }
    EXPECT_EQ(Unsent(), std::vector<uint32_t>{300});
    EXPECT_EQ(memcmp(sbuf_->send_list.head->data, data.data(), 300), 0);
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(queue_snd_buf_merge_copy(sbuf_, data.data(), 100, 0, 1, 1448), 100u);
    }
    EXPECT_EQ(Unsent(), (std::vector<uint32_t>{300, 100, 100, 100}));
    EXPECT_EQ(sbuf_->sndq_len, 600u);
    EXPECT_EQ(stream_->sndvar->snd_wnd, sbuf_->size - 600);
    EXPECT_EQ(sbuf_->send_list.head->next->seq, first_ + 300);

    // A part longer than a segment fills segments of the maximum and goes on in the next.
    const std::vector<uint8_t> long_part = Bytes(3000, 9);
    EXPECT_EQ(queue_snd_buf_merge_copy(sbuf_, long_part.data(), 3000, 0, 1, 1448), 3000u);
    EXPECT_EQ(Unsent(), (std::vector<uint32_t>{300, 100, 100, 100, 1448, 1448, 104}));
    EXPECT_EQ(queue_snd_buf_merge_copy(sbuf_, long_part.data(), 0, 0, 1, 1448), 0u);
    EXPECT_EQ(sbuf_->stats.zero_writes, 1u);
    ExpectReleased();
}

// A vector write cut short by a full queue sends what it copied; it does not wait for parts that
// will not come.
TEST_F(TcpSndQueue, ShortVectorWriteSendsWhatItCopied) {
    sbuf_->size = 150;
    const std::vector<uint8_t> data = Bytes(200, 4);
    EXPECT_EQ(queue_snd_buf_merge_copy(sbuf_, data.data(), 100, 0, 3, 1448), 100u);
    EXPECT_TRUE(Unsent().empty());  // the vector goes on
    EXPECT_EQ(queue_snd_buf_merge_copy(sbuf_, data.data() + 100, 100, 1, 3, 1448), 50u);
    EXPECT_EQ(Unsent(), std::vector<uint32_t>{150});
    EXPECT_EQ(queue_snd_buf_merge_copy(sbuf_, data.data() + 150, 50, 2, 3, 1448), 0u);
    EXPECT_EQ(sbuf_->stats.full_writes, 1u);
    EXPECT_EQ(memcmp(sbuf_->send_list.head->data, data.data(), 150), 0);
    ExpectReleased();
}

// A zero-copy write beyond the free space queues what fits, keeps the rest in the backlog, and
// the rest goes in once acknowledgements make room.
TEST_F(TcpSndQueue, ZeroCopyWriteThatDoesNotFitGoesToTheBacklog) {
    const uint32_t size = sbuf_->size;
    std::vector<uint8_t> app(size + 500);
    EXPECT_EQ(queue_snd_buf(sbuf_, app.data(), app.size(), 65407, ZSOCK_MEM_OTHER), -2);
    EXPECT_EQ(sbuf_->sndq_len, size);
    ASSERT_NE(sbuf_->backlog.head, nullptr);
    EXPECT_EQ(sbuf_->backlog.head->len, 500u);
    EXPECT_EQ(sbuf_->backlog.head->seq, first_ + size);
    EXPECT_EQ(check_backlog_queue(sbuf_, 65407), -1);  // still no room
    EXPECT_EQ(queue_snd_buf(sbuf_, app.data(), 10, 65407, ZSOCK_MEM_OTHER), -1);

    std::vector<rte_mbuf*> sent;
    while (rte_mbuf* m = Send(1448)) {
        sent.push_back(m);
    }
    EXPECT_EQ(sbuf_->rtxq_len, size);
    EXPECT_EQ(dequeue_retrans_queue(sbuf_, 1000), 1000u);
    // There is room now, but a new write would overtake the backlog: refused until it is in.
    EXPECT_EQ(queue_snd_buf(sbuf_, app.data(), 10, 65407, ZSOCK_MEM_OTHER), -1);
    EXPECT_EQ(check_backlog_queue(sbuf_, 65407), 0);
    EXPECT_EQ(sbuf_->sndq_len, 500u);
    EXPECT_EQ(sbuf_->unsent_seq, first_ + size);
    EXPECT_EQ(sbuf_->send_list.head->data, app.data() + size);
    for (rte_mbuf* m : sent) {
        rte_pktmbuf_free(m);
    }
    EXPECT_TRUE(g_completions.empty());  // the memory is still queued
    ExpectReleased();
    // The stream's end gives back each segment once: the first write's, the backlog's.
    ASSERT_EQ(g_completions.size(), 2u);
    EXPECT_EQ(std::min(g_completions[0].addr, g_completions[1].addr), app.data());
    EXPECT_EQ(std::max(g_completions[0].addr, g_completions[1].addr), app.data() + size);
}

struct SplitCase {
    const char* name;
    uint32_t write;
    uint32_t seg_max;  // of the write: the stream's tso_seg_size
    uint32_t take;     // asked per transmission: eff_mss, or the TSO limit
    std::vector<uint32_t> sent;
};

// Segments leave split at the length asked: eff_mss without offload, 65407 with it.
TEST_F(TcpSndQueue, SegmentsSplitAtEffMssAndAtTheTsoLimit) {
    const std::vector<SplitCase> cases = {
        {"eff_mss", 5000, 1448, 1448, {1448, 1448, 1448, 656}},
        {"eff_mss of a large segment", 5000, 65407, 1448, {1448, 1448, 1448, 656}},
        {"tso", 150000, 65407, 65407, {65407, 65407, 19186}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t size = sbuf_->size;
        sbuf_->size = c.write;
        void* app = zazur_kwbuf_malloc(c.write);
        ASSERT_NE(app, nullptr);
        ASSERT_EQ(queue_snd_buf(sbuf_, app, c.write, c.seg_max, ZSOCK_MEM_KWBUF), 0);
        std::vector<uint32_t> sent;
        uint32_t seq = sbuf_->unsent_seq;
        while (rte_mbuf* m = Send(c.take)) {
            EXPECT_EQ(m->pkt_len, m->data_len);
            EXPECT_EQ(rte_pktmbuf_mtod(m, uint8_t*), static_cast<uint8_t*>(app) + (seq - first_));
            sent.push_back(m->pkt_len);
            seq += m->pkt_len;
            rte_pktmbuf_free(m);
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(kwbuf_get_refcnt(app), c.sent.size());  // one per piece
        EXPECT_TRUE(g_completions.empty());
        EXPECT_EQ(dequeue_retrans_queue(sbuf_, c.write), c.write);
        EXPECT_EQ(kwbuf_get_refcnt(app), 0u);
        ASSERT_EQ(g_completions.size(), 1u);  // the last reference went
        EXPECT_EQ(g_completions[0].addr, app);
        EXPECT_EQ(g_completions[0].flag, 0);
        g_completions.clear();
        first_ += c.write;
        sbuf_->size = size;
        zazur_kwbuf_free(app);
    }
    ExpectReleased();
}

// A partial acknowledgement trims a copied segment at the front; a retransmission sends the rest
// from its new start.
TEST_F(TcpSndQueue, PartialAcknowledgementTrimsTheSegment) {
    const std::vector<uint8_t> data = Bytes(1000, 3);
    ASSERT_EQ(queue_snd_buf_merge_copy(sbuf_, data.data(), 1000, 0, 1, 1448), 1000u);
    rte_mbuf* sent = Send(1448);
    ASSERT_NE(sent, nullptr);
    rte_pktmbuf_free(sent);  // the card is done with it
    EXPECT_EQ(dequeue_retrans_queue(sbuf_, 300), 300u);
    EXPECT_EQ(sbuf_->head_seq, first_ + 300);
    EXPECT_EQ(sbuf_->rtxq_len, 700u);
    zsock_snd_seg* rest = xmit_pkt(sbuf_, first_ + 300, 1448, 1, 1448);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->seq, first_ + 300);
    EXPECT_EQ(rest->len, 700u);
    auto* m = static_cast<rte_mbuf*>(rest->buf);
    EXPECT_EQ(m->data_len, 700u);
    EXPECT_EQ(memcmp(rte_pktmbuf_mtod(m, uint8_t*), data.data() + 300, 700), 0);
    // From the middle: the part from the sequence asked for.
    zsock_snd_seg* middle = xmit_pkt(sbuf_, first_ + 500, 100, 1, 1448);
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(middle->seq, first_ + 500);
    EXPECT_EQ(middle->len, 100u);
    EXPECT_EQ(memcmp(middle->data, data.data() + 500, 100), 0);
    EXPECT_EQ(sbuf_->rtxq_len, 700u);
    EXPECT_EQ(dequeue_retrans_queue(sbuf_, 5000), 700u);
    ExpectReleased();
}

// Other memory cut into three transmissions completes once, after its acknowledgement and after
// the last payload buffer over it is freed, with the address that was written.
TEST_F(TcpSndQueue, CompletionRunsOnceAfterTheAckAndTheLastTransmission) {
    std::vector<uint8_t> app(3000);
    ASSERT_EQ(queue_snd_buf(sbuf_, app.data(), app.size(), 65407, ZSOCK_MEM_OTHER), 0);
    std::vector<rte_mbuf*> sent;
    for (int i = 0; i < 3; ++i) {
        sent.push_back(Send(1000));
        ASSERT_NE(sent.back(), nullptr);
    }
    EXPECT_EQ(dequeue_retrans_queue(sbuf_, 2000), 2000u);
    EXPECT_EQ(dequeue_retrans_queue(sbuf_, 1000), 1000u);
    EXPECT_TRUE(g_completions.empty());  // the card still holds the buffers
    rte_pktmbuf_free(sent[2]);
    rte_pktmbuf_free(sent[0]);
    EXPECT_TRUE(g_completions.empty());
    rte_pktmbuf_free(sent[1]);
    ASSERT_EQ(g_completions.size(), 1u);
    EXPECT_EQ(g_completions[0].addr, app.data());
    EXPECT_EQ(g_completions[0].flag, 1);

    // kwbuf memory completes with the block's start and flag 0 when the last reference goes.
    g_completions.clear();
    auto* block = static_cast<uint8_t*>(zazur_kwbuf_malloc(4096));
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(queue_snd_buf(sbuf_, block + 100, 2000, 65407, ZSOCK_MEM_KWBUF), 0);
    rte_mbuf* first = Send(1448);
    rte_mbuf* second = Send(1448);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(dequeue_retrans_queue(sbuf_, 2000), 2000u);
    rte_pktmbuf_free(first);
    EXPECT_TRUE(g_completions.empty());
    rte_pktmbuf_free(second);
    ASSERT_EQ(g_completions.size(), 1u);
    EXPECT_EQ(g_completions[0].addr, block);
    EXPECT_EQ(g_completions[0].flag, 0);
    zazur_kwbuf_free(block);
    ExpectReleased();
}

// A destroyed stream's queue is released at the next deferred release even while a payload
// buffer over its memory is still with the card; that memory completes when the card lets go.
TEST_F(TcpSndQueue, DeferredReleaseDoesNotWaitForIdlePools) {
    std::vector<uint8_t> app(2000);
    const std::vector<uint8_t> copied = Bytes(500, 5);
    ASSERT_EQ(queue_snd_buf(sbuf_, app.data(), app.size(), 65407, ZSOCK_MEM_OTHER), 0);
    ASSERT_EQ(queue_snd_buf_merge_copy(sbuf_, copied.data(), 500, 0, 1, 1448), 500u);
    rte_mbuf* in_flight = Send(1448);
    ASSERT_NE(in_flight, nullptr);
    Destroy(stream_);
    stream_ = nullptr;
    EXPECT_EQ(mgr()->snd_release_cnt, 1u);
    tcp_free_session_resource(mgr());
    EXPECT_EQ(mgr()->snd_release_cnt, 0u);
    EXPECT_TRUE(g_completions.empty());
    rte_pktmbuf_free(in_flight);
    ASSERT_EQ(g_completions.size(), 1u);
    EXPECT_EQ(g_completions[0].addr, app.data());
    ExpectReleased();
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
