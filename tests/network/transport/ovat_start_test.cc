// Start-up of the ovat TCP transport with DPDK's real environment and kwbuf on hugepages. One EAL
// and one kwbuf per process: every test runs as a ctest entry of its own (ovat_start_*), with the
// hugepages reserved for it.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
#include "ovat_veth.h"
#include "peer_process.h"
#include "polling_workers.h"
#include "tcp_peer_support.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

namespace fs = std::filesystem;
using testing::Address;
using testing::kBaseMask;
using testing::kClient;
using testing::kOvatMask;
using testing::LogCapture;
using testing::Options;
using testing::Outgoing;
using testing::Pattern;
using testing::Send;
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
    const std::string& path() const { return path_; }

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

// Bytes of hugepages mapped by this process ("HugetlbPages" of its status): what its DPDK
// environment and kwbuf hold, whatever other processes on the host take or give back meanwhile.
uint64_t OwnHugepageBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        if (key == "HugetlbPages:") {
            uint64_t kib = 0;
            status >> kib;
            return kib << 10;
        }
    }
    return 0;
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
    LogCapture log(QX_LOG_INFO);
    ASSERT_EQ(QxInit(&options, kBaseMask | kOvatMask), QX_E_NO_OVAT);

    // The EAL ran with the transport's list, kwbuf took 2 GiB (one device, no allow list).
    const std::string eal = "[DPDK EAL parameters] ovat --no-shconf -l " +
                            cpu.substr(1, cpu.size() - 2) + " --log-level=lib.eal:6";
    EXPECT_TRUE(HasLine(log, eal)) << eal;
    EXPECT_TRUE(qx_ovat_eal_running());
    EXPECT_GE(OwnHugepageBytes(), 2048ull << 20);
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

// ---- The stack on a veth pair (ovat_veth.h) ----
//
// In namespace B the peer (this program again, OvatPeer.DISABLED_Echo) runs a POSIX TCP server
// with TCP cross-communication that sends every message back.

constexpr char kPeerPortVar[] = "VORN_OVAT_PEER_PORT";
constexpr const uint8_t (&kStackIp)[4] = testing::kOvatStackIp;
constexpr const uint8_t (&kPeerIp)[4] = testing::kOvatPeerIp;
constexpr uint64_t kPoolBytes = 64u << 20;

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
            testing::EchoRound(w, poll);
        }
    });
    EntityAddrT addr = Address(kPeerIp, static_cast<uint16_t>(std::atoi(port_text)));
    ASSERT_EQ(StartServer(&addr, 1, nullptr, nullptr), 0);
    for (;;) {
        pause();
    }
}

// The pair and the peer in namespace B; `skip` says why they could not be made.
class VethPair {
  public:
    explicit VethPair(uint16_t peer_port) {
        skip = veth_.skip;
        if (skip.empty()) {
            peer_ = std::make_unique<testing::PeerProcess>(
                "OvatPeer.DISABLED_Echo",
                std::vector<std::string>{
                    testing::EnvEntry(kPeerPortVar, std::to_string(peer_port))},
                veth_.netns());
        }
    }

    std::string skip;

  private:
    testing::OvatVeth veth_;
    std::unique_ptr<testing::PeerProcess> peer_;  // killed before the pair goes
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
    testing::WriteOvatStackConf(conf.path(), "/tmp/ovat_zazur.sock");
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
