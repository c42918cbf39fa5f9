// Echo calls over one channel to a server in the same process, beside the same traffic over one
// plain TCP connection (a poll()-driven client and a blocking thread that answers each whole
// message):
//   - BM_RpcEcho: 64-byte calls with 1, 16 and 256 calls in flight, each closure issuing the
//     next call, and 1 MiB attachments (one in flight);
//   - BM_RpcSync: 1, 16 or 64 threads that each call synchronously and wait for the answer
//     before calling again, with a 16-byte message or a 1 MiB attachment.
// Every case reports calls per second and the mean, p50 and p99 latency, and p99_vs_mean. Each
// RPC case whose shape (calls in flight, bytes) has a TCP case measured earlier in this run
// reports `vs_tcp`, its calls per second over the TCP case's, and p50_vs_tcp, its p50 over the
// TCP case's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gflags/gflags.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "echo_service.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "rpc_test_util.h"
#include "vorn_log.h"

namespace zumet::vorn::rpc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kTiny = 16;
constexpr int64_t kSmall = 64;
constexpr int64_t kLarge = 1 << 20;

// What the TCP reference measured, by (calls in flight, size).
struct ReferenceFigures {
    double calls_per_s = 0;
    double p50_us = 0;
};
std::map<std::pair<int64_t, int64_t>, ReferenceFigures>& Reference() {
    static std::map<std::pair<int64_t, int64_t>, ReferenceFigures> reference;
    return reference;
}

// Reports the rate and latencies of a case whose shape is (state.range(0) calls in flight,
// state.range(1) bytes); the TCP cases record them as the reference of their shape.
void Report(benchmark::State& state, double seconds, std::vector<int64_t>* latencies_ns,
            bool is_reference) {
    const double calls_per_s = static_cast<double>(state.iterations()) / seconds;
    state.counters["calls_per_s"] = calls_per_s;
    state.SetBytesProcessed(state.iterations() * state.range(1));
    if (latencies_ns->empty()) {
        return;
    }
    auto at = [&](double ratio) {
        auto it =
            latencies_ns->begin() + static_cast<ptrdiff_t>(ratio * (latencies_ns->size() - 1));
        std::nth_element(latencies_ns->begin(), it, latencies_ns->end());
        return static_cast<double>(*it) / 1000.0;
    };
    double sum_ns = 0;
    for (int64_t latency : *latencies_ns) {
        sum_ns += static_cast<double>(latency);
    }
    const double mean_us = sum_ns / static_cast<double>(latencies_ns->size()) / 1000.0;
    const double p50_us = at(0.50);
    const double p90_us = at(0.90);
    const double p99_us = at(0.99);
    state.counters["mean_us"] = mean_us;
    state.counters["p50_us"] = p50_us;
    state.counters["p90_us"] = p90_us;
    state.counters["p99_us"] = p99_us;
    state.counters["p99_vs_mean"] = p99_us / mean_us;
    const auto key = std::make_pair(state.range(0), state.range(1));
    if (is_reference) {
        Reference()[key] = ReferenceFigures{calls_per_s, p50_us};
    } else if (auto it = Reference().find(key); it != Reference().end()) {
        state.counters["vs_tcp"] = calls_per_s / it->second.calls_per_s;
        state.counters["p50_vs_tcp"] = p50_us / it->second.p50_us;
    }
}

// --- the TCP reference ---------------------------------------------------------------------

// Echoes whole messages of `size` bytes back over one connection, on its own thread: a message
// is answered once all of it has arrived, as a server answers a request.
class TcpEchoServer {
  public:
    explicit TcpEchoServer(size_t size)
        : peer_([size](int fd) {
              const int one = 1;
              setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
              std::vector<char> buf(std::max<size_t>(size, 1 << 16) * 2);
              size_t have = 0;
              while (true) {
                  const ssize_t n = read(fd, buf.data() + have, buf.size() - have);
                  if (n <= 0) {
                      return;
                  }
                  have += static_cast<size_t>(n);
                  const size_t whole = have - have % size;
                  if (whole > 0 && !test::WriteAll(fd, std::string(buf.data(), whole))) {
                      return;
                  }
                  std::copy(buf.begin() + static_cast<ptrdiff_t>(whole),
                            buf.begin() + static_cast<ptrdiff_t>(have), buf.begin());
                  have -= whole;
              }
          }) {}
    int port() const { return std::stoi(peer_.address().substr(peer_.address().rfind(':') + 1)); }

  private:
    test::RawPeer peer_;
};

void BM_TcpEcho(benchmark::State& state) {
    const int64_t depth = state.range(0);
    const size_t size = static_cast<size_t>(state.range(1));
    TcpEchoServer server(size);
    const int fd = test::ConnectTo(server.port());
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fcntl(fd, F_SETFL, O_NONBLOCK);
    const std::string message(size, 'm');
    std::string to_write;
    size_t written = 0;
    std::deque<Clock::time_point> sent;  // send times of the messages in flight
    size_t received = 0;                 // bytes of the current reply received
    std::vector<char> buf(1 << 20);
    std::vector<int64_t> latencies;
    auto send_one = [&] {
        to_write.append(message);
        sent.push_back(Clock::now());
    };
    // Pumps the socket until one whole reply has arrived.
    auto wait_reply = [&] {
        while (true) {
            pollfd p{fd, static_cast<short>(POLLIN | (written < to_write.size() ? POLLOUT : 0)), 0};
            poll(&p, 1, -1);
            if (written < to_write.size()) {
                const ssize_t n =
                    send(fd, to_write.data() + written, to_write.size() - written, MSG_NOSIGNAL);
                if (n > 0) {
                    written += static_cast<size_t>(n);
                    if (written == to_write.size()) {
                        to_write.clear();
                        written = 0;
                    }
                }
            }
            const ssize_t n = recv(fd, buf.data(), std::min(buf.size(), size - received), 0);
            if (n > 0) {
                received += static_cast<size_t>(n);
                if (received == size) {
                    received = 0;
                    latencies.push_back((Clock::now() - sent.front()).count());
                    sent.pop_front();
                    return;
                }
            }
        }
    };
    for (int64_t i = 0; i < depth; ++i) {
        send_one();
    }
    const auto start = Clock::now();
    for (auto _ : state) {
        wait_reply();
        send_one();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    while (!sent.empty()) {
        wait_reply();
    }
    close(fd);
    Report(state, seconds, &latencies, true);
}

// --- the RPC runtime -----------------------------------------------------------------------

struct EchoServer {
    EchoServer() {
        Logger::SetCoreSeverityLvl(severity_level::warning);
        server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE);
        server.Start("127.0.0.1:0");
    }
    test::EchoServiceImpl echo;
    Server server;
};

EchoServer& SharedServer() {
    static EchoServer* server = new EchoServer;
    return *server;
}

// One call slot: its calls follow one another (each closure issues the next), so its fields
// need no lock.
struct Slot {
    Controller cntl;
    vorn_test::EchoRequest request;
    vorn_test::EchoResponse response;
    Clock::time_point start;
    std::vector<int64_t> latencies;
};

// Keeps `depth` calls in flight until `total` calls have ended; each closure issues the next
// call of its slot, as the TCP client sends the next message as soon as a reply is in.
class EchoLoad {
  public:
    EchoLoad(Channel* channel, int64_t depth, size_t size, int64_t total)
        : stub_(channel),
          slots_(static_cast<size_t>(std::min(depth, total))),
          to_issue_(total),
          running_(static_cast<int>(slots_.size())) {
        if (size >= static_cast<size_t>(kLarge)) {
            attachment_.append(std::string(size, 'a'));
        } else {
            message_.assign(size, 'm');
        }
    }

    // Runs the load; false when a call failed.
    bool Run() {
        for (Slot& slot : slots_) {
            Issue(&slot);
        }
        test::Latch& done = running_;
        return done.Wait(std::chrono::minutes(5)) && !failed_.load();
    }

    std::vector<int64_t> Latencies() const {
        std::vector<int64_t> all;
        for (const Slot& slot : slots_) {
            all.insert(all.end(), slot.latencies.begin(), slot.latencies.end());
        }
        return all;
    }

  private:
    void Issue(Slot* slot) {
        to_issue_.fetch_sub(1);
        slot->cntl.Reset();
        slot->request.set_message(message_);
        slot->cntl.request_attachment() = attachment_;
        slot->start = Clock::now();
        stub_.Echo(&slot->cntl, &slot->request, &slot->response,
                   NewCallback(this, &EchoLoad::OnEnd, slot));
    }

    void OnEnd(Slot* slot) {
        slot->latencies.push_back((Clock::now() - slot->start).count());
        if (slot->cntl.Failed()) {
            failed_.store(true);
        }
        if (to_issue_.load() > 0 && !failed_.load()) {
            Issue(slot);
        } else {
            running_.CountDown();
        }
    }

    vorn_test::EchoService_Stub stub_;
    std::vector<Slot> slots_;
    std::string message_;
    IOBuf attachment_;
    std::atomic<int64_t> to_issue_;
    std::atomic<bool> failed_{false};
    test::Latch running_;
};

void BM_RpcEcho(benchmark::State& state) {
    Channel channel;
    ChannelOptions options;
    options.timeout_ms = 30000;
    const std::string address = "127.0.0.1:" + std::to_string(SharedServer().server.listen_port());
    if (channel.Init(address.c_str(), &options) != 0) {
        state.SkipWithError("channel");
        return;
    }
    const int64_t total = static_cast<int64_t>(state.max_iterations);
    EchoLoad load(&channel, state.range(0), static_cast<size_t>(state.range(1)), total);
    double seconds = 0;
    while (state.KeepRunningBatch(total)) {
        const auto start = Clock::now();
        if (!load.Run()) {
            state.SkipWithError("a call failed");
            return;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::vector<int64_t> latencies = load.Latencies();
    Report(state, seconds, &latencies, false);
}

// `threads` threads that share one channel, each calling synchronously and calling again once
// the answer is in, until `total` calls have been made.
class SyncLoad {
  public:
    SyncLoad(Channel* channel, int64_t threads, size_t size, int64_t total)
        : stub_(channel), threads_(static_cast<size_t>(threads)), to_issue_(total) {
        if (size >= static_cast<size_t>(kLarge)) {
            attachment_.append(std::string(size, 'a'));
        } else {
            message_.assign(size, 'm');
        }
    }

    // Runs the load; false when a call failed (error() says how).
    bool Run() {
        std::vector<std::thread> threads;
        for (Caller& caller : threads_) {
            threads.emplace_back([this, &caller] { Call(&caller); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        return !failed_.load();
    }

    const std::string& error() const { return error_; }

    std::vector<int64_t> Latencies() const {
        std::vector<int64_t> all;
        for (const Caller& caller : threads_) {
            all.insert(all.end(), caller.latencies.begin(), caller.latencies.end());
        }
        return all;
    }

  private:
    // One calling thread's state, touched by that thread only.
    struct Caller {
        Controller cntl;
        vorn_test::EchoRequest request;
        vorn_test::EchoResponse response;
        std::vector<int64_t> latencies;
    };

    void Call(Caller* caller) {
        caller->request.set_message(message_);
        while (to_issue_.fetch_sub(1) > 0 && !failed_.load()) {
            caller->cntl.Reset();
            caller->cntl.request_attachment() = attachment_;
            const auto start = Clock::now();
            stub_.Echo(&caller->cntl, &caller->request, &caller->response, nullptr);
            caller->latencies.push_back((Clock::now() - start).count());
            if (caller->cntl.Failed() && !failed_.exchange(true)) {
                error_ = caller->cntl.ErrorText();
            }
        }
    }

    vorn_test::EchoService_Stub stub_;
    std::vector<Caller> threads_;
    std::string message_;
    IOBuf attachment_;
    std::atomic<int64_t> to_issue_;
    std::atomic<bool> failed_{false};
    std::string error_;  // of the first failed call; written once, read after Run
};

void BM_RpcSync(benchmark::State& state) {
    // 64 callers with 1 MiB each queue more than the default 64 MiB on the one connection:
    // room for all of them, as a program with that many callers would configure.
    google::SetCommandLineOption("socket_max_unwritten_bytes", std::to_string(1LL << 30).c_str());
    Channel channel;
    ChannelOptions options;
    options.timeout_ms = 30000;
    const std::string address = "127.0.0.1:" + std::to_string(SharedServer().server.listen_port());
    if (channel.Init(address.c_str(), &options) != 0) {
        state.SkipWithError("channel");
        return;
    }
    const int64_t total = static_cast<int64_t>(state.max_iterations);
    double seconds = 0;
    std::vector<int64_t> latencies;
    while (state.KeepRunningBatch(total)) {
        SyncLoad load(&channel, state.range(0), static_cast<size_t>(state.range(1)), total);
        const auto start = Clock::now();
        if (!load.Run()) {
            state.SkipWithError(("a call failed: " + load.error()).c_str());
            return;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        latencies = load.Latencies();
    }
    Report(state, seconds, &latencies, false);
}

BENCHMARK(BM_TcpEcho)
    ->Args({1, kTiny})
    ->Args({1, kSmall})
    ->Args({16, kSmall})
    ->Args({256, kSmall})
    ->Args({1, kLarge})
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_RpcEcho)
    ->Args({1, kSmall})
    ->Args({16, kSmall})
    ->Args({256, kSmall})
    ->Args({1, kLarge})
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_RpcSync)
    ->ArgNames({"threads", "bytes"})
    ->Args({1, kTiny})
    ->Args({16, kTiny})
    ->Args({64, kTiny})
    ->Args({16, kLarge})
    ->Args({64, kLarge})
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
}  // namespace zumet::vorn::rpc
