// vorn_cc on the example cluster (tests/cluster/example.cluster, as vorn_testcluster serves it)
// with one chunk server stopped: the default placement puts the three replicas of every group on
// three servers and at most two shards of a 4+2 group on one, so every chunk written before still
// reads back byte-exact while any one server is down, also through get, which reads past a
// chunk's end.
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/store_tools/tool_runner.h"

namespace zumet::vorn::testing {
namespace {

constexpr uint64_t kChunkSequenceMask = (uint64_t{1} << 56) - 1;
const char* const kServers[] = {"cs0", "cs1", "cs2"};

class ExampleCluster : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        runner_ = new ToolRunner(VORN_CC_PROGRAM, ReadWholeFile(VORN_EXAMPLE_CLUSTER));
    }
    static void TearDownTestSuite() {
        delete runner_;
        runner_ = nullptr;
    }

    // Puts `content` into a fresh chunk of `pool` and returns the chunk's id (0 on failure).
    static uint64_t PutOneChunk(uint32_t pool, const std::string& name,
                                const std::string& content) {
        const std::string in = runner_->work_dir() + "/" + name;
        WriteWholeFile(in, content);
        const ToolRun run = runner_->Run({"--type=put", "--pool_id=" + std::to_string(pool),
                                          "--infile=" + in, "--length=65536"});
        EXPECT_EQ(0, run.exit_code) << run.out << run.err;
        const std::vector<std::string> lists = run.LinesStartingWith("chunk_list: ");
        if (lists.size() != 1 || lists[0].find(',') != std::string::npos) {
            ADD_FAILURE() << "not one chunk:\n" << run.out;
            return 0;
        }
        return std::stoull(lists[0].substr(12));
    }

    // Reads the chunk's bytes back with vorn_cc read (exactly the length written: a read past a
    // chunk's end walks on through every replica); true when they equal `content`.
    static bool ReadsBack(uint32_t pool, uint64_t chunk_id, const std::string& content) {
        const std::string out = runner_->work_dir() + "/" + std::to_string(chunk_id) + ".out";
        const ToolRun run =
            runner_->Run({"--type=read", "--pool_id=" + std::to_string(pool),
                          "--chunk_id=" + std::to_string(chunk_id),
                          "--length=" + std::to_string(content.size()), "--outfile=" + out});
        EXPECT_EQ(0, run.exit_code) << run.out << run.err;
        return ReadWholeFile(out) == content;
    }

    // Copies the chunk out with vorn_cc get, which reads whole requests and takes a short
    // answer as the chunk's end; true when the copy equals `content`.
    static bool GetsBack(uint32_t pool, uint64_t chunk_id, const std::string& content) {
        const std::string out = runner_->work_dir() + "/" + std::to_string(chunk_id) + ".get";
        const ToolRun run = runner_->Run({"--type=get", "--pool_id=" + std::to_string(pool),
                                          "--chunklist=" + std::to_string(chunk_id),
                                          "--outfile=" + out, "--length=65536"});
        EXPECT_EQ(0, run.exit_code) << run.out << run.err;
        return ReadWholeFile(out) == content;
    }

    // Every chunk of `written` (id -> content) reads back, also past its end, while each server
    // in turn is stopped.
    static void ReadEveryChunkWithEachServerStopped(
        uint32_t pool, const std::map<uint64_t, std::string>& written) {
        for (const char* server : kServers) {
            ASSERT_EQ(runner_->cluster().StopChunkServer(server), 0) << server;
            for (const auto& [chunk_id, content] : written) {
                EXPECT_TRUE(ReadsBack(pool, chunk_id, content))
                    << "pool " << pool << " chunk " << chunk_id << " with " << server << " stopped";
                EXPECT_TRUE(GetsBack(pool, chunk_id, content))
                    << "pool " << pool << " chunk " << chunk_id << " with " << server << " stopped";
            }
            ASSERT_EQ(runner_->cluster().RestartChunkServer(server), 0) << server;
        }
    }

    static std::string RandomBytes(size_t size, uint32_t seed) {
        std::mt19937 generator(seed);
        std::string bytes(size, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(generator());
        return bytes;
    }

    static ToolRunner* runner_;
};

ToolRunner* ExampleCluster::runner_ = nullptr;

TEST_F(ExampleCluster, StoppedServer_EveryReplicatedChunkReadsBack) {
    // Chunks land on consecutive placement groups: eight cover all of pool 1's.
    std::map<uint64_t, std::string> written;
    std::set<uint64_t> groups;
    for (uint32_t i = 0; i < 8; ++i) {
        const std::string content = RandomBytes(40000 + 4096 * i, i);
        const uint64_t chunk_id = PutOneChunk(1, "rep" + std::to_string(i), content);
        ASSERT_NE(chunk_id, 0u);
        written[chunk_id] = content;
        groups.insert((chunk_id & kChunkSequenceMask) % 8);
    }
    EXPECT_EQ(groups.size(), 8u);
    ReadEveryChunkWithEachServerStopped(1, written);
}

TEST_F(ExampleCluster, StoppedServer_ErasureCodedChunksStillRead) {
    // Groups 0 to 2 of pool 2 take chunks (group 3 is degraded).
    std::map<uint64_t, std::string> written;
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string content = RandomBytes(100000 + 4096 * i, 100 + i);
        const uint64_t chunk_id = PutOneChunk(2, "ec" + std::to_string(i), content);
        ASSERT_NE(chunk_id, 0u);
        written[chunk_id] = content;
    }
    ReadEveryChunkWithEachServerStopped(2, written);
}

}  // namespace
}  // namespace zumet::vorn::testing
