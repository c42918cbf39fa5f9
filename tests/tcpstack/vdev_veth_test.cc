// The stack on net_af_packet over a veth between two network namespaces, made here with
// `ip netns` (a bare unshare of the network would still show the host's /sys/class/net):
//
//   namespace A: vA 198.18.2.2/24, shared by the kernel and the stack as on a card in isolation
//                mode: the kernel owns ARP, nftables drops the stack's port range on its input;
//                routes 10.77.0.0/16 and default via 198.18.2.1. This process runs here.
//   namespace B: vB 198.18.2.1/24, transmit checksums off (frames reach A's packet socket
//                complete).
//
// The stack learns A's neighbours and routes, the default gateway included, from A's
// "/proc/net/arp" and "/proc/net/route". Runs as the ctest entry "tcpstack_veth".
#include <fcntl.h>
#include <rte_ethdev.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tcpstack/arp/arp.h"
#include "tcpstack/arp/neighbour.h"
#include "tcpstack/config/config.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/ip/ipv4.h"
#include "tcpstack/vdev_fixture.h"

namespace zumet::vorn::tcpstack {
namespace {

using namespace test_frames;
using vdev_test::Shell;
using vdev_test::VdevStack;

class VdevVeth : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        stack_ = new VdevStack();
        // The names live in this process's private /var/run: no other run sees them.
        const std::string a = ns_a_;
        const std::string b = ns_b_;
        const char* nft_rules =
            "add table inet zazur\n"
            "add chain inet zazur input { type filter hook input priority 0; }\n"
            "add rule inet zazur input tcp dport 30720-32767 drop\n";
        stack_->Require({
            "ip netns add " + a,
            "ip netns add " + b,
            "ip link add vA netns " + a + " type veth peer name vB netns " + b,
            "ip -n " + a + " link set lo up",
            "ip -n " + b + " link set lo up",
            "ip -n " + a + " addr add 198.18.2.2/24 dev vA",
            "ip -n " + b + " addr add 198.18.2.1/24 dev vB",
            "ip -n " + a + " link set vA up",
            "ip -n " + b + " link set vB up",
            "ip netns exec " + b + " ethtool -K vB tx off",
            "printf '" + std::string(nft_rules) + "' | ip netns exec " + a + " nft -f -",
            "ip -n " + a + " route add 10.77.0.0/16 via 198.18.2.1",
            "ip -n " + a + " route add default via 198.18.2.1",
            "ip netns exec " + a + " ping -c 1 -W 5 198.18.2.1",
        });
        if (!stack_->skip_reason().empty()) {
            return;
        }
        if (Shell("ip netns exec " + b + " cat /sys/class/net/vB/address", &peer_mac_text_) != 0) {
            return;
        }
        peer_mac_text_.resize(17);
        const int ns = open(("/var/run/netns/" + a).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            stack_->Skip("cannot enter namespace " + a + ": " + strerror(errno));
            return;
        }
        close(ns);
        vdev_test::VdevOptions options;
        options.devices = {"--vdev=net_af_packet0,iface=vA"};
        options.ports = {{"vA", "198.18.2.2", 24}};
        stack_->Start(options);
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

    static std::string MacOfText(const uint8_t* mac) { return MacText(MacOf(mac)); }

    static constexpr char ns_a_[] = "zazurA";
    static constexpr char ns_b_[] = "zazurB";
    static VdevStack* stack_;
    static std::string peer_mac_text_;
};

VdevStack* VdevVeth::stack_ = nullptr;
std::string VdevVeth::peer_mac_text_;

TEST_F(VdevVeth, NeighboursAndRoutesComeFromTheKernelOfNamespaceA) {
    ASSERT_EQ(CONFIG.num_ports, 1);
    EXPECT_STREQ(CONFIG.ports[0].name, "vA");
    const int port = CONFIG.ports[0].port_id;

    const uint8_t* mac = nullptr;
    ASSERT_EQ(find_mac_from_ip(Ip("198.18.2.1"), &mac), 0);
    EXPECT_EQ(MacOfText(mac), peer_mac_text_);

    int out = -1;
    uint32_t nexthop = 0;
    EXPECT_EQ(find_outif_from_ip(Ip("10.77.1.1"), 0, &out, &nexthop), Ip("198.18.2.1"));
    EXPECT_EQ(out, port);
    ASSERT_NE(CONFIG.default_route, nullptr);
    EXPECT_EQ(CONFIG.default_route->gwaddr, Ip("198.18.2.1"));
    EXPECT_EQ(CONFIG.default_route->port_id, port);

    uint8_t is_gateway = 0;
    EXPECT_EQ(GetOutputInterface(Ip("8.8.8.8"), 0, &is_gateway, &nexthop), port);
    EXPECT_EQ(is_gateway, 1);
    EXPECT_EQ(nexthop, Ip("198.18.2.1"));
    ASSERT_NE(CONFIG.gateway_arp, nullptr);
    ASSERT_EQ(GetDestinationHWaddr(Ip("8.8.8.8"), 1, &mac), 0);
    EXPECT_EQ(MacOfText(mac), peer_mac_text_);
}

// A neighbour the kernel learns later reaches the stack through the ARP timer, which re-reads
// "/proc/net/arp" while a request is pending (here for an address nobody answers).
TEST_F(VdevVeth, ALaterKernelNeighbourIsReadWhileARequestIsPending) {
    ASSERT_EQ(Shell("ip -n " + std::string(ns_b_) + " addr add 198.18.2.3/24 dev vB"), 0);
    ASSERT_EQ(Shell("ip netns exec " + std::string(ns_a_) + " ping -c 1 -W 5 198.18.2.3"), 0);
    const uint8_t* mac = nullptr;
    ASSERT_EQ(find_mac_from_ip(Ip("198.18.2.3"), &mac), -1);
    RequestARP(stack_->mgr(), Ip("198.18.2.77"), CONFIG.ports[0].port_id, stack_->queue(),
               stack_test::NowMs());
    ASSERT_TRUE(stack_->PassUntil([&] { return find_mac_from_ip(Ip("198.18.2.3"), &mac) == 0; }));
    EXPECT_EQ(MacOfText(mac), peer_mac_text_);
}

// A Mellanox port shares its kernel interface: the interface with the port's MAC gives its name,
// address and netmask.
TEST_F(VdevVeth, AMellanoxPortTakesItsAddressFromTheKernelInterface) {
    const zare_config saved = CONFIG;
    rte_eth_dev_info info{};
    ASSERT_EQ(rte_eth_dev_info_get(static_cast<uint16_t>(saved.ports[0].port_id), &info), 0);
    info.driver_name = "mlx5_pci";
    CONFIG.num_ports = 0;
    memset(CONFIG.port_slot, 0, sizeof(CONFIG.port_slot));
    const int rc = setup_dpdk_device(static_cast<uint16_t>(saved.ports[0].port_id), true, &info);
    const zare_port_info record = CONFIG.ports[0];
    const int ports = CONFIG.num_ports;
    CONFIG = saved;
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(ports, 1);
    EXPECT_STREQ(record.name, "vA");
    EXPECT_EQ(record.ip_addr, Ip("198.18.2.2"));
    EXPECT_EQ(record.netmask, Ip("255.255.255.0"));
    EXPECT_EQ(record.flags & (ZARE_PORT_MLX | ZARE_PORT_IN_USE), ZARE_PORT_MLX | ZARE_PORT_IN_USE);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
