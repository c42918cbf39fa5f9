// Applying chunk master answers to the distribution map, and refusing broken ones whole.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock/log_capture.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/chunk_distribution/map_answers.h"

namespace zumet::vorn::store {
namespace {

using testing::AddShard;
using testing::ChunkId;
using testing::IoAddressOf;
using testing::MakeAnswer;
using testing::Pg;
using testing::PgId;
using testing::VdiskOf;

using Answer = ::store::ChunkDistributionMapResponse;

// Turns the map into text through its stream operator. Equal text before and after a call is how
// the tests below show that a refused or empty answer changed nothing, without comparing the map
// field by field.
std::string Dump(const ChunkDistributionMap& map) {
    std::ostringstream text;
    text << map;
    return text.str();
}

// Gives each test its own initialised map, since the test framework builds a new fixture object
// for each one. Apply is for answers that must be accepted; tests that expect a refusal call
// NotifyCDMapChanged themselves and look at its result.
class MapUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(map_.Init()); }
    void Apply(const Answer& answer) { ASSERT_EQ(map_.NotifyCDMapChanged(answer), 0); }
    std::vector<ShardInfoS> InitSet(uint64_t chunk) {
        std::vector<ShardInfoS> init, recov, migra;
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns a vector. On failure the caller gets whatever the lookup left in
        // `init`.
        EXPECT_TRUE(map_.GetAllShardsByChunkId(chunk, &init, &recov, &migra));
        return init;
    }

    ChunkDistributionMap map_;
};

TEST_F(MapUpdateTest, InitSetIsStoredByShardIndexWhateverTheWireOrder) {
    // Zero replicas leaves the sets empty, so the three shards added below in the order 2, 0, 1
    // are the whole init set.
    Answer answer = MakeAnswer(1, 5, 1, 1, 0);
    ::store::ChunkProtectGroup* pg = Pg(answer, 0);
    AddShard(pg->mutable_init_set(), 502, 2, 12);
    AddShard(pg->mutable_init_set(), 500, 0, 10);
    AddShard(pg->mutable_init_set(), 501, 1, 11);
    Apply(answer);
    const std::vector<ShardInfoS> init = InitSet(ChunkId(1, 1));
    ASSERT_EQ(init.size(), 3u);
    // Vdisk and generation were chosen as 500 + index and 10 + index, so a shard stored in the
    // wrong place or with another shard's data fails the check.
    for (uint8_t k = 0; k < 3; ++k) {
        EXPECT_EQ(init[k].shard_idx, k);
        EXPECT_EQ(init[k].vdisk_id, 500u + k);
        EXPECT_EQ(init[k].shard_gen, 10u + k);
    }
}

TEST_F(MapUpdateTest, AuthoritativeFlagsFollowEachAnswer) {
    Answer answer = MakeAnswer(1, 5, 1, 1, 3);
    auto* auth = Pg(answer, 0)->mutable_auth_set();
    auth->DeleteSubrange(1, 1);  // shards 0 and 2
    // Only the shard index of an authoritative member counts, not its vdisk or generation.
    auth->Mutable(1)->set_vdisk_id(9999);
    Apply(answer);
    std::vector<uint32_t> vdisks;
    ASSERT_EQ(map_.GetVdiskIdSetByPGId(PgId(1, 0), vdisks), 3u);
    // Shard 2 reports vdisk 102 from the init set and not the 9999 written into the authoritative
    // member. Shard 1 is no longer authoritative and shows as 0.
    EXPECT_EQ(vdisks, (std::vector<uint32_t>{VdiskOf(0, 0), 0, VdiskOf(0, 2)}));

    // Applying the same answer without the set must clear flags set by the previous one; flags
    // that were only ever added would survive here.
    Pg(answer, 0)->clear_auth_set();
    Apply(answer);
    ASSERT_EQ(map_.GetVdiskIdSetByPGId(PgId(1, 0), vdisks), 3u);
    EXPECT_EQ(vdisks, (std::vector<uint32_t>{0, 0, 0}));
    std::vector<ShardInfoS>* shards = nullptr;
    // The group is still active and readable. The count is 0 because no shard is authoritative,
    // not because of the status.
    EXPECT_EQ(map_.GetAddrsByChunkId(ChunkId(1, 0), &shards), 0u);
}

TEST_F(MapUpdateTest, FewerAvailablePlacementGroupsShrinkThePool) {
    Apply(MakeAnswer(2, 5, 8, 8));
    EXPECT_TRUE(map_.CanChunkBeWriten(ChunkId(2, 7)));
    // The total stays at 8, so chunks still map to indexes 0 to 7, but only 0 to 2 are listed. Two
    // replicas instead of three make leftovers in the kept groups visible.
    Answer smaller = MakeAnswer(2, 6, 8, 3, 2);
    Pg(smaller, 1)->set_pg_status(::store::PG_STATUS_DEGRADE);
    Apply(smaller);
    // Indexes 3 to 7 had entries after the first answer and must have lost them now.
    for (uint64_t pg_idx = 3; pg_idx < 8; ++pg_idx) {
        EXPECT_EQ(map_.GetPgEntryByPGID(PgId(2, pg_idx)), nullptr) << pg_idx;
        EXPECT_FALSE(map_.CanChunkBeReaded(ChunkId(2, pg_idx)));
    }
    EXPECT_FALSE(map_.CanChunkBeWriten(ChunkId(2, 1)));
    EXPECT_EQ(InitSet(ChunkId(2, 2)).size(), 2u) << "kept entries are rewritten";
    EXPECT_EQ(map_.GetShardCntByChunkId(ChunkId(2, 0)), 2u);
    EXPECT_EQ(map_.GetCDMapVer(2), 6u);
    // Growing again brings the entries back, fresh from the answer.
    Apply(MakeAnswer(2, 7, 8, 8));
    // Index 7 was dropped by the second answer and must be writable again after the third.
    EXPECT_TRUE(map_.CanChunkBeWriten(ChunkId(2, 7)));
}

TEST_F(MapUpdateTest, TheFirstAnswerOrLookupThatNamesAVdiskFixesIt) {
    Answer first = MakeAnswer(3, 5, 1, 1);
    // Vdisk 4000 is not listed: a lookup creates its empty entry.
    AddShard(Pg(first, 0)->mutable_recovery_set(), 4000, 0);
    Apply(first);
    ShardInfoS shard;
    // This lookup is what creates the empty entry for vdisk 4000, and it must run before the
    // second answer. Without it, the listing there would be the first to name the vdisk and its
    // address would be stored.
    ASSERT_TRUE(map_.GetShardInfo(PgId(3, 0), 4000, shard));
    // Kept across the next answer to show that the stored string neither moves nor changes when
    // the vdisk is listed again.
    const std::string* kept = map_.GetVdiskAddrByVdiskId(3, VdiskOf(0, 0));

    Answer second = MakeAnswer(3, 6, 1, 1);
    auto* vdisks = second.mutable_cdmap()->mutable_vdisks_set();
    vdisks->mutable_vdisks_set(0)->set_io_address("10.9.9.9:1@1");
    vdisks->mutable_vdisks_set(0)->set_session_id(1);
    ::store::VDiskInfo* late = vdisks->add_vdisks_set();
    late->set_vdisk_id(4000);
    late->set_io_address("10.8.8.8:1");
    late->set_session_id(8);
    Apply(second);
    EXPECT_EQ(map_.GetVdiskAddrByVdiskId(3, VdiskOf(0, 0)), kept);
    EXPECT_EQ(*kept, IoAddressOf(VdiskOf(0, 0)));
    EXPECT_EQ(map_.GetVdiskSessionByVdiskId(3, VdiskOf(0, 0)), 1000u + VdiskOf(0, 0));
    // Listed with an address by the second answer, but the empty entry came first and wins. A
    // vdisk looked up too early thus keeps its empty address through later answers.
    EXPECT_EQ(*map_.GetVdiskAddrByVdiskId(3, 4000), "");
    EXPECT_EQ(map_.GetVdiskSessionByVdiskId(3, 4000), 0u);
    // Within one answer the first listing wins as well.
    Answer third = MakeAnswer(4, 5, 1, 0);
    // The answer lists no groups, only the two entries for vdisk 5000. It is still accepted, as 0
    // available groups matches the empty list.
    for (const char* address : {"10.1.1.1:1", "10.2.2.2:2"}) {
        ::store::VDiskInfo* vdisk = third.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
        vdisk->set_vdisk_id(5000);
        vdisk->set_io_address(address);
    }
    Apply(third);
    EXPECT_EQ(*map_.GetVdiskAddrByVdiskId(4, 5000), "10.1.1.1:1");
}

TEST_F(MapUpdateTest, RecoveryAndMigrationSetsAreReplaced) {
    Answer answer = MakeAnswer(5, 5, 1, 1);
    AddShard(Pg(answer, 0)->mutable_recovery_set(), 700, 1);
    AddShard(Pg(answer, 0)->mutable_recovery_set(), 701, 2);
    AddShard(Pg(answer, 0)->mutable_migration_set(), 702, 0);
    Apply(answer);
    EXPECT_TRUE(map_.IsPGIdStoredInVdiskId(PgId(5, 0), 701));
    // Removes vdisk 701 and keeps 700, while the migration set is emptied altogether, so both
    // shrinking and clearing are covered.
    Pg(answer, 0)->mutable_recovery_set()->RemoveLast();
    Pg(answer, 0)->clear_migration_set();
    Apply(answer);
    std::vector<ShardInfoS> init, recov, migra;
    ASSERT_TRUE(map_.GetAllShardsByChunkId(ChunkId(5, 4), &init, &recov, &migra));
    ASSERT_EQ(recov.size(), 1u);
    EXPECT_EQ(recov[0].vdisk_id, 700u);
    EXPECT_TRUE(migra.empty());
    EXPECT_FALSE(map_.IsPGIdStoredInVdiskId(PgId(5, 0), 701));
    EXPECT_FALSE(map_.IsPGIdStoredInVdiskId(PgId(5, 0), 702));
}

TEST_F(MapUpdateTest, WideWireValuesAreCutToTheirStoredWidth) {
    Answer answer = MakeAnswer(6, 5, 2, 2);
    // 256 is 0x100, whose low 8 bits are 0, so the flag counts as off. In the same way 0x1FF is
    // kept as 0xFF. These fields are cut silently, whereas a shard index above 255 gets the whole
    // answer refused.
    answer.mutable_cdmap()->mutable_pool()->set_uncertain_read_flag(256);
    answer.mutable_cdmap()->mutable_pool()->set_comp_alg(0x1FF);
    // The uncertain status is needed here, since it is the only one in the permission table whose
    // readability depends on the flag.
    Pg(answer, 1)->set_pg_status(::store::PG_STATUS_UNCERTAIN);
    Apply(answer);
    EXPECT_FALSE(map_.CanChunkBeReaded(ChunkId(6, 1))) << "flag 256 reads as 0";
    EXPECT_EQ(map_.GetCompAlgByChunkId(ChunkId(6, 1)), 0xFF);
}

TEST_F(MapUpdateTest, EveryAnswerReplacesThePoolWhateverItsVersionAndSparesOtherPools) {
    Apply(MakeAnswer(7, 50, 4, 4));
    Apply(MakeAnswer(8, 60, 2, 2));
    // Version 40 is lower than the 50 already held and is applied all the same: the map does not
    // guard against older answers, so the caller's order of calls decides what stays.
    Apply(MakeAnswer(7, 40, 2, 1));
    EXPECT_EQ(map_.GetCDMapVer(7), 40u);
    EXPECT_EQ(map_.GetPgEntryByPGID(PgId(7, 1)), nullptr);
    EXPECT_EQ(map_.GetCDMapVer(8), 60u);
    EXPECT_NE(map_.GetPgEntryByPGID(PgId(8, 1)), nullptr);
}

TEST_F(MapUpdateTest, AnswersWithoutAMapChangeNothing) {
    Apply(MakeAnswer(1, 5, 2, 2));
    const std::string before = Dump(map_);
    // An answer without a map counts as success and returns 0, whether it is wholly empty or
    // carries other fields as below. Only a map that breaks a rule gives -12305.
    EXPECT_EQ(map_.NotifyCDMapChanged(Answer::default_instance()), 0);
    Answer no_map;
    no_map.set_r(0);
    no_map.set_req_pool_cdmap_ver(9);
    EXPECT_EQ(map_.NotifyCDMapChanged(no_map), 0);
    EXPECT_EQ(Dump(map_), before);
}

struct BrokenCase {
    // Also becomes part of the test's name once characters other than letters and digits are
    // replaced, so names must still differ after that.
    const char* name;
    // Changes a copy of a well-formed answer in place. Each test instance builds its own, so cases
    // cannot affect one another.
    std::function<void(Answer&)> spoil;
};

// Each spoils a well-formed answer for pool 1 (8 PGs in total, 4 listed, 3 replicas).
const BrokenCase kBrokenCases[] = {
    {"pool id above 255", [](Answer& a) { a.mutable_cdmap()->mutable_pool()->set_pool_id(300); }},
    {"no pool message", [](Answer& a) { a.mutable_cdmap()->clear_pool(); }},
    {"total_pg_cnt 0", [](Answer& a) { a.mutable_cdmap()->mutable_pool()->set_total_pg_cnt(0); }},
    {"total_pg_cnt not a power of two",
     [](Answer& a) { a.mutable_cdmap()->mutable_pool()->set_total_pg_cnt(12); }},
    {"fewer PGs than announced",
     [](Answer& a) { a.mutable_cdmap()->mutable_pgs_set()->mutable_pgs()->RemoveLast(); }},
    {"more PGs than announced",
     [](Answer& a) { a.mutable_cdmap()->mutable_pool()->set_avail_pg_cnt(3); }},
    {"more available than total PGs",
     [](Answer& a) { a.mutable_cdmap()->mutable_pool()->set_total_pg_cnt(2); }},
    {"PG index at the available count", [](Answer& a) { Pg(a, 3)->set_pg_id(PgId(1, 4)); }},
    {"PG index beyond the total count", [](Answer& a) { Pg(a, 3)->set_pg_id(PgId(1, 0xFFFFFF)); }},
    {"PG index twice", [](Answer& a) { Pg(a, 3)->set_pg_id(PgId(1, 0)); }},
    {"protect index beyond the table", [](Answer& a) { Pg(a, 2)->set_cur_protect_idx(1); }},
    {"protect index wider than its field",
     [](Answer& a) {
         // Adds 256 rows after row 0, so index 256 does exist in the table. What gets the answer
         // refused is the width of the index and not a missing row.
         for (int row = 1; row <= 256; ++row) {
             a.mutable_cdmap()
                 ->mutable_pool()
                 ->add_protect_table()
                 ->add_protect_level()
                 ->set_data_shard_cnt(1);
         }
         Pg(a, 2)->set_cur_protect_idx(256);  // stored in 8 bits it would name row 0
     }},
    {"protect index naming an empty row",
     [](Answer& a) {
         // The new row 1 has no levels. The index is inside the table, so a plain range check
         // would let it through.
         a.mutable_cdmap()->mutable_pool()->add_protect_table();
         Pg(a, 2)->set_cur_protect_idx(1);
     }},
    {"protect row of more than 256 shards",
     [](Answer& a) {
         // 3 replicas times 86 copies: 258 shards.
         a.mutable_cdmap()
             ->mutable_pool()
             ->mutable_protect_table(0)
             ->add_protect_level()
             ->set_data_shard_cnt(86);
     }},
    {"protect row of five levels",
     [](Answer& a) {
         auto* row = a.mutable_cdmap()->mutable_pool()->add_protect_table();
         // Five levels are one more than the four the scratch vector holds. One shard per level
         // keeps the product at 1, clear of the shard limit. No group uses this row, so the whole
         // table must be checked and not just the rows in use.
         for (int i = 0; i < 5; ++i) {
             row->add_protect_level()->set_data_shard_cnt(1);
         }
     }},
    {"init shard index beyond the set",
     [](Answer& a) { Pg(a, 1)->mutable_init_set(2)->set_shard_idx(3); }},
    {"init shard index twice", [](Answer& a) { Pg(a, 1)->mutable_init_set(2)->set_shard_idx(0); }},
    {"init shard index congruent mod 256",
     [](Answer& a) { Pg(a, 1)->mutable_init_set(2)->set_shard_idx(258); }},
    {"init set of 257 shards",
     [](Answer& a) {
         auto* init = Pg(a, 1)->mutable_init_set();
         // Adds indexes 3 to 256 to the existing 0 to 2. The 257 indexes are distinct and lie
         // within the set, so only its size is wrong.
         for (uint32_t k = 3; k < 257; ++k) {
             AddShard(init, 100, k);
         }
     }},
    {"authoritative shard index beyond the init set",
     [](Answer& a) { Pg(a, 0)->mutable_auth_set(1)->set_shard_idx(3); }},
    {"129 authoritative shards",
     [](Answer& a) {
         auto* init = Pg(a, 1)->mutable_init_set();
         auto* auth = Pg(a, 1)->mutable_auth_set();
         // Both sets grow to 129 members, one more than kMaxAuthShards. The init set grows along
         // with the other so that each authoritative index still names an existing shard.
         for (uint32_t k = 3; k < 129; ++k) {
             AddShard(init, 100, k);
             AddShard(auth, 100, k);
         }
     }},
    {"recovery shard index above 255",
     [](Answer& a) { AddShard(Pg(a, 0)->mutable_recovery_set(), 100, 256); }},
    {"migration shard index above 255",
     [](Answer& a) { AddShard(Pg(a, 0)->mutable_migration_set(), 100, 1000); }},
    {"io_address with a line break",
     [](Answer& a) {
         auto* vdisk = a.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
         // An id that no other answer here uses, so the test can check afterwards that the refused
         // listing left no entry behind.
         vdisk->set_vdisk_id(3000);
         vdisk->set_io_address("10.0.0.1:1\n0 forged line");
     }},
    {"io_address with a blank",
     [](Answer& a) {
         a.mutable_cdmap()->mutable_vdisks_set()->mutable_vdisks_set(0)->set_io_address(
             "10.0.0.1:1 ,x");
     }},
    {"io_address with a non-ASCII byte",
     [](Answer& a) {
         a.mutable_cdmap()->mutable_vdisks_set()->mutable_vdisks_set(0)->set_io_address(
             "10.0.0.1:1\xC3\xA9");
     }},
    {"cma_address too long",
     [](Answer& a) {
         // The other address stays valid, so it is the length of 1025 characters in this field
         // alone that must cause the refusal.
         a.mutable_cdmap()->mutable_vdisks_set()->mutable_vdisks_set(0)->set_cma_address(
             std::string(1025, 'a'));
     }},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second Test base next
// to the one that MapUpdateTest already has.
class BrokenAnswerTest : public MapUpdateTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenAnswerTest, IsRejectedWholeAndLeavesTheMapAsItWas) {
    // An answer that breaks an invariant, for a pool without a map and then for one with a map.
    Answer broken = MakeAnswer(1, 9, 8, 4);
    GetParam().spoil(broken);
    // Both rounds use the same map. This works because the first refusal must leave pool 1
    // unmapped, which is what the dump check verifies before the second round starts.
    for (bool pool_known : {false, true}) {
        SCOPED_TRACE(pool_known ? "pool with a map" : "pool without a map");
        if (pool_known) {
            // Differs from the broken answer in version, listed groups and replicas, so even a
            // partly applied answer would change the dump.
            Apply(MakeAnswer(1, 5, 8, 2, 2));
            // An answer without a pool message reads as pool id 0. With pool 0 mapped, any damage
            // done to it by such an answer shows in the dump.
            Apply(MakeAnswer(0, 5, 4, 4));
        }
        // Shards on unlisted vdisks would be created by lookups; the dump shows any change.
        const std::string before = Dump(map_);
        vorn::testing::LogCapture log;
        EXPECT_EQ(map_.NotifyCDMapChanged(broken), -12305);
        // A refusal must also be logged, not just returned.
        EXPECT_NE(log.Text().find("reject distribution map answer"), std::string::npos)
            << log.Text();
        EXPECT_EQ(Dump(map_), before);
        EXPECT_EQ(map_.GetCDMapVer(1), pool_known ? 5u : 0u);
        EXPECT_EQ(map_.GetVdiskAddrByVdiskId(1, 3000), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Invariants, BrokenAnswerTest, ::testing::ValuesIn(kBrokenCases),
                         [](const ::testing::TestParamInfo<BrokenCase>& info) {
                             // Test names may hold only letters, digits and underscores, and must
                             // be unique in the suite. "total_pg_cnt 0" becomes total_pg_cnt_0.
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can have.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

TEST_F(MapUpdateTest, TheBiggestPoolIsAcceptedAndOneMorePlacementGroupIsNot) {
    // One replica per group keeps these very large answers as small as they can be while each
    // group still has a shard.
    Answer biggest = MakeAnswer(1, 5, 1u << 20, CM_MAX_PG_IDX, 1);
    Apply(biggest);
    // A count of CM_MAX_PG_IDX gives indexes 0 to CM_MAX_PG_IDX - 1, so this is the last group.
    EXPECT_NE(map_.GetPgEntryByPGID(PgId(1, CM_MAX_PG_IDX - 1)), nullptr);
    Answer too_big = MakeAnswer(2, 5, 1u << 20, CM_MAX_PG_IDX + 1, 1);
    EXPECT_EQ(map_.NotifyCDMapChanged(too_big), -12305);
    EXPECT_EQ(map_.GetCDMapVer(2), 0u);
}

// Random damage to well-formed answers: every answer is either applied (and then its lookups
// stay within the map) or refused with the map unchanged. Run under the address sanitizer, this
// is what shows an out-of-bounds write.
TEST_F(MapUpdateTest, RandomlyDamagedAnswersNeverBreakTheMap) {
    // The fixed seed makes a failing round come back with the same build. Another standard library
    // or compiler may damage the answers differently, because the distribution's algorithm and the
    // order in which call arguments are evaluated are left open.
    std::mt19937 random(12);
    // The limit is included: small(3) gives 0 to 3.
    auto small = [&random](uint32_t limit) {
        return std::uniform_int_distribution<uint32_t>(0, limit)(random);
    };
    auto wild = [&random, &small]() -> uint32_t {
        const uint32_t choices[] = {0,   1,   2,     3,     4,        7,         8,
                                    255, 256, 65535, 65536, 0xFFFFFF, 0xFFFFFFFF};
        // One call in four returns any 32-bit number; the others pick a value near a limit, where
        // range checks tend to go wrong. The 12 is the last index of the 13 choices and must
        // change with the list.
        return small(3) == 0 ? static_cast<uint32_t>(random()) : choices[small(12)];
    };
    int applied = 0;
    vorn::testing::LogCapture quiet;  // thousands of rejection lines
    for (int round = 0; round < 3000; ++round) {
        // Three pool ids over 3000 rounds mean that most answers replace a map that an earlier
        // round left behind. Replicas run from 1 to 4.
        Answer answer = MakeAnswer(small(2), round, 8, 4, 1 + small(3));
        // One to three hits, so several kinds of damage can meet in one answer or partly undo each
        // other.
        for (int hits = 1 + small(2); hits > 0; --hits) {
            const int pg_cnt = answer.cdmap().pgs_set().pgs_size();
            // Without a group, small(pg_cnt - 1) would get -1, which turns into the largest
            // uint32_t. Starting from 4 groups, at most 3 hits cannot empty the list, so this
            // matters only if those numbers change.
            if (pg_cnt == 0) {
                break;
            }
            ::store::ChunkProtectGroup* pg = Pg(answer, static_cast<int>(small(pg_cnt - 1)));
            ::store::PoolInfo* pool = answer.mutable_cdmap()->mutable_pool();
            // Ten kinds of damage, 0 to 9. The limit has to grow with the cases or a new one would
            // never be drawn.
            switch (small(9)) {
                case 0:
                    pool->set_total_pg_cnt(wild());
                    break;
                case 1:
                    pool->set_avail_pg_cnt(wild());
                    break;
                case 2:
                    pg->set_pg_id(wild());
                    break;
                case 3:
                    pg->set_cur_protect_idx(wild());
                    break;
                case 4:
                    pg->set_pg_status(static_cast<::store::ChunkProtectGroupStatus>(small(6)));
                    break;
                case 5:
                    if (pg->init_set_size() > 0) {
                        pg->mutable_init_set(0)->set_shard_idx(wild());
                    }
                    break;
                case 6:
                    AddShard(pg->mutable_auth_set(), wild(), wild());
                    break;
                case 7:
                    // Indexes run from 0 to 300. Those above 255 get the answer refused, so most
                    // draws pass and some do not.
                    AddShard(pg->mutable_recovery_set(), wild(), small(300));
                    break;
                case 8:
                    // Levels multiply: with 3 replicas, a drawn 2 makes 6 shards, while 256 makes
                    // 768 and breaks the limit of 256.
                    pool->mutable_protect_table(0)->add_protect_level()->set_data_shard_cnt(wild());
                    break;
                case 9:
                    // The announced count is not lowered, so unless another hit changes it to
                    // match, the answer is refused.
                    answer.mutable_cdmap()->mutable_pgs_set()->mutable_pgs()->RemoveLast();
                    break;
            }
        }
        // Taken afresh in each round, because the map carries over whatever the earlier rounds
        // applied.
        const std::string before = Dump(map_);
        const int rc = map_.NotifyCDMapChanged(answer);
        if (rc != 0) {
            ASSERT_EQ(rc, -12305);
            ASSERT_EQ(Dump(map_), before) << "round " << round;
            continue;
        }
        ++applied;
        // When the total of 8 is undamaged, 16 chunks go round the groups twice and reach both the
        // listed indexes and those without an entry.
        for (uint64_t low = 0; low < 16; ++low) {
            const uint64_t chunk = ChunkId(answer.cdmap().pool().pool_id(), low);
            std::vector<ShardInfoS>* shards = nullptr;
            std::vector<const std::string*>* addrs = nullptr;
            std::vector<ProtectLevel>* levels = nullptr;
            std::vector<uint32_t> vdisks;
            int32_t error_no = 0;
            const uint32_t count = map_.GetAddrsByChunkId(chunk, &shards);
            // The scratch vector has kMaxAuthShards elements, so a larger count would send callers
            // past its end.
            ASSERT_LE(count, ChunkDistributionMap::kMaxAuthShards);
            map_.GetAddrsByChunkId(chunk, &addrs);
            map_.GetAddrsByChunkId(chunk, &shards, &error_no);
            ASSERT_LE(map_.GetProtectInfoByChunkId(chunk, &levels),
                      ChunkDistributionMap::kMaxProtectLevels);
            // This result and the others not checked are dropped on purpose; the calls run so that
            // a bad memory access inside them can come to light.
            map_.GetShardCntByChunkId(chunk);
            // The id may be 0 when the chunk has no group, so this lookup is tried on that value
            // too.
            map_.GetVdiskIdSetByPGId(map_.GetPGIdByChunkId(chunk), vdisks);
            map_.CanChunkBeReaded(chunk);
        }
    }
    // Keeps the test from passing emptily: if nearly all of the 3000 answers were refused, the
    // lookups above would hardly run.
    EXPECT_GT(applied, 100) << "the damage should leave some answers intact";
}

}  // namespace
}  // namespace zumet::vorn::store
