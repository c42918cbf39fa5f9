// vorn_testcluster as a program: started from the example description, it writes the client's
// vorn.conf and vorn_log.conf; a client reading that configuration finds the leading chunk master
// and a chunk server of the published map; SIGTERM ends the program with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/description_parser.h"
#include "config/configs.h"
#include "merix/common/master_client.pb.h"
#include "merix/common/mds_client.pb.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "store/chunk_master.pb.h"
#include "store/chunk_server.pb.h"

namespace zumet::vorn::testcluster {
namespace {

// Empty items are dropped, so "a,,b," gives a and b, and an empty list gives no items. Spaces are
// kept as part of an item.
std::vector<std::string> SplitCommas(const std::string& list) {
    std::vector<std::string> items;
    std::stringstream stream(list);
    for (std::string item; std::getline(stream, item, ',');) {
        if (!item.empty())
            items.push_back(item);
    }
    return items;
}

// A file that cannot be opened reads as an empty string, not as an error. WaitUntilReady depends
// on this, since it may poll before the child has created its output file.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Each test gets its own directory and at most one child process. A test changes description_ or
// conf_dir_ before calling Start, which reads both when it builds the command line.
class TestclusterProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and holds
        // the real path afterwards.
        char pattern[] = "/tmp/vorn_testcluster_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        conf_dir_ = dir_;
    }

    void TearDown() override {
        // Still positive when a test failed early or never stopped the program itself. SIGKILL
        // makes the cleanup independent of the program's signal handling, and the wait ensures
        // that it no longer writes into the directory removed next.
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }

    // Starts the program on description_ with free ports, its configuration in conf_dir_, its
    // logs in conf_dir_/log (the default) and its standard output and error in dir_/out and
    // dir_/err.
    void Start(const std::vector<std::string>& extra_args = {}) {
        // Built before the fork, so that the child only has to take pointers into its own copy of
        // these strings.
        std::vector<std::string> args = {VORN_TESTCLUSTER_PROGRAM, "--description=" + description_,
                                         "--conf_dir=" + conf_dir_, "--any_port"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        const std::string out = dir_ + "/out";
        const std::string err = dir_ + "/err";
        child_ = fork();
        // A failed fork leaves -1 in child_, which TearDown skips.
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            // The redirection is done in the child, before execv, so the program inherits it and
            // the test's own output is untouched. Mode "w" empties a file left by an earlier
            // start.
            if (freopen(out.c_str(), "w", stdout) == nullptr ||
                freopen(err.c_str(), "w", stderr) == nullptr) {
                // _exit, unlike exit, runs none of the exit handlers copied from the test process
                // and does not flush its copied output buffers a second time.
                _exit(126);
            }
            // execv wants a null-terminated array of mutable char pointers. They point into args,
            // which must therefore stay alive and unchanged until the call.
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            // Returns only on failure, so the _exit below is reached just when the program could
            // not be executed. The parent then sees a child that ended before it was ready.
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    // Waits for the ready line, printed after vorn.conf is written.
    bool WaitUntilReady() {
        // The steady clock keeps the 20-second limit independent of changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // The output is looked at before the child's state, so a ready line already written
            // counts even if the program has ended since.
            if (Output().find("vorn_testcluster: ready") != std::string::npos)
                return true;
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs and its pid once it has ended,
            // so a program that fails at start is reported at once instead of after the full 20
            // seconds.
            if (waitpid(child_, &status, WNOHANG) == child_) {
                // The call above has reaped the child, and its pid may be reused; TearDown must
                // not signal it.
                child_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // On a time-out child_ stays set, which leaves the kill to TearDown.
        return false;
    }

    std::string Output() const { return ReadFile(dir_ + "/out"); }
    std::string Errors() const { return ReadFile(dir_ + "/err"); }

    std::string description_ = VORN_EXAMPLE_CLUSTER;
    std::string dir_;
    std::string conf_dir_;
    // Positive exactly while there is a child to reap; whoever waits for it resets this to -1. The
    // value must never reach kill, where -1 addresses every process the user may signal.
    pid_t child_ = -1;
};

TEST_F(TestclusterProgram, WritesAConfigurationThatReachesTheCluster) {
    Start();
    ASSERT_TRUE(WaitUntilReady()) << "vorn_testcluster did not come up: " << Errors();
    // The program logs through the vorn_log.conf it wrote, into a directory below its own
    // configuration directory (no fixed path that another user could take first).
    EXPECT_NE(ReadFile(dir_ + "/vorn_log.conf").find("FileDir=\"" + dir_ + "/log\"\n"),
              std::string::npos)
        << ReadFile(dir_ + "/vorn_log.conf");
    bool log_file = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/log")) {
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test.
        log_file |= entry.path().filename().string().rfind("chunkserver_", 0) == 0;
    }
    EXPECT_TRUE(log_file);

    // The chunk client reads the masters from [global] and its time-outs from [chunkclient].
    common::Configs global("global");
    global.ReadConfFile(dir_ + "/vorn.conf");
    common::Configs chunkclient("chunkclient");
    chunkclient.ReadConfFile(dir_ + "/vorn.conf");
    const std::vector<std::string> masters = SplitCommas(global.cm_addr_list);
    ASSERT_EQ(masters.size(), 3u);
    EXPECT_LE(chunkclient.cs_rpc_timeout_ms, 5000);
    EXPECT_LE(chunkclient.cm_rpc_timeout_ms, 5000);
    EXPECT_FALSE(chunkclient.cc_fc_use_rdma);
    EXPECT_EQ(global.log_config_file, dir_ + "/vorn_log.conf");

    // The leader answers the leader question with the pools' versions.
    rpc::ChannelOptions options;
    // Both channels below share these options, so the chunk server query also runs under the chunk
    // master time-out read from vorn.conf.
    options.timeout_ms = static_cast<int32_t>(chunkclient.cm_rpc_timeout_ms);
    rpc::Channel leader_channel;
    // The first address in the list is taken to be the leader; the success flag checked below
    // confirms it.
    ASSERT_EQ(leader_channel.Init(masters[0].c_str(), &options), 0);
    ::store::ChunkMasterService_Stub leader(&leader_channel);
    rpc::Controller ask_cntl;
    ::store::AskChunkMasterRequest ask;
    ::store::AskChunkMasterResponse answer;
    // Without a completion callback the call blocks, so the answer can be read on the next lines.
    // The same holds for the other calls in these tests.
    leader.DealAskRequest(&ask_cntl, &ask, &answer, nullptr);
    ASSERT_FALSE(ask_cntl.Failed()) << ask_cntl.ErrorText();
    EXPECT_TRUE(answer.success());
    // One entry for each of the example's two pools.
    EXPECT_EQ(answer.cdmap_info_size(), 2);

    // A chunk server named by the published map answers a query.
    rpc::Controller map_cntl;
    ::store::ChunkDistributionMapRequest map_request;
    map_request.set_pool_id(1);
    ::store::ChunkDistributionMapResponse map;
    leader.DealChunkDistributionMapRequest(&map_cntl, &map_request, &map, nullptr);
    ASSERT_FALSE(map_cntl.Failed());
    ASSERT_GT(map.cdmap().vdisks_set().vdisks_set_size(), 0);
    // A shard names its disk by id only. The address has to be looked up in the map's disk list,
    // as the loop below does.
    const ::store::ShardInfo& shard = map.cdmap().pgs_set().pgs(0).init_set(0);
    std::string server_address;
    for (const ::store::VDiskInfo& disk : map.cdmap().vdisks_set().vdisks_set()) {
        if (disk.vdisk_id() == shard.vdisk_id())
            server_address = disk.io_address();
    }
    rpc::Channel server_channel;
    ASSERT_EQ(server_channel.Init(server_address.c_str(), &options), 0);
    ::store::ChunkServerService_Stub server(&server_channel);
    rpc::Controller query_cntl;
    ::store::ChunkIORequest query;
    // The shift needs a 64-bit operand, since 56 exceeds the width of int. It binds tighter than
    // the bitwise or, so the id is 2^56 + 8; 8 modulo 8 groups is 0, the group whose shard was
    // picked from the map above.
    query.set_chunk_id(uint64_t{1} << 56 | 8);  // placement group 0 of 8
    query.set_type(::store::QUERY);
    // Has to be the disk whose address was looked up, so that the query reaches the server holding
    // that shard.
    query.set_disk_id(shard.vdisk_id());
    query.set_is_client(true);
    ::store::ChunkIOResponse query_response;
    server.DealChunkIORequest(&query_cntl, &query, &query_response, nullptr);
    ASSERT_FALSE(query_cntl.Failed()) << query_cntl.ErrorText();
    // No chunk has been written, so the expected answer is an error code inside a successful call.
    // The Failed check above rules out a transport error first.
    EXPECT_EQ(query_response.r(), 12102) << "chunk is not exist";

    // SIGTERM stops the program cleanly.
    ASSERT_EQ(kill(child_, SIGTERM), 0);
    int status = 0;
    // Blocks without a time limit: a program that ignored the signal would hang the test here.
    ASSERT_EQ(waitpid(child_, &status, 0), child_);
    child_ = -1;
    // Tells a handled signal from a fatal one. A program killed by the default action of SIGTERM
    // has no exit status, and WEXITSTATUS would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The seed file system: vorn.conf names the file-system master, which grants a client id and
// publishes a map whose metadata servers answer.
TEST_F(TestclusterProgram, ServesTheSeedFileSystem) {
    description_ = VORN_MERIX_CLUSTER;
    Start();
    ASSERT_TRUE(WaitUntilReady()) << "vorn_testcluster did not come up: " << Errors();
    // Only the host and the colon are matched, because --any_port makes the port differ from run
    // to run.
    EXPECT_NE(Output().find(", file-system masters 127.0.0.1:"), std::string::npos) << Output();
    common::Configs global("global");
    global.ReadConfFile(dir_ + "/vorn.conf");
    const std::vector<std::string> fs_masters = SplitCommas(global.fm_addr_list);
    ASSERT_EQ(fs_masters.size(), 1u);

    rpc::Channel master_channel;
    ASSERT_EQ(master_channel.Init(fs_masters[0].c_str(), nullptr), 0);
    ::merix::ClientToFsMasterService_Stub master(&master_channel);
    rpc::Controller apply_cntl;
    ::merix::ApplyClientIDRequest apply;
    apply.set_wwn("program-test");
    ::merix::ApplyClientIDResponse lease;
    master.DealApplyClientIDRequest(&apply_cntl, &apply, &lease, nullptr);
    ASSERT_FALSE(apply_cntl.Failed()) << apply_cntl.ErrorText();
    ASSERT_EQ(lease.r(), 0);
    EXPECT_EQ(lease.lease_length(), 10u);

    rpc::Controller map_cntl;
    ::merix::GetFsMapRequest map_request;
    map_request.set_fs_id(2);
    ::merix::GetFsMapResponse map;
    master.DealGetFSMapRequest(&map_cntl, &map_request, &map, nullptr);
    ASSERT_FALSE(map_cntl.Failed());
    ASSERT_EQ(map.r(), 0);
    EXPECT_EQ(map.fsmap_info().fs_name(), "Merix");
    ASSERT_EQ(map.fsmap_info().shardrange_list_size(), 3);
    ASSERT_EQ(map.fsmap_info().mds_addr_list_size(), 3);
    // The first range is used as the one covering the path queried below. Its server id and
    // version go into the request.
    const ::merix::ShardRangeInFsMap& root = map.fsmap_info().shardrange_list(0);
    std::string mds_address;
    for (const ::merix::MdsAddrInFsMap& entry : map.fsmap_info().mds_addr_list()) {
        if (entry.mds_id() == root.mds_id())
            mds_address = entry.addr();
    }
    rpc::Channel mds_channel;
    ASSERT_EQ(mds_channel.Init(mds_address.c_str(), nullptr), 0);
    ::merix::ClientToMdsMetaService_Stub mds(&mds_channel);
    rpc::Controller query_cntl;
    ::merix::QueryPathRequest query;
    ::merix::MetaOPCommon* info = query.mutable_info();
    // The request repeats what the two earlier answers gave: the client id from the lease, and the
    // file-system, map and shard versions from the map. Hence the order of the three calls.
    info->set_client_id(lease.client_id());
    info->set_mds_id(root.mds_id());
    info->set_fs_id(2);
    info->set_fs_ver(map.fsmap_info().fs_version());
    info->set_fsmap_ver(map.fsmap_info().map_version());
    info->mutable_shard_ver()->set_type(::merix::NAME_SHARD_VERSION);
    info->mutable_shard_ver()->set_ver(root.version());
    // The path starts with the file system's own name and has no leading slash. Nothing creates it
    // in this test, so it has to come from the seed.
    query.set_path("Merix");
    ::merix::QueryPathResponse exists;
    mds.DealQueryPathRequest(&query_cntl, &query, &exists, nullptr);
    ASSERT_FALSE(query_cntl.Failed()) << query_cntl.ErrorText();
    EXPECT_EQ(exists.response().r(), 0);
    EXPECT_TRUE(exists.is_exist());
}

// --show_placement prints every group before the ready line; the example's replicated groups
// lie on three servers each, its 4+2 groups on two disks of every server.
TEST_F(TestclusterProgram, ShowsThePlacementOfEveryGroup) {
    Start({"--show_placement"});
    ASSERT_TRUE(WaitUntilReady()) << "vorn_testcluster did not come up: " << Errors();
    const std::string out = Output();
    // Disks 1 to 3 lie on cs0, 4 to 6 on cs1 and 7 to 9 on cs2, so disks 6,9,1 give cs1,cs2,cs0.
    // The newline closing each expected line rules out further servers after the listed ones.
    for (const char* line : {
             "vorn_testcluster: placement pool 1 pg 0 -> disks 1,4,7 -> servers cs0,cs1,cs2\n",
             "vorn_testcluster: placement pool 1 pg 7 -> disks 6,9,1 -> servers cs1,cs2,cs0\n",
             "vorn_testcluster: placement pool 2 pg 3 -> disks 2,5,8,3,6,9 -> servers "
             "cs0,cs1,cs2,cs0,cs1,cs2\n",
         }) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "not in:\n" << out;
    }
    size_t groups = 0;
    for (size_t at = out.find("placement pool"); at != std::string::npos;
         at = out.find("placement pool", at + 1)) {
        ++groups;
    }
    // Eight groups of pool 1 and four of pool 2.
    EXPECT_EQ(groups, 12u) << out;
    // Compares the last placement line with the first "ready", which covers all the groups at
    // once.
    EXPECT_LT(out.rfind("placement pool"), out.find("ready"));
    // A 4+2 group has six shards for three servers, so two share each server. The program reports
    // this on standard error and starts all the same.
    EXPECT_NE(Errors().find("vorn_testcluster: pool 2: more shards (6) than chunk servers (3)"),
              std::string::npos)
        << Errors();
}

// A --conf_dir that does not exist is created, for the owner only, with missing parents.
TEST_F(TestclusterProgram, CreatesAMissingConfigurationDirectory) {
    // Two levels are missing here, "new" and "conf" below it.
    conf_dir_ = dir_ + "/new/conf";
    Start();
    ASSERT_TRUE(WaitUntilReady()) << "vorn_testcluster did not come up: " << Errors();
    // An exact comparison: a single permission bit for group or others fails it.
    EXPECT_EQ(std::filesystem::status(conf_dir_).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::exists(conf_dir_ + "/vorn.conf"));
    EXPECT_TRUE(std::filesystem::exists(conf_dir_ + "/vorn_log.conf"));
}

// The exit status and the standard output and error of the program run to its end.
struct Finished {
    // Stays -1 when the program could not be run or did not exit normally.
    int status = -1;
    std::string output;
};
// Blocks until the program ends, so it suits only arguments with which the program stops by
// itself. They pass through a shell unquoted, so a space separates arguments, and 2>&1 puts both
// streams into one text.
Finished RunToEnd(const std::string& arguments) {
    const std::string command = std::string(VORN_TESTCLUSTER_PROGRAM) + " " + arguments + " 2>&1";
    Finished finished;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return finished;
    char buffer[4096];
    // Reads up to the end of the pipe before pclose, so a program with much output cannot block on
    // a full pipe while it is being waited for.
    for (size_t got; (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        finished.output.append(buffer, got);
    // pclose gives a wait status, not an exit code, so it is decoded with the same macros as the
    // result of waitpid.
    const int status = pclose(pipe);
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
}

TEST(TestclusterProgramArguments, RefusesAMissingDescription) {
    const Finished run = RunToEnd("--description=/nonexistent/none.cluster");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("cannot read description /nonexistent/none.cluster"),
              std::string::npos)
        << run.output;
}

// --help and --helpshort print the program's own flags only, --helpfull every flag; all exit 0
// and start nothing.
TEST(TestclusterProgramArguments, HelpFlagsPrintAndExitZero) {
    char pattern[] = "/tmp/vorn_testcluster_help_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Only named, not created. All three runs share it, and its continued absence shows that none
    // of them got as far as writing a configuration.
    const std::string conf_dir = std::string(pattern) + "/conf";
    for (const char* flag : {"--help", "--helpshort", "--helpfull"}) {
        const Finished run = RunToEnd(std::string(flag) + " --description=" + VORN_EXAMPLE_CLUSTER +
                                      " --conf_dir=" + conf_dir);
        EXPECT_EQ(run.status, 0) << flag << ": " << run.output;
        for (const char* own :
             {"-description", "-conf_dir", "-log_dir", "-any_port", "-show_placement"}) {
            EXPECT_NE(run.output.find(own), std::string::npos) << flag << ": " << own;
        }
        // -max_body_size is not among the program's own flags, so it must appear with --helpfull
        // and be absent with the other two.
        const bool every_flag = std::string(flag) == "--helpfull";
        EXPECT_EQ(run.output.find("-max_body_size") != std::string::npos, every_flag) << flag;
        EXPECT_EQ(run.output.find("vorn_testcluster: ready"), std::string::npos) << flag;
        EXPECT_FALSE(std::filesystem::exists(conf_dir)) << flag << ": the cluster was started";
    }
    std::filesystem::remove_all(pattern);
}

// A --conf_dir that cannot be created is named with the system's reason.
TEST(TestclusterProgramArguments, SaysWhyTheConfigurationDirectoryCannotBeMade) {
    char pattern[] = "/tmp/vorn_testcluster_conf_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // A regular file in the place of a parent directory makes the creation fail for every user,
    // root included, which a directory without write permission would not.
    const std::string blocker = std::string(pattern) + "/file";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the program runs.
    std::ofstream(blocker) << "not a directory";
    const Finished run = RunToEnd(std::string("--description=") + VORN_EXAMPLE_CLUSTER +
                                  " --any_port --conf_dir=" + blocker + "/conf");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("cannot create " + blocker + "/conf: Not a directory"),
              std::string::npos)
        << run.output;
    std::filesystem::remove_all(pattern);
}

// The demo's first line says what the cluster description inside scripts/demo.sh holds, and the
// README quotes that line, so that neither can drift from the demo.
TEST(DemoFirstLine, MatchesTheDemosClusterAndTheReadme) {
    const std::string demo = ReadFile(VORN_SOURCE_DIR "/scripts/demo.sh");
    const std::string readme = ReadFile(VORN_SOURCE_DIR "/README.md");
    // The end of the shell line that opens the here-document; the description starts right behind
    // it.
    const std::string opening = "demo.cluster\" <<'EOF'\n";
    const size_t begin = demo.find(opening);
    ASSERT_NE(begin, std::string::npos) << "no cluster description in demo.sh";
    const size_t text_begin = begin + opening.size();
    // Searched from the start of the text, so an earlier EOF line cannot match. The newline before
    // the closing EOF is not part of the text parsed.
    const size_t text_end = demo.find("\nEOF\n", text_begin);
    ASSERT_NE(text_end, std::string::npos);
    ClusterDescription description;
    std::string error;
    ASSERT_TRUE(ParseClusterDescription(demo.substr(text_begin, text_end - text_begin),
                                        &description, &error))
        << error;

    std::string line = "loopback cluster up: " + std::to_string(description.masters.size()) +
                       " chunk masters, " + std::to_string(description.servers.size()) +
                       " chunk servers";
    // Sets the pools off from the server counts; from the second pool on a comma is used. A
    // 3-replica pool 1 and a 4+2 pool 2 give "; pool 1 = 3 replicas, pool 2 = EC 4+2".
    std::string separator = "; ";
    for (const auto& [pool_id, pool] : description.pools) {
        line += separator + "pool " + std::to_string(pool_id) + " = " +
                (pool.erasure_coded ? "EC " + std::to_string(pool.data_shards) + "+" +
                                          std::to_string(pool.code_shards)
                                    : std::to_string(pool.replicas) + " replicas");
        separator = ", ";
    }
    // The search begins at the end of the description, so only an echo after it counts.
    EXPECT_NE(demo.find("echo \"" + line + "\"\n", text_end), std::string::npos)
        << "demo.sh does not print: " << line;
    // The newlines on both sides require the README to hold it as a line of its own, not inside a
    // sentence.
    EXPECT_NE(readme.find("\n" + line + "\n"), std::string::npos)
        << "README.md does not quote: " << line;
}

}  // namespace
}  // namespace zumet::vorn::testcluster
