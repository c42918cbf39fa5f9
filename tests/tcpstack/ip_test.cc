// Ethernet, IPv4 and ICMP on one context of the test I/O module: what each malformed frame
// counts, the echo responder, routing and the output paths.
#include <rte_ip.h>
#include <rte_mbuf.h>

#include <cstring>

#include <gtest/gtest.h>

#include "tcpstack/arp/arp.h"
#include "tcpstack/config/config.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/ip/ethernet.h"
#include "tcpstack/ip/icmp.h"
#include "tcpstack/ip/ipv4.h"
#include "tcpstack/malformed_frames.h"
#include "tcpstack/stack_test_util.h"
#include "tcpstack/tcp/tcp_stream.h"

namespace zumet::vorn::tcpstack {
namespace {

using namespace test_frames;
using stack_test::HarnessOptions;
using stack_test::RunPass;
using stack_test::SentFrame;
using stack_test::StackHarness;
using stack_test::TestIo;

// Feeds hand-built frames to a running stack and inspects what comes out. Exchange() injects
// frames on the core's queue, runs one pass and takes the frames sent; tests that call the output
// functions directly must run the pass themselves, because those functions only prepare a frame
// for sending. An answer needs the peer's MAC, so tests that expect one first let the peer or
// gateway make itself known through ARP. IpRoutes repeats the setup with a gateway route and a
// default route, and IpNoRoute starts a stack with default options.
const Mac kPeerMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

class IpTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(stack_.Start(options_)); }

    Mac OurMac() const { return MacOf(CONFIG.ports[stack_.index()].mac); }
    uint32_t Ours() const { return Ip("198.18.1.2"); }

    // Injects `frames` and runs one pass; what the stack sent on the core's queue.
    std::vector<SentFrame> Exchange(const std::vector<Bytes>& frames) {
        // The frames are queued before the single pass, so the result holds whatever that pass
        // sent for them together.
        for (const Bytes& frame : frames) {
            TestIo::Inject(stack_.port_id(), stack_.queue(), frame);
        }
        RunPass(stack_.mctx(), ++clock_);
        return TestIo::TakeSent(stack_.port_id(), stack_.queue());
    }

    // The peer makes itself known by asking for our address.
    void Introduce(uint32_t peer, const Mac& mac) {
        // A broadcast ARP request (operation 1). Whatever the stack sends back is taken and
        // dropped here, so it does not show up in a later TakeSent().
        Exchange({Ethernet(kBroadcast, mac, 0x0806, Arp(1, mac, peer, {}, Ours()))});
    }

    Bytes Ping(uint32_t peer, uint16_t seq, const Bytes& data) {
        // ICMP type 8 is an echo request; 0x1234 is the identifier the reply has to repeat.
        return Ethernet(OurMac(), kPeerMac, 0x0800,
                        Ipv4(Between(peer, Ours()), IcmpEcho(8, 0x1234, seq, data)));
    }

    HarnessOptions options_;
    StackHarness stack_;
    uint32_t clock_ = 1000;
};

TEST_F(IpTest, MalformedFramesOnlyMoveTheirCounters) {
    for (const auto& c :
         stack_test::MalformedFrames(Ours(), OurMac(), Ip("198.18.1.9"), kPeerMac)) {
        SCOPED_TRACE(c.name);
        // A reference, so it shows the live counters, while `expected` is a copy taken before the
        // frame goes in. The stack is shared by the whole loop and counts accumulate, so each
        // frame is judged by its increments.
        const zare_net_stats& stats = stack_.mgr()->nstat;
        std::vector<uint64_t> expected = stack_test::Counters(stats);
        for (stack_test::Counter counter : c.counters) {
            // Turns a pointer to member into an index: the distance from the start of the struct
            // in uint64_t steps, so the third counter gives 2. This relies on the struct being
            // laid out as consecutive 64-bit counters and on Counters() listing them in that
            // order.
            const auto offset = reinterpret_cast<const uint64_t*>(&(stats.*counter)) -
                                reinterpret_cast<const uint64_t*>(&stats);
            ++expected[offset];
        }
        EXPECT_TRUE(Exchange({c.frame}).empty());
        // Comparing the full vectors also catches a counter that moved without being listed for
        // the frame.
        EXPECT_EQ(stack_test::Counters(stats), expected);
    }
}

// A correct echo request gets a reply of the same length, identifier, sequence and data, on the
// queue its hash names, tagged with it, to the MAC the peer's ARP taught.
TEST_F(IpTest, EchoRequestsAreAnsweredInKind) {
    const uint32_t peer = Ip("198.18.1.9");
    // Without this step the reply has no destination MAC and is not sent, as the next test shows.
    Introduce(peer, kPeerMac);
    for (size_t size : {0, 16, 56, 1400}) {
        SCOPED_TRACE(size);
        // The size doubles as sequence number and pattern seed, so a reply to another request
        // would stand out. The cast keeps the low byte: 1400 gives 120.
        const Bytes data = Pattern(size, static_cast<uint8_t>(size));
        const std::vector<SentFrame> sent =
            Exchange({Ping(peer, static_cast<uint16_t>(size), data)});
        ASSERT_EQ(sent.size(), 1u);
        const Parsed reply = Parse(sent[0].bytes);
        // Ethernet, IPv4 and ICMP headers plus the data: 56 bytes of data make a frame of 98.
        EXPECT_EQ(sent[0].bytes.size(), 14 + 20 + 8 + size);
        EXPECT_EQ(sent[0].tag, static_cast<uint32_t>(stack_.queue()));
        EXPECT_EQ(reply.dst, kPeerMac);
        EXPECT_EQ(reply.src, OurMac());
        EXPECT_EQ(reply.ip_src, Ours());
        EXPECT_EQ(reply.ip_dst, peer);
        EXPECT_TRUE(reply.ip_checksum_ok);
        EXPECT_EQ(reply.icmp_type, 0);
        EXPECT_EQ(reply.icmp_id, 0x1234);
        EXPECT_EQ(reply.icmp_seq, size);
        EXPECT_EQ(reply.icmp_data, data);
        EXPECT_TRUE(reply.icmp_checksum_ok);
    }
}

TEST_F(IpTest, EchoToAnUnknownPeerIsNotAnswered) {
    EXPECT_TRUE(Exchange({Ping(Ip("198.18.1.77"), 1, Pattern(56))}).empty());
    // The request itself teaches the stack no MAC: the reply is dropped and counted once.
    EXPECT_EQ(stack_.mgr()->nstat.no_dmac, 1u);
}

TEST_F(IpTest, TheFrameAfterAFullSendTableCountsNoMbuf) {
    zare_manager* mgr = stack_.mgr();
    const uint8_t* mac = kPeerMac.data();
    // No pass runs during the loop, so the frames stay in the send table until it is full.
    for (int i = 0; i < ZARE_IO_BURST; ++i) {
        ASSERT_NE(EthernetOutput(mgr, 0x0800, stack_.port_id(), stack_.queue(), mac, 46), nullptr);
    }
    EXPECT_EQ(EthernetOutput(mgr, 0x0800, stack_.port_id(), stack_.queue(), mac, 46), nullptr);
    EXPECT_EQ(mgr->nstat.no_mbuf, 1u);
    // The refused frame is not counted as sent.
    EXPECT_EQ(mgr->nstat.eth_out, static_cast<uint64_t>(ZARE_IO_BURST));
    eal_test::LogCapture log;
    // A negative port is refused with a log line of its own.
    EXPECT_EQ(EthernetOutput(mgr, 0x0800, -1, stack_.queue(), mac, 46), nullptr);
    EXPECT_EQ(log.Count("No interface set!\n"), 1);
    RunPass(stack_.mctx(), ++clock_);
    EXPECT_EQ(TestIo::TakeSent(stack_.port_id(), stack_.queue()).size(),
              static_cast<size_t>(ZARE_IO_BURST));
}

class IpRoutes : public IpTest {
  protected:
    // Set in the constructor because SetUp(), which runs after it, hands the options to Start().
    IpRoutes() {
        options_.route_conf =
            "routes = (\n"
            "  { daddr = \"10.7.0.0\"; gwaddr = \"198.18.1.1\"; prefix = 16; ifname = "
            "\"net_null0\"; },\n"
            "  { daddr = \"0.0.0.0\"; gwaddr = \"198.18.1.254\"; prefix = 0; ifname = "
            "\"net_null0\"; }\n"
            ");\n";
    }
};

TEST_F(IpRoutes, RoutesChooseThePortAndTheNextHop) {
    // Start values that differ from the expected results, so the zeros checked below prove that
    // both outputs are written even for a directly reachable address.
    uint8_t is_gateway = 7;
    uint32_t nexthop = 1;
    EXPECT_EQ(GetOutputInterface(Ip("198.18.1.9"), 0, &is_gateway, &nexthop), stack_.port_id());
    EXPECT_EQ(is_gateway, 0);
    EXPECT_EQ(nexthop, 0u);
    EXPECT_EQ(GetOutputInterface(Ip("10.7.3.4"), 0, &is_gateway, &nexthop), stack_.port_id());
    EXPECT_EQ(is_gateway, 1);
    EXPECT_EQ(nexthop, Ip("198.18.1.1"));
    EXPECT_EQ(GetOutputInterface(Ip("8.8.8.8"), 0, &is_gateway, &nexthop), stack_.port_id());
    EXPECT_EQ(nexthop, Ip("198.18.1.254"));
    // From a source address no route has, only the default route is left.
    EXPECT_EQ(GetOutputInterface(Ip("198.18.1.9"), Ip("1.2.3.4"), &is_gateway, &nexthop),
              stack_.port_id());
    EXPECT_EQ(nexthop, Ip("198.18.1.254"));
}

TEST(IpNoRoute, NoRouteIsLoggedAndNothingSent) {
    StackHarness stack;
    ASSERT_TRUE(stack.Start());
    eal_test::LogCapture log;
    uint8_t is_gateway = 0;
    uint32_t nexthop = 0;
    EXPECT_EQ(GetOutputInterface(Ip("10.9.9.9"), Ip("198.18.1.2"), &is_gateway, &nexthop), -1);
    EXPECT_EQ(log.Count("No route to 10.9.9.9, from 198.18.1.2\n"), 1);
    EXPECT_EQ(
        IPOutputStandalone(stack.mgr(), 1, 0, Ip("198.18.1.2"), Ip("10.9.9.9"), 8, stack.queue()),
        nullptr);
    // The pass would flush any queued frame, so the empty result also rules out an ARP request for
    // the unreachable address.
    RunPass(stack.mctx(), 5);
    EXPECT_TRUE(TestIo::TakeSent(stack.port_id(), stack.queue()).empty());
}

// IPOutput resolves a gatewayed stream's gateway: the first attempt asks ARP for it and sends
// nothing; once the gateway answered, the packet leaves to its MAC and the route and MAC stay
// cached in the stream.
TEST_F(IpRoutes, StreamOutputResolvesTheGatewayAndCachesIt) {
    tcp_send_vars sndvar{};
    // -1 marks the output port as not yet resolved; the first IPOutput() fills it in even though
    // it returns null.
    sndvar.nif_out = -1;
    tcp_stream stream{};
    stream.saddr = Ours();
    stream.daddr = Ip("10.7.3.4");
    stream.txq = stack_.queue();
    stream.sndvar = &sndvar;
    zare_manager* mgr = stack_.mgr();
    EXPECT_EQ(IPOutput(mgr, &stream, 20, clock_), nullptr);
    EXPECT_EQ(mgr->nstat.no_dmac, 1u);
    EXPECT_EQ(sndvar.nif_out, stack_.port_id());
    EXPECT_EQ(stream.nexthop, Ip("198.18.1.1"));
    // The ARP request is only queued by IPOutput(); this pass sends it.
    RunPass(stack_.mctx(), ++clock_);
    const std::vector<SentFrame> request = TestIo::TakeSent(stack_.port_id(), stack_.queue());
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(Parse(request[0].bytes).arp_tip, Ip("198.18.1.1"));

    const Mac gateway_mac = {0x02, 0, 0, 0, 0, 0x01};
    Exchange({Ethernet(OurMac(), gateway_mac, 0x0806,
                       Arp(2, gateway_mac, Ip("198.18.1.1"), OurMac(), Ours()))});
    EXPECT_EQ(zare_arp_pending_count(), 0);
    for (uint16_t id = 0; id < 2; ++id) {
        rte_mbuf* m = IPOutput(mgr, &stream, 20, clock_);
        ASSERT_NE(m, nullptr);
        // Offset 34 is 14 bytes of Ethernet plus 20 of IPv4. IPOutput() leaves the 20 payload
        // bytes to its caller, so they are cleared here before sending.
        memset(rte_pktmbuf_mtod_offset(m, uint8_t*, 34), 0, 20);
    }
    EXPECT_NE(sndvar.d_haddr, nullptr);
    EXPECT_EQ(mgr->nstat.ipv4_out, 2u);
    RunPass(stack_.mctx(), ++clock_);
    const std::vector<SentFrame> sent = TestIo::TakeSent(stack_.port_id(), stack_.queue());
    ASSERT_EQ(sent.size(), 2u);
    for (uint16_t id = 0; id < 2; ++id) {
        const Parsed packet = Parse(sent[id].bytes);
        EXPECT_EQ(packet.dst, gateway_mac);
        EXPECT_EQ(packet.ip_dst, Ip("10.7.3.4"));
        EXPECT_EQ(packet.protocol, 6);
        EXPECT_EQ(packet.ip_total, 40);
        EXPECT_TRUE(packet.ip_checksum_ok);
        // Bytes 18 and 19 are the identification field, at offset 4 of the IPv4 header, high byte
        // first. The values 0 and 1 show that the failed first attempt used up no number.
        EXPECT_EQ(sent[id].bytes[18] << 8 | sent[id].bytes[19], id);  // identification
    }
}

// A destination behind the default gateway resolves to the gateway's entry once the gateway is
// known.
TEST_F(IpRoutes, StandaloneOutputFallsBackToTheDefaultGateway) {
    zare_manager* mgr = stack_.mgr();
    EXPECT_EQ(IPOutputStandalone(mgr, 1, 0, Ours(), Ip("8.8.8.8"), 8, stack_.queue()), nullptr);
    const Mac gateway_mac = {0x02, 0, 0, 0, 0, 0xFE};
    Introduce(Ip("198.18.1.254"), gateway_mac);
    // Hearing from the default gateway's address fills this entry, which the second attempt needs
    // for a destination with no ARP entry of its own.
    ASSERT_NE(CONFIG.gateway_arp, nullptr);
    rte_mbuf* m = IPOutputStandalone(mgr, 1, 0, Ours(), Ip("8.8.8.8"), 8, stack_.queue());
    ASSERT_NE(m, nullptr);
    // An Ethernet frame starts with the destination MAC, so its first six bytes must be the
    // gateway's.
    EXPECT_EQ(memcmp(rte_pktmbuf_mtod(m, uint8_t*), gateway_mac.data(), 6), 0);
    memset(rte_pktmbuf_mtod_offset(m, uint8_t*, 34), 0, 8);
}

TEST_F(IpTest, RequestIcmpSendsAnEchoRequest) {
    const uint32_t peer = Ip("198.18.1.9");
    Introduce(peer, kPeerMac);
    const Bytes data = Pattern(24);
    // Here a nonzero result means success, unlike the -1 and null failures of the output functions
    // above.
    EXPECT_NE(RequestICMP(stack_.mgr(), Ours(), peer, 0x77, 3, data.data(), 24), 0);
    RunPass(stack_.mctx(), ++clock_);
    const std::vector<SentFrame> sent = TestIo::TakeSent(stack_.port_id(), stack_.queue());
    ASSERT_EQ(sent.size(), 1u);
    const Parsed request = Parse(sent[0].bytes);
    EXPECT_EQ(request.icmp_type, 8);
    EXPECT_EQ(request.icmp_id, 0x77);
    EXPECT_EQ(request.icmp_seq, 3);
    EXPECT_EQ(request.icmp_data, data);
    EXPECT_TRUE(request.icmp_checksum_ok);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
