// Asynchronous events of the software devices, raised by fault commands and read by the
// connection thread through the descriptors in its epoll: the line each event logs, the device
// flag it sets, and the channels it acts on (QP errors, device fatal on one and then both devices,
// a GID change that only marks its device).
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/control_msg.h"
#include "rdma_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::ChannelEvent;
using testing::g_stub;
using testing::Inject;
using testing::LogCapture;
using testing::RdmaContext;
using testing::StubChannel;
using testing::StubDev;
using testing::TestQp;
using testing::WaitFor;

// Renders a pointer with %p so that the expected text can be compared with the handle in the QP
// and CQ log lines. 32 bytes leave room for a 64-bit address, such as 0x and 16 digits plus the
// terminator.
std::string Ptr(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

// The channel events other than the periodic check (4), in order.
std::vector<std::pair<qx_channel_t*, int>> ActionEvents() {
    // Periodic checks arrive on a timer, so their number varies between runs. Dropping them leaves
    // a list that can be compared exactly, order included.
    std::vector<std::pair<qx_channel_t*, int>> out;
    for (const ChannelEvent& event : g_stub.Events()) {
        if (event.event != QX_CHANNEL_EV_CHECK) {
            out.emplace_back(event.channel, event.event);
        }
    }
    return out;
}

class AsyncEvents : public RdmaContext {};

// All events run as one sequence on one context, because device flags and recorded channel events
// pile up from step to step. The last step needs the first device already failed.
TEST_F(AsyncEvents, EachEventLogsAndSetsItsFlagOrActsOnItsChannels) {
    StartContext({"198.18.0.1", "198.18.0.2"});
    qx_dev_t* dev0 = &ctx_->devs[0];
    qx_dev_t* dev1 = &ctx_->devs[1];
    // The fault commands name devices as text while the expected flags are tied to dev0 and dev1,
    // so the test stops here if index and name do not match.
    ASSERT_STREQ(dev0->name, testing::kDev0);
    ASSERT_STREQ(dev1->name, testing::kDev1);
    qx_rdma_dev_t* rdma0 = StubDev(dev0);
    qx_rdma_dev_t* rdma1 = StubDev(dev1);
    ibv_cq* cq0 = qx_verbs()->create_cq(rdma0->context, 64, nullptr, nullptr, 0);
    ibv_cq* cq1 = qx_verbs()->create_cq(rdma1->context, 64, nullptr, nullptr, 0);
    ASSERT_NE(cq0, nullptr);
    ASSERT_NE(cq1, nullptr);
    {
        // The inner block ends the lifetime of these objects before the CQs are destroyed below;
        // verbs refuse to destroy a CQ that a QP still uses. Two QPs sit on the first device and
        // one on the second, so a failure of the first must leave c alone.
        TestQp qp_a(rdma0, cq0, cq0);
        TestQp qp_b(rdma0, cq0, cq0);
        TestQp qp_c(rdma1, cq1, cq1);
        qx_ep_t* ep = AddEndpoint();
        int peer[2];
        // The endpoint writes its control messages to peer[0] and the test reads them from
        // peer[1]. Non-blocking mode lets the polled read below return at once when nothing has
        // arrived.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, peer), 0);
        // The connection thread is already running, so endpoint and channel fields are changed
        // only under the writer lock.
        qx_rpc_lock_writer();
        ep->fd = peer[0];
        qx_rpc_unlock_writer();
        qx_channel_t* a = &AddChannel(ep, dev0, qp_a.qp)->base;
        qx_channel_t* b = &AddChannel(ep, dev0, qp_b.qp)->base;
        qx_channel_t* c = &AddChannel(ep, dev1, qp_c.qp)->base;
        qx_rpc_lock_writer();
        // Distinct ids let the reset messages read later be matched to their channels.
        a->id = 1;
        b->id = 2;
        c->id = 3;
        qx_rpc_unlock_writer();
        const std::string qpn_a = std::to_string(qp_a.qp->qp_num);
        const std::string qpn_b = std::to_string(qp_b.qp->qp_num);

        using Events = std::vector<std::pair<qx_channel_t*, int>>;
        // The flags are the full values expected after the row, earlier rows included, while the
        // events are only what this row adds.
        struct Row {
            std::string command;
            std::string line;  // what print_async_event logs
            uint32_t flags0;   // the device records' flags afterwards
            uint32_t flags1;
            Events events;  // channel events it adds
        };
        // Order matters. The CQ error sets a flag on the first device that stays, so the last row
        // expects it together with the fatal flag; the GID flag on the second device likewise
        // carries over.
        const std::vector<Row> rows = {
            {"port_event rv0 err",
             "IBV_EVENT_PORT_ERR: Port wrong event for port number 1\n",
             0,
             0,
             {}},
            {"port_event rv0 active",
             "IBV_EVENT_PORT_ACTIVE: Port active event for port number 1\n",
             0,
             0,
             {}},
            {"port_event rv1 lid_change",
             "IBV_EVENT_LID_CHANGE: LID change event for port number 1\n",
             0,
             0,
             {}},
            {"port_event rv1 pkey_change",
             "IBV_EVENT_PKEY_CHANGE: P_Key table change event for port number 1\n",
             0,
             0,
             {}},
            {"port_event rv0 sm_change",
             "IBV_EVENT_SM_CHANGE: SM change event for port number 1\n",
             0,
             0,
             {}},
            {"port_event rv0 client_reregister",
             "IBV_EVENT_CLIENT_REREGISTER: Client reregister event for port number 1\n",
             0,
             0,
             {}},
            {"qp_error rv0 " + qpn_b + " fatal",
             "IBV_EVENT_QP_FATAL: QP critical event for QP with handle " + Ptr(qp_b.qp) + "\n",
             0,
             0,
             {{b, QX_CHANNEL_EV_QP_ERROR}}},
            {"qp_error rv0 " + qpn_a + " req_err",
             "IBV_EVENT_QP_REQ_ERR: QP Requestor wrong for QP with handle " + Ptr(qp_a.qp) + "\n",
             0,
             0,
             {{a, QX_CHANNEL_EV_QP_ERROR}}},
            {"qp_error rv0 " + qpn_b + " access_err",
             "IBV_EVENT_QP_ACCESS_ERR: QP access wrong event for QP with handle " + Ptr(qp_b.qp) +
                 "\n",
             0,
             0,
             {{b, QX_CHANNEL_EV_QP_ERROR}}},
            {"cq_error rv0 " + qpn_a + " send",
             "IBV_EVENT_CQ_ERR: CQ wrong for CQ with handle " + Ptr(cq0) + " for device rv0\n",
             QX_RDMA_DEV_CQ_ERROR,
             0,
             {}},
            {"gid_change rv1 3 0000:0000:0000:0000:0000:ffff:c612:0002",
             "IBV_EVENT_GID_CHANGE: GID table change event for device rv1 port number 1\n\n",
             QX_RDMA_DEV_CQ_ERROR,
             QX_RDMA_DEV_GID_CHANGED,
             {}},
            {"device_fatal rv0",
             "IBV_EVENT_DEVICE_FATAL: Fatal wrong event for device rv0\n",
             QX_RDMA_DEV_CQ_ERROR | QX_RDMA_DEV_FATAL,
             QX_RDMA_DEV_GID_CHANGED,
             {{a, QX_RDMA_CHANNEL_EV_ERROR}, {b, QX_RDMA_CHANNEL_EV_ERROR}}},
        };
        // Running total over the rows: b, a, b from the QP errors, then a, b from the fatal
        // device, five entries in the end.
        Events expected;
        LogCapture capture(QX_LOG_INFO);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.command);
            // The reply only says that the command was accepted. The event itself is handled on
            // the connection thread, hence the wait below.
            ASSERT_EQ(Inject(row.command), "ok");
            expected.insert(expected.end(), row.events.begin(), row.events.end());
            // The line comes first, the flag and the channel events right after it.
            EXPECT_TRUE(WaitFor([&] {
                // For rows that change no flag and add no channel event, the other conditions hold
                // beforehand, so the log line is what shows that the event was handled. Each row's
                // line is unique, so a count of 1 also rules out a duplicate.
                return capture.Count(row.line) == 1 && qx_dev_flags(dev0) == row.flags0 &&
                       qx_dev_flags(dev1) == row.flags1 && ActionEvents() == expected;
            })) << row.line;
            // Repeats the conditions one by one, so that after a timeout the failure output shows
            // which one differed and its value.
            EXPECT_EQ(capture.Count(row.line), 1) << row.line;
            EXPECT_EQ(ActionEvents(), expected);
            EXPECT_EQ(qx_dev_flags(dev0), row.flags0);
            EXPECT_EQ(qx_dev_flags(dev1), row.flags1);
        }
        for (const testing::LoggedLine& line : capture.Lines()) {
            if (line.text.find("IBV_EVENT_") == 0) {
                EXPECT_EQ(line.func, "print_async_event");
                EXPECT_EQ(line.level, QX_LOG_WARNING);
            }
        }
        // The peer was told to reset each channel of the failed device.
        qx_msg_hdr_t resets[2];
        // A stream socket may deliver the two headers in pieces, so bytes are gathered across
        // polls. A read that returns -1 or 0 adds nothing.
        size_t got = 0;
        ASSERT_TRUE(WaitFor([&] {
            const ssize_t n =
                read(peer[1], reinterpret_cast<char*>(resets) + got, sizeof(resets) - got);
            got += n > 0 ? static_cast<size_t>(n) : 0;
            return got == sizeof(resets);
        }));
        // Ids 1 and 2 must come first. The first QP error hit b, so a reset sent for it would put
        // id 2 at index 0 and fail here.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(resets[i].type, QX_CTRL_CHANNEL_RESET);
            EXPECT_EQ(resets[i].ch.channel_id, i + 1);
            EXPECT_EQ(resets[i].ch.channel_kind, QX_CHANNEL_RC);
        }
        // The second device carries only its GID flag at this point, which must not count as a
        // failed device.
        EXPECT_EQ(capture.Count("All devices are abnormal.\n"), 0);

        ASSERT_EQ(Inject("device_fatal rv1"), "ok");
        expected.emplace_back(c, QX_RDMA_CHANNEL_EV_ERROR);
        EXPECT_TRUE(WaitFor([&] {
            return capture.Count("All devices are abnormal.\n") == 1 && ActionEvents() == expected;
        }));
        EXPECT_EQ(ActionEvents(), expected);
        // Only the fatal bit is tested, because the GID flag from the earlier row may be set
        // beside it.
        EXPECT_NE(qx_dev_flags(dev1) & QX_RDMA_DEV_FATAL, 0u);
        qx_rpc_lock_writer();
        // Detached before closing, so that the endpoint no longer refers to a descriptor number
        // that the system may hand out again.
        ep->fd = -1;
        qx_rpc_unlock_writer();
        close(peer[0]);
        close(peer[1]);
    }
    EXPECT_EQ(qx_verbs()->destroy_cq(cq0), 0);
    EXPECT_EQ(qx_verbs()->destroy_cq(cq1), 0);
}

}  // namespace
}  // namespace zumet::vorn::network
