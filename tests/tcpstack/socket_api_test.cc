// The stack socket API, event polling and the run loop between two contexts of one process
// joined by the test wire (tcp_wire.h): both applications use only zare_* calls and
// zazur_run_stack, on a clock the test steps. Connections are made both ways, carry data intact
// through loss, and close from either side; every call's errno cases are checked in tables;
// events are level- and edge-triggered, bounded, and wake a waiter sleeping in another thread;
// zero-copy writes complete after their ACK and zero-copy reads give their buffers back.
// Runs in the ctest entry "tcpstack_zcq" (received payload needs kwbuf memory).
#include <arpa/inet.h>
#include <rte_cycles.h>
#include <rte_mempool.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crc32c.h"
#include "tcpstack/config/config.h"
#include "tcpstack/core/clock.h"
#include "tcpstack/core/run_loop.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/io/dpdk_ports.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/log/log.h"
#include "tcpstack/log/log_flags.h"
#include "tcpstack/mem/kwbuf_dpdk.h"
#include "tcpstack/mem/mp_pool.h"
#include "tcpstack/socket/socket_table.h"
#include "tcpstack/socket/zare_epoll.h"
#include "tcpstack/socket/zare_socket.h"
#include "tcpstack/tcp/stream_queue.h"
#include "tcpstack/tcp/tcp_rcv_queue.h"
#include "tcpstack/tcp/tcp_stream.h"
#include "tcpstack/tcp/tcp_timers.h"
#include "tcpstack/tcp_test_util.h"
#include "tcpstack/tcp_wire.h"
#include "tcpstack/test_frames.h"

namespace zumet::vorn::tcpstack {
namespace {

using tcp_test::TcpWire;
using tcp_test::WireKnobs;

constexpr int kCpus[2] = {1, 2};
constexpr uint16_t kServerPort = 30730;

// The stack's clock while a test runs: milliseconds the test steps.
std::atomic<uint32_t> g_now{1000};
uint32_t TestNow() {
    return g_now.load();
}
const zare_clock_source kTestClock{TestNow, TestNow};

uint8_t StreamByte(int side, uint64_t offset) {
    return static_cast<uint8_t>(offset * 131 + (offset >> 13) + static_cast<uint64_t>(side) * 7);
}

sockaddr_in Address(uint32_t addr, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = addr;
    in.sin_port = htons(port);
    return in;
}

const sockaddr* Sa(const sockaddr_in& in) {
    return reinterpret_cast<const sockaddr*>(&in);
}

// One application end: what it wrote and read, with running CRC-32C of both.
struct End {
    int sock = -1;
    uint64_t to_send = 0;
    uint64_t written = 0;
    uint64_t received = 0;
    uint32_t crc_out = 0;
    uint32_t crc_in = 0;
    bool eof = false;
};

// An idle time-out of 50 ms of the test's clock (one per run) while it lives.
struct ScopedIdleTimeOut {
    ScopedIdleTimeOut() { CONFIG.tcp_timeout = 50; }
    ~ScopedIdleTimeOut() { CONFIG.tcp_timeout = saved; }
    ScopedIdleTimeOut(const ScopedIdleTimeOut&) = delete;
    ScopedIdleTimeOut& operator=(const ScopedIdleTimeOut&) = delete;
    const int saved = CONFIG.tcp_timeout;
};

class SocketWire : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(tcp_test::WireRxPool(), nullptr) << "kwbuf did not start";
        zare_set_clock(&kTestClock);
        stack_test::HarnessOptions options;
        options.cpus = {kCpus[0], kCpus[1]};
        options.arp_conf = tcp_test::WireArpConf();
        options.zazur_extra = "sndbuf = 262144;\n  rcvbuf = 262144;\n  tcp_timewait = 1;";
        ASSERT_TRUE(stack_.Start(options));
        stack_test::TestIo::SetRxPool(tcp_test::WireRxPool());
        for (int cpu : kCpus) {
            seg_pools_.push_back(std::make_unique<tcp_test::RcvSegPool>(cpu));
        }
        wire_ = std::make_unique<TcpWire>(&stack_, kCpus[1], WireKnobs{});
        ASSERT_TRUE(wire_->ok());
    }

    void TearDown() override {
        wire_.reset();  // its context closes the sockets left
        stack_.Stop();
        stack_test::TestIo::SetRxPool(nullptr);
        seg_pools_.clear();
        zare_set_clock(nullptr);
    }

    mctx_t ctx(int side) const { return wire_->context(side); }
    zare_manager* mgr(int side) const { return wire_->mgr(side); }

    // Runs `fn` as the application of `side` (on that side's core) and returns its result.
    template <typename Fn>
    auto On(int side, Fn fn) {
        decltype(fn()) result{};
        wire_->OnCore(side, [&] { result = fn(); });
        return result;
    }

    // One millisecond, then one run of both sides' stacks.
    void Run() {
        ++g_now;
        wire_->RunStack();
    }
    // Runs until `done` (asked once before each run) holds; whether it did within `runs`.
    bool RunUntil(const std::function<bool()>& done, int runs = 20000) {
        for (int i = 0; i < runs; ++i) {
            if (done()) {
                return true;
            }
            Run();
        }
        return done();
    }

    // A non-blocking listener of side 1 on the harness's address.
    int Listen(int side = 1, int flags_type = SOCK_STREAM) {
        return On(side, [&] {
            const int s = zare_socket(ctx(side), AF_INET, flags_type, 0);
            const sockaddr_in at = Address(tcp_test::LocalAddr(), kServerPort);
            if (s < 0 || zare_bind(ctx(side), s, Sa(at), sizeof(at)) != 0 ||
                zare_listen(ctx(side), s, 16) != 0 || zare_setsock_nonblock(ctx(side), s) != 0) {
                return -1;
            }
            return s;
        });
    }

    // A non-blocking socket of side 0 that started to connect to side 1's listener, or -1.
    int StartConnect(int type = SOCK_STREAM) {
        return On(0, [&] {
            const int s = zare_socket(ctx(0), AF_INET, type, 0);
            zare_setsock_nonblock(ctx(0), s);
            const sockaddr_in to = Address(tcp_test::LocalAddr(), kServerPort);
            const int rc = zare_connect(ctx(0), s, Sa(to), sizeof(to));
            return rc == -1 && errno == EINPROGRESS ? s : -1;
        });
    }

    bool AllConnected(const std::vector<End>& clients) {
        return std::all_of(clients.begin(), clients.end(), [&](const End& client) {
            return On(0, [&] { return zare_sock_is_connected(ctx(0), client.sock); }) == 1;
        });
    }

    // Side 0 connects to side 1's listener; the two ends once both are established, or false.
    bool Connect(int listener, End* client, End* server, int type = SOCK_STREAM) {
        client->sock = StartConnect(type);
        if (client->sock < 0) {
            return false;
        }
        RunUntil([&] {
            if (server->sock < 0) {
                server->sock =
                    On(1, [&] { return zare_accept(ctx(1), listener, nullptr, nullptr); });
            }
            return server->sock >= 0;
        });
        return server->sock >= 0 && RunUntil([&] {
                   return On(0, [&] { return zare_sock_is_connected(ctx(0), client->sock); }) == 1;
               });
    }

    // The application of `side` for one run: writes what fits, reads what arrived.
    void Application(int side, End* end) {
        wire_->OnCore(side, [&] {
            while (end->written < end->to_send) {
                const size_t want = std::min<uint64_t>(end->to_send - end->written, buffer_.size());
                for (size_t i = 0; i < want; ++i) {
                    buffer_[i] = StreamByte(side, end->written + i);
                }
                const ssize_t n =
                    zare_write(ctx(side), end->sock, reinterpret_cast<char*>(buffer_.data()), want);
                if (n <= 0) {
                    break;
                }
                end->crc_out = ::crc32c(buffer_.data(), static_cast<uint32_t>(n), end->crc_out);
                end->written += static_cast<uint64_t>(n);
            }
            for (;;) {
                const ssize_t n =
                    zare_recv(ctx(side), end->sock, reinterpret_cast<char*>(buffer_.data()),
                              buffer_.size(), 0);
                if (n == 0) {
                    end->eof = true;
                }
                if (n <= 0) {
                    break;
                }
                end->crc_in = ::crc32c(buffer_.data(), static_cast<uint32_t>(n), end->crc_in);
                end->received += static_cast<uint64_t>(n);
            }
        });
    }

    // A connection accepted by a thread other than the core's: the socket id and the peer's
    // address the call gave.
    struct Accepted {
        int id = -1;
        sockaddr_in peer{};
        socklen_t len = sizeof(sockaddr_in);
    };
    // What accepting threads got, in the order they got it.
    struct AcceptLog {
        void Add(const Accepted& one) {
            const std::lock_guard lock(mutex);
            accepted.push_back(one);
        }
        int Count() {
            const std::lock_guard lock(mutex);
            return static_cast<int>(accepted.size());
        }
        std::mutex mutex;
        std::vector<Accepted> accepted;
    };

    // Each client's connection accepted exactly once (the accepting threads are done): every
    // accepted socket is its stream's socket, reports its own client as the peer and carries that
    // client's bytes, 3000 each way.
    void ExpectEachAcceptedOnce(std::vector<End>* clients, const std::vector<Accepted>& accepted) {
        std::map<uint16_t, End*> client_by_port;
        for (End& client : *clients) {
            sockaddr_in local{};
            socklen_t len = sizeof(local);
            ASSERT_EQ(On(0,
                         [&] {
                             return zare_getsockname(ctx(0), client.sock,
                                                     reinterpret_cast<sockaddr*>(&local), &len);
                         }),
                      0);
            client_by_port[local.sin_port] = &client;
        }
        std::set<int> ids;
        std::map<uint16_t, End> servers;
        for (const Accepted& one : accepted) {
            ids.insert(one.id);
            EXPECT_EQ(one.len, sizeof(sockaddr_in));
            EXPECT_EQ(one.peer.sin_family, AF_INET);
            EXPECT_EQ(one.peer.sin_addr.s_addr, tcp_test::LocalAddr());
            ASSERT_EQ(client_by_port.count(one.peer.sin_port), 1u) << "a client's port";
            const stack_socket* socket = GetSocket(mgr(1), one.id);
            ASSERT_NE(socket->stream, nullptr);
            EXPECT_EQ(socket->stream->socket, socket);
            EXPECT_EQ(socket->stream->dport, one.peer.sin_port);
            servers[one.peer.sin_port].sock = one.id;
        }
        EXPECT_EQ(ids.size(), clients->size()) << "each connection accepted once";
        ASSERT_EQ(servers.size(), clients->size());

        for (auto& [port, client] : client_by_port) {
            client->to_send = 3000;
        }
        ASSERT_TRUE(RunUntil([&] {
            bool done = true;
            for (auto& [port, client] : client_by_port) {
                Application(0, client);
                Application(1, &servers[port]);
                done = done && servers[port].received == client->to_send;
            }
            return done;
        }));
        for (auto& [port, client] : client_by_port) {
            EXPECT_EQ(servers[port].crc_in, client->crc_out);
        }
    }

    // Runs that wait for threads other than the core's pause between them, since those threads
    // may need the CPU this loop would keep (a few seconds in all at most).
    static constexpr int kRunsWithOtherThreads = 100000;
    static void LeaveTheCpuToOtherThreads() {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }

    // The socket's SO_ERROR, -1 when the call failed.
    int SoError(int side, int sock) {
        int value = -1;
        socklen_t len = sizeof(value);
        const int rc = On(side, [&] {
            return zare_getsockopt(ctx(side), sock, SOL_SOCKET, SO_ERROR, &value, &len);
        });
        return rc == 0 ? value : -1;
    }

    bool StreamsGone() const { return mgr(0)->flow_cnt == 0 && mgr(1)->flow_cnt == 0; }

    stack_test::StackHarness stack_;
    std::vector<std::unique_ptr<tcp_test::RcvSegPool>> seg_pools_;
    std::unique_ptr<TcpWire> wire_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(64 * 1024);
};

// A connection made with the socket calls carries 4 MiB each way intact through loss,
// duplicates and reordering; the client's close delivers the rest and then the end of the stream
// to the server, whose close ends both streams and gives the client's port back.
TEST_F(SocketWire, ConnectCarriesDataBothWaysAndClosesFromEitherSide) {
    const int listener = Listen();
    ASSERT_GE(listener, 0);
    End ends[2];
    ASSERT_TRUE(Connect(listener, &ends[0], &ends[1]));
    EXPECT_EQ(On(1, [&] { return zare_sock_is_connected(ctx(1), ends[1].sock); }), 1);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    ASSERT_EQ(On(1,
                 [&] {
                     return zare_getpeername(ctx(1), ends[1].sock,
                                             reinterpret_cast<sockaddr*>(&peer), &len);
                 }),
              0);
    sockaddr_in local{};
    len = sizeof(local);
    ASSERT_EQ(On(0,
                 [&] {
                     return zare_getsockname(ctx(0), ends[0].sock,
                                             reinterpret_cast<sockaddr*>(&local), &len);
                 }),
              0);
    EXPECT_EQ(len, sizeof(sockaddr_in));
    EXPECT_EQ(peer.sin_port, local.sin_port);
    EXPECT_EQ(peer.sin_addr.s_addr, local.sin_addr.s_addr);
    uint16_t lo = 0, hi = 0;
    ASSERT_EQ(zare_get_tport_cfg_range(ctx(0), &lo, &hi), 0);
    EXPECT_GE(ntohs(local.sin_port), lo);
    EXPECT_LE(ntohs(local.sin_port), hi);

    wire_->set_knobs({0.01, 0.005, 0.01, 3});
    ends[0].to_send = ends[1].to_send = 4u << 20;
    ASSERT_TRUE(RunUntil(
        [&] {
            Application(0, &ends[0]);
            Application(1, &ends[1]);
            return ends[0].received == ends[1].to_send && ends[1].received == ends[0].to_send;
        },
        400000));
    EXPECT_EQ(ends[0].crc_in, ends[1].crc_out);
    EXPECT_EQ(ends[1].crc_in, ends[0].crc_out);
    EXPECT_GT(wire_->counts().lost, 0u);

    // The client writes a last piece and closes at once: the FIN follows the data.
    wire_->set_knobs({});
    ends[0].to_send += 1000;
    Application(0, &ends[0]);
    ASSERT_EQ(On(0, [&] { return zare_close(ctx(0), ends[0].sock); }), 0);
    ASSERT_TRUE(RunUntil([&] {
        Application(1, &ends[1]);
        return ends[1].eof;
    }));
    EXPECT_EQ(ends[1].received, ends[0].to_send);
    EXPECT_EQ(ends[1].crc_in, ends[0].crc_out);
    EXPECT_EQ(On(1,
                 [&] {
                     return zare_recv(ctx(1), ends[1].sock, reinterpret_cast<char*>(buffer_.data()),
                                      10, 0);
                 }),
              0);
    ASSERT_EQ(On(1, [&] { return zare_close(ctx(1), ends[1].sock); }), 0);
    ASSERT_TRUE(RunUntil([&] { return StreamsGone(); }));
    EXPECT_EQ(zare_check_res_leak(ctx(0)), 0);
}

// The server closes first: the client reads the end of the stream, and closes in CLOSE_WAIT.
TEST_F(SocketWire, ServerClosesFirst) {
    const int listener = Listen();
    End ends[2];
    ASSERT_TRUE(Connect(listener, &ends[0], &ends[1]));
    ends[1].to_send = 5000;
    Application(1, &ends[1]);
    ASSERT_EQ(On(1, [&] { return zare_close(ctx(1), ends[1].sock); }), 0);
    ASSERT_TRUE(RunUntil([&] {
        Application(0, &ends[0]);
        return ends[0].eof;
    }));
    EXPECT_EQ(ends[0].received, 5000u);
    EXPECT_EQ(ends[0].crc_in, ends[1].crc_out);
    ASSERT_EQ(On(0, [&] { return zare_close(ctx(0), ends[0].sock); }), 0);
    ASSERT_TRUE(RunUntil([&] { return StreamsGone(); }));
}

struct ErrnoCase {
    const char* what;
    std::function<long(mctx_t)> call;
    long result;
    int error;  // 0: errno not checked
};

// The calls' failures, each with its errno, on a core with a listener, a connected pair, an
// unconnected socket and an epoll.
TEST_F(SocketWire, CallsFailWithTheirErrno) {
    const int listener = Listen();
    End ends[2];
    ASSERT_TRUE(Connect(listener, &ends[0], &ends[1]));
    const int fresh = On(0, [&] { return zare_socket(ctx(0), AF_INET, SOCK_STREAM, 0); });
    const int blocking = On(0, [&] { return zare_socket(ctx(0), AF_INET, SOCK_STREAM, 0); });
    const int ep = On(0, [&] { return zare_epoll_create1(ctx(0), 0); });
    ASSERT_GE(fresh, 0);
    ASSERT_GE(ep, 0);
    const int client = ends[0].sock;
    const sockaddr_in server = Address(tcp_test::LocalAddr(), kServerPort);
    const sockaddr_in v6 = [] {
        sockaddr_in in{};
        in.sin_family = AF_INET6;
        return in;
    }();
    const int max = CONFIG.max_concurrency;
    char byte = 0;
    int value = 0;
    zare_epoll_event event{ZARE_EPOLLIN, 0};
    const std::vector<ErrnoCase> cases = {
        {"socket domain 10", [](mctx_t c) { return zare_socket(c, AF_INET6, SOCK_STREAM, 0); }, -1,
         EAFNOSUPPORT},
        {"socket type 2", [](mctx_t c) { return zare_socket(c, AF_INET, SOCK_DGRAM, 0); }, -1,
         EINVAL},
        {"socket null context",
         [](mctx_t) { return zare_socket(nullptr, AF_INET, SOCK_STREAM, 0); }, -1, EINVAL},
        {"id out of range", [&](mctx_t c) { return zare_close(c, max); }, -1, EBADF},
        {"negative id", [&](mctx_t c) { return zare_recv(c, -1, &byte, 1, 0); }, -1, EBADF},
        {"unused id", [&](mctx_t c) { return zare_write(c, max - 1, &byte, 1); }, -1, EBADF},
        {"bind null", [&](mctx_t c) { return zare_bind(c, fresh, nullptr, sizeof(server)); }, -1,
         EINVAL},
        {"bind short", [&](mctx_t c) { return zare_bind(c, fresh, Sa(server), 8); }, -1, EINVAL},
        {"bind on a listener's address",
         [&](mctx_t) {
             return On(1, [&] {
                 const int s = zare_socket(ctx(1), AF_INET, SOCK_STREAM, 0);
                 const long rc = zare_bind(ctx(1), s, Sa(server), sizeof(server));
                 const int error = errno;
                 zare_close(ctx(1), s);
                 errno = error;
                 return rc;
             });
         },
         -1, EADDRINUSE},
        {"bind an epoll", [&](mctx_t c) { return zare_bind(c, ep, Sa(server), sizeof(server)); },
         -1, ENOTSOCK},
        {"connect null", [&](mctx_t c) { return zare_connect(c, fresh, nullptr, sizeof(server)); },
         -1, EFAULT},
        {"connect AF_INET6", [&](mctx_t c) { return zare_connect(c, fresh, Sa(v6), sizeof(v6)); },
         -1, EAFNOSUPPORT},
        {"connect connected",
         [&](mctx_t c) { return zare_connect(c, client, Sa(server), sizeof(server)); }, -1,
         EISCONN},
        {"connect an epoll",
         [&](mctx_t c) { return zare_connect(c, ep, Sa(server), sizeof(server)); }, -1, ENOTSOCK},
        {"blocking connect on the core's thread",
         [&](mctx_t c) { return zare_connect(c, blocking, Sa(server), sizeof(server)); }, -1,
         EINPROGRESS},
        {"second connect before established",
         [&](mctx_t c) { return zare_connect(c, blocking, Sa(server), sizeof(server)); }, -1,
         EALREADY},
        {"accept on a stream", [&](mctx_t c) { return zare_accept(c, client, nullptr, nullptr); },
         -1, EINVAL},
        {"accept on an unused id",
         [&](mctx_t c) { return zare_accept(c, max - 1, nullptr, nullptr); }, -1, EINVAL},
        {"accept with nothing queued",
         [&](mctx_t) {
             return On(1, [&] { return zare_accept(ctx(1), listener, nullptr, nullptr); });
         },
         -1, EAGAIN},
        {"recv unconnected", [&](mctx_t c) { return zare_recv(c, fresh, &byte, 1, 0); }, -1,
         ENOTCONN},
        {"recv nothing", [&](mctx_t c) { return zare_recv(c, client, &byte, 1, 0); }, -1, EAGAIN},
        {"recv an epoll", [&](mctx_t c) { return zare_recv(c, ep, &byte, 1, 0); }, -1, ENOTSOCK},
        {"write 0 bytes non-blocking", [&](mctx_t c) { return zare_write(c, client, &byte, 0); },
         -1, EAGAIN},
        {"write unconnected", [&](mctx_t c) { return zare_write(c, fresh, &byte, 1); }, -1,
         ENOTCONN},
        {"listen backlog 0", [&](mctx_t c) { return zare_listen(c, fresh, 0); }, -1, EINVAL},
        {"listen made it a listener",
         [&](mctx_t c) { return zare_connect(c, fresh, Sa(server), sizeof(server)); }, -1,
         ENOTSOCK},
        {"getsockname length 0",
         [&](mctx_t c) {
             sockaddr_in a{};
             socklen_t l = 0;
             return zare_getsockname(c, client, reinterpret_cast<sockaddr*>(&a), &l);
         },
         -1, EINVAL},
        {"getpeername of a listener",
         [&](mctx_t) {
             return On(1, [&] {
                 sockaddr_in a{};
                 socklen_t l = sizeof(a);
                 return zare_getpeername(ctx(1), listener, reinterpret_cast<sockaddr*>(&a), &l);
             });
         },
         -1, ENOTCONN},
        {"getsockopt SO_ERROR connected",
         [&](mctx_t c) {
             socklen_t l = sizeof(value);
             value = -1;
             return zare_getsockopt(c, client, SOL_SOCKET, SO_ERROR, &value, &l) + value;
         },
         0, 0},
        {"getsockopt other option",
         [&](mctx_t c) {
             socklen_t l = sizeof(value);
             return zare_getsockopt(c, client, SOL_SOCKET, SO_RCVBUF, &value, &l);
         },
         -1, ENOSYS},
        {"setsockopt other option",
         [&](mctx_t c) {
             return zare_setsockopt(c, client, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value));
         },
         0, 0},
        {"send callback, not zero-copy",
         [&](mctx_t c) {
             zare_sock_cb cb{};
             return zare_setsockopt(c, client, SOL_SOCKET, ZARE_SO_SEND_CB, &cb, sizeof(cb));
         },
         -1, EOPNOTSUPP},
        {"send callback, short",
         [&](mctx_t c) {
             zare_sock_cb cb{};
             return zare_setsockopt(c, client, SOL_SOCKET, ZARE_SO_SEND_CB, &cb, 16);
         },
         -1, EINVAL},
        {"ioctl FIONBIO 0 keeps non-blocking",
         [&](mctx_t c) {
             int off = 0;
             zare_socket_ioctl(c, client, FIONBIO, &off);
             return zare_write(c, client, &byte, 0);
         },
         -1, EAGAIN},
        {"ioctl FIONREAD",
         [&](mctx_t c) {
             int n = -1;
             return zare_socket_ioctl(c, client, FIONREAD, &n) + n;
         },
         0, 0},
        {"ioctl other",
         [&](mctx_t c) {
             int n = 0;
             return zare_socket_ioctl(c, client, 0x5400, &n);
         },
         -1, EINVAL},
        {"ioctl null", [&](mctx_t c) { return zare_socket_ioctl(c, client, FIONREAD, nullptr); },
         -1, EFAULT},
        {"zerocopy on an epoll", [&](mctx_t c) { return zare_setsock_zerocopy(c, ep); }, -1,
         ENOTSOCK},
        {"is_connected of an epoll", [&](mctx_t c) { return zare_sock_is_connected(c, ep); }, -1,
         ENOTSOCK},
        {"epoll_create1 flags 1", [](mctx_t c) { return zare_epoll_create1(c, 1); }, -1, EINVAL},
        {"epoll_create size 0", [](mctx_t c) { return zare_epoll_create(c, 0); }, -1, EINVAL},
        {"epoll_ctl on a stream",
         [&](mctx_t c) { return zare_epoll_ctl(c, client, ZARE_EPOLL_CTL_ADD, client, &event); },
         -1, EINVAL},
        {"epoll_ctl epoll out of range",
         [&](mctx_t c) { return zare_epoll_ctl(c, max, ZARE_EPOLL_CTL_ADD, client, &event); }, -1,
         EBADF},
        {"epoll_ctl socket out of range",
         [&](mctx_t c) { return zare_epoll_ctl(c, ep, ZARE_EPOLL_CTL_ADD, max, &event); }, -1,
         EBADF},
        {"epoll_ctl add without event",
         [&](mctx_t c) { return zare_epoll_ctl(c, ep, ZARE_EPOLL_CTL_ADD, client, nullptr); }, -1,
         EINVAL},
        {"epoll_ctl modify unwatched",
         [&](mctx_t c) { return zare_epoll_ctl(c, ep, ZARE_EPOLL_CTL_MOD, client, &event); }, -1,
         ENOENT},
        {"epoll_ctl delete unwatched",
         [&](mctx_t c) { return zare_epoll_ctl(c, ep, ZARE_EPOLL_CTL_DEL, client, nullptr); }, -1,
         ENOENT},
        {"epoll_ctl add",
         [&](mctx_t c) { return zare_epoll_ctl(c, ep, ZARE_EPOLL_CTL_ADD, client, &event); }, 0, 0},
        {"epoll_ctl add twice",
         [&](mctx_t c) { return zare_epoll_ctl(c, ep, ZARE_EPOLL_CTL_ADD, client, &event); }, -1,
         EEXIST},
        {"epoll_ctl unknown operation",
         [&](mctx_t c) { return zare_epoll_ctl(c, ep, 9, client, &event); }, 0, 0},
        {"epoll_wait maximum 0",
         [&](mctx_t c) {
             zare_epoll_event out[1];
             return zare_epoll_wait(c, ep, out, 0, 0);
         },
         -1, EINVAL},
        {"epoll_wait null output", [&](mctx_t c) { return zare_epoll_wait(c, ep, nullptr, 1, 0); },
         -1, EINVAL},
        {"close SYN_SENT frees the id",
         [&](mctx_t c) {
             const long rc = zare_close(c, blocking);
             return rc + 10 * zare_close(c, blocking);
         },
         -11, EBADF},
    };
    for (const ErrnoCase& row : cases) {
        SCOPED_TRACE(row.what);
        errno = 0;
        const long result = On(0, [&] { return row.call(ctx(0)); });
        EXPECT_EQ(result, row.result);
        if (row.error != 0) {
            EXPECT_EQ(errno, row.error);
        }
    }
}

// Waits on side `side`'s epoll without sleeping; the events returned.
std::vector<zare_epoll_event> Events(mctx_t ctx, int ep, int max = 16) {
    std::vector<zare_epoll_event> out(static_cast<size_t>(max));
    const int n = zare_epoll_wait(ctx, ep, out.data(), max, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Level-triggered IN comes back after each read that leaves bytes unread, once per wait; an
// edge-triggered socket that already holds data gets IN once when it is watched and not again
// after a partial read; a socket no longer watched loses the event queued for it.
TEST_F(SocketWire, LevelAndEdgeTriggeredReadEvents) {
    const int listener = Listen();
    End ends[2];
    ASSERT_TRUE(Connect(listener, &ends[0], &ends[1]));
    const int ep = On(1, [&] { return zare_epoll_create1(ctx(1), 0); });
    ASSERT_GE(ep, 0);
    zare_epoll_event watch{ZARE_EPOLLIN, 77};
    ASSERT_EQ(
        On(1, [&] { return zare_epoll_ctl(ctx(1), ep, ZARE_EPOLL_CTL_ADD, ends[1].sock, &watch); }),
        0);
    ends[0].to_send = 3000;
    Application(0, &ends[0]);
    std::vector<zare_epoll_event> got;
    ASSERT_TRUE(RunUntil([&] {
        got = On(1, [&] { return Events(ctx(1), ep); });
        return !got.empty();
    }));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].events, ZARE_EPOLLIN);
    EXPECT_EQ(got[0].data, 77u);
    Run();  // the rest of the data, if it came in two segments
    char buf[1000];
    auto read = [&](size_t n) {
        return On(1, [&] { return zare_recv(ctx(1), ends[1].sock, buf, n, 0); });
    };
    ASSERT_EQ(read(1000), 1000);
    EXPECT_EQ(On(1, [&] { return Events(ctx(1), ep); }).size(), 1u);
    EXPECT_TRUE(On(1, [&] { return Events(ctx(1), ep); }).empty()) << "queued once per read";
    // Peeking copies without consuming; fewer bytes than asked are refused.
    char peek[3000];
    EXPECT_EQ(On(1, [&] { return zare_recv(ctx(1), ends[1].sock, peek, 2000, ZARE_MSG_PEEK); }),
              2000);
    errno = 0;
    EXPECT_EQ(On(1, [&] { return zare_recv(ctx(1), ends[1].sock, peek, 2001, ZARE_MSG_PEEK); }),
              -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(On(1, [&] { return zare_recv(ctx(1), ends[1].sock, buf, 1, 8); }), -1);
    EXPECT_EQ(errno, EINVAL);
    On(1, [&] { return Events(ctx(1), ep).size(); });

    // Edge-triggered: the data already there is raised once by the modify, a partial read
    // raises nothing.
    watch.events = ZARE_EPOLLIN | ZARE_EPOLLET;
    ASSERT_EQ(
        On(1, [&] { return zare_epoll_ctl(ctx(1), ep, ZARE_EPOLL_CTL_MOD, ends[1].sock, &watch); }),
        0);
    EXPECT_EQ(On(1, [&] { return Events(ctx(1), ep); }).size(), 1u);
    ASSERT_EQ(read(500), 500);
    EXPECT_TRUE(On(1, [&] { return Events(ctx(1), ep); }).empty());

    // Level again, an event queued by a read, then the socket deleted: the wait drops it.
    watch.events = ZARE_EPOLLIN;
    ASSERT_EQ(
        On(1, [&] { return zare_epoll_ctl(ctx(1), ep, ZARE_EPOLL_CTL_MOD, ends[1].sock, &watch); }),
        0);
    ASSERT_EQ(read(100), 100);
    ASSERT_EQ(
        On(1,
           [&] { return zare_epoll_ctl(ctx(1), ep, ZARE_EPOLL_CTL_DEL, ends[1].sock, nullptr); }),
        0);
    const uint64_t invalidated = mgr(1)->ep_table[ep]->invalidated;
    EXPECT_TRUE(On(1, [&] { return Events(ctx(1), ep); }).empty());
    EXPECT_GT(mgr(1)->ep_table[ep]->invalidated, invalidated);
    EXPECT_EQ(On(1, [&] { return zare_close(ctx(1), ep); }), 0);
}

// The rings: a wait takes the user queue before the shadow queue; each ring holds its size and
// refuses more; an event already pending is not queued twice; events of a closed socket are
// dropped.
TEST_F(SocketWire, EventRingsAreBoundedAndDrainedInOrder) {
    zare_manager* core = mgr(0);
    const int ep = On(0, [&] { return zare_epoll_create(ctx(0), 2); });
    ASSERT_GE(ep, 0);
    stack_epoll* epoll = core->ep_table[ep];
    int ids[3];
    stack_socket* sockets[3];
    for (int i = 0; i < 3; ++i) {
        ids[i] = On(0, [&] { return zare_socket(ctx(0), AF_INET, SOCK_STREAM, 0); });
        zare_epoll_event watch{ZARE_EPOLLIN | ZARE_EPOLLOUT, static_cast<uint64_t>(100 + i)};
        ASSERT_EQ(
            On(0, [&] { return zare_epoll_ctl(ctx(0), ep, ZARE_EPOLL_CTL_ADD, ids[i], &watch); }),
            0);
        sockets[i] = GetSocket(core, ids[i]);
    }
    EXPECT_EQ(AddEpollEvent(epoll, ZARE_EVENT_QUEUE_SHADOW, sockets[0], ZARE_EPOLLIN), 0);
    EXPECT_EQ(AddEpollEvent(epoll, ZARE_EVENT_QUEUE_USER, sockets[1], ZARE_EPOLLOUT), 0);
    std::vector<zare_epoll_event> got = On(0, [&] { return Events(ctx(0), ep, 1); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, 101u);
    EXPECT_EQ(got[0].events, ZARE_EPOLLOUT);
    got = On(0, [&] { return Events(ctx(0), ep, 1); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, 100u);

    for (int queue :
         {int{ZARE_EVENT_QUEUE_USER}, int{ZARE_EVENT_QUEUE_SHADOW}, ZARE_EVENT_QUEUE_STACK}) {
        SCOPED_TRACE(queue);
        EXPECT_EQ(AddEpollEvent(epoll, queue, sockets[0], ZARE_EPOLLIN), 0);
        EXPECT_EQ(AddEpollEvent(epoll, queue, sockets[1], ZARE_EPOLLIN), 0);
        EXPECT_EQ(AddEpollEvent(epoll, queue, sockets[2], ZARE_EPOLLIN), -1) << "full";
        EXPECT_EQ(AddEpollEvent(epoll, queue, sockets[0], ZARE_EPOLLIN), 0) << "already pending";
        // The stack queue reaches the user queue in the next pass.
        Run();
        EXPECT_EQ(On(0, [&] { return Events(ctx(0), ep); }).size(), 2u);
    }
    EXPECT_EQ(AddEpollEvent(epoll, 3, sockets[0], ZARE_EPOLLIN), -1);
    EXPECT_EQ(AddEpollEvent(epoll, ZARE_EVENT_QUEUE_USER, sockets[0], 0), -1);

    EXPECT_EQ(AddEpollEvent(epoll, ZARE_EVENT_QUEUE_SHADOW, sockets[2], ZARE_EPOLLOUT), 0);
    ASSERT_EQ(On(0, [&] { return zare_close(ctx(0), ids[2]); }), -1) << "no stream";
    EXPECT_TRUE(On(0, [&] { return Events(ctx(0), ep); }).empty());
    EXPECT_STREQ(EventToString(ZARE_EPOLLRDHUP), "RDHUP");
    EXPECT_EQ(EventToString(ZARE_EPOLLIN | ZARE_EPOLLOUT), nullptr);
}

// A thread sleeping in zare_epoll_wait is woken through the eventfd by the pass that moved the
// socket's event to the user queue.
TEST_F(SocketWire, SleepingWaiterIsWokenByThePass) {
    const int listener = Listen();
    End ends[2];
    ASSERT_TRUE(Connect(listener, &ends[0], &ends[1]));
    const int ep = On(1, [&] { return zare_epoll_create1(ctx(1), EPOLL_CLOEXEC); });
    zare_epoll_event watch{ZARE_EPOLLIN | ZARE_EPOLLET, 5};
    ASSERT_EQ(
        On(1, [&] { return zare_epoll_ctl(ctx(1), ep, ZARE_EPOLL_CTL_ADD, ends[1].sock, &watch); }),
        0);
    stack_epoll* epoll = mgr(1)->ep_table[ep];
    std::atomic<int> woken{-2};
    zare_epoll_event out[4];
    std::thread waiter([&] { woken = zare_epoll_wait(ctx(1), ep, out, 4, 30000); });
    while (std::atomic_ref<uint8_t>(epoll->waiting).load() == 0) {
        std::this_thread::yield();
    }
    ends[0].to_send = 100;
    Application(0, &ends[0]);
    ASSERT_TRUE(RunUntil([&] { return woken.load() != -2; }, 100000));
    waiter.join();
    ASSERT_EQ(woken.load(), 1);
    EXPECT_EQ(out[0].events, ZARE_EPOLLIN);
    EXPECT_EQ(out[0].data, 5u);
    EXPECT_GE(epoll->wakeups, 1u);
    EXPECT_EQ(std::atomic_ref<uint8_t>(epoll->waiting).load(), 0);
}

// A blocking accept from a thread other than the core's sleeps until the pass has accepted the
// connection for it and signals it.
TEST_F(SocketWire, BlockingAcceptFromAnotherThreadIsSignalled) {
    const int listener = On(1, [&] {
        const int s = zare_socket(ctx(1), AF_INET, SOCK_STREAM, 0);
        const sockaddr_in at = Address(tcp_test::LocalAddr(), kServerPort);
        zare_bind(ctx(1), s, Sa(at), sizeof(at));
        return zare_listen(ctx(1), s, 4) == 0 ? s : -1;
    });
    ASSERT_GE(listener, 0);
    std::atomic<int> accepted{-2};
    std::thread acceptor([&] { accepted = zare_accept(ctx(1), listener, nullptr, nullptr); });
    ASSERT_GE(StartConnect(), 0);
    const bool returned = RunUntil(
        [&] {
            LeaveTheCpuToOtherThreads();
            return accepted != -2;
        },
        kRunsWithOtherThreads);
    if (!returned) {
        On(1, [&] { return zare_close(ctx(1), listener); });  // wakes the acceptor with EINTR
    }
    acceptor.join();
    ASSERT_TRUE(returned);
    ASSERT_GE(accepted.load(), 0);
    EXPECT_EQ(On(1, [&] { return zare_sock_is_connected(ctx(1), accepted.load()); }), 1);
}

// Blocking accepts of three threads other than the core's share connections made before any of
// them waited and while they wait: the core's pass accepts each connection once, for one of them;
// closing the listener wakes the threads still waiting with EINTR.
TEST_F(SocketWire, BlockingAcceptsOfOtherThreadsTakeConcurrentConnectionsOnce) {
    constexpr int kClients = 12;
    constexpr int kQueuedFirst = 4;
    constexpr int kThreads = 3;
    const int listener = On(1, [&] {
        const int s = zare_socket(ctx(1), AF_INET, SOCK_STREAM, 0);
        const sockaddr_in at = Address(tcp_test::LocalAddr(), kServerPort);
        zare_bind(ctx(1), s, Sa(at), sizeof(at));
        return zare_listen(ctx(1), s, kClients) == 0 ? s : -1;
    });
    ASSERT_GE(listener, 0);
    std::vector<End> clients(kClients);
    for (int i = 0; i < kQueuedFirst; ++i) {
        clients[i].sock = StartConnect();
    }
    ASSERT_TRUE(RunUntil([&] {
        return AllConnected(std::vector<End>(clients.begin(), clients.begin() + kQueuedFirst));
    }));
    for (int i = 0; i < 5; ++i) {
        Run();  // the clients' ACKs put the server streams into the accept queue
    }

    AcceptLog log;
    std::vector<int> ended_with(kThreads, 0);
    std::vector<std::thread> acceptors;
    for (int t = 0; t < kThreads; ++t) {
        acceptors.emplace_back([&, t] {
            for (;;) {
                Accepted one;
                one.id =
                    zare_accept(ctx(1), listener, reinterpret_cast<sockaddr*>(&one.peer), &one.len);
                if (one.id < 0) {
                    ended_with[t] = errno;
                    return;
                }
                log.Add(one);
            }
        });
    }
    for (int i = kQueuedFirst; i < kClients; ++i) {
        clients[i].sock = StartConnect();
        Run();
    }
    const bool all_accepted = RunUntil(
        [&] {
            LeaveTheCpuToOtherThreads();
            return log.Count() == kClients && AllConnected(clients) &&
                   mgr(1)->blocked_accepts.load() == kThreads;
        },
        kRunsWithOtherThreads);
    // Every thread waits in zare_accept again: the listener's close wakes them all.
    EXPECT_EQ(On(1, [&] { return zare_close(ctx(1), listener); }), 0);
    for (std::thread& acceptor : acceptors) {
        acceptor.join();
    }
    ASSERT_TRUE(all_accepted) << log.Count() << " accepted";
    EXPECT_EQ(ended_with, std::vector<int>(kThreads, EINTR));
    EXPECT_EQ(mgr(1)->blocked_accepts.load(), 0);
    ExpectEachAcceptedOnce(&clients, log.accepted);
}

// Non-blocking accepts of a thread other than the core's fail with EAGAIN at once while nothing
// is queued, and otherwise return the connection the core's pass accepted for them, while the
// core's own application keeps making and closing sockets: each connection is accepted once.
TEST_F(SocketWire, NonBlockingAcceptsOfAnotherThreadAreDoneByThePass) {
    constexpr int kClients = 16;
    constexpr int kChurnPerRun = 20;
    const int listener = Listen();
    ASSERT_GE(listener, 0);
    int empty_rc = 0;
    int empty_errno = 0;
    std::thread([&] {
        empty_rc = zare_accept(ctx(1), listener, nullptr, nullptr);
        empty_errno = errno;
    }).join();  // no pass runs meanwhile
    EXPECT_EQ(empty_rc, -1);
    EXPECT_EQ(empty_errno, EAGAIN);

    std::vector<End> clients(kClients);
    for (End& client : clients) {
        client.sock = StartConnect();
    }
    AcceptLog log;
    std::atomic<bool> stop{false};
    int unexpected_errno = 0;
    std::thread acceptor([&] {
        while (!stop && log.Count() < kClients) {
            Accepted one;
            one.id =
                zare_accept(ctx(1), listener, reinterpret_cast<sockaddr*>(&one.peer), &one.len);
            if (one.id >= 0) {
                log.Add(one);
            } else if (errno != EAGAIN) {
                unexpected_errno = errno;
                return;
            }
        }
    });
    const bool all_accepted = RunUntil(
        [&] {
            LeaveTheCpuToOtherThreads();
            // The core's own use of the socket map, beside the accepts done for the thread.
            wire_->OnCore(1, [&] {
                for (int i = 0; i < kChurnPerRun; ++i) {
                    zare_close(ctx(1), zare_socket(ctx(1), AF_INET, SOCK_STREAM, 0));
                }
            });
            return log.Count() == kClients && AllConnected(clients);
        },
        kRunsWithOtherThreads);
    stop = true;
    acceptor.join();
    ASSERT_TRUE(all_accepted) << log.Count() << " accepted";
    EXPECT_EQ(unexpected_errno, 0);
    EXPECT_EQ(mgr(1)->blocked_accepts.load(), 0);
    ExpectEachAcceptedOnce(&clients, log.accepted);
}

// A connection idle for longer than the idle time-out while it waits in the accept queue is
// kept for its accept (destroying it would leave the queue pointing at a freed stream); once
// accepted it is idle again and times out like any other: its socket reports ETIMEDOUT.
TEST_F(SocketWire, IdleTimeOutSparesAConnectionThatWaitsForItsAccept) {
    const ScopedIdleTimeOut idle_time_out;
    const int listener = Listen();
    std::vector<End> client(1);
    client[0].sock = StartConnect();
    ASSERT_TRUE(RunUntil([&] { return AllConnected(client); }));
    for (int i = 0; i < 200; ++i) {
        Run();  // four time-outs long, nobody accepting
    }
    const int server = On(1, [&] { return zare_accept(ctx(1), listener, nullptr, nullptr); });
    ASSERT_GE(server, 0);
    const tcp_stream* stream = GetSocket(mgr(1), server)->stream;
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->socket, GetSocket(mgr(1), server));
    EXPECT_EQ(On(1, [&] { return zare_sock_is_connected(ctx(1), server); }), 1);
    auto so_error = [&] { return SoError(1, server); };
    EXPECT_EQ(so_error(), 0);
    ASSERT_TRUE(RunUntil([&] { return so_error() != 0; }, 200));
    EXPECT_EQ(so_error(), ETIMEDOUT);
}

// Closes the application makes between two runs while a connection's idle time-out falls due in
// the second: the pass carries each one out rather than letting the time-out destroy a stream
// that its close, reset or destroy queue still holds. The socket's close sends its FIN (the
// client reads the end of the stream); the listener's close resets the connection waiting for
// its accept (the client's socket reports ECONNRESET); closing that reset socket destroys its
// stream once: both cores end with no stream and every stream record back in its pool.
TEST_F(SocketWire, ClosesAsTheIdleTimeOutFallsDueAreCarriedOut) {
    const ScopedIdleTimeOut idle_time_out;
    const int free_streams[2] = {MPGetFreeChunks(mgr(0)->flow_pool),
                                 MPGetFreeChunks(mgr(1)->flow_pool)};
    // Runs until `stream`'s idle time-out falls due in the next run, then `close` on `side`'s
    // core and that run.
    auto close_as_it_falls_due = [&](int side, const tcp_stream* stream, auto close) {
        ASSERT_TRUE(stream->on_timeout_list);
        ASSERT_TRUE(RunUntil([&] {
            return g_now + 1 - stream->last_active_ts >= static_cast<uint32_t>(CONFIG.tcp_timeout);
        }));
        EXPECT_EQ(On(side, close), 0);
        Run();
    };
    // The client writes last: the server's ACK reaches it one run after the server's stream was
    // last active, so the server's stream falls due first.
    auto client_writes_last = [&](End* client, End* server) {
        constexpr uint32_t kBytes = 1000;
        const tcp_send_vars* sndvar = GetSocket(mgr(0), client->sock)->stream->sndvar;
        const uint32_t first = sndvar->snd_una;
        client->to_send += kBytes;
        ASSERT_TRUE(RunUntil([&] {
            Application(0, client);
            if (server->sock >= 0) {
                Application(1, server);
            }
            return sndvar->snd_una - first == kBytes;
        }));
        for (int i = 0; i < 5; ++i) {
            Run();  // and the server's window update after its read
        }
    };
    const int listener = Listen();

    End client;
    End server;
    ASSERT_TRUE(Connect(listener, &client, &server));
    client_writes_last(&client, &server);
    const tcp_stream* server_stream = GetSocket(mgr(1), server.sock)->stream;
    ASSERT_GT(GetSocket(mgr(0), client.sock)->stream->last_active_ts,
              server_stream->last_active_ts);
    close_as_it_falls_due(1, server_stream, [&] { return zare_close(ctx(1), server.sock); });
    EXPECT_TRUE(RunUntil(
        [&] {
            Application(0, &client);
            return client.eof;
        },
        10))
        << "the server's FIN";
    EXPECT_EQ(server.received, client.to_send);
    EXPECT_EQ(On(0, [&] { return zare_close(ctx(0), client.sock); }), 0);
    ASSERT_TRUE(RunUntil([&] { return StreamsGone(); }));

    std::vector<End> never_accepted(1);
    End& waiting = never_accepted[0];
    waiting.sock = StartConnect();
    ASSERT_TRUE(RunUntil([&] { return AllConnected(never_accepted); }));
    End nobody;
    client_writes_last(&waiting, &nobody);
    const tcp_stream* queued = mgr(1)->timeout_list.first;
    ASSERT_NE(queued, nullptr);
    ASSERT_TRUE(queued->in_acceptq);
    const tcp_stream* waiting_stream = GetSocket(mgr(0), waiting.sock)->stream;
    ASSERT_GT(waiting_stream->last_active_ts, queued->last_active_ts);
    close_as_it_falls_due(1, queued, [&] { return zare_close(ctx(1), listener); });
    Run();
    EXPECT_EQ(SoError(0, waiting.sock), ECONNRESET) << "the listener's RST";

    // The reset stream waits for its socket's close, still on the idle time-out list.
    close_as_it_falls_due(0, waiting_stream, [&] { return zare_close(ctx(0), waiting.sock); });
    // A stream destroyed twice would be destroyed again under the next connection of side 0,
    // which takes its record.
    const int next_listener = Listen();
    End next_client;
    End next_server;
    ASSERT_TRUE(Connect(next_listener, &next_client, &next_server));
    client_writes_last(&next_client, &next_server);
    EXPECT_EQ(next_server.received, next_client.to_send);
    EXPECT_EQ(On(0, [&] { return zare_close(ctx(0), next_client.sock); }), 0);
    EXPECT_EQ(On(1, [&] { return zare_close(ctx(1), next_server.sock); }), 0);
    EXPECT_TRUE(RunUntil([&] { return StreamsGone(); }));
    EXPECT_EQ(MPGetFreeChunks(mgr(0)->flow_pool), free_streams[0]);
    EXPECT_EQ(MPGetFreeChunks(mgr(1)->flow_pool), free_streams[1]);
}

// A connecting socket closed between two runs while its last SYN retransmission falls due in the
// second (every frame lost): the pass resets the abandoned connection rather than letting the
// timer give it up and destroy a stream that the reset queue still holds. With every other stream
// record of the core taken, the core's next connection gets the abandoned one's record, and
// works: the reset queue no longer points at it.
TEST_F(SocketWire, ConnectClosedAsItsLastRetryFallsDueIsReset) {
    struct RestoreSynRetries {
        int saved = zare_get_tcp_max_syn_retry();
        ~RestoreSynRetries() { zare_set_tcp_max_syn_retry(saved); }
    } restore;
    zare_set_tcp_max_syn_retry(0);  // the first expiry gives up
    struct AllRecordsButOneTaken {
        explicit AllRecordsButOneTaken(rte_mempool* pool) : pool(pool) {
            while (MPGetFreeChunks(pool) > 1) {
                taken.push_back(MPAllocateChunk(pool));
            }
        }
        ~AllRecordsButOneTaken() {
            for (void* record : taken) {
                MPFreeChunk(pool, record);
            }
        }
        rte_mempool* pool;
        std::vector<void*> taken;
    } taken(mgr(0)->flow_pool);
    const int listener = Listen();
    wire_->set_knobs({1.0});
    const int abandoned = StartConnect();
    ASSERT_GE(abandoned, 0);
    Run();  // the SYN goes out, and is lost
    const tcp_stream* stream = GetSocket(mgr(0), abandoned)->stream;
    ASSERT_NE(stream, nullptr);
    ASSERT_GE(stream->on_rto_idx, 0);
    ASSERT_TRUE(
        RunUntil([&] { return static_cast<int32_t>(g_now + 1 - stream->sndvar->ts_rto) >= 0; }));
    EXPECT_EQ(On(0, [&] { return zare_close(ctx(0), abandoned); }), -1);
    Run();
    EXPECT_TRUE(RunUntil([&] { return StreamsGone(); }, 10));
    EXPECT_EQ(MPGetFreeChunks(mgr(0)->flow_pool), 1);

    wire_->set_knobs({});
    End client;
    End server;
    ASSERT_TRUE(Connect(listener, &client, &server));
    EXPECT_EQ(GetSocket(mgr(0), client.sock)->stream, stream) << "the abandoned connect's record";
    client.to_send = server.to_send = 3000;
    ASSERT_TRUE(RunUntil([&] {
        Application(0, &client);
        Application(1, &server);
        return client.received == server.to_send && server.received == client.to_send;
    }));
    EXPECT_EQ(server.crc_in, client.crc_out);
    EXPECT_EQ(client.crc_in, server.crc_out);
    for (int i = 0; i < 20; ++i) {
        Run();  // quiet: nothing on the client's output lists
    }
    EXPECT_EQ(On(0, [&] { return zare_sock_is_connected(ctx(0), client.sock); }), 1);
    EXPECT_EQ(On(1, [&] { return zare_sock_is_connected(ctx(1), server.sock); }), 1);
}

// What one pass of side 0 did, in order, as its I/O module calls and its log records show: the
// calls recv, get_rx_buf (a packet), get_tx_buf and send; "events flushed" for the broadcast to
// a sleeping waiter, "close carried out" for a queued close's state change, and "timers" at the
// first of these after the watched stream's idle time-out fired. Repeats of a step count once.
// Only the thread that runs the pass records.
struct PassSteps {
    static void Note(const std::string& step) {
        if (timing_out != nullptr && timing_out->close_reason == TCP_TIMEDOUT &&
            std::find(steps.begin(), steps.end(), "timers") == steps.end()) {
            steps.push_back("timers");
        }
        if (steps.empty() || steps.back() != step) {
            steps.push_back(step);
        }
    }

    static void Log(int, const char*, int, const char*, const char* format, va_list args) {
        if (std::this_thread::get_id() != pass_thread.load()) {
            return;
        }
        char text[256];
        va_list copy;
        va_copy(copy, args);
        vsnprintf(text, sizeof(text), format, copy);
        va_end(copy);
        if (strstr(text, "Broadcasting events") != nullptr) {
            Note("events flushed");
        } else if (strstr(text, "TCP_ST_FIN_WAIT_1") != nullptr) {
            Note("close carried out");
        }
    }

    static inline std::vector<std::string> steps;
    static inline const tcp_stream* timing_out = nullptr;
    static inline std::atomic<std::thread::id> pass_thread;  // a waiter may log meanwhile
    static inline const io_module_func* real = nullptr;
    static inline io_module_func recording{};

    // Records through `real_module`, which does the work.
    static void Wrap(const io_module_func* real_module) {
        real = real_module;
        io_module_func m = *real_module;
        m.recv = [](thread_context* c, int port, int queue) {
            Note("recv");
            return real->recv(c, port, queue);
        };
        m.get_rx_buf = [](thread_context* c, int port, int index, int queue) {
            rte_mbuf* packet = real->get_rx_buf(c, port, index, queue);
            if (packet != nullptr) {
                Note("get_rx_buf");
            }
            return packet;
        };
        m.get_tx_buf = [](thread_context* c, int port, int queue, uint16_t len) {
            Note("get_tx_buf");
            return real->get_tx_buf(c, port, queue, len);
        };
        m.send = [](thread_context* c, int port, int queue) {
            Note("send");
            return real->send(c, port, queue);
        };
        recording = m;
    }
};

// One pass of a core receives (a data segment), runs the timers (an idle time-out falls due),
// flushes the events (the time-out's error wakes a waiter sleeping in another thread), carries
// out the queued calls (a close), writes (the data's ACK) and transmits, in that order;
// CONFIG.cycle_num passes per call; and the CPU accounting covers the whole time since the sample
// began.
TEST_F(SocketWire, RunLoopOrderPassesAndCpuAccounting) {
    const int saved = CONFIG.cycle_num;
    CONFIG.cycle_num = 3;
    const uint64_t before = mgr(1)->pass_cnt;
    EXPECT_EQ(On(1, [&] { return zazur_run_stack(ctx(1)); }), 0) << "no flows on side 1";
    EXPECT_EQ(mgr(1)->pass_cnt, before + 3);
    CONFIG.cycle_num = saved;

    ScopedIdleTimeOut idle_time_out;
    const int listener = Listen();
    End timing_out[2];
    ASSERT_TRUE(Connect(listener, &timing_out[0], &timing_out[1]));
    for (int i = 0; i < CONFIG.tcp_timeout / 2; ++i) {
        Run();
    }
    End closing[2];
    ASSERT_TRUE(Connect(listener, &closing[0], &closing[1]));
    const int ep = On(0, [&] { return zare_epoll_create1(ctx(0), 0); });
    zare_epoll_event watch{ZARE_EPOLLIN, 7};
    ASSERT_EQ(On(0,
                 [&] {
                     return zare_epoll_ctl(ctx(0), ep, ZARE_EPOLL_CTL_ADD, timing_out[0].sock,
                                           &watch);
                 }),
              0);
    const tcp_stream* timing_out_stream = GetSocket(mgr(0), timing_out[0].sock)->stream;
    // Up to two runs before the idle time-out falls due; in the first, side 1 sends data.
    ASSERT_TRUE(RunUntil([&] {
        return static_cast<int32_t>(g_now + 2 - timing_out_stream->last_active_ts) >=
               CONFIG.tcp_timeout;
    }));
    closing[1].to_send = 100;
    Application(1, &closing[1]);
    Run();
    ASSERT_EQ(timing_out_stream->close_reason, TCP_NOT_CLOSED);
    ASSERT_EQ(On(0, [&] { return zare_close(ctx(0), closing[0].sock); }), 0);
    stack_epoll* epoll = mgr(0)->ep_table[ep];
    std::atomic<int> woken{-2};
    zare_epoll_event out[4];
    std::thread waiter([&] { woken = zare_epoll_wait(ctx(0), ep, out, 4, 30000); });
    while (std::atomic_ref<uint8_t>(epoll->waiting).load() == 0) {
        std::this_thread::yield();
    }

    PassSteps::steps.clear();
    PassSteps::timing_out = timing_out_stream;
    PassSteps::pass_thread = std::this_thread::get_id();
    PassSteps::Wrap(mgr(0)->iom);
    mgr(0)->iom = &PassSteps::recording;
    zare_log_set_flag("epoll");
    zare_log_set_flag("state");
    zare_log_open(PassSteps::Log);
    const uint64_t passes = mgr(0)->pass_cnt;
    ++g_now;
    const int active = On(0, [&] { return zazur_run_stack(ctx(0)); });
    zare_log_open(nullptr);
    zare_log_clear_flag("state");
    zare_log_clear_flag("epoll");
    mgr(0)->iom = PassSteps::real;
    PassSteps::timing_out = nullptr;
    EXPECT_EQ(mgr(0)->pass_cnt, passes + 1);
    EXPECT_EQ(active, 1) << "side 0 has flows";
    const std::vector<std::string> expected = {
        "recv",       "get_rx_buf", "timers", "events flushed", "close carried out",
        "get_tx_buf", "send"};
    EXPECT_EQ(PassSteps::steps, expected);
    const bool returned = RunUntil(
        [&] {
            LeaveTheCpuToOtherThreads();
            return woken != -2;
        },
        kRunsWithOtherThreads);
    waiter.join();
    ASSERT_TRUE(returned);
    ASSERT_EQ(woken.load(), 1);
    EXPECT_EQ(out[0].data, 7u);
    EXPECT_NE(out[0].events & ZARE_EPOLLERR, 0u);
    EXPECT_EQ(SoError(0, timing_out[0].sock), ETIMEDOUT);

    zare_manager* core = mgr(1);
    const uint64_t start = rte_rdtsc();
    core->busy = 0;
    core->busy_cycles = core->idle_cycles = 0;
    core->last_tsc = start;
    End ends[2];
    ASSERT_TRUE(Connect(listener, &ends[0], &ends[1]));
    const uint64_t now = rte_rdtsc();
    EXPECT_GT(core->busy_cycles, 0u);
    EXPECT_GT(core->idle_cycles, 0u);
    EXPECT_EQ(core->busy_cycles + core->idle_cycles + (now - core->last_tsc), now - start);
}

// Zero copy both ways: memory written by reference is handed back through the send-completion
// callback only once the peer acknowledged it, and buffers read by reference return to the
// receive pool when given back with zazur_kwbuf_free.
TEST_F(SocketWire, ZeroCopyWritesCompleteAfterTheAckAndReadsGiveBuffersBack) {
    rte_mempool* rx = tcp_test::WireRxPool();
    const unsigned rx_baseline = rte_mempool_in_use_count(rx);
    const int listener = Listen(1, SOCK_STREAM | 4);
    End ends[2];
    ASSERT_TRUE(Connect(listener, &ends[0], &ends[1], SOCK_STREAM | 4));
    struct Completion {
        void* addr;
        uint32_t acked;  // bytes the peer had acknowledged (its last ACK sent) when it ran
    };
    static std::vector<Completion> completions;
    static tcp_stream* client_stream = nullptr;
    static tcp_stream* server_stream = nullptr;
    completions.clear();
    client_stream = GetSocket(mgr(0), ends[0].sock)->stream;
    server_stream = GetSocket(mgr(1), ends[1].sock)->stream;
    zare_sock_cb cb{};
    cb.callback = [](void* addr, int, void*) {
        completions.push_back(
            {addr, server_stream->sndvar->last_acked_rcv_nxt - server_stream->rcvvar->irs - 1});
    };
    ASSERT_EQ(On(0,
                 [&] {
                     return zare_setsockopt(ctx(0), ends[0].sock, SOL_SOCKET, ZARE_SO_SEND_CB, &cb,
                                            sizeof(cb));
                 }),
              0);
    char byte = 0;
    EXPECT_EQ(On(0, [&] { return zare_write(ctx(0), ends[0].sock, &byte, 1); }), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);

    constexpr size_t kPiece = 20000;
    std::vector<std::vector<uint8_t>> pieces(3, std::vector<uint8_t>(kPiece));
    iovec out[3];
    uint32_t crc_out = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        for (size_t k = 0; k < kPiece; ++k) {
            pieces[i][k] = StreamByte(0, i * kPiece + k);
        }
        crc_out = ::crc32c(pieces[i].data(), kPiece, crc_out);
        out[i] = {pieces[i].data(), kPiece};
    }
    ASSERT_EQ(On(0, [&] { return zare_writev(ctx(0), ends[0].sock, out, 3); }), 3);
    EXPECT_TRUE(completions.empty()) << "nothing is sent before the pass";

    uint64_t received = 0;
    uint32_t crc_in = 0;
    ASSERT_TRUE(RunUntil([&] {
        iovec in[16];
        const ssize_t n = On(1, [&] { return zare_readv(ctx(1), ends[1].sock, in, 16); });
        for (ssize_t i = 0; i < n; ++i) {
            crc_in = ::crc32c(in[i].iov_base, static_cast<uint32_t>(in[i].iov_len), crc_in);
            received += in[i].iov_len;
            zazur_kwbuf_free(in[i].iov_base);
        }
        return received == 3 * kPiece && client_stream->sndvar->snd_una == client_stream->snd_nxt;
    }));
    EXPECT_EQ(crc_in, crc_out);
    // Each queued segment completes once, with its own start, after the peer acknowledged all of
    // it: its end is where the next completed segment starts.
    std::vector<std::pair<uint64_t, uint32_t>> done;  // stream offset of the start, acked bytes
    for (const Completion& c : completions) {
        const auto* at = static_cast<const uint8_t*>(c.addr);
        bool found = false;
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (at >= pieces[i].data() && at < pieces[i].data() + kPiece) {
                done.emplace_back(i * kPiece + static_cast<uint64_t>(at - pieces[i].data()),
                                  c.acked);
                found = true;
            }
        }
        EXPECT_TRUE(found) << "a completion for memory that was never written";
    }
    std::sort(done.begin(), done.end());
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.front().first, 0u);
    for (size_t k = 0; k < done.size(); ++k) {
        const uint64_t end = k + 1 < done.size() ? done[k + 1].first : 3 * kPiece;
        EXPECT_LT(done[k].first, end) << "completed twice";
        EXPECT_GE(done[k].second, end) << "completed before its ACK";
    }
    On(0, [&] { return zare_close(ctx(0), ends[0].sock); });
    On(1, [&] { return zare_close(ctx(1), ends[1].sock); });
    ASSERT_TRUE(RunUntil([&] { return StreamsGone(); }));
    for (int i = 0; i < 3; ++i) {
        Run();  // the last bursts freed
    }
    EXPECT_EQ(rte_mempool_in_use_count(rx), rx_baseline);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
