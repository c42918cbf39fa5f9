// Two ports of one stack that nobody answers:
//   - net_memif0, a memif server whose client never comes: its link stays down and it takes no
//     frame, so a send must give up, free and count instead of holding the core;
//   - net_pcap0, replaying a capture of malformed frames (malformed_frames.h) written before the
//     EAL starts, its transmits going to a capture file: the replay only moves counters.
// Runs as the ctest entry "tcpstack_vdev", alone in its process.
#include <rte_ethdev.h>
#include <rte_mbuf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tcpstack/arp/arp.h"
#include "tcpstack/config/config.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/malformed_frames.h"
#include "tcpstack/vdev_fixture.h"

namespace zumet::vorn::tcpstack {
namespace {

using namespace test_frames;
using vdev_test::VdevStack;

// Ethernet takes frames whatever their destination: the capture need not know the port's MAC.
const Mac kPcapMac = {0x02, 0x70, 0x63, 0x61, 0x70, 0x01};
const Mac kPeerMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

uint32_t PcapIp() {
    return Ip("198.18.1.2");
}

// A classic capture file (microsecond stamps, Ethernet link type) holding `frames`.
bool WriteCapture(const std::string& path, const std::vector<Bytes>& frames) {
    std::ofstream file(path, std::ios::binary);
    const auto word = [&](uint32_t value) {
        file.write(reinterpret_cast<const char*>(&value), sizeof(value));
    };
    const auto half = [&](uint16_t value) {
        file.write(reinterpret_cast<const char*>(&value), sizeof(value));
    };
    word(0xA1B2C3D4);
    half(2);
    half(4);
    word(0);      // time zone
    word(0);      // accuracy
    word(65535);  // snapshot length
    word(1);      // Ethernet
    uint32_t second = 1;
    for (const Bytes& frame : frames) {
        word(second++);
        word(0);
        word(static_cast<uint32_t>(frame.size()));
        word(static_cast<uint32_t>(frame.size()));
        file.write(reinterpret_cast<const char*>(frame.data()),
                   static_cast<std::streamsize>(frame.size()));
    }
    return file.good();
}

class VdevMemifPcap : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        stack_ = new VdevStack();
        cases_ = new std::vector<stack_test::MalformedFrame>(
            stack_test::MalformedFrames(PcapIp(), kPcapMac, Ip("198.18.1.9"), kPeerMac));
        std::vector<Bytes> frames;
        for (const auto& c : *cases_) {
            frames.push_back(c.frame);
        }
        const std::string dir = stack_->conf().path();
        if (!WriteCapture(dir + "/malformed.pcap", frames)) {
            return;
        }
        vdev_test::VdevOptions options;
        options.devices = {
            "--vdev=net_memif0,role=server,socket=" + dir + "/memif.sock",
            "--vdev=net_pcap0,rx_pcap=" + dir + "/malformed.pcap,tx_pcap=" + dir + "/sent.pcap"};
        options.ports = {{"net_memif0", "198.18.3.2", 24}, {"net_pcap0", "198.18.1.2", 24}};
        stack_->Start(options);
    }

    static void TearDownTestSuite() {
        delete stack_;
        stack_ = nullptr;
        delete cases_;
        cases_ = nullptr;
    }

    void SetUp() override {
        if (!stack_->skip_reason().empty()) {
            GTEST_SKIP() << stack_->skip_reason();
        }
        ASSERT_TRUE(stack_->ready());
    }

    static const zare_port_info* PortNamed(const char* name) {
        for (int i = 0; i < CONFIG.num_ports; ++i) {
            if (strcmp(CONFIG.ports[i].name, name) == 0) {
                return &CONFIG.ports[i];
            }
        }
        return nullptr;
    }

    static VdevStack* stack_;
    static std::vector<stack_test::MalformedFrame>* cases_;
};

VdevStack* VdevMemifPcap::stack_ = nullptr;
std::vector<stack_test::MalformedFrame>* VdevMemifPcap::cases_ = nullptr;

// Without steering both ports are served by the one core on queue 0.
TEST_F(VdevMemifPcap, BothPortsRunOnOneCoreWithoutSteering) {
    const zare_port_info* memif = PortNamed("net_memif0");
    const zare_port_info* pcap = PortNamed("net_pcap0");
    ASSERT_NE(memif, nullptr);
    ASSERT_NE(pcap, nullptr);
    EXPECT_NE(memif->flags & ZARE_PORT_IN_USE, 0);
    EXPECT_NE(pcap->flags & ZARE_PORT_IN_USE, 0);
    EXPECT_EQ(CONFIG.num_queues, 1);
    EXPECT_EQ(CONFIG.num_cores, 1);
    rte_eth_link link{};
    ASSERT_EQ(rte_eth_link_get_nowait(static_cast<uint16_t>(memif->port_id), &link), 0);
    EXPECT_EQ(link.link_status, RTE_ETH_LINK_DOWN);
}

// The replayed capture is received whole and moves each frame's counters only: nothing is
// answered, nothing else is counted.
TEST_F(VdevMemifPcap, AReplayOfMalformedFramesOnlyMovesCounters) {
    const zare_port_info* pcap = PortNamed("net_pcap0");
    ASSERT_NE(pcap, nullptr);
    const auto port = static_cast<uint16_t>(pcap->port_id);
    const zare_net_stats& stats = stack_->mgr()->nstat;
    std::vector<uint64_t> expected = stack_test::Counters(stats);
    for (const auto& c : *cases_) {
        for (stack_test::Counter counter : c.counters) {
            const auto offset = reinterpret_cast<const uint64_t*>(&(stats.*counter)) -
                                reinterpret_cast<const uint64_t*>(&stats);
            ++expected[offset];
        }
    }
    rte_eth_stats card{};
    ASSERT_TRUE(stack_->PassUntil([&] {
        rte_eth_stats_get(port, &card);
        return card.ipackets >= cases_->size();
    }));
    EXPECT_EQ(card.ipackets, cases_->size());
    EXPECT_EQ(stack_test::Counters(stats), expected);
    // Passes after the replay find nothing more and send nothing.
    for (int pass = 0; pass < 10; ++pass) {
        EXPECT_EQ(stack_test::RunPass(stack_->mctx(), stack_test::NowMs()), 0);
    }
    rte_eth_stats_get(port, &card);
    EXPECT_EQ(card.opackets, 0u);
    EXPECT_EQ(stack_test::Counters(stats), expected);
}

// Frames for a memif without peer: the send returns, and what the port did not take is freed
// and counted as dropped; the send table is whole again for the next pass.
TEST_F(VdevMemifPcap, SendingOnAMemifWithoutPeerDropsAndCounts) {
    const zare_port_info* memif = PortNamed("net_memif0");
    ASSERT_NE(memif, nullptr);
    const io_module_func* iom = stack_->mgr()->iom;
    const uint64_t dropped = stack_->mgr()->nstat.tx_dropped;
    const Bytes frame = Ethernet(kBroadcast, MacOf(memif->mac), 0x0806, Bytes(46, 0));
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        int queued = 0;
        while (rte_mbuf* m = iom->get_tx_buf(stack_->ctx(), memif->port_id, stack_->queue(),
                                             static_cast<uint16_t>(frame.size()))) {
            memcpy(rte_pktmbuf_mtod(m, uint8_t*), frame.data(), frame.size());
            ++queued;
        }
        EXPECT_EQ(queued, ZARE_IO_BURST);
        EXPECT_EQ(iom->send(stack_->ctx(), memif->port_id, stack_->queue()), 0);
        EXPECT_EQ(stack_->mgr()->nstat.tx_dropped, dropped + round * ZARE_IO_BURST);
    }
    // The stack's own traffic takes the same road: an ARP request for a neighbour behind the
    // memif is dropped by the pass that sends it.
    RequestARP(stack_->mgr(), Ip("198.18.3.1"), memif->port_id, stack_->queue(),
               stack_test::NowMs());
    stack_test::RunPass(stack_->mctx(), stack_test::NowMs());
    EXPECT_EQ(stack_->mgr()->nstat.tx_dropped, dropped + 2 * ZARE_IO_BURST + 1);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
