// vorn_cc end to end: the program runs against an in-process loopback cluster with chunk I/O
// over RPC (the OwnProtocol group: over the own protocol; KillPeer: against vorn_testcluster in a
// process of its own, killed under the run; Ovat: over the user-space TCP stack), and every
// command's lines, files and exit status are checked. The CMake table runs
// each group of cases (the part of the test name before the first '_') as a ctest of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "cluster/remote_test_cluster.h"
#include "common/crc32c.h"
#include "network/transport/ovat_veth.h"
#include "network/transport/rdma/softverbs/softverbs.h"
#include "store/store_type.pb.h"
#include "tools/store_tools/iometa.h"
#include "tools/store_tools/tool_runner.h"

namespace zumet::vorn::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The disks of the three chunk servers cs0-cs2 and pools 1 (3 replicas) and 2 (4+2) with 4 MiB
// chunks, as every cluster of these tests has them after its own wwn, master and server lines.
constexpr char kDisksAndPools[] = R"(
disk 1,2,3 cs0
disk 4,5,6 cs1
disk 7,8,9 cs2
pool 1 replicated 3 pgs=4 name=rep3 chunk_size=4M
pool 2 ec 4+2 unit=4K pgs=4 name=ec42 chunk_size=4M disks=1,4,7,2,5,8,3,6,9
)";

// Pools 1 and 2 have 4 MiB chunks (benchmarks, long tests, write1); pools 3 and 4 have 64 KiB
// chunks, so that a file of a few chunks stays small.
const std::string kDescription = std::string(R"(
wwn vorn-cc-test
master 127.0.0.1:0 leader
server cs0 127.0.0.1:0
server cs1 127.0.0.1:0
server cs2 127.0.0.1:0)") + kDisksAndPools +
                                 R"(pool 3 replicated 3 pgs=4 name=rep3small chunk_size=64K
pool 4 ec 4+2 unit=4K pgs=4 name=ec42small chunk_size=64K disks=1,4,7,2,5,8,3,6,9
)";

constexpr uint32_t kSmallChunk = 64 * 1024;

// The exit status of a command result.
int Status(int ret) {
    return static_cast<uint8_t>(ret);
}

std::string Flag(const std::string& name, const std::string& value) {
    return "--" + name + "=" + value;
}
std::string Flag(const std::string& name, uint64_t value) {
    return Flag(name, std::to_string(value));
}

std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

std::string ClosingLine(int ret) {
    return "CC CMD Client is going to quit, ret = " + std::to_string(ret) + "\n";
}

// A worker mode's output holds two per-second lines at least, and one of them counted requests.
bool WorkerWasBusy(const ToolRun& run) {
    const std::vector<std::string> lines = run.LinesStartingWith("iops: ");
    return lines.size() >= 2 &&
           std::any_of(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.rfind("iops: 0,", 0) != 0; });
}

// A bench_write of two senders whose cluster was killed under it: each sender counts one failed
// append, and the tool's one closing line reports a failure, which is also its exit status.
void ExpectBothSendersFailedOnce(const ToolRun& run) {
    for (const char* worker : {"sender(0)", "sender(1)"}) {
        EXPECT_THAT(run.out, HasSubstr(std::string(worker) + ": bench errors=1\n"));
    }
    const std::vector<std::string> closing = run.LinesStartingWith("CC CMD Client");
    ASSERT_EQ(1u, closing.size()) << run.out.substr(0, 4000);
    const int ret = std::stoi(closing[0].substr(closing[0].find("= ") + 2));
    EXPECT_NE(0, ret);
    EXPECT_EQ(Status(ret), run.exit_code);
}

class VornCc : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        common::crc32_init();
        runner_ = new ToolRunner(VORN_CC_PROGRAM, kDescription);
    }
    static void TearDownTestSuite() {
        delete runner_;
        runner_ = nullptr;
    }

    static ToolRun Run(const std::vector<std::string>& args) { return runner_->Run(args); }
    static std::string Path(const std::string& name) { return runner_->work_dir() + "/" + name; }

    // Allocates a chunk and appends `length` bytes of 'd' to it with the write command.
    static uint64_t WriteChunk(uint32_t pool, uint32_t length) {
        const ToolRun run = Run({"--type=write", Flag("pool_id", pool), Flag("length", length)});
        EXPECT_EQ(0, run.exit_code) << run.out << run.err;
        return run.NumberAfter("chunk_id=");
    }

    // A text the output must hold, and how many times (one line per worker thread, say).
    // Implicit, so that a plain text in a braced list means "at least once".
    struct Wanted {
        Wanted(const char* text) : text(text) {}
        Wanted(std::string text, size_t times = 1) : text(std::move(text)), times(times) {}
        std::string text;
        size_t times = 1;
    };

    static size_t Occurrences(const std::string& out, const std::string& text) {
        size_t count = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    // How the wait for a worker run's busy phase ended.
    enum class BusyWait {
        kBusy,      // busy for long enough, with every wanted text
        kEnded,     // the tool ended by itself first (it could not start, say)
        kTimedOut,  // still running, not busy within the limit
    };

    // Waits until the run `pid` of `runner` has been busy for a while: at least `min_seconds`,
    // two per-second lines of which one counts requests, and every text of `wanted` in the output
    // as often as it asks. A run that ends by itself ends the wait at once.
    static BusyWait WaitUntilBusy(ToolRunner& runner, pid_t pid, std::chrono::seconds min_seconds,
                                  std::chrono::seconds limit, const std::vector<Wanted>& wanted) {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (runner.Ended(pid)) {
                return BusyWait::kEnded;
            }
            const auto waited = std::chrono::steady_clock::now() - start;
            if (waited > limit) {
                return BusyWait::kTimedOut;
            }
            if (waited < min_seconds) {
                continue;
            }
            ToolRun so_far;
            so_far.out = runner.OutputSoFar(pid);
            if (WorkerWasBusy(so_far) &&
                std::all_of(wanted.begin(), wanted.end(), [&](const Wanted& want) {
                    return Occurrences(so_far.out, want.text) >= want.times;
                })) {
                return BusyWait::kBusy;
            }
        }
    }

    // Runs a worker mode until it has been busy for a while (WaitUntilBusy), then interrupts it.
    // Machines under load take longer, so the wait is bounded only by a minute; past that the run
    // is interrupted anyway and the caller's checks fail. Chunk I/O over RPC (the own protocol:
    // RunWorkersUntilBusy on a cluster with data addresses, without --use_brpc).
    static ToolRun RunUntilBusy(std::vector<std::string> args, int min_seconds,
                                const std::vector<Wanted>& wanted = {}) {
        args.push_back("--use_brpc");
        return RunWorkersUntilBusy(*runner_, args, min_seconds, wanted);
    }
    static ToolRun RunWorkersUntilBusy(ToolRunner& runner, const std::vector<std::string>& args,
                                       int min_seconds, const std::vector<Wanted>& wanted,
                                       const std::string& conf_dir = "") {
        const pid_t pid = runner.Start(args, conf_dir);
        if (WaitUntilBusy(runner, pid, std::chrono::seconds(min_seconds), std::chrono::seconds(60),
                          wanted) != BusyWait::kEnded) {
            kill(pid, SIGINT);
        }
        return runner.Finish(pid, std::chrono::seconds(60));
    }

    static ToolRunner* runner_;
};

ToolRunner* VornCc::runner_ = nullptr;

// ---- Command line and start-up ----

TEST_F(VornCc, Usage_NoArgumentsOrHelpPrintTheToolsFlags) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--help"},
          std::vector<std::string>{"--type=query", "--help"}}) {
        const ToolRun run = Run(args);
        EXPECT_EQ(0, run.exit_code);
        EXPECT_THAT(run.out, HasSubstr("USAGE:\n" VORN_CC_PROGRAM " [OPTIONS]"));
        EXPECT_THAT(run.out, HasSubstr("-mock_down_shard_ids (mock down shard ids in EC)"));
        EXPECT_THAT(run.out, HasSubstr("-delete_chunk_threshold (when sealed chunk cnt is more "
                                       "than this value,"));
        // Only the tool's own flags: not those of the RPC runtime it links.
        EXPECT_THAT(run.out, Not(HasSubstr("-max_body_size")));
        EXPECT_THAT(run.out, Not(HasSubstr("CC CMD Client")));
    }
}

// Calls that the cluster's masters and servers have received so far.
uint64_t CallsReceived(testcluster::TestCluster& cluster) {
    uint64_t calls = 0;
    for (size_t master = 0; master < cluster.master_count(); ++master) {
        calls += cluster.master(master).faults().knobs().Received();
    }
    for (const char* server : {"cs0", "cs1", "cs2"}) {
        calls += cluster.chunk_server(server)->faults().knobs().Received();
    }
    return calls;
}

// The flag library's help and version flags print and exit with 0 before the cluster is touched:
// --helpshort as --help, --helpfull with the RPC runtime's flags too.
TEST_F(VornCc, Usage_HelpAndVersionFlagsPrintAndTouchNoCluster) {
    struct Case {
        std::vector<std::string> args;
        const char* printed;
        bool all_flags;
    };
    const Case cases[] = {
        {{"--helpshort"}, "-mock_down_shard_ids (mock down shard ids in EC)", false},
        {{"--type=put", "--pool_id=1", "--helpshort"}, "-delete_chunk_threshold", false},
        {{"--helpfull"}, "-mock_down_shard_ids (mock down shard ids in EC)", true},
        {{"--version"}, "vorn_cc version " VORN_VERSION "\n", false},
        {{"--type=alloc", "--pool_id=1", "--version"}, "vorn_cc version ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const uint64_t calls_before = CallsReceived(runner_->cluster());
        const ToolRun run = Run(c.args);
        EXPECT_EQ(0, run.exit_code) << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr(c.printed));
        if (c.all_flags) {
            EXPECT_THAT(run.out, HasSubstr("-max_body_size"));
        } else {
            EXPECT_THAT(run.out, Not(HasSubstr("-max_body_size")));
        }
        EXPECT_THAT(run.out, Not(HasSubstr("CC CMD Client")));
        EXPECT_EQ(calls_before, CallsReceived(runner_->cluster()));
    }
}

// An odd --io_depth stops the run before the cluster is touched, after the line that says
// whether the type (or a read flag) forces chunk I/O over RPC, with a refusal's status.
TEST_F(VornCc, Usage_OddIoDepthStopsBeforeAnythingRuns) {
    struct Case {
        std::vector<std::string> args;
        const char* output;
    };
    const Case cases[] = {
        {{"--type=query", "--io_depth=3"},
         "FLAGS_type=query, use_brpc=true\n io_depth is not an integer multiple of 2, "
         "io_depth=3\n"},
        {{"--type=bench_read", "--sparse_read", "--io_depth=5"},
         "FLAGS_type=bench_read, use_brpc=true\n io_depth is not an integer multiple of 2, "
         "io_depth=5\n"},
        {{"--type=long_test", "--batch_read", "--io_depth=1"},
         "FLAGS_type=long_test, use_brpc=true\n io_depth is not an integer multiple of 2, "
         "io_depth=1\n"},
        {{"--type=bench_read", "--io_depth=3"},
         " io_depth is not an integer multiple of 2, io_depth=3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const ToolRun run = Run(c.args);
        EXPECT_EQ(Status(-22), run.exit_code);
        EXPECT_EQ(c.output, run.out);
    }
}

TEST_F(VornCc, Usage_PoolThatDoesNotOpenIsReportedTwice) {
    const ToolRun run = Run({"--type=query", "--pool_id=99", "--chunk_id=1"});
    const std::vector<std::string> lines = run.LinesStartingWith("OpenPool failed, pool_id=99 ");
    ASSERT_EQ(2u, lines.size()) << run.out;
    EXPECT_EQ(lines[0], lines[1]);
    const int ret = static_cast<int>(std::stol(lines[0].substr(lines[0].find("RetCode=") + 8)));
    EXPECT_NE(0, ret);
    EXPECT_EQ(Status(ret), run.exit_code);
    EXPECT_THAT(run.out, HasSubstr(ClosingLine(ret)));
}

// ---- Refusals and failing peers ----

// A port on 127.0.0.1 where nothing listens (bound, then released).
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
    ::close(fd);
    return ntohs(address.sin_port);
}

// `text` with the first line that begins with `key` replaced by `replacement`; *line_number gets
// its number (1-based).
std::string ReplaceLine(const std::string& text, const std::string& key,
                        const std::string& replacement, int* line_number = nullptr) {
    std::stringstream in(text);
    std::string out;
    int number = 0;
    bool replaced = false;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!replaced && line.rfind(key, 0) == 0) {
            line = replacement;
            replaced = true;
            if (line_number != nullptr) {
                *line_number = number;
            }
        }
        out += line + "\n";
    }
    EXPECT_TRUE(replaced) << key << " not in:\n" << text;
    return out;
}

bool HasLineStartingWith(const std::string& text, const std::string& prefix) {
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Every refusal ends with a whole line and a non-zero status (what was refused before anything
// ran: -22, that is 234, and no closing line); every failing peer ends the run by itself, with
// its line and its code as the status. Worker modes included: a worker that cannot start ends
// the tool instead of reporting nothing for ever.
TEST_F(VornCc, Refusal_EveryCaseEndsWithItsLineAndAFailingStatus) {
    const std::string cluster_config = runner_->ClientConfigText();
    const std::string log_settings = runner_->LogSettingsText();

    int bad_line = 0;
    const std::string bad_value_conf = runner_->MakeConfDir(
        "conf_bad_value",
        ReplaceLine(cluster_config, "cc_fc_use_rdma", "cc_fc_use_rdma = maybe", &bad_line),
        log_settings);
    int bad_global_line = 0;
    const std::string bad_global_conf =
        runner_->MakeConfDir("conf_bad_global",
                             ReplaceLine(cluster_config, "cm_rpc_timeout_ms",
                                         "cm_rpc_timeout_ms = soon", &bad_global_line),
                             log_settings);
    const std::string unreachable_conf = runner_->MakeConfDir(
        "conf_unreachable",
        ReplaceLine(cluster_config, "cm_addr_list",
                    "cm_addr_list = 127.0.0.1:" + std::to_string(ClosedPort())),
        log_settings);

    // Log directories others could redirect, or that are no directory at all. These runs read
    // the log settings of their own /etc/vorn.
    const std::string own_log_settings =
        ReplaceLine(cluster_config, "log_config_file", "log_config_file = /etc/vorn/vorn_log.conf");
    const std::string log_file = Path("log_is_a_file");
    WriteWholeFile(log_file, "not a directory\n");
    const std::string log_file_conf =
        runner_->MakeConfDir("conf_log_file", own_log_settings,
                             ReplaceLine(log_settings, "FileDir=", "FileDir=\"" + log_file + "\""));
    const std::string link_target = Path("log_link_target");
    std::filesystem::create_directories(link_target);
    const std::string log_link = Path("log_link");
    std::filesystem::create_directory_symlink(link_target, log_link);
    const std::string log_link_conf =
        runner_->MakeConfDir("conf_log_link", own_log_settings,
                             ReplaceLine(log_settings, "FileDir=", "FileDir=\"" + log_link + "\""));

    const std::string small_file = Path("refusal_small");
    WriteWholeFile(small_file, "some bytes\n");
    const std::string empty_file = Path("refusal_empty");
    WriteWholeFile(empty_file, "");
    const std::string missing_file = Path("refusal_missing");
    const std::string kept = Path("refusal_kept");
    WriteWholeFile(kept, "older content\n");
    const std::string missing_chunk = std::to_string((1ULL << 56) | 123456789);
    const std::string length_line =
        "invalid --length=4294967295: a request takes 1 to 4194304 bytes (the chunk size of "
        "pool 1)";
    const std::string nothing_line = "invalid --length=0: a request takes 1 to 4194304 bytes";

    // How a run ends: refused before anything ran (no closing line), or through the closing
    // line with a known code or any failure.
    enum End { kRefused, kClosing, kClosingAnyFailure };
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string conf_dir;  // empty: the cluster's
        End end;
        int status;  // the exit status, but for kClosingAnyFailure
        bool on_stderr;
        std::string line;  // the start of a line in that stream
    };
    const std::vector<Case> cases = {
        {"unknown flag",
         {"--type=query", "--no_such_flag=1"},
         "",
         kRefused,
         1,
         true,
         "ERROR: unknown command line flag 'no_such_flag'"},
        {"unknown type",
         {"--type=bogus", "--pool_id=1"},
         "",
         kRefused,
         Status(-22),
         true,
         "invalid --type=bogus: the types are alloc/write/read/delete/seal/query/bench_write/"
         "bench_read/long_test/long_test_unalign/read_write_file/put/get/batch_delete"},
        {"odd io_depth",
         {"--type=bench_write", "--io_depth=3"},
         "",
         kRefused,
         Status(-22),
         false,
         " io_depth is not an integer multiple of 2, io_depth=3"},
        {"bad value in [chunkclient]",
         {"--type=query", "--pool_id=1", "--chunk_id=1"},
         bad_value_conf,
         kRefused,
         Status(-22),
         true,
         "configuration refused: /etc/vorn/vorn.conf:" + std::to_string(bad_line) +
             ": invalid value of cc_fc_use_rdma: maybe"},
        {"bad value in [global]",
         {"--type=bench_write", "--pool_id=1"},
         bad_global_conf,
         kRefused,
         Status(-22),
         true,
         "configuration refused: /etc/vorn/vorn.conf:" + std::to_string(bad_global_line) +
             ": invalid value of cm_rpc_timeout_ms: soon"},
        {"log directory is a regular file",
         {"--type=alloc", "--pool_id=1", "--chunk_num=1"},
         log_file_conf,
         kClosing,
         0,
         true,
         "vorn log: log directory " + log_file +
             " refused: not a directory; logging to standard error"},
        {"log directory is a link",
         {"--type=alloc", "--pool_id=1", "--chunk_num=1"},
         log_link_conf,
         kClosing,
         0,
         true,
         "vorn log: log directory " + log_link +
             " refused: it is a symbolic link; logging to standard error"},
        {"write longer than a chunk",
         {"--type=write", "--pool_id=1", "--length=4294967295"},
         "",
         kClosing,
         Status(-22),
         true,
         length_line},
        {"write of nothing",
         {"--type=write", "--pool_id=1", "--length=0"},
         "",
         kClosing,
         Status(-22),
         true,
         nothing_line},
        {"put longer than a chunk",
         {"--type=put", "--pool_id=1", "--length=4294967295", Flag("infile", small_file)},
         "",
         kClosing,
         Status(-22),
         true,
         length_line},
        {"put of an empty file",
         {"--type=put", "--pool_id=1", Flag("infile", empty_file)},
         "",
         kClosing,
         Status(-22),
         true,
         "data file " + empty_file + " is empty: there is nothing to put"},
        {"put of a missing file",
         {"--type=put", "--pool_id=1", Flag("infile", missing_file)},
         "",
         kClosing,
         Status(-2),
         true,
         "open file " + missing_file + " failed: No such file or directory"},
        {"get without a chunk list",
         {"--type=get", "--pool_id=1", Flag("outfile", kept)},
         "",
         kClosing,
         Status(-22),
         true,
         "invalid parameter: --chunklist is empty"},
        {"get of nothing",
         {"--type=get", "--pool_id=1", "--chunklist=1", Flag("outfile", kept), "--length=0"},
         "",
         kClosing,
         Status(-22),
         true,
         "invalid parameter: --length=0"},
        {"get of a chunk that is not there",
         {"--type=get", "--pool_id=1", Flag("chunklist", missing_chunk), Flag("outfile", kept)},
         "",
         kClosingAnyFailure,
         0,
         true,
         "read chunk failed, chunk_id = " + missing_chunk + ", ret = -"},
        {"garbage chunk list",
         {"--type=batch_delete", "--pool_id=1", "--chunklist=12,x"},
         "",
         kClosing,
         Status(-22),
         true,
         "invalid chunk id \"x\" in chunk list"},
        {"read_write_file longer than a chunk",
         {"--type=read_write_file", "--pool_id=3", "--length=65537", Flag("infile", small_file),
          Flag("outfile", Path("refusal_rw_out"))},
         "",
         kClosing,
         Status(-22),
         false,
         "invalid parameter: length=65537 chunk_size=65536"},
        {"unreachable masters",
         {"--type=query", "--pool_id=1", "--chunk_id=1"},
         unreachable_conf,
         kClosingAnyFailure,
         0,
         false,
         "OpenPool failed, pool_id=1 RetCode=-"},
        {"benchmark, unreachable masters",
         {"--type=bench_write", "--pool_id=1", "--use_brpc"},
         unreachable_conf,
         kClosingAnyFailure,
         0,
         false,
         "OpenPool failed, pool_id=1 RetCode=-"},
        {"benchmark, missing pool",
         {"--type=bench_read", "--pool_id=99", "--use_brpc"},
         "",
         kClosingAnyFailure,
         0,
         false,
         "OpenPool failed, pool_id=99 RetCode=-"},
        {"benchmark, request of nothing",
         {"--type=bench_write", "--pool_id=1", "--length=0", "--thread_num=2", "--use_brpc"},
         "",
         kClosing,
         Status(-22),
         true,
         nothing_line},
        {"benchmark, request longer than a chunk",
         {"--type=bench_read", "--pool_id=1", "--length=4294967295", "--use_brpc"},
         "",
         kClosing,
         Status(-22),
         true,
         length_line},
        {"benchmark without threads",
         {"--type=bench_write", "--pool_id=1", "--thread_num=0"},
         "",
         kClosing,
         Status(-22),
         true,
         "invalid --thread_num=0: --type=bench_write needs one worker thread at least"},
        {"long test, missing pool",
         {"--type=long_test", "--pool_id=99", "--use_brpc"},
         "",
         kClosingAnyFailure,
         0,
         false,
         "OpenPool failed, pool_id=99 RetCode=-"},
        {"long test, appends longer than a chunk",
         {"--type=long_test", "--pool_id=1", "--length_kb=8192", "--use_brpc"},
         "",
         kClosing,
         Status(-22),
         true,
         "invalid --length_kb=8192: an append of 8388608 bytes does not fit a chunk of 4194304 "
         "bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = runner_->Run(c.args, std::chrono::seconds(60), c.conf_dir);
        const std::string& stream = c.on_stderr ? run.err : run.out;
        EXPECT_TRUE(HasLineStartingWith(stream, c.line))
            << "no line starting with \"" << c.line << "\" in:\n"
            << stream.substr(0, 4000);
        EXPECT_TRUE(run.out.empty() || run.out.back() == '\n') << run.out.substr(0, 4000);
        EXPECT_TRUE(run.err.empty() || run.err.back() == '\n') << run.err.substr(0, 4000);
        const std::vector<std::string> closing = run.LinesStartingWith("CC CMD Client");
        if (c.end == kRefused) {
            EXPECT_EQ(c.status, run.exit_code);
            EXPECT_TRUE(closing.empty()) << run.out.substr(0, 4000);
            continue;
        }
        ASSERT_EQ(1u, closing.size()) << run.out.substr(0, 4000) << run.err.substr(0, 4000);
        const int ret = std::stoi(closing[0].substr(closing[0].find("= ") + 2));
        EXPECT_EQ(Status(ret), run.exit_code);
        if (c.end == kClosingAnyFailure) {
            EXPECT_NE(0, ret);
        } else {
            EXPECT_EQ(c.status, run.exit_code);
        }
    }
    // Nothing of a failed get was left: neither at the output's name nor beside it.
    EXPECT_EQ("older content\n", ReadWholeFile(kept));
    for (const auto& entry : std::filesystem::directory_iterator(runner_->work_dir())) {
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("refusal_kept."))
            << entry.path();
    }
    // The link's target got no log file.
    EXPECT_TRUE(std::filesystem::is_empty(link_target));
}

// ---- Single commands ----

TEST_F(VornCc, Alloc_PrintsEveryChunkOfThePool) {
    const ToolRun run = Run({"--type=alloc", "--pool_id=1", "--chunk_num=3"});
    EXPECT_EQ(0, run.exit_code) << run.err;
    EXPECT_THAT(run.out, HasSubstr("FLAGS_type=alloc, use_brpc=true\n"
                                   "AllocChunk success, pool_id=1, allocated chunk count=3\n"));
    std::set<uint64_t> ids;
    for (int i = 0; i < 3; ++i) {
        const uint64_t id = run.NumberAfter("chunk[" + std::to_string(i) + "] = ");
        EXPECT_EQ(1u, id >> 56) << id;
        ids.insert(id);
    }
    EXPECT_EQ(3u, ids.size());
    EXPECT_THAT(run.out, HasSubstr(ClosingLine(0)));
}

TEST_F(VornCc, Write_AppendsTestBytesWithMetaForWholeBlocksOnly) {
    struct Case {
        uint32_t length;
        uint64_t meta_bytes;
    };
    for (const Case& c : {Case{4096, 64}, Case{1000, 0}, Case{3 * 4096, 192}}) {
        SCOPED_TRACE(c.length);
        const ToolRun run = Run({"--type=write", "--pool_id=1", Flag("length", c.length)});
        EXPECT_EQ(0, run.exit_code) << run.err;
        const uint64_t id = run.NumberAfter("AllocChunk success, pool_id=1 chunk_id=");
        EXPECT_THAT(run.out,
                    HasSubstr("Append chunk_id=" + std::to_string(id) +
                              " RetCode=0 chunk_length=" + std::to_string(c.length) + "\n"));
        const ToolRun read =
            Run({"--type=read", "--pool_id=1", Flag("chunk_id", id), Flag("length", c.length)});
        EXPECT_EQ(0, read.exit_code) << read.err;
        EXPECT_EQ(c.length, read.NumberAfter("read data length="));
        EXPECT_EQ(c.meta_bytes, read.NumberAfter("read meta length="));
    }
}

TEST_F(VornCc, Write1_Ends64AppendsAtOneMegabytePlus4K) {
    const ToolRun run = Run({"--type=write1", "--pool_id=1"});
    EXPECT_EQ(0, run.exit_code) << run.err;
    const std::vector<std::string> appends = run.LinesStartingWith("Append chunk_id=");
    ASSERT_EQ(64u, appends.size());
    EXPECT_THAT(appends.front(), HasSubstr(" RetCode=0 chunk_length=16384"));
    EXPECT_THAT(appends.back(), HasSubstr(" RetCode=0 chunk_length=1052672"));
}

TEST_F(VornCc, Read_WritesDataAndMetaFilesOnlyWhenAsked) {
    const uint64_t id = WriteChunk(1, 8192);
    const std::string data_path = Path("read.data");
    const std::string meta_path = Path("read.meta");
    const ToolRun run =
        Run({"--type=read", "--pool_id=1", Flag("chunk_id", id), "--offset=4096", "--length=4096",
             Flag("outfile", data_path), "--with_meta", Flag("outfile_meta", meta_path)});
    EXPECT_EQ(0, run.exit_code) << run.err;
    EXPECT_THAT(run.out, HasSubstr("Read chunk_id=" + std::to_string(id) +
                                   " RetCode=0 offset=4096 length=4096 read data length=4096 "
                                   "read meta length=64\ndata_file size = 4096\n"
                                   "meta_file size = 64\n"));
    EXPECT_EQ(std::string(4096, 'd'), ReadWholeFile(data_path));
    // The second block's meta slot, as the write command built it.
    const std::string meta = ReadWholeFile(meta_path);
    ASSERT_EQ(64u, meta.size());
    common::IOMeta record;
    ASSERT_EQ(0, common::ReadIOMeta(meta.data(), 28, &record));
    EXPECT_EQ(1u, record.tag);
    EXPECT_EQ(1001u, record.lba);
    EXPECT_EQ(101u, record.sequence);
    EXPECT_EQ(2u, record.group);
    EXPECT_EQ(common::crc32c(0, std::string(4096, 'd')), record.crc);

    // Meta only; the default output file (/dev/null) writes nothing.
    const ToolRun meta_only =
        Run({"--type=read", "--pool_id=1", Flag("chunk_id", id), "--length=8192", "--only_meta"});
    EXPECT_EQ(0, meta_only.exit_code);
    EXPECT_THAT(meta_only.out,
                HasSubstr("read data length=0 read meta length=128\n" + ClosingLine(0)));
}

TEST_F(VornCc, Read_OutputFilesThatCannotBeCreatedOrAreLinksFail) {
    const uint64_t id = WriteChunk(1, 4096);
    const std::string victim = Path("victim");
    WriteWholeFile(victim, "keep me");
    const std::string link = Path("planted_link");
    ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
    for (const std::string& outfile : {Path("no/such/dir/file"), link}) {
        SCOPED_TRACE(outfile);
        const ToolRun run =
            Run({"--type=read", "--pool_id=1", Flag("chunk_id", id), Flag("outfile", outfile)});
        EXPECT_EQ(Status(-2), run.exit_code);
        EXPECT_THAT(run.out, HasSubstr(" RetCode=0 offset=0 length=4096 read data length=4096"));
        EXPECT_THAT(run.err, HasSubstr("open file " + outfile + " failed"));
        EXPECT_THAT(run.out, HasSubstr(ClosingLine(-2)));
    }
    EXPECT_EQ("keep me", ReadWholeFile(victim));
}

TEST_F(VornCc, Query_Seal_Delete_FollowAChunkThroughItsLife) {
    const uint64_t id = WriteChunk(1, 8192);
    const std::string chunk = Flag("chunk_id", id);
    const std::string shown = "chunk_id=" + std::to_string(id);

    ToolRun run = Run({"--type=query", "--pool_id=1", chunk});
    EXPECT_EQ(0, run.exit_code);
    EXPECT_THAT(run.out,
                HasSubstr("Query " + shown + " RetCode=0 chunk_length=8192 is_sealed=0\n"));

    run = Run({"--type=seal", "--pool_id=1", chunk, "--length=8192"});
    EXPECT_EQ(0, run.exit_code) << run.err;
    EXPECT_THAT(run.out,
                HasSubstr("Seal " + shown + " RetCode=0 chunk_length=8192\n" + ClosingLine(0)));

    run = Run({"--type=query", "--pool_id=1", chunk});
    EXPECT_THAT(run.out,
                HasSubstr("Query " + shown + " RetCode=0 chunk_length=8192 is_sealed=1\n"));

    run = Run({"--type=delete", "--pool_id=1", chunk});
    EXPECT_EQ(0, run.exit_code);
    EXPECT_THAT(run.out, HasSubstr("Delete " + shown + " RetCode=0\n"));

    // A failed query prints the zeroed record.
    run = Run({"--type=query", "--pool_id=1", chunk});
    EXPECT_NE(0, run.exit_code);
    EXPECT_THAT(run.out, ContainsRegex("Query chunk_id=0 RetCode=-[0-9]+ chunk_length=0 "
                                       "is_sealed=0\n"));
}

TEST_F(VornCc, Seal_DeletesTheSealedChunkOnlyAfterASuccessfulSeal) {
    const uint64_t id = WriteChunk(1, 4096);
    ToolRun run = Run({"--type=seal", "--pool_id=1", Flag("chunk_id", id), "--length=4096",
                       "--delete_sealed_chunk"});
    EXPECT_EQ(0, run.exit_code);
    EXPECT_THAT(run.out,
                HasSubstr("Delete Sealed chunk_id=" + std::to_string(id) + " RetCode=0\n"));
    run = Run({"--type=query", "--pool_id=1", Flag("chunk_id", id)});
    EXPECT_NE(0, run.exit_code);

    // The chunk is gone: the seal fails and nothing is deleted.
    run = Run({"--type=seal", "--pool_id=1", Flag("chunk_id", id), "--length=4096",
               "--delete_sealed_chunk"});
    EXPECT_NE(0, run.exit_code);
    EXPECT_THAT(run.out, Not(HasSubstr("Delete Sealed")));
}

TEST_F(VornCc, BatchDelete_ReportsTheElementThatFailed) {
    const uint64_t good = WriteChunk(1, 4096);
    // A chunk of a pool that does not exist: its delete is refused at once.
    const uint64_t gone = (99ULL << 56) | 5;

    const ToolRun run = Run({"--type=batch_delete", "--pool_id=1",
                             Flag("chunklist", std::to_string(good) + "," + std::to_string(gone))});
    EXPECT_THAT(run.out, HasSubstr("delete success cnt=1, failed cnt=1\nfailed chunk list=" +
                                   std::to_string(gone) + "\n"));
    const std::vector<std::string> closing = run.LinesStartingWith("CC CMD Client");
    ASSERT_EQ(1u, closing.size());
    const int ret = std::stoi(closing[0].substr(closing[0].find("= ") + 2));
    EXPECT_LT(ret, 0);
    EXPECT_EQ(Status(ret), run.exit_code);
    EXPECT_NE(0, Run({"--type=query", "--pool_id=1", Flag("chunk_id", good)}).exit_code);

    for (const std::string& list : {std::string(""), std::string("12,x"), std::string("12,"),
                                    std::string("99999999999999999999")}) {
        SCOPED_TRACE(list);
        const ToolRun bad = Run({"--type=batch_delete", "--pool_id=1", Flag("chunklist", list)});
        EXPECT_EQ(Status(-22), bad.exit_code);
        EXPECT_THAT(bad.out, Not(HasSubstr("delete success")));
    }
}

// ---- File transfers ----

class VornCcFiles : public VornCc, public ::testing::WithParamInterface<uint32_t> {};

// put stores the file in ceil(size / chunk size) chunks and prints their list; get writes them
// back.
std::vector<uint64_t> PutFile(ToolRunner* runner, uint32_t pool, const std::string& path,
                              const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--type=put", Flag("pool_id", pool), Flag("infile", path)};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun run = runner->Run(args);
    EXPECT_EQ(0, run.exit_code) << run.out << run.err;
    const std::vector<std::string> lists = run.LinesStartingWith("chunk_list: ");
    std::vector<uint64_t> ids;
    if (lists.size() != 1) {
        ADD_FAILURE() << run.out;
        return ids;
    }
    std::stringstream stream(lists[0].substr(12));
    for (std::string id; std::getline(stream, id, ',');) {
        ids.push_back(std::stoull(id));
    }
    return ids;
}

std::string JoinIds(const std::vector<uint64_t>& ids) {
    std::string list;
    for (uint64_t id : ids) {
        list += (list.empty() ? "" : ",") + std::to_string(id);
    }
    return list;
}

TEST_P(VornCcFiles, PutGet_FileOfTwoAndAHalfChunksComesBackIdentical) {
    const uint32_t pool = GetParam();
    const std::string in = Path("in" + std::to_string(pool));
    const std::string content = RandomBytes(kSmallChunk * 5 / 2, pool);
    WriteWholeFile(in, content);
    const std::vector<uint64_t> ids = PutFile(runner_, pool, in);
    ASSERT_EQ(3u, ids.size());

    const std::string out = Path("out" + std::to_string(pool));
    WriteWholeFile(out, std::string(kSmallChunk * 4, 'x'));  // an older, longer file
    const ToolRun run = Run({"--type=get", Flag("pool_id", pool), Flag("chunklist", JoinIds(ids)),
                             Flag("outfile", out), "--length=20000"});
    EXPECT_EQ(0, run.exit_code) << run.out << run.err;
    // The last chunk holds half a chunk: its second request of 20000 bytes is answered short.
    EXPECT_THAT(run.out,
                HasSubstr("read chunk data is not enough, stop read chunks, curr chunk_id = " +
                          std::to_string(ids[2]) +
                          ", data length = 12768, real_read_bytes=20000\n"
                          "data_chunk_cnt = 3\ndata_file size = " +
                          std::to_string(content.size()) + "\n"));
    EXPECT_TRUE(ReadWholeFile(out) == content);
}

TEST_P(VornCcFiles, PutGet_MetaTravelsWithWholeBlocks) {
    const uint32_t pool = GetParam();
    const std::string in = Path("meta_in" + std::to_string(pool));
    const std::string content = RandomBytes(kSmallChunk + 5 * 4096, pool + 10);
    WriteWholeFile(in, content);
    // --length=5000 is raised to 8192 so that each request carries whole blocks.
    const std::vector<uint64_t> ids = PutFile(runner_, pool, in, {"--with_meta", "--length=5000"});
    ASSERT_EQ(2u, ids.size());
    const std::string out = Path("meta_out" + std::to_string(pool));
    const std::string meta_out = Path("meta_out_meta" + std::to_string(pool));
    const ToolRun run = Run({"--type=get", Flag("pool_id", pool), Flag("chunklist", JoinIds(ids)),
                             Flag("outfile", out), "--with_meta", Flag("outfile_meta", meta_out)});
    EXPECT_EQ(0, run.exit_code) << run.out << run.err;
    EXPECT_TRUE(ReadWholeFile(out) == content);
    const std::string meta = ReadWholeFile(meta_out);
    ASSERT_EQ(content.size() / 64, meta.size());
    for (size_t block = 0; block < content.size() / 4096; ++block) {
        uint32_t crc = 0;
        ASSERT_EQ(0, common::ReadIOMetaCRC32(meta.data() + 64 * block, 64, &crc));
        EXPECT_EQ(common::crc32c(0, content.data() + 4096 * block, 4096), crc) << block;
    }
}

INSTANTIATE_TEST_SUITE_P(ReplicatedAndErasureCoded, VornCcFiles, ::testing::Values(3u, 4u));

TEST_F(VornCc, PutGet_RefusalsAndShortChunks) {
    // Too big: refused before any allocation (a sparse file costs no space).
    const std::string huge = Path("huge");
    WriteWholeFile(huge, "");
    ASSERT_EQ(0, truncate(huge.c_str(), (1LL << 30) + 1));
    ToolRun run = Run({"--type=put", "--pool_id=3", Flag("infile", huge)});
    EXPECT_EQ(Status(-27), run.exit_code);
    EXPECT_THAT(run.err, HasSubstr("data file is too big, data_file_size = 1073741825"));
    unlink(huge.c_str());

    run = Run({"--type=put", "--pool_id=3", Flag("infile", Path("missing"))});
    EXPECT_EQ(Status(-2), run.exit_code);
    run = Run({"--type=put", "--pool_id=3"});
    EXPECT_EQ(Status(-22), run.exit_code);
    run = Run({"--type=get", "--pool_id=3", "--chunklist=1,a", Flag("outfile", Path("never"))});
    EXPECT_EQ(Status(-22), run.exit_code);
    EXPECT_FALSE(std::filesystem::exists(Path("never")));

    const std::string in = Path("short_in");
    const std::string content = RandomBytes(kSmallChunk * 3 / 2, 7);
    WriteWholeFile(in, content);
    const std::vector<uint64_t> ids = PutFile(runner_, 3, in);
    ASSERT_EQ(2u, ids.size());
    // The short chunk in the middle of the list: the rest would be missing, so get fails.
    run = Run({"--type=get", "--pool_id=3", Flag("chunklist", JoinIds({ids[1], ids[0]})),
               Flag("outfile", Path("short_out"))});
    EXPECT_EQ(Status(-5), run.exit_code);
    EXPECT_THAT(run.out, HasSubstr("read chunk data is not enough, stop read chunks, curr "
                                   "chunk_id = " +
                                   std::to_string(ids[1])));
    EXPECT_THAT(run.err, HasSubstr("chunk_id = " + std::to_string(ids[1]) +
                                   " ends before the chunk list does"));
    EXPECT_FALSE(std::filesystem::exists(Path("short_out")));  // no partial copy
    // A chunk named twice is written twice.
    run = Run({"--type=get", "--pool_id=3", Flag("chunklist", JoinIds({ids[0], ids[0], ids[1]})),
               Flag("outfile", Path("twice_out"))});
    EXPECT_EQ(0, run.exit_code) << run.err;
    EXPECT_TRUE(ReadWholeFile(Path("twice_out")) == content.substr(0, kSmallChunk) + content);
}

TEST_F(VornCc, ReadWriteFile_CopiesThroughChunksIntoATruncatedOutput) {
    const std::string in = Path("rw_in");
    const std::string content = RandomBytes(36 * 4096, 11);  // 2.25 chunks of whole requests
    WriteWholeFile(in, content);
    const std::string out = Path("rw_out");
    WriteWholeFile(out, std::string(300000, 'x'));
    ToolRun run = Run({"--type=read_write_file", "--pool_id=3", "--chunk_num=3", Flag("infile", in),
                       Flag("outfile", out)});
    EXPECT_EQ(0, run.exit_code) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Finish write chunks[2]="));
    EXPECT_THAT(run.out, HasSubstr("End read from infile and write to chunks\n"));
    EXPECT_TRUE(ReadWholeFile(out) == content);
    struct stat info;
    ASSERT_EQ(0, stat(out.c_str(), &info));

    // One chunk for two chunks of input: the rest has nowhere to go.
    run = Run({"--type=read_write_file", "--pool_id=3", "--chunk_num=1", Flag("infile", in),
               Flag("outfile", Path("rw_out2"))});
    EXPECT_EQ(Status(-27), run.exit_code);
    EXPECT_THAT(run.out, HasSubstr("no chunk left for the rest of input file=" + in));

    run = Run({"--type=read_write_file", "--pool_id=3"});
    EXPECT_EQ(Status(-22), run.exit_code);
    EXPECT_THAT(run.out, HasSubstr("infile is empty\n"));
}

TEST_F(VornCc, ReadWriteFile_NewOutputGetsMode0644UnderTheUmask) {
    const std::string in = Path("mode_in");
    WriteWholeFile(in, RandomBytes(4096, 3));
    const std::string out = Path("mode_out");
    const ToolRun run = Run({"--type=read_write_file", "--pool_id=3", "--chunk_num=1",
                             Flag("infile", in), Flag("outfile", out)});
    EXPECT_EQ(0, run.exit_code) << run.out;
    struct stat info;
    ASSERT_EQ(0, stat(out.c_str(), &info));
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(0644u & ~mask, info.st_mode & 0777);
}

// ---- Worker modes ----

// The per-second lines and the closing lines of a worker mode that was interrupted.
void ExpectWorkerRunLines(const ToolRun& run, bool long_test) {
    EXPECT_EQ(0, run.exit_code) << run.out.substr(0, 4000) << run.err.substr(0, 4000);
    const std::string per_second =
        long_test ? "iops: #, latency: #, width: #Bytes" : "iops: #, latency: #";
    for (const std::string& line : run.LinesStartingWith("iops: ")) {
        EXPECT_TRUE(MatchesTemplate(line, per_second)) << line;
    }
    EXPECT_TRUE(WorkerWasBusy(run)) << run.out.substr(0, 4000);
    EXPECT_THAT(run.out, HasSubstr(ClosingLine(0)));
}

void ExpectBenchSummary(const ToolRun& run, uint32_t threads) {
    const std::string summary =
        "SendAppendReqLat=#(ns) SendReadReqLat=#(ns) WaitInCompleteQueue=#(ns) "
        "CreadAppendReqLat=#(ns) CreateReadReqLat=#(ns) EncodeLat=#(ns) DecodeLat=#(ns) "
        "ECEncodeLat=#(ns) ECDecodeLat=#(ns) NewReqLat=#(ns) MaxShardAppendReplyLat=#(ns) "
        "MaxShardReadReplyLat=#(ns)";
    const std::vector<std::string> summaries = run.LinesStartingWith("SendAppendReqLat=");
    EXPECT_EQ(threads, summaries.size()) << run.out.substr(0, 4000) << run.err.substr(0, 4000);
    for (const std::string& line : summaries) {
        EXPECT_TRUE(MatchesTemplate(line, summary)) << line;
    }
    for (uint32_t i = 0; i < threads; ++i) {
        EXPECT_THAT(run.out, HasSubstr("sender(" + std::to_string(i) + "): bench errors=0\n"));
    }
}

class VornCcPools : public VornCc, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(VornCcPools, BenchWrite_RunsUntilInterruptedWithoutErrors) {
    const ToolRun run = RunUntilBusy({"--type=bench_write", Flag("pool_id", GetParam()),
                                      "--thread_num=2", "--length=4096", "--chunk_num=16"},
                                     3);
    ExpectWorkerRunLines(run, false);
    ExpectBenchSummary(run, 2);
    EXPECT_EQ(2u, run.LinesStartingWith("bench read/write end success").size());
}

TEST_P(VornCcPools, BenchRead_FillsThenReadsWithoutErrors) {
    const ToolRun run = RunUntilBusy({"--type=bench_read", Flag("pool_id", GetParam()),
                                      "--thread_num=2", "--length=4096", "--chunk_num=2"},
                                     4, {{"begin read data from chunk, chunk cnt=2", 2}});
    ExpectWorkerRunLines(run, false);
    ExpectBenchSummary(run, 2);
    EXPECT_EQ(2u, run.LinesStartingWith("begin read data from chunk, chunk cnt=2").size());
    EXPECT_EQ(2u, run.LinesStartingWith("end bench read, ret = 0").size());
}

// Reads that fail are counted, not fed to the recorder, and make the status of the run that was
// interrupted non-zero.
TEST_P(VornCcPools, BenchRead_FailedReadsEndTheRunWithAFailingStatus) {
    for (const char* server : {"cs0", "cs1", "cs2"}) {
        runner_->cluster().chunk_server(server)->faults().knobs().FailNext(
            1000000, 12114, {"DealChunkIORequest", ::store::ChunkIORequestType::READ});
    }
    const ToolRun run = RunUntilBusy(
        {"--type=bench_read", Flag("pool_id", GetParam()), "--length=4096", "--chunk_num=2"}, 2,
        {"begin read data from chunk, chunk cnt=2"});
    for (const char* server : {"cs0", "cs1", "cs2"}) {
        runner_->cluster().chunk_server(server)->faults().knobs().Clear();
    }
    EXPECT_THAT(run.err, HasSubstr("sender(0): read chunk_id="));
    const std::vector<std::string> closing = run.LinesStartingWith("CC CMD Client");
    ASSERT_EQ(1u, closing.size()) << run.out.substr(0, 4000);
    const int ret = std::stoi(closing[0].substr(closing[0].find("= ") + 2));
    EXPECT_NE(0, ret);
    EXPECT_EQ(Status(ret), run.exit_code);
    EXPECT_THAT(run.out, HasSubstr("end bench read, ret = " + std::to_string(ret) + "\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("bench errors=0\n")));
}

TEST_P(VornCcPools, LongTest_RunsWithoutMismatch) {
    struct Case {
        const char* what;
        std::vector<std::string> flags;
        const char* check_line;  // printed for every read that matched
    };
    // Chunk limits small enough that chunks fill up and get sealed within the run.
    const Case cases[] = {
        {"aligned",
         {"--type=long_test", "--length_kb=16", "--max_chunk_len=65536"},
         "check meta success"},
        {"unaligned", {"--type=long_test_unalign", "--max_chunk_len=524288"}, "check data success"},
        {"sparse reads, meta only",
         {"--type=long_test", "--sparse_read", "--only_meta", "--max_chunk_len=262144"},
         "check meta success"},
        {"batch reads, sealed shorter",
         {"--type=long_test", "--batch_read", "--seal_less", "--max_chunk_len=262144"},
         "check meta success"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.flags;
        args.push_back(Flag("pool_id", GetParam()));
        const ToolRun run = RunUntilBusy(
            args, 4, {"GenerateTotalData end\n", c.check_line, "SealChunk Callback chunk_id="});
        ExpectWorkerRunLines(run, true);
        EXPECT_THAT(run.out, HasSubstr("GenerateTotalData begin\nGenerateTotalData end\n"));
        EXPECT_THAT(run.out, HasSubstr(c.check_line));
        EXPECT_THAT(run.out, HasSubstr("SealChunk Callback chunk_id="));
        EXPECT_EQ("", run.err.substr(0, 2000));
    }
}

TEST_P(VornCcPools, LongTest_DetectsACorruptedRead) {
    for (const char* server : {"cs0", "cs1", "cs2"}) {
        runner_->cluster().chunk_server(server)->faults().knobs().CorruptNext(
            1000000, testcluster::Corruption::kFlipDataByte,
            {"DealChunkIORequest", ::store::ChunkIORequestType::READ});
    }
    const ToolRun run = runner_->Run(
        {"--type=long_test", Flag("pool_id", GetParam()), "--max_chunk_len=262144", "--use_brpc"},
        std::chrono::seconds(60));
    for (const char* server : {"cs0", "cs1", "cs2"}) {
        runner_->cluster().chunk_server(server)->faults().knobs().Clear();
    }
    EXPECT_EQ(1, run.exit_code) << run.out.substr(0, 2000);
    EXPECT_THAT(run.err, ContainsRegex("check data failed|meta.crc not right|read offset="));
}

INSTANTIATE_TEST_SUITE_P(ReplicatedAndErasureCoded, VornCcPools, ::testing::Values(1u, 2u));

// ---- Worker modes over the own protocol ----
//
// The same pools on chunk servers that also serve the own protocol on the sandbox's second
// address; vorn_cc runs without --use_brpc, so its reads and appends take the own protocol
// (kernel TCP from 198.18.0.1) while allocation, maps, seals and sparse reads stay on RPC. Both
// sides have the high-priority domain as well as the normal one, as a client has by default.
// These runs check what is written and read, not how soon a reply comes: the client waits
// kPatientReplyTimeoutS for a reply instead of the test configuration's 2 s. On a machine busy
// with suites of a higher priority the endpoint's workers (in this process) and vorn_cc's I/O
// threads can go unscheduled for seconds, and a reply taken that late failed an append.
const std::string kOwnProtocolDescription = std::string(R"(
wwn vorn-cc-own-test
master 127.0.0.1:0 leader
server cs0 127.0.0.1:0 data=198.18.0.2:9470
server cs1 127.0.0.1:0 data=198.18.0.2:9471
server cs2 127.0.0.1:0 data=198.18.0.2:9472)") +
                                            kDisksAndPools;

class VornCcOwnProtocol : public VornCc, public ::testing::WithParamInterface<uint32_t> {
  protected:
    static constexpr int64_t kPatientReplyTimeoutS = 20;
    static void SetUpTestSuite() {
        common::crc32_init();
        testcluster::OwnProtocolSettings own_protocol;
        own_protocol.high_priority_channel = true;
        own_runner_ = new ToolRunner(VORN_CC_PROGRAM, kOwnProtocolDescription, own_protocol,
                                     kPatientReplyTimeoutS);
    }
    static void TearDownTestSuite() {
        delete own_runner_;
        own_runner_ = nullptr;
    }
    // Chunk reads and appends the cluster's own-protocol endpoints took.
    static uint64_t OwnProtocolCalls() {
        uint64_t calls = 0;
        for (const char* server : {"cs0", "cs1", "cs2"}) {
            calls += own_runner_->cluster().chunk_server(server)->faults().knobs().Received(
                {"DealChunkIORequest", -1, testcluster::Road::kOwn});
        }
        return calls;
    }

    static ToolRunner* own_runner_;
};

ToolRunner* VornCcOwnProtocol::own_runner_ = nullptr;

TEST_P(VornCcOwnProtocol, OwnProtocol_BenchWriteAndReadWithoutErrors) {
    const uint64_t before = OwnProtocolCalls();
    ToolRun run = RunWorkersUntilBusy(*own_runner_,
                                      {"--type=bench_write", Flag("pool_id", GetParam()),
                                       "--thread_num=2", "--length=4096", "--chunk_num=16"},
                                      3, {});
    EXPECT_THAT(run.out, Not(HasSubstr("use_brpc=true")));
    ExpectWorkerRunLines(run, false);
    ExpectBenchSummary(run, 2);
    EXPECT_EQ(2u, run.LinesStartingWith("bench read/write end success").size());

    run = RunWorkersUntilBusy(*own_runner_,
                              {"--type=bench_read", Flag("pool_id", GetParam()), "--thread_num=2",
                               "--length=4096", "--chunk_num=2"},
                              4, {{"begin read data from chunk, chunk cnt=2", 2}});
    ExpectWorkerRunLines(run, false);
    ExpectBenchSummary(run, 2);
    EXPECT_EQ(2u, run.LinesStartingWith("end bench read, ret = 0").size());
    EXPECT_GT(OwnProtocolCalls(), before);
}

TEST_P(VornCcOwnProtocol, OwnProtocol_LongTestRunsWithoutMismatch) {
    const ToolRun run = RunWorkersUntilBusy(
        *own_runner_,
        {"--type=long_test", Flag("pool_id", GetParam()), "--thread_num=2", "--length_kb=16",
         "--max_chunk_len=65536"},
        4, {"GenerateTotalData end\n", "check meta success", "SealChunk Callback chunk_id="});
    ExpectWorkerRunLines(run, true);
    EXPECT_THAT(run.out, HasSubstr("check meta success"));
    EXPECT_THAT(run.out, HasSubstr("SealChunk Callback chunk_id="));
    EXPECT_EQ("", run.err.substr(0, 2000));
}

// With every append of high priority (--enable_high_prority, --high_percent=100), the long test
// verifies what it wrote; over kernel TCP its chunk I/O travels on the normal domain's channels
// (the TCP transports have no others).
TEST_P(VornCcOwnProtocol, OwnProtocol_HighPriorityLongTestVerifiesOverTcp) {
    testcluster::TestCluster& cluster = own_runner_->cluster();
    const uint64_t normal_before = cluster.own_protocol_requests_on_channel(0);
    const uint64_t high_before = cluster.own_protocol_requests_on_channel(1);
    const ToolRun run = RunWorkersUntilBusy(
        *own_runner_,
        {"--type=long_test", Flag("pool_id", GetParam()), "--length_kb=16", "--max_chunk_len=65536",
         "--enable_high_prority", "--high_percent=100"},
        4, {"GenerateTotalData end\n", "check meta success", "SealChunk Callback chunk_id="});
    ExpectWorkerRunLines(run, true);
    EXPECT_THAT(run.out, HasSubstr("check meta success"));
    EXPECT_EQ("", run.err.substr(0, 2000));
    EXPECT_GT(cluster.own_protocol_requests_on_channel(0), normal_before);
    EXPECT_EQ(cluster.own_protocol_requests_on_channel(1), high_before);
}

// Sparse reads have no own-protocol form: the tool takes RPC for them whatever --use_brpc says.
TEST_F(VornCc, OwnProtocol_SparseReadsStayOnRpc) {
    const ToolRun run = Run({"--type=long_test", "--sparse_read", "--thread_num=0"});
    EXPECT_THAT(run.out, HasSubstr("FLAGS_type=long_test, use_brpc=true\n"));
}

INSTANTIATE_TEST_SUITE_P(ReplicatedAndErasureCoded, VornCcOwnProtocol, ::testing::Values(1u, 2u));

// ---- Killing the peer, over the own protocol ----
//
// vorn_testcluster runs as a process of its own (RemoteTestCluster), so that it can die by
// SIGKILL as a crashed cluster would; vorn_cc runs with the configuration it wrote. Fixed ports:
// a restarted cluster must be found where the first one was.
const std::string kKillPeerDescription = std::string(R"(
wwn vorn-cc-kill-test
master 127.0.0.1:9260 leader
server cs0 127.0.0.1:9360 data=198.18.0.2:9460
server cs1 127.0.0.1:9361 data=198.18.0.2:9461
server cs2 127.0.0.1:9362 data=198.18.0.2:9462)") +
                                         kDisksAndPools;

class VornCcKillPeer : public VornCc {
  protected:
    static void SetUpTestSuite() {
        common::crc32_init();
        kill_runner_ = new ToolRunner(VORN_CC_PROGRAM);
        WriteWholeFile(DescriptionFile(), kKillPeerDescription);
        StartCluster();
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
        delete kill_runner_;
        kill_runner_ = nullptr;
    }

    static std::string DescriptionFile() { return kill_runner_->work_dir() + "/kill.cluster"; }
    static std::string ConfDir() { return kill_runner_->work_dir() + "/remote_conf"; }
    static void StartCluster() {
        testcluster::RemoteTestCluster::Options options;
        options.program = VORN_TESTCLUSTER_PROGRAM;
        options.description_file = DescriptionFile();
        options.conf_dir = ConfDir();
        options.control_address = "127.0.0.1:9295";
        std::string error;
        cluster_ = testcluster::RemoteTestCluster::Start(options, &error).release();
        ASSERT_NE(cluster_, nullptr) << error;
    }
    static uint64_t Connections() {
        testcluster::RemoteTestCluster::OwnProtocolCounts counts;
        EXPECT_EQ(0, cluster_->OwnProtocol(&counts));
        return counts.connections;
    }
    // Waits until `done` holds or a minute has passed; whether it holds.
    template <class Done>
    static bool WaitUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // Own-protocol appends, as a chunk server's knobs see them.
    static testcluster::CallFilter OwnAppends() {
        return {"DealChunkIORequest", ::store::WRITE, testcluster::Road::kOwn};
    }
    // Delays every chunk server's answer to an own-protocol append by `delay` (0: no delay).
    static void DelayOwnAppends(std::chrono::milliseconds delay) {
        for (const char* server : {"cs0", "cs1", "cs2"}) {
            EXPECT_EQ(0, cluster_->knobs(server).SetDelay(delay, OwnAppends())) << server;
        }
    }
    // Starts a bench_write of 1 MiB appends over the own protocol on two workers and returns its
    // pid once the tool reports appends done. The servers answer each append 100 ms late, so the
    // 128 appends of a worker take 13 s at least however fast or loaded the machine is: the run is
    // still busy when the test acts on its progress. When no progress shows within a minute the
    // tool is killed, the test fails and -1 comes back.
    static pid_t StartSlowedBenchWrite() {
        DelayOwnAppends(std::chrono::milliseconds(100));
        const pid_t pid =
            kill_runner_->Start({"--type=bench_write", "--pool_id=1", "--thread_num=2",
                                 "--length=1048576", "--chunk_num=32"},
                                ConfDir());
        if (WaitUntil([&] {
                ToolRun so_far;
                so_far.out = kill_runner_->OutputSoFar(pid);
                return WorkerWasBusy(so_far);
            })) {
            return pid;
        }
        kill(pid, SIGKILL);
        const ToolRun run = kill_runner_->Finish(pid);
        ADD_FAILURE() << "no progress within a minute: " << run.out.substr(0, 4000)
                      << run.err.substr(0, 4000);
        return -1;
    }
    // A bench_write over the own protocol that ran until busy and was interrupted: no error.
    static void ExpectACleanBenchWrite(uint32_t pool) {
        const ToolRun run =
            RunWorkersUntilBusy(*kill_runner_,
                                {"--type=bench_write", Flag("pool_id", pool), "--thread_num=2",
                                 "--length=65536", "--chunk_num=16"},
                                2, {}, ConfDir());
        ExpectWorkerRunLines(run, false);
        ExpectBenchSummary(run, 2);
    }

    static ToolRunner* kill_runner_;
    static testcluster::RemoteTestCluster* cluster_;
};

ToolRunner* VornCcKillPeer::kill_runner_ = nullptr;
testcluster::RemoteTestCluster* VornCcKillPeer::cluster_ = nullptr;

// The client dies with connections open and appends in flight: the cluster closes every one of
// its connections, and the next client is served at once.
TEST_F(VornCcKillPeer, KillPeer_KilledClientLeavesNoConnectionAndTheNextOneRuns) {
    ASSERT_NE(cluster_, nullptr);
    ASSERT_EQ(0u, Connections());
    const pid_t pid = StartSlowedBenchWrite();
    ASSERT_GT(pid, 0);
    EXPECT_GT(Connections(), 0u);
    kill(pid, SIGKILL);
    const ToolRun killed = kill_runner_->Finish(pid);
    EXPECT_EQ(SIGKILL, killed.signal);
    EXPECT_TRUE(WaitUntil([] { return Connections() == 0; })) << Connections() << " still open";
    DelayOwnAppends(std::chrono::milliseconds(0));

    for (const uint32_t pool : {1u, 2u}) {
        SCOPED_TRACE(pool);
        ExpectACleanBenchWrite(pool);
    }
    // A client that ends normally closes its connections too.
    EXPECT_TRUE(WaitUntil([] { return Connections() == 0; })) << Connections() << " still open";
}

// The cluster dies under a benchmark: every append in flight fails within the reply time-out,
// each worker reports its failure and ends, the interrupted tool ends with a failing status; a
// cluster started again in its place serves a new run. Declared last: it replaces the cluster.
TEST_F(VornCcKillPeer, KillPeer_KilledClusterFailsTheRunAndARestartedOneServes) {
    ASSERT_NE(cluster_, nullptr);
    const pid_t pid = StartSlowedBenchWrite();
    ASSERT_GT(pid, 0);
    cluster_->Kill();
    // Both workers end with their failed append: they print their summary lines.
    const bool both_ended = WaitUntil(
        [&] { return Occurrences(kill_runner_->OutputSoFar(pid), "SendAppendReqLat=") >= 2; });
    kill(pid, SIGINT);
    const ToolRun run = kill_runner_->Finish(pid);
    EXPECT_TRUE(both_ended) << run.out.substr(0, 4000) << run.err.substr(0, 4000);
    for (const char* worker : {"sender(0)", "sender(1)"}) {
        EXPECT_THAT(run.err, HasSubstr(std::string(worker) + ": append chunk_id="));
    }
    ExpectBothSendersFailedOnce(run);

    delete cluster_;
    cluster_ = nullptr;
    StartCluster();
    ASSERT_NE(cluster_, nullptr);
    ExpectACleanBenchWrite(1);
}

// ---- Chunk I/O over the user-space TCP stack ----
//
// The same pools on a cluster in namespace B of the ovat veth pair (ovat_veth.h), serving the own
// protocol over kernel TCP at 198.18.2.1 with TCP cross-communication; vorn_cc runs in this
// namespace under taskset on one CPU, its one I/O thread owning the stack on "ovta"
// (198.18.2.2, net_af_packet), so that its reads and appends cross the link through the stack
// while the kernel carries RPC and the control connections. Needs hugepages (the ctest entry
// reserves them) and root in the test's network namespace.
const std::string kOvatDescription = std::string(R"(
wwn vorn-cc-ovat-test
master 198.18.2.1:0 leader
server cs0 198.18.2.1:0 data=198.18.2.1:9470
server cs1 198.18.2.1:0 data=198.18.2.1:9471
server cs2 198.18.2.1:0 data=198.18.2.1:9472)") +
                                     kDisksAndPools;

// The own-protocol reply time-out of the tool's configuration over the stack.
constexpr int64_t kOvatReplyTimeoutSeconds = 10;

// The highest CPU this process may run on, as a core list "[N]".
std::string LastCpuList() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof(cpus), &cpus);
    int last = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            last = cpu;
        }
    }
    return "[" + std::to_string(last) + "]";
}

// One JSON-RPC 2.0 request to the stack's management socket at `path` (`params` a JSON text, or
// none): the answer's text, "" when none came within `wait`. The stack serves the socket from
// inside its passes, so an answer comes only while the tool's I/O thread polls.
std::string ManagementCall(const std::string& path, const std::string& method,
                           const std::string& params = "",
                           std::chrono::seconds wait = std::chrono::seconds(5)) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    std::string answer;
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"" +
                                (params.empty() ? "" : ",\"params\":" + params) + "}\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        const timeval limit{static_cast<time_t>(wait.count()), 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        // One answer: read until its braces balance.
        int depth = 0;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) {
            for (ssize_t i = 0; i < n; ++i) {
                depth += buf[i] == '{' ? 1 : buf[i] == '}' ? -1 : 0;
            }
            answer.append(buf, static_cast<size_t>(n));
            if (depth == 0) {
                break;
            }
        }
    }
    close(fd);
    return answer;
}

// The integer after the first "\"<key>\":" in a JSON text, or -1 when there is none.
int64_t JsonNumber(const std::string& text, const std::string& key) {
    const size_t at = text.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size() + 3);
}

// Hugepage files of the DPDK environment of process `pid` ("ovat_pid<pid>...").
std::vector<std::string> HugepageFilesOf(pid_t pid) {
    std::vector<std::string> files;
    std::error_code error;
    const std::string prefix = "ovat_pid" + std::to_string(pid);
    for (const auto& entry : std::filesystem::directory_iterator("/dev/hugepages", error)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            files.push_back(entry.path().string());
        }
    }
    return files;
}

class VornCcOvat : public VornCc {
  protected:
    static void SetUpTestSuite() {
        common::crc32_init();
        veth_ = new network::testing::OvatVeth();
        if (!veth_->skip.empty()) {
            return;
        }
        // The cluster's sockets and threads live in namespace B; vorn_cc starts from here.
        // The stack's first retransmission time-out is 1 s and backs off from there: with the
        // tests' short reply time-out (2 s) one segment lost on a new connection (the I/O
        // thread's CPU taken by other work on a loaded machine) fails the append.
        EXPECT_TRUE(veth_->InPeerNamespace([] {
            ovat_runner_ =
                new ToolRunner("/usr/bin/taskset", kOvatDescription, {}, kOvatReplyTimeoutSeconds);
        }));
        cpu_ = LastCpuList();
        management_ = ovat_runner_->work_dir() + "/zazur.sock";
        std::string text = ovat_runner_->ClientConfigText();
        text = ReplaceLine(text, "cc_data_network_type", "cc_data_network_type = ovat-dpdk");
        text =
            ReplaceLine(text, "cc_channel_transport_type", "cc_channel_transport_type = ovat-dpdk");
        text =
            ReplaceLine(text, "data_network_addr",
                        std::string("data_network_addr = ") + network::testing::kOvatStackAddress);
        text += "dpdk_init_flag = 1\ncpu = " + cpu_ + "\n";
        conf_dir_ = ovat_runner_->MakeConfDir("ovat", text, ovat_runner_->LogSettingsText());
        std::filesystem::create_directories(conf_dir_ + "/ovat");
        network::testing::WriteOvatStackConf(conf_dir_ + "/ovat", management_);
    }
    static void TearDownTestSuite() {
        if (ovat_runner_ != nullptr) {
            veth_->InPeerNamespace([] {
                delete ovat_runner_;
                ovat_runner_ = nullptr;
            });
        }
        delete veth_;
        veth_ = nullptr;
    }
    void SetUp() override {
        if (!veth_->skip.empty()) {
            GTEST_SKIP() << veth_->skip;
        }
        ASSERT_NE(ovat_runner_, nullptr);
    }

    // vorn_cc's arguments behind taskset's.
    static std::vector<std::string> Args(const std::vector<std::string>& tool_args) {
        std::vector<std::string> args = {"-c", cpu_.substr(1, cpu_.size() - 2), VORN_CC_PROGRAM};
        args.insert(args.end(), tool_args.begin(), tool_args.end());
        return args;
    }
    // Chunk reads and appends that server `name`'s own-protocol endpoint took.
    static uint64_t OwnProtocolCallsOf(const char* name) {
        return ovat_runner_->cluster().chunk_server(name)->faults().knobs().Received(
            {"DealChunkIORequest", -1, testcluster::Road::kOwn});
    }
    // The same, summed over the three servers.
    static uint64_t OwnProtocolCalls() {
        return OwnProtocolCallsOf("cs0") + OwnProtocolCallsOf("cs1") + OwnProtocolCallsOf("cs2");
    }

    // A run of RunBusy and how its wait for the busy phase ended.
    struct BusyRun : ToolRun {
        BusyWait wait = BusyWait::kTimedOut;
    };

    // Runs a worker mode with the configuration in `conf_dir` until busy (WaitUntilBusy), then,
    // once busy, runs `while_busy` (with the tool's pid) and interrupts the tool. The run leaves
    // no hugepage file behind. Acting on the stack while the tool runs needs a mode that goes on
    // whatever happens (long_test): a benchmark's worker, the thread that polls the stack, ends
    // when its chunks are written or at its first failed request.
    static BusyRun RunBusy(const std::vector<std::string>& tool_args,
                           const std::function<void(pid_t)>& while_busy = {},
                           const std::string& conf_dir = conf_dir_) {
        const pid_t pid = ovat_runner_->Start(Args(tool_args), conf_dir);
        const BusyWait wait = WaitUntilBusy(*ovat_runner_, pid, std::chrono::seconds(3),
                                            std::chrono::seconds(90), {});
        if (wait == BusyWait::kBusy && while_busy) {
            while_busy(pid);
        }
        if (wait != BusyWait::kEnded) {
            kill(pid, SIGINT);
        }
        BusyRun run;
        static_cast<ToolRun&>(run) = ovat_runner_->Finish(pid, std::chrono::seconds(60));
        run.wait = wait;
        EXPECT_EQ(std::vector<std::string>{}, HugepageFilesOf(pid));
        return run;
    }

    // False when the run's network layer did not start: a case stops there, every later run of
    // it would fail alike.
    static bool NetworkStarted(const ToolRun& run) {
        return run.err.find("network start failed") == std::string::npos;
    }

    static network::testing::OvatVeth* veth_;
    static ToolRunner* ovat_runner_;
    static std::string cpu_;
    static std::string conf_dir_;
    static std::string management_;  // the stack's management socket
};

network::testing::OvatVeth* VornCcOvat::veth_ = nullptr;
ToolRunner* VornCcOvat::ovat_runner_ = nullptr;
std::string VornCcOvat::cpu_;
std::string VornCcOvat::conf_dir_;
std::string VornCcOvat::management_;

// Appends of 4 KiB, 64 KiB and 1 MiB and reads of them on the 3-replica and the 4+2 pool over the
// stack, without errors.
TEST_F(VornCcOvat, Ovat_BenchWriteAndReadCrossTheStack) {
    for (const uint32_t pool : {1u, 2u}) {
        for (const uint32_t length : {4096u, 65536u, 1u << 20}) {
            SCOPED_TRACE("pool " + std::to_string(pool) + ", " + std::to_string(length) + " bytes");
            const uint64_t before = OwnProtocolCalls();
            ToolRun run = RunBusy({"--type=bench_write", Flag("pool_id", pool), "--thread_num=1",
                                   Flag("length", length), "--chunk_num=4"});
            ASSERT_TRUE(NetworkStarted(run)) << run.err;
            EXPECT_THAT(run.out, Not(HasSubstr("use_brpc=true")));
            ExpectWorkerRunLines(run, false);
            ExpectBenchSummary(run, 1);
            EXPECT_GT(OwnProtocolCalls(), before);

            run = RunBusy({"--type=bench_read", Flag("pool_id", pool), "--thread_num=1",
                           Flag("length", length), "--chunk_num=2"});
            ExpectWorkerRunLines(run, false);
            ExpectBenchSummary(run, 1);
            EXPECT_EQ(1u, run.LinesStartingWith("end bench read, ret = 0").size());
        }
    }
}

// A verification run (appends, reads checked byte for byte, seals) on each pool with 5 % of the
// segments lost on the cluster's side: the stack's retransmissions make the loss good, nothing
// mismatches (a mismatch ends the tool with a failing status). An append that the loss delays past
// the reply time-out may fail; the run then goes on with another chunk. The stack's own TCP
// counters, read over its management socket during the run, show that the segments crossed it
// and that it sent again what was lost.
TEST_F(VornCcOvat, Ovat_LongTestWithLossFindsNoMismatch) {
    for (const uint32_t pool : {1u, 2u}) {
        SCOPED_TRACE(pool);
        ASSERT_TRUE(veth_->SetPeerLoss(5));
        std::string stats;
        const ToolRun run =
            RunBusy({"--type=long_test", Flag("pool_id", pool), "--thread_num=1", "--length_kb=64",
                     "--max_chunk_len=1048576"},
                    [&](pid_t) { stats = ManagementCall(management_, "rpc_tcp_stats"); });
        veth_->SetPeerLoss(0);
        ASSERT_TRUE(NetworkStarted(run)) << run.err;
        ExpectWorkerRunLines(run, true);
        EXPECT_THAT(run.out, HasSubstr("check meta success"));
        EXPECT_GT(JsonNumber(stats, "tcp_out"), 0) << stats;
        EXPECT_GT(JsonNumber(stats, "tcp_in"), 0) << stats;
        EXPECT_GT(JsonNumber(stats, "retransmits"), 0) << stats;
    }
}

// A chunk server stopped under a verification run and started again: its own-protocol
// connections close and the stopped server's requests fail while the run goes on; the tool's
// transport connects to the restarted server again from the same process, through the stack,
// and its requests reach that server again.
TEST_F(VornCcOvat, Ovat_AStoppedAndRestartedServerIsReachedAgain) {
    bool closed = false;
    bool reached_again = false;
    const ToolRun run = RunBusy(
        {"--type=long_test", "--pool_id=1", "--thread_num=1", "--length_kb=64",
         "--max_chunk_len=1048576"},
        [&](pid_t) {
            const size_t open = ovat_runner_->cluster().own_protocol_connections();
            veth_->InPeerNamespace(
                [] { EXPECT_EQ(0, ovat_runner_->cluster().StopChunkServer("cs0")); });
            closed = ovat_runner_->cluster().own_protocol_connections() < open;
            // Long enough for requests to the stopped server to fail and the transport to try it.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            veth_->InPeerNamespace(
                [] { EXPECT_EQ(0, ovat_runner_->cluster().RestartChunkServer("cs0")); });
            const uint64_t at_restart = OwnProtocolCallsOf("cs0");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!reached_again && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                reached_again = OwnProtocolCallsOf("cs0") > at_restart;
            }
        });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(reached_again) << run.out.substr(run.out.size() -
                                                 std::min<size_t>(run.out.size(), 4000))
                               << run.err.substr(0, 4000);
    ExpectWorkerRunLines(run, true);
}

// A capture at the stack's receive side, made and ended over the management socket during a
// verification run, read back with libpcap: it holds frames of the data connection (from the
// cluster's POSIX TCP listener, ports from 65408, to the stack's ports 30720-32767). The capture
// session's copy pool takes about 2.1 GiB of hugepages beside the stack's own: the group has a
// ctest entry of its own that reserves them.
TEST_F(VornCcOvat, OvatCapture_TheRunsCaptureHoldsTheDataConnectionsFrames) {
    const std::string file = "vorn_cc_ovat_" + std::to_string(getpid()) + ".pcap";
    std::string created;
    std::string destroyed;
    const ToolRun run =
        RunBusy({"--type=long_test", "--pool_id=1", "--thread_num=1", "--length_kb=64",
                 "--max_chunk_len=1048576"},
                [&](pid_t) {
                    // The stack's errors on the tool's standard error, where a failure shows them.
                    ManagementCall(management_, "log_set_print_level", R"({"level":"ERROR"})");
                    // The session's pool of copies is made before the answer: seconds.
                    created = ManagementCall(
                        management_, "rpc_pcap_create",
                        R"({"capture_point":"PKT_CAPTURE_DRIVER_RX","file":")" + file +
                            R"(","count":200,"src":0,"dst":0,"src_port":0,"dst_port":0,"cpu":)" +
                            cpu_.substr(1, cpu_.size() - 2) + "}",
                        std::chrono::seconds(120));
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                    destroyed = ManagementCall(
                        management_, "rpc_pcap_destroy",
                        R"({"session_id":)" + std::to_string(JsonNumber(created, "result")) + "}");
                });
    ASSERT_TRUE(NetworkStarted(run)) << run.err;
    ExpectWorkerRunLines(run, true);
    ASSERT_GE(JsonNumber(created, "result"), 0) << created << run.err.substr(0, 4000);
    EXPECT_EQ(JsonNumber(destroyed, "result"), 0) << destroyed << run.err.substr(0, 4000);
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(("/var/tmp/zazur_pcap/" + file).c_str(), error);
    ASSERT_NE(pcap, nullptr) << error;
    int data_frames = 0;
    pcap_pkthdr* header = nullptr;
    const u_char* frame = nullptr;
    while (pcap_next_ex(pcap, &header, &frame) == 1) {
        // Ethernet, IPv4 without options, TCP: the ports at bytes 34 and 36.
        if (header->caplen < 38 || frame[12] != 0x08 || frame[13] != 0x00 || frame[23] != 6) {
            continue;
        }
        const auto source = static_cast<uint16_t>(frame[34] << 8 | frame[35]);
        const auto target = static_cast<uint16_t>(frame[36] << 8 | frame[37]);
        data_frames += source >= 65408 && target >= 30720 && target <= 32767 ? 1 : 0;
    }
    pcap_close(pcap);
    EXPECT_GT(data_frames, 0);
}

// A transport that cannot start ends a worker run at once: the tool names the network layer's code
// and ends by itself, leaving no hugepage file. Without the stack's "zazur.conf" the transport
// fails once DPDK's environment and kwbuf are up; a core list with a CPU from 128 on is refused
// before anything starts.
TEST_F(VornCcOvat, Ovat_ATransportThatCannotStartEndsTheRunAtOnce) {
    const struct {
        const char* name;
        const char* missing_file;  // of the stack's files, or none
        const char* cpu;           // the core list, or none for the fixture's
    } cases[] = {{"ovat_no_zazur", "zazur.conf", nullptr}, {"ovat_cpu_200", nullptr, "[200]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string config = ReadWholeFile(conf_dir_ + "/vorn.conf");
        if (c.cpu != nullptr) {
            config = ReplaceLine(config, "cpu = ", std::string("cpu = ") + c.cpu);
        }
        const std::string dir =
            ovat_runner_->MakeConfDir(c.name, config, ReadWholeFile(conf_dir_ + "/vorn_log.conf"));
        std::filesystem::create_directories(dir + "/ovat");
        network::testing::WriteOvatStackConf(dir + "/ovat", management_);
        if (c.missing_file != nullptr) {
            std::filesystem::remove(dir + "/ovat/" + c.missing_file);
        }
        const BusyRun run = RunBusy(
            {"--type=bench_write", "--pool_id=1", "--thread_num=1", "--length=4096"}, {}, dir);
        EXPECT_EQ(BusyWait::kEnded, run.wait) << run.out << run.err;
        EXPECT_THAT(run.err, HasSubstr("network start failed: -11821 failed to init network\n"));
        EXPECT_NE(0, run.exit_code);
    }
}

// ---- Chunk I/O over RDMA ----
//
// vorn_testcluster (a process of its own) serves the own protocol over RC or XRC queue pairs on a
// software RDMA device of 198.18.0.2, in the fabric directory that VORN_SOFTVERBS_DIR names; it
// writes the fabric with a device for 198.18.0.1 too, which vorn_cc, given the same variable,
// opens. vorn_cc runs without --use_brpc: appends and reads take RDMA, messages above 16896 data
// bytes by rendezvous. Faults reach the cluster's device through the provider's control socket
// of the cluster process. The parameter is the description's transport word.
class VornCcRdma : public VornCc, public ::testing::WithParamInterface<const char*> {
  protected:
    static void SetUpTestSuite() {
        common::crc32_init();
        rdma_runner_ = new ToolRunner(VORN_CC_PROGRAM);
        setenv("VORN_SOFTVERBS_DIR", FabricDir().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
        delete rdma_runner_;
        rdma_runner_ = nullptr;
        unsetenv("VORN_SOFTVERBS_DIR");
    }
    void SetUp() override {
        if (cluster_ == nullptr || transport_ != GetParam()) {
            delete cluster_;
            cluster_ = nullptr;
            transport_ = GetParam();
            StartCluster();
        }
        ASSERT_NE(cluster_, nullptr);
    }

    static std::string FabricDir() { return rdma_runner_->work_dir() + "/fabric"; }
    static std::string ConfDir() { return rdma_runner_->work_dir() + "/rdma_conf"; }
    // Fixed ports: a restarted cluster must be found where the first one was.
    static void StartCluster() {
        const std::string description = rdma_runner_->work_dir() + "/rdma.cluster";
        std::string text = "wwn vorn-cc-rdma-test\nmaster 127.0.0.1:9263 leader\n";
        for (int server = 0; server < 3; ++server) {
            text += "server cs" + std::to_string(server) + " 127.0.0.1:936" +
                    std::to_string(3 + server) + " data=198.18.0.2:946" +
                    std::to_string(3 + server) + " transport=" + transport_ + "\n";
        }
        text += kDisksAndPools;
        WriteWholeFile(description, text);
        testcluster::RemoteTestCluster::Options options;
        options.program = VORN_TESTCLUSTER_PROGRAM;
        options.description_file = description;
        options.conf_dir = ConfDir();
        options.control_address = "127.0.0.1:9296";
        std::string error;
        cluster_ = testcluster::RemoteTestCluster::Start(options, &error).release();
        ASSERT_NE(cluster_, nullptr) << error;
        // A fresh connection's first requests wait for its queue pairs to be negotiated (offered
        // again each second); on a machine busy with other suites that can take longer than the
        // 2 s reply time-out the cluster writes for its quick failure cases.
        const std::string conf = ConfDir() + "/vorn.conf";
        WriteWholeFile(conf, ReplaceLine(ReadWholeFile(conf), "io_conn_timeout_s",
                                         "io_conn_timeout_s = " + std::to_string(kReplyTimeoutS)));
    }
    static constexpr int kReplyTimeoutS = 10;
    // Requests the cluster's own-protocol endpoint received.
    static uint64_t OwnRequests() {
        testcluster::RemoteTestCluster::OwnProtocolCounts counts;
        EXPECT_EQ(0, cluster_->OwnProtocol(&counts));
        return counts.normal_channel_requests;
    }
    static ToolRun RunBusy(const std::vector<std::string>& args, int min_seconds,
                           const std::vector<Wanted>& wanted = {}) {
        return RunWorkersUntilBusy(*rdma_runner_, args, min_seconds, wanted, ConfDir());
    }
    static void ExpectACleanBenchWrite(uint32_t pool, uint32_t length) {
        const ToolRun run = RunBusy({"--type=bench_write", Flag("pool_id", pool), "--thread_num=2",
                                     Flag("length", length), "--chunk_num=16"},
                                    2);
        ExpectWorkerRunLines(run, false);
        ExpectBenchSummary(run, 2);
    }
    // The queue pairs the cluster's device serves (the fabric's entries of its live QPs).
    static std::vector<std::string> ClusterQps() {
        std::vector<std::string> qpns;
        std::error_code code;
        for (const auto& entry :
             std::filesystem::directory_iterator(FabricDir() + "/dev/soft_198_18_0_2/qp", code)) {
            qpns.push_back(entry.path().filename().string());
        }
        return qpns;
    }
    // A fault command through the provider's control socket of the cluster process.
    static void Inject(const std::string& command) {
        EXPECT_EQ("ok", network::softverbs::Control(FabricDir(), cluster_->pid(), command))
            << command;
    }

    static ToolRunner* rdma_runner_;
    static testcluster::RemoteTestCluster* cluster_;
    static std::string transport_;
};

ToolRunner* VornCcRdma::rdma_runner_ = nullptr;
testcluster::RemoteTestCluster* VornCcRdma::cluster_ = nullptr;
std::string VornCcRdma::transport_;

// Appends whose messages to each server carry one page, the most data one SEND carries, one byte
// more, and far more, on the 3-replica and the 4+2 pool (whose appends come in whole 4 KiB units,
// a quarter of them to each data shard: 64 KiB give 16 KiB shards, 80 KiB give 20 KiB ones), all
// over RDMA and all answered.
TEST_P(VornCcRdma, Rdma_AppendsAcrossTheRendezvousThresholdSucceedOnBothPools) {
    struct Case {
        uint32_t pool;
        uint32_t length;
    };
    for (const Case& c : {Case{1, 4096}, Case{1, 16896}, Case{1, 16897}, Case{1, 1048576},
                          Case{2, 4096}, Case{2, 65536}, Case{2, 81920}, Case{2, 1048576}}) {
        SCOPED_TRACE(std::to_string(c.pool) + " " + std::to_string(c.length));
        const uint64_t before = OwnRequests();
        ExpectACleanBenchWrite(c.pool, c.length);
        EXPECT_GT(OwnRequests(), before);
    }
}

// Long verification runs read back every append and compare it byte for byte with the pattern
// written (a mismatch ends the tool with a failing status): page-aligned appends of 4 KiB to
// 252 KiB on both pools, and appends of any length up to 256 KiB on the 3-replica pool. Chunks
// of 256 KiB fill, are sealed and read back sealed within seconds.
TEST_P(VornCcRdma, Rdma_LongTestsReadBackEveryAppendByteExact) {
    struct Case {
        const char* type;
        uint32_t pool;
    };
    for (const Case& c :
         {Case{"long_test", 1}, Case{"long_test", 2}, Case{"long_test_unalign", 1}}) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.pool));
        const ToolRun run = RunBusy({Flag("type", c.type), Flag("pool_id", c.pool),
                                     "--thread_num=2", "--max_chunk_len=262144"},
                                    5, {"check data success", "SealChunk Callback chunk_id="});
        ExpectWorkerRunLines(run, true);
        EXPECT_THAT(run.out, HasSubstr("check data success"));
        EXPECT_THAT(run.out, HasSubstr("SealChunk Callback chunk_id="));
        EXPECT_EQ("", run.err.substr(0, 2000));
    }
}

// Faults of the cluster's RDMA device under a benchmark of rendezvous-sized appends: the run
// ends when interrupted (no hang), every append either answered or failed with a code, and a
// later run is clean.
TEST_P(VornCcRdma, Rdma_DeviceFaultsEndEveryRequestAndLaterOnesSucceed) {
    struct Fault {
        const char* name;
        std::string command;  // "<qpn>" stands for each of the cluster's queue pairs
        std::string clear;    // what ends the fault once the run is over ("": it ends by itself)
    };
    const Fault faults[] = {
        {"flush", "qp_error soft_198_18_0_2 <qpn>", ""},
        {"qp fatal", "qp_error soft_198_18_0_2 <qpn> fatal", ""},
        {"dropped packets", "drop soft_198_18_0_2 200", "drop soft_198_18_0_2 0"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const pid_t pid =
            rdma_runner_->Start({"--type=bench_write", "--pool_id=1", "--thread_num=2",
                                 "--length=65536", "--chunk_num=16"},
                                ConfDir());
        EXPECT_EQ(BusyWait::kBusy, WaitUntilBusy(*rdma_runner_, pid, std::chrono::seconds(0),
                                                 std::chrono::seconds(60), {}));
        const size_t at = fault.command.find("<qpn>");
        if (at == std::string::npos) {
            Inject(fault.command);
        } else {
            const std::vector<std::string> qpns = ClusterQps();
            EXPECT_FALSE(qpns.empty());
            for (const std::string& qpn : qpns) {
                std::string command = fault.command;
                Inject(command.replace(at, 5, qpn));
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        kill(pid, SIGINT);
        const ToolRun run = rdma_runner_->Finish(pid, std::chrono::seconds(60));
        EXPECT_EQ(0, run.signal) << "the run hung: " << run.out.substr(0, 4000);
        const std::vector<std::string> closing = run.LinesStartingWith("CC CMD Client");
        ASSERT_EQ(1u, closing.size()) << run.out.substr(0, 4000) << run.err.substr(0, 4000);
        if (!fault.clear.empty()) {
            Inject(fault.clear);  // the packets the run did not send are not lost later
        }
        ExpectACleanBenchWrite(1, 65536);
    }
}

// The cluster dies under a benchmark over RDMA: every append in flight fails, both workers end,
// the tool ends with a failing status; a cluster started again in its place serves a new run.
TEST_P(VornCcRdma, Rdma_KilledClusterFailsTheRunAndARestartedOneServes) {
    const pid_t pid = rdma_runner_->Start(
        {"--type=bench_write", "--pool_id=1", "--thread_num=2", "--length=65536", "--chunk_num=16"},
        ConfDir());
    EXPECT_EQ(BusyWait::kBusy, WaitUntilBusy(*rdma_runner_, pid, std::chrono::seconds(0),
                                             std::chrono::seconds(60), {}));
    cluster_->Kill();
    const auto end_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Occurrences(rdma_runner_->OutputSoFar(pid), "SendAppendReqLat=") < 2 &&
           std::chrono::steady_clock::now() < end_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGINT);
    const ToolRun run = rdma_runner_->Finish(pid);
    EXPECT_EQ(0, run.signal) << "the run hung: " << run.out.substr(0, 4000);
    ExpectBothSendersFailedOnce(run);

    delete cluster_;
    cluster_ = nullptr;
    StartCluster();
    ASSERT_NE(cluster_, nullptr);
    ExpectACleanBenchWrite(1, 65536);
}

INSTANTIATE_TEST_SUITE_P(Transports, VornCcRdma, ::testing::Values("rc", "xrc"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zumet::vorn::testing
