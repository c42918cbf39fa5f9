// Opening RDMA devices on the software fabric (every failure the provider can be made to give, and
// what is given back), the capability rows, completion queues and queue-pair states.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rdma_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::Inject;
using testing::LogCapture;
using testing::OpenFds;
using testing::RdmaContext;
using testing::ScopedVerbs;
using testing::StubDev;
using testing::TestQp;

// The rfind call looks for a match at position 0 alone, so this is a prefix test. Expected lines
// can therefore stop early, before text that a case does not pin down.
bool HasLineStarting(const LogCapture& capture, const std::string& start) {
    for (const testing::LoggedLine& line : capture.Lines()) {
        if (line.text.rfind(start, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Tests here open into dev_, which is separate from ctx_->devs. Open overwrites dev_ without
// cleaning it, so a test must call qx_rdma_clean_dev after a successful open before it opens
// again.
class DeviceOpen : public RdmaContext {
  protected:
    void SetUp() override { StartContext(); }

    int Open(const char* name, qx_ctx_t* ctx) {
        // Starting from a zeroed device means the null checks after a failed open cannot trip over
        // handles from an earlier case.
        dev_ = qx_rdma_dev_t{};
        dev_.port = 1;
        dev_.gid_idx = 3;
        return qx_rdma_init_dev(ctx, name, &dev_);
    }

    qx_rdma_dev_t dev_{};
};

TEST_F(DeviceOpen, EachFailureGivesItsCodeAndLeavesNothingOpen) {
    struct Case {
        // The number after the call name comes back in the expected line, as 12 does in "errno
        // 12". For query_port the last number matters too: with 2 the open fails, while with 1 it
        // still succeeds.
        const char* fault;  // a provider fault armed first, or empty
        const char* name;
        bool with_context;  // false: no connection thread's epoll to join
        int code;
        const char* line;  // the start of a line it logs
    };
    const Case cases[] = {
        {"fail get_device_list 12", "rv1", true, QX_E_OPEN_DEVICE,
         "Failed to get IB devices list, errno 12."},
        {"fail get_device_name 22 6", "rv1", true, QX_E_OPEN_DEVICE, "IB device rv1 not found\n"},
        {"", "nodev", true, QX_E_OPEN_DEVICE, "IB device nodev not found\n"},
        {"fail open_device 19", "rv1", true, QX_E_OPEN_DEVICE,
         "Couldn't get context for rv1, errno 19."},
        {"fail alloc_pd 12", "rv1", true, QX_E_ALLOC_PD, "Failed to allocate PD, errno 12."},
        {"fail query_port 5 2", "rv1", true, QX_E_NOT_INIT,
         "Failed to query ibv port 1, device name rv1, ret 5,"},
        {"fail query_gid 5", "rv1", true, QX_E_NOT_INIT,
         "Failed to query ibv port 1, gid 3, device name rv1 ret 5,"},
        {"", "rv1", false, QX_E_NOT_INIT, "Failed to add async to epoll: 9."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault + std::string(" ") + c.name);
        // Counted afresh for each case, before the fault is armed, so a descriptor left open is
        // reported against the case that leaked it.
        const int fds = OpenFds();
        if (c.fault[0] != '\0') {
            // A fault that was not accepted would let the open succeed and make the later checks
            // misleading, so the test stops here.
            ASSERT_EQ(Inject(c.fault), "ok");
        }
        // A new capture for each case keeps a line logged by one case from satisfying the next.
        LogCapture capture;
        EXPECT_EQ(Open(c.name, c.with_context ? ctx_ : nullptr), c.code);
        EXPECT_TRUE(HasLineStarting(capture, c.line)) << c.line;
        EXPECT_EQ(dev_.context, nullptr);
        EXPECT_EQ(dev_.pd, nullptr);
        EXPECT_EQ(OpenFds(), fds);
    }
}

TEST_F(DeviceOpen, AFailedPortQueryStillOpensWithMtu1024) {
    const int fds = OpenFds();
    ASSERT_EQ(Inject("fail query_port 5 1"), "ok");
    ASSERT_EQ(Open("rv1", ctx_), 0);
    // active_mtu holds the verbs enum value, not a byte count: IBV_MTU_1024 is 3 and IBV_MTU_4096
    // is 5.
    EXPECT_EQ(dev_.active_mtu, static_cast<uint32_t>(IBV_MTU_1024));
    EXPECT_NE(dev_.pd, nullptr);
    EXPECT_TRUE(dev_.async_in_epoll);
    // In an IPv4-mapped GID bytes 10 and 11 are 0xff and the last four are the address, so byte 15
    // is the final 2.
    EXPECT_EQ(dev_.gid.raw[10], 0xff);  // the RoCE v2 GID of 198.18.0.2
    EXPECT_EQ(dev_.gid.raw[15], 2);
    qx_rdma_clean_dev(ctx_, &dev_);
    qx_rdma_clean_dev(ctx_, &dev_);  // a second clean finds nothing to give back
    EXPECT_EQ(OpenFds(), fds);

    // The injected failure was used up by the first open, so this one reads the real port MTU.
    ASSERT_EQ(Open("rv1", ctx_), 0);
    EXPECT_EQ(dev_.active_mtu, static_cast<uint32_t>(IBV_MTU_4096));
    qx_rdma_clean_dev(ctx_, &dev_);
}

// The capability rows: every limit one short of what the context wants fails with -1744.
TEST(DeviceCapability, EachLimitOneShortIsRefused) {
    ScopedVerbs verbs;
    struct Case {
        const char* device;
        uint8_t send_sge;
        uint8_t recv_sge;
        uint32_t tx_depth;
        uint32_t rx_depth;
        int code;
        const char* line_start;
    };
    const char* kCap = "Cap exceed, send sge(";
    const char* kSrq = "Cap exceed, max_srq";
    // The first row sits exactly on the limits of "cap" and passes, so they are inclusive; the
    // next four each raise one value by one, such as 4096 to 4097. In the same way "cap_srq_sge"
    // refuses 8 receive entries and accepts 7.
    const Case cases[] = {
        {"cap", 8, 8, 4096, 4096, 0, nullptr},
        {"cap", 9, 8, 4096, 4096, QX_E_DEVICE_CAPABILITY, kCap},
        {"cap", 8, 9, 4096, 4096, QX_E_DEVICE_CAPABILITY, kCap},
        {"cap", 8, 8, 4097, 4096, QX_E_DEVICE_CAPABILITY, kCap},
        {"cap", 8, 8, 4096, 4097, QX_E_DEVICE_CAPABILITY, kCap},
        {"cap_wr", 1, 1, 1024, 1024, QX_E_DEVICE_CAPABILITY, kCap},
        {"cap_srq_wr", 8, 8, 1024, 1024, QX_E_DEVICE_CAPABILITY, kSrq},
        {"cap_srq_sge", 8, 8, 1024, 1024, QX_E_DEVICE_CAPABILITY, kSrq},
        {"cap_srq_sge", 8, 7, 1024, 1024, 0, nullptr},
        {"rv0", 8, 8, 1024, 1024, 0, nullptr},  // no SRQs at all: the SRQ rows do not apply
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.send_sge) + " " +
                     std::to_string(c.recv_sge) + " " + std::to_string(c.tx_depth) + " " +
                     std::to_string(c.rx_depth));
        qx_rdma_dev_t dev{};
        dev.port = 1;
        dev.gid_idx = 3;
        int count = 0;
        ibv_device** list = qx_verbs()->get_device_list(&count);
        ASSERT_NE(list, nullptr);
        for (int i = 0; i < count; ++i) {
            if (std::string(qx_verbs()->get_device_name(list[i])) == c.device) {
                dev.context = qx_verbs()->open_device(list[i]);
            }
        }
        // The list may go only after open_device has used its entry; the opened context stays
        // valid without it.
        qx_verbs()->free_device_list(list);
        ASSERT_NE(dev.context, nullptr);
        qx_ctx_t ctx{};
        ctx.max_send_sge = c.send_sge;
        ctx.max_recv_sge = c.recv_sge;
        ctx.tx_cq_depth = c.tx_depth;
        ctx.rx_cq_depth = c.rx_depth;
        LogCapture capture;
        EXPECT_EQ(qx_rdma_check_dev_cap(&ctx, dev.context), c.code);
        // Copied before the query fault below is armed, so the last line belongs to the capability
        // check.
        const std::vector<testing::LoggedLine> lines = capture.Lines();
        if (c.line_start != nullptr) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().text.rfind(c.line_start, 0), 0u) << lines.back().text;
        }
        EXPECT_EQ(Inject("fail query_device 5"), "ok");
        // A failed query returns the provider's own 5, not QX_E_DEVICE_CAPABILITY, even for rows
        // that pass.
        EXPECT_EQ(qx_rdma_check_dev_cap(&ctx, dev.context), 5);
        qx_rdma_clean_dev(nullptr, &dev);
    }
}

TEST_F(DeviceOpen, CompletionQueuesAndQueuePairStates) {
    qx_rdma_dev_t* rdma_dev = StubDev(&ctx_->devs[0]);
    qx_cq_t* tx = qx_rdma_create_tx_cq(ctx_, rdma_dev);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(tx->dev, &ctx_->devs[0]);
    EXPECT_EQ(tx->transport, nullptr);
    EXPECT_EQ(tx->attached.load(), 0u);
    EXPECT_EQ(tx->length, 0u);
    qx_cq_t* rx = qx_rdma_create_rx_cq(ctx_, rdma_dev);
    ASSERT_NE(rx, nullptr);
    {
        // The inner block ends the queue pair's life before the queues are destroyed, since verbs
        // will not destroy a completion queue still in use by a queue pair.
        TestQp qp(rdma_dev, qx_rdma_verbs_cq(tx), qx_rdma_verbs_cq(rx));
        EXPECT_EQ(query_qp_state(qp.qp), IBV_QPS_INIT);
        ASSERT_EQ(Inject("fail query_qp 5"), "ok");
        // Queue-pair states start at 0 with IBV_QPS_RESET, so -1 cannot be mistaken for one.
        EXPECT_EQ(query_qp_state(qp.qp), -1);
    }
    EXPECT_EQ(query_qp_state(nullptr), -1);
    qx_rdma_destroy_tx_cq(tx);
    qx_rdma_destroy_rx_cq(rx);

    LogCapture capture;
    ASSERT_EQ(Inject("fail create_cq 12"), "ok");
    EXPECT_EQ(qx_rdma_create_rx_cq(ctx_, rdma_dev), nullptr);
    EXPECT_TRUE(HasLineStarting(capture, "Create rx cq failed, cq depth 1024, errno 12."));
}

}  // namespace
}  // namespace zumet::vorn::network
