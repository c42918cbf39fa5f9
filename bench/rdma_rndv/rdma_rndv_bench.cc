// bench_rdma_rndv: 1 MiB messages by rendezvous over the RC transport between two processes
// beside 1 MiB RDMA READs of the bare provider, in the same run and on one software fabric.
//
//   rndv: this process's worker (the main thread) sends one message of a 44-byte header and
//         1 MiB of data with SendMessage and polls (PollCompletion) until its send callback: the
//         server (this program run again with --serve on device rv1) received the RTS, pulled
//         the data with READs and answered with the ATS; its receive callback gives the message
//         back at once (ReturnMem).
//   read: one signalled 1 MiB RDMA READ between two contexts of this process, waited for.
// Batches of the two alternate (5 x 200 transfers each, after a warm-up). It prints MiB/s of
// each, their ratio rndv/read (target: at least 0.8) and the p50 and p99 of a transfer.
//
// Run it in scripts/sandbox.sh: the transport's control connection goes over the veth pair
// (198.18.0.1 -> 198.18.0.2). Both sides poll without sleeping, yielding after an empty pass:
// give it idle cores.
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
using softverbs::bench::Percentile;
using softverbs::bench::SoftPair;

constexpr uint8_t kClientIp[4] = {198, 18, 0, 1};
constexpr uint8_t kServerIp[4] = {198, 18, 0, 2};
constexpr uint16_t kPort = 47498;
constexpr uint32_t kHeaderLen = 44;
constexpr uint32_t kRxWrs = 1024;  // receive WRs per process: the channel takes 3 x 256
constexpr uint32_t kSlots = 4;     // outgoing messages in flight per process
constexpr uint32_t kBytes = 1u << 20;
constexpr size_t kSlotBytes = QX_DEFAULT_META_BLOCK + kBytes;
constexpr size_t kPoolBytes = 32u << 20;  // the buffer domains the server pulls into
constexpr int kBatches = 5;
constexpr int kTransfers = 200;
constexpr unsigned kOptions =
    QX_OPT_WORKER_NUM | QX_OPT_DOMAIN | QX_OPT_IP_ADDR_NUM | QX_OPT_IP_ADDR | QX_OPT_TRANSPORT;

// ---- One process of the transport ----

// What the worker's callbacks left for the worker's loop (one thread: the callbacks run inside
// its PollCompletion).
struct WorkerState {
    std::vector<char*> free_slots;
    bool sent = false;      // client: the send callback came
    unsigned failures = 0;  // sends that completed with an error
    int status = -1;        // the connection's last status
};
WorkerState g_state;

void OnSent(unsigned long, void* slot, unsigned int status) {
    g_state.free_slots.push_back(static_cast<char*>(slot));
    g_state.sent = true;
    g_state.failures += status != 0 ? 1 : 0;
}

void OnReceive(unsigned long, unsigned short, unsigned char, BufVectorT* msgs, int num, void*) {
    for (int i = 0; i < num; ++i) {
        ReturnMem(&msgs[i]);
    }
}

int OnStatus(void*, unsigned long, int status) {
    g_state.status = status;
    return 0;
}

// The context on the device of `ip`, with one worker (the calling thread) of `service`, its
// receive WRs, the outgoing slots (a meta block, then 1 MiB of data, readable by the peer) and
// the buffer-domain pool.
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
        memory_ = static_cast<char*>(std::aligned_alloc(4096, meta + raw + send + kPoolBytes));
        ok_ = RegisterMem(memory_, meta, QX_MR_META_RX | QX_MR_META_TX) >= 0 &&
              RegisterMem(memory_ + meta, raw, QX_MR_RAW_RX) >= 0 &&
              RegisterMem(memory_ + meta + raw, send, QX_MR_META_TX | QX_MR_REMOTE_READ) >= 0 &&
              RegisterMem(memory_ + meta + raw + send, kPoolBytes, QX_MR_BUF_POOL) >= 0 &&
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

// The server: takes every message (its receive callback gives it back), until killed.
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
        execl("/proc/self/exe", "bench_rdma_rndv", "--serve", dir.c_str(), nullptr);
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
    Batch rndv;
    Batch read;
};

double MiBPerSecond(const Batch& batch) {
    return batch.seconds > 0 ? batch.round_trips_us.size() * (kBytes / 1048576.0) / batch.seconds
                             : 0;
}

Result Transfers(Node& node, unsigned long conn, const VerbsOps& ops) {
    const auto rndv_once = [&] {
        g_state.sent = false;
        if (node.Send(conn, kBytes) != 0) {
            std::fprintf(stderr, "SendMessage failed\n");
            std::exit(1);
        }
        while (!g_state.sent) {
            node.Poll();
        }
    };
    Measure(kTransfers / 5, rndv_once);  // warm-up
    Result result;
    for (int batch = 0; batch < kBatches; ++batch) {
        const auto run_rndv = [&] { Merge(&result.rndv, Measure(kTransfers, rndv_once)); };
        const auto run_read = [&] {
            SoftPair raw(ops, "b0", "b1", false, 0);
            Merge(&result.read, Measure(kTransfers, [&] { raw.Read(kBytes); }));
        };
        if (batch % 2 == 0) {
            run_rndv();
            run_read();
        } else {
            run_read();
            run_rndv();
        }
    }
    return result;
}

int RunClient() {
    char dir[] = "/tmp/rdma_rndv_bench.XXXXXX";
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
            const Result r = Transfers(node, conn, *ops);
            std::printf("%9s %12s %12s %6s %12s %12s %12s %12s\n", "bytes", "rndv_MiB/s",
                        "read_MiB/s", "ratio", "rndv_p50_us", "read_p50_us", "rndv_p99_us",
                        "read_p99_us");
            std::printf(
                "%9u %12.0f %12.0f %6.2f %12.1f %12.1f %12.1f %12.1f\n", kBytes,
                MiBPerSecond(r.rndv), MiBPerSecond(r.read),
                MiBPerSecond(r.rndv) / MiBPerSecond(r.read), Percentile(r.rndv.round_trips_us, 0.5),
                Percentile(r.read.round_trips_us, 0.5), Percentile(r.rndv.round_trips_us, 0.99),
                Percentile(r.read.round_trips_us, 0.99));
            status = g_state.failures == 0 ? 0 : 1;
            if (g_state.failures != 0) {
                std::fprintf(stderr, "%u transfers failed\n", g_state.failures);
            }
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
