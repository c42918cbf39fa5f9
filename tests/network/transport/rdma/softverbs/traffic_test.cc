// RC traffic between two contexts of this process (two devices, two progress threads, real
// sockets): SEND, WRITE and READ of every size class, RNR waits, unsignalled requests, and the
// error table: each failure completes as a card's does and the rest of the queue flushes.
#include "softverbs_test_support.h"

namespace zumet::vorn::network::softverbs {
namespace {

using testing::ConnectPair;
using testing::DrainFor;
using testing::Endpoint;
using testing::FillPattern;
using testing::Ops;
using testing::QpOptions;
using testing::WaitCompletions;

// Drives requests from an endpoint on sv0 to one on sv1 and checks both sides' completions and the
// bytes that moved. Receives are posted before the requests that use them, except where waiting
// for a receive is the point of the test. Memory is compared only after the completion that says
// it is ready, and the completions of one step are collected before the next, since leftovers in a
// CQ would be counted by the next wait. Failures are covered by one parameterised test whose table
// rows supply the bad request and the outcome expected on each side.
constexpr size_t kBuffer = 4 << 20;
// The buffer holds four of these, so 3 * kSlot is the last slot that starts inside it.
constexpr uint64_t kSlot = 1 << 20;  // receive slots of 1 MiB

TEST(SoftverbsTraffic, SendsOfEverySizeArriveExactWithTheirImmediate) {
    Endpoint a("sv0", kBuffer);
    Endpoint b("sv1", kBuffer);
    ConnectPair(a, b);
    // Covers the empty message, both sides of 65536, and a message that fills the receive slot to
    // its last byte.
    const uint32_t sizes[] = {0, 1, 44, 16384, 65535, 65536, 65537, 1 << 20};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const uint32_t size = sizes[i];
        ASSERT_EQ(b.PostRecv(500 + i, 2 * kSlot, kSlot), 0);
        // A new seed each round, so bytes left in the slot by the previous round do not pass for
        // this round's.
        FillPattern(a.buffer, size, static_cast<uint32_t>(i));
        const uint32_t imm = htonl(0xA0000000u + static_cast<uint32_t>(i));
        ASSERT_EQ(a.Post(IBV_WR_SEND_WITH_IMM, 900 + i, 0, size, true, imm), 0);
        const std::vector<ibv_wc> recv = WaitCompletions(b.recv_cq, 1);
        ASSERT_EQ(recv.size(), 1u);
        EXPECT_EQ(recv[0].status, IBV_WC_SUCCESS);
        EXPECT_EQ(recv[0].opcode, IBV_WC_RECV);
        EXPECT_EQ(recv[0].wr_id, 500 + i);
        EXPECT_EQ(recv[0].byte_len, size);
        EXPECT_EQ(recv[0].imm_data, imm);  // network order, as posted
        EXPECT_EQ(recv[0].wc_flags & IBV_WC_WITH_IMM, unsigned{IBV_WC_WITH_IMM});
        EXPECT_EQ(recv[0].qp_num, b.qp->qp_num);
        EXPECT_EQ(recv[0].src_qp, a.qp->qp_num);
        EXPECT_EQ(std::memcmp(b.buffer + 2 * kSlot, a.buffer, size), 0) << size;
        // This must come before the next round refills a.buffer: the provider may read a send's
        // memory until it completes.
        const std::vector<ibv_wc> sent = WaitCompletions(a.send_cq, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].status, IBV_WC_SUCCESS);
        EXPECT_EQ(sent[0].opcode, IBV_WC_SEND);
        EXPECT_EQ(sent[0].wr_id, 900 + i);
    }
}

// A QP destroyed while it holds back the acknowledgement of a SEND it took is forgotten by its
// context's progress thread, which must not read it when the acknowledgement falls due (a
// sanitizer build sees such a read); the next QP of the context is acknowledged as before.
TEST(SoftverbsTraffic, AQpDestroyedWhileHoldingBackAnAcknowledgementIsForgotten) {
    Endpoint a("sv0", kBuffer);
    Endpoint b("sv1", kBuffer);
    for (uint64_t round = 0; round < 3; ++round) {
        // From the second round on both QPs are new, so the connection data has to be exchanged
        // again.
        ConnectPair(a, b);
        ASSERT_EQ(b.PostRecv(round, 0, 4096), 0);
        ASSERT_EQ(a.Post(IBV_WR_SEND, round, 0, 64), 0);
        // Only the receive side is waited for. Waiting for the send completion as well would let
        // the acknowledgement go out, and there would be nothing held back to forget.
        ASSERT_EQ(WaitCompletions(b.recv_cq, 1).size(), 1u);
        b.RecreateQp();  // at once: the acknowledgement waits 200 us for a request to carry it
        a.RecreateQp();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // past its time
    }
    // How many of the earlier sends left a completion is not fixed, so the result is ignored; left
    // in the CQ, they would be counted by the last wait on a.send_cq.
    DrainFor(a.send_cq, std::chrono::milliseconds(10));  // the destroyed QPs' flushed sends
    ConnectPair(a, b);
    ASSERT_EQ(b.PostRecv(7, 0, 4096), 0);
    ASSERT_EQ(a.Post(IBV_WR_SEND, 7, 0, 64), 0);
    const std::vector<ibv_wc> recv = WaitCompletions(b.recv_cq, 1);
    ASSERT_EQ(recv.size(), 1u);
    EXPECT_EQ(recv[0].status, IBV_WC_SUCCESS);
    const std::vector<ibv_wc> sent = WaitCompletions(a.send_cq, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wr_id, 7u);
    EXPECT_EQ(sent[0].status, IBV_WC_SUCCESS);
}

// Uses the verbs table directly because Post and PostRecv attach one SGE in each call; here the
// initialisers leave sg_list null and num_sge 0.
TEST(SoftverbsTraffic, RequestsWithoutEntriesMayPassNoList) {
    Endpoint a("sv0", kBuffer);
    Endpoint b("sv1", kBuffer);
    ConnectPair(a, b);
    ibv_recv_wr recv{};
    recv.wr_id = 7;
    ibv_recv_wr* bad_recv = nullptr;
    ASSERT_EQ(Ops().post_recv(b.qp, &recv, &bad_recv), 0);
    ibv_send_wr send{};
    send.wr_id = 8;
    send.opcode = IBV_WR_SEND;
    send.send_flags = IBV_SEND_SIGNALED;
    ibv_send_wr* bad_send = nullptr;
    ASSERT_EQ(Ops().post_send(a.qp, &send, &bad_send), 0);
    const std::vector<ibv_wc> got = WaitCompletions(b.recv_cq, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, IBV_WC_SUCCESS);
    EXPECT_EQ(got[0].byte_len, 0u);
    const std::vector<ibv_wc> sent = WaitCompletions(a.send_cq, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, IBV_WC_SUCCESS);
}

TEST(SoftverbsTraffic, ScatterGatherListsOnBothSides) {
    Endpoint a("sv0", kBuffer);
    Endpoint b("sv1", kBuffer);
    ConnectPair(a, b);
    // 100,000 bytes gathered from three pieces, scattered into two.
    FillPattern(a.buffer, 100000, 7);
    // The cuts fall at different places on the two sides: the gather list breaks at 30000 and
    // 80000, the scatter list at 70000. The middle piece is therefore split, 40000 bytes going to
    // the first destination and 10000 to the second.
    ibv_sge gather[3] = {{a.Addr(0), 30000, a.mr->lkey},
                         {a.Addr(30000), 50000, a.mr->lkey},
                         {a.Addr(80000), 20000, a.mr->lkey}};
    // Room for 110000 bytes, 10000 more than arrive, so byte_len must report the message and not
    // the capacity.
    ibv_sge scatter[2] = {{b.Addr(kSlot), 70000, b.mr->lkey},
                          {b.Addr(3 * kSlot), 40000, b.mr->lkey}};
    ibv_recv_wr recv{};
    recv.wr_id = 1;
    recv.sg_list = scatter;
    recv.num_sge = 2;
    ibv_recv_wr* bad_recv = nullptr;
    ASSERT_EQ(Ops().post_recv(b.qp, &recv, &bad_recv), 0);
    ibv_send_wr send{};
    send.wr_id = 2;
    send.sg_list = gather;
    send.num_sge = 3;
    send.opcode = IBV_WR_SEND;
    send.send_flags = IBV_SEND_SIGNALED;
    ibv_send_wr* bad_send = nullptr;
    ASSERT_EQ(Ops().post_send(a.qp, &send, &bad_send), 0);
    const std::vector<ibv_wc> wcs = WaitCompletions(b.recv_cq, 1);
    ASSERT_EQ(wcs.size(), 1u);
    EXPECT_EQ(wcs[0].byte_len, 100000u);
    EXPECT_EQ(wcs[0].wc_flags & IBV_WC_WITH_IMM, 0u);
    EXPECT_EQ(std::memcmp(b.buffer + kSlot, a.buffer, 70000), 0);
    EXPECT_EQ(std::memcmp(b.buffer + 3 * kSlot, a.buffer + 70000, 30000), 0);
    WaitCompletions(a.send_cq, 1);
}

TEST(SoftverbsTraffic, WriteWithImmediateAndReadMoveMemory) {
    Endpoint a("sv0", kBuffer);
    Endpoint b("sv1", kBuffer);
    ConnectPair(a, b);
    // WRITE with immediate: the bytes land at the remote address, a receive reports it.
    FillPattern(a.buffer, 200000, 3);
    // Sixteen bytes are enough for a 200000-byte WRITE: the payload goes to the remote address,
    // and the receive is used up only to deliver the immediate.
    ASSERT_EQ(b.PostRecv(11, 0, 16), 0);
    ASSERT_EQ(a.Post(IBV_WR_RDMA_WRITE_WITH_IMM, 12, 0, 200000, true, htonl(77), b.Addr(kSlot),
                     b.mr->rkey),
              0);
    std::vector<ibv_wc> recv = WaitCompletions(b.recv_cq, 1);
    ASSERT_EQ(recv.size(), 1u);
    EXPECT_EQ(recv[0].opcode, IBV_WC_RECV_RDMA_WITH_IMM);
    EXPECT_EQ(recv[0].imm_data, htonl(77));
    EXPECT_EQ(std::memcmp(b.buffer + kSlot, a.buffer, 200000), 0);
    std::vector<ibv_wc> sent = WaitCompletions(a.send_cq, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, IBV_WC_RDMA_WRITE);
    // READ of 1 MiB + 3 bytes: 17 response packets.
    const uint32_t read_bytes = (1 << 20) + 3;
    // A new seed over the area the WRITE filled, so the READ cannot pass on the earlier data.
    FillPattern(b.buffer + kSlot, read_bytes, 9);
    ASSERT_EQ(
        a.Post(IBV_WR_RDMA_READ, 13, 2 * kSlot, read_bytes, true, 0, b.Addr(kSlot), b.mr->rkey), 0);
    sent = WaitCompletions(a.send_cq, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, IBV_WC_SUCCESS);
    EXPECT_EQ(sent[0].opcode, IBV_WC_RDMA_READ);
    EXPECT_EQ(sent[0].byte_len, read_bytes);
    EXPECT_EQ(std::memcmp(a.buffer + 2 * kSlot, b.buffer + kSlot, read_bytes), 0);
    EXPECT_TRUE(DrainFor(b.recv_cq, std::chrono::milliseconds(20)).empty());  // READs take none
}

TEST(SoftverbsTraffic, UnsignalledRequestsCompleteSilentlyInOrder) {
    Endpoint a("sv0", kBuffer);
    Endpoint b("sv1", kBuffer);
    ConnectPair(a, b);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(b.PostRecv(i, uint64_t(i) * 4096, 4096), 0);
    }
    for (int i = 0; i < 10; ++i) {
        // Only requests 4 and 9 are signalled.
        ASSERT_EQ(a.Post(IBV_WR_SEND, i, 0, 100, i % 5 == 4), 0);
    }
    // All ten must arrive, which shows that the silent requests were carried out too. Only then
    // does it mean something that no more than two send completions exist.
    WaitCompletions(b.recv_cq, 10);
    const std::vector<ibv_wc> sent = WaitCompletions(a.send_cq, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].wr_id, 4u);
    EXPECT_EQ(sent[1].wr_id, 9u);
    EXPECT_TRUE(DrainFor(a.send_cq, std::chrono::milliseconds(20)).empty());
}

TEST(SoftverbsTraffic, SendWaitsForAReceiveWithRnrRetrySeven) {
    Endpoint a("sv0", kBuffer);
    Endpoint b("sv1", kBuffer);
    ConnectPair(a, b);
    FillPattern(a.buffer, 3000, 5);
    // Sent with no receive posted. The default rnr_retry of 7 has no limit, so the request must
    // stay pending, with no completion on either side, until the receive below is posted.
    ASSERT_EQ(a.Post(IBV_WR_SEND, 1, 0, 3000), 0);
    EXPECT_TRUE(DrainFor(b.recv_cq, std::chrono::milliseconds(30)).empty());
    for (const ibv_wc& wc : DrainFor(a.send_cq, std::chrono::milliseconds(1))) {
        ADD_FAILURE() << "completion before the receive: " << ibv_wc_status_str(wc.status);
    }
    ASSERT_EQ(b.PostRecv(2, 0, 4096), 0);
    const std::vector<ibv_wc> recv = WaitCompletions(b.recv_cq, 1);
    ASSERT_EQ(recv.size(), 1u);
    EXPECT_EQ(recv[0].byte_len, 3000u);
    EXPECT_EQ(std::memcmp(b.buffer, a.buffer, 3000), 0);
    EXPECT_EQ(WaitCompletions(a.send_cq, 1)[0].status, IBV_WC_SUCCESS);
}

TEST(SoftverbsTraffic, RnrRetriesRunOut) {
    QpOptions options;
    // Set on the sender alone, since it is the side that retries. The receiver posts no receive in
    // this test, so the count is bound to run out.
    options.rnr_retry = 2;
    Endpoint a("sv0", kBuffer, options);
    Endpoint b("sv1", kBuffer);
    ConnectPair(a, b);
    ASSERT_EQ(a.Post(IBV_WR_SEND, 1, 0, 10), 0);
    ASSERT_EQ(a.Post(IBV_WR_SEND, 2, 0, 10), 0);
    const std::vector<ibv_wc> wcs = WaitCompletions(a.send_cq, 2);
    ASSERT_EQ(wcs.size(), 2u);
    EXPECT_EQ(wcs[0].status, IBV_WC_RNR_RETRY_EXC_ERR);
    // The second request has no failure of its own: the first one put the QP in the error state,
    // and what is queued behind it is flushed.
    EXPECT_EQ(wcs[1].status, IBV_WC_WR_FLUSH_ERR);
}

// ---- the error table ----

struct ErrorCase {
    // Also the source of the test's name, so two rows must not differ only in punctuation or
    // spaces.
    const char* what;
    // For the sender only; the receiver keeps the defaults.
    QpOptions sender_options;
    uint32_t rq_psn_shift;  // receiver's RQ PSN off by this much
    // Posts the failing request (wr_id 1) on `a` towards `b`.
    void (*post_bad)(Endpoint& a, Endpoint& b, ibv_mr* local_read_only, ibv_mr* other_pd_mr);
    // Status of wr_id 1; the two requests posted after it must be flushed in every row.
    ibv_wc_status sender_status;
    ibv_wc_status receiver_status;  // of the receiver's first receive (SUCCESS: none seen)
    ibv_event_type receiver_event;  // raised on the receiver (IBV_EVENT_COMM_EST: none)
};

// With the default timeout exponent of 14 and 7 retries, giving up would take about half a second
// (67 ms for each try); these values bring it down to a few milliseconds.
QpOptions FastRetry() {
    QpOptions options;
    options.timeout = 8;  // about 1 ms
    options.retry_cnt = 2;
    return options;
}

// Uses wr_id 1, which the test expects of the failing request, and a valid local range, so that
// only the remote address or key can be at fault.
void PostRead(Endpoint& a, uint64_t remote, uint32_t rkey, uint32_t bytes) {
    ASSERT_EQ(a.Post(IBV_WR_RDMA_READ, 1, 0, bytes, true, 0, remote, rkey), 0);
}

// Where the responder refuses a READ, its first receive ends as flushed and not with an error of
// its own, because a READ uses no receive. IBV_WC_SUCCESS and IBV_EVENT_COMM_EST serve as "nothing
// expected" on the receiver and are never compared with a real completion or event.
const ErrorCase kErrorCases[] = {
    {"wrong RQ PSN at RTR", FastRetry(), 5,
     [](Endpoint& a, Endpoint&, ibv_mr*, ibv_mr*) { ASSERT_EQ(a.Post(IBV_WR_SEND, 1, 0, 64), 0); },
     IBV_WC_RETRY_EXC_ERR, IBV_WC_SUCCESS, IBV_EVENT_COMM_EST},
    {"bad rkey", QpOptions{}, 0,
     [](Endpoint& a, Endpoint& b, ibv_mr*, ibv_mr*) {
         PostRead(a, b.Addr(), b.mr->rkey + 0x100, 64);
     },
     IBV_WC_REM_ACCESS_ERR, IBV_WC_WR_FLUSH_ERR, IBV_EVENT_QP_ACCESS_ERR},
    {"range past the MR", QpOptions{}, 0,
     [](Endpoint& a, Endpoint& b, ibv_mr*, ibv_mr*) {
         // The first 32 bytes lie inside the region and the last 32 past its end, so checking the
         // start address alone would let this through.
         PostRead(a, b.Addr(kBuffer - 32), b.mr->rkey, 64);
     },
     IBV_WC_REM_ACCESS_ERR, IBV_WC_WR_FLUSH_ERR, IBV_EVENT_QP_ACCESS_ERR},
    {"MR without REMOTE_READ", QpOptions{}, 0,
     [](Endpoint& a, Endpoint&, ibv_mr* local_read_only, ibv_mr*) {
         // The same bytes are also covered by b.mr, which does allow READs, so the refusal must
         // come from the key used and not from the address.
         PostRead(a, reinterpret_cast<uintptr_t>(local_read_only->addr), local_read_only->rkey, 64);
     },
     IBV_WC_REM_ACCESS_ERR, IBV_WC_WR_FLUSH_ERR, IBV_EVENT_QP_ACCESS_ERR},
    {"lkey of another PD", QpOptions{}, 0,
     [](Endpoint& a, Endpoint&, ibv_mr*, ibv_mr* other_pd_mr) {
         // Fails on the sender's own check, so the receiver must see neither a completion nor an
         // event.
         ASSERT_EQ(a.Post(IBV_WR_SEND, 1, 0, 64, true, 0, 0, 0, other_pd_mr->lkey), 0);
     },
     IBV_WC_LOC_PROT_ERR, IBV_WC_SUCCESS, IBV_EVENT_COMM_EST},
    {"message longer than the receive", QpOptions{}, 0,
     [](Endpoint& a, Endpoint&, ibv_mr*, ibv_mr*) {
         // The posted receives hold 4096 bytes. Both sides fail, each with its own status: a
         // length error at the receiver, an invalid request at the sender.
         ASSERT_EQ(a.Post(IBV_WR_SEND, 1, 0, 5000), 0);
     },
     IBV_WC_REM_INV_REQ_ERR, IBV_WC_LOC_LEN_ERR, IBV_EVENT_COMM_EST},
};

// Holds no state: each case makes its own endpoints, so a QP left in the error state does not
// reach the next case.
class SoftverbsErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SoftverbsErrorTable, FailsAsACardDoesThenFlushesTheRest) {
    const ErrorCase& c = GetParam();
    Endpoint a("sv0", kBuffer, c.sender_options);
    Endpoint b("sv1", kBuffer);
    // Connected by hand because ConnectPair has no way to pass the PSN shift.
    const testing::ConnInfo a_info = a.Info();
    const testing::ConnInfo b_info = b.Info();
    ASSERT_EQ(a.Connect(b_info), 0);
    ASSERT_EQ(b.Connect(a_info, c.rq_psn_shift), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(b.PostRecv(10 + i, uint64_t(i) * 4096, 4096), 0);
    }
    // Registers memory that b.mr already covers; verbs allows overlapping regions, each with its
    // own keys and rights.
    ibv_mr* local_read_only = Ops().reg_mr(b.pd, b.buffer + kSlot, 4096, IBV_ACCESS_LOCAL_WRITE);
    // On the sender's device but apart from a.pd, so its lkey exists there and yet is not valid
    // for a.qp.
    ibv_pd* other_pd = Ops().alloc_pd(a.context);
    ibv_mr* other_pd_mr = Ops().reg_mr(other_pd, a.buffer, 4096, IBV_ACCESS_LOCAL_WRITE);
    ASSERT_NE(local_read_only, nullptr);
    ASSERT_NE(other_pd_mr, nullptr);

    c.post_bad(a, b, local_read_only, other_pd_mr);
    // The QP may have failed already by now. Posting must return 0 all the same: verbs accepts
    // sends in the error state and reports them as flushed.
    ASSERT_EQ(a.Post(IBV_WR_SEND, 2, 0, 64), 0);
    ASSERT_EQ(a.Post(IBV_WR_SEND, 3, 0, 64, false), 0);  // unsignalled: flushed all the same

    // Three, although one request is unsignalled: suppression covers success only.
    const std::vector<ibv_wc> sent = WaitCompletions(a.send_cq, 3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].wr_id, 1u);
    EXPECT_EQ(sent[0].status, c.sender_status) << ibv_wc_status_str(sent[0].status);
    EXPECT_NE(sent[0].vendor_err, 0u);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(sent[i].wr_id, uint64_t(i + 1));
        EXPECT_EQ(sent[i].status, IBV_WC_WR_FLUSH_ERR);
    }
    // Asked after the flushes arrived, so the change of state must already be visible.
    ibv_qp_attr attr{};
    ibv_qp_init_attr init{};
    ASSERT_EQ(Ops().query_qp(a.qp, &attr, IBV_QP_STATE, &init), 0);
    EXPECT_EQ(attr.qp_state, IBV_QPS_ERR);

    if (c.receiver_status == IBV_WC_SUCCESS) {
        EXPECT_TRUE(DrainFor(b.recv_cq, std::chrono::milliseconds(30)).empty())
            << "the receiver took a message it must not have";
    } else {
        // The receiver's QP failed too: its receives flush after its own error.
        const std::vector<ibv_wc> recv = WaitCompletions(b.recv_cq, 3);
        ASSERT_EQ(recv.size(), 3u);
        EXPECT_EQ(recv[0].status, c.receiver_status) << ibv_wc_status_str(recv[0].status);
        EXPECT_EQ(recv[1].status, IBV_WC_WR_FLUSH_ERR);
    }
    if (c.receiver_event != IBV_EVENT_COMM_EST) {
        ibv_async_event event{};
        // Also acknowledges the event, which has to happen before b's QP is destroyed at the end
        // of the test.
        ASSERT_TRUE(testing::NextAsyncEvent(Ops(), b.context, &event));
        EXPECT_EQ(event.event_type, c.receiver_event);
        EXPECT_EQ(event.element.qp, b.qp);
    }
    // The MR goes before its PD, and all three before the endpoints leave scope: ~Endpoint expects
    // dealloc_pd on b.pd and close_device on a.context to succeed.
    EXPECT_EQ(Ops().dereg_mr(other_pd_mr), 0);
    EXPECT_EQ(Ops().dealloc_pd(other_pd), 0);
    EXPECT_EQ(Ops().dereg_mr(local_read_only), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoftverbsErrorTable, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so "bad
                             // rkey" becomes "bad_rkey".
                             std::string name = info.param.what;
                             for (char& c : name) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace zumet::vorn::network::softverbs
