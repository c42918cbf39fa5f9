// Endpoints over real control connections in one process (loopback_fixture.h): status reports,
// close and reset, shared connections, reconnects to a dead port, handle checks, a full endpoint
// array and the deferred free of a failed open; and the endpoint array itself.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_fixture.h"
#include "network/transport/connection.h"
#include "network/transport/ep_array.h"

namespace zumet::vorn::network {
namespace {

using testing::g_reports;
using testing::Live;
using testing::LoopbackFixture;
using testing::StateOf;
using testing::WaitFor;
using testing::WaitStatuses;

// ---- The endpoint array ----

TEST(EpArray, LiveEntriesStayLiveAcrossManyOperations) {
    qx_ep_array_t* array = qx_ep_array_create(32);
    int a = 0;
    int b = 0;
    ASSERT_EQ(qx_ep_array_insert(array, &a), 0);
    // Far more than 16 operations on another slot: `a` must never fall behind the epoch.
    for (int i = 0; i < 40; ++i) {
        ASSERT_GE(qx_ep_array_insert(array, &b), 0);
        qx_ep_array_remove(array, &b);
        ASSERT_TRUE(qx_ep_array_contains(array, &a)) << "after " << i;
    }
    // Removing what the array does not hold changes nothing.
    qx_ep_array_remove(array, &b);
    EXPECT_TRUE(qx_ep_array_contains(array, &a));
    qx_ep_array_free(array);
}

TEST(EpArray, RemovedSlotIsHeldBackForFifteenOperations) {
    qx_ep_array_t* array = qx_ep_array_create(32);
    int a = 0;
    int others[32] = {};
    ASSERT_EQ(qx_ep_array_insert(array, &a), 0);
    qx_ep_array_remove(array, &a);
    EXPECT_FALSE(qx_ep_array_contains(array, &a));
    // Churn on other slots until slot 0 is handed out again; each insert and remove counts.
    int operations = 0;
    int slot = -1;
    for (int i = 0; i < 31 && slot != 0; ++i) {
        slot = qx_ep_array_insert(array, &others[i]);
        ASSERT_GE(slot, 0);
        ++operations;
        if (slot != 0) {
            qx_ep_array_remove(array, &others[i]);
            ++operations;
        }
    }
    EXPECT_EQ(slot, 0);
    EXPECT_GE(operations, 15) << "a reader that found the entry before the removal had that long";
    qx_ep_array_free(array);
}

TEST(EpArray, FullArrayRefusesAndHighWaterFallsBack) {
    qx_ep_array_t* array = qx_ep_array_create(3);
    int entries[3] = {};
    for (int& entry : entries) {
        ASSERT_GE(qx_ep_array_insert(array, &entry), 0);
    }
    int extra = 0;
    EXPECT_EQ(qx_ep_array_insert(array, &extra), -1);
    qx_ep_array_remove(array, &entries[2]);
    EXPECT_EQ(array->high_water.load(), 2u);
    std::vector<void*> seen;
    qx_ep_array_for_each(
        array, [](void* p, void* out) { static_cast<std::vector<void*>*>(out)->push_back(p); },
        &seen);
    EXPECT_EQ(seen, (std::vector<void*>{&entries[0], &entries[1]}));
    qx_ep_array_free(array);
}

// ---- Endpoints in one process ----

class Endpoints : public LoopbackFixture {};

TEST_F(Endpoints, StatusZeroOnceWhenChannelsAreUpOnBothSides) {
    Start(47001);
    const unsigned long conn = Open();
    ASSERT_NE(conn, 0u);
    ASSERT_TRUE(WaitStatuses(conn, {QX_CONN_UP}));
    ASSERT_TRUE(WaitFor([] { return g_reports.Accepted().size() == 1; }));
    const unsigned long server = g_reports.Accepted()[0];
    ASSERT_TRUE(WaitStatuses(server, {QX_CONN_UP}));
    EXPECT_EQ(StateOf(conn), QX_EP_STATE_CONNECTED);
    EXPECT_EQ(StateOf(server), QX_EP_STATE_CONNECTED);
    // Many more passes of the connection thread (periodic checks) report nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_reports.StatusesOf(conn), std::vector<int>{QX_CONN_UP});
    EXPECT_EQ(capture_.Count("open connection success\n"), 1);
}

TEST_F(Endpoints, ResetOfConnectedReportsDownAndReconnectsCloseReportsNothing) {
    Start(47002);
    const unsigned long conn = Open();
    ASSERT_TRUE(WaitStatuses(conn, {QX_CONN_UP}));
    ASSERT_EQ(ResetConnection(conn), 0);
    // Down on the caller's thread, within the call; up again once the new control connection
    // has its channel.
    EXPECT_EQ(g_reports.StatusesOf(conn), (std::vector<int>{QX_CONN_UP, QX_CONN_DOWN}));
    ASSERT_TRUE(WaitStatuses(conn, {QX_CONN_UP, QX_CONN_DOWN, QX_CONN_UP}));
    // The first server endpoint saw its peer go (status 3) and was closed.
    ASSERT_TRUE(WaitFor([] { return g_reports.Accepted().size() == 2; }));
    const unsigned long first_server = g_reports.Accepted()[0];
    ASSERT_TRUE(WaitStatuses(first_server, {QX_CONN_UP, QX_CONN_PEER_CLOSED}));
    ASSERT_TRUE(WaitFor([&] { return !Live(first_server); }));

    ASSERT_EQ(CloseConnection(conn), 0);
    ASSERT_TRUE(WaitFor([&] { return !Live(conn); }));
    EXPECT_EQ(g_reports.StatusesOf(conn), (std::vector<int>{QX_CONN_UP, QX_CONN_DOWN, QX_CONN_UP}));
    // The handle is stale now: refused, never read.
    EXPECT_EQ(CloseConnection(conn), QX_E_BAD_CONN);
    EXPECT_EQ(ResetConnection(conn), QX_E_BAD_CONN);
}

TEST_F(Endpoints, HandlesAreCheckedThroughTheEndpointArray) {
    Start(47003);
    int not_an_endpoint[64] = {};
    EXPECT_EQ(CloseConnection(reinterpret_cast<unsigned long>(not_an_endpoint)), QX_E_BAD_CONN);
    EXPECT_EQ(ResetConnection(reinterpret_cast<unsigned long>(not_an_endpoint)), QX_E_BAD_CONN);
    EXPECT_EQ(CloseConnection(0), QX_E_BAD_CONN);
    // An endpoint that is closing refuses a second close and a reset.
    const unsigned long conn = Open();
    ASSERT_NE(conn, 0u);
    qx_rpc_lock_writer();
    EXPECT_EQ(close_connection_internal(conn), 0);
    EXPECT_EQ(close_connection_internal(conn), QX_E_BAD_CONN);
    EXPECT_EQ(reset_connection_internal(conn), QX_E_BAD_CONN);
    qx_rpc_unlock_writer();
}

TEST_F(Endpoints, SharedConnectionOpenedTwiceNeedsTwoClosesAndCannotReopenWhileClosing) {
    Start(47004);
    const unsigned long conn = Open(true);
    ASSERT_NE(conn, 0u);
    ASSERT_TRUE(WaitStatuses(conn, {QX_CONN_UP}));  // it has a channel: a close leaves it waiting
    EXPECT_EQ(Open(true), conn);
    int reopened = 0;
    for (const testing::LoggedLine& line : capture_.Lines()) {
        reopened += line.text.rfind("Shared connection 0x", 0) == 0 &&
                            line.text.find(" reopend.\n") != std::string::npos
                        ? 1
                        : 0;
    }
    EXPECT_EQ(reopened, 1);
    const unsigned long dedicated = Open(false);
    EXPECT_NE(dedicated, conn) << "a dedicated open never shares";
    ASSERT_EQ(CloseConnection(conn), 0);
    EXPECT_TRUE(Live(conn));
    // The last close and a reopen in the same locked turn: the endpoint is still in the list,
    // closing, so the open is refused.
    qx_rpc_lock_writer();
    EXPECT_EQ(close_connection_internal(conn), 0);
    ConnOptions shared{QX_CONN_SHARED, QX_TRANSPORT_POSIX_TCP};
    EXPECT_EQ(open_connection_internal(&addr_, &shared, nullptr, nullptr), 0u);
    qx_rpc_unlock_writer();
    EXPECT_EQ(capture_.Count("Shared connection 0x" +
                             [&] {
                                 char text[32];
                                 std::snprintf(text, sizeof(text), "%lx", conn);
                                 return std::string(text);
                             }() +
                             " can not open while it is closing.\n"),
              1);
    ASSERT_TRUE(WaitFor([&] { return !Live(conn); }));
    // Once it is gone, a shared open makes a new connection.
    const unsigned long again = Open(true);
    EXPECT_NE(again, 0u);
    ASSERT_TRUE(WaitStatuses(again, {QX_CONN_UP}));
}

TEST_F(Endpoints, DeadPortIsRetriedAboutEverySecondWhileTheStateStaysInit) {
    Start(47005);
    EntityAddrT dead = testing::Loopback(47999);
    ConnOptions options{0, QX_TRANSPORT_POSIX_TCP};
    const unsigned long conn = OpenConnection(&dead, &options, &testing::OnStatus, nullptr);
    ASSERT_NE(conn, 0u);
    // Each attempt rewrites the endpoint's local address on the connection thread while another
    // thread reads it, as a send callback's log line does.
    struct Reader {
        std::atomic<bool> stop{false};
        std::thread thread;
        void Join() {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
        ~Reader() { Join(); }  // an early return leaves the connection open: still readable
    } reader;
    reader.thread = std::thread([&] {
        while (!reader.stop.load()) {
            ConnInfo info{};
            EXPECT_EQ(GetConnInfo(conn, &info), 0);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto attempts = [&] {
        return capture_.Count("[connect] client ep connect to server failed\n") +
               capture_.Count("[epoll] client ep connect to server failed\n");
    };
    std::vector<std::chrono::steady_clock::time_point> seen;
    int last = 0;
    ASSERT_TRUE(WaitFor([&] {
        const int now = attempts();
        if (now != last) {
            last = now;
            seen.push_back(std::chrono::steady_clock::now());
        }
        EXPECT_EQ(StateOf(conn), QX_EP_STATE_INIT);
        return seen.size() >= 3;
    }));
    // Attempts are at least the reconnect interval apart (minus the poll of this loop).
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(
            std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - seen[i - 1]).count(),
            900);
    }
    reader.Join();  // before the close: a closed handle is not to be read
    EXPECT_TRUE(g_reports.StatusesOf(conn).empty());
    ASSERT_EQ(CloseConnection(conn), 0);
    ASSERT_TRUE(WaitFor([&] { return !Live(conn); }));
}

TEST_F(Endpoints, StartServerNeedsEveryServerWorkerStarted) {
    Start(47006);
    EntityAddrT other = testing::Loopback(47007);
    EXPECT_EQ(StartServer(&other, 2, &testing::OnAccept, nullptr), QX_E_NOT_INIT);
    // Nothing listens there.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(47007);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 0);
    close(fd);
    // StopServer closes the listener and what it accepted.
    const unsigned long conn = Open();
    ASSERT_TRUE(WaitStatuses(conn, {QX_CONN_UP}));
    ASSERT_TRUE(WaitFor([] { return g_reports.Accepted().size() == 1; }));
    const unsigned long server = g_reports.Accepted()[0];
    EXPECT_EQ(StopServer(&addr_), 0);
    ASSERT_TRUE(WaitFor([&] { return !Live(server); }));
    // The client lost its control connection and keeps trying.
    ASSERT_TRUE(WaitStatuses(conn, {QX_CONN_UP, QX_CONN_DOWN}));
}

TEST_F(Endpoints, AcceptBeyondTheArrayCapacityIsLoggedAndDropped) {
    Start(47008, 3);
    const unsigned long first = Open();
    ASSERT_TRUE(WaitStatuses(first, {QX_CONN_UP}));
    // The client endpoint takes the third slot; its server side finds none.
    const unsigned long second = Open();
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(WaitFor([&] {
        for (const testing::LoggedLine& line : capture_.Lines()) {
            if (line.text.rfind("Failed to insert ep array, ep 0x", 0) == 0) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(g_reports.Accepted().size(), 1u) << "no handle for a dropped connection";
    EXPECT_TRUE(g_reports.StatusesOf(second).empty());
    // An open with the array full fails at once.
    EXPECT_EQ(Open(), 0u);
    ASSERT_EQ(CloseConnection(second), 0);
    EXPECT_EQ(g_reports.StatusesOf(first), std::vector<int>{QX_CONN_UP});
    EXPECT_EQ(StateOf(first), QX_EP_STATE_CONNECTED);
}

// An open that fails after its endpoint entered the array (no socket: the process is out of
// descriptors) frees it only once the workers of its domain have polled since: the flow-control
// timer on a worker may have taken it from the array meanwhile.
TEST_F(Endpoints, AnOpenFailingAfterItEnteredTheArrayIsFreedAfterTheWorkersPolled) {
    Start(47009);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit no_more = saved;
    no_more.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &no_more), 0);
    const unsigned long conn = Open();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(conn, 0u);
    ASSERT_EQ(capture_.Count("Failed to create client socket, errno 24.\n"), 1);

    // The connection thread passes every few milliseconds; the client worker has not polled.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(capture_.Count("totally free ep\n"), 0);
    PollCompletion(testing::kLoopClientWorker, QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, 8);
    EXPECT_TRUE(WaitFor([&] { return capture_.Count("totally free ep\n") == 1; }));
}

// ---- Memory-region messages of the connection thread ----

std::vector<uint32_t> g_pieces;  // the connection thread, under the API lock
uint32_t g_fail_piece = 0;

int RecordPiece(qx_ctx_t*, qx_mr_t* mr) {
    g_pieces.push_back(mr->piece);
    return mr->piece == g_fail_piece ? -1 : 0;
}

TEST(ConnectionMessages, MemoryRegionPiecesAreRegisteredInOrderUntilOneFails) {
    testing::LogCapture capture(QX_LOG_ERROR);
    qx_transport_t recording = testing::kFakeTransport;
    recording.reg_mr = &RecordPiece;
    qx_transport_override(QX_TRANSPORT_TYPE_POSIX_TCP, &recording, &testing::kFakePollers);
    InitOptions options = testing::Options(2, {testing::kClient, testing::kServer});
    ASSERT_EQ(QxInit(&options, testing::kBaseMask), 0);
    qx_ctx_t* ctx = get_qx_ctx();
    auto pieces = [] {
        qx_rpc_lock_writer();
        std::vector<uint32_t> copy = g_pieces;
        qx_rpc_unlock_writer();
        return copy;
    };
    const std::string failed = "Not initialized, or transport is NULL.\n";
    g_pieces.clear();
    g_fail_piece = 4;
    ASSERT_EQ(qx_internal_mr_msg_notify(ctx, &ctx->mrs[0], QX_TRANSPORT_TYPE_POSIX_TCP, 2, 5), 0);
    EXPECT_TRUE(WaitFor([&] { return capture.Count(failed) == 1; }));
    EXPECT_EQ(pieces(), (std::vector<uint32_t>{2, 3, 4})) << "the failing piece ends the message";
    // A transport that does not run here registers nothing.
    ASSERT_EQ(qx_internal_mr_msg_notify(ctx, &ctx->mrs[0], QX_TRANSPORT_TYPE_RC, 0, 1), 0);
    EXPECT_TRUE(WaitFor([&] { return capture.Count(failed) == 2; }));
    EXPECT_EQ(pieces().size(), 3u);
    QxExit();
    qx_transport_override(QX_TRANSPORT_TYPE_POSIX_TCP, nullptr);
}

}  // namespace
}  // namespace zumet::vorn::network
