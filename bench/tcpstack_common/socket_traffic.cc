/*
 * Client and server loops that load a sock implementation with echo, bulk and connect-close
 * traffic and turn the results into figures. Both sides poll: a turn runs a pass of the stack,
 * then tries each socket once and takes EAGAIN as "not yet", so unfinished work is kept as offsets
 * until the next turn. The server finds new connections through a group holding just its
 * listeners, and serves accepted connections by walking its own list. Listen must succeed before
 * Run, and the destructor releases whatever either of them left open. The client functions open
 * their own connections and close them before returning.
 */
#include "tcpstack_common/socket_traffic.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace zumet::vorn::tcpstack::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds two waits: for the handshake in Connect, and for the server's close in ConnectRate.
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr double kWarmUpSeconds = 0.5;

// The cast is explicit because a floating-point duration does not convert implicitly to the
// clock's integer ticks; a fraction of a tick is cut off.
Clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The false result lets a caller report and fail in one statement.
bool Failed(const char* what, int error) {
    fprintf(stderr, "%s: %s\n", what, strerror(error));
    return false;
}

// May write less than `len`, or return -1 with errno set, so callers advance by the result. The
// const_cast is there because iovec has no const form; a write only reads the data.
ssize_t Write(sock* s, const char* data, size_t len) {
    iovec iov{const_cast<char*>(data), len};
    return sock_writev(s, &iov, 1);
}

// A sock connected to `addr`:`port`, or null (with a message). The stack's sock is waited for
// until established; a kernel socket's writes and reads answer EAGAIN until it is.
sock* Connect(Endpoint endpoint, const std::string& addr, int port) {
    sock* s = sock_connect(endpoint.net, addr.c_str(), port, nullptr, endpoint.ctx);
    if (s == nullptr) {
        Failed(("connect to " + addr + ":" + std::to_string(port)).c_str(), errno);
        return nullptr;
    }
    if (endpoint.net->is_connected == nullptr) {
        return s;
    }
    const auto deadline = Clock::now() + kConnectLimit;
    while (sock_is_connected(s) != 1) {
        if (Clock::now() > deadline) {
            fprintf(stderr, "connect to %s:%d: no answer\n", addr.c_str(), port);
            sock_close(s);
            return nullptr;
        }
        // The handshake moves on only through passes made on this thread, so the wait has to run
        // the stack itself.
        sock_run_stack(endpoint.net, endpoint.ctx);
    }
    return s;
}

// On failure the socks opened so far stay in `socks`, and the caller closes them.
bool ConnectAll(Endpoint endpoint, const std::string& addr, int port, int count,
                std::vector<sock*>* socks) {
    for (int i = 0; i < count; ++i) {
        sock* s = Connect(endpoint, addr, port);
        if (s == nullptr) {
            return false;
        }
        socks->push_back(s);
    }
    return true;
}

void CloseAll(const std::vector<sock*>& socks) {
    for (sock* s : socks) {
        sock_close(s);
    }
}

// Picks the element at fraction * (size - 1), rounded down: for 200 samples and 0.99 that is
// 197.01, so index 197 of the sorted order. nth_element places just that element and reorders the
// vector, which does no harm to a later call for another percentile.
double PercentileUs(std::vector<uint32_t>* ns, double fraction) {
    if (ns->empty()) {
        return 0;
    }
    const auto at =
        ns->begin() + static_cast<ptrdiff_t>(fraction * static_cast<double>(ns->size() - 1));
    std::nth_element(ns->begin(), at, ns->end());
    return *at / 1000.0;
}

}  // namespace

// Also cleans up after a Listen that stopped halfway: the group or some listeners may then still
// be null. Listeners leave the group before they are closed, and the group goes last.
Server::~Server() {
    while (!connections_.empty()) {
        Close(connections_.begin());
    }
    for (sock* listener : listeners_) {
        if (listener != nullptr) {
            sock_group_remove_sock(group_, listener);
            sock_close(listener);
        }
    }
    if (group_ != nullptr) {
        sock_group_close(group_);
    }
}

bool Server::Listen(const std::string& addr, int base_port) {
    group_ = sock_group_create(endpoint_.net, endpoint_.ctx);
    if (group_ == nullptr) {
        return Failed("sock group", errno);
    }
    for (int kind : {kEchoPort, kSinkPort, kClosePort}) {
        const std::string where = addr + ":" + std::to_string(base_port + kind);
        sock* listener = sock_listen(endpoint_.net, addr.c_str(), base_port + kind, endpoint_.ctx);
        if (listener == nullptr) {
            return Failed(("listen on " + where).c_str(), errno);
        }
        if (sock_group_add_sock(group_, listener) != 0) {
            // Not yet stored in listeners_, so the destructor would not find this one.
            sock_close(listener);
            return Failed(("watching " + where).c_str(), errno);
        }
        // The index is the port kind, which lets Run turn a listener's position back into the
        // kind.
        listeners_[kind] = listener;
    }
    return true;
}

void Server::Run(const std::atomic<bool>& stop) {
    // One slot for each of the three listeners, the group's only members.
    sock_event events[3];
    while (!stop.load(std::memory_order_relaxed)) {
        sock_run_stack(endpoint_.net, endpoint_.ctx);
        const int n = sock_group_impl_poll(group_, 3, events);
        for (int i = 0; i < n; ++i) {
            const auto* s = reinterpret_cast<const sock*>(events[i].data);
            Accept(static_cast<int>(std::find(std::begin(listeners_), std::end(listeners_), s) -
                                    std::begin(listeners_)));
        }
        for (auto c = connections_.begin(); c != connections_.end();) {
            // Close erases the list node, so the successor is taken first; erasing from a list
            // leaves other iterators valid.
            const auto next = std::next(c);
            if (!Serve(&*c)) {
                Close(c);
            }
            c = next;
        }
    }
}

void Server::Accept(int kind) {
    // Takes every waiting connection until accept returns null, so one event can stand for
    // several.
    while (sock* s = sock_accept(listeners_[kind])) {
        if (kind == kClosePort) {
            sock_close(s);
        } else {
            connections_.push_back(Connection{s, kind, {}, 0});
        }
    }
}

void Server::Close(std::list<Connection>::iterator c) {
    sock_close(c->s);
    connections_.erase(c);
}

// One turn of a connection: flush the unsent echo, then at most one read. Nothing is read while a
// backlog remains, which keeps the bytes in order and limits `echo` to one buffer's worth.
bool Server::Serve(Connection* c) {
    if (c->echo_done < c->echo.size()) {
        const ssize_t w = Write(c->s, c->echo.data() + c->echo_done, c->echo.size() - c->echo_done);
        if (w < 0) {
            return errno == EAGAIN;
        }
        c->echo_done += static_cast<size_t>(w);
        if (c->echo_done < c->echo.size()) {
            return true;
        }
        c->echo.clear();
        c->echo_done = 0;
    }
    const ssize_t r = sock_recv(c->s, buffer_.data(), buffer_.size(), 0);
    // Zero means the peer has closed, which ends the connection just as a real error does; EAGAIN
    // keeps it.
    if (r <= 0) {
        return r < 0 && errno == EAGAIN;
    }
    if (c->kind == kEchoPort) {
        ssize_t w = Write(c->s, buffer_.data(), static_cast<size_t>(r));
        if (w < 0 && errno != EAGAIN) {
            return false;
        }
        // Turns the -1 of EAGAIN into 0, so that the whole read is saved below. With 1000 bytes
        // read and 600 written, `echo` gets the last 400.
        w = std::max<ssize_t>(w, 0);
        if (w < r) {  // the rest goes out on the next turns, before anything more is read
            c->echo.assign(buffer_.data() + w, buffer_.data() + r);
        }
    }
    return true;
}

// Each connection alternates between two phases: writing until `sent` reaches `size`, then reading
// until `received` does, after which both return to 0. A connection makes one attempt per turn, so
// a slow one does not hold up the others.
bool PingPong(Endpoint endpoint, const std::string& addr, int base_port, int connections,
              size_t size, double seconds, LatencyFigures* figures) {
    struct Pinger {
        sock* s;
        size_t sent = 0;
        size_t received = 0;
        Clock::time_point start;
    };
    std::vector<sock*> socks;
    if (!ConnectAll(endpoint, addr, base_port + kEchoPort, connections, &socks)) {
        CloseAll(socks);
        return false;
    }
    std::vector<Pinger> pingers;
    for (sock* s : socks) {
        pingers.push_back(Pinger{s, 0, 0, {}});
    }
    const std::vector<char> out(size, 'p');
    std::vector<char> in(size);
    std::vector<uint32_t> round_trips_ns;
    // Room for two million round trips per second, 10 million for a run of 5 s, so that up to this
    // rate the vector does not reallocate during the measurement.
    round_trips_ns.reserve(static_cast<size_t>(seconds * 2e6));
    const auto begin = Clock::now();
    // With `seconds` at 5, the measured window runs from 0.5 s to 5.5 s after `begin`.
    const auto measure_from = begin + Seconds(kWarmUpSeconds);
    const auto end = measure_from + Seconds(seconds);
    bool ok = true;
    for (auto now = begin; ok && now < end; now = Clock::now()) {
        sock_run_stack(endpoint.net, endpoint.ctx);
        for (Pinger& p : pingers) {
            if (p.sent < size) {
                // As long as no byte has been taken, each attempt restarts the clock, so time
                // spent waiting for the socket to accept the first byte is not counted.
                if (p.sent == 0) {
                    p.start = Clock::now();
                }
                const ssize_t w = Write(p.s, out.data() + p.sent, size - p.sent);
                if (w < 0 && errno != EAGAIN) {
                    ok = Failed("ping-pong write", errno);
                    break;
                }
                p.sent += static_cast<size_t>(std::max<ssize_t>(w, 0));
                continue;
            }
            const ssize_t r = sock_recv(p.s, in.data(), size - p.received, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN)) {
                // A read of 0 sets no errno, so an early close is reported as a connection reset.
                ok = Failed("ping-pong read", r == 0 ? ECONNRESET : errno);
                break;
            }
            p.received += static_cast<size_t>(std::max<ssize_t>(r, 0));
            if (p.received == size) {
                const auto done = Clock::now();
                // Judged by the start, so a trip begun during the warm-up is left out even if it
                // ends later.
                if (p.start >= measure_from) {
                    round_trips_ns.push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(done - p.start)
                            .count()));
                }
                p.sent = 0;
                p.received = 0;
            }
        }
    }
    CloseAll(socks);
    figures->round_trips = round_trips_ns.size();
    figures->p50_us = PercentileUs(&round_trips_ns, 0.50);
    figures->p99_us = PercentileUs(&round_trips_ns, 0.99);
    // A run without a single measured round trip counts as failed, as its percentiles would be
    // mere zeros.
    return ok && !round_trips_ns.empty();
}

bool Bulk(Endpoint endpoint, const std::string& addr, int base_port, int connections,
          double seconds, double* mb_per_s) {
    std::vector<sock*> socks;
    if (!ConnectAll(endpoint, addr, base_port + kSinkPort, connections, &socks)) {
        CloseAll(socks);
        return false;
    }
    const std::vector<char> data(256 << 10, 'b');
    const auto begin = Clock::now();
    const auto measure_from = begin + Seconds(kWarmUpSeconds);
    const auto end = measure_from + Seconds(seconds);
    uint64_t measured = 0;
    bool ok = true;
    for (auto now = begin; ok && now < end; now = Clock::now()) {
        sock_run_stack(endpoint.net, endpoint.ctx);
        for (sock* s : socks) {
            const ssize_t w = Write(s, data.data(), data.size());
            if (w < 0 && errno != EAGAIN) {
                ok = Failed("bulk write", errno);
                break;
            }
            // `now` is the time at the top of the turn, so all writes of one turn fall on the same
            // side of the warm-up's end.
            if (w > 0 && now >= measure_from) {
                measured += static_cast<uint64_t>(w);
            }
        }
    }
    CloseAll(socks);
    *mb_per_s = static_cast<double>(measured) / seconds / 1e6;
    return ok;
}

bool ConnectRate(Endpoint endpoint, const std::string& addr, int base_port, double seconds,
                 double* per_second) {
    const auto begin = Clock::now();
    const auto end = begin + Seconds(seconds);
    uint64_t done = 0;
    char byte = 0;
    while (Clock::now() < end) {
        sock* s = Connect(endpoint, addr, base_port + kClosePort);
        if (s == nullptr) {
            return false;
        }
        const auto deadline = Clock::now() + kConnectLimit;
        ssize_t r = -1;
        // A kernel socket may still be connecting here, hence ENOTCONN is waited out like EAGAIN.
        while ((r = sock_recv(s, &byte, 1, 0)) < 0 && (errno == EAGAIN || errno == ENOTCONN) &&
               Clock::now() < deadline) {
            sock_run_stack(endpoint.net, endpoint.ctx);
        }
        sock_close(s);
        // Only an orderly close, a read of 0, counts as a completed connection; a byte of data is
        // reported as EPROTO, since this port sends none.
        if (r != 0) {
            return Failed("connection to the close port", r < 0 ? errno : EPROTO);
        }
        ++done;
    }
    *per_second =
        static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - begin).count();
    return true;
}

}  // namespace zumet::vorn::tcpstack::bench
