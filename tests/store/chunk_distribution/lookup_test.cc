// The distribution map's identifiers, life and lookups over hand-built chunk master answers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/chunk_distribution/map_answers.h"

namespace zumet::vorn::store {
namespace {

using testing::AddShard;
using testing::ChunkId;
using testing::CmaAddressOf;
using testing::IoAddressOf;
using testing::MakeAnswer;
using testing::Pg;
using testing::PgId;
using testing::VdiskOf;

// Exercises the lookups of a ChunkDistributionMap through answers built in memory. Apart from the
// fresh-map test, a test takes an answer from MakeAnswer, may reshape it through Pg and AddShard,
// passes it to the map with Apply and then compares lookups with the values the builder is known
// to have put in. The map must be initialised before that, which SetUp does. Many lookups hand out
// pointers into vectors owned by the map, so the order of calls inside a test matters: a later
// lookup can overwrite what an earlier one returned.
class MapLookupTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test looks anything up in a
    // map whose Init failed.
    void SetUp() override { ASSERT_TRUE(map_.Init()); }
    // ASSERT_EQ needs a function returning void and leaves only this helper on failure; the
    // calling test is marked failed but carries on.
    void Apply(const ::store::ChunkDistributionMapResponse& answer) {
        ASSERT_EQ(map_.NotifyCDMapChanged(answer), 0);
    }

    ChunkDistributionMap map_;
};

TEST_F(MapLookupTest, FreshMapKnowsNothing) {
    const uint64_t chunk = ChunkId(3, 37);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never reach 256; the
    // cast happens only at the call.
    for (int pool = 0; pool < 256; ++pool) {
        EXPECT_EQ(map_.GetCDMapVer(static_cast<uint8_t>(pool)), 0u);
    }
    EXPECT_EQ(map_.GetPGIdByChunkId(chunk), 0u);
    EXPECT_EQ(map_.GetPgEntryByPGID(PgId(3, 5)), nullptr);
    EXPECT_FALSE(map_.CanChunkBeWriten(chunk));
    EXPECT_FALSE(map_.CanChunkBeReaded(chunk));
    EXPECT_FALSE(map_.CanChunkBeDelete(chunk));
    EXPECT_EQ(map_.GetChunkSizeByPoolId(3), 0u);
    EXPECT_EQ(map_.GetPoolVerByPoolId(3), 0u);
    EXPECT_EQ(map_.GetShardCntByChunkId(chunk), 0u);
    // Starts as null so that the check below shows the lookup left the pointer alone when it found
    // no placement group.
    std::vector<ProtectLevel>* levels = nullptr;
    EXPECT_EQ(map_.GetProtectInfoByChunkId(chunk, &levels), 0u);
    EXPECT_EQ(levels, nullptr);
    std::vector<ShardInfoS>* shards = nullptr;
    // Starts at a value the lookup is not expected to give, so 12205 can only come from the call.
    // That code stands for a chunk without a placement group entry.
    int32_t error_no = -1;
    EXPECT_EQ(map_.GetAddrsByChunkId(chunk, &shards, &error_no), 0u);
    EXPECT_EQ(error_no, 12205);
    EXPECT_EQ(shards, nullptr);
    EXPECT_EQ(map_.GetVdiskAddrByVdiskId(3, 100), nullptr);
    EXPECT_EQ(map_.GetVdiskSessionByVdiskId(3, 100), 0u);
}

TEST_F(MapLookupTest, ChunkIdPicksPoolAndPlacementGroup) {
    Apply(MakeAnswer(3, 5, 16, 16));
    Apply(MakeAnswer(0, 5, 4, 4));
    // Low 56 bits 37 in a pool of 16 PGs: index 5.
    EXPECT_EQ(map_.GetPGIdByChunkId(ChunkId(3, 37)), (3u << 24) | 5u);
    // Bits above the PG count and up to bit 55 do not matter; the pool byte does.
    EXPECT_EQ(map_.GetPGIdByChunkId(ChunkId(3, (uint64_t{1} << 55) | 37)), (3u << 24) | 5u);
    // Pool 4 was never applied, so its chunks get 0 instead of an id made from the pool byte.
    EXPECT_EQ(map_.GetPGIdByChunkId(ChunkId(4, 37)), 0u);
    // Pool 0, index 0: PG id 0, which also means "no PG".
    EXPECT_EQ(map_.GetPGIdByChunkId(ChunkId(0, 8)), 0u);
    std::vector<ShardInfoS> init, recov, migra;
    // 8 & 3 is 0, so the chunk falls on PG id 0. The answer did list that group, but id 0 is read
    // as none and the lookup fails. The next chunk has 9 & 3 = 1 and is found, which shows that
    // only the zero id is special.
    EXPECT_FALSE(map_.GetAllShardsByChunkId(ChunkId(0, 8), &init, &recov, &migra));
    EXPECT_TRUE(map_.GetAllShardsByChunkId(ChunkId(0, 9), &init, &recov, &migra));
    // MakeAnswer gives a group the generation index + 1, hence 6 for index 5. Index 17 lies
    // outside the 16 groups and gives 0; it is not wrapped round to index 1, whose generation
    // would be 2.
    EXPECT_EQ(map_.GetPGGenByPGId(PgId(3, 5)), 6u);
    EXPECT_EQ(map_.GetPGGenByPGId(PgId(3, 17)), 0u);
}

TEST_F(MapLookupTest, PlacementGroupsBeyondTheAvailableCountHaveNoEntry) {
    Apply(MakeAnswer(7, 5, 8, 6));
    // With 8 groups in total and 6 listed, indexes 6 and 7 have ids but no entries. 14 & 7 is 6,
    // so the third chunk reaches the same gap by masking.
    for (uint64_t low : {6, 7, 14}) {
        SCOPED_TRACE(low);
        const uint64_t chunk = ChunkId(7, low);
        const uint32_t pg_id = map_.GetPGIdByChunkId(chunk);
        // The id is computed from the total count alone, so a nonzero id does not prove that an
        // entry exists; callers must still handle the null from GetPgEntryByPGID.
        EXPECT_NE(pg_id, 0u);
        EXPECT_EQ(map_.GetPgEntryByPGID(pg_id), nullptr);
        EXPECT_FALSE(map_.CanChunkBeWriten(chunk));
        EXPECT_FALSE(map_.CanChunkBeReaded(chunk));
        EXPECT_FALSE(map_.CanChunkBeDelete(chunk));

        std::vector<ShardInfoS> callers_own;
        // A pointer to a vector of the test's own tells "left alone" apart from both "set to null"
        // and "set to the scratch vector".
        std::vector<ShardInfoS>* const sentinel = &callers_own;
        std::vector<ShardInfoS>* shards = sentinel;
        int32_t error_no = 0;
        EXPECT_EQ(map_.GetAddrsByChunkId(chunk, &shards, &error_no), 0u);
        EXPECT_EQ(error_no, 12205);
        // The form with an error code leaves the caller's pointer as it was when there is no
        // entry, unlike the plain form checked next.
        EXPECT_EQ(shards, sentinel);
        // The plain scratch form answers 0 and still points at its scratch vector.
        shards = sentinel;
        EXPECT_EQ(map_.GetAddrsByChunkId(chunk, &shards), 0u);
        ASSERT_NE(shards, sentinel);
        EXPECT_EQ(shards->size(), ChunkDistributionMap::kMaxAuthShards);
    }
    // A PG id whose index is at or beyond the pool's PG count has no entry either.
    EXPECT_EQ(map_.GetPgEntryByPGID(PgId(7, 9)), nullptr);
    EXPECT_EQ(map_.GetShardCntByPGId(PgId(7, 9)), 0u);
}

TEST_F(MapLookupTest, PermissionsFollowTheStatusAndTheUncertainReadFlag) {
    struct Row {
        ::store::ChunkProtectGroupStatus status;
        bool write, read, read_with_flag, del;
    };
    // Columns are write, read with flag 0, read with flag 1, and delete. Only the uncertain status
    // reacts to the flag, and only for reading: it stays closed to writes and deletes either way.
    const Row rows[] = {
        {::store::PG_STATUS_INVALID, false, true, true, true},
        {::store::PG_STATUS_ACTIVE, true, true, true, true},
        {::store::PG_STATUS_DEGRADE, false, true, true, true},
        {::store::PG_STATUS_UNCERTAIN, false, false, true, false},
        {::store::PG_STATUS_RECONSTRUCTION, false, true, true, false},
    };
    for (const Row& row : rows) {
        for (uint32_t flag : {0u, 1u}) {
            SCOPED_TRACE(::testing::Message() << "status " << row.status << " flag " << flag);
            auto answer = MakeAnswer(1, 5, 2, 2);
            // The flag belongs to the pool and the status to the group, so both go into one
            // answer. Each round applies a new answer for pool 1 over the one before.
            answer.mutable_cdmap()->mutable_pool()->set_uncertain_read_flag(flag);
            Pg(answer, 1)->set_pg_status(row.status);
            Apply(answer);
            // 1 & 1 is 1, so the chunk falls on the group whose status was just set.
            const uint64_t chunk = ChunkId(1, 1);
            EXPECT_EQ(map_.CanChunkBeWriten(chunk), row.write);
            const bool readable = flag != 0 ? row.read_with_flag : row.read;
            EXPECT_EQ(map_.CanChunkBeReaded(chunk), readable);
            EXPECT_EQ(map_.CanChunkBeDelete(chunk), row.del);
            // Shards are handed out exactly when the PG is readable.
            std::vector<ShardInfoS>* shards = nullptr;
            EXPECT_EQ(map_.GetAddrsByChunkId(chunk, &shards), readable ? 3u : 0u);
            int32_t error_no = -1;
            EXPECT_EQ(map_.GetAddrsByChunkId(chunk, &shards, &error_no), readable ? 3u : 0u);
            // The error is 0 even when nothing is readable. A count of 0 with error 0 therefore
            // means that the group exists but its status forbids reading, while 12205 means there
            // is no entry at all.
            EXPECT_EQ(error_no, 0);
        }
    }
}

// PG 0 of pool 5: four init shards on vdisks 100..103 of which 0, 1 and 3 are authoritative.
class AuthShardTest : public MapLookupTest {
  protected:
    // The base SetUp goes first because it initialises the map that the answer is then applied to.
    void SetUp() override {
        MapLookupTest::SetUp();
        auto answer = MakeAnswer(5, 9, 1, 1, 4);
        auto* auth = Pg(answer, 0)->mutable_auth_set();
        // Removes one member at position 2, which is shard 2. The init set keeps all four, so
        // authoritative and stored shards differ from here on.
        auth->DeleteSubrange(2, 1);
        Apply(answer);
    }
    // The pool has a single group, so the mask is 0 and whatever the low bits are, the chunk falls
    // on index 0. The group's id is still nonzero because of the pool byte.
    const uint64_t chunk_ = ChunkId(5, 12345);
    const uint32_t pg_id_ = PgId(5, 0);
};

TEST_F(AuthShardTest, ShardListsHoldTheAuthoritativeShardsInIndexOrder) {
    std::vector<ShardInfoS>* shards = nullptr;
    ASSERT_EQ(map_.GetAddrsByChunkId(chunk_, &shards), 3u);
    const uint8_t expected_idx[] = {0, 1, 3};
    for (int i = 0; i < 3; ++i) {
        const ShardInfoS& shard = (*shards)[i];
        const uint32_t vdisk = VdiskOf(0, expected_idx[i]);
        EXPECT_EQ(shard.shard_idx, expected_idx[i]);
        EXPECT_EQ(shard.vdisk_id, vdisk);
        // 7 is the generation that AddShard uses by default.
        EXPECT_EQ(shard.shard_gen, 7u);
        ASSERT_NE(shard.io_address, nullptr);
        EXPECT_EQ(*shard.io_address, IoAddressOf(vdisk));
        EXPECT_EQ(*shard.cma_address, CmaAddressOf(vdisk));
        // Comparing pointers shows that the shard refers to the map's stored string and not to a
        // copy. The vdisk came with pool 5 but is found under pool 0 here, so the pool argument
        // does not separate the entries.
        EXPECT_EQ(shard.io_address, map_.GetVdiskAddrByVdiskId(0, vdisk));
    }

    // This form packs the results: shards 0, 1 and 3 go to positions 0, 1 and 2, and only the
    // returned count tells that the fourth element was not filled.
    std::vector<ShardInfoS> mine(4);
    EXPECT_EQ(map_.GetAddrsByPGId(pg_id_, mine), 3u);
    EXPECT_EQ(mine[2].shard_idx, 3);
    EXPECT_EQ(map_.GetAddrsByChunkId(chunk_, mine), 3u);

    // Both the length 9 and the fill value 77 must vanish: the vector is cut to the size of the
    // init set. The result is 4 and not 3, since the shard that is not authoritative keeps its
    // place as a 0.
    std::vector<uint32_t> vdisk_ids(9, 77);
    EXPECT_EQ(map_.GetVdiskIdSetByPGId(pg_id_, vdisk_ids), 4u);
    EXPECT_EQ(vdisk_ids, (std::vector<uint32_t>{VdiskOf(0, 0), VdiskOf(0, 1), 0, VdiskOf(0, 3)}));

    const std::string untouched = "untouched";
    // Addresses are placed by shard index, unlike the packed ShardInfoS form. The count is 3, yet
    // the last address sits at index 3 and index 2 is not written, so looping up to the count
    // would miss shard 3 and read a stale slot.
    std::vector<const std::string*> addrs(4, &untouched);
    EXPECT_EQ(map_.GetAddrsByChunkId(chunk_, addrs), 3u);
    EXPECT_EQ(*addrs[0], IoAddressOf(VdiskOf(0, 0)));
    EXPECT_EQ(*addrs[1], IoAddressOf(VdiskOf(0, 1)));
    EXPECT_EQ(addrs[2], &untouched);
    EXPECT_EQ(*addrs[3], IoAddressOf(VdiskOf(0, 3)));

    std::vector<const std::string*>* scratch = nullptr;
    EXPECT_EQ(map_.GetAddrsByChunkId(chunk_, &scratch), 3u);
    ASSERT_NE(scratch, nullptr);
    EXPECT_EQ(scratch->size(), ChunkDistributionMap::kMaxAuthShards);
    EXPECT_EQ(*(*scratch)[3], IoAddressOf(VdiskOf(0, 3)));
}

TEST_F(AuthShardTest, CallerVectorsAreNeverWrittenBeyondTheirSize) {
    // With room for two, the ShardInfoS form stops at two and also returns 2, so here the count
    // can be used as a loop bound.
    std::vector<ShardInfoS> two(2);
    EXPECT_EQ(map_.GetAddrsByPGId(pg_id_, two), 2u);
    EXPECT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].shard_idx, 1);

    const std::string untouched = "untouched";
    std::vector<const std::string*> addrs(2, &untouched);
    // The address form returns all 3 authoritative shards although only indexes 0 and 1 fit. The
    // count can exceed the vector's size and must not be used to index it.
    EXPECT_EQ(map_.GetAddrsByPGId(pg_id_, addrs), 3u);
    EXPECT_EQ(addrs.size(), 2u);
    EXPECT_EQ(*addrs[1], IoAddressOf(VdiskOf(0, 1)));
}

TEST_F(AuthShardTest, ScratchResultsLastUntilTheNextLookupOfTheirKind) {
    Apply(MakeAnswer(6, 9, 2, 2, 2));
    std::vector<ShardInfoS>* first = nullptr;
    ASSERT_EQ(map_.GetAddrsByChunkId(chunk_, &first), 3u);
    std::vector<ShardInfoS>* second = nullptr;
    // 1 & 1 picks group 1 of pool 6, whose two shards sit on vdisks 116 and 117. This lookup
    // reuses the scratch vector that `first` still points at.
    ASSERT_EQ(map_.GetAddrsByChunkId(ChunkId(6, 1), &second), 2u);
    EXPECT_EQ(first, second);
    EXPECT_EQ((*first)[0].vdisk_id, VdiskOf(1, 0));
    EXPECT_EQ((*first)[0].io_address, map_.GetVdiskAddrByVdiskId(6, VdiskOf(1, 0)));
    // The second lookup wrote only positions 0 and 1. Position 2 still holds shard 3 of the first
    // chunk, so anything at or past the returned count must be ignored.
    EXPECT_EQ((*first)[2].shard_idx, 3) << "entries behind the count keep older values";
}

TEST_F(MapLookupTest, ShardOnAnUnlistedVdiskGetsEmptyAddresses) {
    auto answer = MakeAnswer(2, 5, 1, 1);
    // The single group uses vdisks 100, 101 and 102, listed in that order, so this drops 102 while
    // the shard on it stays.
    answer.mutable_cdmap()->mutable_vdisks_set()->mutable_vdisks_set()->RemoveLast();
    Apply(answer);
    const uint32_t missing = VdiskOf(0, 2);
    // Must come before the shard lookup below: this getter only searches, whereas the shard lookup
    // creates the missing entry.
    EXPECT_EQ(map_.GetVdiskAddrByVdiskId(2, missing), nullptr);

    std::vector<ShardInfoS>* shards = nullptr;
    ASSERT_EQ(map_.GetAddrsByChunkId(ChunkId(2, 0), &shards), 3u);
    ASSERT_NE((*shards)[2].io_address, nullptr);
    EXPECT_EQ(*(*shards)[2].io_address, "");
    EXPECT_EQ(*(*shards)[2].cma_address, "");
    // The entry now exists with empty strings, and the shard points at that same string. A
    // non-null address therefore does not mean that the vdisk was ever listed.
    const std::string* created = map_.GetVdiskAddrByVdiskId(2, missing);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(*created, "");
    EXPECT_EQ(created, (*shards)[2].io_address);
    EXPECT_EQ(map_.GetVdiskSessionByVdiskId(2, missing), 0u);
    EXPECT_EQ(map_.GetVdiskSessionByVdiskId(2, VdiskOf(0, 0)), 1000u + VdiskOf(0, 0));
    EXPECT_EQ(*map_.GetVdiskCMAAddrByVdiskId(2, VdiskOf(0, 1)), CmaAddressOf(VdiskOf(0, 1)));
}

TEST_F(MapLookupTest, ShardInfoSearchesRecoveryThenMigrationThenInit) {
    auto answer = MakeAnswer(4, 5, 2, 2);
    ::store::ChunkProtectGroup* pg = Pg(answer, 1);
    AddShard(pg->mutable_recovery_set(), VdiskOf(1, 0), 2, 55);  // also shard 0 of init
    AddShard(pg->mutable_migration_set(), 900, 1, 66);
    // Vdisk 116 is now in all three sets with generations 55, 77 and 7, so the generation that
    // GetShardInfo returns tells which set it searched first.
    AddShard(pg->mutable_migration_set(), VdiskOf(1, 0), 1, 77);
    Apply(answer);
    const uint32_t pg_id = PgId(4, 1);

    ShardInfoS shard;
    ASSERT_TRUE(map_.GetShardInfo(pg_id, VdiskOf(1, 0), shard));
    EXPECT_EQ(shard.shard_idx, 2);
    EXPECT_EQ(shard.shard_gen, 55u);
    EXPECT_EQ(shard.vdisk_id, VdiskOf(1, 0));
    EXPECT_EQ(*shard.io_address, IoAddressOf(VdiskOf(1, 0)));
    ASSERT_TRUE(map_.GetShardInfo(pg_id, 900, shard));
    EXPECT_EQ(shard.shard_gen, 66u);
    // Vdisk 900 is in the migration set but not in the vdisk list, so its address is empty.
    EXPECT_EQ(*shard.io_address, "");
    // Vdisk 118 is in neither of the other sets, so the search ends in the init set.
    ASSERT_TRUE(map_.GetShardInfo(pg_id, VdiskOf(1, 2), shard));
    EXPECT_EQ(shard.shard_idx, 2);
    EXPECT_EQ(shard.shard_gen, 7u);

    ShardInfoS untouched{.shard_gen = 1, .vdisk_id = 2, .shard_idx = 3};
    // Vdisk 100 belongs to group 0 and not to group 1. The next line asks for index 2 in a pool of
    // two groups. Both misses must leave the caller's struct as it was.
    EXPECT_FALSE(map_.GetShardInfo(pg_id, VdiskOf(0, 0), untouched));
    EXPECT_FALSE(map_.GetShardInfo(PgId(4, 2), VdiskOf(1, 0), untouched));
    EXPECT_EQ(untouched.vdisk_id, 2u);
    EXPECT_EQ(untouched.io_address, nullptr);

    EXPECT_TRUE(map_.IsPGIdStoredInVdiskId(pg_id, VdiskOf(1, 2)));  // init
    EXPECT_TRUE(map_.IsPGIdStoredInVdiskId(pg_id, 900));            // migration
    EXPECT_FALSE(map_.IsPGIdStoredInVdiskId(pg_id, VdiskOf(0, 0)));
    EXPECT_FALSE(map_.IsPGIdStoredInVdiskId(PgId(4, 3), 900));

    // Two of the vectors start too long on purpose: the results replace what was there and are not
    // appended to it.
    std::vector<ShardInfoS> init(9), recov, migra(5);
    ASSERT_TRUE(map_.GetAllShardsByChunkId(ChunkId(4, 3), &init, &recov, &migra));
    ASSERT_EQ(init.size(), 3u);
    ASSERT_EQ(recov.size(), 1u);
    ASSERT_EQ(migra.size(), 2u);
    EXPECT_EQ(recov[0].shard_gen, 55u);
    EXPECT_EQ(migra[0].vdisk_id, 900u);
    EXPECT_EQ(migra[1].shard_gen, 77u);
    EXPECT_EQ(*init[1].io_address, IoAddressOf(VdiskOf(1, 1)));
}

TEST_F(MapLookupTest, ProtectLevelsAndShardCountsComeFromTheCurrentRow) {
    auto answer = MakeAnswer(9, 5, 4, 4);
    ::store::PoolInfo* pool = answer.mutable_cdmap()->mutable_pool();
    ::store::PoolProtectInfo* row = pool->add_protect_table();
    ::store::ProtectLevelInfo* ec = row->add_protect_level();
    ec->set_level(1);
    ec->set_wr_policy(::store::WRITE_POLICY_PERFORMANCE_FIRST);
    ec->set_protect_policy(::store::PROTECT_POLICY_EC);
    ec->set_data_shard_cnt(4);
    ec->set_parity_shard_cnt(2);
    ec->set_min_shard_cnt(5);
    ec->set_degrade_shard_cnt(1);
    ec->set_ec_type(::store::EC_CAUCHY);
    ec->set_stripe_unit_size(65536);
    ec->set_folding_size(-1);
    ::store::ProtectLevelInfo* rep = row->add_protect_level();
    rep->set_level(2);
    rep->set_protect_policy(::store::PROTECT_POLICY_REP);
    rep->set_data_shard_cnt(3);
    // Row 0 comes from MakeAnswer and row 1 was built above. Only group 2 moves to row 1; group 3
    // stays on row 0 and serves as the contrast below.
    Pg(answer, 2)->set_cur_protect_idx(1);
    Apply(answer);

    std::vector<ProtectLevel>* levels = nullptr;
    ASSERT_EQ(map_.GetProtectInfoByChunkId(ChunkId(9, 2), &levels), 2u);
    ASSERT_NE(levels, nullptr);
    // The scratch vector keeps its full size whatever the row holds, so the returned count of 2 is
    // what limits the valid levels.
    EXPECT_EQ(levels->size(), ChunkDistributionMap::kMaxProtectLevels);
    const ProtectLevel& first = (*levels)[0];
    EXPECT_EQ(first.level, 1);
    EXPECT_EQ(first.wr_policy, ::store::WRITE_POLICY_PERFORMANCE_FIRST);
    EXPECT_EQ(first.protect_policy, ::store::PROTECT_POLICY_EC);
    EXPECT_EQ(first.data_shard_cnt, 4);
    EXPECT_EQ(first.parity_shard_cnt, 2);
    EXPECT_EQ(first.min_shard_cnt, 5);
    EXPECT_EQ(first.degrade_shard_cnt, 1);
    EXPECT_EQ(first.ec_type, ::store::EC_CAUCHY);
    EXPECT_EQ(first.stripe_unit_size, 65536u);
    EXPECT_EQ(first.folding_size, -1);
    EXPECT_EQ((*levels)[1].data_shard_cnt, 3);
    EXPECT_EQ(map_.GetShardCntByChunkId(ChunkId(9, 2)), 18u);  // (4 + 2) * (3 + 0)
    EXPECT_EQ(map_.GetShardCntByPGId(PgId(9, 2)), 18u);
    // A 64-bit PG id is used by its low 32 bits.
    EXPECT_EQ(map_.GetShardCntByPGId((uint64_t{0xAB} << 32) | PgId(9, 2)), 18u);
    // Group 3 still uses row 0: one level of 3 replicas, which gives 3 shards.
    EXPECT_EQ(map_.GetProtectInfoByPGId(PgId(9, 3), &levels), 1u);
    EXPECT_EQ(map_.GetShardCntByPGId(PgId(9, 3)), 3u);
}

TEST_F(MapLookupTest, PoolGettersAndFreeingPools) {
    Apply(MakeAnswer(1, 11, 2, 2));
    Apply(MakeAnswer(2, 22, 2, 2));
    Apply(MakeAnswer(3, 33, 2, 2));
    EXPECT_EQ(map_.GetCDMapVer(2), 22u);
    EXPECT_EQ(map_.GetCDMapVerByChunkId(ChunkId(3, 99)), 33u);
    // MakeAnswer sets the pool version to the map version plus 1000, so mixing up the two would
    // show.
    EXPECT_EQ(map_.GetPoolVerByPoolId(1), 1011u);
    EXPECT_EQ(map_.GetChunkSizeByPoolId(1), 64u << 20);
    EXPECT_EQ(map_.GetCompAlgByChunkId(ChunkId(1, 0)), 2);
    EXPECT_EQ(map_.GetCompUintSizeChunkId(ChunkId(1, 0)), 65536u);

    map_.FreePool(2);
    map_.FreePool(200);  // no map: nothing happens
    EXPECT_EQ(map_.GetCDMapVer(2), 0u);
    EXPECT_FALSE(map_.CanChunkBeReaded(ChunkId(2, 0)));
    // Vdisk entries are not tied to the life of a pool; freeing the pool removes its groups and
    // version only.
    EXPECT_NE(map_.GetVdiskAddrByVdiskId(2, VdiskOf(0, 0)), nullptr) << "vdisks stay";
    // Pool 4 has no map, so the list may name pools that were never applied.
    map_.ClearPoolsCdmap({1, 3, 4});
    EXPECT_EQ(map_.GetCDMapVer(1), 0u);
    EXPECT_EQ(map_.GetCDMapVer(3), 0u);
    EXPECT_NE(map_.GetVdiskAddrByVdiskId(1, VdiskOf(0, 0)), nullptr);

    // Unlike freeing pools, Exit drops the vdisk entries as well, so address pointers fetched
    // earlier must not be used after it.
    map_.Exit();
    EXPECT_EQ(map_.GetVdiskAddrByVdiskId(1, VdiskOf(0, 0)), nullptr);
    Apply(MakeAnswer(1, 12, 2, 2));
    EXPECT_EQ(map_.GetCDMapVer(1), 12u) << "usable again after Exit";
}

TEST_F(MapLookupTest, InitSizesTheScratchVectorsExactly) {
    Apply(MakeAnswer(1, 11, 2, 2));
    std::vector<ShardInfoS>* shards = nullptr;
    std::vector<const std::string*>* addrs = nullptr;
    std::vector<ProtectLevel>* levels = nullptr;
    // The first round checks the sizes after a repeated Init; the second checks that Init shrinks
    // vectors that have grown.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(map_.Init());
        map_.GetAddrsByChunkId(ChunkId(1, 0), &shards);
        map_.GetAddrsByChunkId(ChunkId(1, 0), &addrs);
        // This lookup leaves its pointer alone when there is no entry, so the check below relies
        // on Init keeping the map of pool 1.
        map_.GetProtectInfoByChunkId(ChunkId(1, 0), &levels);
        EXPECT_EQ(shards->size(), 128u);
        EXPECT_EQ(addrs->size(), 128u);
        EXPECT_EQ(levels->size(), 4u);
        // Grow them behind the map's back; the next Init cuts them back.
        shards->resize(300);
        addrs->resize(300);
        levels->resize(9);
    }
}

}  // namespace
}  // namespace zumet::vorn::store
