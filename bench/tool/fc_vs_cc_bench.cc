// What the file system costs a copy, in one run against one loopback cluster: the programs
// themselves, started as an operator starts them, against vorn_testcluster running the seed
// description (tests/cluster/merix.cluster) in a process of its own.
//   BM_CopyInAndOut: a 256 MiB file copied into merix and back out with vorn_fc
//                    (--type=PutFile, --type=DumpFile), and the same bytes put into and read
//                    back from the file system's data pool (pool 1, 3 replicas) with vorn_cc
//                    (--type=put, --type=get, 1 MiB requests); the two tools alternate per step.
//                    Counters: fc_in_MB_per_s, fc_out_MB_per_s, cc_in_MB_per_s, cc_out_MB_per_s
//                    (bytes over the wall time of the whole program run), in_ratio and
//                    out_ratio (vorn_fc over vorn_cc).
//   BM_OneRun:       the wall time of one vorn_fc --type=GetFileStat run beside one vorn_cc
//                    --type=query run of a chunk of the same pool: fc_ms, cc_ms, ratio.
// Both run 3 repetitions; read the medians. The programs read the configuration the cluster
// writes on /etc/vorn, so the benchmark runs inside the sandbox:
//   scripts/sandbox.sh build/bench/tool/bench_fc_vs_cc
// CPUs as cluster_process.h says: the programs on the client's half.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tool/cluster_process.h"

namespace zumet::vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kFileBytes = 256ULL << 20;
constexpr char kConfDir[] = "/etc/vorn";

struct ProgramRun {
    int status = -1;
    double seconds = 0;
    std::string out;
};

// Runs `program` with `args` to its end, its output into a file of `dir`; the wall time spans
// fork to reaped exit.
ProgramRun RunProgram(const std::string& dir, const char* program,
                      const std::vector<std::string>& args) {
    const std::string out_path = dir + "/run.out";
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ProgramRun run;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execv(program, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(out);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream file(out_path);
    std::stringstream text;
    text << file.rdbuf();
    run.out = text.str();
    return run;
}

// What follows `key` on its line in `text`, or "".
std::string ValueAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const size_t end = text.find('\n', at);
    return text.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
}

std::string ReadDescription() {
    std::ifstream file(VORN_MERIX_CLUSTER);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

ClusterProcess* SharedCluster(std::string* error) {
    static std::unique_ptr<ClusterProcess> cluster =
        ClusterProcess::Start(ReadDescription(), kConfDir, error);
    return cluster.get();
}

// A private scratch directory for one benchmark.
class Scratch {
  public:
    Scratch() {
        char pattern[] = "/tmp/vorn_fc_bench_XXXXXX";
        dir_ = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    const std::string& dir() const { return dir_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

bool SameBytes(const std::string& a, const std::string& b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    return std::equal(std::istreambuf_iterator<char>(left), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(right), std::istreambuf_iterator<char>());
}

void BM_CopyInAndOut(benchmark::State& state) {
    PinClient();
    std::string error;
    if (SharedCluster(&error) == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    const Scratch scratch;
    const std::string in = scratch.Path("file.in");
    {
        std::mt19937_64 random(7);
        std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
        std::ofstream file(in, std::ios::binary);
        for (uint64_t done = 0; done < kFileBytes; done += 1 << 20) {
            for (uint64_t& word : block) {
                word = random();
            }
            file.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
    }
    static int round = 0;
    for (auto _ : state) {
        const std::string merix_path = "/usr/bench" + std::to_string(round++);
        const std::string fc_out = scratch.Path("fc.out");
        const std::string cc_out = scratch.Path("cc.out");
        std::filesystem::remove(fc_out);
        std::filesystem::remove(cc_out);
        const ProgramRun fc_in =
            RunProgram(scratch.dir(), VORN_FC_PROGRAM,
                       {"--type=PutFile", "--file_path=" + merix_path, "--infile=" + in});
        const ProgramRun cc_in =
            RunProgram(scratch.dir(), VORN_CC_PROGRAM,
                       {"--type=put", "--pool_id=1", "--length=1048576", "--infile=" + in});
        const std::string chunks = ValueAfter(cc_in.out, "chunk_list: ");
        const ProgramRun fc_back =
            RunProgram(scratch.dir(), VORN_FC_PROGRAM,
                       {"--type=DumpFile", "--file_path=" + merix_path, "--outfile=" + fc_out});
        const ProgramRun cc_back = RunProgram(scratch.dir(), VORN_CC_PROGRAM,
                                              {"--type=get", "--pool_id=1", "--length=1048576",
                                               "--chunklist=" + chunks, "--outfile=" + cc_out});
        // The chunk client's copy is not kept: only the file system's stays in memory.
        RunProgram(scratch.dir(), VORN_CC_PROGRAM,
                   {"--type=batch_delete", "--pool_id=1", "--chunklist=" + chunks});
        if (fc_in.status != 0 || cc_in.status != 0 || fc_back.status != 0 || cc_back.status != 0 ||
            chunks.empty()) {
            state.SkipWithError(
                ("a copy failed: " + fc_in.out + cc_in.out + fc_back.out + cc_back.out).c_str());
            return;
        }
        if (!SameBytes(in, fc_out) || !SameBytes(in, cc_out)) {
            state.SkipWithError("a copy came back different");
            return;
        }
        const double megabytes = static_cast<double>(kFileBytes) / 1e6;
        state.SetIterationTime(fc_in.seconds + fc_back.seconds);
        state.counters["fc_in_MB_per_s"] = megabytes / fc_in.seconds;
        state.counters["fc_out_MB_per_s"] = megabytes / fc_back.seconds;
        state.counters["cc_in_MB_per_s"] = megabytes / cc_in.seconds;
        state.counters["cc_out_MB_per_s"] = megabytes / cc_back.seconds;
        state.counters["in_ratio"] = cc_in.seconds / fc_in.seconds;
        state.counters["out_ratio"] = cc_back.seconds / fc_back.seconds;
    }
}

void BM_OneRun(benchmark::State& state) {
    PinClient();
    std::string error;
    if (SharedCluster(&error) == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    const Scratch scratch;
    const ProgramRun alloc = RunProgram(scratch.dir(), VORN_CC_PROGRAM,
                                        {"--type=write", "--pool_id=1", "--length=4096"});
    const std::string chunk = ValueAfter(alloc.out, "chunk_id=");
    if (alloc.status != 0 || chunk.empty()) {
        state.SkipWithError(("no chunk to query: " + alloc.out).c_str());
        return;
    }
    const std::string chunk_id = chunk.substr(0, chunk.find_first_not_of("0123456789"));
    for (auto _ : state) {
        const ProgramRun fc = RunProgram(scratch.dir(), VORN_FC_PROGRAM, {"--type=GetFileStat"});
        const ProgramRun cc = RunProgram(scratch.dir(), VORN_CC_PROGRAM,
                                         {"--type=query", "--pool_id=1", "--chunk_id=" + chunk_id});
        if (fc.status != 0 || cc.status != 0) {
            state.SkipWithError(("a run failed: " + fc.out + cc.out).c_str());
            return;
        }
        state.SetIterationTime(fc.seconds);
        state.counters["fc_ms"] = fc.seconds * 1e3;
        state.counters["cc_ms"] = cc.seconds * 1e3;
        state.counters["ratio"] = fc.seconds / cc.seconds;
    }
}

BENCHMARK(BM_CopyInAndOut)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneRun)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zumet::vorn::bench
