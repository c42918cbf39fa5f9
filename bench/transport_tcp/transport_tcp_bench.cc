// The POSIX TCP transport between two processes over the sandbox's veth pair (client device
// 198.18.0.1, server device 198.18.0.2), side by side with raw kernel sockets between the same
// addresses, in one run:
//   stream     1 MiB messages at depth 8, each answered by a 0-byte reply, against a raw socket
//              pump of 1 MiB writes: MiB/s and the ratio (target: at least 0.7);
//   pingpong   64-byte messages echoed one at a time, against a raw 64-byte ping-pong: p50 and
//              p99 round trip in microseconds and the p50 ratio (target: at most 1.5);
//   rate       4 KiB messages at depth 32 per client worker, each answered by a 0-byte reply,
//              with 1 and 4 workers a side: messages per second.
// The server side is this program run again (fork and exec) with --serve. With --stream-only
// just the stream and its pump run, with --rate-only just the 1-worker rate (for profiling and A/B
// runs). Run it inside scripts/sandbox.sh; it prints one line per figure. Not run by ctest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/context.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kClientIp[4] = {198, 18, 0, 1};
constexpr uint8_t kServerIp[4] = {198, 18, 0, 2};
constexpr uint16_t kRawPort = 47401;
constexpr uint16_t kQxPort = 47402;
constexpr size_t kMiB = 1u << 20;
constexpr int kStreamMessages = 2000;  // 2000 MiB per stream run
constexpr int kPingPongs = 20000;
constexpr double kRateSeconds = 3.0;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

sockaddr_in Ipv4(const uint8_t (&ip)[4], uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    std::memcpy(&addr.sin_addr, ip, 4);
    addr.sin_port = htons(port);
    return addr;
}

bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w <= 0) {
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool ReadAll(int fd, char* data, size_t n) {
    while (n > 0) {
        const ssize_t r = read(fd, data, n);
        if (r <= 0) {
            return false;
        }
        data += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// ---- Raw sockets ----

// Server: per connection, a first byte says what it is: 'p' pump (read 1 MiB blocks, answer one
// byte after `kStreamMessages`), 'e' echo of 64-byte blocks until the peer closes.
void ServeRaw(int listener) {
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        std::thread([fd] {
            char kind = 0;
            std::vector<char> buf(kMiB);
            if (ReadAll(fd, &kind, 1) && kind == 'p') {
                for (int i = 0; i < kStreamMessages && ReadAll(fd, buf.data(), kMiB); ++i) {
                }
                WriteAll(fd, "k", 1);
            } else {
                while (ReadAll(fd, buf.data(), 64) && WriteAll(fd, buf.data(), 64)) {
                }
            }
            close(fd);
        }).detach();
    }
}

int RawConnect(char kind) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = Ipv4(kClientIp, 0);
    const sockaddr_in remote = Ipv4(kServerIp, kRawPort);
    bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
    for (int tries = 0;
         connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0; ++tries) {
        if (tries > 5000) {
            std::fprintf(stderr, "raw connect failed\n");
            std::exit(1);
        }
        usleep(1000);
    }
    WriteAll(fd, &kind, 1);
    return fd;
}

double RawPumpMiBs() {
    const int fd = RawConnect('p');
    std::vector<char> buf(kMiB, 'r');
    const auto start = Clock::now();
    for (int i = 0; i < kStreamMessages; ++i) {
        WriteAll(fd, buf.data(), kMiB);
    }
    char ack = 0;
    ReadAll(fd, &ack, 1);
    const double mibs = kStreamMessages / Seconds(start);
    close(fd);
    return mibs;
}

std::vector<double> RawPingPongUs() {
    const int fd = RawConnect('e');
    char buf[64] = {};
    std::vector<double> rtts;
    for (int i = 0; i < kPingPongs; ++i) {
        const auto start = Clock::now();
        WriteAll(fd, buf, 64);
        ReadAll(fd, buf, 64);
        rtts.push_back(Seconds(start) * 1e6);
    }
    close(fd);
    return rtts;
}

// ---- The transport ----

// A message: a meta block (a 16-byte header of ours in front: the client worker, the data size
// to echo) and up to 64 bytes of data kept inline; larger data points elsewhere.
struct Msg {
    alignas(64) std::array<char, QX_DEFAULT_META_BLOCK> meta{};
    char inline_data[64];
    iovec iov[2];
    BufVectorT vec;
};

struct Header {
    uint16_t client_worker;
    uint16_t echo;  // 1: answer with the data, 0: answer with none
    uint32_t seq;
    uint64_t sent_ns;
};

thread_local std::vector<Msg*> t_free;
thread_local std::vector<Msg*> t_retry;
thread_local uint16_t t_worker;
thread_local uint64_t t_replies;
thread_local std::vector<double>* t_rtts;

Msg* TakeMsg() {
    if (!t_free.empty()) {
        Msg* m = t_free.back();
        t_free.pop_back();
        return m;
    }
    return new Msg;
}

void OnSent(unsigned long, void* user, unsigned int) {
    t_free.push_back(static_cast<Msg*>(user));
}

uint64_t NowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

// Server: answers every message to the worker that sent it.
void OnServe(unsigned long conn, unsigned short, unsigned char, BufVectorT* msgs, int num, void*) {
    for (int i = 0; i < num; ++i) {
        Header header{};
        std::memcpy(&header, msgs[i].iov[0].iov_base, sizeof(header));
        Msg* reply = TakeMsg();
        std::memcpy(reply->meta.data(), &header, sizeof(header));
        reply->iov[0] = iovec{reply->meta.data(), sizeof(header)};
        size_t data = 0;
        if (header.echo != 0 && msgs[i].count > 1) {
            data = std::min<size_t>(msgs[i].iov[1].iov_len, sizeof(reply->inline_data));
            std::memcpy(reply->inline_data, msgs[i].iov[1].iov_base, data);
        }
        reply->iov[1] = iovec{reply->inline_data, data};
        reply->vec = BufVectorT{reply->iov, data != 0 ? 2 : 1};
        ReturnMem(&msgs[i]);
        Mode mode{1, QX_CHANNEL_PRIORITY_NORMAL, header.client_worker};
        int sent = 0;
        if (SendMessage(conn, t_worker, &reply->vec, 1, &mode, reply, &sent) != 0) {
            t_retry.push_back(reply);
        }
        (void)conn;
    }
}

// Client: counts replies and their round trips.
void OnReply(unsigned long, unsigned short, unsigned char, BufVectorT* msgs, int num, void*) {
    const uint64_t now = NowNs();
    for (int i = 0; i < num; ++i) {
        Header header{};
        std::memcpy(&header, msgs[i].iov[0].iov_base, sizeof(header));
        if (t_rtts != nullptr) {
            t_rtts->push_back(static_cast<double>(now - header.sent_ns) / 1000.0);
        }
        ReturnMem(&msgs[i]);
    }
    t_replies += static_cast<uint64_t>(num);
}

// The transport of this process with `workers` workers of `service`.
bool StartTransport(uint16_t workers, const uint8_t (&ip)[4], uint16_t service) {
    InitOptions options{};
    options.worker_num = workers;
    options.domain_num = 1;
    options.domains[0] =
        DomainAttr{QX_CHANNEL_PRIORITY_NORMAL, 0, static_cast<uint8_t>(service), 256};
    options.transport = QX_TRANSPORT_POSIX_TCP;
    options.ip_addr_num = 1;
    std::memcpy(options.ip_addr[0], ip, 4);
    EnableNetLog(false);
    if (QxInit(&options, QX_OPT_WORKER_NUM | QX_OPT_DOMAIN | QX_OPT_IP_ADDR_NUM | QX_OPT_IP_ADDR |
                             QX_OPT_TRANSPORT) != 0) {
        return false;
    }
    const uint64_t bytes =
        qx_wr_total_num(get_qx_ctx(), 0) * (QX_DEFAULT_META_BLOCK + QX_DEFAULT_RAW_LEN) +
        (128u << 20);
    void* memory = std::aligned_alloc(4096, bytes);
    return RegisterMems(memory, bytes) == 0 && RegisterSendCallback(0, &OnSent) == 0 &&
           RegisterReceiveCallback(0, 0xFFFF, service == QX_SERVICE_SERVER ? &OnServe : &OnReply) ==
               0;
}

void Poll(uint16_t worker, uint16_t service) {
    PollCompletion(worker, static_cast<uint8_t>(service), QX_CHANNEL_PRIORITY_NORMAL, 64);
}

[[noreturn]] void Serve(uint16_t workers) {
    if (!StartTransport(workers, kServerIp, QX_SERVICE_SERVER)) {
        std::_Exit(1);
    }
    std::atomic<int> started{0};
    for (uint16_t w = 0; w < workers; ++w) {
        std::thread([w, &started] {
            WorkerInitOptions options{QX_SERVICE_SERVER};
            QxWorkerInit(w, &options);
            t_worker = w;
            ++started;
            for (;;) {
                Poll(w, QX_SERVICE_SERVER);
                std::vector<Msg*> retry;
                retry.swap(t_retry);
                for (Msg* m : retry) {
                    (void)m;  // a reply whose queue was full is dropped: the client waits on
                              // replies, so this never happens at the depths used here
                    t_free.push_back(m);
                }
            }
        }).detach();
    }
    while (started.load() != workers) {
        usleep(1000);
    }
    EntityAddrT entity{};
    std::memcpy(entity.addr, kServerIp, 4);
    entity.port = htons(kQxPort);
    StartServer(&entity, workers, nullptr, nullptr);
    // The raw server last: the client's raw runs start once it listens, so they never meet this
    // process's start-up (clock calibration, buffer registration) on the processors.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in addr = Ipv4(kServerIp, kRawPort);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 16) != 0) {
        std::_Exit(1);
    }
    std::thread(ServeRaw, listener).detach();
    for (;;) {
        pause();
    }
}

struct Figures {
    double stream_mibs = 0;
    std::vector<double> rtts;
    double rate = 0;
};

// One client process's transport runs: `workers` worker threads, each running `body`.
template <typename Body>
void RunClient(uint16_t workers, Body body) {
    std::atomic<unsigned long> conn{0};
    std::vector<std::thread> threads;
    for (uint16_t w = 0; w < workers; ++w) {
        threads.emplace_back([w, &conn, &body] {
            WorkerInitOptions options{QX_SERVICE_CLIENT};
            QxWorkerInit(w, &options);
            t_worker = w;
            if (w == 0) {
                EntityAddrT entity{};
                std::memcpy(entity.addr, kServerIp, 4);
                entity.port = htons(kQxPort);
                ConnOptions conn_options{QX_CONN_SHARED, QX_TRANSPORT_POSIX_TCP};
                conn.store(OpenConnection(&entity, &conn_options, nullptr, nullptr));
            }
            while (conn.load() == 0) {
                usleep(100);
            }
            body(w, conn.load());
            QxWorkerExit(w);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// Sends a message of `data` bytes (echoed back when `echo`) to the server worker matching ours;
// retries while channels come up or the queue is full.
void SendOne(unsigned long conn, uint16_t w, uint16_t server_workers, const char* data, size_t len,
             bool echo, uint32_t seq) {
    Msg* m = TakeMsg();
    const Header header{w, static_cast<uint16_t>(echo ? 1 : 0), seq, NowNs()};
    std::memcpy(m->meta.data(), &header, sizeof(header));
    m->iov[0] = iovec{m->meta.data(), sizeof(header)};
    m->iov[1] = iovec{const_cast<char*>(data), len};
    m->vec = BufVectorT{m->iov, len != 0 ? 2 : 1};
    Mode mode{1, QX_CHANNEL_PRIORITY_NORMAL, static_cast<uint16_t>(w % server_workers)};
    int sent = 0;
    while (SendMessage(conn, w, &m->vec, 1, &mode, m, &sent) != 0) {
        Poll(w, QX_SERVICE_CLIENT);
    }
}

// Keeps `depth` messages of `len` bytes in flight until `stop` says so; returns replies counted.
template <typename Stop>
uint64_t Pipeline(unsigned long conn, uint16_t w, uint16_t server_workers, const char* data,
                  size_t len, uint32_t depth, Stop stop) {
    uint64_t sent = 0;
    t_replies = 0;
    while (!stop(t_replies)) {
        while (sent - t_replies < depth && !stop(sent)) {
            SendOne(conn, w, server_workers, data, len, false, static_cast<uint32_t>(sent));
            ++sent;
        }
        Poll(w, QX_SERVICE_CLIENT);
    }
    while (t_replies < sent) {
        Poll(w, QX_SERVICE_CLIENT);
    }
    return t_replies;
}

pid_t SpawnServer(uint16_t workers) {
    const pid_t pid = fork();
    if (pid == 0) {
        char exe[] = "/proc/self/exe";
        char serve[] = "--serve";
        std::string count = std::to_string(workers);
        char* argv[] = {exe, serve, count.data(), nullptr};
        execv(exe, argv);
        std::_Exit(127);
    }
    return pid;
}

void KillServer(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[static_cast<size_t>(p * (values.size() - 1))];
}

void Warm(unsigned long conn, uint16_t w, uint16_t server_workers) {
    // The first sends wait for the channels; a few round trips settle the connection.
    char data[64] = {};
    for (int i = 0; i < 100; ++i) {
        SendOne(conn, w, server_workers, data, sizeof(data), true, 0);
        const uint64_t want = t_replies + 1;
        while (t_replies < want) {
            Poll(w, QX_SERVICE_CLIENT);
        }
    }
}

int Main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--serve") {
        Serve(static_cast<uint16_t>(std::atoi(argv[2])));
    }
    const bool stream_only = argc >= 2 && std::string(argv[1]) == "--stream-only";
    const bool rate_only = argc >= 2 && std::string(argv[1]) == "--rate-only";
    // 1 worker a side: raw figures, the stream and the ping-pong, the rate.
    pid_t server = SpawnServer(1);
    const double pump = rate_only ? 0 : RawPumpMiBs();
    const std::vector<double> raw_rtts =
        stream_only || rate_only ? std::vector<double>{} : RawPingPongUs();
    if (!StartTransport(1, kClientIp, QX_SERVICE_CLIENT)) {
        std::fprintf(stderr, "QxInit failed\n");
        return 1;
    }
    Figures one;
    RunClient(1, [&](uint16_t w, unsigned long conn) {
        Warm(conn, w, 1);
        if (!rate_only) {
            static std::vector<char> big(kMiB, 's');
            const auto start = Clock::now();
            Pipeline(conn, w, 1, big.data(), kMiB, 8,
                     [](uint64_t n) { return n >= static_cast<uint64_t>(kStreamMessages); });
            one.stream_mibs = kStreamMessages / Seconds(start);
        }
        if (stream_only) {
            return;
        }
        std::vector<double> rtts;
        t_rtts = &rtts;
        char data[64] = {};
        for (int i = 0; i < (rate_only ? 0 : kPingPongs); ++i) {
            SendOne(conn, w, 1, data, sizeof(data), true, static_cast<uint32_t>(i));
            const uint64_t want = t_replies + 1;
            while (t_replies < want) {
                Poll(w, QX_SERVICE_CLIENT);
            }
        }
        t_rtts = nullptr;
        one.rtts = rtts;
        static std::vector<char> page(4096, 'p');
        const auto rate_start = Clock::now();
        const uint64_t replies = Pipeline(conn, w, 1, page.data(), page.size(), 32, [&](uint64_t) {
            return Seconds(rate_start) >= kRateSeconds;
        });
        one.rate = static_cast<double>(replies) / Seconds(rate_start);
    });
    QxExit();
    KillServer(server);
    if (stream_only) {
        std::printf("stream_1MiB   transport %.0f MiB/s  raw_pump %.0f MiB/s  ratio %.2f\n",
                    one.stream_mibs, pump, one.stream_mibs / pump);
        return 0;
    }
    if (rate_only) {
        std::printf("rate_4KiB_depth32  1 worker %.0f msg/s\n", one.rate);
        return 0;
    }

    // 4 workers a side: the rate.
    server = SpawnServer(4);
    if (!StartTransport(4, kClientIp, QX_SERVICE_CLIENT)) {
        return 1;
    }
    std::atomic<uint64_t> total{0};
    std::atomic<int> ready{0};
    Clock::time_point rate_start;
    std::atomic<bool> go{false};
    RunClient(4, [&](uint16_t w, unsigned long conn) {
        Warm(conn, w, 4);
        if (++ready == 4) {
            rate_start = Clock::now();
            go.store(true);
        }
        while (!go.load()) {
            Poll(w, QX_SERVICE_CLIENT);
        }
        static std::vector<char> page(4096, 'p');
        total += Pipeline(conn, w, 4, page.data(), page.size(), 32,
                          [&](uint64_t) { return Seconds(rate_start) >= kRateSeconds; });
    });
    const double rate4 = static_cast<double>(total.load()) / Seconds(rate_start);
    QxExit();
    KillServer(server);

    const double raw_p50 = Percentile(raw_rtts, 0.5);
    const double qx_p50 = Percentile(one.rtts, 0.5);
    std::printf(
        "stream_1MiB   transport %.0f MiB/s  raw_pump %.0f MiB/s  ratio %.2f (target >= 0.7)\n",
        one.stream_mibs, pump, one.stream_mibs / pump);
    std::printf(
        "pingpong_64B  transport p50 %.1f us p99 %.1f us  raw p50 %.1f us p99 %.1f us  "
        "p50_ratio %.2f (target <= 1.5)\n",
        qx_p50, Percentile(one.rtts, 0.99), raw_p50, Percentile(raw_rtts, 0.99), qx_p50 / raw_p50);
    std::printf("rate_4KiB_depth32  1 worker %.0f msg/s  4 workers %.0f msg/s\n", one.rate, rate4);
    return 0;
}

}  // namespace
}  // namespace zumet::vorn::network

int main(int argc, char** argv) {
    return zumet::vorn::network::Main(argc, argv);
}
