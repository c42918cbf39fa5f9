// ARP on one context of the test I/O module, and the neighbour tables read from stand-ins for the
// kernel's "/proc/net/arp" and "/proc/net/route".
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tcpstack/arp/arp.h"
#include "tcpstack/arp/neighbour.h"
#include "tcpstack/config/config.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/ip/ethernet.h"
#include "tcpstack/stack_test_util.h"

namespace zumet::vorn::tcpstack {
namespace {

using namespace test_frames;
using stack_test::HarnessOptions;
using stack_test::RunPass;
using stack_test::SentFrame;
using stack_test::StackHarness;
using stack_test::TestIo;

// The first octet 0x02 marks a locally administered address. Its lowest bit is clear, so it is a
// unicast address, which a sender needs in order to be learned.
const Mac kPeerMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Runs each test on a freshly started stack with default options. Tests that need other options
// use plain TEST and start their own harness.
class ArpTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(stack_.Start(options_)); }

    // CONFIG.ports is indexed by the stack's index(), whereas frames are injected and taken by
    // port_id(). The two must not be mixed up.
    Mac OurMac() const { return MacOf(CONFIG.ports[stack_.index()].mac); }
    uint32_t Ours() const { return Ip("198.18.1.2"); }

    // Queues all frames, runs a single pass and returns what was sent on that queue. A negative
    // cpu_queue selects the stack's own queue.
    std::vector<SentFrame> Exchange(const std::vector<Bytes>& frames, int cpu_queue = -1) {
        const int queue = cpu_queue >= 0 ? cpu_queue : stack_.queue();
        for (const Bytes& frame : frames) {
            TestIo::Inject(stack_.port_id(), queue, frame);
        }
        // The clock moves on by one before each pass, so the first pass runs at 5001 and no two
        // passes made here share a time.
        RunPass(stack_.mctx(), ++clock_);
        return TestIo::TakeSent(stack_.port_id(), queue);
    }

    Bytes Request(const Mac& mac, uint32_t sender, uint32_t target) const {
        // The target's hardware address is left empty because it is what a request asks for. The
        // sender's MAC goes into both the Ethernet header and the ARP body.
        return Ethernet(kBroadcast, mac, 0x0806, Arp(1, mac, sender, {}, target));
    }
    Bytes Reply(const Mac& mac, uint32_t sender) const {
        return Ethernet(OurMac(), mac, 0x0806, Arp(2, mac, sender, OurMac(), Ours()));
    }

    // Hands out the pointer that the lookup filled in, not a copy of the MAC, and null when the
    // lookup fails. The test of a changed MAC relies on getting that pointer.
    const uint8_t* Resolve(uint32_t ip) const {
        const uint8_t* mac = nullptr;
        return GetDestinationHWaddr(ip, 0, &mac) == 0 ? mac : nullptr;
    }

    HarnessOptions options_;
    StackHarness stack_;
    uint32_t clock_ = 5000;
};

// A request for our address is answered to the asker, who is learned; a request for another
// address is ignored. Both are counted in, the answer out.
TEST_F(ArpTest, RequestsForOurAddressAreAnsweredAndTeachTheSender) {
    // A reference, so later reads see the live counters. The starting values are subtracted
    // because they need not be zero.
    const zare_net_stats& stats = stack_.mgr()->nstat;
    const uint64_t in_before = stats.arp_in;
    const uint64_t out_before = stats.arp_out;
    const std::vector<SentFrame> sent = Exchange({Request(kPeerMac, Ip("198.18.1.9"), Ours())});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(stats.arp_in - in_before, 1u);
    EXPECT_EQ(stats.arp_out - out_before, 1u);
    // An ARP frame is 14 bytes of Ethernet header plus 28 of ARP, 42 in all. The answer must be
    // padded by 18 to the Ethernet minimum of 60, which excludes the checksum.
    EXPECT_EQ(sent[0].bytes.size(), 60u);
    const Parsed reply = Parse(sent[0].bytes);
    EXPECT_EQ(reply.type, 0x0806);
    EXPECT_EQ(reply.dst, kPeerMac);
    EXPECT_EQ(reply.arp_op, 2);
    EXPECT_EQ(reply.arp_sha, OurMac());
    EXPECT_EQ(reply.arp_sip, Ours());
    EXPECT_EQ(reply.arp_tha, kPeerMac);
    EXPECT_EQ(reply.arp_tip, Ip("198.18.1.9"));
    const uint8_t* learned = Resolve(Ip("198.18.1.9"));
    ASSERT_NE(learned, nullptr);
    EXPECT_EQ(MacOf(learned), kPeerMac);
    // The newest entry is the last one in the table, and a learned neighbour covers exactly one
    // address.
    EXPECT_EQ(CONFIG.arp_table[CONFIG.num_arp - 1].prefix, 32);

    const Mac other = {0x02, 0, 0, 0, 0, 0x42};
    EXPECT_TRUE(Exchange({Request(other, Ip("198.18.1.10"), Ip("198.18.1.3"))}).empty());
    EXPECT_EQ(Resolve(Ip("198.18.1.10")), nullptr);
    EXPECT_EQ(stats.arp_in - in_before, 2u);
    EXPECT_EQ(stats.arp_out - out_before, 1u);
}

// One request per address while it is pending: it stays for 1000 ms and is gone after 1001.
TEST_F(ArpTest, OneRequestPerAddressUntilItTimesOut) {
    zare_manager* mgr = stack_.mgr();
    const uint32_t start = clock_;
    const uint64_t out_before = mgr->nstat.arp_out;
    RequestARP(mgr, Ip("198.18.1.20"), stack_.port_id(), stack_.queue(), start);
    // The repeated request finds the first still pending: it adds no second entry and sends
    // nothing, so both counts below stay at 1.
    RequestARP(mgr, Ip("198.18.1.20"), stack_.port_id(), stack_.queue(), start);
    EXPECT_EQ(zare_arp_pending_count(), 1);
    EXPECT_EQ(mgr->nstat.arp_out - out_before, 1u);
    // At an age of exactly 1000 ms the request is still pending. This pass also hands over the
    // frame that RequestARP queued, which is why the frames are taken after it.
    RunPass(stack_.mctx(), start + 1000);
    const std::vector<SentFrame> sent = TestIo::TakeSent(stack_.port_id(), stack_.queue());
    ASSERT_EQ(sent.size(), 1u);
    const Parsed request = Parse(sent[0].bytes);
    EXPECT_EQ(request.dst, kBroadcast);
    EXPECT_EQ(request.arp_op, 1);
    EXPECT_EQ(request.arp_sha, OurMac());
    EXPECT_EQ(request.arp_sip, Ours());
    EXPECT_EQ(request.arp_tip, Ip("198.18.1.20"));
    EXPECT_EQ(zare_arp_pending_count(), 1);
    // The capture starts after the pass at 1000 ms, so the line counted below belongs to the pass
    // at 1001.
    eal_test::LogCapture log;
    RunPass(stack_.mctx(), start + 1001);
    EXPECT_EQ(zare_arp_pending_count(), 0);
    EXPECT_EQ(log.Count("ARP request for 198.18.1.20 timed out.\n"), 1);
}

// A reply from an unknown sender teaches it and ends its request; a changed MAC is followed by
// the entry that cached pointers point at.
TEST_F(ArpTest, RepliesEndRequestsAndAChangedMacIsFollowed) {
    RequestARP(stack_.mgr(), Ip("198.18.1.30"), stack_.port_id(), stack_.queue(), clock_);
    Exchange({Reply(kPeerMac, Ip("198.18.1.30"))});
    EXPECT_EQ(zare_arp_pending_count(), 0);
    const uint8_t* cached = Resolve(Ip("198.18.1.30"));
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(MacOf(cached), kPeerMac);
    const Mac moved = {0x02, 0x99, 0, 0, 0, 0x30};
    Exchange({Reply(moved, Ip("198.18.1.30"))});
    // `cached` is read again without a new lookup, so the entry must have been changed in place.
    // Storing the new MAC in another entry would leave holders of the old pointer with the old
    // address.
    EXPECT_EQ(MacOf(cached), moved);
    EXPECT_EQ(Resolve(Ip("198.18.1.30")), cached);
}

// Static entries of "arp.conf" are not taken over by ARP.
TEST(ArpStatic, ConfiguredEntriesStay) {
    HarnessOptions options;
    options.arp_conf =
        "arp = ( { ip = \"198.18.1.40\"; prefix = 32; mac = \"02:00:00:00:00:40\"; } );\n";
    StackHarness stack;
    ASSERT_TRUE(stack.Start(options));
    // The frame asks for our address and claims the configured one as its sender, the kind of
    // request that teaches an unknown sender in the tests above.
    const Mac liar = {0x02, 0xBA, 0xD0, 0, 0, 0x40};
    TestIo::Inject(
        stack.port_id(), stack.queue(),
        Ethernet(kBroadcast, liar, 0x0806, Arp(1, liar, Ip("198.18.1.40"), {}, Ip("198.18.1.2"))));
    RunPass(stack.mctx(), 10);
    const uint8_t* mac = nullptr;
    ASSERT_EQ(GetDestinationHWaddr(Ip("198.18.1.40"), 0, &mac), 0);
    EXPECT_EQ(MacText(MacOf(mac)), "02:00:00:00:00:40");
    // The count shows that no second entry was added for the same address beside the configured
    // one.
    EXPECT_EQ(CONFIG.num_arp, 1);
}

// Senders off the port's subnet or without a unicast MAC are not learned, and however many
// senders there are, the table never grows beyond its 1024 entries.
TEST(ArpSpoofing, TheTableStaysBounded) {
    HarnessOptions options;
    // With a /16 all the 198.18.x.x senders below are on the port's subnet, so the table's limit
    // is what stops them and not the subnet check.
    options.prefix = 16;
    StackHarness stack;
    ASSERT_TRUE(stack.Start(options));
    const uint32_t ours = Ip("198.18.1.2");
    uint32_t clock = 1;
    const auto send_batch = [&](const std::vector<Bytes>& frames) {
        for (const Bytes& frame : frames) {
            TestIo::Inject(stack.port_id(), stack.queue(), frame);
        }
        // One pass need not take all the queued frames, so passes are repeated until one reports
        // no more work.
        while (RunPass(stack.mctx(), ++clock) > 0) {
        }
        // The answers are taken and dropped; the test looks at counters and the table.
        TestIo::TakeSent(stack.port_id(), stack.queue());
    };
    zare_manager* mgr = stack.mgr();
    const Mac multicast = {0x01, 0, 0x5E, 0, 0, 1};
    send_batch(
        {Ethernet(kBroadcast, kPeerMac, 0x0806, Arp(1, kPeerMac, Ip("10.1.1.1"), {}, ours)),
         Ethernet(kBroadcast, multicast, 0x0806, Arp(1, multicast, Ip("198.18.7.7"), {}, ours)),
         Ethernet(kBroadcast, kPeerMac, 0x0806, Arp(1, kPeerMac, Ip("198.18.255.255"), {}, ours))});
    EXPECT_EQ(mgr->nstat.arp_learn_refused, 3u);
    EXPECT_EQ(CONFIG.num_arp, 0);

    std::vector<Bytes> spoofed;
    for (uint32_t i = 0; i < 2000; ++i) {
        const uint32_t sender = htonl(ntohl(Ip("198.18.2.1")) + i);
        // The low 16 bits of i fill the last two octets, giving each sender its own MAC: 1999 is
        // 0x07CF and ends in 07:CF.
        const Mac mac = {0x02, 0x5F, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        spoofed.push_back(Ethernet(kBroadcast, mac, 0x0806, Arp(1, mac, sender, {}, ours)));
    }
    send_batch(spoofed);
    EXPECT_EQ(CONFIG.num_arp, ZARE_MAX_ARP_ENTRIES);
    // With 1024 entries the table takes the first 1024 senders and refuses the other 976, which
    // makes 979 with the three from before.
    EXPECT_EQ(mgr->nstat.arp_learn_refused, 3u + 2000 - ZARE_MAX_ARP_ENTRIES);
    EXPECT_EQ(mgr->nstat.arp_in, 3u + 2000);
    // Refusing to learn a sender does not make its frame invalid; the two cases are counted apart.
    EXPECT_EQ(mgr->nstat.invalid_arp, 0u);
}

// Only the master core learns: another core answers but leaves the table alone.
TEST(ArpCores, OnlyTheMasterCoreLearns) {
    HarnessOptions options;
    options.cpus = {1, 2};
    // The harness must not create a context itself, since the test needs two and creates them, cpu
    // 1 first.
    options.create_context = false;
    StackHarness stack;
    ASSERT_TRUE(stack.Start(options));
    mctx_t master = zare_create_context(1);
    mctx_t other = zare_create_context(2);
    ASSERT_NE(master, nullptr);
    ASSERT_NE(other, nullptr);
    // The frame goes to a queue of the second context, so that this context and not the master
    // handles it.
    const int other_queue = other->queues[0];
    TestIo::Inject(stack.port_id(), other_queue,
                   Ethernet(kBroadcast, kPeerMac, 0x0806,
                            Arp(1, kPeerMac, Ip("198.18.1.50"), {}, Ip("198.18.1.2"))));
    RunPass(other, 10);
    EXPECT_EQ(TestIo::TakeSent(stack.port_id(), other_queue).size(), 1u);
    EXPECT_EQ(CONFIG.num_arp, 0);
    // The test created both contexts, so it also destroys them, the master last.
    zare_destroy_context(other);
    zare_destroy_context(master);
}

// A Mellanox port pings the first address it asks for once for the life of the process, and the
// ARP timer reaps the ping.
TEST_F(ArpTest, AMellanoxPortPingsOnceAndTheTimerReapsIt) {
    // The flag is set by hand to send the test port down the Mellanox path. It has to be set
    // before the first RequestARP, which starts the ping.
    CONFIG.ports[stack_.index()].flags |= ZARE_PORT_MLX;
    eal_test::LogCapture log;
    // Loopback comes first because the first address is the one pinged, and it can answer without
    // a network.
    RequestARP(stack_.mgr(), Ip("127.0.0.1"), stack_.port_id(), stack_.queue(), clock_);
    RequestARP(stack_.mgr(), Ip("198.18.1.60"), stack_.port_id(), stack_.queue(), clock_);
    EXPECT_EQ(log.Count("ping -c 1 127.0.0.1 started"), 1);
    // The second request, for another address, must not have started a ping: the log has one
    // "started" line in total.
    EXPECT_EQ(log.Count("started"), 1);
    EXPECT_NE(CONFIG.ports[stack_.index()].flags & ZARE_PORT_PINGED, 0);
    // The ping is a real child process, so the wait is bounded by real time. The stack's own clock
    // just moves on by one per pass and says nothing about the child.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log.Count("exited with status") == 0 && std::chrono::steady_clock::now() < deadline) {
        RunPass(stack_.mctx(), ++clock_);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(log.Count("exited with status 0"), 1);
    // Cleared so that ECHILD below can come only from this waitpid. A return of 0 would mean that
    // a child is still running.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left to reap
    EXPECT_EQ(errno, ECHILD);
    TestIo::TakeSent(stack_.port_id(), stack_.queue());
}

// Each test calls Start() itself, because the kernel tables have to be in place before the stack
// first reads them.
class NeighbourTest : public ::testing::Test {
  protected:
    void Start(const std::string& proc_arp, const std::string& proc_route,
               const std::string& route_conf = "") {
        HarnessOptions options;
        options.proc_arp = proc_arp;
        options.proc_route = proc_route;
        options.route_conf = route_conf;
        ASSERT_TRUE(stack_.Start(options));
    }

    // The route neighbours in chain order: "destination/prefix via gateway" per entry.
    static std::vector<std::string> Routes() {
        std::vector<std::string> routes;
        // The callback has no captures, so it converts to a plain function pointer. The vector
        // reaches it through the void* argument.
        zare_neigh_for_each_route(
            [](int, int, const zare_route_entry* route, void* arg) {
                static_cast<std::vector<std::string>*>(arg)->push_back(
                    Dotted(route->daddr) + "/" + std::to_string(route->prefix) + " via " +
                    Dotted(route->gwaddr));
            },
            &routes);
        return routes;
    }

    StackHarness stack_;
};

TEST_F(NeighbourTest, CompleteKernelNeighboursAreLearnedAndFollowed) {
    // The third column holds the kernel's flags, with 0x2 for a complete entry: 0x2 and 0x6 have
    // that bit, 0x0 does not. The last row is on another device and is expected to be found all
    // the same.
    Start(
        "198.18.1.1       0x1         0x2         02:aa:00:00:00:01     *        net_null0\n"
        "198.18.1.5       0x1         0x0         00:00:00:00:00:00     *        net_null0\n"
        "198.18.1.6       0x1         0x6         02:aa:00:00:00:06     *        other\n",
        "");
    const uint8_t* mac = nullptr;
    ASSERT_EQ(find_mac_from_ip(Ip("198.18.1.1"), &mac), 0);
    EXPECT_EQ(MacText(MacOf(mac)), "02:aa:00:00:00:01");
    EXPECT_EQ(find_mac_from_ip(Ip("198.18.1.5"), &mac), -1);  // not complete
    EXPECT_EQ(find_mac_from_ip(Ip("198.18.1.6"), &mac), 0);
    const uint8_t* cached = nullptr;
    ASSERT_EQ(find_mac_from_ip(Ip("198.18.1.1"), &cached), 0);
    stack_.WriteProcArp(
        "198.18.1.1       0x1         0x2         02:aa:00:00:00:99     *        net_null0\n");
    eal_test::LogCapture log;
    sync_arp_neighbour();
    EXPECT_EQ(MacText(MacOf(cached)), "02:aa:00:00:00:99");
    EXPECT_EQ(log.Count("update entry for ip:198.18.1.1"), 1);
}

// Kernel routes over our port are learned, one entry per destination, prefix and port; of two
// default routes the last counts, and its gateway's neighbour gets a static entry.
TEST_F(NeighbourTest, KernelRoutesAreLearnedOnceWithTheLastDefaultRoute) {
    const std::string routes =
        "net_null0\t00000000\tFE0112C6\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "net_null0\t00000000\t010112C6\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "net_null0\t0000070A\t010112C6\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
        "net_null0\t0000070A\t010112C6\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
        "net_null0\t0000070A\t020112C6\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "net_null0\t0000000A\t020112C6\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"
        "net_null0\t0000080A\t020112C6\t0002\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
        "eth9\t0000090A\t020112C6\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0\n";
    Start("198.18.1.1       0x1         0x2         02:aa:00:00:00:01     *        net_null0\n",
          routes);
    ASSERT_NE(CONFIG.default_route, nullptr);
    EXPECT_EQ(CONFIG.default_route->gwaddr, Ip("198.18.1.1"));
    ASSERT_NE(CONFIG.gateway_arp, nullptr);
    EXPECT_EQ(MacText(MacOf(CONFIG.gateway_arp->mac)), "02:aa:00:00:00:01");
    std::vector<std::string> learned = Routes();
    std::sort(learned.begin(), learned.end());
    EXPECT_EQ(learned, (std::vector<std::string>{
                           "0.0.0.0/0 via 198.18.1.1", "10.0.0.0/8 via 198.18.1.2",
                           "10.7.0.0/16 via 198.18.1.1", "10.7.0.0/24 via 198.18.1.2"}));
    // Reading the same file again must find all four routes present and add none.
    sync_route_neighbour();
    EXPECT_EQ(Routes().size(), 4u);

    int port_id = -1;
    uint32_t nexthop = 0;
    EXPECT_EQ(find_outif_from_ip(Ip("10.7.0.9"), 0, &port_id, &nexthop), Ip("198.18.1.2"));
    EXPECT_EQ(port_id, stack_.port_id());
    // A more specific route of the same destination comes first in its chain.
    std::vector<std::string> chain;
    zare_neigh_for_each_route(
        [](int bucket, int, const zare_route_entry* route, void* arg) {
            // A bucket can hold other destinations that hash alike, so the address is compared as
            // well. The result is left unsorted, because the order within the chain is what is
            // tested.
            if (bucket == static_cast<int>(zare_neigh_bucket(Ip("10.7.0.0"))) &&
                route->daddr == Ip("10.7.0.0")) {
                static_cast<std::vector<std::string>*>(arg)->push_back(
                    std::to_string(route->prefix));
            }
        },
        &chain);
    EXPECT_EQ(chain, (std::vector<std::string>{"24", "16"}));
}

// The time source is passed as a plain function, which cannot carry state of its own, so the fake
// time lives at namespace scope.
uint64_t g_now_ms = 0;
uint64_t FakeNow() {
    return g_now_ms;
}

// A route miss re-reads the kernel's routes at most once a second.
TEST_F(NeighbourTest, RouteMissesReReadTheKernelAtMostOnceASecond) {
    Start("", "");
    // The sources take c_str() pointers, so the two strings are kept in locals that live to the
    // end of the test.
    const std::string arp = stack_.proc_arp();
    const std::string route = stack_.proc_route();
    const zare_neigh_sources sources{arp.c_str(), route.c_str(), FakeNow};
    zare_neigh_set_sources(&sources);
    g_now_ms = 5000;
    int port_id = -1;
    uint32_t nexthop = 0;
    // This miss at 5000 reads the still empty route file and starts the one-second wait.
    find_outif_from_ip(Ip("10.3.0.1"), 0, &port_id, &nexthop);
    EXPECT_EQ(port_id, -1);
    stack_.WriteProcRoute("net_null0\t0000030A\t010112C6\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0\n");
    g_now_ms = 5999;
    find_outif_from_ip(Ip("10.3.0.1"), 0, &port_id, &nexthop);
    EXPECT_EQ(port_id, -1);
    g_now_ms = 6000;
    find_outif_from_ip(Ip("10.3.0.1"), 0, &port_id, &nexthop);
    EXPECT_EQ(port_id, stack_.port_id());
    EXPECT_EQ(nexthop, Ip("198.18.1.1"));
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
