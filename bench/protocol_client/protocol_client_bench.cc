// 4 KiB chunk reads against one cluster process, side by side in one run: the own protocol
// through a ProtocolClient (one I/O thread, 198.18.0.1 -> the endpoint on 198.18.0.2) and
// DealChunkIORequest over RPC (127.0.0.1) to the same fake chunk server, which reads the same
// bytes from the same store on both roads:
//   depth 1   one read at a time: calls per second, p50 and p99 round trip in microseconds, and
//             own p50 / RPC p50 (target: at most 1);
//   depth 32  32 reads in flight: calls per second and own / RPC calls per second (target: at
//             least 1.5).
// Own-road lines also count the resends of sends the transport refused for now (a full channel
// queue, say), each of which holds its request for a back-off of milliseconds.
// --crc=off|sample|full sets the checksums of both ends of the own protocol (off: neither head
// nor data checksum; sample or full: both, with that data method); RPC has none. The cluster is
// this program run again (fork and exec) with --serve, a TestCluster of its own process, since
// one process holds one transport context. Run it inside scripts/sandbox.sh; it prints one line
// per figure. Not run by ctest.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/description_parser.h"
#include "cluster/test_cluster.h"
#include "common/buffer/ioslice.h"
#include "network/global_init.h"
#include "network/protocol/dispatcher.h"
#include "network/protocol/protocol_client.h"
#include "network/thread_init.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "store/chunk_server.pb.h"
#include "store/common/chunk_io_message.h"
#include "vorn_log.h"

namespace zumet::vorn::network {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDescription[] = R"(
master 127.0.0.1:9240 leader
server cs0 127.0.0.1:9330 data=198.18.0.2:9430
server cs1 127.0.0.1:9331 data=198.18.0.2:9431
disk 1 cs0
disk 2 cs1
pool 1 replicated 2 pgs=1 chunk_size=1M disks=1,2
)";
constexpr char kRpcAddress[] = "127.0.0.1:9330";
constexpr char kDataAddress[] = "198.18.0.2:9430";
constexpr uint64_t kChunk = (uint64_t{1} << 56) | 1;
constexpr uint32_t kVdisk = 1;
constexpr uint32_t kReadBytes = 4096;
constexpr uint16_t kWorker = 0;
constexpr double kSeconds = 3.0;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

struct Figures {
    double calls_per_s = 0;
    double p50_us = 0;
    double p99_us = 0;
    uint64_t resends = 0;  // own road: sends the transport refused for now and the client resent
};

Figures Summarise(double seconds, std::vector<int64_t>* latencies_ns) {
    Figures figures;
    figures.calls_per_s = static_cast<double>(latencies_ns->size()) / seconds;
    auto at = [&](double ratio) {
        auto it = latencies_ns->begin() +
                  static_cast<ptrdiff_t>(ratio * static_cast<double>(latencies_ns->size() - 1));
        std::nth_element(latencies_ns->begin(), it, latencies_ns->end());
        return static_cast<double>(*it) / 1000.0;
    };
    if (!latencies_ns->empty()) {
        figures.p50_us = at(0.5);
        figures.p99_us = at(0.99);
    }
    return figures;
}

void Print(const char* road, int depth, const Figures& f) {
    std::printf("%-4s depth %2d: %9.0f calls/s  p50 %7.1f us  p99 %7.1f us", road, depth,
                f.calls_per_s, f.p50_us, f.p99_us);
    if (std::strcmp(road, "own") == 0) {
        std::printf("  resends %llu", static_cast<unsigned long long>(f.resends));
    }
    std::printf("\n");
}

// ---- the cluster process ----

int Serve(const std::string& crc) {
    testcluster::ClusterDescription description;
    std::string error;
    if (!testcluster::ParseClusterDescription(kDescription, &description, &error)) {
        std::fprintf(stderr, "description: %s\n", error.c_str());
        return 1;
    }
    testcluster::OwnProtocolSettings settings;
    settings.enable_head_crc = crc != "off";
    settings.enable_data_crc = crc != "off";
    settings.data_crc_method = crc == "full" ? "full" : "sample";
    // As a long-running chunk server has it: every page of the region touched before the first
    // request, not on the measured path.
    settings.warm_transport_region = true;
    auto cluster = testcluster::TestCluster::Start(description, &error, settings);
    if (cluster == nullptr) {
        std::fprintf(stderr, "cluster: %s\n", error.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

// Starts `self --serve --crc=<crc>` with pipes on its standard input and output and waits for
// its ready line (its output is not read afterwards): the child's pid, or -1. Closing *to_child
// stops it.
pid_t StartCluster(const std::string& crc, int* to_child) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[1]);
        close(out[0]);
        const std::string crc_arg = "--crc=" + crc;
        execl("/proc/self/exe", "bench_protocol_client", "--serve", crc_arg.c_str(), nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    *to_child = in[1];
    // Its log lines come first on the same output.
    std::string line;
    char c = 0;
    while (line != "ready" && read(out[0], &c, 1) == 1) {
        line = c == '\n' ? std::string() : line + c;
        if (line == "ready") {
            break;
        }
    }
    close(out[0]);
    return line == "ready" ? pid : -1;
}

// ---- the RPC road ----

class RpcRoad {
  public:
    int Init() {
        rpc::ChannelOptions options;
        options.timeout_ms = 5000;
        options.max_retry = 0;
        if (channel_.Init(kRpcAddress, &options) != 0) {
            return -1;
        }
        stub_ = std::make_unique<::store::ChunkServerService_Stub>(&channel_);
        return 0;
    }

    // Appends the chunk's bytes once: 0 when the server took them.
    int Write(const std::string& data) {
        ::store::ChunkIORequest request;
        request.set_chunk_id(kChunk);
        request.set_type(::store::WRITE);
        request.set_disk_id(kVdisk);
        request.set_offset(0);
        request.set_data_length(static_cast<uint32_t>(data.size()));
        request.set_shard_ver(1);
        request.set_is_client(true);
        request.mutable_lc()->set_chunk_size(static_cast<uint32_t>(data.size()));
        request.mutable_lc()->set_shard_idx(testcluster::kNoShardIndex);
        ::store::ChunkIOResponse response;
        rpc::Controller cntl;
        cntl.request_attachment().append(data);
        stub_->DealChunkIORequest(&cntl, &request, &response, nullptr);
        return cntl.Failed() ? cntl.ErrorCode() : response.r();
    }

    Figures Run(int depth) {
        state_.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(kSeconds));
        state_.latencies_ns.clear();
        state_.failures = 0;
        state_.outstanding = depth;
        const auto start = Clock::now();
        std::vector<Call> calls(static_cast<size_t>(depth));
        for (Call& call : calls) {
            call.road = this;
            Issue(&call);
        }
        while (state_.outstanding.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double seconds = Seconds(start);
        if (state_.failures != 0) {
            std::fprintf(stderr, "rpc: %d calls failed\n", state_.failures.load());
        }
        std::lock_guard<std::mutex> lock(state_.mutex);
        return Summarise(seconds, &state_.latencies_ns);
    }

  private:
    struct Call {
        RpcRoad* road = nullptr;
        ::store::ChunkIORequest request;
        ::store::ChunkIOResponse response;
        std::unique_ptr<rpc::Controller> cntl;
        Clock::time_point start;
    };
    struct State {
        Clock::time_point deadline;
        std::mutex mutex;
        std::vector<int64_t> latencies_ns;
        std::atomic<int> failures{0};
        std::atomic<int> outstanding{0};
    };

    void Issue(Call* call) {
        call->request.Clear();
        call->request.set_chunk_id(kChunk);
        call->request.set_type(::store::READ);
        call->request.set_disk_id(kVdisk);
        call->request.set_offset(0);
        call->request.set_data_length(kReadBytes);
        call->request.set_shard_ver(1);
        call->request.set_is_client(true);
        call->request.mutable_lc()->set_shard_idx(testcluster::kNoShardIndex);
        call->response.Clear();
        call->cntl = std::make_unique<rpc::Controller>();
        call->start = Clock::now();
        stub_->DealChunkIORequest(call->cntl.get(), &call->request, &call->response,
                                  rpc::NewCallback(&RpcRoad::Done, call));
    }
    static void Done(Call* call) {
        RpcRoad* road = call->road;
        const auto now = Clock::now();
        if (call->cntl->Failed() || call->response.r() != 0 ||
            call->cntl->response_attachment().size() != kReadBytes) {
            road->state_.failures += 1;
        } else {
            std::lock_guard<std::mutex> lock(road->state_.mutex);
            road->state_.latencies_ns.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - call->start).count());
        }
        if (now < road->state_.deadline) {
            road->Issue(call);
        } else {
            road->state_.outstanding -= 1;
        }
    }

    rpc::Channel channel_;
    std::unique_ptr<::store::ChunkServerService_Stub> stub_;
    State state_;
};

// ---- the own road ----

// One read in flight: its start and whether its outcome came.
struct Slot {
    Clock::time_point start;
    bool done = true;
    int err = 0;
    size_t bytes = 0;
};

class SlotDispatcher : public Dispatcher {
  public:
    bool MsgCanDispatch(int type) override { return type == kChunkIOReply; }
    void MsgDispatch(Controller* cntl, const iovec*, void* ctx) override {
        auto* slot = static_cast<Slot*>(ctx);
        slot->done = true;
        slot->err = cntl->error_code;
        slot->bytes = cntl->ResponseAttachment().size();
    }
};

class OwnRoad {
  public:
    int Init(const std::string& crc) {
        InitNetOption option;
        option.data_network_addr = "198.18.0.1";
        option.data_network_type = "kernel-tcp";
        option.max_io_worker_num = 1;
        option.enable_head_crc = crc != "off";
        option.enable_data_crc = crc != "off";
        option.data_crc_method = crc == "full" ? "full" : "sample";
        option.io_conn_timeout_s = 5;
        option.domains = {{QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, 0, 256}};
        option.tcp_mem = 64u << 20;
        if (const int code = GlobalInit(option).Code(); code != 0) {
            return code;
        }
        if (const int code = ThreadLocalInit({kWorker, {QX_SERVICE_CLIENT}}).Code(); code != 0) {
            return code;
        }
        DispatcherQueue::GetDispatcherQueue().AddDispatch(new SlotDispatcher());
        client_ = std::make_unique<ProtocolClient>(kWorker);
        IoChannelOption channel{"DEDICATED", "kernel-tcp", ""};
        if (const int code = client_->Open(kDataAddress, channel).Code(); code != 0) {
            return code;
        }
        // Until the connection is up the transport refuses sends; the client resends them.
        Slot probe;
        return Read(&probe) == 0 && Wait(&probe) && probe.err == 0 ? 0 : -1;
    }
    void Clear() {
        client_.reset();
        DispatcherQueue::GetDispatcherQueue().Clear();
        ThreadLocalClear();
        GlobalClear();
    }

    Figures Run(int depth) {
        std::vector<Slot> slots(static_cast<size_t>(depth));
        std::vector<int64_t> latencies_ns;
        latencies_ns.reserve(1 << 20);
        int failures = 0;
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(kSeconds));
        const uint64_t resends_before = client_->counters().send_retry;
        bool issuing = true;
        size_t busy = 0;
        while (issuing || busy > 0) {
            busy = 0;
            for (Slot& slot : slots) {
                if (!slot.done) {
                    busy += 1;
                    continue;
                }
                if (slot.start != Clock::time_point{}) {
                    if (slot.err != 0 || slot.bytes != kReadBytes) {
                        failures += 1;
                    } else {
                        latencies_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   Clock::now() - slot.start)
                                                   .count());
                    }
                    slot.start = Clock::time_point{};
                }
                if (issuing && Read(&slot) == 0) {
                    busy += 1;
                }
            }
            issuing = Clock::now() < deadline;
            PollCompletion(kWorker, QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, 64);
        }
        if (failures != 0) {
            std::fprintf(stderr, "own: %d reads failed\n", failures);
        }
        Figures figures = Summarise(Seconds(start), &latencies_ns);
        figures.resends = client_->counters().send_retry - resends_before;
        return figures;
    }

  private:
    int Read(Slot* slot) {
        ChunkIORequestBody body{};
        body.op = kChunkIOOpRead;
        body.chunk_id = kChunk;
        body.disk_id = kVdisk;
        body.data_length = kReadBytes;
        body.shard_idx = kNoShardIndex;
        body.shard_ver = 1;
        ChunkIORequestMsg msg;
        BuildChunkIORequest(body, 3, &msg);
        slot->done = false;
        slot->start = Clock::now();
        const int code =
            client_->Send(QX_CHANNEL_PRIORITY_NORMAL, 0, iovec{&msg, sizeof(msg)}, {}, slot).Code();
        if (code != 0) {
            slot->done = true;
            slot->err = code;
        }
        return code;
    }
    static bool Wait(Slot* slot) {
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!slot->done && Clock::now() < until) {
            PollCompletion(kWorker, QX_SERVICE_CLIENT, QX_CHANNEL_PRIORITY_NORMAL, 64);
        }
        return slot->done;
    }

    std::unique_ptr<ProtocolClient> client_;
};

int RunClient(const std::string& crc) {
    int to_cluster = -1;
    const pid_t cluster = StartCluster(crc, &to_cluster);
    if (cluster < 0) {
        std::fprintf(stderr, "the cluster process did not start\n");
        return 1;
    }
    int status = 1;
    RpcRoad rpc_road;
    OwnRoad own_road;
    if (rpc_road.Init() != 0 || rpc_road.Write(std::string(kReadBytes, 'v')) != 0) {
        std::fprintf(stderr, "rpc road: no chunk\n");
    } else if (const int code = own_road.Init(crc); code != 0) {
        std::fprintf(stderr, "own road: %d\n", code);
    } else {
        std::printf("4 KiB reads, checksums %s\n", crc.c_str());
        // Alternated, so that both roads meet the same load of a shared machine.
        const Figures own1 = own_road.Run(1);
        const Figures rpc1 = rpc_road.Run(1);
        const Figures own32 = own_road.Run(32);
        const Figures rpc32 = rpc_road.Run(32);
        Print("own", 1, own1);
        Print("rpc", 1, rpc1);
        Print("own", 32, own32);
        Print("rpc", 32, rpc32);
        std::printf("depth  1: own p50 / rpc p50          %.2f (target <= 1)\n",
                    own1.p50_us / rpc1.p50_us);
        std::printf("depth 32: own calls/s / rpc calls/s  %.2f (target >= 1.5)\n",
                    own32.calls_per_s / rpc32.calls_per_s);
        own_road.Clear();
        status = 0;
    }
    close(to_cluster);
    waitpid(cluster, nullptr, 0);
    return status;
}

}  // namespace
}  // namespace zumet::vorn::network

int main(int argc, char** argv) {
    std::string crc = "sample";
    bool serve = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--serve") {
            serve = true;
        } else if (arg.rfind("--crc=", 0) == 0) {
            crc = arg.substr(6);
        } else {
            std::fprintf(stderr, "usage: %s [--crc=off|sample|full]\n", argv[0]);
            return 2;
        }
    }
    if (crc != "off" && crc != "sample" && crc != "full") {
        std::fprintf(stderr, "--crc: off, sample or full\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // As a configured process runs: the data path's debug lines are not formatted.
    zumet::vorn::Logger::SetCoreSeverityLvl(zumet::vorn::severity_level::info);
    return serve ? zumet::vorn::network::Serve(crc) : zumet::vorn::network::RunClient(crc);
}
