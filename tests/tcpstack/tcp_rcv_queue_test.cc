// The zero-copy receive queue over real mbufs of a kwbuf pool (this process runs it in a ctest
// entry of its own: kwbuf on a private /var/run, the EAL without hugepages). Each segment's
// payload lies in an mbuf filled with a pattern of its sequence numbers, so every read checks the
// bytes as well as the counts; the test drops its own mbuf reference after queueing, as the I/O
// module does, and at the end of each test the pool's in-use count is back at its baseline.
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <sys/uio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/core/zare_manager.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/io/dpdk_ports.h"
#include "tcpstack/mem/kwbuf_dpdk.h"
#include "tcpstack/mem/kwbuf_mempool.h"
#include "tcpstack/tcp/tcp_rcv_queue.h"
#include "tcpstack/tcp_test_util.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr uint32_t kRecords = 64;

uint8_t Pattern(uint32_t seq) {
    return static_cast<uint8_t>(seq ^ (seq >> 8) ^ (seq >> 16) ^ (seq >> 24));
}

rte_mempool* MbufPool() {
    return tcp_test::PrivateKwbufMbufPool();
}

class TcpRcvQueue : public tcp_test::TcpFixture {
  protected:
    void SetUp() override {
        ASSERT_NE(MbufPool(), nullptr) << "kwbuf or its mbuf pool did not start";
        TcpFixture::SetUp();
        static int pool_number = 0;
        const std::string name = "rcvq_seg_" + std::to_string(++pool_number);
        records_ = rte_mempool_create(name.c_str(), kRecords, ZARE_SEG_RECORD_BYTES, 0, 0, nullptr,
                                      nullptr, nullptr, nullptr, SOCKET_ID_ANY, 0);
        ASSERT_NE(records_, nullptr);
        pktmbuf_rx_rcv_seg_pool[stack_.cpu()] = records_;
        stream_ = MakeStream(30720);
        ASSERT_NE(stream_, nullptr);
        baseline_ = rte_mempool_in_use_count(MbufPool());
    }
    void TearDown() override {
        zsock_rcv_queue_free(rbuf_);
        if (records_ != nullptr) {
            EXPECT_EQ(rte_mempool_in_use_count(records_), 0u);
        }
        EXPECT_EQ(rte_mempool_in_use_count(MbufPool()), baseline_);
        TcpFixture::TearDown();
        if (records_ != nullptr) {
            pktmbuf_rx_rcv_seg_pool[stack_.cpu()] = nullptr;
            rte_mempool_free(records_);
        }
    }

    zsock_rcv_queue* Queue(uint32_t first_seq, uint64_t size = 1 << 20) {
        rbuf_ = zsock_rcv_queue_init(mgr(), first_seq, size);
        return rbuf_;
    }

    // Payload [seq, seq + len) at an offset inside a fresh mbuf, queued; the test's own reference
    // dropped.
    int Receive(uint32_t seq, uint32_t len) {
        rte_mbuf* m = rte_pktmbuf_alloc(MbufPool());
        EXPECT_NE(m, nullptr);
        if (m == nullptr) {
            return INT32_MIN;
        }
        auto* data =
            reinterpret_cast<uint8_t*>(rte_pktmbuf_append(m, static_cast<uint16_t>(54 + len)));
        uint8_t* payload = data + 54;
        for (uint32_t i = 0; i < len; ++i) {
            payload[i] = Pattern(seq + i);
        }
        const int result = queue_tcp_seg(rbuf_, payload, len, seq, stream_);
        rte_pktmbuf_free(m);
        return result;
    }

    // Reads every in-order byte by copy, `chunk` bytes at a time, and checks the pattern from
    // head_seq on; the number of bytes read.
    uint32_t ReadAll(uint32_t chunk = 4096) {
        uint32_t seq = rbuf_->head_seq;
        std::vector<uint8_t> buf(chunk);
        uint32_t total = 0;
        for (;;) {
            const int n = dequeue_tcp_seg_copy(rbuf_, buf.data(), chunk);
            if (n < 0) {
                break;
            }
            for (int i = 0; i < n; ++i) {
                if (buf[i] != Pattern(seq + i)) {
                    ADD_FAILURE() << "byte at sequence " << seq + i;
                    return total;
                }
            }
            seq += n;
            total += n;
        }
        return total;
    }

    // The out-of-order list as [seq, end) pairs.
    std::vector<std::pair<uint32_t, uint32_t>> OutOfOrder() const {
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        for (const zsock_rcv_seg* seg = rbuf_->ooo.head; seg != nullptr; seg = seg->next) {
            ranges.emplace_back(seg->seq, seg->seq + seg->len);
        }
        return ranges;
    }

    rte_mempool* records_ = nullptr;
    tcp_stream* stream_ = nullptr;
    zsock_rcv_queue* rbuf_ = nullptr;
    unsigned baseline_ = 0;
};

TEST_F(TcpRcvQueue, InOrderDataIsReadByCopyAcrossSegments) {
    ASSERT_NE(Queue(1000), nullptr);
    uint8_t buf[64];
    EXPECT_EQ(dequeue_tcp_seg_copy(rbuf_, buf, sizeof(buf)), -2);
    iovec iov[4];
    EXPECT_EQ(dequeue_tcp_seg_iov(rbuf_, iov, 4), -1);

    EXPECT_EQ(Receive(1000, 100), 100);
    EXPECT_EQ(Receive(1100, 200), 200);
    EXPECT_EQ(rbuf_->merged_len, 300u);
    EXPECT_EQ(rbuf_->total_len, 300u);
    // A read that ends inside the first segment, then one across both.
    EXPECT_EQ(dequeue_tcp_seg_copy(rbuf_, buf, 60), 60);
    EXPECT_EQ(buf[0], Pattern(1000));
    EXPECT_EQ(buf[59], Pattern(1059));
    EXPECT_EQ(rbuf_->head_seq, 1060u);
    EXPECT_EQ(rbuf_->merged_len, 240u);
    EXPECT_EQ(ReadAll(64), 240u);
    EXPECT_EQ(rbuf_->head_seq, 1300u);
    EXPECT_EQ(rbuf_->total_len, 0u);
}

// Segments beyond a gap wait out of order; the segment that fills the gap pulls them in, trimming
// the bytes it shares with them.
TEST_F(TcpRcvQueue, OutOfOrderSegmentsMergeWhenTheGapFills) {
    ASSERT_NE(Queue(1000), nullptr);
    EXPECT_EQ(Receive(1200, 100), 100);
    EXPECT_EQ(Receive(1400, 100), 100);
    EXPECT_EQ(rbuf_->stats.out_of_order, 2u);
    EXPECT_EQ(rbuf_->merged_len, 0u);
    EXPECT_EQ(rbuf_->total_len, 200u);
    EXPECT_EQ(Receive(1000, 250), 250);  // reaches 50 bytes into [1200, 1300)
    EXPECT_EQ(rbuf_->merged_len, 300u);
    EXPECT_EQ(rbuf_->total_len, 400u);
    EXPECT_EQ(OutOfOrder(), (std::vector<std::pair<uint32_t, uint32_t>>{{1400, 1500}}));
    EXPECT_EQ(Receive(1300, 100), 100);
    EXPECT_TRUE(OutOfOrder().empty());
    EXPECT_EQ(rbuf_->merged_len, 500u);
    EXPECT_EQ(ReadAll(), 500u);
}

struct OverlapCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> held;  // out-of-order segments first
    std::pair<uint32_t, uint32_t> arriving;
    std::vector<std::pair<uint32_t, uint32_t>> expected;
};

// An out-of-order arrival against what is held: inside one (dropped), over the start or the end
// of one (trimmed), over whole ones (they go), between them (inserted in order).
TEST_F(TcpRcvQueue, OutOfOrderOverlapsAreTrimmedOnEitherSide) {
    const std::vector<OverlapCase> cases = {
        {"inside", {{2000, 2100}}, {2020, 2080}, {{2000, 2100}}},
        {"same", {{2000, 2100}}, {2000, 2100}, {{2000, 2100}}},
        {"over the start", {{2000, 2100}}, {1950, 2050}, {{1950, 2000}, {2000, 2100}}},
        {"over the end", {{2000, 2100}}, {2050, 2150}, {{2000, 2100}, {2100, 2150}}},
        {"covers", {{2000, 2100}}, {1900, 2200}, {{1900, 2200}}},
        {"covers two, ends inside a third",
         {{2000, 2050}, {2100, 2150}, {2200, 2300}},
         {1990, 2250},
         {{1990, 2200}, {2200, 2300}}},
        {"between",
         {{2000, 2050}, {2200, 2300}},
         {2100, 2150},
         {{2000, 2050}, {2100, 2150}, {2200, 2300}}},
        {"before all", {{2000, 2050}}, {1500, 1600}, {{1500, 1600}, {2000, 2050}}},
        {"after all", {{2000, 2050}}, {2060, 2070}, {{2000, 2050}, {2060, 2070}}},
    };
    for (const OverlapCase& c : cases) {
        SCOPED_TRACE(c.name);
        zsock_rcv_queue_free(rbuf_);
        ASSERT_NE(Queue(1000), nullptr);
        for (const auto& [seq, end] : c.held) {
            ASSERT_EQ(Receive(seq, end - seq), static_cast<int>(end - seq));
        }
        const auto [seq, end] = c.arriving;
        EXPECT_EQ(Receive(seq, end - seq), static_cast<int>(end - seq));
        EXPECT_EQ(OutOfOrder(), c.expected);
        uint64_t held = 0;
        for (const auto& [s, e] : c.expected) {
            held += e - s;
        }
        EXPECT_EQ(rbuf_->total_len, held);
        // Filling the gap brings the contiguous run in order, with the right bytes.
        const uint32_t first = c.expected.front().first;
        uint32_t run_end = first;
        for (const auto& [s, e] : c.expected) {
            if (s == run_end) {
                run_end = e;
            }
        }
        ASSERT_EQ(Receive(1000, first - 1000), static_cast<int>(first - 1000));
        EXPECT_EQ(ReadAll(), run_end - 1000);
        zsock_rcv_queue_fini(rbuf_);
    }
}

// In-order data already held: wholly (a duplicate, counted, its length answered) or in part (the
// new bytes only).
TEST_F(TcpRcvQueue, DuplicatesAndOverlapsWithInOrderData) {
    ASSERT_NE(Queue(1000), nullptr);
    EXPECT_EQ(Receive(1000, 100), 100);
    EXPECT_EQ(Receive(1000, 100), 100);
    EXPECT_EQ(Receive(1050, 30), 30);
    EXPECT_EQ(rbuf_->stats.duplicates, 2u);
    EXPECT_EQ(rbuf_->merged_len, 100u);
    EXPECT_EQ(Receive(1050, 100), 100);  // 50 new bytes
    EXPECT_EQ(rbuf_->merged_len, 150u);
    EXPECT_EQ(rbuf_->total_len, 150u);
    EXPECT_EQ(ReadAll(40), 150u);
    EXPECT_EQ(Receive(1100, 10), -1);  // before head_seq now
    EXPECT_EQ(rbuf_->stats.before_head, 1u);
}

// A full queue refuses out-of-order data (-3) but makes room for in-order data by dropping
// out-of-order data from the highest sequence down.
TEST_F(TcpRcvQueue, PruningMakesRoomForInOrderDataOnly) {
    ASSERT_NE(Queue(1000, 1000), nullptr);
    EXPECT_EQ(Receive(1500, 300), 300);
    EXPECT_EQ(Receive(1900, 300), 300);
    EXPECT_EQ(Receive(2300, 500), ZSOCK_RCV_NO_ROOM_OOO);
    EXPECT_EQ(Receive(1000, 300), 300);  // fits beside both
    EXPECT_EQ(rbuf_->stats.prunes, 0u);
    EXPECT_EQ(Receive(1300, 200), 200);  // 100 bytes short: [1900, 2200) goes, [1500, 1800) stays
    EXPECT_EQ(rbuf_->stats.prunes, 1u);
    EXPECT_TRUE(OutOfOrder().empty());
    EXPECT_EQ(rbuf_->merged_len, 800u);
    EXPECT_EQ(rbuf_->total_len, 800u);
    EXPECT_EQ(Receive(1800, 300), ZSOCK_RCV_NO_ROOM);  // nothing left to prune
    EXPECT_EQ(rbuf_->stats.no_room, 2u);
    EXPECT_EQ(ReadAll(), 800u);
}

// Without records out-of-order data is refused (-4); in-order data prunes to get one.
TEST_F(TcpRcvQueue, MissingRecordsRefuseOutOfOrderDataFirst) {
    ASSERT_NE(Queue(1000), nullptr);
    EXPECT_EQ(Receive(2000, 10), 10);
    std::vector<void*> taken;
    void* record = nullptr;
    while (rte_mempool_get(records_, &record) == 0) {
        taken.push_back(record);
    }
    EXPECT_EQ(Receive(3000, 10), ZSOCK_RCV_NO_RECORD);
    EXPECT_EQ(Receive(1000, 10), 10);
    EXPECT_TRUE(OutOfOrder().empty());
    EXPECT_EQ(Receive(1010, 10), ZSOCK_RCV_NO_RECORD);
    EXPECT_EQ(rbuf_->stats.no_record, 2u);
    for (void* r : taken) {
        rte_mempool_put(records_, r);
    }
    EXPECT_EQ(ReadAll(), 10u);
}

// A vector read gives one entry per in-order segment and hands its mbuf reference to the reader,
// who gives it back through zazur_kwbuf_free.
TEST_F(TcpRcvQueue, VectorReadHandsTheReferencesToTheReader) {
    ASSERT_NE(Queue(1000), nullptr);
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(Receive(1000 + 100 * i, 100), 100);
    }
    ASSERT_EQ(Receive(1600, 100), 100);  // out of order: not read
    EXPECT_EQ(rte_mempool_in_use_count(MbufPool()), baseline_ + 6);

    iovec iov[3];
    ASSERT_EQ(dequeue_tcp_seg_iov(rbuf_, iov, 3), 3);
    EXPECT_EQ(rbuf_->head_seq, 1300u);
    EXPECT_EQ(rbuf_->merged_len, 200u);
    EXPECT_EQ(rbuf_->total_len, 300u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(iov[i].iov_len, 100u);
        EXPECT_EQ(static_cast<uint8_t*>(iov[i].iov_base)[0], Pattern(1000 + 100 * i));
    }
    EXPECT_EQ(rte_mempool_in_use_count(MbufPool()), baseline_ + 6);
    for (const iovec& entry : iov) {
        zazur_kwbuf_free(entry.iov_base);
    }
    EXPECT_EQ(rte_mempool_in_use_count(MbufPool()), baseline_ + 3);

    iovec rest[8];
    ASSERT_EQ(dequeue_tcp_seg_iov(rbuf_, rest, 8), 2);
    for (int i = 0; i < 2; ++i) {
        zazur_kwbuf_free(rest[i].iov_base);
    }
    EXPECT_EQ(dequeue_tcp_seg_iov(rbuf_, rest, 8), -1);
    EXPECT_EQ(rte_mempool_in_use_count(MbufPool()), baseline_ + 1);
}

struct WrapCase {
    const char* name;
    uint32_t first_seq;
    std::vector<std::pair<uint32_t, uint32_t>> arrivals;  // offsets from first_seq: [from, to)
};

// Sequence numbers around 2^32: in order, out of order and overlapping across the wrap.
TEST_F(TcpRcvQueue, SequenceNumbersWrapAround) {
    const std::vector<WrapCase> cases = {
        {"in order across", 0xFFFFFF00u, {{0, 200}, {200, 400}}},
        {"gap before the wrap", 0xFFFFFF80u, {{200, 300}, {0, 100}, {100, 200}}},
        {"overlap across", 0xFFFFFFF0u, {{10, 40}, {30, 60}, {0, 20}}},
        {"starting at 2^32 - 1", 0xFFFFFFFFu, {{1, 2}, {0, 1}, {2, 600}}},
        {"covering held across", 0xFFFFFF00u, {{240, 260}, {200, 300}, {0, 200}}},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.name);
        zsock_rcv_queue_free(rbuf_);
        ASSERT_NE(Queue(c.first_seq), nullptr);
        uint32_t end = 0;
        for (const auto& [from, to] : c.arrivals) {
            EXPECT_EQ(Receive(c.first_seq + from, to - from), static_cast<int>(to - from));
            end = std::max(end, to);
        }
        EXPECT_EQ(rbuf_->merged_len, end);
        EXPECT_EQ(ReadAll(7), end);
        EXPECT_EQ(rbuf_->head_seq, c.first_seq + end);
        zsock_rcv_queue_fini(rbuf_);
    }
}

// The tear-down of a context destroys the streams that still hold received data, and with them
// their mbuf references.
TEST_F(TcpRcvQueue, ResidueFlowsGiveTheirBuffersBack) {
    tcp_stream* holding = MakeStream(30721);
    ASSERT_NE(holding, nullptr);
    holding->rcvvar->rcvbuf = zsock_rcv_queue_init(mgr(), 5000, 1 << 20);
    ASSERT_NE(holding->rcvvar->rcvbuf, nullptr);
    std::swap(rbuf_, holding->rcvvar->rcvbuf);
    ASSERT_EQ(Receive(5000, 100), 100);
    ASSERT_EQ(Receive(5300, 100), 100);
    std::swap(rbuf_, holding->rcvvar->rcvbuf);
    EXPECT_EQ(rte_mempool_in_use_count(MbufPool()), baseline_ + 2);
    eal_test::LogCapture log;
    EXPECT_EQ(DestroyResidueFlows(mgr()), 0);
    Forget(holding);
    EXPECT_EQ(log.Count("Destroying residue stream"), 1);
    EXPECT_EQ(mgr()->flow_cnt, 1u);  // the fixture's stream has no receive queue
    EXPECT_EQ(DestroyResidueFlows(nullptr), -1);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
