// The file-system map's model and routing: which name shard holds a path key, which inode shard
// an inode number, what a lookup refuses and says, and the maintenance operations.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/log_capture.h"
#include "merix/common/fs_map.h"
#include "merix/common/fs_map_answers.h"

namespace zumet::vorn::merix {
namespace {

using testing::FsMapAnswer;
using testing::MdsAddr;
using vorn::testing::LogCapture;

// Shards given as (start, end) pairs on MDS 1, 2, 3... in order, each MDS with its address.
void Load(FSMap* map, const std::string& fs_name,
          const std::vector<std::pair<std::string, std::string>>& ranges) {
    // Map version 7 differs from the file system version 1 and from the shard versions, so a
    // lookup that mixes these fields up is noticed.
    FsMapAnswer answer(fs_name, 1, /*map_version=*/7);
    for (size_t i = 0; i < ranges.size(); ++i) {
        // Ids start at 1 because RoutedMds uses 0 for a failed lookup. The third pair, for
        // example, lands on MDS 3 with shard version 13.
        const uint32_t mds_id = static_cast<uint32_t>(i + 1);
        answer.Shard(ranges[i].first, ranges[i].second, mds_id, /*version=*/10 + mds_id)
            .Addr(mds_id, MdsAddr(mds_id));
    }
    answer.DecodeInto(map);
}

// The MDS a path routes to; 0 when the lookup fails.
uint32_t RoutedMds(const FSMap& map, const std::string& path) {
    // Folding the result into one number lets a table row state a route or a refusal in the same
    // field; it works only while no test map uses MDS id 0.
    PathInfo info;
    return map.QueryMdsByPath(path, &info) ? info.mds_id : 0;
}

struct RouteCase {
    std::vector<std::pair<std::string, std::string>> shards;
    std::string key;
    uint32_t mds_id;  // 0: unrouted
};

// The fixture holds no state; it exists so that each RouteCase runs and reports as its own test.
class RouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, KeyGoesToTheShardHoldingIt) {
    const RouteCase& c = GetParam();
    FSMap map;
    Load(&map, "fs", c.shards);
    EXPECT_EQ(RoutedMds(map, c.key), c.mds_id) << c.key;
}

const std::vector<std::pair<std::string, std::string>> kTwoHalves = {{"fs", "fs/m"}, {"fs/m", ""}};
const std::vector<std::pair<std::string, std::string>> kThreeShards = {
    {"fs", "fs/a"}, {"fs/a", "fs/b"}, {"fs/b", ""}};
// Two kinds of hole in one map: nothing lies below fs/b, and the keys from fs/c up to but not
// including fs/d belong to no shard.
const std::vector<std::pair<std::string, std::string>> kWithGap = {
    {"fs/b", "fs/c"}, {"fs/d", "fs/e"}, {"fs/e", ""}};

// Keys and bounds compare as plain bytes. So fs/l/x is below fs/m because l sorts before m,
// fs/a/x/y stays between fs/a and fs/b however deep it goes, and fs/0 precedes fs/a because digits
// sort before letters.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, RouteTable,
    ::testing::Values(
        // One shard holds every key, whatever its bounds say.
        RouteCase{{{"fs/x", "fs/y"}}, "fs/a", 1}, RouteCase{{{"fs/x", "fs/y"}}, "fs/z", 1},
        // A key equal to a start belongs to that shard, equal to an end to the next one.
        RouteCase{kTwoHalves, "fs/m", 2}, RouteCase{kTwoHalves, "fs/l/x", 1},
        RouteCase{kTwoHalves, "fs/zzz", 2}, RouteCase{kTwoHalves, "fs", 1},
        RouteCase{kThreeShards, "fs/a", 2}, RouteCase{kThreeShards, "fs/a/x/y", 2},
        RouteCase{kThreeShards, "fs/b", 3}, RouteCase{kThreeShards, "fs/0", 1},
        // The key is the path as passed: a trailing slash stays in it.
        RouteCase{kThreeShards, "fs/a/", 2},
        RouteCase{kThreeShards, "/fs/b", 0},  // '/' sorts below "fs"
        // A gap, and keys below the first start, are unrouted; no search wraps below index 0.
        RouteCase{kWithGap, "fs/c", 0}, RouteCase{kWithGap, "fs/c/x", 0},
        RouteCase{kWithGap, "fs/a", 0}, RouteCase{kWithGap, "fs", 0},
        RouteCase{kWithGap, "fs/b/q", 1}, RouteCase{kWithGap, "fs/d", 2},
        RouteCase{kWithGap, "fs/e/f", 3}));

TEST(FsMapRouting, UnroutedKeysNameTheShardAfterTheGap) {
    FSMap map;
    Load(&map, "fs", kWithGap);
    LogCapture log;
    PathInfo info;
    // 99 is an id that no shard of this map has, so a write by a failed lookup would show.
    info.mds_id = 99;
    EXPECT_FALSE(map.QueryMdsByPath("fs/c/x", &info));
    EXPECT_FALSE(map.QueryMdsByPath("fs/a", &info));
    EXPECT_EQ(info.mds_id, 99u) << "a failed lookup leaves the record alone";
    // The key fs/c/x lies past the end of the first shard, and the record names the next one, fs/d
    // to fs/e. For fs/a, below every start, that is the first shard. The fsmap_version of 1 in the
    // text is not the map version, which Load sets to 7.
    EXPECT_NE(log.Text().find("shard range is error, path=fs/c/x, range_start=fs/d, "
                              "range_end=fs/e, fsmap_version=1"),
              std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find("shard range is error, path=fs/a, range_start=fs/b, "
                              "range_end=fs/c, fsmap_version=1"),
              std::string::npos)
        << log.Text();
}

TEST(FsMapRouting, LookupFillsVersionsAndAddress) {
    FSMap map;
    Load(&map, "fs", kThreeShards);
    PathInfo info;
    // The key falls in the second shard, from fs/a to fs/b, so it gets MDS 2 and shard version 10
    // + 2 = 12.
    ASSERT_TRUE(map.QueryMdsByPath("fs/a/b", &info));
    EXPECT_EQ(info.mds_id, 2u);
    EXPECT_EQ(info.shard_version, 12u);
    EXPECT_EQ(info.map_version, 7u);
    EXPECT_EQ(info.fs_version, 1u);
    EXPECT_EQ(info.addr, MdsAddr(2));
}

struct ParseCase {
    std::string path;
    std::string delimiter;
    std::vector<std::string> components;
};

TEST(FsMapRouting, ParsePathSplitsIntoNonEmptyComponents) {
    // Empty components vanish at the start, in the middle and at the end, so a path of slashes
    // alone gives an empty list. With the delimiter "::" a single colon inside a component stays,
    // as in b:c.
    const std::vector<ParseCase> cases = {
        {"/fs1//a/b/", "/", {"fs1", "a", "b"}},
        {"", "/", {}},
        {"///", "/", {}},
        {"fs1", "/", {"fs1"}},
        {"a::b:c", "::", {"a", "b:c"}},
        {":a::b", "::", {"a", "b"}},  // leading characters of the delimiter's set are skipped
    };
    for (const ParseCase& c : cases) {
        // The old entry must be gone afterwards: ParsePath replaces the list and does not append
        // to it.
        std::vector<std::string> out = {"stale"};
        FSMap::ParsePath(c.path, c.delimiter, &out);
        EXPECT_EQ(out, c.components) << c.path;
    }
}

TEST(FsMapRouting, PathChecksComeBeforeTheSearch) {
    FSMap map;
    Load(&map, "fs1", {{"fs1", ""}});
    PathInfo info;
    // A leading slash passes the name check, and the map's one shard takes every key. With several
    // shards the slash counts in the search, which is why /fs/b is unrouted in the route table.
    EXPECT_TRUE(map.QueryMdsByPath("/fs1/a", &info));
    EXPECT_TRUE(map.QueryMdsByPath("fs1/a", &info));
    LogCapture log;
    // The first component is compared whole: fs10 merely begins with fs1 and is refused. The next
    // two paths have no component at all, and the last call has no record to fill; each of these
    // gets its own message.
    EXPECT_FALSE(map.QueryMdsByPath("/fs10/a", &info));
    EXPECT_FALSE(map.QueryMdsByPath("///", &info));
    EXPECT_FALSE(map.QueryMdsByPath("", &info));
    EXPECT_FALSE(map.QueryMdsByPath("fs1/a", nullptr));
    const std::string text = log.Text();
    EXPECT_NE(text.find("fs name is error, path=/fs10/a, parse_name=fs10, fs_name=fs1, "
                        "fsmap_version=1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("path is error, path=///, fsmap_version=1"), std::string::npos);
    EXPECT_NE(text.find("path is error, path=, fsmap_version=1"), std::string::npos);
    EXPECT_NE(text.find("info is null"), std::string::npos);
}

TEST(FsMapRouting, InvalidMapRefusesPathsButAnswersInodes) {
    FsMapAnswer answer("fs");
    // Both a name shard and an inode shard are present, so the refused path lookups below are due
    // to the invalid flag and not to missing content.
    answer.Shard("fs", "", 1).Inode(5, 1, 3).Addr(1, MdsAddr(1));
    answer.info().set_is_invalid(true);
    FSMap map;
    answer.DecodeInto(&map);
    LogCapture log;
    PathInfo info;
    EXPECT_FALSE(map.QueryMdsByPath("fs/a", &info));
    std::vector<PathInfo> list;
    EXPECT_FALSE(map.QueryMdsByPathForList("fs/a", &list));
    EXPECT_TRUE(list.empty());
    EXPECT_NE(log.Text().find("fsmap is is invalid, name=fs"), std::string::npos);
    // The shift puts 5 in the upper 32 bits, which select the inode shard. The invalid flag stops
    // path lookups only, so this one still returns shard version 3.
    ASSERT_TRUE(map.QueryMdsByInode(inode_no_t{5} << 32, &info));
    EXPECT_EQ(info.shard_version, 3u);
}

TEST(FsMapRouting, InodeNumbersRouteByTheirHighHalf) {
    FsMapAnswer answer("fs");
    answer.Inode(5, 2, 9).Inode(6, 1).Addr(1, MdsAddr(1)).Addr(2, MdsAddr(2));
    FSMap map;
    answer.DecodeInto(&map);
    PathInfo info;
    // The low half, 7, plays no part in the choice: prefix 5 leads to MDS 2. The failing lookup
    // below has 7 in the high half, which no shard holds.
    ASSERT_TRUE(map.QueryMdsByInode((inode_no_t{5} << 32) | 7, &info));
    EXPECT_EQ(info.mds_id, 2u);
    EXPECT_EQ(info.shard_version, 9u);
    EXPECT_EQ(info.addr, MdsAddr(2));
    LogCapture log;
    EXPECT_FALSE(map.QueryMdsByInode(inode_no_t{7} << 32, &info));
    EXPECT_FALSE(map.QueryMdsByInode(uint32_t{5}, nullptr));
    EXPECT_NE(log.Text().find("inode_prefix_id is not exist, id=7"), std::string::npos);
    EXPECT_NE(log.Text().find("info is null"), std::string::npos);
}

TEST(FsMapRouting, MissingAddressRoutesWithAnEmptyOne) {
    FsMapAnswer answer("fs");
    // MDS 4 serves both shards but has no address entry. The lookups still succeed, and callers
    // have to expect an empty address with a valid MDS id.
    answer.Shard("fs", "", 4).Inode(1, 4);
    FSMap map;
    answer.DecodeInto(&map);
    PathInfo info;
    // The old text must be overwritten with an empty one, or a caller would connect to the address
    // of an earlier lookup.
    info.addr = "stale";
    ASSERT_TRUE(map.QueryMdsByPath("fs/x", &info));
    EXPECT_EQ(info.mds_id, 4u);
    EXPECT_EQ(info.addr, "");
    // A 32-bit argument is taken as the prefix id itself; as an inode number, 1 would have the
    // high half 0 and find no shard.
    ASSERT_TRUE(map.QueryMdsByInode(uint32_t{1}, &info));
    EXPECT_FALSE(map.IsExistMds(4)) << "a lookup adds no address entry";
}

TEST(FsMapRouting, UnparsableAddressIsWarnedOnceAndHandedOutEmpty) {
    // The rejected forms are a missing port, ports 0 and 65536 just outside the range, an empty
    // host, a space in the host, and ports with a trailing letter or a plus sign.
    for (const std::string bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", ":9400",
                                  "host name:1", "1.2.3.4:12x", "1.2.3.4:+1"}) {
        FsMapAnswer answer("fs");
        answer.Shard("fs", "", 1).Addr(1, bad);
        FSMap map;
        // The capture starts before decoding, so a warning counts whether decoding or a lookup
        // writes it; three lookups then show that it is not repeated.
        LogCapture log;
        answer.DecodeInto(&map);
        PathInfo info;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(map.QueryMdsByPath("fs/x", &info)) << bad;
            EXPECT_EQ(info.addr, "") << bad;
        }
        // The map keeps the text as it was sent; only lookups hand out an empty address in its
        // place.
        EXPECT_EQ(map.GetAddrByMdsid(1), bad);
        const std::string text = log.Text();
        const std::string warning = "mds address cannot be parsed";
        const size_t first = text.find(warning);
        EXPECT_NE(first, std::string::npos) << bad;
        EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << "once: " << bad;
    }
    // The accepted forms include both port limits, 1 and 65535, and hosts with a hyphen, dot or
    // underscore.
    for (const std::string good : {"127.0.0.1:1", "mds-0.local:65535", "my_host:9400"})
        EXPECT_TRUE(IsUsableMdsAddress(good)) << good;
}

TEST(FsMapRouting, ListingTakesEveryLaterShardStartingWithThePathBytes) {
    FSMap map;
    // The path fs/d itself lies in the first shard, from fs/a to fs/d/m. The next two starts,
    // fs/d/m and fs/d/t, begin with fs/d and are taken too; fs/e is not. Three records behind the
    // existing one make four.
    Load(&map, "fs", {{"fs/a", "fs/d/m"}, {"fs/d/m", "fs/d/t"}, {"fs/d/t", "fs/e"}, {"fs/e", ""}});
    std::vector<PathInfo> list(1);  // appended to, not cleared
    ASSERT_TRUE(map.QueryMdsByPathForList("fs/d", &list));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].mds_id, 1u);
    EXPECT_EQ(list[2].mds_id, 2u);
    EXPECT_EQ(list[3].mds_id, 3u);
    for (size_t i = 1; i < list.size(); ++i) {
        EXPECT_EQ(list[i].map_version, 7u);
        EXPECT_EQ(list[i].shard_version, 10 + list[i].mds_id);
    }

    // Bytes only: listing fs/dir1 also takes the shard that starts at fs/dir10.
    FSMap dirs;
    // These ranges are in order because a slash sorts directly before the digit 0, which puts
    // fs/dir1/m below fs/dir10.
    Load(&dirs, "fs", {{"fs", "fs/dir1/m"}, {"fs/dir1/m", "fs/dir10"}, {"fs/dir10", ""}});
    std::vector<PathInfo> scan;
    ASSERT_TRUE(dirs.QueryMdsByPathForList("fs/dir1", &scan));
    ASSERT_EQ(scan.size(), 3u);
    EXPECT_EQ(scan[2].mds_id, 3u);
    scan.clear();
    // The path equals the third start, so the scan begins in that shard and there is nothing after
    // it.
    ASSERT_TRUE(dirs.QueryMdsByPathForList("fs/dir10", &scan));
    ASSERT_EQ(scan.size(), 1u);
    EXPECT_EQ(scan[0].mds_id, 3u);
}

TEST(FsMapRouting, InodeShardMaxIdComparesUnsigned) {
    FSMap map;
    EXPECT_EQ(map.GetInodeShardMaxID(), 0u);
    map.InsertInodeShard({1, 1, 1});
    // Read as a signed 32-bit number this id would be -1 and lose against 1, so the maximum has to
    // be taken unsigned.
    map.InsertInodeShard({4294967295u, 2, 1});
    EXPECT_EQ(map.GetInodeShardMaxID(), 4294967295u);
    map.InsertInodeShard({1, 9, 9});  // an existing id stays
    InodesShard shard;
    ASSERT_TRUE(map.GetInodeShard(1, &shard));
    EXPECT_EQ(shard.mds_id, 1u);
    map.UpdateInodeShard({1, 9, 9});
    ASSERT_TRUE(map.GetInodeShard(1, &shard));
    EXPECT_EQ(shard.mds_id, 9u);
    // Deletion goes by id alone: the stored shard has MDS 9 and version 9, not the zeros passed
    // here.
    map.DeleteInodeShard({1, 0, 0});
    EXPECT_FALSE(map.IsExistInodeShard(1));
    EXPECT_EQ(map.GetInodeShardSize(), 1u);
}

TEST(FsMapRouting, InsertNameShardKeepsTheRangesContiguous) {
    // The braces give start, end, version and MDS id in that order.
    FSMap map;
    EXPECT_TRUE(map.InsertNameShard({"fs", "", 1, 1}));         // empty map: appended
    EXPECT_TRUE(map.InsertNameShard({"fs", "fs/m", 1, 1}));     // same start: replaced
    EXPECT_TRUE(map.InsertNameShard({"fs/m", "", 1, 2}));       // after the shard ending at fs/m
    EXPECT_TRUE(map.InsertNameShard({"fs/m", "", 2, 3}));       // same start again
    EXPECT_FALSE(map.InsertNameShard({"fs/q", "fs/r", 1, 4}));  // follows no end
    // It would follow fs's end but not reach the next start: refused, nothing ends.
    EXPECT_TRUE(map.InsertNameShard({"fs", "fs/c", 1, 1}));
    EXPECT_FALSE(map.InsertNameShard({"fs/c", "fs/d", 1, 5}));
    EXPECT_TRUE(map.InsertNameShard({"fs/c", "fs/m", 1, 5}));
    std::vector<NamesShard> shards;
    map.GetAllNameShard(&shards);
    ASSERT_EQ(shards.size(), 3u);
    EXPECT_EQ(shards[1].start, "fs/c");
    // MDS 3 shows that the second insert at fs/m took the place of the first, which was on MDS 2.
    EXPECT_EQ(shards[2].mds_id, 3u);
    map.InsertMdsAddr(5, MdsAddr(5));
    map.SetMapVersion(3);
    EXPECT_EQ(map.GetMapVersion(), 3u);

    EXPECT_TRUE(map.UpdateNameShard({"fs/c", "fs/m", 8, 3}));
    EXPECT_FALSE(map.UpdateNameShard({"fs/zz", "", 8, 3}));
    NamesShard shard;
    ASSERT_TRUE(map.GetNameShard("fs/c", &shard));
    EXPECT_EQ(shard.version, 8u);
    // The start alone picks the shard to delete; the end and version passed here differ from the
    // stored ones.
    map.DeleteNameShard({"fs/c", "", 0, 0});
    EXPECT_FALSE(map.IsExistNameShard("fs/c"));
    ASSERT_TRUE(map.GetFirstNameShard(&shard));
    EXPECT_EQ(shard.start, "fs");
    std::vector<NamesShard> on_three;
    // The update had moved fs/c to MDS 3 as well, but that shard is deleted by now, so fs/m is the
    // one left.
    map.FindNameShardByMdsid(3, &on_three);
    ASSERT_EQ(on_three.size(), 1u);
    EXPECT_EQ(on_three[0].start, "fs/m");
}

TEST(FsMapRouting, CopyFromAnEmptyTargetGivesAnEqualMap) {
    FSMap source;
    Load(&source, "fs", kThreeShards);
    // The added inode shard makes the comparison cover all three kinds of content: name shards,
    // inode shards and addresses.
    source.InsertInodeShard({2, 3, 4});
    FSMap copy;
    copy.CopyFrom(&source);
    EXPECT_EQ(testing::Content(copy), testing::Content(source));
    EXPECT_EQ(RoutedMds(copy, "fs/a/1"), 2u);
}

// Lookups on several threads while the map is replaced again and again: every lookup sees one
// whole map (its map version, shard version and MDS belong together), never a mixture.
TEST(FsMapRouting, LookupsNeverSeeHalfAReplacedMap) {
    // Every field follows from the generation, so a reader can check one lookup by itself.
    // Generation 3, for example, puts all shards on MDS 2 and gives shard 7 the version 307.
    auto answer = [](uint64_t generation) {
        FsMapAnswer a("fs", 1, generation);
        const uint32_t mds = static_cast<uint32_t>(generation % 2 + 1);
        for (int i = 0; i < 16; ++i) {
            // The numbers 101 to 115 all have three digits, so their byte order is their numeric
            // order and the ranges stay sorted.
            const std::string start = i == 0 ? "fs" : "fs/" + std::to_string(100 + i);
            const std::string end = i == 15 ? "" : "fs/" + std::to_string(101 + i);
            a.Shard(start, end, mds, generation * 100 + i);
        }
        // The lambda returns a copy of the answer, so the reference that Addr gives to the local
        // object does not outlive it. Only the MDS of this generation has an address, so a mixture
        // of two neighbouring generations can also show as a wrong address.
        return a.Addr(mds, MdsAddr(mds));
    };
    FSMap map;
    // The first map has to be in place before the readers start, since a failed lookup counts as
    // mixed.
    answer(1).DecodeInto(&map);
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            PathInfo info;
            while (!stop.load()) {
                // The key falls in shard 7, from fs/107 to fs/108, hence the 7 added to the
                // version. The failure test comes first, so the record is compared only after a
                // lookup has filled it.
                if (!map.QueryMdsByPath("fs/107/x", &info) ||
                    info.shard_version != info.map_version * 100 + 7 ||
                    info.mds_id != info.map_version % 2 + 1 || info.addr != MdsAddr(info.mds_id))
                    mixed.fetch_add(1);
            }
        });
    }
    for (uint64_t generation = 2; generation < 2000; ++generation)
        answer(generation).DecodeInto(&map);
    // Readers use local variables by reference, so they must be stopped and joined before the test
    // ends; joining first also makes the count below final.
    stop.store(true);
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace zumet::vorn::merix
