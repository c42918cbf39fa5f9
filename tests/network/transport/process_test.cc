// Peer death across processes. The peer is this test program run again (fork and exec, so that
// it starts with no transport state of its parent) as ProcessPeer.DISABLED_Run, told its role and
// port through the environment; it runs until the test kills it.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_fixture.h"
#include "peer_process.h"

namespace zumet::vorn::network {
namespace {

using testing::g_reports;
using testing::Live;
using testing::LoopbackFixture;
using testing::WaitFor;
using testing::WaitStatuses;

constexpr char kRoleVar[] = "VORN_TRANSPORT_PEER_ROLE";
constexpr char kPortVar[] = "VORN_TRANSPORT_PEER_PORT";

// A peer process (before the caller's QxInit) in `role` on `port`.
class Peer : public testing::PeerProcess {
  public:
    Peer(const std::string& role, uint16_t port)
        : PeerProcess("ProcessPeer.DISABLED_Run",
                      {testing::EnvEntry(kRoleVar, role),
                       testing::EnvEntry(kPortVar, std::to_string(port))}) {}
};

int ConnectFailures(const testing::LogCapture& capture) {
    return capture.Count("[connect] client ep connect to server failed\n") +
           capture.Count("[epoll] client ep connect to server failed\n");
}

// The peer's side: a server on the port, or a client of it; then it waits to be killed.
TEST(ProcessPeer, DISABLED_Run) {
    const char* role = std::getenv(kRoleVar);
    const char* port_text = std::getenv(kPortVar);
    if (role == nullptr || port_text == nullptr) {
        GTEST_SKIP() << "run by the process tests only";
    }
    EnableNetLog(false);
    testing::FakeTransportSlot fake;
    InitOptions options = testing::Options(2, {testing::kClient, testing::kServer});
    ASSERT_EQ(QxInit(&options, testing::kBaseMask), 0);
    WorkerInitOptions client{QX_SERVICE_CLIENT};
    WorkerInitOptions server{QX_SERVICE_SERVER};
    ASSERT_EQ(QxWorkerInit(testing::kLoopClientWorker, &client), 0);
    ASSERT_EQ(QxWorkerInit(testing::kLoopServerWorker, &server), 0);
    EntityAddrT addr = testing::Loopback(static_cast<uint16_t>(std::atoi(port_text)));
    if (std::string(role) == "server") {
        ASSERT_EQ(StartServer(&addr, 1, nullptr, nullptr), 0);
    } else {
        ConnOptions conn{0, QX_TRANSPORT_POSIX_TCP};
        ASSERT_NE(OpenConnection(&addr, &conn, nullptr, nullptr), 0u);
    }
    for (;;) {
        pause();
    }
}

class PeerProcesses : public LoopbackFixture {};

TEST_F(PeerProcesses, ServerDeathReportsDownAndTheClientReconnectsToTheNextServer) {
    constexpr uint16_t kPort = 47201;
    Start(47200);
    const unsigned long conn = [&] {
        EntityAddrT addr = testing::Loopback(kPort);
        ConnOptions options{0, QX_TRANSPORT_POSIX_TCP};
        return OpenConnection(&addr, &options, &testing::OnStatus, nullptr);
    }();
    ASSERT_NE(conn, 0u);
    {
        Peer server("server", kPort);
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(WaitStatuses(conn, {QX_CONN_UP}));
        const int failures_before = ConnectFailures(capture_);
        server.Kill();
        ASSERT_TRUE(WaitStatuses(conn, {QX_CONN_UP, QX_CONN_DOWN}));
        // Nobody listens: attempts go on, about a second apart.
        std::vector<std::chrono::steady_clock::time_point> seen;
        int last = ConnectFailures(capture_);
        ASSERT_TRUE(WaitFor([&] {
            const int now = ConnectFailures(capture_);
            if (now != last) {
                last = now;
                seen.push_back(std::chrono::steady_clock::now());
            }
            return seen.size() >= 3;
        }));
        EXPECT_GT(last, failures_before);
        // Seen by polling the log, so an interval can look shorter than the second it was; a
        // reconnect without its pause would be milliseconds apart.
        for (size_t i = 1; i < seen.size(); ++i) {
            EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - seen[i - 1])
                          .count(),
                      500);
        }
    }
    Peer next("server", kPort);
    ASSERT_TRUE(next.started());
    ASSERT_TRUE(WaitStatuses(conn, {QX_CONN_UP, QX_CONN_DOWN, QX_CONN_UP}));
    EXPECT_EQ(CloseConnection(conn), 0);
}

TEST_F(PeerProcesses, ClientDeathClosesTheServerEndpointWhichIsFreedAfterItsChannels) {
    constexpr uint16_t kPort = 47202;
    Start(kPort);
    Peer client("client", kPort);
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(WaitFor([] { return g_reports.Accepted().size() == 1; }));
    const unsigned long server = g_reports.Accepted()[0];
    ASSERT_TRUE(WaitStatuses(server, {QX_CONN_UP}));
    char text[32];
    std::snprintf(text, sizeof(text), "=== ep 0x%lx:", server);
    auto dumped = [&] {
        std::string dump(1 << 16, '\0');
        dump.resize(static_cast<size_t>(QxDumpStat(dump.data(), static_cast<int>(dump.size()))));
        return dump.find(text) != std::string::npos;
    };
    EXPECT_TRUE(dumped());
    auto destroyed = [] {  // written by the connection thread under the API lock
        qx_rpc_lock_writer();
        const int count = testing::g_fake.channels_destroyed;
        qx_rpc_unlock_writer();
        return count;
    };
    const int channels_destroyed = destroyed();
    qx_rpc_lock_writer();
    qx_ep_t* server_ep = qx_ep_lookup(get_qx_ctx(), server);
    const int server_channels =
        server_ep != nullptr ? static_cast<int>(server_ep->channel_count) : -1;
    qx_rpc_unlock_writer();
    ASSERT_GT(server_channels, 0);
    client.Kill();
    ASSERT_TRUE(WaitStatuses(server, {QX_CONN_UP, QX_CONN_PEER_CLOSED}));
    ASSERT_TRUE(WaitFor([&] { return !dumped() && !Live(server); }));
    // Freed after a grace period of its domain: once the server worker has polled.
    ASSERT_TRUE(WaitFor([&] {
        PollCompletion(testing::kLoopServerWorker, QX_SERVICE_SERVER, QX_CHANNEL_PRIORITY_NORMAL,
                       16);
        return capture_.Count("totally free ep\n") == 1;
    }));
    EXPECT_EQ(destroyed(), channels_destroyed + server_channels);
}

}  // namespace
}  // namespace zumet::vorn::network
