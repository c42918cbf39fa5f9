// Packet capture with its real copy pool (about 2 GiB of DPDK memory): this suite runs in a ctest
// entry of its own ("tcpstack_capture"), alone, with an EAL of 2600 MB without hugepages. The
// test thread stands for the cores: it hands bursts to capture_pkt as the I/O module does and,
// where a test says so, marks a core online without letting it pass.
#include <pcap/pcap.h>
#include <rte_eal.h>
#include <rte_mbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tcpstack/capture/pcap_capture.h"
#include "tcpstack/core/rcu.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/rpc_test_client.h"
#include "tcpstack/test_frames.h"

namespace zumet::vorn::tcpstack {
namespace {

using namespace test_frames;
using eal_test::LogCapture;

constexpr Mac kOurs = {0x02, 0, 0, 0, 0, 0x02};
constexpr Mac kPeer = {0x02, 0, 0, 0, 0, 0x01};

Bytes TcpFrame(const char* src, const char* dst, uint16_t sport, uint16_t dport,
               uint16_t frag = 0x4000, size_t payload = 32) {
    Bytes tcp(20 + payload, 0);
    tcp[0] = static_cast<uint8_t>(sport >> 8);
    tcp[1] = static_cast<uint8_t>(sport);
    tcp[2] = static_cast<uint8_t>(dport >> 8);
    tcp[3] = static_cast<uint8_t>(dport);
    tcp[12] = 5 << 4;
    Ipv4Fields fields = Between(Ip(src), Ip(dst));
    fields.protocol = 6;
    fields.frag = frag;
    return Ethernet(kOurs, kPeer, 0x0800, Ipv4(fields, tcp));
}

Bytes ArpFrame() {
    return Ethernet(kBroadcast, kPeer, 0x0806,
                    Arp(1, kPeer, Ip("198.18.1.1"), {}, Ip("198.18.1.2")));
}

Bytes PingFrame() {
    return Ethernet(
        kOurs, kPeer, 0x0800,
        Ipv4(Between(Ip("198.18.1.1"), Ip("198.18.1.2")), IcmpEcho(8, 1, 1, Pattern(56))));
}

class Capture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        eal_test::EalOptions options;
        options.memory_mb = 2600;
        ASSERT_TRUE(eal_test::StartEal(options));
        pal_rcu_init();
        ASSERT_EQ(init_pcap(), 0);
        source_ = rte_pktmbuf_pool_create("capture_test_src", 2047, 0, 0, RTE_MBUF_DEFAULT_BUF_SIZE,
                                          SOCKET_ID_ANY);
        ASSERT_NE(source_, nullptr);
    }
    static void TearDownTestSuite() { uninit_pcap(); }

    void SetUp() override {
        dir_ = rpc_test::TempDir();
        zare_pcap_set_directory(dir_.c_str());
    }
    void TearDown() override {
        zare_pcap_set_directory(ZARE_PCAP_DEFAULT_DIRECTORY);
        std::filesystem::remove_all(dir_);
    }

    // Hands `frames` to `point` as one burst; the packets stay the caller's and are freed after.
    static void Feed(int point, const std::vector<Bytes>& frames) {
        std::vector<rte_mbuf*> burst;
        for (const Bytes& frame : frames) {
            rte_mbuf* m = rte_pktmbuf_alloc(source_);
            ASSERT_NE(m, nullptr);
            memcpy(rte_pktmbuf_append(m, static_cast<uint16_t>(frame.size())), frame.data(),
                   frame.size());
            burst.push_back(m);
        }
        capture_pkt(point, burst.data(), static_cast<uint32_t>(burst.size()));
        rte_pktmbuf_free_bulk(burst.data(), static_cast<unsigned>(burst.size()));
    }

    static int Create(int point, const std::string& name, pcap_filter filter = {},
                      const std::string& bpf = "") {
        filter.proto = 6;
        return create_pcap_session(point, name.c_str(), &filter, 0, bpf);
    }

    // Destroys session `id` and waits until the dumper released it.
    void DestroyAndWait(int id) {
        const int released = log_.Count("destory session");
        ASSERT_EQ(destroy_pcap_session(id), 0);
        WaitForLog("destory session", released + 1);
        ASSERT_EQ(log_.Count("destory session"), released + 1) << "session " << id;
    }

    // Giving a session's 2 GiB pool back touches all of it (DPDK clears what is freed), which
    // takes minutes on a loaded machine the first time: the dumper's lines get a generous bound.
    void WaitForLog(const std::string& text, int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (log_.Count(text) < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    Savefile Read(const std::string& name) {
        Savefile file = ReadPcap(dir_ + "/" + name);
        EXPECT_TRUE(file.opened) << file.error;
        return file;
    }

    static rte_mempool* source_;
    std::string dir_;
    LogCapture log_;
};

rte_mempool* Capture::source_ = nullptr;

TEST_F(Capture, WritesEveryPacketOfAPointAndOneSessionAtATime) {
    const int id = Create(PKT_CAPTURE_DRIVER_RX, "rx.pcap");
    ASSERT_GE(id, 0);
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/rx.pcap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Create(PKT_CAPTURE_DRIVER_RX, "second.pcap"), -1);
    EXPECT_EQ(log_.Count("capture point 1 already active"), 1);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/second.pcap"));

    const std::vector<Bytes> frames = {ArpFrame(), PingFrame(),
                                       TcpFrame("198.18.1.1", "198.18.1.2", 80, 30720)};
    Feed(PKT_CAPTURE_DRIVER_RX, frames);
    Feed(PKT_CAPTURE_DRIVER_TX, {PingFrame()});  // no session there
    DestroyAndWait(id);

    const Savefile file = Read("rx.pcap");
    EXPECT_EQ(file.linktype, DLT_EN10MB);
    EXPECT_EQ(file.snaplen, 65535);
    EXPECT_EQ(file.packets, frames);
    EXPECT_TRUE(file.whole);
    EXPECT_EQ(log_.Count("pcap: captured:3 dropped:0 for session:" + std::to_string(id)), 1);
}

TEST_F(Capture, CountLimitTupleFilterAndBpf) {
    pcap_filter limit{};
    limit.count_limit = 1;
    limit.count = 100;
    int id = Create(PKT_CAPTURE_DRIVER_TX, "limit.pcap", limit);
    ASSERT_GE(id, 0);
    for (int burst = 0; burst < 3; ++burst) {
        Feed(PKT_CAPTURE_DRIVER_TX, std::vector<Bytes>(50, PingFrame()));
    }
    DestroyAndWait(id);
    EXPECT_EQ(Read("limit.pcap").packets.size(), 100u);

    // Source address and destination port named: ARP, fragments, other ports and other sources
    // stay out.
    pcap_filter tuple{};
    tuple.tuple_filter = 1;
    tuple.src_ip = Ip("198.18.1.1");
    tuple.dst_port = htons(30720);
    id = Create(PKT_CAPTURE_DRIVER_RX, "tuple.pcap", tuple);
    ASSERT_GE(id, 0);
    const Bytes wanted = TcpFrame("198.18.1.1", "198.18.1.2", 80, 30720);
    Feed(PKT_CAPTURE_DRIVER_RX,
         {ArpFrame(), PingFrame(), wanted, TcpFrame("198.18.1.1", "198.18.1.2", 80, 30720, 0x2000),
          TcpFrame("198.18.1.1", "198.18.1.2", 80, 30720, 0x0010),
          TcpFrame("198.18.1.9", "198.18.1.2", 80, 30720),
          TcpFrame("198.18.1.1", "198.18.1.2", 80, 30721)});
    DestroyAndWait(id);
    EXPECT_EQ(Read("tuple.pcap").packets, std::vector<Bytes>{wanted});

    id = Create(PKT_CAPTURE_DRIVER_RX, "bpf.pcap", {}, "tcp src port 80");
    ASSERT_GE(id, 0);
    Feed(PKT_CAPTURE_DRIVER_RX,
         {ArpFrame(), wanted, PingFrame(), TcpFrame("198.18.1.1", "198.18.1.2", 81, 30720)});
    DestroyAndWait(id);
    EXPECT_EQ(Read("bpf.pcap").packets, std::vector<Bytes>{wanted});

    // An expression that does not compile refuses the session and leaves no file.
    EXPECT_EQ(Create(PKT_CAPTURE_DRIVER_RX, "bad.pcap", {}, "tcp port eighty"), -1);
    EXPECT_EQ(log_.Count("failed to compile tcpdump str"), 1);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/bad.pcap"));
}

TEST_F(Capture, NeverOverwritesOrFollowsALink) {
    { std::ofstream(dir_ + "/exists.pcap") << "keep"; }
    ASSERT_EQ(symlink("/tmp/capture-target", (dir_ + "/link.pcap").c_str()), 0);
    for (const char* name : {"exists.pcap", "link.pcap", "../up.pcap", "a/b.pcap"}) {
        EXPECT_EQ(Create(PKT_CAPTURE_DRIVER_RX, name), -1) << name;
    }
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/exists.pcap"), 4u);
    EXPECT_FALSE(std::filesystem::exists("/tmp/capture-target"));
    // A capture directory open to others is refused.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    EXPECT_EQ(Create(PKT_CAPTURE_DRIVER_RX, "open.pcap"), -1);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/open.pcap"));
}

// A core that stops passing keeps a destroyed session alive (its copies may still be in flight)
// without harm; once it passes, the session goes and the dumper ends; the next session starts a
// new dumper.
TEST_F(Capture, DestroyWhileACoreIsStoppedAndTheDumperComesBack) {
    constexpr int kStoppedCpu = 7;
    const int id = Create(PKT_CAPTURE_DRIVER_RX, "held.pcap");
    ASSERT_GE(id, 0);
    Feed(PKT_CAPTURE_DRIVER_RX, {PingFrame()});
    zare_rcu_online(kStoppedCpu);
    ASSERT_EQ(destroy_pcap_session(id), 0);
    EXPECT_EQ(destroy_pcap_session(id + 1000), -1);
    EXPECT_EQ(destroy_pcap_session(-1), -1);
    WaitForLog("pcap: captured:1 dropped:0 for session:" + std::to_string(id), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // at least one failed wait
    EXPECT_EQ(log_.Count("destory session"), 0);
    zare_rcu_quiescent(kStoppedCpu);
    zare_rcu_offline(kStoppedCpu);
    WaitForLog("no pcap sessions, exit...", 1);
    EXPECT_EQ(log_.Count("destory session"), 1);
    EXPECT_EQ(Read("held.pcap").packets.size(), 1u);

    const int next = Create(PKT_CAPTURE_DRIVER_RX, "next.pcap");
    ASSERT_GE(next, 0);
    WaitForLog("pkt capture thread running", 1);
    EXPECT_GE(log_.Count("pkt capture thread running"), 1);
    ASSERT_EQ(destroy_pcap_session(next), 0);
    WaitForLog("no pcap sessions, exit...", 2);
    EXPECT_EQ(log_.Count("no pcap sessions, exit..."), 2);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
