// vorn_cc: the chunk-store client tool. One run does one thing, chosen by --type: a single chunk
// command, a file transfer, a benchmark or a long-running verification test. It prints one line
// per step, then "CC CMD Client is going to quit, ret = <result>", and exits with the result.
// No arguments, --help and --helpshort print the tool's flags, --helpfull every flag, --version
// the version; each exits with 0 before anything else runs.
// What cannot run is refused before anything runs, with one line and status -22 (234): an odd
// --io_depth, an unknown --type, a configuration file that does not parse or holds a value its
// option refuses.
#include <gflags/gflags.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>

#include "common/crc32c.h"
#include "common/error.h"
#include "common/perf_clock.h"
#include "config/configs.h"
#include "network/transport/rdma/softverbs/softverbs.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tools/store_tools/single_commands.h"
#include "tools/store_tools/test_data.h"
#include "tools/store_tools/tool_strings.h"
#include "tools/store_tools/vorn_cc_flags.h"
#include "tools/store_tools/worker_runner.h"
#include "vorn_log.h"

namespace {

using namespace zumet::vorn;

constexpr int kInvalidArgument = -22;

// The types that run one command on the main thread, always over RPC.
bool IsRpcOnlyType(const std::string& type) {
    static const std::set<std::string> kTypes = {"read", "write",           "write1",      "query",
                                                 "seal", "alloc",           "delete",      "put",
                                                 "get",  "read_write_file", "batch_delete"};
    return kTypes.count(type) != 0;
}

bool IsWorkerType(const std::string& type) {
    return type == "bench_write" || type == "bench_read" || type == "long_test" ||
           type == "long_test_unalign";
}

// A boolean flag of the flag library (its help flags) set on the command line.
bool LibraryFlagSet(const char* name) {
    std::string value;
    return gflags::GetCommandLineOption(name, &value) && value == "true";
}

// No arguments, "--help" anywhere, or --helpshort: the usage text with the tool's own flags.
bool UsageAsked() {
    const std::vector<std::string>& args = gflags::GetArgvs();
    if (args.size() <= 1) {
        return true;
    }
    for (const std::string& arg : args) {
        if (arg == "--help") {
            return true;
        }
    }
    return LibraryFlagSet("helpshort");
}

// --mock_down_shard_ids: every piece a number, or none of them is used.
void SetMockDownShardIds(store::cc::ChunkClientOptions* options) {
    if (FLAGS_mock_down_shard_ids.empty()) {
        return;
    }
    std::vector<std::string> pieces;
    store::SplitStr(FLAGS_mock_down_shard_ids, ",", &pieces);
    std::set<uint32_t> ids;
    for (std::string& piece : pieces) {
        uint32_t id = 0;
        if (!store::StrToUint32(&piece, &id)) {
            return;
        }
        ids.insert(id);
    }
    options->mock_down_shard_ids.insert(options->mock_down_shard_ids.end(), ids.begin(), ids.end());
}

}  // namespace

int main(int argc, char** argv) {
    // Without an RDMA device, verbs go to the software provider when VORN_SOFTVERBS_DIR names
    // its fabric.
    network::softverbs::Install();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    common::crc32_init();
    gflags::SetUsageMessage(std::string("\nUSAGE:\n") + argv[0] + " [OPTIONS]");
    common::PerfClock::Init();
    gflags::SetVersionString(VORN_VERSION);
    gflags::ParseCommandLineNonHelpFlags(&argc, &argv, true);
    if (UsageAsked()) {
        gflags::ShowUsageWithFlagsRestrict(gflags::GetArgv0(),
                                           gflags::ProgramInvocationShortName());
        return 0;
    }
    if (LibraryFlagSet("helpfull")) {
        gflags::ShowUsageWithFlags(gflags::GetArgv0());
        return 0;
    }
    // The library's other help flags and --version print and end the process here (--version
    // with status 0), before the cluster is touched; without them this returns.
    gflags::HandleCommandLineHelpFlags();

    store::cc::ChunkClientOptions* options = store::cc::ChunkClientOptions::GetInstance();
    options->use_brpc = FLAGS_use_brpc;
    if (IsRpcOnlyType(FLAGS_type) || FLAGS_sparse_read || FLAGS_batch_read) {
        options->use_brpc = true;
        std::printf("FLAGS_type=%s, use_brpc=true\n", FLAGS_type.c_str());
    }
    // Refusals: nothing has run yet, the status is not 0.
    if (FLAGS_io_depth % 2 != 0) {
        std::printf(" io_depth is not an integer multiple of 2, io_depth=%u\n", FLAGS_io_depth);
        return kInvalidArgument;
    }
    if (!IsRpcOnlyType(FLAGS_type) && !IsWorkerType(FLAGS_type)) {
        std::fprintf(stderr, "invalid --type=%s: the types are %s\n", FLAGS_type.c_str(),
                     gflags::GetCommandLineFlagInfoOrDie("type").description.c_str());
        return kInvalidArgument;
    }
    options->enable_read_cache = FLAGS_enable_read_cache;
    options->random_mock_down = FLAGS_random_mock_down;
    options->data_shard_down_num = FLAGS_data_shard_down_num;
    options->code_shard_down_num = FLAGS_code_shard_down_num;
    SetMockDownShardIds(options);

    // A configuration file that cannot be parsed or holds a refused value stops the tool: it must
    // not run on defaults or on half a file. Log settings that do not load only cost the log.
    try {
        Logger::Init(log_service_type::vorn_cc);
    } catch (const common::ConfigValueError& error) {
        std::fprintf(stderr, "configuration refused: %s\n", error.what());
        return kInvalidArgument;
    } catch (const boost::property_tree::ini_parser_error& error) {
        std::fprintf(stderr, "configuration refused: %s\n", error.what());
        return kInvalidArgument;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "log settings not loaded: %s\n", error.what());
    }
    // A network layer that did not start leaves the own-protocol workers without a chunk client
    // (they stop with its Init's code): the layer's own code is named here, where it is known.
    try {
        if (store::cc::ChunkClient::GlobalInit(FLAGS_thread_num) == -1) {
            const int code = store::cc::ChunkClientOptions::GetInstance()->network_start_code;
            std::fprintf(stderr, "network start failed: %d %s\n", code,
                         error::GetErrorMessage(code));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "configuration refused: %s\n", error.what());
        return kInvalidArgument;
    }

    int ret = 0;
    if (FLAGS_type == "long_test" || FLAGS_type == "long_test_unalign") {
        std::printf("GenerateTotalData begin\n");
        store::GenerateTotalData();
        std::printf("GenerateTotalData end\n");
        ret = store::RunWorkers();
    } else if (FLAGS_type == "bench_write" || FLAGS_type == "bench_read") {
        ret = store::RunWorkers();
    } else {
        ret = store::RunCommand();
    }
    // Every worker has been joined and has left the network layer: the layer stops (its
    // transport threads with it) before its dispatchers go.
    store::cc::ChunkClient::GlobalFinit();
    std::printf("CC CMD Client is going to quit, ret = %d\n", ret);
    std::fflush(stdout);
    return ret;
}
