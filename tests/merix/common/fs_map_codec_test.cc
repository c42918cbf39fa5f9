// The file-system map's outside forms: decoding and checked applying of map replies, encoding,
// the binary string form and the dump; malformed replies as a table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock/log_capture.h"
#include "merix/common/fs_map.h"
#include "merix/common/fs_map_answers.h"

namespace zumet::vorn::merix {
namespace {

using testing::Content;
using testing::FsMapAnswer;
using testing::MdsAddr;
using vorn::testing::LogCapture;

// The seeded text shows that DumpFsMap replaces what the string held: the exact comparisons in the
// dump test would fail if it appended.
std::string Dump(const FSMap& map) {
    std::string text = "old content";
    map.DumpFsMap(text);
    return text;
}

// Three name shards on MDS 1..3, two inode shards, every MDS addressed.
FsMapAnswer WellFormed(uint64_t map_version = 5) {
    // Callers vary only the map version. File system id 2 is the id that the ApplyFsMapReply tests
    // pass as the expected one, so changing it here would turn their good replies into refused
    // ones.
    FsMapAnswer answer("Merix", 2, map_version);
    // The ranges touch: each end is the next start, and the empty end of the last one leaves it
    // unbounded. The cases in kMalformed edit these entries by index, so adding or reordering a
    // shard changes what they spoil.
    answer.Shard("Merix", "Merix/g", 1, 11)
        .Shard("Merix/g", "Merix/p", 2, 12)
        .Shard("Merix/p", "", 3, 13)
        .Inode(1, 1, 21)
        .Inode(2, 3, 22);
    // Every MDS a shard names gets an address; the unknown-MDS cases use id 8 because it has none.
    for (uint32_t mds = 1; mds <= 3; ++mds)
        answer.Addr(mds, MdsAddr(mds));
    return answer;
}

TEST(FsMapCodec, ReplyWithoutMapEmptiesTheMap) {
    FSMap map;
    // The map is filled first, so the zero counts below come from the second decode and not from a
    // fresh object.
    WellFormed().DecodeInto(&map);
    ::merix::GetFsMapResponse empty;
    map.DecodeFsMap(&empty);
    EXPECT_EQ(map.GetNameShardSize(), 0u);
    EXPECT_EQ(map.GetInodeShardSize(), 0u);
    EXPECT_EQ(map.GetMapVersion(), 0u);
    LogCapture log;
    PathInfo info;
    EXPECT_FALSE(map.QueryMdsByPath("", &info));
    EXPECT_FALSE(map.QueryMdsByPath("x", &info));  // the empty name is no path's component
    // A null reply must only leave a log record; the process goes on.
    map.DecodeFsMap(nullptr);
    EXPECT_NE(log.Text().find("respone is null"), std::string::npos);
}

TEST(FsMapCodec, LookupOfAMapWithoutNameShardsSaysSo) {
    FsMapAnswer answer("fs");
    // The inode shard and address are present so that the name shard list alone is empty, and the
    // path carries the right file system name, so the lookup gets as far as that check.
    answer.Inode(1, 1).Addr(1, MdsAddr(1));
    FSMap map;
    answer.DecodeInto(&map);
    LogCapture log;
    PathInfo info;
    EXPECT_FALSE(map.QueryMdsByPath("fs/a", &info));
    EXPECT_NE(log.Text().find("fsmap name shard is empty, name=fs"), std::string::npos);
}

TEST(FsMapCodec, IdsAreCutToTheirWidths) {
    // The file system id keeps its low 16 bits: 65537 is 65536 + 1 and becomes 1. Pool ids keep
    // their low 8 bits: 258 is 256 + 2 and becomes 2, and 513 is 2 * 256 + 1 and becomes 1.
    FsMapAnswer answer("fs", 65537);
    answer.info().set_data_pool_id(258);
    answer.info().set_meta_pool_id(513);
    FSMap map;
    answer.DecodeInto(&map);
    EXPECT_EQ(map.GetFsID(), 1u);
    EXPECT_EQ(map.GetDataPoolID(), 2u);
    EXPECT_EQ(map.GetMetaPoolID(), 1u);
    ::merix::GetFsMapResponse encoded;
    // Encoding writes the cut values, so a decode and encode round trip does not bring 65537 or
    // 258 back.
    map.EncodeFsMap(&encoded);
    EXPECT_EQ(encoded.fsmap_info().fs_id(), 1u);
    EXPECT_EQ(encoded.fsmap_info().data_pool_id(), 2u);
}

TEST(FsMapCodec, RepeatedIdsKeepTheFirstEntry) {
    FsMapAnswer answer("fs");
    // Inode prefix 4 and MDS 1 each come twice with different content. The checks expect the
    // values of the earlier entry, so a decoder that overwrites would give MDS 2, version 8 and
    // "b:2".
    answer.Shard("fs", "", 1).Inode(4, 1, 7).Inode(4, 2, 8).Addr(1, MdsAddr(1)).Addr(1, "b:2");
    FSMap map;
    answer.DecodeInto(&map);
    InodesShard shard;
    ASSERT_TRUE(map.GetInodeShard(4, &shard));
    EXPECT_EQ(shard.mds_id, 1u);
    EXPECT_EQ(shard.version, 7u);
    EXPECT_EQ(map.GetAddrByMdsid(1), MdsAddr(1));
}

TEST(FsMapCodec, ShardsAreStoredInWireOrder) {
    FsMapAnswer answer("fs");
    // The unbounded upper shard is sent first. Together the two ranges still cover fs/a and fs/z,
    // so the failed lookups come from the order and not from a gap.
    answer.Shard("fs/m", "", 2).Shard("fs", "fs/m", 1).Addr(1, MdsAddr(1)).Addr(2, MdsAddr(2));
    FSMap map;
    answer.DecodeInto(&map);
    std::vector<NamesShard> shards;
    map.GetAllNameShard(&shards);
    ASSERT_EQ(shards.size(), 2u);
    EXPECT_EQ(shards[0].start, "fs/m");
    // Stored as sent, but such a map cannot route a path: every lookup fails (12533 above).
    LogCapture log;
    PathInfo info;
    EXPECT_FALSE(map.QueryMdsByPath("fs/a", &info));
    EXPECT_FALSE(map.QueryMdsByPath("fs/z", &info));
    EXPECT_NE(log.Text().find("fsmap name shards are out of order, path=fs/a"), std::string::npos);
}

TEST(FsMapCodec, SecondReplyReplacesEverything) {
    FSMap map;
    WellFormed().DecodeInto(&map);
    // The second reply shares no inode prefix or MDS id with the first, so anything left over from
    // the first decode is visible in the checks.
    FsMapAnswer second("Merix", 2, 9);
    second.Shard("Merix", "", 4).Inode(3, 4).Addr(4, MdsAddr(4));
    second.DecodeInto(&map);
    EXPECT_EQ(map.GetNameShardSize(), 1u);
    EXPECT_FALSE(map.IsExistInodeShard(1));
    EXPECT_FALSE(map.IsExistMds(1));
    std::vector<uint32_t> ids;
    map.GetMdsidList(&ids);
    EXPECT_EQ(ids, std::vector<uint32_t>{4});
}

TEST(FsMapCodec, StringFormRoundTrips) {
    FSMap map;
    FsMapAnswer answer = WellFormed();
    // The flag and the pool id get values other than their defaults; a string form that dropped
    // them would otherwise still compare equal.
    answer.info().set_is_invalid(true);
    answer.info().set_data_pool_id(7);
    answer.DecodeInto(&map);
    std::string text = "stale";
    ASSERT_TRUE(map.FsMapEncodeToString(&text));
    ::merix::FsMapInfo parsed;
    ASSERT_TRUE(parsed.ParseFromString(text)) << "plain FsMapInfo bytes, no header";

    FSMap copy;
    ASSERT_TRUE(copy.FsMapDecodeFromString(text));
    // Content sorts inode shards and addresses by id, so two equal maps whose hash tables iterate
    // in different orders still match here.
    EXPECT_EQ(Content(copy), Content(map));
    EXPECT_EQ(copy.GetNameShardSize(), 3u);
    EXPECT_TRUE(copy.GetInvalid());
    EXPECT_EQ(copy.GetDataPoolID(), 7u);
}

TEST(FsMapCodec, UnparsableStringLeavesTheMapAndIsLoggedEscaped) {
    FSMap map;
    WellFormed().DecodeInto(&map);
    const std::string before = Dump(map);
    LogCapture log;
    const std::string garbage("\xff\xff\xff\n\x01", 5);
    EXPECT_FALSE(map.FsMapDecodeFromString(garbage));
    EXPECT_EQ(Dump(map), before);
    // The log must hold each byte as a two-digit hex escape, the newline included, so that raw
    // input cannot split or garble the record.
    EXPECT_NE(log.Text().find("ParseFromString error: \\xff\\xff\\xff\\x0a\\x01"),
              std::string::npos)
        << log.Text();
}

TEST(FsMapCodec, DumpListsHeaderShardsAndAddresses) {
    FSMap fresh;
    EXPECT_EQ(Dump(fresh),
              "Version=0\nfs_name=, fs_id=0, fs_version=0\n"
              "data_poolid=0, meta_poolid=0, invalid=0\n");
    FsMapAnswer answer("fs1", 3, 9);
    answer.info().set_data_pool_id(1);
    answer.info().set_meta_pool_id(2);
    answer.info().set_fs_version(7);
    // One entry of each kind keeps the exact text independent of hash order, which decides how
    // several inode shards or addresses would be listed.
    answer.Shard("/", "", 1, 4).Inode(1, 1, 5).Addr(1, "A1");
    FSMap map;
    answer.DecodeInto(&map);
    EXPECT_EQ(Dump(map),
              "Version=9\n"
              "fs_name=fs1, fs_id=3, fs_version=7\n"
              "data_poolid=1, meta_poolid=2, invalid=0\n"
              "(NamesShard: start=/, end=, v=4, mds_id=1)\n"
              "(InodesShard: id=1, mds_id=1, v=5)\n"
              "mdsid=1, addr=A1\n");
}

TEST(FsMapCodec, EncodeAppendsBehindWhatTheReplyHolds) {
    FSMap map;
    WellFormed().DecodeInto(&map);
    FsMapAnswer reply("other");
    reply.Shard("x", "", 9);
    map.EncodeFsMap(&reply.reply);
    const ::merix::FsMapInfo& info = reply.reply.fsmap_info();
    EXPECT_EQ(info.fs_name(), "Merix");
    // Single fields are overwritten, as the name shows, while repeated ones grow: the shard
    // already in the reply plus three from the map make four, with the old one at index 0.
    ASSERT_EQ(info.shardrange_list_size(), 4);
    EXPECT_EQ(info.shardrange_list(0).start(), "x");
    EXPECT_EQ(info.shardrange_list(3).start(), "Merix/p");
    EXPECT_EQ(info.inodeprefix_list_size(), 2);
    EXPECT_EQ(info.mds_addr_list_size(), 3);
    LogCapture log;
    map.EncodeFsMap(nullptr);
    EXPECT_NE(log.Text().find("respone is null"), std::string::npos);
}

TEST(FsMapCodec, ApplyTakesNewerAndEqualVersions) {
    FSMap map;
    ASSERT_EQ(map.ApplyFsMapReply(WellFormed(5).reply, 2), FsMapApplyResult::kApplied);
    // The same version again is applied and does not count as older.
    ASSERT_EQ(map.ApplyFsMapReply(WellFormed(5).reply, 2), FsMapApplyResult::kApplied);
    FsMapAnswer gap = WellFormed(6);
    // Shard 0 now ends at Merix/c while shard 1 still starts at Merix/g, so Merix/d belongs to no
    // shard; the reply is accepted all the same.
    gap.info().mutable_shardrange_list(0)->set_end("Merix/c");  // a gap is routable around
    ASSERT_EQ(map.ApplyFsMapReply(gap.reply, 2), FsMapApplyResult::kApplied);
    EXPECT_EQ(map.GetMapVersion(), 6u);
    PathInfo info;
    EXPECT_TRUE(map.QueryMdsByPath("Merix/a", &info));
    EXPECT_FALSE(map.QueryMdsByPath("Merix/d", &info));
}

// One way to spoil a good reply. The function receives a fresh WellFormed(6) and changes it in
// place, so cases do not affect each other.
struct MalformedCase {
    const char* name;
    void (*spoil)(FsMapAnswer*);
    FsMapApplyResult expected;
    // Also routes no path when decoded without checks (only structural faults).
    bool unroutable;
};

// Indexes refer to the entries of WellFormed. In the overlap case shard 0 ends at Merix/h, beyond
// the next start Merix/g. The id 65538 is 65536 + 2 and would equal the expected 2 once cut to 16
// bits, so the check has to see the uncut value.
const MalformedCase kMalformed[] = {
    {"overlapping ranges",
     [](FsMapAnswer* a) { a->info().mutable_shardrange_list(0)->set_end("Merix/h"); },
     FsMapApplyResult::kRefused, true},
    {"unsorted ranges",
     [](FsMapAnswer* a) { a->info().mutable_shardrange_list()->SwapElements(1, 2); },
     FsMapApplyResult::kRefused, true},
    {"repeated start",
     [](FsMapAnswer* a) {
         // Both edits are needed: shard 0 shrinks to the empty range from Merix to Merix, so its
         // end still meets the next start and the repeated start is the fault left.
         a->info().mutable_shardrange_list(1)->set_start("Merix");
         a->info().mutable_shardrange_list(0)->set_end("Merix");
     },
     FsMapApplyResult::kRefused, true},
    {"bounded middle shard",
     [](FsMapAnswer* a) { a->info().mutable_shardrange_list(1)->set_end(""); },
     FsMapApplyResult::kRefused, true},
    {"bounded last shard",
     [](FsMapAnswer* a) { a->info().mutable_shardrange_list(2)->set_end("Merix/z"); },
     FsMapApplyResult::kRefused, true},
    {"name shard on an unknown mds",
     [](FsMapAnswer* a) { a->info().mutable_shardrange_list(1)->set_mds_id(8); },
     FsMapApplyResult::kRefused, false},
    {"inode shard on an unknown mds",
     [](FsMapAnswer* a) { a->info().mutable_inodeprefix_list(1)->set_mds_id(8); },
     FsMapApplyResult::kRefused, false},
    {"missing address", [](FsMapAnswer* a) { a->info().mutable_mds_addr_list(2)->clear_addr(); },
     FsMapApplyResult::kRefused, false},
    {"wrong fs_id", [](FsMapAnswer* a) { a->info().set_fs_id(3); }, FsMapApplyResult::kRefused,
     false},
    {"fs_id equal only in its low 16 bits", [](FsMapAnswer* a) { a->info().set_fs_id(65538); },
     FsMapApplyResult::kRefused, false},
    {"no map at all", [](FsMapAnswer* a) { a->reply.clear_fsmap_info(); },
     FsMapApplyResult::kRefused, false},
    {"older version", [](FsMapAnswer* a) { a->info().set_map_version(4); },
     FsMapApplyResult::kOlderKept, false},
};

TEST(FsMapCodec, MalformedRepliesAreRefusedAndTheMapInForceStays) {
    for (const MalformedCase& c : kMalformed) {
        FSMap map;
        ASSERT_EQ(map.ApplyFsMapReply(WellFormed(5).reply, 2), FsMapApplyResult::kApplied);
        const std::string before = Dump(map);
        // Version 6 is newer than the 5 in force, so a refusal is due to the spoiled part and not
        // to age; the older-version case sets 4 itself.
        FsMapAnswer bad = WellFormed(6);
        c.spoil(&bad);
        LogCapture log;
        EXPECT_EQ(map.ApplyFsMapReply(bad.reply, 2), c.expected) << c.name;
        EXPECT_EQ(Dump(map), before) << c.name;
        EXPECT_FALSE(log.Text().empty()) << c.name << ": one record says why";
        PathInfo info;
        // Merix/q lies in the third shard, which starts at Merix/p, so the map applied before must
        // still route it to MDS 3.
        EXPECT_TRUE(map.QueryMdsByPath("Merix/q", &info)) << c.name;
        EXPECT_EQ(info.mds_id, 3u) << c.name;

        // Decoded without checks, a structural fault leaves every path unrouted (12533),
        // and nothing ends the process.
        if (c.unroutable) {
            FSMap raw;
            bad.DecodeInto(&raw);
            // The paths take in the first start, an inner start, keys inside ranges and Merix/zz,
            // which lies beyond the end Merix/z that one case gives the last shard.
            for (const char* path : {"Merix", "Merix/a", "Merix/g", "Merix/q", "Merix/zz"})
                EXPECT_FALSE(raw.QueryMdsByPath(path, &info)) << c.name << " " << path;
        }
    }
}

}  // namespace
}  // namespace zumet::vorn::merix
