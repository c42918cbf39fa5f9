// The two processes of the RDMA transport benchmarks (bench_rdma_rc, bench_rdma_rndv): this
// program runs as the client on device rv0 (198.18.0.1) and starts itself again with --serve as
// the server on device rv1 (198.18.0.2), each with one worker (its main thread) on the RC
// transport over one software fabric. A Node is one process's context: its receive WRs, its
// outgoing slots (a meta block, then the data) and, when the shape asks, a buffer-domain pool and
// slots the peer may read. Run in scripts/sandbox.sh: the control connection goes over the veth
// pair. Both sides poll without sleeping, yielding after an empty pass: give them idle cores.
// A node's memory is written once before it is registered, so that the runs measure what a
// process that has run a while does: otherwise the first use of each receive buffer (the
// transport rotates through all of them) and of each pulled buffer takes page faults that the
// provider's own references, which reuse one buffer, never take.
//
// The provider's own ping-pong (or READ) as the transport's reference comes in two placements:
// both endpoints in this process (softverbs::bench::SoftPair) and, as the transport's two nodes
// are, across two processes (RemoteRawPair: the answering endpoint is this program run again with
// --raw-echo). The difference between the two is what crossing processes costs the provider
// alone, which no transport can save.
#pragma once

#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../softverbs/raw_ping_pong.h"
#include "network/transport/context.h"
#include "network/transport/net_log.h"
#include "network/transport/rdma/softverbs/softverbs.h"
#include "network/transport/rdma/verbs/verbs_ops.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network::rdma_bench {

inline constexpr uint8_t kClientIp[4] = {198, 18, 0, 1};
inline constexpr uint8_t kServerIp[4] = {198, 18, 0, 2};
inline constexpr uint32_t kHeaderLen = 44;
inline constexpr uint32_t kRxWrs = 1024;  // receive WRs per process: the channel takes 3 x 256

// What a benchmark's processes need besides the common set-up.
struct Shape {
    const char* program;  // the executable's name, for the server's command line
    uint16_t port;        // the server's port
    uint32_t slots;       // outgoing messages in flight per process
    size_t slot_data;     // data bytes per outgoing slot
    size_t pool_bytes;    // the buffer-domain pool (0: none)
    bool remote_read;     // the peer may READ the outgoing slots (rendezvous)
    SendCallback on_sent;
    ReceiveCallback on_receive;
};

// Free outgoing slots of the process (its one worker thread; the send callback gives a slot back
// with ReturnSlot).
inline std::vector<char*> g_free_slots;
inline int g_conn_status = -1;  // the connection's last status

inline void ReturnSlot(void* slot) {
    g_free_slots.push_back(static_cast<char*>(slot));
}

inline int OnStatus(void*, unsigned long, int status) {
    g_conn_status = status;
    return 0;
}

// The context on the device of `ip`, with one worker (the calling thread) of `service`.
class Node {
  public:
    Node(const uint8_t (&ip)[4], uint8_t service, const Shape& shape)
        : service_(service), slot_bytes_(QX_DEFAULT_META_BLOCK + shape.slot_data) {
        InitOptions options{};
        options.worker_num = 1;
        options.domain_num = 1;
        options.domains[0] = DomainAttr{QX_CHANNEL_PRIORITY_NORMAL, 0, service, 128};
        options.transport = QX_TRANSPORT_RDMA_RC;
        options.ip_addr_num = 1;
        std::memcpy(options.ip_addr[0], ip, 4);
        constexpr unsigned kOptions = QX_OPT_WORKER_NUM | QX_OPT_DOMAIN | QX_OPT_IP_ADDR_NUM |
                                      QX_OPT_IP_ADDR | QX_OPT_TRANSPORT;
        if (QxInit(&options, kOptions) != 0) {
            return;
        }
        const size_t meta = size_t{kRxWrs} * QX_DEFAULT_META_BLOCK;
        const size_t raw = size_t{kRxWrs} * QX_DEFAULT_RAW_LEN;
        const size_t send = size_t{shape.slots} * slot_bytes_;
        const size_t total = meta + raw + send + shape.pool_bytes;
        memory_ = static_cast<char*>(std::aligned_alloc(4096, total));
        if (memory_ == nullptr) {
            return;
        }
        std::memset(memory_, 0, total);
        const unsigned send_flags = QX_MR_META_TX | (shape.remote_read ? QX_MR_REMOTE_READ : 0u);
        ok_ = RegisterMem(memory_, meta, QX_MR_META_RX | QX_MR_META_TX) >= 0 &&
              RegisterMem(memory_ + meta, raw, QX_MR_RAW_RX) >= 0 &&
              RegisterMem(memory_ + meta + raw, send, send_flags) >= 0 &&
              (shape.pool_bytes == 0 ||
               RegisterMem(memory_ + meta + raw + send, shape.pool_bytes, QX_MR_BUF_POOL) >= 0) &&
              RegisterSendCallback(0, shape.on_sent) == 0 &&
              RegisterReceiveCallback(0, 0xFFFF, shape.on_receive) == 0;
        for (uint32_t i = 0; i < shape.slots; ++i) {
            char* slot = memory_ + meta + raw + size_t{i} * slot_bytes_;
            std::memset(slot, 0, kHeaderLen);
            g_free_slots.push_back(slot);
        }
        WorkerInitOptions worker{service};
        ok_ = ok_ && QxWorkerInit(0, &worker) == 0;
    }
    ~Node() {
        QxWorkerExit(0);
        QxExit();
        std::free(memory_);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    bool ok() const { return ok_; }

    // One pass of the worker; a pass that found nothing gives the processor to any other
    // runnable thread (the provider's threads carry the messages), unless `until` became true in
    // it: a send callback, which PollCompletion does not count as found, then ends the caller's
    // wait at once, as a completion ends the provider's own references' waits.
    void Poll(const bool* until = nullptr) {
        if (PollCompletion(0, service_, QX_CHANNEL_PRIORITY_NORMAL, 64) == 0 &&
            (until == nullptr || !*until)) {
            sched_yield();
        }
    }

    // Sends a message of kHeaderLen header bytes and `bytes` data from a free slot, polling
    // while none is free or the send queue is full: SendMessage's result.
    int Send(unsigned long conn, uint32_t bytes) {
        while (g_free_slots.empty()) {
            Poll();
        }
        char* slot = g_free_slots.back();
        g_free_slots.pop_back();
        iovec iov[2] = {{slot, kHeaderLen}, {slot + QX_DEFAULT_META_BLOCK, bytes}};
        BufVectorT msg{iov, bytes != 0 ? 2 : 1};
        Mode mode{1, QX_CHANNEL_PRIORITY_NORMAL, 0};
        for (;;) {
            int sent = 0;
            const int rc = SendMessage(conn, 0, &msg, 1, &mode, slot, &sent);
            if (rc != QX_E_SQ_FULL) {
                if (rc != 0) {
                    g_free_slots.push_back(slot);
                }
                return rc;
            }
            Poll();
        }
    }

  private:
    uint8_t service_;
    size_t slot_bytes_;
    bool ok_ = false;
    char* memory_ = nullptr;
};

inline EntityAddrT ServerAddress(const Shape& shape) {
    EntityAddrT addr{};
    std::memcpy(addr.addr, kServerIp, 4);
    addr.port = htons(shape.port);
    return addr;
}

// The server process (--serve <dir>): a node on rv1 listening, running `pass` after each poll
// until killed. 1 when it cannot start.
inline int Serve(const std::string& dir, const Shape& shape,
                 const std::function<void(Node&)>& pass) {
    qx_verbs_override(softverbs::Open(dir));
    Node node(kServerIp, QX_SERVICE_SERVER, shape);
    EntityAddrT addr = ServerAddress(shape);
    if (!node.ok() || StartServer(&addr, 1, nullptr, nullptr) != 0) {
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        node.Poll();
        pass(node);
    }
}

// What one side of a raw pair tells the other (over the pipes between the processes): its QP
// and the buffer the peer may READ (kBuffer bytes).
struct RawQp {
    uint32_t qpn;
    ibv_gid gid;
    uint64_t addr;
    uint32_t rkey;
};

inline RawQp RawQpOf(const softverbs::bench::Endpoint& endpoint) {
    return RawQp{endpoint.qp->qp_num, endpoint.Gid(), reinterpret_cast<uintptr_t>(endpoint.buffer),
                 endpoint.mr->rkey};
}

// The echo process of a RemoteRawPair (--raw-echo <dir> <bytes>): an endpoint on b1 that writes
// its QP to standard output, reads the asker's from standard input, says 'r' once connected and
// then answers every SEND with a SEND of `bytes` until killed (its buffer serves the asker's
// READs meanwhile). 1 when it cannot start.
inline int RawEcho(const std::string& dir, uint32_t bytes) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the asking process
    const VerbsOps* ops = softverbs::Open(dir);
    if (ops == nullptr) {
        return 1;
    }
    softverbs::bench::Endpoint echo(*ops, "b1");
    const RawQp mine = RawQpOf(echo);
    RawQp asker{};
    if (std::fwrite(&mine, sizeof(mine), 1, stdout) != 1 || std::fflush(stdout) != 0 ||
        std::fread(&asker, sizeof(asker), 1, stdin) != 1) {
        return 1;
    }
    echo.ConnectTo(asker.qpn, asker.gid);
    if (std::fputc('r', stdout) == EOF || std::fflush(stdout) != 0) {
        return 1;
    }
    for (;;) {
        echo.AwaitReceive(nullptr);
        echo.Post(IBV_WR_SEND, bytes);
    }
}

// The provider's ping-pong and READ across two processes: this process asks on device b0, an
// echo process (this program run again with --raw-echo) answers on b1 with a SEND of
// `echo_bytes`, or is read from. Made afresh for each batch, so that no echo spins while
// something else is measured.
class RemoteRawPair {
  public:
    RemoteRawPair(const VerbsOps& ops, const Shape& shape, const std::string& dir,
                  uint32_t echo_bytes)
        : asker_(ops, "b0") {
        int to_echo[2];
        int from_echo[2];
        if (pipe(to_echo) != 0) {
            return;
        }
        if (pipe(from_echo) != 0) {
            close(to_echo[0]);
            close(to_echo[1]);
            return;
        }
        echo_ = fork();
        if (echo_ == 0) {
            dup2(to_echo[0], STDIN_FILENO);
            dup2(from_echo[1], STDOUT_FILENO);
            const std::string bytes = std::to_string(echo_bytes);
            execl("/proc/self/exe", shape.program, "--raw-echo", dir.c_str(), bytes.c_str(),
                  nullptr);
            _exit(127);
        }
        close(to_echo[0]);
        close(from_echo[1]);
        FILE* to = fdopen(to_echo[1], "w");
        FILE* from = fdopen(from_echo[0], "r");
        const RawQp mine = RawQpOf(asker_);
        if (echo_ > 0 && to != nullptr && from != nullptr &&
            std::fread(&echo_qp_, sizeof(echo_qp_), 1, from) == 1) {
            asker_.ConnectTo(echo_qp_.qpn, echo_qp_.gid);
            ok_ = std::fwrite(&mine, sizeof(mine), 1, to) == 1 && std::fflush(to) == 0 &&
                  std::fgetc(from) == 'r';
        }
        CloseStream(to, to_echo[1]);
        CloseStream(from, from_echo[0]);
    }
    ~RemoteRawPair() {
        if (echo_ > 0) {
            kill(echo_, SIGKILL);
            waitpid(echo_, nullptr, 0);
        }
    }
    RemoteRawPair(const RemoteRawPair&) = delete;
    RemoteRawPair& operator=(const RemoteRawPair&) = delete;

    bool ok() const { return ok_; }
    void PingPong(uint32_t bytes) {
        asker_.Post(IBV_WR_SEND, bytes);
        asker_.AwaitReceive(nullptr);
    }
    // One signalled READ of `bytes` (at most kBuffer) of the echo's buffer, waited for.
    void Read(uint32_t bytes) {
        asker_.Post(IBV_WR_RDMA_READ, bytes, echo_qp_.addr, echo_qp_.rkey);
        asker_.AwaitSend();
    }

  private:
    static void CloseStream(FILE* stream, int fd) {
        if (stream != nullptr) {
            std::fclose(stream);
        } else {
            close(fd);
        }
    }

    softverbs::bench::Endpoint asker_;
    RawQp echo_qp_{};
    pid_t echo_ = -1;
    bool ok_ = false;
};

// Starts `self --serve <dir>` and waits for its ready line: its pid, or -1.
inline pid_t StartServerProcess(const Shape& shape, const std::string& dir) {
    int out[2];
    if (pipe(out) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl("/proc/self/exe", shape.program, "--serve", dir.c_str(), nullptr);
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

// What a benchmark's client gets: its node, the connection, the provider's table and the
// fabric directory (for a RemoteRawPair).
struct ClientSide {
    Node& node;
    unsigned long conn;
    const VerbsOps& ops;
    std::string dir;
};

// The client process: makes the fabric (rv0 and rv1 for the transport, b0 and b1 for the
// provider's own reference), starts the server, connects to it and runs `client`. Its result,
// or 1 when the set-up failed.
inline int RunClient(const Shape& shape, const std::function<int(const ClientSide&)>& client) {
    std::string pattern = std::string("/tmp/") + shape.program + ".XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr ||
        softverbs::CreateFabric(dir.data(), {{"rv0", "198.18.0.1", softverbs::DeviceLimits{}},
                                             {"rv1", "198.18.0.2", softverbs::DeviceLimits{}},
                                             {"b0", "10.11.0.1", softverbs::DeviceLimits{}},
                                             {"b1", "10.11.0.2", softverbs::DeviceLimits{}}}) !=
            0) {
        std::fprintf(stderr, "cannot make the fabric in %s\n", dir.data());
        return 1;
    }
    const VerbsOps* ops = softverbs::Open(dir.data());
    const pid_t server = StartServerProcess(shape, dir.data());
    int status = 1;
    if (ops != nullptr && server > 0) {
        qx_verbs_override(ops);
        Node node(kClientIp, QX_SERVICE_CLIENT, shape);
        EntityAddrT addr = ServerAddress(shape);
        ConnOptions options{QX_CONN_SHARED, QX_TRANSPORT_RDMA_RC};
        const unsigned long conn =
            node.ok() ? OpenConnection(&addr, &options, &OnStatus, nullptr) : 0;
        while (conn != 0 && g_conn_status != QX_CONN_UP) {
            node.Poll();
        }
        if (conn != 0) {
            status = client(ClientSide{node, conn, *ops, dir.data()});
            CloseConnection(conn);
        }
    }
    if (server > 0) {
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir.data(), ignored);
    return status;
}

// Runs each of `runs` `batches` times, starting each round with the next one, so that the
// machine's drift falls on all alike.
inline void AlternateBatches(int batches, const std::vector<std::function<void()>>& runs) {
    for (int batch = 0; batch < batches; ++batch) {
        for (size_t i = 0; i < runs.size(); ++i) {
            runs[(static_cast<size_t>(batch) + i) % runs.size()]();
        }
    }
}

// main() of a benchmark: the server with --serve <dir>, a raw echo with --raw-echo <dir>
// <bytes>, else the client.
inline int Main(int argc, char** argv, const Shape& shape,
                const std::function<void(Node&)>& serve_pass,
                const std::function<int(const ClientSide&)>& client) {
    // Only warnings and errors: the info lines of connecting would mix with the table.
    SetNetLogLevels(QX_LOG_WARNING);
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
        return Serve(argv[2], shape, serve_pass);
    }
    if (argc == 4 && std::strcmp(argv[1], "--raw-echo") == 0) {
        return RawEcho(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s (run it in scripts/sandbox.sh)\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    return RunClient(shape, client);
}

}  // namespace zumet::vorn::network::rdma_bench
