// The stack on a net_tap port against the kernel on the other side of the tap (198.18.1.1 on
// zt0, the stack 198.18.1.2): start-up brings zt0 up, ARP works both ways, the kernel's pings are
// answered, and the DPDK I/O module's tables and offload requests behave on a real port.
// Runs as the ctest entry "tcpstack_tap", alone in its process.
#include <net/if.h>
#include <rte_ethdev.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tcpstack/arp/arp.h"
#include "tcpstack/config/config.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/io/tx_queue_tag.h"
#include "tcpstack/ip/ethernet.h"
#include "tcpstack/vdev_fixture.h"

namespace zumet::vorn::tcpstack {
namespace {

using namespace test_frames;
using vdev_test::Background;
using vdev_test::Shell;
using vdev_test::VdevStack;

// Flags and hardware address of a kernel interface.
bool KernelInterface(const char* name, short* flags, Mac* mac) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", name);
    bool ok = sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    *flags = request.ifr_flags;
    ok = ok && ioctl(sock, SIOCGIFHWADDR, &request) == 0;
    *mac = MacOf(reinterpret_cast<const uint8_t*>(request.ifr_hwaddr.sa_data));
    if (sock >= 0) {
        close(sock);
    }
    return ok;
}

class VdevTap : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        stack_ = new VdevStack();
        // The sandbox must let this process make tap devices.
        stack_->Require(
            {"ip tuntap add dev ztprobe mode tap", "ip tuntap del dev ztprobe mode tap"});
        vdev_test::VdevOptions options;
        options.devices = {"--vdev=net_tap0,iface=zt0,mac=fixed"};
        options.ports = {{"zt0", "198.18.1.2", 24}};
        options.zazur_extra = "tso = \"enable\";";
        if (!stack_->Start(options)) {
            return;
        }
        port_ = CONFIG.ports[0].port_id;
        // What zare_init left of zt0, before the kernel's side gets its address.
        Mac mac{};
        KernelInterface("zt0", &flags_after_init_, &mac);
        address_status_ = Shell("ip addr add 198.18.1.1/24 dev zt0 && ip link set zt0 up");
    }
    static void TearDownTestSuite() {
        delete stack_;
        stack_ = nullptr;
    }
    void SetUp() override {
        if (!stack_->skip_reason().empty()) {
            GTEST_SKIP() << stack_->skip_reason();
        }
        ASSERT_TRUE(stack_->ready());
    }

    static uint32_t Ours() { return Ip("198.18.1.2"); }
    static uint32_t Kernel() { return Ip("198.18.1.1"); }
    static Mac OurMac() { return MacOf(CONFIG.ports[0].mac); }
    int queue() const { return stack_->queue(); }
    thread_context* ctx() const { return stack_->ctx(); }

    static VdevStack* stack_;
    static int port_;
    static short flags_after_init_;
    static int address_status_;
};

VdevStack* VdevTap::stack_ = nullptr;
int VdevTap::port_ = -1;
short VdevTap::flags_after_init_ = 0;
int VdevTap::address_status_ = -1;

// zare_init brings the tap up and, without flow rules on a tap, runs one core and one queue.
TEST_F(VdevTap, StartUpBringsTheTapUpWithoutSteering) {
    EXPECT_NE(flags_after_init_ & IFF_UP, 0);
    EXPECT_EQ(address_status_, 0);
    EXPECT_EQ(CONFIG.num_ports, 1);
    EXPECT_STREQ(CONFIG.ports[0].name, "zt0");
    EXPECT_EQ(CONFIG.ports[0].ip_addr, Ours());
    EXPECT_NE(CONFIG.ports[0].flags & ZARE_PORT_TSO, 0);
    EXPECT_EQ(CONFIG.num_queues, 1);
    EXPECT_EQ(CONFIG.num_cores, 1);
}

// The stack's request for the kernel's address is answered and learned.
TEST_F(VdevTap, TheStackResolvesTheKernel) {
    short flags = 0;
    Mac kernel_mac{};
    ASSERT_TRUE(KernelInterface("zt0", &flags, &kernel_mac));
    const uint8_t* mac = nullptr;
    ASSERT_EQ(GetDestinationHWaddr(Kernel(), 0, &mac), -1);
    RequestARP(stack_->mgr(), Kernel(), port_, queue(), stack_test::NowMs());
    EXPECT_EQ(zare_arp_pending_count(), 1);
    ASSERT_TRUE(stack_->PassUntil([&] { return GetDestinationHWaddr(Kernel(), 0, &mac) == 0; }));
    EXPECT_EQ(MacOf(mac), kernel_mac);
    EXPECT_EQ(zare_arp_pending_count(), 0);
}

// The kernel's pings of 16, 56 and 1400 bytes are all answered, and the kernel has learned the
// stack's MAC.
TEST_F(VdevTap, KernelPingsAreAnswered) {
    for (int size : {16, 56, 1400}) {
        SCOPED_TRACE(size);
        Background ping("ping -c 3 -i 0.2 -W 5 -s " + std::to_string(size) + " 198.18.1.2");
        EXPECT_TRUE(stack_->PassUntil([&] { return ping.Done(); }));
        EXPECT_EQ(ping.status(), 0) << ping.output();
        EXPECT_NE(ping.output().find("3 received"), std::string::npos) << ping.output();
    }
    std::string neighbours;
    EXPECT_EQ(Shell("ip neigh show 198.18.1.2 dev zt0", &neighbours), 0);
    EXPECT_NE(neighbours.find(MacText(OurMac())), std::string::npos) << neighbours;
    EXPECT_EQ(stack_->mgr()->nstat.tx_dropped, 0u);
}

// What the card hands up without an RSS hash carries the queue it came in on as its hash.
TEST_F(VdevTap, PacketsWithoutHashAreStampedWithTheirQueue) {
    Background ping("ping -c 1 -W 5 198.18.1.2");
    zare_manager* mgr = stack_->mgr();
    const io_module_func* iom = mgr->iom;
    int n = 0;
    while (n == 0 && !ping.Done()) {
        n = iom->recv(ctx(), port_, queue());
    }
    ASSERT_GT(n, 0);
    for (int k = 0; k < n; ++k) {
        rte_mbuf* m = iom->get_rx_buf(ctx(), port_, k, queue());
        ASSERT_NE(m, nullptr);
        EXPECT_NE(m->ol_flags & RTE_MBUF_F_RX_RSS_HASH, 0u);
        EXPECT_EQ(m->hash.rss, static_cast<uint32_t>(queue()));
        ProcessPacket(mgr, 0, stack_test::NowMs(), m);
    }
    EXPECT_EQ(iom->get_rx_buf(ctx(), port_, n, queue()), nullptr);
    EXPECT_EQ(iom->get_rx_buf(ctx(), port_, 0, queue() + 1), nullptr);
    iom->send(ctx(), port_, queue());
    EXPECT_TRUE(stack_->PassUntil([&] { return ping.Done(); }));
    EXPECT_EQ(ping.status(), 0) << ping.output();
}

// The send table: 512 buffers per pass, header buffers for short frames and data buffers for
// long ones, none beyond a data buffer's room; queues that are not the core's give none.
TEST_F(VdevTap, SendTablesHandOutAtMost512BuffersThatHoldTheFrame) {
    const io_module_func* iom = stack_->mgr()->iom;
    rte_mbuf* header = iom->get_tx_buf(ctx(), port_, queue(), 60);
    ASSERT_NE(header, nullptr);
    EXPECT_LT(rte_pktmbuf_tailroom(header) + 60, 128u);
    rte_mbuf* data = iom->get_tx_buf(ctx(), port_, queue(), 1442);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->pkt_len, 1442u);
    EXPECT_EQ(std::string(header->pool->name).rfind("mbuf_pool_tx-", 0), 0u);
    EXPECT_EQ(std::string(data->pool->name).rfind("mbuf_pool_tx_data-", 0), 0u);
    EXPECT_EQ(iom->get_tx_buf(ctx(), port_, queue(), 9300), nullptr);
    EXPECT_EQ(iom->get_tx_buf(ctx(), port_, queue() + 1, 60), nullptr);
    EXPECT_EQ(iom->get_tx_buf(ctx(), port_ + 1, queue(), 60), nullptr);
    std::vector<rte_mbuf*> frames = {header, data};
    while (rte_mbuf* m = iom->get_tx_buf(ctx(), port_, queue(), 60)) {
        frames.push_back(m);
    }
    EXPECT_EQ(frames.size(), static_cast<size_t>(ZARE_IO_BURST));
    // Frames the kernel drops: to nobody's MAC.
    for (rte_mbuf* m : frames) {
        memset(rte_pktmbuf_mtod(m, uint8_t*), 0, m->data_len);
        rte_pktmbuf_mtod(m, uint8_t*)[0] = 0x02;
        zazur_set_txq_tag(m, static_cast<uint32_t>(queue()));
    }
    EXPECT_EQ(iom->send(ctx(), port_, queue()), ZARE_IO_BURST);
    EXPECT_NE(iom->get_tx_buf(ctx(), port_, queue(), 60), nullptr);
    EXPECT_EQ(iom->send(ctx(), port_, queue()), 1);
}

// A frame tagged for another queue is logged and sent all the same; ARP is never logged.
TEST_F(VdevTap, FramesTaggedForAnotherQueueAreLoggedAndSent) {
    eal_test::LogCapture log;
    const io_module_func* iom = stack_->mgr()->iom;
    const Bytes frames[] = {Ethernet({0x02, 0, 0, 0, 0, 9}, OurMac(), 0x0800, Bytes(46, 0)),
                            Ethernet({0x02, 0, 0, 0, 0, 9}, OurMac(), 0x0806, Bytes(46, 0))};
    for (const Bytes& frame : frames) {
        rte_mbuf* m = iom->get_tx_buf(ctx(), port_, queue(), static_cast<uint16_t>(frame.size()));
        ASSERT_NE(m, nullptr);
        memcpy(rte_pktmbuf_mtod(m, uint8_t*), frame.data(), frame.size());
        zazur_set_txq_tag(m, 5);
    }
    EXPECT_EQ(iom->send(ctx(), port_, queue()), 2);
    EXPECT_EQ(log.Count("get pkt queue_idx:5; ctx queue:0, ip_proto:2048\n"), 1);
    EXPECT_EQ(log.Count("get pkt queue_idx"), 1);
}

// The offload requests of a tap (IPv4 and TCP checksums, TSO): on the last frame queued, and only
// while one is queued.
TEST_F(VdevTap, OffloadRequestsWorkOnTheLastQueuedFrame) {
    const io_module_func* iom = stack_->mgr()->iom;
    const char* driver = nullptr;
    EXPECT_EQ(iom->dev_control(ctx(), port_, queue(), ZARE_DEV_CTL_DRIVER_NAME, &driver), 0);
    EXPECT_STREQ(driver, "net_tap");
    EXPECT_EQ(iom->dev_control(ctx(), port_, queue(), ZARE_DEV_CTL_RX_IP_CKSUM, nullptr), -1);

    short flags = 0;
    Mac kernel_mac{};
    ASSERT_TRUE(KernelInterface("zt0", &flags, &kernel_mac));
    // Two TCP segments to a closed port of the kernel (it answers with resets the stack drops):
    // 1514 bytes on the wire asks for checksums only, 1515 also for segmentation.
    for (uint16_t frame_len : {1514, 1515}) {
        SCOPED_TRACE(frame_len);
        rte_mbuf* m = iom->get_tx_buf(ctx(), port_, queue(), frame_len);
        ASSERT_NE(m, nullptr);
        uint8_t* bytes = rte_pktmbuf_mtod(m, uint8_t*);
        memset(bytes, 0, frame_len);
        memcpy(bytes, kernel_mac.data(), 6);
        memcpy(bytes + 6, CONFIG.ports[0].mac, 6);
        bytes[12] = 0x08;
        auto* iph = reinterpret_cast<rte_ipv4_hdr*>(bytes + 14);
        iph->version_ihl = 0x45;
        iph->total_length = rte_cpu_to_be_16(static_cast<uint16_t>(frame_len - 14));
        iph->time_to_live = 64;
        iph->next_proto_id = 6;
        iph->src_addr = Ours();
        iph->dst_addr = Kernel();
        auto* tcph = reinterpret_cast<rte_tcp_hdr*>(iph + 1);
        tcph->src_port = rte_cpu_to_be_16(30720);
        tcph->dst_port = rte_cpu_to_be_16(9);
        tcph->data_off = 5 << 4;
        tcph->tcp_flags = RTE_TCP_ACK_FLAG;
        zazur_set_txq_tag(m, static_cast<uint32_t>(queue()));
        ASSERT_EQ(iom->dev_control(ctx(), port_, queue(), ZARE_DEV_CTL_TCPIP_CKSUM, iph), 0);
        EXPECT_EQ(m->l2_len, 14u);
        EXPECT_EQ(m->l3_len, 20u);
        EXPECT_EQ(m->l4_len, 20u);
        EXPECT_NE(m->ol_flags & RTE_MBUF_F_TX_TCP_CKSUM, 0u);
        EXPECT_NE(m->ol_flags & RTE_MBUF_F_TX_IP_CKSUM, 0u);
        if (frame_len == 1515) {
            EXPECT_NE(m->ol_flags & RTE_MBUF_F_TX_TCP_SEG, 0u);
            EXPECT_EQ(m->tso_segsz, 1500u - 14 - 20 - 20);  // the tap counts the Ethernet header
        } else {
            EXPECT_EQ(m->ol_flags & RTE_MBUF_F_TX_TCP_SEG, 0u);
        }
        EXPECT_EQ(tcph->cksum, rte_ipv4_phdr_cksum(iph, m->ol_flags));
    }
    EXPECT_EQ(iom->dev_control(ctx(), port_, queue(), ZARE_DEV_CTL_RX_IP_CKSUM, nullptr), 0);
    EXPECT_EQ(iom->send(ctx(), port_, queue()), 2);
    EXPECT_EQ(stack_->mgr()->nstat.tx_dropped, 0u);
    EXPECT_EQ(iom->dev_control(ctx(), port_, queue(), ZARE_DEV_CTL_RX_IP_CKSUM, nullptr), -1);
    EXPECT_EQ(iom->link_status(Ours()), 1);
    EXPECT_EQ(iom->link_status(Kernel()), 0);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
