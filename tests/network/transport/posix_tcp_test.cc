// The POSIX TCP transport: its look-ups over fixture files, its listeners, and two processes of
// this test program over the sandbox's veth pair (client device 198.18.0.1, server device
// 198.18.0.2). The peer is this program run again (fork and exec before the parent's QxInit) as
// PosixPeer.DISABLED_Run, told its role, port and worker count through the environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/api_lock.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/tcp/posix_net_lookup.h"
#include "network/transport/tcp/posix_tcp_transport.h"
#include "peer_process.h"
#include "polling_workers.h"
#include "tcp_peer_support.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::Address;
using testing::kBaseMask;
using testing::LogCapture;
using testing::Outgoing;
using testing::Pattern;
using testing::Send;
using testing::t_inbox;
using testing::WaitFor;
using testing::WaitForInbox;

// Checks the POSIX TCP transport at three levels: route and link look-ups on fixture data,
// listeners of one context on loopback, and traffic and peer death between two processes. A
// two-process test starts its Peer first, then builds a Process, whose worker threads send and
// poll while the test's main thread waits for what the callbacks record. Those callbacks are plain
// functions, so they share the global g_seen, guarded by its mutex and cleared before each
// two-process test.
constexpr char kRoleVar[] = "VORN_POSIX_PEER_ROLE";
constexpr char kPortVar[] = "VORN_POSIX_PEER_PORT";
constexpr char kWorkersVar[] = "VORN_POSIX_PEER_WORKERS";
constexpr uint8_t kClientIp[4] = {198, 18, 0, 1};
constexpr uint8_t kServerIp[4] = {198, 18, 0, 2};
constexpr DomainAttr kClientDomain{QX_CHANNEL_PRIORITY_NORMAL, 0, QX_SERVICE_CLIENT, 128};
constexpr DomainAttr kServerDomain{QX_CHANNEL_PRIORITY_NORMAL, 0, QX_SERVICE_SERVER, 128};
// 64 MiB, registered on top of the per-request blocks that Process counts.
constexpr uint64_t kPoolBytes = 64u << 20;

uint32_t Ip(const uint8_t (&bytes)[4]) {
    uint32_t ip = 0;
    std::memcpy(&ip, bytes, sizeof(ip));
    return ip;
}

// True only when both addresses belong to interfaces that are up, since this process may take
// either end. The second call overwrites `name`, which nothing here reads.
bool VethPresent() {
    char name[QX_POSIX_IF_NAME_LEN];
    return PosixPortLinkCheck(Ip(kClientIp), name) && PosixPortLinkCheck(Ip(kServerIp), name);
}

// ---- Look-ups ----

class TempFile {
  public:
    explicit TempFile(const std::string& text) {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array. The
        // checks below are EXPECTs because a constructor cannot hold gtest's ASSERT macros.
        char path[] = "/tmp/vorn_route_XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        path_ = path;
    }
    ~TempFile() { unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

  private:
    std::string path_;
};

// Route lines as the kernel writes them: destination and mask in network order as hex.
std::string RouteLine(const char* iface, const char* dest, const char* mask, unsigned flags) {
    in_addr d{};
    in_addr m{};
    inet_pton(AF_INET, dest, &d);
    inet_pton(AF_INET, mask, &m);
    char line[160];
    std::snprintf(line, sizeof(line), "%s\t%08X\t00000000\t%04X\t0\t0\t0\t%08X\t0\t0\t0\n", iface,
                  d.s_addr, flags, m.s_addr);
    return line;
}

// An IPv4 address in network order, the form that the look-ups and sockaddr_in take.
uint32_t Addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Directs the route look-up to `file` for one scope. Declare it after the TempFile: it is then
// destroyed first, and the setting is gone before the file is unlinked.
struct RouteFileOverride {
    explicit RouteFileOverride(const TempFile& file) { qx_posix_set_route_file(file.path()); }
    ~RouteFileOverride() { qx_posix_set_route_file(nullptr); }
};

TEST(PosixLookups, RoutesCoverAnAddressOnlyWhenUpAndThroughTheWholeInterfaceName) {
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* name;
        std::string routes;
        const char* iface;
        const char* addr;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"covered by an up route", RouteLine("eth1", "10.1.0.0", "255.255.0.0", 0x1), "eth1",
         "10.1.2.3", true},
        {"outside the route", RouteLine("eth1", "10.1.0.0", "255.255.0.0", 0x1), "eth1", "10.2.0.1",
         false},
        {"another interface", RouteLine("eth1", "10.1.0.0", "255.255.0.0", 0x1), "eth2", "10.1.2.3",
         false},
        {"default route", RouteLine("eth0", "0.0.0.0", "0.0.0.0", 0x3), "eth0", "192.0.2.7", true},
        {"down route", RouteLine("eth1", "10.1.0.0", "255.255.0.0", 0x2), "eth1", "10.1.2.3",
         false},
        {"eth1 is not eth10", RouteLine("eth1", "10.1.0.0", "255.255.0.0", 0x1), "eth10",
         "10.1.2.3", false},
        {"eth10 is not eth1", RouteLine("eth10", "10.1.0.0", "255.255.0.0", 0x1), "eth1",
         "10.1.2.3", false},
        {"a later line matches",
         RouteLine("eth1", "10.9.0.0", "255.255.0.0", 0x1) +
             RouteLine("eth10", "10.1.0.0", "255.255.0.0", 0x1),
         "eth10", "10.1.2.3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(header + c.routes);
        RouteFileOverride route(file);
        EXPECT_EQ(PosixGetRouteOutIf(c.iface, Addr(c.addr)), c.expected);
    }
    // A route file that cannot be opened counts as having no route.
    qx_posix_set_route_file("/nonexistent/route");
    EXPECT_FALSE(PosixGetRouteOutIf("eth1", Addr("10.1.2.3")));
    qx_posix_set_route_file(nullptr);
}

// The result and the name are separate answers: an interface that is down still gets its name
// filled in, and only an address that no interface has yields neither.
TEST(PosixLookups, TheLinkCheckNamesTheInterfaceOfAnAddressAndSaysWhetherItIsUp) {
    const qx_posix_netif_t netifs[] = {{"eth0", Addr("10.0.0.1"), true},
                                       {"eth1", Addr("10.0.1.1"), false}};
    qx_posix_set_netifs(netifs, 2);
    char name[QX_POSIX_IF_NAME_LEN] = "";
    EXPECT_TRUE(PosixPortLinkCheck(Addr("10.0.0.1"), name));
    EXPECT_STREQ(name, "eth0");
    EXPECT_FALSE(PosixPortLinkCheck(Addr("10.0.1.1"), name));
    EXPECT_STREQ(name, "eth1");
    // Clears the "eth1" of the previous call, which would otherwise hide whether the failed
    // look-up wrote a name.
    name[0] = '\0';
    EXPECT_FALSE(PosixPortLinkCheck(Addr("10.0.9.9"), name));
    EXPECT_STREQ(name, "");
    // Takes the list back before the array on this frame goes away.
    qx_posix_set_netifs(nullptr, 0);
}

// ---- Listeners ----

int CountContaining(const LogCapture& capture, const std::string& part) {
    int count = 0;
    for (const testing::LoggedLine& line : capture.Lines()) {
        // A line counts once, however often `part` occurs in it.
        count += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

// A context of one client and one server worker on device 127.0.0.1.
class PosixListeners : public ::testing::Test {
  protected:
    // Both workers are initialised on the test's own thread, so nothing polls unless the test
    // does. ctx_ is set only after QxInit succeeded, which is how TearDown knows whether there are
    // workers to exit.
    void Start() {
        InitOptions options = testing::Options(2, {testing::kClient, testing::kServer});
        ASSERT_EQ(QxInit(&options, kBaseMask), 0);
        ctx_ = get_qx_ctx();
        WorkerInitOptions client{QX_SERVICE_CLIENT};
        WorkerInitOptions server{QX_SERVICE_SERVER};
        ASSERT_EQ(QxWorkerInit(0, &client), 0);
        ASSERT_EQ(QxWorkerInit(1, &server), 0);
    }
    // Workers exit before the context does. QxExit also runs when Start failed early.
    void TearDown() override {
        if (ctx_ != nullptr) {
            QxWorkerExit(0);
            QxWorkerExit(1);
        }
        QxExit();
    }
    // The transport's own state of one worker: 0 is the client, 1 the server. It needs a
    // successful Start, as it goes through ctx_.
    TcpWrkPriv_t* Wrk(int worker) {
        return qx_tcp_wrk(&ctx_->workers[worker], QX_TRANSPORT_TYPE_POSIX_TCP);
    }

    // A member, so it is already recording when the test body calls Start.
    LogCapture capture_{QX_LOG_INFO};
    qx_ctx_t* ctx_ = nullptr;
};

// A listening socket of the test at `ip`:`port`; -1 when the port is taken.
int Listen(uint32_t ip, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ip;
    addr.sin_port = htons(port);
    // `ip` is in network order and `port` in host order. SO_REUSEADDR and SO_REUSEPORT are left
    // unset, so a port with another listener on the same address makes bind fail.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(PosixListeners, AServerWorkerWithEveryPortTakenStartsWithoutAListener) {
    std::vector<int> taken;
    // The counter is wider than a port on purpose: the message expected below names port 65536,
    // and a 16-bit counter would wrap to 0 before it got there.
    for (uint32_t port = QX_POSIX_FIRST_PORT; port < QX_POSIX_PORT_END; ++port) {
        const int fd = Listen(Addr("127.0.0.1"), static_cast<uint16_t>(port));
        // A port that something else already holds is just as unavailable to the worker, so it is
        // simply not recorded.
        if (fd >= 0) {
            taken.push_back(fd);
        }
    }
    // Must come after the loop, because the worker looks for its port while it starts. Start also
    // asserts that QxWorkerInit still returns 0 without a listener.
    Start();
    EXPECT_EQ(CountContaining(capture_, "listen port exceed range.<port:65536,"), 1);
    EXPECT_EQ(Wrk(1)->listen_port, 0);
    EXPECT_EQ(Wrk(1)->listen_channels[0], nullptr);
    EXPECT_EQ(Wrk(0)->listen_channels[0], nullptr);  // a client worker listens nowhere
    for (int fd : taken) {
        close(fd);
    }
}

TEST_F(PosixListeners, AnAcceptedSocketWhoseLocalAddressIsNoDeviceIsClosedAtOnce) {
    Start();
    EXPECT_GE(Wrk(1)->listen_port, QX_POSIX_FIRST_PORT);
    EXPECT_EQ(Wrk(0)->listen_channels[0], nullptr);
    // A listener on an address that is no device, polled by the server worker.
    const int fd = Listen(Addr("127.0.0.2"), 47310);
    ASSERT_GE(fd, 0);
    // A hand-made channel with just the fields set below; the braces zero the rest.
    auto* listener = new qx_tcp_channel_t{};
    listener->fd = fd;
    listener->tcp_flags = QX_TCP_LISTEN;
    listener->ops = get_posix_tcp_sock_ops();
    // The listener joins the epoll set of the worker's server domain, with the channel as its
    // event data, so PollCompletion handles it as one of its own.
    const uint8_t domain = Wrk(1)->server_domain;
    const int epfd = Wrk(1)->epfd[domain];
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = listener;
    ASSERT_EQ(epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event), 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = Addr("127.0.0.2");
    addr.sin_port = htons(47310);
    // The kernel completes the handshake from the listen backlog, so this blocking connect returns
    // before anyone accepts, and the same thread can go on to poll.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_TRUE(WaitFor([&] {
        PollCompletion(1, QX_SERVICE_SERVER, QX_CHANNEL_PRIORITY_NORMAL, 16);
        return CountContaining(capture_, "failed to get dev for accept new sock") == 1;
    }));
    // recv returning 0 is an orderly close by the other side. The socket is blocking, so the call
    // waits for it if need be.
    char byte = 0;
    EXPECT_EQ(recv(client, &byte, 1, 0), 0);  // closed by the server
    EXPECT_EQ(Wrk(1)->tcp_flow.load(), 0);
    // The epoll entry holds the raw channel pointer, so it has to go before the channel is
    // deleted: a later poll of this worker would otherwise follow a dangling pointer.
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    close(client);
    delete listener;
}

// ---- A process of the transport ----

// What this process's callbacks saw (any thread).
struct Seen {
    std::mutex mutex;
    // Statuses in the order they were reported, so tests can compare the whole history of a
    // connection.
    std::map<unsigned long, std::vector<int>> statuses;
    std::vector<unsigned> send_statuses;
    std::vector<unsigned long> accepted;
    std::map<unsigned long, uint64_t> received_per_conn;

    // Returns a copy, so the caller can compare it without the lock. A connection with no report
    // yet gives an empty list.
    std::vector<int> StatusesOf(unsigned long conn) {
        std::lock_guard<std::mutex> guard(mutex);
        return statuses[conn];
    }
    int SendStatusCount(unsigned status) {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (unsigned s : send_statuses) {
            n += s == status ? 1 : 0;
        }
        return n;
    }
    // Takes the mutex itself: code that already holds it must read the map directly.
    uint64_t ReceivedOf(unsigned long conn) {
        std::lock_guard<std::mutex> guard(mutex);
        return received_per_conn[conn];
    }
};
Seen g_seen;

int OnStatus(void*, unsigned long conn, int status) {
    std::lock_guard<std::mutex> guard(g_seen.mutex);
    g_seen.statuses[conn].push_back(status);
    return 0;
}

int OnAccept(unsigned long conn, void*, int, void*) {
    // Registered before the mutex is taken, since OnStatus locks the same non-recursive mutex. It
    // also means that a connection found in `accepted` already has its status callback.
    RegisterConnStatusCallback(conn, &OnStatus, nullptr);
    std::lock_guard<std::mutex> guard(g_seen.mutex);
    g_seen.accepted.push_back(conn);
    return 0;
}

// Frees the Outgoing handed over with the send. A send that was refused does not come here, so its
// caller deletes the message itself. The delete comes before the count, so a counted send has
// already released its memory.
void OnSent(unsigned long, void* user_ctx, unsigned int status) {
    delete static_cast<Outgoing*>(user_ctx);
    std::lock_guard<std::mutex> guard(g_seen.mutex);
    g_seen.send_statuses.push_back(status);
}

// Has to run on the polling worker's thread, because CopyToInbox uses that thread's inbox. The
// total counts messages, not bytes.
void OnReceive(unsigned long conn, unsigned short worker, unsigned char, BufVectorT* msgs, int num,
               void*) {
    testing::CopyToInbox(conn, worker, msgs, num);
    std::lock_guard<std::mutex> guard(g_seen.mutex);
    g_seen.received_per_conn[conn] += static_cast<uint64_t>(num);
}

// The transport of this process: the context, its memory and `workers` polling threads.
class Process {
  public:
    // workers_ only stores its numbers here; threads start in Run, after the memory and the
    // callbacks are registered.
    Process(uint16_t workers, const uint8_t (&ip)[4], const DomainAttr& domain)
        : workers_(workers, domain.service_type, QX_CHANNEL_PRIORITY_NORMAL) {
        InitOptions options{};
        options.worker_num = workers;
        options.domain_num = 1;
        options.domains[0] = domain;
        options.transport = QX_TRANSPORT_POSIX_TCP;
        options.ip_addr_num = 1;
        std::memcpy(options.ip_addr[0], ip, 4);
        ok_ = QxInit(&options, kBaseMask) == 0;
        if (!ok_) {
            return;
        }
        // One meta block and one raw_len buffer for each work request of domain 0, plus the pool.
        // The count is read from the context, so QxInit has to come first.
        const uint64_t bytes =
            qx_wr_total_num(get_qx_ctx(), 0) * (QX_DEFAULT_META_BLOCK + QX_DEFAULT_RAW_LEN) +
            kPoolBytes;
        memory_ = std::aligned_alloc(4096, bytes);
        ok_ = RegisterMems(memory_, bytes) == 0 && RegisterSendCallback(0, &OnSent) == 0 &&
              RegisterReceiveCallback(0, 0xFFFF, &OnReceive) == 0;
    }
    // The order matters: the threads stop polling and exit their workers, then the memory is
    // unregistered, then the context ends, and only then is the memory freed. After a failed
    // QxInit memory_ is still null, which free accepts.
    ~Process() {
        workers_.Stop();
        if (ok_) {
            UnRegisterMems(0);
        }
        QxExit();
        std::free(memory_);
    }
    bool ok() const { return ok_; }
    void Run(std::function<void(uint16_t, const std::function<void()>&)> body) {
        workers_.Run(std::move(body));
    }

  private:
    testing::PollingWorkers workers_;
    bool ok_ = false;
    void* memory_ = nullptr;
};

// The peer process (before the caller's QxInit): `role` with `workers` workers on `port`.
class Peer : public testing::PeerProcess {
  public:
    Peer(const std::string& role, uint16_t port, uint16_t workers)
        : PeerProcess(
              "PosixPeer.DISABLED_Run",
              {testing::EnvEntry(kRoleVar, role), testing::EnvEntry(kPortVar, std::to_string(port)),
               testing::EnvEntry(kWorkersVar, std::to_string(workers))}) {}
};

std::atomic<bool> g_echo_stop{false};

// A server worker's body: every message goes back to the client worker named in it, until
// g_echo_stop.
void Echo(uint16_t w, const std::function<void()>& poll) {
    // Tested between rounds only, so a round under way finishes before the worker sees the flag.
    while (!g_echo_stop.load()) {
        testing::EchoRound(w, poll);
    }
}

// The echo peer appends every status of its endpoints to this file (the sandbox's private /tmp
// is shared by both processes), so the test sees the server side's reports too.
std::string StatusFile(uint16_t port) {
    // The port in the name keeps the files of different tests apart.
    return "/tmp/vorn_posix_peer_" + std::to_string(port) + ".status";
}
uint16_t g_status_port = 0;

// Opens and closes the file for each status, so nothing sits in a stdio buffer when the peer is
// killed. Statuses are appended without a separator: one up report leaves exactly "0".
int OnPeerStatus(void*, unsigned long, int status) {
    if (FILE* file = std::fopen(StatusFile(g_status_port).c_str(), "a"); file != nullptr) {
        std::fprintf(file, "%d", status);
        std::fclose(file);
    }
    return 0;
}

int OnPeerAccept(unsigned long conn, void*, int, void*) {
    RegisterConnStatusCallback(conn, &OnPeerStatus, nullptr);
    return 0;
}

std::string ReadFile(const std::string& path) {
    std::string text;
    // A missing file reads as empty text, the same as no status reported.
    if (FILE* file = std::fopen(path.c_str(), "r"); file != nullptr) {
        char buf[64];
        for (size_t n; (n = std::fread(buf, 1, sizeof(buf), file)) > 0;) {
            text.append(buf, n);
        }
        std::fclose(file);
    }
    return text;
}

// Whether `conn` still names a live endpoint of this process's context.
bool Live(unsigned long conn) {
    // The API lock keeps the endpoint from being freed during the look-up. Only the yes or no
    // leaves the locked section, never the pointer.
    qx_rpc_lock_writer();
    const bool live = qx_ep_lookup(get_qx_ctx(), conn) != nullptr;
    qx_rpc_unlock_writer();
    return live;
}

// The peer's side. "echo": a server of N workers that sends every message back to the client
// worker named in it. "client": a client that sends to the server and waits for each echo, for
// ever.
TEST(PosixPeer, DISABLED_Run) {
    const char* role_text = std::getenv(kRoleVar);
    if (role_text == nullptr) {
        GTEST_SKIP() << "run by the two-process tests only";
    }
    EnableNetLog(false);
    const std::string role = role_text;
    const uint16_t port = static_cast<uint16_t>(std::atoi(std::getenv(kPortVar)));
    const uint16_t workers = static_cast<uint16_t>(std::atoi(std::getenv(kWorkersVar)));
    if (role == "echo") {
        Process process(workers, kServerIp, kServerDomain);
        ASSERT_TRUE(process.ok());
        // Echo ends only on g_echo_stop, which nothing in this role sets. The destructor at the
        // end of this block therefore waits in its join while the workers go on serving, until the
        // process is killed.
        process.Run(&Echo);
        EntityAddrT addr = Address(kServerIp, port);
        // Set before StartServer, because OnPeerStatus reads it as soon as an endpoint reports.
        g_status_port = port;
        ASSERT_EQ(StartServer(&addr, workers, &OnPeerAccept, nullptr), 0);
    } else {
        Process process(1, kClientIp, kClientDomain);
        ASSERT_TRUE(process.ok());
        process.Run([port](uint16_t w, const std::function<void()>& poll) {
            EntityAddrT addr = Address(kServerIp, port);
            ConnOptions options{QX_CONN_SHARED, QX_TRANSPORT_POSIX_TCP};
            const unsigned long conn = OpenConnection(&addr, &options, nullptr, nullptr);
            for (uint64_t i = 0;; ++i) {
                auto* out = new Outgoing("ping " + std::to_string(w) + " " + std::to_string(i),
                                         Pattern(4096, static_cast<unsigned>(i)));
                // A refused send leaves the message with this loop, which deletes it and goes on
                // with the next number.
                if (Send(conn, w, 0, out, poll) != 0) {
                    delete out;
                    continue;
                }
                // The result is ignored on purpose: if an echo is lost, the wait ends at its bound
                // and the next ping goes out. At most one ping is waited for at a time.
                WaitForInbox(poll);
                t_inbox->clear();
            }
        });
    }
    for (;;) {
        pause();
    }
}

class PosixTwoProcesses : public ::testing::TestWithParam<uint16_t> {
  protected:
    void SetUp() override {
        if (!VethPresent()) {
            GTEST_SKIP() << "no veth pair 198.18.0.1/198.18.0.2 here (run in the sandbox)";
        }
        // g_seen outlives each test, so records of an earlier one would spoil the exact
        // comparisons.
        std::lock_guard<std::mutex> guard(g_seen.mutex);
        g_seen.statuses.clear();
        g_seen.send_statuses.clear();
        g_seen.accepted.clear();
        g_seen.received_per_conn.clear();
    }
};

// Messages of 0 B, 4 KiB, 16,896 B (raw_len) and 1 MiB from every client worker to a server
// worker and back, byte for byte; every endpoint reports status 0.
TEST_P(PosixTwoProcesses, MessagesOfEverySizeGoBothWaysByteExact) {
    const uint16_t workers = GetParam();
    constexpr uint16_t kPort = 47301;
    // The peer appends, so a file left by an earlier run or by the other worker count has to go
    // before the peer starts.
    unlink(StatusFile(kPort).c_str());
    Peer server("echo", kPort, workers);
    Process client(workers, kClientIp, kClientDomain);
    ASSERT_TRUE(client.ok());
    std::atomic<unsigned long> conn{0};
    std::atomic<int> done{0};
    const std::vector<size_t> sizes = {0, 4096, QX_DEFAULT_RAW_LEN, 1u << 20};
    client.Run([&](uint16_t w, const std::function<void()>& poll) {
        // Worker 0 opens the one shared connection; the others wait until its handle is no longer
        // 0.
        if (w == 0) {
            EntityAddrT addr = Address(kServerIp, kPort);
            ConnOptions options{QX_CONN_SHARED, QX_TRANSPORT_POSIX_TCP};
            // The server may still be starting: the endpoint connects every second until it is.
            conn.store(OpenConnection(&addr, &options, &OnStatus, nullptr));
        }
        ASSERT_TRUE(WaitFor([&] { return conn.load() != 0; }));
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string header = "msg " + std::to_string(w) + " " + std::to_string(i);
            // The seed differs for every worker and size, for example 23 for worker 2 and size 3,
            // so an echo that reaches the wrong worker shows in the data too.
            const std::string data = Pattern(sizes[i], w * 10 + static_cast<unsigned>(i));
            auto* out = new Outgoing(header, data);
            // Both sides have the same number of workers, so each client worker talks to the
            // server worker of its own number.
            ASSERT_EQ(Send(conn.load(), w, w % workers, out, poll), 0) << header;
            ASSERT_TRUE(WaitForInbox(poll)) << header;
            ASSERT_EQ(t_inbox->size(), 1u);
            EXPECT_EQ(t_inbox->front().meta, header);
            // Compared inside EXPECT_TRUE so that a mismatch does not print up to 1 MiB of data
            // twice.
            EXPECT_TRUE(t_inbox->front().data == data) << header << ": echo differs";
            t_inbox->clear();
        }
        ++done;
    });
    // An ASSERT that fails in a body leaves only that body, before ++done, so this wait is where
    // the main thread notices it.
    ASSERT_TRUE(WaitFor([&] { return done.load() == workers; }));
    EXPECT_EQ(g_seen.StatusesOf(conn.load()), std::vector<int>{QX_CONN_UP});
    // One completion for each message: 4 workers with 4 sizes make 16.
    EXPECT_EQ(g_seen.SendStatusCount(0), static_cast<int>(workers * sizes.size()));
    EXPECT_EQ(ReadFile(StatusFile(kPort)), "0");  // the server's endpoint: up, once
}

INSTANTIATE_TEST_SUITE_P(Workers, PosixTwoProcesses, ::testing::Values(1, 4));

// Takes over only the skip and the clearing of SetUp. Its tests are TEST_F and have no parameter,
// so GetParam must not be called in them.
class PosixPeerDeath : public PosixTwoProcesses {};

// Sends queued but not written when the server dies complete with 1729 (or as written, before
// the death was seen), the endpoint reports down and reconnects about once a second, and a new
// server brings it up again with traffic.
TEST_F(PosixPeerDeath, KillingTheServerFailsPendingSendsAndARestartedServerBringsTrafficBack) {
    constexpr uint16_t kPort = 47302;
    constexpr int kPending = 8;
    auto server = std::make_unique<Peer>("echo", kPort, 1);
    LogCapture capture(QX_LOG_INFO);
    Process client(1, kClientIp, kClientDomain);
    ASSERT_TRUE(client.ok());
    // Hands control back and forth; the worker sets the odd values, the main thread the even ones.
    // 1: sends are queued, 2: the server is killed, 3: every send has completed, 4: a new server
    // is started, 5: traffic is back.
    std::atomic<int> phase{0};
    std::atomic<unsigned long> conn{0};
    // For the worker thread only, as it uses t_inbox. It returns a bool because ASSERT needs a
    // function returning void.
    auto round_trip = [&](const std::function<void()>& poll, const std::string& header) {
        auto* out = new Outgoing(header, Pattern(4096, 7));
        if (Send(conn.load(), 0, 0, out, poll) != 0) {
            delete out;
            return false;
        }
        const bool back = WaitForInbox(poll);
        t_inbox->clear();
        return back;
    };
    client.Run([&](uint16_t, const std::function<void()>& poll) {
        EntityAddrT addr = Address(kServerIp, kPort);
        ConnOptions options{QX_CONN_SHARED, QX_TRANSPORT_POSIX_TCP};
        conn.store(OpenConnection(&addr, &options, &OnStatus, nullptr));
        // Proves that the connection is up and carries traffic, so the sends below are queued on a
        // live connection.
        ASSERT_TRUE(round_trip(poll, "first 0 0"));
        Mode mode{1, QX_CHANNEL_PRIORITY_NORMAL, 0};
        for (int i = 0; i < kPending; ++i) {  // queued: only a poll writes them
            auto* out = new Outgoing("pending 0 " + std::to_string(i), Pattern(1u << 20, 1));
            int sent = 0;
            ASSERT_EQ(SendMessage(conn.load(), 0, &out->msg, 1, &mode, out, &sent), 0);
        }
        phase.store(1);
        // The worker must not poll between queuing and the kill, or the pending messages could be
        // written to a healthy server.
        WaitFor([&] { return phase.load() == 2; });
        // Waits for 9 completions, the first round trip and the 8 pending sends, in whichever of
        // the three ways each ended: no send may be lost without a callback.
        ASSERT_TRUE(WaitFor([&] {
            poll();
            return g_seen.SendStatusCount(0) + g_seen.SendStatusCount(QX_TX_STATUS_CLOSED) +
                       g_seen.SendStatusCount(QX_TX_STATUS_WRITE_FAILED) ==
                   kPending + 1;
        }));
        phase.store(3);
        WaitFor([&] { return phase.load() == 4; });
        ASSERT_TRUE(WaitFor([&] {
            // The third status is the second up report, after up and down.
            poll();
            return g_seen.StatusesOf(conn.load()).size() == 3;
        }));
        // An EXPECT, so phase 5 is set even on failure and the main thread does not wait in vain.
        EXPECT_TRUE(round_trip(poll, "again 0 0"));
        phase.store(5);
    });
    ASSERT_TRUE(WaitFor([&] { return phase.load() == 1; }));
    server->Kill();
    phase.store(2);
    ASSERT_TRUE(WaitFor([&] { return phase.load() == 3; }));
    // How many sends were written before the death was noticed varies, so only a lower bound can
    // be checked.
    EXPECT_GE(g_seen.SendStatusCount(QX_TX_STATUS_CLOSED), 1);
    ASSERT_TRUE(WaitFor([&] {
        return g_seen.StatusesOf(conn.load()) == std::vector<int>{QX_CONN_UP, QX_CONN_DOWN};
    })) << ::testing::PrintToString(g_seen.StatusesOf(conn.load()));
    // Nobody listens: attempts go on, about a second apart (as logged: a late look at the log
    // would shorten the next gap).
    const auto failures = [&] {
        std::vector<std::chrono::steady_clock::time_point> times;
        for (const testing::LoggedLine& line : capture.Lines()) {
            if (line.text.find("connect to server failed") != std::string::npos) {
                times.push_back(line.at);
            }
        }
        return times;
    };
    // Only gaps between later attempts are measured. With 2 earlier failures the wait ends at 5 or
    // more, and the loop starts with seen[3] - seen[2].
    const size_t earlier = failures().size();
    std::vector<std::chrono::steady_clock::time_point> seen;
    ASSERT_TRUE(WaitFor([&] {
        seen = failures();
        return seen.size() >= earlier + 3;
    }));
    for (size_t i = earlier + 1; i < seen.size(); ++i) {
        EXPECT_GE(
            std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - seen[i - 1]).count(),
            900);
    }
    server = std::make_unique<Peer>("echo", kPort, 1);
    phase.store(4);
    ASSERT_TRUE(WaitFor([&] { return phase.load() == 5; }));
    // Exactly one down report: the failed attempts in between add no status of their own.
    EXPECT_EQ(g_seen.StatusesOf(conn.load()),
              (std::vector<int>{QX_CONN_UP, QX_CONN_DOWN, QX_CONN_UP}));
}

// A client that dies is closed on the server side (status 3, endpoint freed) while another
// client's traffic goes on. The worker sees the data channel fail and the control thread sees the
// control connection close, in either order: a down report may come before the close.
TEST_F(PosixPeerDeath, KillingAClientClosesItsServerEndpointWhileAnotherKeepsItsTraffic) {
    constexpr uint16_t kPort = 47303;
    // Both clients start before there is a server and keep trying until StartServer below.
    auto first = std::make_unique<Peer>("client", kPort, 1);
    Peer second("client", kPort, 1);
    // The flag is global to the program and may still be set from an earlier run of this test.
    g_echo_stop.store(false);
    {
        Process server(1, kServerIp, kServerDomain);
        ASSERT_TRUE(server.ok());
        server.Run(&Echo);
        // Destroyed before the server process: a failed assertion stops the echo loop first, so
        // the process does not wait for its worker for ever.
        struct StopEchoOnExit {
            ~StopEchoOnExit() { g_echo_stop.store(true); }
        } stop_echo;
        EntityAddrT addr = Address(kServerIp, kPort);
        ASSERT_EQ(StartServer(&addr, 1, &OnAccept, nullptr), 0);
        std::vector<unsigned long> accepted;
        // Waits until both connections have delivered a message, so each is known to carry traffic
        // before the kill. The map is read directly because the mutex is already held.
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> guard(g_seen.mutex);
            accepted = g_seen.accepted;
            return accepted.size() == 2 && g_seen.received_per_conn[accepted[0]] > 0 &&
                   g_seen.received_per_conn[accepted[1]] > 0;
        }));
        // Which endpoint is the first client's: the one whose traffic stops when it dies.
        first->Kill();
        // Looks at the last status only, as a down report may precede the close.
        const auto closed = [&](unsigned long conn) {
            const std::vector<int> statuses = g_seen.StatusesOf(conn);
            return !statuses.empty() && statuses.back() == QX_CONN_PEER_CLOSED;
        };
        ASSERT_TRUE(WaitFor([&] { return closed(accepted[0]) || closed(accepted[1]); }));
        // The order of acceptance need not be the order in which the clients were started, so the
        // dead one is found by its status.
        const bool first_is_0 = closed(accepted[0]);
        const unsigned long dead = first_is_0 ? accepted[0] : accepted[1];
        const unsigned long alive = first_is_0 ? accepted[1] : accepted[0];
        const std::vector<int> reported = g_seen.StatusesOf(dead);
        EXPECT_TRUE(reported == (std::vector<int>{QX_CONN_UP, QX_CONN_PEER_CLOSED}) ||
                    reported == (std::vector<int>{QX_CONN_UP, QX_CONN_DOWN, QX_CONN_PEER_CLOSED}))
            << ::testing::PrintToString(reported);
        // The status comes first and the endpoint goes later, so its removal needs a wait of its
        // own.
        ASSERT_TRUE(WaitFor([&] { return !Live(dead); }));
        const uint64_t before = g_seen.ReceivedOf(alive);
        // The client waits for an echo after each ping, so more than 100 further messages show
        // continuing round trips, not leftovers from before the kill.
        ASSERT_TRUE(WaitFor([&] { return g_seen.ReceivedOf(alive) > before + 100; }));
        EXPECT_EQ(g_seen.StatusesOf(alive), std::vector<int>{QX_CONN_UP});
    }
}

}  // namespace
}  // namespace zumet::vorn::network
