// Directory listings through the client's synchronous API against the loopback cluster's
// metadata servers, two entries per call: paging by start key, the merge of three shards in byte
// order, a failure in a later wave, calls still running when a listing ends, and hostile replies
// (foreign paths, names that are no children, a shard that never advances).
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock/log_capture.h"
#include "common/error_code.h"
#include "merix/client/namespace_test.h"

namespace zumet::vorn::merix::client::testing {
namespace {

using namespace std::chrono_literals;
using zumet::vorn::testing::LogCapture;

const testcluster::CallFilter kLists{"DealListRequest"};

std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
    std::vector<std::string> names;
    for (const DirEntry& entry : entries) {
        names.push_back(entry.name);
    }
    return names;
}

class ListDirTest : public NamespaceTest {
  protected:
    // Creates each name of `files` as a file and of `dirs` as a directory, below the root.
    void Populate(const std::vector<std::string>& files,
                  const std::vector<std::string>& dirs = {}) {
        for (const std::string& dir : dirs) {
            ASSERT_EQ(client().CreateDir(fs_id_, dir), 0) << dir;
        }
        for (const std::string& file : files) {
            ASSERT_EQ(client().CreateFile(fs_id_, file), 0) << file;
        }
    }
    int List(const std::string& path, std::vector<DirEntry>* entries) {
        return client().ListDir(fs_id_, path, entries);
    }
};

TEST_F(ListDirTest, AShardIsPagedByStartKeyUntilAReplyIsShort) {
    ASSERT_TRUE(Mount({.name_shards = kOneNameShard, .inode_shards = {{1, 1}}}));
    Populate({"d/e", "d/c", "d/a", "d/b", "d/f/x"}, {"d", "d/f"});
    // Five children: 2 + 2 + 1.
    uint64_t calls = MdsCalls("DealListRequest");
    std::vector<DirEntry> entries;
    ASSERT_EQ(List("/d/", &entries), 0);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"a", "b", "c", "e", "f"}));
    EXPECT_EQ(entries[4].type, ::merix::DIR);
    EXPECT_EQ(entries[0].type, ::merix::FILE);
    EXPECT_EQ(MdsCalls("DealListRequest"), calls + 3);
    // Four: 2 + 2, then one more call that finds nothing.
    ASSERT_EQ(client().DeleteFile(fs_id_, "d/e"), 0);
    calls = MdsCalls("DealListRequest");
    ASSERT_EQ(List("d", &entries), 0);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"a", "b", "c", "f"}));
    EXPECT_EQ(MdsCalls("DealListRequest"), calls + 3);
    // None: one call, an empty list.
    calls = MdsCalls("DealListRequest");
    ASSERT_EQ(List("d/f/x/..", &entries), error::kMdsTryToCreateAIlleagalPathName);
    ASSERT_EQ(client().CreateDir(fs_id_, "empty"), 0);
    ASSERT_EQ(List("empty", &entries), 0);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(MdsCalls("DealListRequest"), calls + 2);
}

TEST_F(ListDirTest, ThreeShardsAreMergedInByteOrder) {
    ASSERT_TRUE(Mount());
    // The root's children lie in all three shards: "Merix" up to "Merix/g", up to "Merix/p",
    // and the rest. Upper case sorts before lower case; the type takes no part.
    Populate({"a", "Z", "gz", "h", "pa", "q", "B", "o"}, {"g", "p", "ga"});
    std::vector<DirEntry> entries;
    const uint64_t calls[] = {MdsCalls("DealListRequest", 1), MdsCalls("DealListRequest", 2),
                              MdsCalls("DealListRequest", 3)};
    ASSERT_EQ(List("/", &entries), 0);
    EXPECT_EQ(Names(entries),
              (std::vector<std::string>{"B", "Z", "a", "g", "ga", "gz", "h", "o", "p", "pa", "q"}));
    // "Merix": B, Z, a -> 2 + 1; "Merix/g": g, ga, gz, h, o -> 2 + 2 + 1; "Merix/p": p, pa, q.
    EXPECT_EQ(MdsCalls("DealListRequest", 1), calls[0] + 2);
    EXPECT_EQ(MdsCalls("DealListRequest", 2), calls[1] + 3);
    EXPECT_EQ(MdsCalls("DealListRequest", 3), calls[2] + 2);
    for (const DirEntry& entry : entries) {
        const bool dir = entry.name == "g" || entry.name == "p" || entry.name == "ga";
        EXPECT_EQ(entry.type, dir ? ::merix::DIR : ::merix::FILE) << entry.name;
    }
}

TEST_F(ListDirTest, ErrorsOfTheDirectoryItself) {
    ASSERT_TRUE(Mount());
    Populate({"f"});
    std::vector<DirEntry> entries{{::merix::FILE, "kept"}};
    EXPECT_EQ(List("none", &entries), error::kMdsDiretoryIsNotExist);
    EXPECT_EQ(List("f", &entries), error::kMdsThePathIsNotADirectory);
    EXPECT_EQ(Names(entries), std::vector<std::string>{"kept"});
    // A maximum count of 0 would ask for nothing for ever: refused before any call.
    configs().mrx_client_max_list_count = 0;
    const uint64_t calls = MdsCalls("DealListRequest");
    EXPECT_EQ(List("/", &entries), error::kMerixClientInputParamNotValid);
    EXPECT_EQ(MdsCalls("DealListRequest"), calls);
}

// The shard's version moves on while its first reply is on its way: the second wave's call is
// refused with 12613, the map refreshed, and the next attempt lists again into an empty list.
TEST_F(ListDirTest, AFailureInTheSecondWaveRestartsFromAnEmptyList) {
    ASSERT_TRUE(Mount({.name_shards = kOneNameShard, .inode_shards = {{1, 1}}}));
    Populate({"a", "b", "c"});
    mds_knobs(1).SetDelay(300ms, kLists);
    const uint64_t calls = MdsCalls("DealListRequest");
    const uint64_t fetches = MapFetches();
    std::future<std::vector<DirEntry>> listing = std::async(std::launch::async, [this] {
        std::vector<DirEntry> entries;
        EXPECT_EQ(List("", &entries), 0);
        return entries;
    });
    ASSERT_TRUE(WaitFor([&] { return MdsCalls("DealListRequest") > calls; }));
    ASSERT_EQ(ns().BumpNameShardVersion(kMerixFsId, "Merix"), 0);
    mds_knobs(1).SetDelay(0ms, kLists);
    EXPECT_EQ(Names(listing.get()), (std::vector<std::string>{"a", "b", "c"}));
    // 2 entries, refused, then 2 + 1 again.
    EXPECT_EQ(MdsCalls("DealListRequest"), calls + 4);
    EXPECT_EQ(MapFetches(), fetches + 1);
}

// One shard fails for good while the others' replies are still on their way: the listing ends
// at once, and the late replies land without harm (under --asan: in no freed memory).
TEST_F(ListDirTest, LateRepliesOfAFailedListingAreHarmless) {
    ASSERT_TRUE(Mount());
    Populate({"a", "gz", "q"});
    mds_knobs(2).SetDelay(300ms, kLists);
    mds_knobs(3).SetDelay(300ms, kLists);
    mds_knobs(1).FailNext(1, error::kMdsDiretoryIsNotExist, kLists);
    const uint64_t late = MdsCalls("DealListRequest", 2) + MdsCalls("DealListRequest", 3);
    std::vector<DirEntry> entries;
    EXPECT_EQ(List("", &entries), error::kMdsDiretoryIsNotExist);
    EXPECT_TRUE(WaitFor([&] {
        return MdsCalls("DealListRequest", 2) + MdsCalls("DealListRequest", 3) == late + 2;
    }));
    mds_knobs(2).SetDelay(0ms, kLists);
    mds_knobs(3).SetDelay(0ms, kLists);
    std::this_thread::sleep_for(400ms);  // the late replies arrive meanwhile
    ASSERT_EQ(List("", &entries), 0);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"a", "gz", "q"}));
}

TEST_F(ListDirTest, EntriesThatAreNoChildrenOfTheDirectoryAreSkippedAndLogged) {
    configs().mrx_client_max_list_count = 100;
    ASSERT_TRUE(Mount({.name_shards = kOneNameShard, .inode_shards = {{1, 1}}}));
    Populate({"d/a", "d/b"}, {"d"});
    LogCapture log;
    for (const testcluster::Corruption corruption :
         {testcluster::Corruption::kForeignEntries, testcluster::Corruption::kStrayMetadata}) {
        mds_knobs(1).CorruptNext(1, corruption, kLists);
        std::vector<DirEntry> entries;
        ASSERT_EQ(List("d", &entries), 0);
        EXPECT_EQ(Names(entries), (std::vector<std::string>{"a", "b"}));
    }
    const std::string text = log.Text();
    for (const char* skipped :
         {"'Merix/d/../x'", "'Merix/d/.'", "'Merix/d/..'", "'Merix/d/'", "'Merix/dx'",
          "'Merix/d/a/b'", "'Merix/d/odd' of type 7", "'Mer'"}) {
        EXPECT_NE(text.find(std::string("skips entry ") + skipped), std::string::npos) << skipped;
    }
}

TEST_F(ListDirTest, AShardThatNeverAdvancesFailsTheListing) {
    ASSERT_TRUE(Mount({.name_shards = kOneNameShard, .inode_shards = {{1, 1}}}));
    Populate({"d/a"}, {"d"});
    mds_knobs(1).CorruptNext(1000, testcluster::Corruption::kStuckListing, kLists);
    LogCapture log;
    const uint64_t calls = MdsCalls("DealListRequest");
    std::vector<DirEntry> entries;
    EXPECT_EQ(List("d", &entries), error::kMerixClientInternalError);
    // From the start, then from "Merix/d/stuck", which the reply does not pass: final.
    EXPECT_EQ(MdsCalls("DealListRequest"), calls + 2);
    EXPECT_NE(log.Text().find("The shard does not advance."), std::string::npos);
    mds_knobs(1).Clear();
    ASSERT_EQ(List("d", &entries), 0);
    EXPECT_EQ(Names(entries), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace zumet::vorn::merix::client::testing
