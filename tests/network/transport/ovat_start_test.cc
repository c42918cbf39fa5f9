// Start-up of the ovat TCP transport with DPDK's real environment and kwbuf on hugepages. One EAL
// and one kwbuf per process: every test runs as a ctest entry of its own (ovat_start_*), with the
// hugepages reserved for it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/api_lock.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/tcp/ovat_dpdk.h"
#include "network/transport/tcp/ovat_tcp_transport.h"
#include "polling_workers.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

namespace fs = std::filesystem;
using testing::kBaseMask;
using testing::kClient;
using testing::kOvatMask;
using testing::LogCapture;
using testing::Options;
using testing::t_inbox;
using testing::WaitFor;
using testing::WaitForInbox;

// A configuration directory of the stack, removed afterwards.
class ConfDir {
  public:
    ConfDir() {
        char path[] = "/tmp/vorn_ovat_conf_XXXXXX";
        EXPECT_NE(mkdtemp(path), nullptr);
        path_ = path;
        qx_ovat_set_conf_dir(path_.c_str());
    }
    ~ConfDir() {
        qx_ovat_set_conf_dir(nullptr);
        fs::remove_all(path_);
    }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ + "/" + name) << text;
    }

  private:
    std::string path_;
};

// "[<cpu>]" for the first CPU this process may run on.
std::string FirstCpuList() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof(cpus), &cpus);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            return "[" + std::to_string(cpu) + "]";
        }
    }
    return "[0]";
}

// Hugepages of the default size in use by anyone, from /proc/meminfo.
long HugepagesInUse() {
    std::ifstream meminfo("/proc/meminfo");
    long total = -1;
    long free = -1;
    for (std::string key; meminfo >> key;) {
        if (key == "HugePages_Total:") {
            meminfo >> total;
        } else if (key == "HugePages_Free:") {
            meminfo >> free;
        }
    }
    return total - free;
}

bool HasLine(const LogCapture& log, const std::string& prefix) {
    for (const auto& line : log.Lines()) {
        if (line.text.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Without "zazur.conf" the transport fails with -1741 once DPDK's environment and kwbuf are up;
// the context runs on with POSIX TCP (-1759).
TEST(OvatStart, MissingZazurConfFailsAfterTheEalAndKwbufStarted) {
    ConfDir conf;
    conf.Write("eal_extra.conf", "--no-pci\n");
    std::string cpu = FirstCpuList();
    InitOptions options = Options(1, {kClient}, QX_TRANSPORT_OVAT_TCP | QX_TRANSPORT_POSIX_TCP);
    options.cpu = cpu.data();
    options.dpdk_init_flag = 1;
    const long before = HugepagesInUse();
    LogCapture log(QX_LOG_INFO);
    ASSERT_EQ(QxInit(&options, kBaseMask | kOvatMask), QX_E_NO_OVAT);

    // The EAL ran with the transport's list, kwbuf took 2 GiB (one device, no allow list).
    const std::string eal = "[DPDK EAL parameters] ovat --no-shconf -l " +
                            cpu.substr(1, cpu.size() - 2) + " --log-level=lib.eal:6";
    EXPECT_TRUE(HasLine(log, eal)) << eal;
    EXPECT_TRUE(qx_ovat_eal_running());
    EXPECT_GE(HugepagesInUse() - before, 1024);
    EXPECT_EQ(log.Count("Error initializing kwbuf.\n"), 0);
    EXPECT_EQ(log.Count("The configuration file of ovat is missing.\n"), 1);
    EXPECT_EQ(log.Count("Failed to init transport 2.\n"), 1);

    qx_ctx_t* ctx = get_qx_ctx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->transports[QX_TRANSPORT_TYPE_OVAT_TCP], nullptr);
    EXPECT_EQ(ctx->transport_mask, QX_TRANSPORT_POSIX_TCP);
    QxExit();
    EXPECT_EQ(get_qx_ctx(), nullptr);
}

// ---- The stack on a veth pair ----
//
//   this namespace (A): "ovta" 198.18.2.2/24, shared by the kernel (control connections) and the
//                       stack (net_af_packet on "ovta"); nftables drops the stack's port range on
//                       A's input and the kernel's own ports stay below it.
//   namespace B:        "ovtb" 198.18.2.1/24, transmit checksums off, where the peer (this program
//                       again, OvatPeer.DISABLED_Echo) runs a POSIX TCP server with TCP
//                       cross-communication that sends every message back.

constexpr char kPeerPortVar[] = "VORN_OVAT_PEER_PORT";
constexpr uint8_t kStackIp[4] = {198, 18, 2, 2};
constexpr uint8_t kPeerIp[4] = {198, 18, 2, 1};
constexpr uint64_t kPoolBytes = 64u << 20;

EntityAddrT Address(const uint8_t (&ip)[4], uint16_t port) {
    EntityAddrT addr{};
    std::memcpy(addr.addr, ip, 4);
    addr.port = htons(port);
    return addr;
}

// A message with its meta text and data, alive until its send callback.
struct Outgoing {
    Outgoing(const std::string& header_text, std::string data_text)
        : header(header_text), data(std::move(data_text)) {
        std::memcpy(meta.data(), header.data(), header.size());
        iov[0] = iovec{meta.data(), header.size()};
        iov[1] = iovec{data.data(), data.size()};
        msg = BufVectorT{iov, data.empty() ? 1 : 2};
    }
    alignas(64) std::array<char, QX_DEFAULT_META_BLOCK> meta{};
    std::string header;
    std::string data;
    iovec iov[2];
    BufVectorT msg;
};

std::string Pattern(size_t n, unsigned seed) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        text[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 12)) & 0xFF);
    }
    return text;
}

void OnSent(unsigned long, void* user_ctx, unsigned int) {
    delete static_cast<Outgoing*>(user_ctx);
}

void OnReceive(unsigned long conn, unsigned short worker, unsigned char, BufVectorT* msgs, int num,
               void*) {
    testing::CopyToInbox(conn, worker, msgs, num);
}

std::mutex g_status_mutex;
std::vector<int> g_statuses;
int OnStatus(void*, unsigned long, int status) {
    std::lock_guard<std::mutex> guard(g_status_mutex);
    g_statuses.push_back(status);
    return 0;
}

// Sends one message to `remote`, retrying while the channels come up or the queue is full.
int Send(unsigned long conn, uint16_t worker, uint16_t remote, Outgoing* out,
         const std::function<void()>& poll) {
    Mode mode{1, QX_CHANNEL_PRIORITY_NORMAL, remote};
    int rc = 0;
    const bool ok = WaitFor([&] {
        int sent = 0;
        rc = SendMessage(conn, worker, &out->msg, 1, &mode, out, &sent);
        if (rc == QX_E_NO_CHANNEL || rc == QX_E_CONN_INITIALIZING || rc == QX_E_SEND_BY_DEVICE) {
            poll();
            return false;
        }
        return true;
    });
    return ok ? rc : QX_E_NO_CHANNEL;
}

// Memory and callbacks of a started context.
class Registered {
  public:
    Registered() {
        const uint64_t bytes =
            qx_wr_total_num(get_qx_ctx(), 0) * (QX_DEFAULT_META_BLOCK + QX_DEFAULT_RAW_LEN) * 2 +
            kPoolBytes;
        memory_ = std::aligned_alloc(4096, bytes);
        ok_ = RegisterMems(memory_, bytes) == 0 && RegisterSendCallback(0, &OnSent) == 0 &&
              RegisterReceiveCallback(0, 0xFFFF, &OnReceive) == 0;
    }
    ~Registered() {
        if (ok_) {
            UnRegisterMems(0);
        }
        std::free(memory_);
    }
    bool ok() const { return ok_; }

  private:
    void* memory_ = nullptr;
    bool ok_ = false;
};

// The peer: a POSIX TCP server of one worker at 198.18.2.1 that sends every message back.
TEST(OvatPeer, DISABLED_Echo) {
    const char* port_text = std::getenv(kPeerPortVar);
    if (port_text == nullptr) {
        GTEST_SKIP() << "run by the veth tests only";
    }
    EnableNetLog(false);
    InitOptions options = Options(1, {testing::kServer});
    std::memcpy(options.ip_addr[0], kPeerIp, 4);
    // TCP cross-communication: the POSIX transport serves a peer that asks for ovat TCP.
    ASSERT_EQ(QxInit(&options, kBaseMask | QX_OPT_TCP_CROSS), 0);
    Registered registered;
    ASSERT_TRUE(registered.ok());
    testing::PollingWorkers workers(1, QX_SERVICE_SERVER, QX_CHANNEL_PRIORITY_NORMAL);
    workers.Run([](uint16_t w, const std::function<void()>& poll) {
        for (;;) {
            poll();
            std::vector<testing::Message> inbox;
            inbox.swap(*t_inbox);
            for (testing::Message& m : inbox) {
                auto* out = new Outgoing(m.meta, std::move(m.data));
                const uint16_t client_worker =
                    static_cast<uint16_t>(std::atoi(m.meta.c_str() + m.meta.find(' ') + 1));
                if (Send(m.conn, w, client_worker, out, poll) != 0) {
                    delete out;
                }
            }
        }
    });
    EntityAddrT addr = Address(kPeerIp, static_cast<uint16_t>(std::atoi(port_text)));
    ASSERT_EQ(StartServer(&addr, 1, nullptr, nullptr), 0);
    for (;;) {
        pause();
    }
}

// The two namespaces and the peer; `skip` says why they could not be made.
class VethPair {
  public:
    explicit VethPair(uint16_t peer_port) : ns_("ovatB" + std::to_string(getpid())) {
        const std::string rules =
            "add table inet ovat\n"
            "add chain inet ovat input { type filter hook input priority 0; }\n"
            "add rule inet ovat input iifname ovta tcp dport 30720-32767 drop\n";
        const std::string commands[] = {
            "ip netns add " + ns_,
            "ip link add ovta type veth peer name ovtb netns " + ns_,
            "ip addr add 198.18.2.2/24 dev ovta",
            "ip link set ovta up",
            "ip -n " + ns_ + " link set lo up",
            "ip -n " + ns_ + " addr add 198.18.2.1/24 dev ovtb",
            "ip -n " + ns_ + " link set ovtb up",
            "ip netns exec " + ns_ + " ethtool -K ovtb tx off",
            "printf '" + rules + "' | nft -f -",
            "sysctl -q -w net.ipv4.ip_local_port_range='40000 60999'",
            "ping -c 1 -W 5 198.18.2.1",
        };
        for (const std::string& command : commands) {
            if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
                skip = "the sandbox refused \"" + command + "\"";
                return;
            }
        }
        StartPeer(peer_port);
    }
    ~VethPair() {
        if (peer_ > 0) {
            kill(peer_, SIGKILL);
            waitpid(peer_, nullptr, 0);
        }
        std::system(("ip netns del " + ns_ + " >/dev/null 2>&1").c_str());
        std::system("nft delete table inet ovat >/dev/null 2>&1");
    }
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    std::string skip;

  private:
    // This program again in namespace B, running the peer's test only.
    void StartPeer(uint16_t port) {
        const int ns = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) {
            skip = "no namespace " + ns_;
            return;
        }
        const std::string env = std::string(kPeerPortVar) + "=" + std::to_string(port);
        peer_ = fork();
        if (peer_ == 0) {
            if (setns(ns, CLONE_NEWNET) != 0) {
                _exit(126);
            }
            setenv(kPeerPortVar, std::to_string(port).c_str(), 1);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            std::string exe = "/proc/self/exe";
            std::string filter = "--gtest_filter=OvatPeer.DISABLED_Echo";
            std::string disabled = "--gtest_also_run_disabled_tests";
            char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
            execv(argv[0], argv);
            _exit(127);
        }
        close(ns);
    }

    std::string ns_;
    pid_t peer_ = -1;
};

// A CPU of this process's affinity other than `not`, or -1.
int OtherCpu(int not_this) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof(cpus), &cpus);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus) && cpu != not_this) {
            return cpu;
        }
    }
    return -1;
}

// Worker 0 owns the mask's core and the stack, worker 1 runs on a core outside the mask without
// one; messages of every size go over the stack to a POSIX TCP server and back byte for byte,
// and a connection to this host's own address is served by POSIX TCP.
TEST(OvatStart, OnAVethPairWorkersGetTheirStacksAndMessagesGoBothWays) {
    constexpr uint16_t kPeerPort = 47311;
    constexpr uint16_t kOwnPort = 47312;
    VethPair veth(kPeerPort);
    if (!veth.skip.empty()) {
        GTEST_SKIP() << veth.skip;
    }
    ConfDir conf;
    conf.Write("zazur.conf",
               "global = {\n  max_concurrency = 1024;\n  port_min = 30720;\n  port_max = 32767;\n"
               "  rpc = \"/tmp/ovat_zazur.sock\";\n};\n");
    conf.Write(
        "port.conf",
        "portinfo = (\n  { vlan_id = 0; ip = \"198.18.2.2\"; prefix = 24; ifname = \"ovta\"; }\n"
        ");\n");
    conf.Write("eal_extra.conf", "--no-pci\n--vdev=net_af_packet0,iface=ovta\n");
    std::string cpu = FirstCpuList();
    const int core = std::atoi(cpu.c_str() + 1);
    const int outside = OtherCpu(core);
    InitOptions options =
        Options(2, {kClient, testing::kServer}, QX_TRANSPORT_OVAT_TCP | QX_TRANSPORT_POSIX_TCP);
    std::memcpy(options.ip_addr[0], kStackIp, 4);
    options.cpu = cpu.data();
    options.dpdk_init_flag = 1;
    ASSERT_EQ(QxInit(&options, kBaseMask | kOvatMask), 0);
    qx_ctx_t* ctx = get_qx_ctx();
    ASSERT_NE(ctx->transports[QX_TRANSPORT_TYPE_OVAT_TCP], nullptr);
    {
        Registered registered;
        ASSERT_TRUE(registered.ok());
        const std::vector<size_t> sizes = {0, 4096, QX_DEFAULT_RAW_LEN, 1u << 20};
        std::atomic<bool> stop{false};
        std::thread outside_worker;
        if (outside >= 0) {
            outside_worker = std::thread([&] {
                cpu_set_t cpus;
                CPU_ZERO(&cpus);
                CPU_SET(outside, &cpus);
                ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus), 0);
                WorkerInitOptions worker_options{QX_SERVICE_CLIENT};
                ASSERT_EQ(QxWorkerInit(1, &worker_options), 0);
                EXPECT_EQ(qx_ovat_worker_core(&ctx->workers[1]), outside);
                EXPECT_FALSE(qx_ovat_worker_has_stack(&ctx->workers[1]));
                while (!stop.load()) {
                    PollCompletion(1, QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, 16);
                }
                QxWorkerExit(1);
            });
        }
        std::thread stack_worker([&] {
            std::vector<testing::Message> inbox;
            t_inbox = &inbox;
            WorkerInitOptions worker_options{QX_SERVICE_CLIENT | QX_SERVICE_SERVER};
            ASSERT_EQ(QxWorkerInit(0, &worker_options), 0);
            ASSERT_TRUE(qx_ovat_worker_has_stack(&ctx->workers[0]));
            EXPECT_EQ(qx_ovat_worker_core(&ctx->workers[0]), core);
            const uint16_t listen_port =
                qx_tcp_wrk(&ctx->workers[0], QX_TRANSPORT_TYPE_OVAT_TCP)->listen_port;
            EXPECT_GE(listen_port, 30720);
            EXPECT_LE(listen_port, 32767);
            const std::function<void()> poll = [] {
                PollCompletion(0, QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, 64);
                PollCompletion(0, QX_SERVICE_SERVER, QX_CHANNEL_PRIORITY_NORMAL, 64);
            };

            EntityAddrT peer = Address(kPeerIp, kPeerPort);
            ConnOptions conn_options{QX_CONN_SHARED, QX_TRANSPORT_OVAT_TCP};
            const unsigned long conn = OpenConnection(&peer, &conn_options, &OnStatus, nullptr);
            ASSERT_NE(conn, 0u);
            for (size_t i = 0; i < sizes.size(); ++i) {
                const std::string header = "msg 0 " + std::to_string(i);
                const std::string data = Pattern(sizes[i], static_cast<unsigned>(i));
                auto* out = new Outgoing(header, data);
                ASSERT_EQ(Send(conn, 0, 0, out, poll), 0) << header;
                ASSERT_TRUE(WaitForInbox(poll)) << header;
                ASSERT_EQ(inbox.size(), 1u);
                EXPECT_EQ(inbox.front().meta, header);
                EXPECT_TRUE(inbox.front().data == data) << header << ": echo differs";
                inbox.clear();
            }
            qx_rpc_lock_writer();
            const qx_ep_t* ep = qx_ep_lookup(ctx, conn);
            EXPECT_EQ(ep != nullptr ? ep->transport_type : 0xFF, QX_TRANSPORT_TYPE_OVAT_TCP);
            qx_rpc_unlock_writer();
            // The bytes went through the stack: the ovat worker wrote and received them.
            const TcpWrkPriv_t* wrk = qx_tcp_wrk(&ctx->workers[0], QX_TRANSPORT_TYPE_OVAT_TCP);
            EXPECT_GE(wrk->tx_io_done_cnt.get(), sizes.size());
            CloseConnection(conn);

            // This host's own address: the endpoint is served by POSIX TCP.
            EntityAddrT own = Address(kStackIp, kOwnPort);
            ASSERT_EQ(StartServer(&own, 1, nullptr, nullptr), 0);
            const unsigned long self = OpenConnection(&own, &conn_options, &OnStatus, nullptr);
            ASSERT_NE(self, 0u);
            auto* out = new Outgoing("own 0 0", Pattern(4096, 7));
            ASSERT_EQ(Send(self, 0, 0, out, poll), 0);
            ASSERT_TRUE(WaitForInbox(poll));
            EXPECT_EQ(inbox.front().meta, "own 0 0");
            inbox.clear();
            qx_rpc_lock_writer();
            ep = qx_ep_lookup(ctx, self);
            EXPECT_EQ(ep != nullptr ? ep->transport_type : 0xFF, QX_TRANSPORT_TYPE_POSIX_TCP);
            qx_rpc_unlock_writer();
            CloseConnection(self);
            stop.store(true);
            QxWorkerExit(0);
            t_inbox = nullptr;
        });
        stack_worker.join();
        stop.store(true);
        if (outside_worker.joinable()) {
            outside_worker.join();
        }
    }
    LogCapture log(QX_LOG_INFO);
    QxExit();
    EXPECT_EQ(log.Count("ovat context exit successfully.\n"), 1);
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.text.find("still holds sockets"), std::string::npos) << line.text;
    }
}

}  // namespace
}  // namespace zumet::vorn::network
