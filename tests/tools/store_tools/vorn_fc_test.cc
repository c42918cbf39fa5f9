// vorn_fc end to end: the program runs against an in-process loopback cluster started from the
// seed description (merix.cluster on free ports), and every operation's lines, files and exit
// status are checked. The CMake table runs each group of cases (the part of the test name before
// the first '_') as a ctest of its own; the cases of a group share one cluster and run in order.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/merix_description.h"
#include "tools/store_tools/tool_runner.h"

namespace zumet::vorn::testing {
namespace {

// The exit status of a result.
int Status(int ret) {
    // An exit status keeps the low eight bits of the return value, so -12534 becomes 10 (-12534 +
    // 49 * 256) and -17 becomes 239. The expected statuses written as plain numbers below follow
    // the same arithmetic.
    return static_cast<uint8_t>(ret);
}

std::string Flag(const std::string& name, const std::string& value) {
    return "--" + name + "=" + value;
}

std::vector<std::string> Lines(const std::string& text) {
    // A final newline adds no extra entry and empty text gives an empty vector, which is what the
    // cases with {} as their lines compare against. Blank lines inside the text are kept.
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string RandomBytes(size_t size, uint32_t seed) {
    // The generator's sequence is fixed by the standard, so the same size and seed give the same
    // bytes on every run and a failure can be repeated.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        // Keeps the low eight bits of each 32-bit draw, so zero bytes and newlines occur too and a
        // copy that treats the data as text would show.
        byte = static_cast<char>(generator());
    }
    return bytes;
}

// The seed description with every endpoint on a free port.
std::string SeedDescription() {
    std::string text = ReadWholeFile(VORN_MERIX_CLUSTER);
    const std::string host = "127.0.0.1:";
    for (size_t at = text.find(host); at != std::string::npos; at = text.find(host, at)) {
        // Stepping past the address puts at on the port and also makes the next search start
        // behind this match; without it the loop would find the same endpoint forever.
        at += host.size();
        // If the digits run to the end of the text this is npos, and replace then clamps the huge
        // count to what is left.
        const size_t digits = text.find_first_not_of("0123456789", at);
        text.replace(at, digits - at, "0");
    }
    return text;
}

// The expected bytes of /usr/lib/os-release in the seed namespace. Its 5096 bytes match the
// file_length that GetFileStat prints, and the offsets used below are chosen around that size.
const std::string kSeedText = testcluster::SeedContent(0, 5096);

// One runner, with its cluster and work directory, serves all tests of the suite that run in the
// process. Files and namespace changes therefore carry over from one test to the next, and names
// under the work directory must not clash by accident.
class VornFc : public ::testing::Test {
  protected:
    // Called once before the first test, not per test. The suite owns the runner through this raw
    // pointer until TearDownTestSuite deletes it.
    static void SetUpTestSuite() { runner_ = new ToolRunner(VORN_FC_PROGRAM, SeedDescription()); }
    static void TearDownTestSuite() {
        delete runner_;
        runner_ = nullptr;
    }

    static ToolRun Run(const std::vector<std::string>& args) { return runner_->Run(args); }
    // Local inputs and outputs all go below the runner's work directory; namespace paths such as
    // /usr/lib are passed as they are.
    static std::string Path(const std::string& name) { return runner_->work_dir() + "/" + name; }

    // One run, its exact stdout lines and its exit status.
    struct Case {
        std::vector<std::string> args;
        // Compared in full and in order, so an additional line fails the case as much as a missing
        // one.
        std::vector<std::string> lines;
        // The status as the parent process sees it, 0 to 255, never the negative return value.
        int status;
    };
    // Runs the cases strictly in order against the shared cluster. The checks do not stop at a
    // failure, so one broken case can make later ones fail that needed its effect; look at the
    // first failure first.
    static void Expect(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const ToolRun run = Run(c.args);
            // The joined arguments identify the failing case, since all cases report from the same
            // two source lines.
            std::string shown;
            for (const std::string& arg : c.args) {
                shown += arg + " ";
            }
            EXPECT_EQ(run.exit_code, c.status) << shown << "\n" << run.out << run.err;
            EXPECT_EQ(Lines(run.out), c.lines) << shown << "\n" << run.err;
        }
    }

    // Static because the framework builds a new fixture object for each test, while the cluster
    // has to outlive them.
    static ToolRunner* runner_;
};

ToolRunner* VornFc::runner_ = nullptr;

// The closing line of operations that mount, work and unmount. Cases that fail after the mount
// expect no such line, and MountFS prints its own shorter form without the name.
const std::string kUnmounted = "UnMountFS success! fs_id = 2 fs_name = Merix";

// Every --type against the seed namespace, in an order where each run finds what the ones before
// it left: the lines and statuses of success and of the refusals an operator meets.
TEST_F(VornFc, Types_EveryOperationAgainstTheSeed) {
    // Two Pread cases share this output. The second asks for offset 4294967301, which is 2^32 + 5:
    // cut to 32 bits it would read happily from offset 5, so its failure shows that the full
    // offset is used.
    const std::string pread_out = Path("pread.out");
    const std::string read_out = Path("read.out");
    WriteWholeFile(read_out, std::string(300, 'x'));  // Read needs an existing output: truncated
    const std::string short_input = Path("short.in");
    // Shorter than the 100 bytes the Append case asks for, to exercise input that ends early.
    WriteWholeFile(short_input, std::string(30, 'q'));
    // The later cases form a chain: /usr/share is created, app is appended there and renamed to b,
    // then the directory becomes /usr/local, where ReleaseFileLock and the copies below look for
    // b. Moving or removing one case breaks those after it. The repeated DeleteFile and
    // DeleteDirectory cases rely on the first run having removed the entry.
    Expect({
        {{}, {"CreateFS fail! pool_id = 2 fs_name = Merix ret = -12534"}, 10},
        {{"--type=DeleteFS"}, {"DeleteFS fail! pool_id = 2 fs_name = Merix ret = -12534"}, 10},
        {{"--type=MountFS"},
         {"MountFS success! fs_id = 2 pool_id = 2 fs_name = Merix", "UnMountFS success! fs_id = 2"},
         0},
        {{"--type=UnMountFS"}, {"UnMountFS fail! fs_id = 2 ret = -12504"}, 40},
        {{"--type=ListDirectory"},
         {"ListDirectory success! fs_id = 2 dir_path = /usr/bin directory list:", "sub/", "ls",
          kUnmounted},
         0},
        {{"--type=IsExist"},
         {"IsExist success! fs_id = 2 file_path = /usr/lib/os-release exist", kUnmounted},
         0},
        {{"--type=IsExist", "--file_path=/usr/lib/absent"},
         {"IsExist not exist! fs_id = 2 file_path = /usr/lib/absent"},
         6},
        {{"--type=GetFileStat"},
         {"GetFileStat success! fs_id = 2 file_path = /usr/lib/os-release",
          "FileStat: file_length = 5096 modify_time = 0", kUnmounted},
         0},
        {{"--type=Pread", "--auth=read_only", "--offset=4090", "--length=20",
          Flag("outfile", pread_out)},
         {"OpenFile success! fs_id = 2 file_path = /usr/lib/os-release auth = read_only fid = 1",
          "Pread success! file_id = 1 offset = 4090 length = 20", "CloseFile success! file_id = 1",
          kUnmounted},
         0},
        {{"--type=Pread", "--offset=4294967301", Flag("outfile", pread_out)},
         {"OpenFile success! fs_id = 2 file_path = /usr/lib/os-release auth = read_write fid = 1",
          "Pread fail! file_id = 1 offset = 4294967301 length = 1024 ret = -12305"},
         Status(-12305)},
        {{"--type=Read", "--auth=read_only", "--length=100", Flag("outfile", read_out)},
         {"OpenFile success! fs_id = 2 file_path = /usr/lib/os-release auth = read_only fid = 1",
          "Read success! file_id = 1 length = 100", "CloseFile success! file_id = 1", kUnmounted},
         0},
        {{"--type=Read", "--auth=read_only", Flag("outfile", Path("absent.out"))},
         {"OpenFile success! fs_id = 2 file_path = /usr/lib/os-release auth = read_only fid = 1",
          "Read success! file_id = 1 length = 1024",
          "open output file=" + Path("absent.out") + " fail"},
         255},
        {{"--type=Read", "--auth=write_only"}, {"OpenFile fail! error auth type=write_only"}, 255},
        {{"--type=Seek_Read_Tell", "--auth=read_only", "--offset=5000", "--length=200",
          Flag("outfile", read_out)},
         {"OpenFile success! fs_id = 2 file_path = /usr/lib/os-release auth = read_only fid = 1",
          "Tell success! file_id = 1 read_location = 0", "Seek success! file_id = 1 offset = 5000",
          "Tell success! file_id = 1 read_location = 5000",
          "Read success! file_id = 1 length = 200",
          "Tell success! file_id = 1 read_location = 5096", "CloseFile success! file_id = 1",
          kUnmounted},
         0},
        {{"--type=OpenFile", "--file_path=/usr/lib/locked"},
         {"OpenFile fail! fs_id = 2 file_path = /usr/lib/locked auth = read_write ret = -12505"},
         39},
        {{"--type=OpenFile", "--auth=read_only"},
         {"OpenFile success! fs_id = 2 file_path = /usr/lib/os-release auth = read_only fid = 1",
          "press Enter to close file", "CloseFile success! file_id = 1", kUnmounted},
         0},
        {{"--type=CreateDirectory", "--dir_path=/usr/share"},
         {"MountFS success! fs_id = 2 pool_id = 2 fs_name = Merix",
          "CreateDirectory success! fs_id = 2 dir_path = /usr/share", kUnmounted},
         0},
        {{"--type=CreateFile", "--file_path=/usr/share/new"},
         {"CreateFile success! fs_id = 2 file_path = /usr/share/new", kUnmounted},
         0},
        {{"--type=DeleteFile", "--file_path=/usr/share/new"},
         {"DeleteFile success! fs_id = 2 file_path = /usr/share/new", kUnmounted},
         0},
        {{"--type=DeleteFile", "--file_path=/usr/share/new"},
         {"DeleteFile fail! fs_id = 2 file_path = /usr/share/new ret = -11002"},
         6},
        {{"--type=Append", "--file_path=/usr/share/app", "--length=100",
          Flag("infile", short_input)},
         {"OpenFile success! fs_id = 2 file_path = /usr/share/app auth = read_write fid = 1",
          "Append success! file_id = 1 actul_length=100", "CloseFile success! file_id = 1",
          kUnmounted},
         0},
        {{"--type=Append", "--auth=read_only"}, {"OpenFile fail! error auth type=read_only"}, 255},
        {{"--type=RenameFile", "--old_file_path=/usr/share/app", "--new_file_path=/usr/share/b"},
         {"RenameFile success! fs_id = 2 old_file_path = /usr/share/app new_file_path = "
          "/usr/share/b",
          kUnmounted},
         0},
        {{"--type=RenameDirectory", "--old_dir_path=/usr/share", "--new_dir_path=/usr/local"},
         {"RenameDirectory success! fs_id = 2 old_dir_path = /usr/share new_dir_path = /usr/local",
          kUnmounted},
         0},
        {{"--type=DeleteDirectory", "--dir_path=/usr/bin/sub"},
         {"DeleteDirectory success! fs_id = 2 dir_path = /usr/bin/sub", kUnmounted},
         0},
        {{"--type=DeleteDirectory", "--dir_path=/usr/bin/sub"},
         {"DeleteDirectory fail! fs_id = 2 dir_path = /usr/bin/sub ret = -11002"},
         6},
        {{"--type=ReleaseFileLock", "--file_path=/usr/local/b"},
         {"OpenFile success! fs_id = 2 file_path = /usr/local/b auth = read_write fid = 1",
          "ReleaseFileLock fail! file_id = 1 ret = -12534"},
         10},
        {{"--type=Batch_CreateFile"}, {}, 0},
        {{"--type=createfs"},
         {"error Merix operation=createfs, please input correct Merix operation"},
         Status(-22)},
    });
    // Also shows that the failed Pread at the large offset, given the same output path, left the
    // earlier result alone.
    EXPECT_EQ(ReadWholeFile(pread_out), kSeedText.substr(4090, 20));
    // The read starts at 5000 and asks for 200 bytes, but the file ends at 5096, so 96 arrive. The
    // file held 300 and then 100 bytes before, so a leftover tail would make this comparison fail.
    EXPECT_EQ(ReadWholeFile(read_out), kSeedText.substr(5000, 96));
    // The three copies, each once; their cases are the Copies group's.
    const std::string out = Path("types-app");
    // Successful copies print nothing. DumpFile needs its target absent, PutFile then uploads that
    // same dump as c, and DumpDir finds both b and c.
    Expect(
        {{{"--type=DumpFile", "--file_path=/usr/local/b", Flag("outfile", out)}, {}, 0},
         {{"--type=PutFile", "--file_path=/usr/local/c", Flag("infile", out)}, {}, 0},
         {{"--type=DumpDir", "--dir_path=/usr/local", Flag("outdir", Path("types-tree"))}, {}, 0}});
    // Append sent its 30 input bytes and 70 zeros.
    EXPECT_EQ(ReadWholeFile(out), std::string(30, 'q') + std::string(70, '\0'));
    // Entries land directly below the output directory, without the /usr/local prefix.
    EXPECT_EQ(ReadWholeFile(Path("types-tree/b")), ReadWholeFile(out));
    EXPECT_EQ(ReadWholeFile(Path("types-tree/c")), ReadWholeFile(out));
}

TEST_F(VornFc, Usage_HelpNeedsNoCluster) {
    // A configuration directory that describes no cluster, so both runs below can succeed only if
    // the arguments are handled before any connection is needed.
    const std::string no_cluster = runner_->MakeConfDir("nocluster", "[global]\n", "");
    const ToolRun run = runner_->Run({"--help"}, std::chrono::seconds(60), no_cluster);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("-fs_name"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("vorn_fc_flags.cc"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("-use_brpc"), std::string::npos) << "the tool's own flags only";
    // The usage text with the operation names goes to stderr here. The two fragments checked are
    // the start of the list and the copy operations.
    const ToolRun unknown = runner_->Run({"--type=Nope"}, std::chrono::seconds(60), no_cluster);
    EXPECT_EQ(unknown.exit_code, Status(-22));
    EXPECT_NE(unknown.err.find("CreateFS/DeleteFS/MountFS"), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.err.find("/DumpFile/PutFile/DumpDir"), std::string::npos) << unknown.err;
}

TEST_F(VornFc, Copies_RoundTripRefuseExistingTargetsAndLinks) {
    const std::string in = Path("big.in");
    // 3145851 bytes: several megabytes with an odd remainder, so the copy has to handle a last
    // piece that is not a round size.
    WriteWholeFile(in, RandomBytes(3 * 1024 * 1024 + 123, 7));
    const std::string back = Path("big.out");
    // The first two cases need fresh targets and the next two need those same targets to exist. A
    // directory as the output file is refused even with --force.
    Expect({
        {{"--type=PutFile", "--file_path=/usr/lib/big", Flag("infile", in)}, {}, 0},
        {{"--type=DumpFile", "--file_path=/usr/lib/big", Flag("outfile", back)}, {}, 0},
        {{"--type=PutFile", "--file_path=/usr/lib/big", Flag("infile", in)},
         {"[DumpFile] Target file:'/usr/lib/big' is already exist."},
         Status(-17)},
        {{"--type=DumpFile", "--file_path=/usr/lib/big", Flag("outfile", back)},
         {"[DumpFile] Output file:'" + back + "' is already exist."},
         Status(-17)},
        {{"--type=DumpFile", "--file_path=/usr/lib/big", Flag("outfile", runner_->work_dir()),
          "--force"},
         {"[DumpFile] Output file:'" + runner_->work_dir() + "' is already exist."},
         Status(-17)},
        {{"--type=DumpFile", "--file_path=/usr/lib/absent", Flag("outfile", Path("none"))},
         {"[DumpFile] Failed to open input file:'/usr/lib/absent'. ret = -11002"},
         6},
    });
    // Read after the refusals, so it covers both the round trip and that the refused dumps left
    // the output untouched.
    EXPECT_EQ(ReadWholeFile(back), ReadWholeFile(in));

    // --force replaces, and a file already there keeps its permissions.
    ASSERT_EQ(::chmod(back.c_str(), 0600), 0);
    const std::string in2 = Path("small.in");
    // Eight bytes over a file of about three megabytes: any part of the old content that survived
    // on either side would show in the comparison.
    WriteWholeFile(in2, "replaced");
    Expect({{{"--type=PutFile", "--file_path=/usr/lib/big", Flag("infile", in2), "--force"}, {}, 0},
            {{"--type=DumpFile", "--file_path=/usr/lib/big", Flag("outfile", back), "--force"},
             {},
             0}});
    EXPECT_EQ(ReadWholeFile(back), "replaced");
    struct stat status {};
    ASSERT_EQ(::stat(back.c_str(), &status), 0);
    // The 0600 set above is not carried over to the replaced output. The mask drops the file type
    // bits from st_mode.
    EXPECT_EQ(status.st_mode & 0777, 0644u) << "a replaced file is a new file";

    // A link where the target goes is never written through.
    const std::string victim = Path("victim");
    // Known content behind the link. A nonzero exit alone would not prove that nothing was written
    // before the failure, so the content is compared after both runs.
    WriteWholeFile(victim, "untouched");
    const std::string link = Path("link");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const ToolRun through_link =
        Run({"--type=DumpFile", "--file_path=/usr/lib/big", Flag("outfile", link), "--force"});
    EXPECT_NE(through_link.exit_code, 0) << through_link.out;
    // Pread is tried separately because it takes an output file without being one of the copy
    // operations.
    const ToolRun pread_link = Run({"--type=Pread", Flag("outfile", link)});
    EXPECT_NE(pread_link.exit_code, 0) << pread_link.out;
    EXPECT_EQ(ReadWholeFile(victim), "untouched");
    // The link leads to a real directory, so a check that followed links would accept it as a
    // target.
    const std::string tree_link = Path("tree-link");
    ASSERT_EQ(::symlink(runner_->work_dir().c_str(), tree_link.c_str()), 0);
    const ToolRun dir_link = Run({"--type=DumpDir", "--dir_path=/usr", Flag("outdir", tree_link)});
    // A plain 17 here, unlike the 239 that DumpFile's -17 turns into, and the message is looked
    // for on stderr instead of stdout.
    EXPECT_EQ(dir_link.exit_code, 17) << dir_link.out << dir_link.err;
    EXPECT_NE(dir_link.err.find("A non-directory entity"), std::string::npos) << dir_link.err;
}

TEST_F(VornFc, Copies_ATreeRoundTripsWithTheListingsNamesOnly) {
    const std::string tree = Path("tree");
    const ToolRun run = Run({"--type=DumpDir", "--dir_path=/usr", Flag("outdir", tree)});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The prefix given as dir_path is dropped: /usr/lib/os-release becomes lib/os-release below
    // the target.
    EXPECT_EQ(ReadWholeFile(tree + "/lib/os-release"), kSeedText);
    EXPECT_EQ(ReadWholeFile(tree + "/bin/ls"), "");
    // Needs the seed's /usr/bin/sub, which the Types group deletes, so this test depends on a
    // cluster that group has not used.
    EXPECT_TRUE(std::filesystem::is_directory(tree + "/bin/sub"));
    struct stat status {};
    ASSERT_EQ(::stat(tree.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Listings that name entries outside their directory ("../x", ".", "..", "") write nothing
    // outside the target: the names are refused or skipped.
    for (uint32_t mds_id : runner_->cluster().merix().MdsIds()) {
        // Armed on each metadata server, so it does not matter which one answers a listing. Only
        // list requests are named; opening and reading files stay intact.
        runner_->cluster().mds(mds_id)->faults().knobs().CorruptNext(
            100, testcluster::Corruption::kForeignEntries, {"DealListRequest"});
    }
    const std::string hostile = Path("hostile");
    // The exit status is left unchecked because refusing and skipping the bad names are both
    // accepted; what counts is where files appear.
    const ToolRun corrupt = Run({"--type=DumpDir", "--dir_path=/usr", Flag("outdir", hostile)});
    for (uint32_t mds_id : runner_->cluster().merix().MdsIds()) {
        // Disarmed right after the run, so later runs on the shared cluster get true listings
        // again.
        runner_->cluster().mds(mds_id)->faults().knobs().Clear();
    }
    // For the top listing "../x" resolves to x beside the target; for the lib listing it resolves
    // to x directly inside it, which the next check covers.
    EXPECT_FALSE(std::filesystem::exists(Path("x"))) << corrupt.out << corrupt.err;
    EXPECT_FALSE(std::filesystem::exists(hostile + "/x"));
    EXPECT_FALSE(std::filesystem::exists(hostile + "/lib/x"));
    // Genuine entries in the same listings must still be copied, so giving up on the whole tree
    // would fail here.
    EXPECT_EQ(ReadWholeFile(hostile + "/lib/os-release"), kSeedText) << corrupt.out << corrupt.err;
}

// The last group: the cluster's file-system master stops before the run.
TEST_F(VornFc, Stopped_AClusterGoneBeforeTheRunFailsWithinTheBound) {
    // Nothing restarts the master, so a test placed after this one in the same process would find
    // a cluster that no longer hands out client ids.
    ASSERT_EQ(runner_->cluster().StopFsMaster(0), 0);
    const ToolRun run = Run({"--type=GetFileStat"});
    EXPECT_EQ(run.exit_code, 236) << run.out << run.err;
    // Matching stops at the colon because the port is picked at start and differs between runs.
    EXPECT_NE(run.err.find("no client id from the file-system masters 127.0.0.1:"),
              std::string::npos)
        << run.err;
    // The failure is reported on stderr alone, with no partial result line on stdout.
    EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace zumet::vorn::testing
