// The socket layer: the calls' answers for null records and missing operations, and the "posix"
// implementation over kernel TCP between the sandbox's two veth addresses (198.18.0.1 connects,
// 198.18.0.2 listens), polled through a sock group the way the transport polls it.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tcpstack/config/config.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/net/net_impl.h"
#include "tcpstack/socket/socket_table.h"
#include "tcpstack/stack_test_util.h"

namespace zumet::vorn::tcpstack {
namespace {

// Exercises the socket layer through its C-style calls, which work on an implementation table, a
// context, and the sock and sock_group records made from them. One plain test covers calls on
// nothing; two fixtures then bring up an implementation each, one on kernel sockets and one on a
// stack harness. Both follow the same order: get the table and a context, make a listener and a
// group, add socks, poll, and take members out of the group before closing them. An event carries
// the sock's pointer in its data word, which is how a test maps readiness back to a connection.
constexpr char kClientAddr[] = "198.18.0.1";
constexpr char kServerAddr[] = "198.18.0.2";
// An upper bound and not a delay: the loops that use it stop as soon as their condition holds, and
// a lost event fails the test instead of hanging it.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// Errno and result of one call on nothing: each call's answer when its record or handle is null.
TEST(SockLayer, NullRecordsAndMissingOperationsAnswerWithoutCalling) {
    // One row of the table. Results are widened to long, and pointer results are first compared
    // and turned into 0 or 1, so that a single loop can check every call.
    struct Case {
        const char* name;
        std::function<long()> call;
        long result;
        int error;  // 0: errno not looked at
    };
    net_impl* posix = sock_library_init("posix", nullptr);
    ASSERT_NE(posix, nullptr);
    char text[64];
    // The first rows pass null as the record, group or implementation; the later ones pass the
    // real table. A null record makes is_connected and is_ipv4 answer 1, so errno is what tells
    // that case from a real yes. Among the operations "posix" lacks, tport, route, link and
    // run_stack answer a neutral 0, while res_leak answers -1.
    const Case cases[] = {
        {"close", [] { return long{sock_close(nullptr)}; }, -1, EBADF},
        {"recv", [&] { return long{sock_recv(nullptr, text, 1, 0)}; }, -1, EBADF},
        {"send", [&] { return long{sock_send(nullptr, text, 1)}; }, -1, EBADF},
        {"readv", [] { return long{sock_readv(nullptr, nullptr, 0)}; }, -1, EBADF},
        {"writev", [] { return long{sock_writev(nullptr, nullptr, 0)}; }, -1, EBADF},
        {"set_zerocopy", [] { return long{sock_set_zerocopy(nullptr)}; }, -1, EBADF},
        {"is_connected", [] { return long{sock_is_connected(nullptr)}; }, 1, EBADF},
        {"is_ipv4", [] { return long{sock_is_ipv4(nullptr)}; }, 1, EBADF},
        {"get_fd", [] { return long{sock_get_fd(nullptr)}; }, -1, EBADF},
        {"app_argaddr", [] { return long{sock_get_app_argaddr(nullptr) != nullptr}; }, 0, EBADF},
        {"accept", [] { return long{sock_accept(nullptr) != nullptr}; }, 0, EBADF},
        {"group add", [] { return long{sock_group_add_sock(nullptr, nullptr)}; }, -1, EINVAL},
        {"group remove", [] { return long{sock_group_remove_sock(nullptr, nullptr)}; }, -1, EINVAL},
        {"group poll", [] { return long{sock_group_impl_poll(nullptr, 1, nullptr)}; }, -1, EINVAL},
        {"group close", [] { return long{sock_group_close(nullptr)}; }, -1, EBADF},
        {"epoll_wait", [] { return long{sock_epoll_wait(nullptr, nullptr, 1, 0)}; }, -1, EBADF},
        {"run_stack", [] { return long{sock_run_stack(nullptr, nullptr)}; }, -1, 0},
        {"res_leak", [] { return long{check_sock_res_leak(nullptr, nullptr)}; }, -1, 0},
        {"tport", [] { return long{sock_check_and_get_tport(nullptr, nullptr, nullptr)}; }, -1, 0},
        {"link", [] { return long{sock_check_port_link_status(nullptr, 0)}; }, 1, 0},
        {"fini", [] { return long{sock_library_fini(nullptr)}; }, -1, 0},
        // Operations "posix" lacks.
        {"posix tport", [&] { return long{sock_check_and_get_tport(posix, nullptr, nullptr)}; }, 0,
         0},
        {"posix route", [&] { return long{sock_get_route_outif(posix, 0, 0, nullptr, nullptr)}; },
         0, 0},
        {"posix link", [&] { return long{sock_check_port_link_status(posix, 0)}; }, 0, 0},
        {"posix res_leak", [&] { return long{check_sock_res_leak(posix, nullptr)}; }, -1, 0},
        {"posix run_stack", [&] { return long{sock_run_stack(posix, nullptr)}; }, 0, 0},
        {"posix context",
         [&] { return long{create_sock_context(posix, 3) == reinterpret_cast<void*>(0x78901234)}; },
         1, 0},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so that an errno left by the previous call cannot satisfy the
        // check below.
        errno = 0;
        EXPECT_EQ(c.call(), c.result) << c.name;
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error) << c.name;
        }
    }
    EXPECT_EQ(sock_library_init(nullptr, nullptr), nullptr);
    eal_test::LogCapture log;
    EXPECT_EQ(sock_library_init("kernel", nullptr), nullptr);
    EXPECT_EQ(log.Count("sock impl kernel not found\n"), 1);
    EXPECT_EQ(sock_library_fini(posix), 0);
}

// A listener of the server address on a port the kernel picks, a group watching it, and
// connections from the client address, all polled without blocking.
class PosixSockets : public ::testing::Test {
  protected:
    // Leaves the listener as a member of the group, so that a connection coming in shows up as the
    // listener's event. A failed ASSERT ends the set-up early, which is why TearDown tests the
    // group and the listener for null.
    void SetUp() override {
        net_ = sock_library_init("posix", nullptr);
        ASSERT_NE(net_, nullptr);
        ctx_ = create_sock_context(net_, 0);
        listener_ = sock_listen(net_, kServerAddr, 0, ctx_);
        ASSERT_NE(listener_, nullptr) << strerror(errno);
        // The listener was asked for port 0, so the real port is read back from the kernel. It is
        // kept in host byte order, the form in which sock_connect is given it.
        sockaddr_in bound{};
        socklen_t len = sizeof(bound);
        ASSERT_EQ(getsockname(sock_get_fd(listener_), reinterpret_cast<sockaddr*>(&bound), &len),
                  0);
        port_ = ntohs(bound.sin_port);
        group_ = sock_group_create(net_, ctx_);
        ASSERT_NE(group_, nullptr);
        ASSERT_EQ(sock_group_add_sock(group_, listener_), 0);
    }
    // Closes the connections first, then the group, then the listener. Each sock leaves the group
    // before it is closed, because the group's list runs through the socks' own next pointers.
    // Some client ends were never added to the group, so the result of their removal is not
    // checked.
    void TearDown() override {
        for (sock* s : open_) {
            sock_group_remove_sock(group_, s);
            sock_close(s);
        }
        if (group_ != nullptr) {
            sock_group_remove_sock(group_, listener_);
            EXPECT_EQ(sock_group_close(group_), 0);
        }
        if (listener_ != nullptr) {
            EXPECT_EQ(sock_close(listener_), 0);
        }
        sock_library_fini(net_);
    }

    // Polls the group (128 events at most, as the transport asks) until `done` holds for the
    // events of one poll, or the limit; whether it held.
    bool PollUntil(const std::function<bool(const std::vector<sock_event>&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        std::vector<sock_event> events(128);
        // Polls again at once without sleeping, because the group poll itself does not block.
        while (std::chrono::steady_clock::now() < deadline) {
            const int n = sock_group_impl_poll(group_, 128, events.data());
            EXPECT_GE(n, 0);
            // Sees the latest poll's events and no earlier ones, so a condition that spans several
            // polls must keep its own state, as the data test does. A failed poll is recorded
            // above and passed on as an empty list: max(n, 0) keeps a result of -1 from making an
            // invalid range.
            if (done({events.begin(), events.begin() + std::max(n, 0)})) {
                return true;
            }
        }
        return false;
    }

    // `count` client socks, each accepted; the client ends in `clients`, the server ends (also
    // in the group) in `servers`.
    void Connect(size_t count, std::vector<sock*>* clients, std::vector<sock*>* servers) {
        for (size_t i = 0; i < count; ++i) {
            // The connects are only started here. The kernel finishes the handshakes on its own,
            // and the loop below collects the other ends from the listener.
            sock* client = sock_connect(net_, kServerAddr, port_, kClientAddr, ctx_);
            ASSERT_NE(client, nullptr) << strerror(errno);
            // Recorded at once, so that TearDown closes it even when a later ASSERT leaves this
            // function early.
            open_.push_back(client);
            clients->push_back(client);
        }
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (servers->size() < count && std::chrono::steady_clock::now() < deadline) {
            sock* server = sock_accept(listener_);
            if (server == nullptr) {
                // EAGAIN means that no connection is waiting yet; another errno is a real failure
                // and ends the wait.
                ASSERT_EQ(errno, EAGAIN);
                continue;
            }
            EXPECT_EQ(sock_group_add_sock(group_, server), 0);
            open_.push_back(server);
            // Servers are kept in the order of acceptance, so with several connections servers[i]
            // need not be the peer of clients[i].
            servers->push_back(server);
        }
        ASSERT_EQ(servers->size(), count);
    }

    net_impl* net_ = nullptr;
    void* ctx_ = nullptr;
    sock* listener_ = nullptr;
    sock_group* group_ = nullptr;
    uint16_t port_ = 0;
    // Client and server ends that TearDown must close. The listener is not among them, as it has
    // to outlive the group.
    std::vector<sock*> open_;
};

// The listener's event names it; the connection's ends report their addresses and family, the
// application argument word is the caller's, and the operations "posix" lacks fail cleanly.
TEST_F(PosixSockets, ConnectAcceptAndTheirAddresses) {
    sock* client = sock_connect(net_, kServerAddr, port_, kClientAddr, ctx_);
    ASSERT_NE(client, nullptr);
    open_.push_back(client);
    // The listener is the group's only member at this point, so exactly one event is expected.
    EXPECT_TRUE(PollUntil([&](const std::vector<sock_event>& events) {
        return events.size() == 1 && events[0].data == reinterpret_cast<uint64_t>(listener_) &&
               (events[0].events & EPOLLIN) != 0;
    }));
    sock* server = sock_accept(listener_);
    ASSERT_NE(server, nullptr);
    open_.push_back(server);
    // The one pending connection has been taken, so a second accept finds nothing and must return
    // at once.
    EXPECT_EQ(sock_accept(listener_), nullptr);
    EXPECT_EQ(errno, EAGAIN);

    char local[INET6_ADDRSTRLEN] = {};
    char peer[INET6_ADDRSTRLEN] = {};
    EXPECT_EQ(sock_getaddr(server, local, sizeof(local), nullptr, peer, sizeof(peer), nullptr), 0);
    EXPECT_STREQ(local, kServerAddr);
    EXPECT_STREQ(peer, kClientAddr);
    // Null port pointers are accepted, as the call above shows, but a null address buffer makes
    // the whole call fail.
    EXPECT_EQ(sock_getaddr(server, nullptr, 0, nullptr, peer, sizeof(peer), nullptr), -1);
    EXPECT_EQ(sock_is_ipv4(server), 1);
    EXPECT_EQ(sock_is_ipv6(server), 0);
    // Here the refusal is the return value itself, unlike the calls below that return -1 and set
    // errno.
    EXPECT_EQ(sock_set_zerocopy(server), -95);
    EXPECT_EQ(sock_set_recvbuf(server, 1 << 20), 0);
    EXPECT_EQ(sock_set_recvlowat(server, 1), 0);
    // Cleared because the 0 below is also a plain "not connected"; errno alone shows that the
    // question could not be answered.
    errno = 0;
    EXPECT_EQ(sock_is_connected(client), 0);  // "posix" cannot tell: never "up" by mistake
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(sock_readv(server, nullptr, 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(sock_set_cb(server, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);

    // The call gives the address of the sock's own app_arg field, so a store through it must be
    // visible in the record.
    void** arg = sock_get_app_argaddr(server);
    ASSERT_NE(arg, nullptr);
    int channel = 0;
    *arg = &channel;
    EXPECT_EQ(server->app_arg, &channel);
}

// Bytes written on either end arrive intact on the other, read as the group's events say; a
// write the peer cannot take returns EAGAIN instead of blocking, on the accepted end too.
TEST_F(PosixSockets, DataBothWaysThroughGroupEvents) {
    std::vector<sock*> clients;
    std::vector<sock*> servers;
    Connect(1, &clients, &servers);
    // Connect adds just the server end to the group; without this the client end's incoming data
    // would raise no event.
    ASSERT_EQ(sock_group_add_sock(group_, clients[0]), 0);
    // Small buffers, so that each writer meets a full socket long before the end.
    for (sock* s : {clients[0], servers[0]}) {
        ASSERT_EQ(sock_set_sendbuf(s, 64 << 10), 0);
        ASSERT_EQ(sock_set_recvbuf(s, 64 << 10), 0);
    }
    constexpr size_t kBytes = 8u << 20;
    std::vector<uint8_t> pattern(kBytes);
    for (size_t i = 0; i < kBytes; ++i) {
        // The first term repeats every 256 bytes, and the second adds one for every 8 KiB, so that
        // displaced blocks do not look alike. For example, byte 0 is 0 while byte 8192 is 1,
        // because 8192 * 131 is a multiple of 256.
        pattern[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
    }
    // Progress of one end, kept across polls: how far its writes got and what it has read. Both
    // ends send the same pattern, so one reference serves for both comparisons.
    struct End {
        sock* s;
        size_t sent = 0;
        std::vector<uint8_t> received;
    };
    End ends[2] = {{clients[0], 0, {}}, {servers[0], 0, {}}};
    bool saw_eagain[2] = {false, false};
    std::vector<uint8_t> chunk(256 << 10);
    // Each poll first lets both ends write until their sockets are full, then drains the ends that
    // the events name. Writing does not wait for an event; it is tried again on every poll from
    // the position kept in End.
    const bool done = PollUntil([&](const std::vector<sock_event>& events) {
        for (int e = 0; e < 2; ++e) {
            End& end = ends[e];
            while (end.sent < kBytes) {
                const size_t len = std::min<size_t>(64 << 10, kBytes - end.sent);
                // Split in two so that the gathering write has to join the parts in order. The
                // second length is the remainder, so odd sizes lose nothing: 5 bytes go as 2 and
                // 3.
                iovec iov[2] = {{pattern.data() + end.sent, len / 2},
                                {pattern.data() + end.sent + len / 2, len - len / 2}};
                const ssize_t n = sock_writev(end.s, iov, 2);
                if (n < 0) {
                    EXPECT_EQ(errno, EAGAIN);
                    saw_eagain[e] = true;
                    break;
                }
                // A short write is normal: the position moves by what the socket took, and the
                // next slice starts there.
                end.sent += static_cast<size_t>(n);
            }
        }
        for (const sock_event& event : events) {
            auto* s = reinterpret_cast<sock*>(event.data);
            // The listener is in the group too, so an event may name neither end and is then
            // passed over.
            End* end = s == ends[0].s ? &ends[0] : s == ends[1].s ? &ends[1] : nullptr;
            if (end == nullptr || (event.events & EPOLLIN) == 0) {
                continue;
            }
            ssize_t n;
            // Reads until nothing more is given, which empties the socket and makes room for the
            // peer's next writes.
            while ((n = sock_recv(end->s, chunk.data(), chunk.size(), 0)) > 0) {
                end->received.insert(end->received.end(), chunk.begin(), chunk.begin() + n);
            }
        }
        // Surplus bytes also end the wait; the exact comparisons below then fail on them.
        return ends[0].received.size() >= kBytes && ends[1].received.size() >= kBytes;
    });
    ASSERT_TRUE(done) << ends[0].received.size() << " " << ends[1].received.size();
    EXPECT_TRUE(ends[0].received == pattern);
    EXPECT_TRUE(ends[1].received == pattern);
    EXPECT_TRUE(saw_eagain[0]);
    EXPECT_TRUE(saw_eagain[1]) << "the accepted end must not block";
}

// One poll returns every ready member up to the maximum asked, well past 32; a member removed
// from the middle or the end keeps the list in order, and a later member is appended after the
// last.
TEST_F(PosixSockets, OnePollReturnsEveryReadyMemberUpToTheMaximum) {
    constexpr size_t kConnections = 40;
    std::vector<sock*> clients;
    std::vector<sock*> servers;
    Connect(kConnections, &clients, &servers);
    for (sock* client : clients) {
        const char byte = 'x';
        iovec iov{const_cast<char*>(&byte), 1};
        ASSERT_EQ(sock_writev(client, &iov, 1), 1);
    }
    // Nobody reads the bytes, so a ready member is reported again on each poll and the count can
    // grow until all 40 arrive together. The listener adds no event, since Connect has accepted
    // every connection.
    EXPECT_TRUE(PollUntil(
        [&](const std::vector<sock_event>& events) { return events.size() == kConnections; }));
    std::vector<sock_event> events(kConnections);
    EXPECT_EQ(sock_group_impl_poll(group_, 5, events.data()), 5);

    // Walks the group's own links, so that membership and order are checked directly and not
    // through events.
    auto members = [&] {
        std::vector<sock*> list;
        for (sock* s = group_->first; s != nullptr; s = s->next) {
            list.push_back(s);
        }
        return list;
    };
    // SetUp added the listener first, and Connect then appended the servers as it accepted them.
    std::vector<sock*> expected = {listener_};
    expected.insert(expected.end(), servers.begin(), servers.end());
    ASSERT_EQ(members(), expected);
    ASSERT_EQ(sock_group_remove_sock(group_, servers[10]), 0);
    expected.erase(std::find(expected.begin(), expected.end(), servers[10]));
    EXPECT_EQ(members(), expected);
    // Taking out the last member must also move the end of the list back to the one before it;
    // adding the sock again below shows that the append lands there.
    ASSERT_EQ(sock_group_remove_sock(group_, servers.back()), 0);
    expected.pop_back();
    EXPECT_EQ(members(), expected);
    ASSERT_EQ(sock_group_add_sock(group_, servers.back()), 0);
    expected.push_back(servers.back());
    EXPECT_EQ(members(), expected);
    EXPECT_EQ(sock_group_add_sock(group_, servers.back()), -1) << "a member already";
    // servers[10] is still out and the last server is back in, so 40 - 1 = 39 members are ready.
    EXPECT_TRUE(PollUntil([&](const std::vector<sock_event>& ready) {
        return ready.size() == kConnections - 1;
    })) << "the removed member is no longer polled";
}

// A connect to a port nobody listens on reports an error or hang-up on the group; a group
// without members polls 0 without asking the kernel; bad addresses make no sock.
TEST_F(PosixSockets, RefusedConnectsAndBadAddresses) {
    sock_group* empty = sock_group_create(net_, ctx_);
    ASSERT_NE(empty, nullptr);
    sock_event event{};
    EXPECT_EQ(sock_group_impl_poll(empty, 1, &event), 0);

    // The connect itself still gives a sock, because the refusal arrives later as an event. The
    // sock goes into the group that has no listener, so the event can only be its own.
    sock* refused = sock_connect(net_, kServerAddr, 1, kClientAddr, ctx_);
    ASSERT_NE(refused, nullptr);
    ASSERT_EQ(sock_group_add_sock(empty, refused), 0);
    bool reported = false;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!reported && std::chrono::steady_clock::now() < deadline) {
        if (sock_group_impl_poll(empty, 1, &event) == 1) {
            // An event without an error or hang-up bit does not count, and the loop polls on.
            reported = (event.events & (EPOLLERR | EPOLLHUP)) != 0 &&
                       event.data == reinterpret_cast<uint64_t>(refused);
        }
    }
    EXPECT_TRUE(reported);
    // This sock was never put into open_, so the test takes it out and closes it itself, before
    // closing the group.
    EXPECT_EQ(sock_group_remove_sock(empty, refused), 0);
    EXPECT_EQ(sock_close(refused), 0);
    EXPECT_EQ(sock_group_close(empty), 0);

    // 300 does not fit an octet, and 70000 and -1 lie outside 0 to 65535. The port has to be
    // checked before it is narrowed: cut to 16 bits, 70000 would become 4464, a valid port.
    for (auto [addr, port] : {std::pair{"198.18.0.300", 80}, std::pair{"", 80},
                              std::pair{kServerAddr, 70000}, std::pair{kServerAddr, -1}}) {
        EXPECT_EQ(sock_connect(net_, addr, port, nullptr, ctx_), nullptr) << addr << ":" << port;
        EXPECT_EQ(sock_listen(net_, addr, port, ctx_), nullptr) << addr << ":" << port;
    }
    eal_test::LogCapture log;
    // Well formed, but not an address of this host, which has its own log message.
    EXPECT_EQ(sock_listen(net_, "198.18.9.9", 0, ctx_), nullptr);
    EXPECT_EQ(log.Count("IP address 198.18.9.9 not available"), 1);
}

// The "zazur" table on one core of the stack harness (test I/O module, 198.18.1.2/24 on
// net_null0): listeners only in the core's port range, groups on the stack's epoll, connecting
// socks, the port and route calls; a failed stack socket is never "connected".
class ZazurSockets : public ::testing::Test {
  protected:
    // The harness must run first, because the context belongs to its core. The table is only
    // looked up here, as the harness has started the stack.
    void SetUp() override {
        ASSERT_TRUE(stack_.Start());
        net_ = net_impl_find("zazur");
        ASSERT_NE(net_, nullptr);
        ctx_ = stack_.mctx();
    }
    void TearDown() override { stack_.Stop(); }

    // Socket records in use on the core.
    int SocketsInUse() const {
        int used = 0;
        // Visits every record the configuration allows and counts those whose type is not 0, so
        // that a socket left open shows as a higher count.
        for (int id = 0; id < CONFIG.max_concurrency; ++id) {
            used += GetSocket(stack_.mgr(), id)->type != 0 ? 1 : 0;
        }
        return used;
    }

    stack_test::StackHarness stack_;
    net_impl* net_ = nullptr;
    mctx_t ctx_ = nullptr;
};

// The steps build on each other: the leak and pass checks need the client's stream to be the first
// one, and the last count needs every sock closed.
TEST_F(ZazurSockets, ListenersGroupsAndConnectingSocks) {
    EXPECT_EQ(net_impl_find("kernel"), nullptr);
    // Later counts are compared with this one and not with 0, so sockets already in use do not
    // matter.
    const int before = SocketsInUse();
    {
        eal_test::LogCapture log;
        // One below the first port is the nearest value that must be refused.
        EXPECT_EQ(sock_listen(net_, "198.18.1.2", ctx_->first_port - 1, ctx_), nullptr);
        EXPECT_EQ(log.Count("is not in the range"), 1);
    }
    EXPECT_EQ(SocketsInUse(), before) << "the refused listener's socket is closed";
    sock* listener = sock_listen(net_, "198.18.1.2", ctx_->first_port, ctx_);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->net, net_);
    EXPECT_EQ(SocketsInUse(), before + 1);
    EXPECT_EQ(sock_is_ipv4(listener), 1);
    EXPECT_EQ(sock_is_ipv6(listener), 0);
    errno = 0;
    EXPECT_EQ(sock_is_connected(listener), 0) << "the stack answers -1 for a listener";
    EXPECT_EQ(sock_accept(listener), nullptr);
    EXPECT_EQ(errno, EAGAIN);

    sock_group* group = sock_group_create(net_, ctx_);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(sock_group_add_sock(group, listener), 0);
    sock_event events[128];
    EXPECT_EQ(sock_group_impl_poll(group, 128, events), 0);

    // These two checks must precede the connect: without a stream no port is held and no flow is
    // active. The client then turns both answers to 1.
    EXPECT_EQ(check_sock_res_leak(net_, ctx_), 0);
    EXPECT_EQ(sock_run_stack(net_, ctx_), 0) << "a pass without flows";
    // The peer lies in the interface's own network, but nobody answers there, so the client stays
    // in SYN_SENT to the end of the test.
    sock* client = sock_connect(net_, "198.18.1.9", 80, "198.18.1.2", ctx_);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(check_sock_res_leak(net_, ctx_), 1) << "its stream holds a port";
    EXPECT_EQ(sock_run_stack(net_, ctx_), 1) << "a pass with an active flow";
    EXPECT_EQ(sock_is_connected(client), 0) << "SYN_SENT";
    char local[INET_ADDRSTRLEN] = {};
    char peer[INET_ADDRSTRLEN] = {};
    uint16_t local_port = 0;
    // The call fails for want of a peer, yet the local address and port are filled in, as the next
    // checks show.
    EXPECT_EQ(sock_getaddr(client, local, sizeof(local), &local_port, peer, sizeof(peer), nullptr),
              -1)
        << "no peer name before the connection is established";
    EXPECT_STREQ(local, "198.18.1.2");
    EXPECT_GE(local_port, ctx_->first_port);
    EXPECT_LE(local_port, ctx_->last_port);
    EXPECT_EQ(sock_set_cb(client, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EOPNOTSUPP) << "only a zero-copy socket takes the callback";
    EXPECT_EQ(sock_set_zerocopy(client), 0);
    // The same call as before the switch to zero-copy, so that switch alone explains the change
    // from -1 to 0.
    EXPECT_EQ(sock_set_cb(client, nullptr, nullptr, nullptr, nullptr), 0);

    uint16_t port = 0;
    // Takes a port from the core's range, which must be given back, as is done below.
    ASSERT_EQ(sock_check_and_get_tport(net_, ctx_, &port), 0);
    EXPECT_GE(port, ctx_->first_port);
    EXPECT_LE(port, ctx_->last_port);
    EXPECT_EQ(sock_release_tcp_port(net_, ctx_, port), 0);
    EXPECT_EQ(sock_check_and_get_tport(net_, nullptr, &port), -1);
    uint16_t lo = 0;
    uint16_t hi = 0;
    EXPECT_EQ(sock_get_tport_range(net_, ctx_, &lo, &hi), 0);
    EXPECT_EQ(lo, ctx_->first_port);
    EXPECT_EQ(hi, ctx_->last_port);
    // Both ends of the range must have somewhere to go; one null pointer fails the call.
    EXPECT_EQ(sock_get_tport_range(net_, ctx_, &lo, nullptr), -1);
    // Starts at 1, so that the 0 expected later must have been written by the call. The
    // destination is in the interface's own /24 and needs no gateway.
    uint8_t is_gateway = 1;
    uint32_t nexthop = 0;
    EXPECT_EQ(sock_get_route_outif(net_, inet_addr("198.18.1.9"), inet_addr("198.18.1.2"),
                                   &is_gateway, &nexthop),
              stack_.port_id());
    EXPECT_EQ(is_gateway, 0);

    EXPECT_EQ(sock_group_remove_sock(group, listener), 0);
    EXPECT_EQ(sock_group_close(group), 0);
    EXPECT_EQ(sock_close(listener), 0);
    // Closing reports -1 for a connection that never came up, but the record is still released:
    // the count is back at its start.
    EXPECT_EQ(sock_close(client), -1) << "SYN_SENT: the pass resets the stream";
    EXPECT_EQ(SocketsInUse(), before);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
