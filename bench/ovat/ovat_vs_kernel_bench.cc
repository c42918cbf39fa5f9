// vorn_cc's chunk I/O over the user-space TCP stack beside the same over kernel TCP, in one run:
//   BM_Tool/road:<0 kernel TCP, 1 ovat>/kind:<0 bench_write, 1 bench_read>/size:<bytes>
// vorn_cc with one I/O thread on one CPU runs the mode against vorn_testcluster (3-replica
// pools, chunk servers serving the own protocol over kernel TCP at 198.18.2.1) in namespace B of
// the ovat veth pair (ovat_veth.h); on the ovat road its I/O thread owns the stack on "ovta"
// (198.18.2.2, net_af_packet), on the kernel road its own-protocol connections leave from the
// same address through the kernel. kSamples per-second lines of the measured phase are averaged:
// for bench_write the lines after the first two (start-up, first chunks) and before the worker's
// summary (it has enough chunks to outlast the samples; the chunk servers drop the oldest sealed
// shards beyond their memory budget), for bench_read the lines after the first one of its read
// phase (which holds the end of the fill). A run whose phase ends before kSamples lines counts as
// failed, never as zeros.
// Counters: ops_per_s, MB_per_s (payload); on the ovat road ovat_vs_kernel, its ops/s over the
// kernel road's of the same kind and size, measured earlier in this run (equal to the MB/s
// ratio).
//
// Runs in the sandbox (scripts/sandbox.sh: private /etc/vorn, /tmp and /dev/hugepages) with
// hugepages for DPDK's environment:
//   scripts/hugepages.sh reserve --gather build/tests/hugepages/vorn_hugepage_gather 1536
//       build/bench/ovat/bench_ovat_vs_kernel   (one command line)
// CPUs as cluster_process.h says; vorn_cc runs on the client's first CPU.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "network/transport/ovat_veth.h"
#include "tool/cluster_process.h"

namespace zumet::vorn::bench {
namespace {

using network::testing::OvatVeth;

constexpr int kKernelRoad = 0;
constexpr int kSkippedWriteSeconds = 2;
constexpr int kSkippedReadSeconds = 1;
constexpr int kSamples = 8;
// Pools: bench_write appends to pool 2, whose 64 MiB chunks make its run of kWriteChunks (the
// most one allocation may ask for) 32 GiB, more than the skipped and sampled seconds take even
// at 1 GB/s of 1 MiB appends; bench_read fills kReadChunks chunks of pool 1 (4 MiB), which the
// chunk servers' memory budget holds whole.
constexpr int kWritePool = 2;
constexpr int kReadPool = 1;
constexpr int64_t kWriteChunks = 512;
constexpr int64_t kReadChunks = 16;
// The line that begins bench_read's read phase, and the worker's summary line.
constexpr char kReadPhase[] = "begin read data from chunk";
constexpr char kWorkerSummary[] = "SendAppendReqLat=";
constexpr char kConfDir[] = "/etc/vorn";

constexpr char kCluster[] = R"(
wwn vorn-ovat-bench
chunk_server_memory 512M
master 198.18.2.1:0 leader
server cs0 198.18.2.1:0 data=198.18.2.1:9480
server cs1 198.18.2.1:0 data=198.18.2.1:9481
server cs2 198.18.2.1:0 data=198.18.2.1:9482
disk 1 cs0
disk 2 cs1
disk 3 cs2
pool 1 replicated 3 pgs=8 name=rep3 chunk_size=4M
pool 2 replicated 3 pgs=8 name=rep3large chunk_size=64M
)";

// `text` with the line that starts with `key` replaced by `line` (appended when none does).
std::string WithLine(const std::string& text, const std::string& key, const std::string& line) {
    std::stringstream in(text);
    std::string out;
    bool replaced = false;
    for (std::string current; std::getline(in, current);) {
        if (!replaced && current.rfind(key, 0) == 0) {
            current = line;
            replaced = true;
        }
        out += current + "\n";
    }
    return replaced ? out : out + line + "\n";
}

// The pair, the cluster in its namespace B, and the two client configurations, made once.
class Setup {
  public:
    static Setup& Get() {
        static Setup setup;
        return setup;
    }
    const std::string& error() const { return error_; }
    int cpu() const { return cpu_; }
    // Puts the road's configuration on /etc/vorn/vorn.conf.
    void UseRoad(int road) const {
        std::ofstream(std::string(kConfDir) + "/vorn.conf")
            << (road == kKernelRoad ? kernel_ : ovat_);
    }

  private:
    Setup() {
        if (!veth_.skip.empty()) {
            error_ = veth_.skip;
            return;
        }
        cpu_ = SideCpus(0).front();
        // The cluster process starts from namespace B and stays there.
        veth_.InPeerNamespace(
            [this] { cluster_ = ClusterProcess::Start(kCluster, kConfDir, &error_); });
        if (cluster_ == nullptr) {
            error_ = "cluster: " + error_;
            return;
        }
        std::ifstream file(std::string(kConfDir) + "/vorn.conf");
        std::stringstream written;
        written << file.rdbuf();
        kernel_ =
            WithLine(written.str(), "data_network_addr",
                     std::string("data_network_addr = ") + network::testing::kOvatStackAddress);
        ovat_ = WithLine(kernel_, "cc_data_network_type", "cc_data_network_type = ovat-dpdk");
        ovat_ =
            WithLine(ovat_, "cc_channel_transport_type", "cc_channel_transport_type = ovat-dpdk");
        ovat_ += "dpdk_init_flag = 1\ncpu = [" + std::to_string(cpu_) + "]\n";
        const std::string stack_dir = std::string(kConfDir) + "/ovat";
        std::filesystem::create_directories(stack_dir);
        network::testing::WriteOvatStackConf(stack_dir, "/tmp/vorn_ovat_bench.sock");
    }

    OvatVeth veth_;
    std::unique_ptr<ClusterProcess> cluster_;
    std::string kernel_;
    std::string ovat_;
    int cpu_ = 0;
    std::string error_;
};

// Runs vorn_cc with `args` on `cpu` until it printed kSamples per-second lines of its measured
// phase (`reads`: bench_read's read phase, else bench_write's appends), then interrupts it: the
// mean of the sampled lines' operations per second, or -1 when the phase ended early or the run
// took longer than 2 minutes.
double RunTool(int cpu, bool reads, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) {
        return -1;
    }
    std::vector<std::string> words = {VORN_CC_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const cpu_set_t cpus = CpuSet({cpu});
    const pid_t pid = fork();
    if (pid == 0) {
        sched_setaffinity(0, sizeof(cpus), &cpus);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string pending;
    std::vector<double> samples;
    // Per-second lines of the measured phase so far; a write run is in it from the start.
    int lines = 0;
    bool in_phase = !reads;
    bool phase_over = false;
    const int skipped = reads ? kSkippedReadSeconds : kSkippedWriteSeconds;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool ended = false;
    while (!phase_over && samples.size() < kSamples &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd readable{out[0], POLLIN, 0};
        if (poll(&readable, 1, 1000) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0) {
            ended = true;
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; !phase_over && (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind(kReadPhase, 0) == 0) {
                in_phase = true;
            } else if (line.rfind(kWorkerSummary, 0) == 0) {
                phase_over = true;  // the worker ended: later lines count nothing
            } else if (in_phase && line.rfind("iops: ", 0) == 0 && ++lines > skipped &&
                       samples.size() < kSamples) {
                samples.push_back(std::atof(line.c_str() + 6));
            }
        }
    }
    // The tool ends its run at SIGINT; one that has not closed its output a minute later is
    // killed, so that no run waits on it for good.
    kill(pid, ended ? SIGKILL : SIGINT);
    const auto end_deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (bool killed = ended;;) {
        pollfd readable{out[0], POLLIN, 0};
        char drain[4096];
        if (poll(&readable, 1, 1000) > 0 && read(out[0], drain, sizeof(drain)) <= 0) {
            break;
        }
        if (!killed && std::chrono::steady_clock::now() > end_deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    close(out[0]);
    waitpid(pid, nullptr, 0);
    if (samples.size() < kSamples) {
        return -1;
    }
    double sum = 0;
    for (double sample : samples) {
        sum += sample;
    }
    return sum / static_cast<double>(samples.size());
}

// Operations per second of the kernel road, by (kind, size).
std::map<std::pair<int64_t, int64_t>, double>& KernelOpsPerSecond() {
    static std::map<std::pair<int64_t, int64_t>, double> measured;
    return measured;
}

void BM_Tool(benchmark::State& state) {
    const Setup& setup = Setup::Get();
    if (!setup.error().empty()) {
        state.SkipWithError(setup.error().c_str());
        return;
    }
    const int road = static_cast<int>(state.range(0));
    const int64_t kind = state.range(1);
    const int64_t size = state.range(2);
    setup.UseRoad(road);
    double ops = -1;
    for (auto _ : state) {
        ops = RunTool(setup.cpu(), kind == 1,
                      {kind == 0 ? "--type=bench_write" : "--type=bench_read",
                       "--pool_id=" + std::to_string(kind == 0 ? kWritePool : kReadPool),
                       "--thread_num=1", "--length=" + std::to_string(size),
                       "--chunk_num=" + std::to_string(kind == 0 ? kWriteChunks : kReadChunks)});
    }
    if (ops < 0) {
        state.SkipWithError("the measured phase ended early or printed too few per-second lines");
        return;
    }
    state.counters["ops_per_s"] = ops;
    state.counters["MB_per_s"] = ops * static_cast<double>(size) / 1e6;
    if (road == kKernelRoad) {
        KernelOpsPerSecond()[{kind, size}] = ops;
    } else if (const auto it = KernelOpsPerSecond().find({kind, size});
               it != KernelOpsPerSecond().end() && it->second > 0) {
        state.counters["ovat_vs_kernel"] = ops / it->second;
    }
}

// Each kernel case runs before its ovat case.
BENCHMARK(BM_Tool)
    ->ArgNames({"road", "kind", "size"})
    ->ArgsProduct({{0, 1}, {0, 1}, {4096, 1 << 20}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zumet::vorn::bench
