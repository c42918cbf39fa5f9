// Injected faults show up where the transport looks: in poll_cq, on the async descriptor
// inside epoll, in the sysfs files, and as failed verbs calls; lost and late packets are
// recovered by retransmission as on a real link.
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "softverbs_test_support.h"

namespace zumet::vorn::network::softverbs {
namespace {

using testing::ConnectPair;
using testing::DrainFor;
using testing::Endpoint;
using testing::FillPattern;
using testing::NextAsyncEvent;
using testing::Ops;
using testing::QpOptions;
using testing::SharedFabric;
using testing::WaitCompletions;

constexpr size_t kBuffer = 2 << 20;

std::string Command(const char* format, uint32_t qpn) {
    char text[128];
    std::snprintf(text, sizeof(text), format, qpn);
    return text;
}

ibv_qp_state StateOf(ibv_qp* qp) {
    ibv_qp_attr attr{};
    ibv_qp_init_attr init{};
    EXPECT_EQ(Ops().query_qp(qp, &attr, IBV_QP_STATE, &init), 0);
    return attr.qp_state;
}

QpOptions FastRetry() {
    QpOptions options;
    options.timeout = 12;  // about 17 ms
    options.retry_cnt = 7;
    return options;
}

TEST(SoftverbsFaults, QpErrorFlushesWorkAndRaisesTheNamedEvent) {
    Endpoint a("sv0", kBuffer);
    Endpoint b("sv1", kBuffer);
    ConnectPair(a, b);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(b.PostRecv(i, uint64_t(i) * 4096, 4096), 0);
    }
    EXPECT_EQ(Inject(Command("qp_error sv1 %u fatal", b.qp->qp_num)), "ok");
    const std::vector<ibv_wc> flushed = WaitCompletions(b.recv_cq, 3);
    for (const ibv_wc& wc : flushed) {
        EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);
        EXPECT_EQ(wc.qp_num, b.qp->qp_num);
    }
    EXPECT_EQ(StateOf(b.qp), IBV_QPS_ERR);
    ibv_async_event event{};
    ASSERT_TRUE(NextAsyncEvent(Ops(), b.context, &event));
    EXPECT_EQ(event.event_type, IBV_EVENT_QP_FATAL);
    EXPECT_EQ(event.element.qp, b.qp);
    // The peer of a QP in error hears nothing: its sends run out of retries.
    EXPECT_EQ(Inject(Command("qp_error sv0 %u req_err", a.qp->qp_num)), "ok");
    ASSERT_TRUE(NextAsyncEvent(Ops(), a.context, &event));
    EXPECT_EQ(event.event_type, IBV_EVENT_QP_REQ_ERR);
}

// The thread that reads the async events may destroy a QP in error before it read the QP's
// event (the transport tears a channel down on its first failed completion): the destroy returns
// at once, the event is gone, and the events of other objects still come, each once.
TEST(SoftverbsFaults, DestroyingAQpForgetsItsUnreadEvents) {
    Endpoint a("sv0", kBuffer);
    EXPECT_EQ(Inject(Command("qp_error sv0 %u fatal", a.qp->qp_num)), "ok");
    EXPECT_EQ(Inject(Command("cq_error sv0 %u recv", a.qp->qp_num)), "ok");
    auto destroyed = std::make_shared<std::promise<int>>();
    std::thread([qp = a.qp, destroyed] { destroyed->set_value(Ops().destroy_qp(qp)); }).detach();
    std::future<int> result = destroyed->get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "destroy_qp waits for an event no one has read";
    EXPECT_EQ(result.get(), 0);
    a.qp = nullptr;
    ibv_async_event event{};
    ASSERT_TRUE(NextAsyncEvent(Ops(), a.context, &event));
    EXPECT_EQ(event.event_type, IBV_EVENT_CQ_ERR);
    EXPECT_EQ(event.element.cq, a.recv_cq);
    errno = 0;
    EXPECT_EQ(Ops().get_async_event(a.context, &event), -1);  // the QP's count is skipped
    EXPECT_EQ(errno, EAGAIN);
}

TEST(SoftverbsFaults, CqErrorRaisesTheEventAndFailsPolls) {
    Endpoint a("sv0", kBuffer);
    EXPECT_EQ(Inject(Command("cq_error sv0 %u send", a.qp->qp_num)), "ok");
    ibv_async_event event{};
    ASSERT_TRUE(NextAsyncEvent(Ops(), a.context, &event));
    EXPECT_EQ(event.event_type, IBV_EVENT_CQ_ERR);
    EXPECT_EQ(event.element.cq, a.send_cq);
    ibv_wc wc;
    errno = 0;
    EXPECT_EQ(Ops().poll_cq(a.send_cq, 1, &wc), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(Ops().poll_cq(a.recv_cq, 1, &wc), 0);  // the other CQ is fine
}

TEST(SoftverbsFaults, DeviceFatalFlushesEveryQpAndRefusesNewWork) {
    Endpoint a("sv0", kBuffer);
    Endpoint b("sv1", kBuffer);
    ConnectPair(a, b);
    ASSERT_EQ(a.Post(IBV_WR_SEND, 1, 0, 100), 0);  // waits for a receive (RNR)
    EXPECT_EQ(Inject("device_fatal sv0"), "ok");
    ibv_async_event event{};
    ASSERT_TRUE(NextAsyncEvent(Ops(), a.context, &event));
    EXPECT_EQ(event.event_type, IBV_EVENT_DEVICE_FATAL);
    const std::vector<ibv_wc> flushed = WaitCompletions(a.send_cq, 1);
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].status, IBV_WC_WR_FLUSH_ERR);
    EXPECT_EQ(a.Post(IBV_WR_SEND, 2, 0, 100), EIO);
    EXPECT_EQ(Ops().alloc_pd(a.context), nullptr);
    EXPECT_EQ(errno, EIO);
    ibv_device_attr attr;
    EXPECT_EQ(Ops().query_device(a.context, &attr), EIO);
}

TEST(SoftverbsFaults, GidChangeRewritesTheSysfsFileAndRaisesTheEvent) {
    Endpoint b("sv1", kBuffer);
    const std::string path = SharedFabric().dir + "/sys/class/infiniband/sv1/ports/1/gids/3";
    const auto read_file = [&path] {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string before = read_file();
    EXPECT_EQ(Inject("gid_change sv1 3 ::ffff:198.18.0.99"), "ok");
    EXPECT_EQ(read_file(), "0000:0000:0000:0000:0000:ffff:c612:0063\n");
    ibv_async_event event{};
    ASSERT_TRUE(NextAsyncEvent(Ops(), b.context, &event));
    EXPECT_EQ(event.event_type, IBV_EVENT_GID_CHANGE);
    EXPECT_EQ(event.element.port_num, 1);
    ibv_gid gid{};
    ASSERT_EQ(Ops().query_gid(b.context, 1, 3, &gid), 0);
    EXPECT_EQ(gid.raw[15], 0x63);
    const std::string original = before.substr(0, before.size() - 1);
    EXPECT_EQ(Inject("gid_change sv1 3 " + original), "ok");
    ASSERT_TRUE(NextAsyncEvent(Ops(), b.context, &event));
    EXPECT_EQ(read_file(), before);
}

TEST(SoftverbsFaults, PortErrTakesThePortDownUntilActive) {
    Endpoint a("sv0", kBuffer, FastRetry());
    Endpoint b("sv1", kBuffer);
    ConnectPair(a, b);
    EXPECT_EQ(Inject("port_event sv0 err"), "ok");
    ibv_async_event event{};
    ASSERT_TRUE(NextAsyncEvent(Ops(), a.context, &event));
    EXPECT_EQ(event.event_type, IBV_EVENT_PORT_ERR);
    EXPECT_EQ(event.element.port_num, 1);
    ibv_port_attr port{};
    ASSERT_EQ(Ops().query_port(a.context, 1, &port), 0);
    EXPECT_EQ(port.state, IBV_PORT_DOWN);
    ASSERT_EQ(b.PostRecv(1, 0, 4096), 0);
    ASSERT_EQ(a.Post(IBV_WR_SEND, 1, 0, 100), 0);
    const std::vector<ibv_wc> lost = WaitCompletions(a.send_cq, 1);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].status, IBV_WC_RETRY_EXC_ERR);
    EXPECT_EQ(Inject("port_event sv0 active"), "ok");
    ASSERT_TRUE(NextAsyncEvent(Ops(), a.context, &event));
    EXPECT_EQ(event.event_type, IBV_EVENT_PORT_ACTIVE);
    ASSERT_EQ(Ops().query_port(a.context, 1, &port), 0);
    EXPECT_EQ(port.state, IBV_PORT_ACTIVE);
    EXPECT_EQ(Inject("port_event sv0 lid_change"), "ok");
    ASSERT_TRUE(NextAsyncEvent(Ops(), a.context, &event));
    EXPECT_EQ(event.event_type, IBV_EVENT_LID_CHANGE);
}

TEST(SoftverbsFaults, LostAndLatePacketsAreRetransmittedInOrder) {
    // The default ACK time-out (about 67 ms) with 7 retries: a loaded machine that leaves a
    // progress thread without a processor for a while must not exhaust the retries.
    Endpoint a("sv0", kBuffer);
    Endpoint b("sv1", kBuffer);
    ConnectPair(a, b);
    constexpr int kMessages = 6;
    constexpr uint32_t kBytes = 100000;  // two packets each
    // Lost requests (sv0 sends them), lost ACKs and READ responses (sv1 sends them), requests
    // later than the time-out (sent again behind the late ones), responses late by less.
    const char* const faults[] = {"drop sv0 3", "drop sv1 2", "delay sv0 4 100", "delay sv1 3 10"};
    // Written once: a duplicate READ request can make the responder read its memory again
    // after the READ completed, as on a real link.
    FillPattern(a.buffer + kBuffer / 2, kBytes, 77);
    FillPattern(b.buffer + kBuffer / 2, kBytes, 78);
    for (const char* fault : faults) {
        for (int i = 0; i < kMessages; ++i) {
            ASSERT_EQ(b.PostRecv(i, uint64_t(i) * 131072, 131072), 0);
        }
        EXPECT_EQ(Inject(fault), "ok");
        for (int i = 0; i < kMessages; ++i) {
            ASSERT_EQ(a.Post(IBV_WR_SEND, i, kBuffer / 2, kBytes), 0);
        }
        ASSERT_EQ(a.Post(IBV_WR_RDMA_READ, 99, kBuffer / 2 + kBytes, kBytes, true, 0,
                         b.Addr(kBuffer / 2), b.mr->rkey),
                  0);
        const std::vector<ibv_wc> recv = WaitCompletions(b.recv_cq, kMessages);
        for (size_t i = 0; i < recv.size(); ++i) {
            EXPECT_EQ(recv[i].status, IBV_WC_SUCCESS) << fault;
            EXPECT_EQ(recv[i].wr_id, i) << fault;
            EXPECT_EQ(std::memcmp(b.buffer + i * 131072, a.buffer + kBuffer / 2, kBytes), 0);
        }
        const std::vector<ibv_wc> sent = WaitCompletions(a.send_cq, kMessages + 1);
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].status, IBV_WC_SUCCESS) << fault;
            EXPECT_EQ(sent[i].wr_id, i < kMessages ? i : 99u) << fault;
        }
        EXPECT_EQ(std::memcmp(a.buffer + kBuffer / 2 + kBytes, b.buffer + kBuffer / 2, kBytes), 0)
            << fault;
    }
}

TEST(SoftverbsFaults, ArmedSlotFailuresFailTheNextCalls) {
    Endpoint a("sv0", kBuffer);
    EXPECT_EQ(Inject("fail post_send 12 2"), "ok");
    ibv_sge sge{a.Addr(), 8, a.mr->lkey};
    ibv_send_wr wr{};
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = IBV_WR_SEND;
    ibv_send_wr* bad = nullptr;
    for (int i = 0; i < 2; ++i) {
        bad = nullptr;
        EXPECT_EQ(Ops().post_send(a.qp, &wr, &bad), 12);
        EXPECT_EQ(bad, &wr);
    }
    EXPECT_EQ(Ops().post_send(a.qp, &wr, &bad), EINVAL);  // the QP's own answer again (INIT)
    EXPECT_EQ(Inject("fail reg_mr 14"), "ok");
    errno = 0;
    EXPECT_EQ(Ops().reg_mr(a.pd, a.buffer, 4096, IBV_ACCESS_LOCAL_WRITE), nullptr);
    EXPECT_EQ(errno, 14);
    EXPECT_EQ(Inject("fail poll_cq 5"), "ok");
    ibv_wc wc;
    EXPECT_EQ(Ops().poll_cq(a.send_cq, 1, &wc), -1);
    EXPECT_EQ(errno, 5);
    EXPECT_EQ(Ops().poll_cq(a.send_cq, 1, &wc), 0);
    // A count of 0 takes back what is still armed.
    EXPECT_EQ(Inject("fail post_send 12 3"), "ok");
    EXPECT_EQ(Inject("fail post_send 12 0"), "ok");
    bad = nullptr;
    EXPECT_EQ(Ops().post_send(a.qp, &wr, &bad), EINVAL);
}

TEST(SoftverbsFaults, BadCommandsAreRefusedAndChangeNothing) {
    Endpoint a("sv0", kBuffer);
    const std::string qpn = std::to_string(a.qp->qp_num);
    const std::string bad[] = {
        "",
        "reboot sv0",
        "qp_error",
        "qp_error sv9 " + qpn,
        "qp_error sv0 x",
        "qp_error sv0 " + qpn + " nonsense",
        "qp_error sv0 " + std::to_string(a.qp->qp_num + 1000),
        "cq_error sv0 " + qpn + " both",
        "drop sv0 -1",
        "delay sv0 1",
        "port_event sv0 bogus",
        "gid_change sv0 9 ::1",
        "gid_change sv0 3 not-a-gid",
        "fail post_send 0",
        "fail frobnicate 12",
        "fail free_device_list 12",
        std::string(600, 'x'),
    };
    for (const std::string& command : bad) {
        EXPECT_EQ(Inject(command).rfind("error: ", 0), 0u) << command;
    }
    EXPECT_EQ(StateOf(a.qp), IBV_QPS_INIT);
    ibv_wc wc;
    EXPECT_EQ(Ops().poll_cq(a.send_cq, 1, &wc), 0);
}

TEST(SoftverbsFaults, ControlSocketRunsCommandsOfThisProcess) {
    Endpoint a("sv0", kBuffer);
    const std::string& dir = SharedFabric().dir;
    EXPECT_EQ(Control(dir, getpid(), Command("qp_error sv0 %u", a.qp->qp_num)), "ok");
    EXPECT_EQ(StateOf(a.qp), IBV_QPS_ERR);
    EXPECT_EQ(Control(dir, getpid(), "nonsense").rfind("error: ", 0), 0u);
    EXPECT_EQ(Control(dir, 999999999, "drop sv0 1").rfind("error: control socket", 0), 0u);
}

}  // namespace
}  // namespace zumet::vorn::network::softverbs
