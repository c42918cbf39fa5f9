// The stack on a net_tap port against the kernel on the other side of the tap (198.18.1.1 on
// zt0, the stack 198.18.1.2): start-up brings zt0 up, ARP works both ways, the kernel's pings are
// answered, and the DPDK I/O module's tables and offload requests behave on a real port; then the
// stack's TCP against the kernel's, both through the socket layer; and (VdevTapCapture) packet
// capture of that traffic at the driver's points.
// Runs as the ctest entries "tcpstack_tap" and "tcpstack_tap_capture", each alone in its process.
#include <net/if.h>
#include <pcap/pcap.h>
#include <rte_ethdev.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crc32c.h"
#include "tcpstack/arp/arp.h"
#include "tcpstack/capture/pcap_capture.h"
#include "tcpstack/config/config.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/flow/flow_table.h"
#include "tcpstack/io/dpdk_ports.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/io/tx_queue_tag.h"
#include "tcpstack/ip/ethernet.h"
#include "tcpstack/mem/kwbuf_dpdk.h"
#include "tcpstack/net/net_impl.h"
#include "tcpstack/rpc_test_client.h"
#include "tcpstack/socket/socket_table.h"
#include "tcpstack/socket/zare_socket.h"
#include "tcpstack/tcp/tcp_stream.h"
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
    static void SetUpTestSuite() { StartOnTap(vdev_test::VdevOptions{}.eal_memory_mb); }
    // The stack on zt0 with an EAL of `eal_memory_mb`, the kernel's side addressed and up.
    static void StartOnTap(int eal_memory_mb) {
        stack_ = new VdevStack();
        // The sandbox must let this process make tap devices.
        stack_->Require(
            {"ip tuntap add dev ztprobe mode tap", "ip tuntap del dev ztprobe mode tap"});
        vdev_test::VdevOptions options;
        options.devices = {"--vdev=net_tap0,iface=zt0,mac=fixed"};
        options.ports = {{"zt0", "198.18.1.2", 24}};
        // Send buffers large enough that a connection is not held to 16 KiB per round trip.
        options.zazur_extra = "tso = \"enable\";\n  sndbuf = 1048576;";
        options.eal_memory_mb = eal_memory_mb;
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

// The stack's connections against the kernel's TCP, through the socket layer on both sides: the
// stack's ends through "zazur" on the test thread, which also runs the core's passes; the
// kernel's ends through "posix" on a thread of their own. Every wait has a generous bound.
namespace tap_tcp {

constexpr auto kLimit = std::chrono::seconds(120);
constexpr const char kStackAddr[] = "198.18.1.2";
constexpr const char kKernelAddr[] = "198.18.1.1";
constexpr int kKernelPort = 5201;

uint8_t Pattern(int who, uint64_t offset) {
    return static_cast<uint8_t>(offset * 151 + (offset >> 11) + static_cast<uint64_t>(who) * 13);
}

// A counter of the kernel's TCP in /proc/net/snmp of this network namespace; -1 when unreadable.
long KernelTcpCounter(const std::string& name) {
    std::ifstream snmp("/proc/net/snmp");
    std::string names;
    std::string values;
    std::string line;
    while (std::getline(snmp, line)) {
        if (line.rfind("Tcp:", 0) == 0) {
            (names.empty() ? names : values) = line;
        }
    }
    std::istringstream name_words(names);
    std::istringstream value_words(values);
    std::string word;
    std::string value;
    while (name_words >> word && value_words >> value) {
        if (word == name) {
            return std::stol(value);
        }
    }
    return -1;
}

// The TCP segments the kernel's TCP of this namespace handed to IP: new ones (OutSegs, where a
// send that failed on the way out counts again when it is sent again) and retransmitted ones.
long KernelSegmentsSent() {
    return KernelTcpCounter("OutSegs") + KernelTcpCounter("RetransSegs");
}

// One end's traffic on a sock: writes `to_send` bytes of its pattern while it reads what arrives,
// both summed with CRC-32C.
struct Traffic {
    explicit Traffic(int who, uint64_t to_send) : who(who), to_send(to_send) {}

    // Writes what the sock takes, then reads what is there; whether anything moved.
    bool Step(sock* s) {
        bool moved = false;
        while (sent < to_send && error == 0) {
            const size_t n = std::min<uint64_t>(buffer.size(), to_send - sent);
            for (size_t i = 0; i < n; ++i) {
                buffer[i] = Pattern(who, sent + i);
            }
            iovec iov{buffer.data(), n};
            const ssize_t w = sock_writev(s, &iov, 1);
            if (w <= 0) {
                error = w < 0 && errno != EAGAIN ? errno : 0;
                break;
            }
            crc_sent = ::crc32c(buffer.data(), static_cast<uint32_t>(w), crc_sent);
            sent += static_cast<uint64_t>(w);
            moved = true;
        }
        while (!eof && error == 0) {
            const ssize_t r = sock_recv(s, buffer.data(), buffer.size(), 0);
            if (r < 0) {
                error = errno != EAGAIN ? errno : 0;
                break;
            }
            eof = r == 0;
            crc_received = ::crc32c(buffer.data(), static_cast<uint32_t>(r), crc_received);
            received += static_cast<uint64_t>(r);
            moved = moved || r > 0;
        }
        return moved;
    }
    // Everything sent and `expected` bytes received; the peer's FIN too unless `closes_first`.
    bool Done(uint64_t expected, bool closes_first) const {
        return sent == to_send && received == expected && (closes_first || eof);
    }

    int who;
    uint64_t to_send;
    uint64_t sent = 0;
    uint64_t received = 0;
    uint32_t crc_sent = 0;
    uint32_t crc_received = 0;
    bool eof = false;
    int error = 0;  // errno of the first failure other than EAGAIN
    std::vector<uint8_t> buffer = std::vector<uint8_t>(64 << 10);
};

// The kernel's end of one connection, on its own thread: connects to the stack's listener, or
// accepts the stack's connection on `listener`; waits for `go` when given; exchanges its traffic;
// then closes, first or after the stack's FIN, abortively (SO_LINGER 0) with `abort`.
class KernelEnd {
  public:
    KernelEnd(uint64_t to_send, uint64_t expected, bool closes_first)
        : traffic(1, to_send), expected_(expected), closes_first_(closes_first) {
        net_ = sock_library_init("posix", nullptr);
        ctx_ = create_sock_context(net_, 0);
    }
    ~KernelEnd() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void Connect(int port) {
        thread_ =
            std::thread([this, port] { Run(sock_connect(net_, kStackAddr, port, nullptr, ctx_)); });
    }
    void Accept(sock* listener) {
        thread_ = std::thread([this, listener] {
            sock* s = nullptr;
            const auto deadline = std::chrono::steady_clock::now() + kLimit;
            while ((s = sock_accept(listener)) == nullptr &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            Run(s);
        });
    }
    sock* Listen() { return sock_listen(net_, kKernelAddr, kKernelPort, ctx_); }
    void Join() { thread_.join(); }

    Traffic traffic;
    bool abort = false;
    std::atomic<bool>* go = nullptr;
    std::atomic<bool> done{false};

  private:
    void Run(sock* s) {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (s != nullptr && go != nullptr && !go->load() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (s != nullptr && traffic.error == 0 && !traffic.Done(expected_, closes_first_) &&
               std::chrono::steady_clock::now() < deadline) {
            if (!traffic.Step(s)) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        if (s == nullptr) {
            traffic.error = errno != 0 ? errno : ENOTCONN;
        } else {
            if (abort) {
                const linger hard{1, 0};
                setsockopt(sock_get_fd(s), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            }
            sock_close(s);
        }
        done = true;
    }

    net_impl* net_ = nullptr;
    void* ctx_ = nullptr;
    uint64_t expected_;
    bool closes_first_;
    std::thread thread_;
};

// A value of the stack's configuration for one test, put back at its end.
template <class T>
class ScopedValue {
  public:
    ScopedValue(T* field, T value) : field_(field), saved_(*field) { *field = value; }
    ~ScopedValue() { *field_ = saved_; }

  private:
    T* field_;
    T saved_;
};

// An nftables rule of this network namespace that drops one packet in 20 at random on the kernel's
// `hook` ("input" or "output") of zt0, removed at the end.
class RandomLoss {
  public:
    explicit RandomLoss(const std::string& hook) {
        const std::string device = hook == "input" ? "iifname" : "oifname";
        status_ = Shell(
            "nft add table ip vorn_loss && nft add chain ip vorn_loss lose '{ type "
            "filter hook " +
                hook + " priority 0; }' && nft add rule ip vorn_loss lose " + device +
                " zt0 numgen random mod 20 0 counter drop",
            &output_);
    }
    ~RandomLoss() { Shell("nft delete table ip vorn_loss"); }
    bool ok() const { return status_ == 0; }
    // The packets the rule dropped so far; -1 when its counter cannot be read.
    long Dropped() const {
        std::string rules;
        if (Shell("nft list table ip vorn_loss", &rules) != 0) {
            return -1;
        }
        const size_t at = rules.find("counter packets ");
        return at == std::string::npos ? -1 : std::stol(rules.substr(at + 16));
    }
    const std::string& output() const { return output_; }

  private:
    int status_ = -1;
    std::string output_;
};

}  // namespace tap_tcp

// The tests of the stack's TCP against the kernel's.
class VdevTapTcp {
  public:
    explicit VdevTapTcp(VdevStack* stack)
        : stack_(stack), net_(net_impl_find("zazur")), ctx_(stack->mctx()) {}

    // Runs the core's passes (the run loop, through the socket layer) until `done`; whether it
    // held within the limit.
    bool Pass(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + tap_tcp::kLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            sock_run_stack(net_, ctx_);
        }
        return true;
    }
    // The stack's socket's SO_ERROR (0 while there is none).
    int SoError(sock* s) {
        int value = 0;
        socklen_t len = sizeof(value);
        zare_getsockopt(stack_->mctx(), sock_get_fd(s), SOL_SOCKET, SO_ERROR, &value, &len);
        return value;
    }
    // The states of the core's streams.
    std::vector<int> StreamStates() {
        std::vector<int> states;
        zazur_flow_for_each(
            stack_->mgr()->tcp_flow_table,
            [](void* value, void* arg) {
                static_cast<std::vector<int>*>(arg)->push_back(
                    static_cast<const tcp_stream*>(value)->state);
            },
            &states);
        return states;
    }
    bool NoStreams() { return stack_->mgr()->flow_cnt == 0; }
    // The TCP segments the core received, good or with a bad checksum.
    uint64_t SegmentsReceived() {
        const zare_tcp_stats& stats = stack_->mgr()->tstat;
        return stats.tcp_in + stats.invalid_tcp_cksum;
    }

    // A connection between the stack and the kernel: the stack listens and accepts when
    // `stack_listens`, else it connects to the kernel's listener. The stack's sock, or null.
    sock* Open(tap_tcp::KernelEnd* kernel, bool stack_listens) {
        sock* s = nullptr;
        if (stack_listens) {
            sock* listener =
                sock_listen(net_, tap_tcp::kStackAddr, stack_->mctx()->first_port, ctx_);
            EXPECT_NE(listener, nullptr) << strerror(errno);
            if (listener == nullptr) {
                return nullptr;
            }
            kernel->Connect(stack_->mctx()->first_port);
            EXPECT_TRUE(Pass([&] { return (s = sock_accept(listener)) != nullptr; }));
            EXPECT_EQ(sock_close(listener), 0);
            return s;
        }
        sock* listener = kernel->Listen();
        EXPECT_NE(listener, nullptr) << strerror(errno);
        if (listener == nullptr) {
            return nullptr;
        }
        kernel->Accept(listener);
        errno = 0;
        s = sock_connect(net_, tap_tcp::kKernelAddr, tap_tcp::kKernelPort, nullptr, ctx_);
        EXPECT_NE(s, nullptr) << strerror(errno);
        EXPECT_EQ(errno, EINPROGRESS) << "the core's own thread never waits for the handshake";
        EXPECT_TRUE(s != nullptr && Pass([&] { return sock_is_connected(s) == 1; }));
        listener_to_close_ = listener;
        return s;
    }
    ~VdevTapTcp() {
        if (listener_to_close_ != nullptr) {
            sock_close(listener_to_close_);
        }
    }

    VdevStack* stack_;
    net_impl* net_;
    void* ctx_;
    sock* listener_to_close_ = nullptr;
};

struct TapDataCase {
    const char* name;
    bool stack_listens;
    bool tso;                 // the port's segmentation offload used for the stack's segments
    bool stack_closes_first;  // else the kernel's FIN comes first
    const char* loss_hook;    // the kernel's hook that loses one packet in 20, or null
    uint64_t bytes;           // each way
};

// Data both ways between the stack and the kernel, CRC-checked, with the connection opened from
// either side, segmentation offload on and off, FIN from either side (the stack's time-wait when
// it closes first) and random loss on the kernel's input or output; the kernel finds no bad TCP
// checksum, and every stream of the stack ends. Loss on the kernel's input makes the stack send
// again (its retransmissions). On its output the kernel's TCP sees a dropped segment as a failed
// send and sends it again as new data, which it counts in OutSegs once more and never in
// RetransSegs; the other drops there are pure ACKs that later ones cover, so neither side
// retransmits. What shows the loss and its repair is that the kernel sent more segments than the
// stack received.
TEST_F(VdevTap, DataBothWaysAgainstTheKernel) {
    constexpr uint64_t kMiB = 1 << 20;
    const TapDataCase cases[] = {
        {"kernel connects, TSO on, kernel FIN first", true, true, false, nullptr, 64 * kMiB},
        {"stack connects, TSO on, stack FIN first", false, true, true, nullptr, 64 * kMiB},
        {"kernel connects, TSO off, stack FIN first", true, false, true, nullptr, 64 * kMiB},
        {"stack connects, TSO off, kernel FIN first", false, false, false, nullptr, 64 * kMiB},
        {"loss on the kernel's input", false, true, true, "input", 8 * kMiB},
        {"loss on the kernel's output", true, false, false, "output", 8 * kMiB},
    };
    // Short enough to see the time-wait end, long enough to see it at all.
    tap_tcp::ScopedValue<int> timewait(&CONFIG.tcp_timewait, 1000);
    const long csum_errors = tap_tcp::KernelTcpCounter("InCsumErrors");
    ASSERT_GE(csum_errors, 0);
    for (const TapDataCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port_flags = CONFIG.ports[0].flags;
        tap_tcp::ScopedValue<uint16_t> tso(
            &CONFIG.ports[0].flags,
            static_cast<uint16_t>(c.tso ? port_flags : port_flags & ~ZARE_PORT_TSO));
        std::unique_ptr<tap_tcp::RandomLoss> loss;
        if (c.loss_hook != nullptr) {
            loss = std::make_unique<tap_tcp::RandomLoss>(c.loss_hook);
            ASSERT_TRUE(loss->ok()) << loss->output();
        }
        const uint64_t retransmits = stack_->mgr()->tstat.retransmits;

        VdevTapTcp tcp(stack_);
        const long kernel_sent = tap_tcp::KernelSegmentsSent();
        const uint64_t stack_received = tcp.SegmentsReceived();
        tap_tcp::KernelEnd kernel(c.bytes, c.bytes, !c.stack_closes_first);
        sock* s = tcp.Open(&kernel, c.stack_listens);
        ASSERT_NE(s, nullptr);
        tap_tcp::Traffic stack(0, c.bytes);
        ASSERT_TRUE(tcp.Pass([&] {
            stack.Step(s);
            return stack.error != 0 || stack.Done(c.bytes, c.stack_closes_first);
        })) << "stack sent "
            << stack.sent << " received " << stack.received;
        EXPECT_EQ(stack.error, 0);
        EXPECT_EQ(sock_close(s), 0);
        bool saw_time_wait = false;
        EXPECT_TRUE(tcp.Pass([&] {
            for (int state : tcp.StreamStates()) {
                saw_time_wait = saw_time_wait || state == TCP_ST_TIME_WAIT;
            }
            return kernel.done.load() && tcp.NoStreams();
        }));
        kernel.Join();
        EXPECT_EQ(saw_time_wait, c.stack_closes_first);
        EXPECT_EQ(kernel.traffic.error, 0);
        EXPECT_EQ(kernel.traffic.received, c.bytes);
        EXPECT_EQ(kernel.traffic.crc_received, stack.crc_sent);
        EXPECT_EQ(stack.crc_received, kernel.traffic.crc_sent);
        if (loss != nullptr) {
            EXPECT_GT(loss->Dropped(), 0);
        }
        if (c.loss_hook != nullptr && std::string(c.loss_hook) == "input") {
            EXPECT_GT(stack_->mgr()->tstat.retransmits, retransmits);
        }
        if (c.loss_hook != nullptr && std::string(c.loss_hook) == "output") {
            EXPECT_GT(tap_tcp::KernelSegmentsSent() - kernel_sent,
                      static_cast<long>(tcp.SegmentsReceived() - stack_received));
        }
    }
    EXPECT_EQ(tap_tcp::KernelTcpCounter("InCsumErrors"), csum_errors);
}

// The kernel closing with SO_LINGER 0 resets the connection: the stack's socket reports
// ECONNRESET (104).
TEST_F(VdevTap, KernelResetGivesTheStackConnReset) {
    VdevTapTcp tcp(stack_);
    tap_tcp::KernelEnd kernel(0, 0, true);
    std::atomic<bool> go{false};
    kernel.go = &go;
    kernel.abort = true;
    sock* s = tcp.Open(&kernel, true);
    ASSERT_NE(s, nullptr);
    go = true;
    EXPECT_TRUE(tcp.Pass([&] { return tcp.SoError(s) != 0; }));
    EXPECT_EQ(tcp.SoError(s), ECONNRESET);
    EXPECT_EQ(sock_close(s), 0);
    EXPECT_TRUE(tcp.Pass([&] { return tcp.NoStreams(); }));
}

// Zero copy through the socket layer against the kernel: memory the stack writes by reference is
// handed back through sock_set_cb's callback only once the kernel acknowledged it, and the
// segments sock_readv hands over return to the receive pool when freed with zazur_kwbuf_free.
TEST_F(VdevTap, ZeroCopyThroughTheSocketLayer) {
    constexpr size_t kPiece = 64 << 10;
    constexpr size_t kPieces = 64;
    constexpr uint64_t kBytes = kPiece * kPieces;
    rte_mempool* rx = pktmbuf_rx_pool[CONFIG.ports[0].port_id][queue()];
    ASSERT_NE(rx, nullptr);
    const unsigned rx_baseline = rte_mempool_in_use_count(rx);
    VdevTapTcp tcp(stack_);
    tap_tcp::KernelEnd kernel(kBytes, kBytes, false);
    sock* s = tcp.Open(&kernel, true);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(sock_set_zerocopy(s), 0);
    struct Completion {
        void* addr;
        uint32_t acked;  // bytes the kernel's latest ACK covered when it ran
    };
    static std::vector<Completion> completions;
    static const tcp_stream* stream = nullptr;
    completions.clear();
    stream = GetSocket(stack_->mgr(), sock_get_fd(s))->stream;
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(sock_set_cb(
                  s, nullptr, nullptr,
                  [](void* addr, int, void*) {
                      completions.push_back(
                          {addr, stream->rcvvar->last_ack_seq - stream->sndvar->iss - 1});
                  },
                  nullptr),
              0);

    std::vector<std::vector<uint8_t>> pieces(kPieces, std::vector<uint8_t>(kPiece));
    uint32_t crc_out = 0;
    for (size_t i = 0; i < kPieces; ++i) {
        for (size_t k = 0; k < kPiece; ++k) {
            pieces[i][k] = tap_tcp::Pattern(0, i * kPiece + k);
        }
        crc_out = ::crc32c(pieces[i].data(), kPiece, crc_out);
    }
    size_t written = 0;
    uint64_t received = 0;
    uint32_t crc_in = 0;
    ASSERT_TRUE(tcp.Pass([&] {
        while (written < kPieces) {
            iovec out{pieces[written].data(), kPiece};
            if (sock_writev(s, &out, 1) != 1) {
                break;
            }
            ++written;
        }
        if (written == kPieces) {
            // What did not fit of the last write waits in the send queue's backlog, which every
            // zero-copy write retries first, a write of nothing too.
            sock_writev(s, nullptr, 0);
        }
        iovec in[16];
        const ssize_t n = sock_readv(s, in, 16);
        for (ssize_t i = 0; i < n; ++i) {
            crc_in = ::crc32c(in[i].iov_base, static_cast<uint32_t>(in[i].iov_len), crc_in);
            received += in[i].iov_len;
            zazur_kwbuf_free(in[i].iov_base);
        }
        return written == kPieces && received == kBytes &&
               stream->sndvar->snd_una - stream->sndvar->iss - 1 == kBytes;
    })) << "written "
        << written << " pieces, received " << received;
    // Each queued segment completes once, after the kernel acknowledged all of it: its end is
    // where the next completed segment starts.
    std::vector<std::pair<uint64_t, uint32_t>> done;  // stream offset of the start, acked bytes
    for (const Completion& c : completions) {
        const auto* at = static_cast<const uint8_t*>(c.addr);
        for (size_t i = 0; i < kPieces; ++i) {
            if (at >= pieces[i].data() && at < pieces[i].data() + kPiece) {
                done.emplace_back(i * kPiece + static_cast<uint64_t>(at - pieces[i].data()),
                                  c.acked);
            }
        }
    }
    EXPECT_EQ(done.size(), completions.size()) << "completions for memory never written";
    std::sort(done.begin(), done.end());
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.front().first, 0u);
    for (size_t k = 0; k < done.size(); ++k) {
        const uint64_t end = k + 1 < done.size() ? done[k + 1].first : kBytes;
        EXPECT_LT(done[k].first, end) << "completed twice";
        EXPECT_GE(done[k].second, end) << "completed before the kernel's ACK";
    }
    EXPECT_EQ(sock_close(s), 0);
    EXPECT_TRUE(tcp.Pass([&] { return kernel.done.load() && tcp.NoStreams(); }));
    // The kernel's traffic counters belong to its thread until it is joined.
    kernel.Join();
    EXPECT_EQ(kernel.traffic.error, 0);
    EXPECT_EQ(crc_in, kernel.traffic.crc_sent);
    EXPECT_EQ(kernel.traffic.crc_received, crc_out);
    for (int i = 0; i < 3; ++i) {
        sock_run_stack(tcp.net_, tcp.ctx_);  // the last bursts freed
    }
    EXPECT_EQ(rte_mempool_in_use_count(rx), rx_baseline);
}

// A SYN for a port nobody listens on is answered RST|ACK: the kernel's connect is refused.
TEST_F(VdevTap, ClosedPortRefusesTheKernel) {
    std::atomic<int> result{0};
    std::thread peer([&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = Ours();
        to.sin_port = htons(stack_->mctx()->first_port + 1);
        result = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 ? 1 : -errno;
        close(fd);
    });
    EXPECT_TRUE(stack_->PassUntil([&] { return result.load() != 0; }));
    peer.join();
    EXPECT_EQ(result.load(), -ECONNREFUSED);
}

// An established connection idle for tcp_timeout is ended: the stack's socket reports
// ETIMEDOUT; the stack forgets the connection without telling the kernel, whose next segment is
// then answered with a reset.
TEST_F(VdevTap, IdleConnectionTimesOut) {
    tap_tcp::ScopedValue<int> timeout(&CONFIG.tcp_timeout, 300);
    VdevTapTcp tcp(stack_);
    tap_tcp::KernelEnd kernel(1, 0, false);
    std::atomic<bool> go{false};
    kernel.go = &go;
    sock* s = tcp.Open(&kernel, true);
    ASSERT_NE(s, nullptr);
    const auto opened = std::chrono::steady_clock::now();
    EXPECT_TRUE(tcp.Pass([&] { return tcp.SoError(s) != 0; }));
    // Not before its time (less a little: the stream's clock started before `opened`).
    EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(250));
    EXPECT_EQ(tcp.SoError(s), ETIMEDOUT);
    EXPECT_EQ(sock_close(s), 0);
    EXPECT_TRUE(tcp.Pass([&] { return tcp.NoStreams(); }));
    go = true;
    EXPECT_TRUE(tcp.Pass([&] { return kernel.done.load(); }));
    kernel.Join();
    EXPECT_EQ(kernel.traffic.error, ECONNRESET);
}

// Packet capture on the tap through the I/O module: the stack on zt0 with an EAL large enough for
// a capture's copy pool (about 2 GiB), in a ctest entry of its own ("tcpstack_tap_capture").
class VdevTapCapture : public VdevTap {
  protected:
    static void SetUpTestSuite() { StartOnTap(2600); }
    void SetUp() override {
        VdevTap::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        dir_ = rpc_test::TempDir();
        zare_pcap_set_directory(dir_.c_str());
    }
    void TearDown() override {
        if (!dir_.empty()) {
            zare_pcap_set_directory(ZARE_PCAP_DEFAULT_DIRECTORY);
            std::filesystem::remove_all(dir_);
        }
    }

    // A session on `point` into `name` with the dumper on a CPU other than the core's when the
    // process has one (both poll).
    int Create(int point, const std::string& name) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        sched_getaffinity(0, sizeof(cpus), &cpus);
        uint32_t dumper_cpu = static_cast<uint32_t>(stack_->mctx()->cpu);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &cpus) && cpu != stack_->mctx()->cpu) {
                dumper_cpu = static_cast<uint32_t>(cpu);
                break;
            }
        }
        pcap_filter filter{};
        filter.proto = 6;
        return create_pcap_session(point, name.c_str(), &filter, dumper_cpu, "");
    }

    std::string dir_;
};

// One direction of a TCP connection read back from captured frames: the payload of every
// segment from `src` put at its offset from the SYN, retransmissions over what is there.
struct CapturedStream {
    bool syn = false;
    bool fin = false;
    Bytes data;
    bool whole = true;  // no gap between the segments

    CapturedStream(const std::vector<Bytes>& frames, uint32_t src, uint16_t sport) {
        uint32_t isn = 0;
        std::vector<std::pair<uint32_t, Bytes>> pieces;  // offset, payload
        for (const Bytes& frame : frames) {
            const ParsedTcp tcp = ParseTcp(frame);
            if (!tcp.ok || tcp.ip_src != src || tcp.fields.sport != sport) {
                continue;
            }
            if ((tcp.fields.flags & 0x02) != 0) {
                syn = true;
                isn = tcp.fields.seq;
            }
            fin = fin || (tcp.fields.flags & 0x01) != 0;
            if (!tcp.fields.payload.empty()) {
                pieces.emplace_back(tcp.fields.seq - isn - 1, tcp.fields.payload);
            }
        }
        std::stable_sort(pieces.begin(), pieces.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [offset, payload] : pieces) {
            whole = whole && offset <= data.size();
            if (offset + payload.size() > data.size() && offset <= data.size()) {
                data.resize(offset + payload.size());
            }
            if (offset <= data.size()) {
                std::copy(payload.begin(), payload.end(), data.begin() + offset);
            }
        }
    }
};

// The kernel's pings and a transfer each way with the kernel, captured at the driver's send
// point (0), then again at its receive point (1) (a session's copy pool takes most of the EAL's
// memory), while the stack runs: each file opens with libpcap as Ethernet with snap length 65535
// and whole packets, holds as many records as its session counted, none dropped; the send file
// the stack's echo replies and every byte the stack sent, the receive file the kernel's echo
// requests and every byte the kernel sent.
TEST_F(VdevTapCapture, KernelPingsAndATransferAtBothDriverPoints) {
    constexpr uint64_t kBytes = 256 << 10;
    constexpr int kPings = 3;
    constexpr size_t kPingData = 100;
    const uint16_t stack_port = static_cast<uint16_t>(stack_->mctx()->first_port);
    eal_test::LogCapture log;
    for (const int point : {PKT_CAPTURE_DRIVER_TX, PKT_CAPTURE_DRIVER_RX}) {
        SCOPED_TRACE(point);
        const bool sent = point == PKT_CAPTURE_DRIVER_TX;
        const std::string name = sent ? "tx.pcap" : "rx.pcap";
        const int id = Create(point, name);
        ASSERT_GE(id, 0);
        EXPECT_EQ(Create(point, "again.pcap"), -1) << "one capture per point";

        Background ping("ping -c " + std::to_string(kPings) + " -i 0.2 -W 5 -s " +
                        std::to_string(kPingData) + " 198.18.1.2");
        EXPECT_TRUE(stack_->PassUntil([&] { return ping.Done(); }));
        EXPECT_EQ(ping.status(), 0) << ping.output();

        VdevTapTcp tcp(stack_);
        tap_tcp::KernelEnd kernel(kBytes, kBytes, true);
        sock* s = tcp.Open(&kernel, true);
        ASSERT_NE(s, nullptr);
        tap_tcp::Traffic stack(0, kBytes);
        ASSERT_TRUE(tcp.Pass([&] {
            stack.Step(s);
            return stack.error != 0 || stack.Done(kBytes, false);
        }));
        EXPECT_EQ(sock_close(s), 0);
        EXPECT_TRUE(tcp.Pass([&] { return kernel.done.load() && tcp.NoStreams(); }));
        kernel.Join();
        ASSERT_EQ(kernel.traffic.error, 0);
        ASSERT_EQ(stack.error, 0);

        // The dumper releases a session once the core passed its quiescent point: keep passing.
        // The first release clears the whole pool, touching 2 GiB of memory that was never used
        // (over a minute on a loaded machine): a generous bound.
        const int released = log.Count("destory session");
        ASSERT_EQ(destroy_pcap_session(id), 0);
        EXPECT_TRUE(stack_->PassUntil([&] { return log.Count("destory session") > released; },
                                      std::chrono::seconds(240)));

        const Savefile file = ReadPcap(dir_ + "/" + name);
        ASSERT_TRUE(file.opened) << file.error;
        EXPECT_EQ(file.linktype, DLT_EN10MB);
        EXPECT_EQ(file.snaplen, 65535);
        EXPECT_TRUE(file.whole);
        EXPECT_EQ(log.Count("pcap: captured:" + std::to_string(file.packets.size()) +
                            " dropped:0 for session:" + std::to_string(id) + "\n"),
                  1);
        const uint32_t from = sent ? Ours() : Kernel();
        int echoes = 0;
        uint16_t kernel_port = 0;
        for (const Bytes& frame : file.packets) {
            const Parsed p = Parse(frame);
            echoes += p.type == 0x0800 && p.protocol == 1 && p.ip_src == from &&
                      p.icmp_type == (sent ? 0 : 8) && p.icmp_data.size() == kPingData;
            const ParsedTcp t = ParseTcp(frame);
            if (t.ok && t.ip_src == Kernel() && t.fields.dport == stack_port) {
                kernel_port = t.fields.sport;
            }
        }
        EXPECT_EQ(echoes, kPings);
        const CapturedStream stream(file.packets, from, sent ? stack_port : kernel_port);
        EXPECT_TRUE(stream.syn);
        EXPECT_TRUE(stream.fin);
        EXPECT_TRUE(stream.whole);
        ASSERT_EQ(stream.data.size(), kBytes);
        EXPECT_EQ(::crc32c(stream.data.data(), static_cast<uint32_t>(kBytes), 0),
                  sent ? stack.crc_sent : kernel.traffic.crc_sent);
    }
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
