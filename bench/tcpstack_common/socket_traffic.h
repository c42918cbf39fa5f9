// Traffic over the socket layer for the tcpstack benchmarks. The same client and server loops
// drive kernel TCP ("posix") and the user-space stack ("zazur"), so both are measured alike.
//
// Every call runs on the thread of its context and never blocks: each step of a loop runs one
// pass of the stack first (sock_run_stack; a no-op for "posix"), then reads and writes what the
// socks take. Nothing sleeps, so each loop needs a CPU of its own.
//
// A server listens on three consecutive ports from its base port:
//   base + kEchoPort     echoes every byte back (ping-pong);
//   base + kSinkPort     reads and drops everything (bulk);
//   base + kClosePort    closes each connection as soon as it is accepted (connections/s).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "tcpstack/net/net_impl.h"

namespace zumet::vorn::tcpstack::bench {

inline constexpr int kEchoPort = 0;
inline constexpr int kSinkPort = 1;
inline constexpr int kClosePort = 2;

// One implementation and the context of the calling thread's core.
struct Endpoint {
    net_impl* net;
    void* ctx;
};

// Serves the three ports on the calling thread: a pass of the stack, then the listeners with
// events (a group of the three: a kernel accept() makes a socket before it finds nothing, so
// idle listeners are not asked), then every connection.
class Server {
  public:
    explicit Server(Endpoint endpoint) : endpoint_(endpoint) {}
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on `addr` at the three ports from `base_port`; false (with a message on standard
    // error) when one cannot be had.
    bool Listen(const std::string& addr, int base_port);
    // Serves until `stop` is set, then closes every connection and listener.
    void Run(const std::atomic<bool>& stop);

  private:
    struct Connection {
        sock* s;
        int kind;                // kEchoPort or kSinkPort
        std::vector<char> echo;  // bytes read and not yet written back
        size_t echo_done = 0;    // of which this many are written
    };
    void Accept(int kind);
    // Whether the connection goes on.
    bool Serve(Connection* c);
    void Close(std::list<Connection>::iterator c);

    Endpoint endpoint_;
    sock_group* group_ = nullptr;
    sock* listeners_[3] = {};
    std::list<Connection> connections_;
    std::vector<char> buffer_ = std::vector<char>(256 << 10);
};

struct LatencyFigures {
    double p50_us = 0;
    double p99_us = 0;
    uint64_t round_trips = 0;
};

// Ping-pong on `connections` connections to the echo port at once, each with one message of
// `size` bytes out at a time, for `seconds` after a warm-up: the round trips' p50 and p99. False
// (with a message) when a connection fails.
bool PingPong(Endpoint endpoint, const std::string& addr, int base_port, int connections,
              size_t size, double seconds, LatencyFigures* figures);

// Bytes written per second (in 10^6) by `connections` connections to the sink port together, over
// `seconds` after a warm-up.
bool Bulk(Endpoint endpoint, const std::string& addr, int base_port, int connections,
          double seconds, double* mb_per_s);

// Connections per second to the close port, one after the other: connect, see the server's FIN,
// close.
bool ConnectRate(Endpoint endpoint, const std::string& addr, int base_port, double seconds,
                 double* per_second);

}  // namespace zumet::vorn::tcpstack::bench
