// The RDMA collectors of the health checks: their registration and the state each fills for a
// set-up state of devices, channels and worker counters.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/health.h"
#include "network/transport/lpt_timer.h"
#include "rdma_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::RdmaContext;
using testing::SetAddr;

// Each test brings devices, channels or worker counters of a started context into a known state,
// calls one collector directly and reads its result back at fixed byte offsets. Locked holds the
// API lock around changes that the connection thread's own health pass could otherwise see half
// made, and Collect holds the same lock around the collector. Collect returns the fixture's single
// buffer, so a test has to finish reading one result before it collects the next.
template <typename T>
T At(const uint8_t* state, size_t offset) {
    T value;
    std::memcpy(&value, state + offset, sizeof(value));
    return value;
}

class RdmaHealth : public RdmaContext {
  protected:
    // Two devices, so that a test can tell a result for one device from a result over the whole
    // context.
    void SetUp() override { StartContext({"198.18.0.1", "198.18.0.2"}); }

    // Runs `change` under the API lock, where the connection thread's health pass reads what it
    // changes.
    template <typename Change>
    void Locked(Change change) {
        qx_rpc_lock_writer();
        change();
        qx_rpc_unlock_writer();
    }

    // Runs a collector as the connection thread does: under the API lock, into a cleared state.
    const uint8_t* Collect(qx_health_collector_t collector, void* target) {
        // A field the collector leaves alone reads as zero, and nothing of an earlier collection
        // can pass for a new result.
        std::memset(state_, 0, sizeof(state_));
        qx_rpc_lock_writer();
        collector(ctx_, state_, target);
        qx_rpc_unlock_writer();
        return state_;
    }

    // A byte array has no alignment for wider types, which is why At copies the value out instead
    // of casting the pointer.
    uint8_t state_[QX_HEALTH_STATE_BYTES];
};

TEST_F(RdmaHealth, TheFiveCollectorsAreRegistered) {
    std::vector<std::pair<uint32_t, qx_health_collector_t>> found;
    // Other collectors may be on the list too; they are passed over and do not fail the test.
    for (qx_health_node_t* node = ctx_->health_ctx->head; node != nullptr; node = node->next) {
        switch (node->id) {
            case QX_HEALTH_DEVICE_STATE:
            case QX_HEALTH_CQ_STATE:
            case QX_HEALTH_CHANNEL_STATE:
            case QX_HEALTH_TX_IO_STATE:
            case QX_HEALTH_RX_IO_STATE:
                found.emplace_back(node->id, node->collector);
                break;
            default:
                break;
        }
    }
    // Vectors compare in order, so the list has to hold the five in this order, and a collector
    // registered twice fails as well.
    const std::vector<std::pair<uint32_t, qx_health_collector_t>> expected = {
        {QX_HEALTH_DEVICE_STATE, &rdma_check_dev_recover},
        {QX_HEALTH_CQ_STATE, &rdma_check_cq_err},
        {QX_HEALTH_CHANNEL_STATE, &rdma_check_channel_down},
        {QX_HEALTH_TX_IO_STATE, &rdma_check_tx_inflight},
        {QX_HEALTH_RX_IO_STATE, &rdma_check_rx_held},
    };
    EXPECT_EQ(found, expected);
}

TEST_F(RdmaHealth, DeviceStateGivesFatalFlagsAndRecoveries) {
    qx_dev_t& dev0 = ctx_->devs[0];
    qx_dev_t& dev1 = ctx_->devs[1];
    const uint8_t* state = Collect(&rdma_check_dev_recover, nullptr);
    // Four 32-bit words: the fatal flags of devices 0 and 1 at bytes 0 and 4, then their
    // recoveries at bytes 8 and 12.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(At<uint32_t>(state, i * 4), 0u) << i;
    }
    // Both fatal; the second is found again under its address and takes back its name, the first
    // has an address no device carries.
    uint8_t saved[16];
    Locked([&] {
        qx_dev_set_flags(&dev0, QX_RDMA_DEV_FATAL);
        qx_dev_set_flags(&dev1, QX_RDMA_DEV_FATAL);
        // The wrong name makes the recovery visible: the name can match kDev1 again only if the
        // collector wrote it back.
        std::strcpy(dev1.name, "stale_name_of_rv1");
        std::memcpy(saved, dev0.addr, sizeof(saved));
        SetAddr(dev0.addr, "198.18.0.99");
    });
    state = Collect(&rdma_check_dev_recover, nullptr);
    // Both fatal flags are set, but only device 1 counts a recovery, since the lookup by address
    // finds nothing for device 0.
    EXPECT_EQ(At<uint32_t>(state, 0), 1u);
    EXPECT_EQ(At<uint32_t>(state, 4), 1u);
    EXPECT_EQ(At<uint32_t>(state, 8), 0u);
    EXPECT_EQ(At<uint32_t>(state, 12), 1u);
    // The address and flags are put back before teardown, so the context ends with the devices it
    // started with.
    Locked([&] {
        EXPECT_STREQ(dev1.name, testing::kDev1);
        std::memcpy(dev0.addr, saved, sizeof(saved));
        qx_dev_clear_flags(&dev0, ~0u);
        qx_dev_clear_flags(&dev1, ~0u);
    });
}

TEST_F(RdmaHealth, CqOverrunIsAnyDevicesCqError) {
    EXPECT_EQ(At<uint32_t>(Collect(&rdma_check_cq_err, nullptr), 0), 0u);
    // The flag is on the second device alone, next to an unrelated one. The unrelated flag stays
    // set after the CQ error is cleared, so the final 0 shows that it does not count.
    qx_dev_set_flags(&ctx_->devs[1], QX_RDMA_DEV_CQ_ERROR | QX_RDMA_DEV_GID_CHANGED);
    EXPECT_EQ(At<uint32_t>(Collect(&rdma_check_cq_err, nullptr), 0), 1u);
    qx_dev_clear_flags(&ctx_->devs[1], QX_RDMA_DEV_CQ_ERROR);
    EXPECT_EQ(At<uint32_t>(Collect(&rdma_check_cq_err, nullptr), 0), 0u);
}

TEST_F(RdmaHealth, ChannelStateListsTheRdmaDataChannelsWithTheirDownTime) {
    qx_ep_t* ep = AddEndpoint();
    qx_channel_t* up = &AddChannel(ep, &ctx_->devs[0])->base;
    qx_channel_t* down = &AddChannel(ep, &ctx_->devs[1], nullptr, QX_CHANNEL_STATE_CLOSED)->base;
    qx_channel_t* other = &AddChannel(ep, &ctx_->devs[1])->base;
    Locked([&] {
        other->kind = QX_CHANNEL_XRC_SRQ;  // not a data channel
        // 5,000,000 microseconds back, that is five seconds of down time.
        down->down_since_us = get_current_time(ctx_->clock) - 5000000;
    });
    const uint8_t* state = Collect(&rdma_check_channel_down, ep);
    // Byte 0 holds the count and byte 1 the transport type. Entries of 16 bytes follow from byte
    // 8, each a channel address and its down time, so the second entry starts at 8 + 16 = 24.
    ASSERT_EQ(state[0], 2);
    EXPECT_EQ(state[1], QX_TRANSPORT_TYPE_RC);
    EXPECT_EQ(At<uint64_t>(state, 8), reinterpret_cast<uintptr_t>(up));
    EXPECT_EQ(At<uint64_t>(state, 16), 0u);
    EXPECT_EQ(At<uint64_t>(state, 24), reinterpret_cast<uintptr_t>(down));
    EXPECT_GE(At<uint64_t>(state, 32), 5000000u);
    // The clock runs on between setting the time and collecting, so the check allows a slow run up
    // to a minute more.
    EXPECT_LT(At<uint64_t>(state, 32), 5000000u + 60000000u);

    // With another transport type the endpoint lists no channels, though its type is still
    // reported.
    Locked([&] { ep->transport_type = QX_TRANSPORT_TYPE_POSIX_TCP; });
    state = Collect(&rdma_check_channel_down, ep);
    EXPECT_EQ(state[0], 0);
    EXPECT_EQ(state[1], QX_TRANSPORT_TYPE_POSIX_TCP);
    Locked([&] { ep->transport_type = QX_TRANSPORT_TYPE_RC; });
}

TEST_F(RdmaHealth, IoStatesAreTheWorkersBacklogsPerDomain) {
    qx_worker_domain_t& domain = ctx_->workers[0].domains[0];
    domain.tx.add(5);
    domain.tx_done.add(2);
    domain.received.add(7);
    domain.returned.add(3);
    // A backlog is the difference of two counters: 5 - 2 = 3 sends in flight and 7 - 3 = 4
    // messages held. Adding 3 and 4 to the second counters brings both to zero.
    EXPECT_EQ(At<uint64_t>(Collect(&rdma_check_tx_inflight, &ctx_->workers[0]), 0), 3u);
    EXPECT_EQ(At<uint64_t>(Collect(&rdma_check_rx_held, &ctx_->workers[0]), 0), 4u);
    domain.tx_done.add(3);
    domain.returned.add(4);
    EXPECT_EQ(At<uint64_t>(Collect(&rdma_check_tx_inflight, &ctx_->workers[0]), 0), 0u);
    EXPECT_EQ(At<uint64_t>(Collect(&rdma_check_rx_held, &ctx_->workers[0]), 0), 0u);
}

}  // namespace
}  // namespace zumet::vorn::network
