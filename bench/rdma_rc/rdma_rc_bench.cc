// bench_rdma_rc: SendMessage ping-pong over the RC transport between two processes beside the raw
// provider ping-pong, in the same run and on one software fabric.
//
// For 0 B, 4 KiB and 16 KiB of data (each message also carries a 44-byte header):
//   rc:  this process's worker (the main thread) sends one message with SendMessage and polls
//        (PollCompletion) until the answer reaches its receive callback, which gives the buffers
//        back (ReturnMem). The server is this program run again with --serve on device rv1: its
//        worker answers each message with one of the same size.
//   raw: the provider ping-pong that bench_softverbs measures (raw_ping_pong.h): a signalled SEND
//        answered by a SEND of the same size between two contexts of this process.
// Batches of the two alternate (5 x 5000 round trips each, after a warm-up). Per size it prints
// messages/s (two per round trip), the round trip's p50 and p99 in microseconds, and the ratios
// rc/raw of messages/s (target: at least 0.8) and of p50 (target: at most 1.25).
//
// Run it in scripts/sandbox.sh: the transport's control connection goes over the veth pair
// (198.18.0.1 -> 198.18.0.2). Both sides poll without sleeping, yielding after an empty pass as the
// raw pair does: give it idle cores.
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../softverbs/raw_ping_pong.h"
#include "network/transport/context.h"
#include "network/transport/net_log.h"
#include "network/transport/rdma/softverbs/softverbs.h"
#include "network/transport/rdma/verbs/verbs_ops.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network {
namespace {

using softverbs::bench::Batch;
using softverbs::bench::Measure;
using softverbs::bench::Merge;
using softverbs::bench::MessagesPerSecond;
using softverbs::bench::Percentile;
using softverbs::bench::SoftPair;

constexpr uint8_t kClientIp[4] = {198, 18, 0, 1};
constexpr uint8_t kServerIp[4] = {198, 18, 0, 2};
constexpr uint16_t kPort = 47490;
constexpr uint32_t kHeaderLen = 44;
constexpr uint32_t kRxWrs = 1024;  // receive WRs per process: the channel takes 3 x 256
constexpr uint32_t kSlots = 64;    // outgoing messages in flight per process
constexpr size_t kSlotBytes = QX_DEFAULT_META_BLOCK + QX_DEFAULT_RAW_LEN;
constexpr int kBatches = 5;
constexpr int kRoundTrips = 5000;
constexpr unsigned kOptions =
    QX_OPT_WORKER_NUM | QX_OPT_DOMAIN | QX_OPT_IP_ADDR_NUM | QX_OPT_IP_ADDR | QX_OPT_TRANSPORT;

// ---- One process of the transport ----

// What the worker's callbacks left for the worker's loop (one thread: the callbacks run inside
// its PollCompletion).
struct WorkerState {
    std::vector<char*> free_slots;
    std::vector<std::pair<unsigned long, uint32_t>> to_answer;  // server: (conn, data bytes)
    bool answered = false;                                      // client: the answer came
    int status = -1;                                            // the connection's last status
};
WorkerState g_state;

void OnSent(unsigned long, void* slot, unsigned int) {
    g_state.free_slots.push_back(static_cast<char*>(slot));
}

void OnReceive(unsigned long conn, unsigned short, unsigned char, BufVectorT* msgs, int num,
               void*) {
    for (int i = 0; i < num; ++i) {
        const uint32_t bytes =
            msgs[i].count > 1 ? static_cast<uint32_t>(msgs[i].iov[1].iov_len) : 0;
        ReturnMem(&msgs[i]);
        g_state.to_answer.emplace_back(conn, bytes);
        g_state.answered = true;
    }
}

int OnStatus(void*, unsigned long, int status) {
    g_state.status = status;
    return 0;
}

// The context on the device of `ip`, with one worker (the calling thread) of `service`, its
// receive WRs and the outgoing slots (a meta block, then up to 16,896 bytes of data).
class Node {
  public:
    Node(const uint8_t (&ip)[4], uint8_t service) : service_(service) {
        InitOptions options{};
        options.worker_num = 1;
        options.domain_num = 1;
        options.domains[0] = DomainAttr{QX_CHANNEL_PRIORITY_NORMAL, 0, service, 128};
        options.transport = QX_TRANSPORT_RDMA_RC;
        options.ip_addr_num = 1;
        std::memcpy(options.ip_addr[0], ip, 4);
        if (QxInit(&options, kOptions) != 0) {
            return;
        }
        const size_t meta = size_t{kRxWrs} * QX_DEFAULT_META_BLOCK;
        const size_t raw = size_t{kRxWrs} * QX_DEFAULT_RAW_LEN;
        const size_t send = size_t{kSlots} * kSlotBytes;
        memory_ = static_cast<char*>(std::aligned_alloc(4096, meta + raw + send));
        ok_ = RegisterMem(memory_, meta, QX_MR_META_RX | QX_MR_META_TX) >= 0 &&
              RegisterMem(memory_ + meta, raw, QX_MR_RAW_RX) >= 0 &&
              RegisterMem(memory_ + meta + raw, send, QX_MR_META_TX) >= 0 &&
              RegisterSendCallback(0, &OnSent) == 0 &&
              RegisterReceiveCallback(0, 0xFFFF, &OnReceive) == 0;
        for (uint32_t i = 0; i < kSlots; ++i) {
            char* slot = memory_ + meta + raw + size_t{i} * kSlotBytes;
            std::memset(slot, 0, kHeaderLen);
            g_state.free_slots.push_back(slot);
        }
        WorkerInitOptions worker{service};
        ok_ = ok_ && QxWorkerInit(0, &worker) == 0;
    }
    ~Node() {
        QxWorkerExit(0);
        QxExit();
        std::free(memory_);
    }
    bool ok() const { return ok_; }

    // One pass of the worker; a pass that found nothing gives the processor to any other
    // runnable thread (the provider's threads carry the messages; the raw pair yields likewise).
    void Poll() {
        if (PollCompletion(0, service_, QX_CHANNEL_PRIORITY_NORMAL, 64) == 0) {
            sched_yield();
        }
    }

    // Sends a message of `bytes` data from a free slot, polling while none is free or the send
    // queue is full: SendMessage's result.
    int Send(unsigned long conn, uint32_t bytes) {
        while (g_state.free_slots.empty()) {
            Poll();
        }
        char* slot = g_state.free_slots.back();
        g_state.free_slots.pop_back();
        iovec iov[2] = {{slot, kHeaderLen}, {slot + QX_DEFAULT_META_BLOCK, bytes}};
        BufVectorT msg{iov, bytes != 0 ? 2 : 1};
        Mode mode{1, QX_CHANNEL_PRIORITY_NORMAL, 0};
        for (;;) {
            int sent = 0;
            const int rc = SendMessage(conn, 0, &msg, 1, &mode, slot, &sent);
            if (rc != QX_E_SQ_FULL) {
                if (rc != 0) {
                    g_state.free_slots.push_back(slot);
                }
                return rc;
            }
            Poll();
        }
    }

  private:
    uint8_t service_;
    bool ok_ = false;
    char* memory_ = nullptr;
};

EntityAddrT ServerAddress() {
    EntityAddrT addr{};
    std::memcpy(addr.addr, kServerIp, 4);
    addr.port = htons(kPort);
    return addr;
}

// The server: answers every message with one of the same size, until killed.
int Serve(const std::string& dir) {
    qx_verbs_override(softverbs::Open(dir));
    Node node(kServerIp, QX_SERVICE_SERVER);
    EntityAddrT addr = ServerAddress();
    if (!node.ok() || StartServer(&addr, 1, nullptr, nullptr) != 0) {
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        node.Poll();
        std::vector<std::pair<unsigned long, uint32_t>> answers;
        answers.swap(g_state.to_answer);
        for (const auto& [conn, bytes] : answers) {
            node.Send(conn, bytes);
        }
    }
}

// Starts `self --serve <dir>` and waits for its ready line: its pid, or -1.
pid_t StartServer(const std::string& dir) {
    int out[2];
    if (pipe(out) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl("/proc/self/exe", "bench_rdma_rc", "--serve", dir.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c = 0;
    while (line != "ready" && read(out[0], &c, 1) == 1) {
        line = c == '\n' ? std::string() : line + c;
    }
    close(out[0]);
    return line == "ready" ? pid : -1;
}

// ---- The client ----

struct Result {
    Batch rc;
    Batch raw;
};

Result PingPong(Node& node, unsigned long conn, const VerbsOps& ops, uint32_t bytes) {
    const auto rc_once = [&] {
        g_state.answered = false;
        if (node.Send(conn, bytes) != 0) {
            std::fprintf(stderr, "SendMessage failed\n");
            std::exit(1);
        }
        while (!g_state.answered) {
            node.Poll();
        }
    };
    Measure(kRoundTrips / 5, rc_once);  // warm-up
    Result result;
    for (int batch = 0; batch < kBatches; ++batch) {
        const auto run_rc = [&] { Merge(&result.rc, Measure(kRoundTrips, rc_once)); };
        const auto run_raw = [&] {
            SoftPair raw(ops, "b0", "b1", true, bytes);
            Merge(&result.raw, Measure(kRoundTrips, [&] { raw.PingPong(bytes); }));
        };
        if (batch % 2 == 0) {
            run_rc();
            run_raw();
        } else {
            run_raw();
            run_rc();
        }
    }
    return result;
}

int RunClient() {
    char dir[] = "/tmp/rdma_rc_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr ||
        softverbs::CreateFabric(dir, {{"rv0", "198.18.0.1", softverbs::DeviceLimits{}},
                                      {"rv1", "198.18.0.2", softverbs::DeviceLimits{}},
                                      {"b0", "10.11.0.1", softverbs::DeviceLimits{}},
                                      {"b1", "10.11.0.2", softverbs::DeviceLimits{}}}) != 0) {
        std::fprintf(stderr, "cannot make the fabric in %s\n", dir);
        return 1;
    }
    const VerbsOps* ops = softverbs::Open(dir);
    const pid_t server = StartServer(dir);
    int status = 1;
    if (ops != nullptr && server > 0) {
        qx_verbs_override(ops);
        Node node(kClientIp, QX_SERVICE_CLIENT);
        EntityAddrT addr = ServerAddress();
        ConnOptions options{QX_CONN_SHARED, QX_TRANSPORT_RDMA_RC};
        const unsigned long conn =
            node.ok() ? OpenConnection(&addr, &options, &OnStatus, nullptr) : 0;
        while (conn != 0 && g_state.status != QX_CONN_UP) {
            node.Poll();
        }
        if (conn != 0) {
            std::printf("%7s %12s %12s %6s %10s %10s %9s %10s %10s\n", "bytes", "rc_msgs/s",
                        "raw_msgs/s", "ratio", "rc_p50_us", "raw_p50_us", "p50_ratio", "rc_p99_us",
                        "raw_p99_us");
            for (const uint32_t bytes : {0u, 4096u, 16384u}) {
                const Result r = PingPong(node, conn, *ops, bytes);
                const double rc_p50 = Percentile(r.rc.round_trips_us, 0.5);
                const double raw_p50 = Percentile(r.raw.round_trips_us, 0.5);
                std::printf("%7u %12.0f %12.0f %6.2f %10.2f %10.2f %9.2f %10.2f %10.2f\n", bytes,
                            MessagesPerSecond(r.rc), MessagesPerSecond(r.raw),
                            MessagesPerSecond(r.rc) / MessagesPerSecond(r.raw), rc_p50, raw_p50,
                            rc_p50 / raw_p50, Percentile(r.rc.round_trips_us, 0.99),
                            Percentile(r.raw.round_trips_us, 0.99));
                std::fflush(stdout);
            }
            status = 0;
            CloseConnection(conn);
        }
    }
    if (server > 0) {
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}

}  // namespace
}  // namespace zumet::vorn::network

int main(int argc, char** argv) {
    // Only warnings and errors: the info lines of connecting would mix with the table.
    zumet::vorn::network::SetNetLogLevels(zumet::vorn::network::QX_LOG_WARNING);
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
        return zumet::vorn::network::Serve(argv[2]);
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s (run it in scripts/sandbox.sh)\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    return zumet::vorn::network::RunClient();
}
