// The local ports of a core: its slice of the range, sharing by reference between peers, refusal
// of a four-tuple already established or a listened port, giving back, and, with hashing on,
// only ports whose flow hashes to the core's queue (checked against DPDK's own Toeplitz hash).
#include <arpa/inet.h>
#include <rte_thash.h>

#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/core/zare_manager.h"
#include "tcpstack/flow/flow_table.h"
#include "tcpstack/flow/rss.h"
#include "tcpstack/socket/stack_socket.h"
#include "tcpstack/tcp/ephemeral_port.h"
#include "tcpstack/tcp_test_util.h"

namespace zumet::vorn::tcpstack {
namespace {

using tcp_test::LocalAddr;
using tcp_test::PeerAddr;

constexpr uint16_t kPeerPort = 80;

uint32_t Host(uint32_t network_addr) {
    return ntohl(network_addr);
}

// Three cores: this context takes the first slice, 30720 to 31231.
class EphemeralPorts : public tcp_test::TcpFixture {
  protected:
    EphemeralPorts() { options_.cpus = {1, 2, 3}; }

    ephemeral_port* lp() const { return mgr()->lport; }

    int Get(int host) {
        return get_ephemeral_port(mgr(), Host(LocalAddr()), Host(PeerAddr(host)), kPeerPort, 0,
                                  false);
    }

    void Listen(uint16_t port) {
        sockets_.push_back(std::make_unique<stack_socket>());
        stack_socket* socket = sockets_.back().get();
        socket->type = 3;
        socket->saddr.sin_family = AF_INET;
        socket->saddr.sin_addr.s_addr = LocalAddr();
        socket->saddr.sin_port = htons(port);
        listeners_.push_back(std::make_unique<tcp_listener>(tcp_listener{0, socket, nullptr}));
        ASSERT_EQ(zazur_flow_insert_listener(mgr(), listeners_.back().get()), 0);
    }

    std::vector<std::unique_ptr<tcp_listener>> listeners_;
};

// Every port of the slice once, then a port shared with the same peer while no flow holds the
// four-tuple; returning it once leaves it in use, twice frees it.
TEST_F(EphemeralPorts, SliceIsHandedOutThenSharedByReference) {
    ASSERT_EQ(lp()->lo, 30720);
    ASSERT_EQ(lp()->hi, 31231);
    EXPECT_EQ(get_local_ephemeral_port_num(lp()), 512);
    EXPECT_EQ(is_stream_leak(mgr()), 0);
    std::set<int> ports;
    for (int i = 0; i < 512; ++i) {
        const int port = Get(9);
        ASSERT_GE(port, 30720);
        ASSERT_LE(port, 31231);
        ports.insert(port);
    }
    EXPECT_EQ(ports.size(), 512u);
    EXPECT_EQ(lp()->num_ephemeral_used, 512);
    EXPECT_EQ(is_stream_leak(mgr()), 1);

    const int shared = Get(9);
    ASSERT_GE(shared, 30720);
    EXPECT_EQ(lp()->refcnt[shared - lp()->lo], 2u);
    EXPECT_EQ(lp()->num_ephemeral_used, 512);
    put_ephemeral_port(mgr(), static_cast<uint16_t>(shared));
    EXPECT_EQ(lp()->refcnt[shared - lp()->lo], 1u);
    EXPECT_EQ(lp()->num_ephemeral_used, 512);
    put_ephemeral_port(mgr(), static_cast<uint16_t>(shared));
    EXPECT_EQ(lp()->num_ephemeral_used, 511);
    // Not in use any more, and outside the slice: ignored.
    put_ephemeral_port(mgr(), static_cast<uint16_t>(shared));
    put_ephemeral_port(mgr(), 31232);
    EXPECT_EQ(lp()->num_ephemeral_used, 511);
    EXPECT_EQ(lp()->refcnt[shared - lp()->lo], 0u);
    EXPECT_EQ(Get(9), shared);  // the one free port
    for (int port : ports) {
        put_ephemeral_port(mgr(), static_cast<uint16_t>(port));
    }
    EXPECT_EQ(lp()->num_ephemeral_used, 0);
}

// With every port in use and each four-tuple with peer 9 established, a connect to peer 9 finds
// nothing; another peer shares a port, but never one with a listener.
TEST_F(EphemeralPorts, EstablishedFourTuplesAndListenersAreNotShared) {
    for (int i = 0; i < 512; ++i) {
        const int port = Get(9);
        ASSERT_GT(port, 0);
        tcp_stream* stream = MakeStream(static_cast<uint16_t>(port), 9);
        ASSERT_NE(stream, nullptr);
        stream->is_bound_addr = 1;
    }
    EXPECT_EQ(Get(9), -1);

    for (int port = 30720; port <= 31231; ++port) {
        if (port != 31000) {
            Listen(static_cast<uint16_t>(port));
        }
    }
    EXPECT_EQ(Get(10), 31000);
    EXPECT_EQ(lp()->refcnt[31000 - lp()->lo], 2u);
    put_ephemeral_port(mgr(), 31000);
    for (const auto& listener : listeners_) {
        zazur_flow_remove_listener(mgr(), listener.get());
    }
}

TEST_F(EphemeralPorts, CheckOfABoundPort) {
    const uint32_t laddr = Host(LocalAddr());
    const uint32_t raddr = Host(PeerAddr(9));
    EXPECT_TRUE(check_ephemeral_port(mgr(), laddr, raddr, 30900, kPeerPort, 0, false));
    ASSERT_NE(MakeStream(30900, 9), nullptr);
    EXPECT_FALSE(check_ephemeral_port(mgr(), laddr, raddr, 30900, kPeerPort, 0, false));
    EXPECT_TRUE(check_ephemeral_port(mgr(), laddr, Host(PeerAddr(10)), 30900, kPeerPort, 0, false));
    Listen(30901);
    EXPECT_FALSE(check_ephemeral_port(mgr(), laddr, raddr, 30901, kPeerPort, 0, false));
    zazur_flow_remove_listener(mgr(), listeners_.back().get());
}

TEST_F(EphemeralPorts, DportKeepsAPortOfTheSliceAndReplacesAnyOther) {
    uint16_t port = 30800;
    EXPECT_EQ(get_ephemeral_dport(mgr(), &port), 0);
    EXPECT_EQ(port, 30800);
    EXPECT_EQ(lp()->num_ephemeral_used, 0);
    port = 80;
    EXPECT_EQ(get_ephemeral_dport(mgr(), &port), 0);
    EXPECT_GE(port, 30720);
    EXPECT_LE(port, 31231);
    EXPECT_EQ(lp()->num_ephemeral_used, 1);
    for (int i = 1; i < 512; ++i) {
        uint16_t next = 0;
        ASSERT_EQ(get_ephemeral_dport(mgr(), &next), 0);
    }
    uint16_t none = 0;
    EXPECT_EQ(get_ephemeral_dport(mgr(), &none), -1);
    EXPECT_EQ(none, 0);
    for (int p = 30720; p <= 31231; ++p) {
        put_ephemeral_port(mgr(), static_cast<uint16_t>(p));
    }
    EXPECT_EQ(lp()->num_ephemeral_used, 0);
}

// One core over eight queues with s_hash: the whole range is the core's, and a port is granted
// only when DPDK's Toeplitz hash of the flow lands on the asked queue.
class EphemeralPortsHashed : public EphemeralPorts {
  protected:
    EphemeralPortsHashed() {
        options_.cpus = {};
        options_.zazur_extra = "s_hash = \"enable\";\nqueue_num = 8;\n";
    }
};

uint32_t SoftRssQueue(uint32_t laddr, uint32_t raddr, uint16_t lport, uint16_t rport) {
    uint32_t input[3] = {laddr, raddr, (uint32_t{lport} << 16) | rport};
    return (rte_softrss(input, 3, zazur_rss_sym_key) & 127) % 8;
}

TEST_F(EphemeralPortsHashed, OnlyPortsHashingToTheQueueAreGranted) {
    ASSERT_EQ(CONFIG.num_queues, 8);
    ASSERT_EQ(lp()->lo, 30720);
    ASSERT_EQ(lp()->hi, 32767);
    const uint32_t laddr = Host(LocalAddr());
    const uint32_t raddr = Host(PeerAddr(9));
    constexpr int kQueue = 3;
    int acceptable = 0;
    for (int port = lp()->lo; port <= lp()->hi; ++port) {
        acceptable += SoftRssQueue(laddr, raddr, static_cast<uint16_t>(port), 5201) == kQueue;
    }
    ASSERT_GT(acceptable, 0);
    ASSERT_LT(acceptable, 2048);

    // Distinct ports until the first shared one: exactly the acceptable ones.
    std::set<int> granted;
    for (;;) {
        const int port = get_ephemeral_port(mgr(), laddr, raddr, 5201, kQueue, true);
        ASSERT_GT(port, 0);
        EXPECT_EQ(SoftRssQueue(laddr, raddr, static_cast<uint16_t>(port), 5201),
                  static_cast<uint32_t>(kQueue))
            << port;
        if (!granted.insert(port).second) {
            break;
        }
    }
    EXPECT_EQ(static_cast<int>(granted.size()), acceptable);
    EXPECT_EQ(lp()->num_ephemeral_used, acceptable);

    uint16_t wrong = 0;
    for (int port = lp()->lo; port <= lp()->hi && wrong == 0; ++port) {
        if (SoftRssQueue(laddr, raddr, static_cast<uint16_t>(port), 5201) != kQueue) {
            wrong = static_cast<uint16_t>(port);
        }
    }
    EXPECT_FALSE(check_ephemeral_port(mgr(), laddr, raddr, wrong, 5201, kQueue, true));
    EXPECT_TRUE(check_ephemeral_port(mgr(), laddr, raddr, wrong, 5201, kQueue, false));
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
