// The cluster state: the maps it publishes, chunk allocation, map versions and shard lookups.
#include <gtest/gtest.h>

#include "cluster/cluster_state.h"
#include "common/error_code.h"

namespace zumet::vorn::testcluster {
namespace {

// Pool 1 has 3 replicas on 4 groups; pool 2 has 4 data and 2 code shards. A failed build is
// reported with EXPECT because ASSERT macros cannot be used in a function that returns a value.
ClusterDescription TwoPools() {
    ClusterBuilder builder;
    builder.Master("127.0.0.1:9000", true);
    builder.ChunkServer("cs0", "127.0.0.1:9100").ChunkServer("cs1", "127.0.0.1:9101");
    builder.Disks("cs0", {1, 2, 3}).Disks("cs1", {4, 5, 6});
    // Disk 7 has an address of its own, which the map must publish unchanged instead of the
    // address of cs1.
    builder.Disk(7, "cs1", "127.0.0.1:9500@2,127.0.0.1:9101");
    PoolSpec& rep = builder.ReplicatedPool(1, 3, 4);
    rep.candidate_disks = {1, 2, 3, 7};
    // Closes group 2 of pool 1 to allocation, which the allocation test relies on.
    rep.pgs[2].status = ::store::PG_STATUS_DEGRADE;
    PoolSpec& ec = builder.ErasureCodedPool(2, 4, 2, 4096, 8);
    // Only groups 0 to 3 of 8 are in the map, so sequences with remainder 4 to 7 have no group.
    ec.available_pg_count = 4;
    ec.candidate_disks = {1, 2, 3, 4, 5, 6};
    ClusterDescription description;
    std::string error;
    EXPECT_TRUE(builder.Build(&description, &error)) << error;
    return description;
}

TEST(ClusterState, PublishesTheMapOfAPool) {
    ClusterState state(TwoPools());
    ::store::ChunkDistributionMap map;
    ASSERT_EQ(state.FillMap(2, &map), 0);
    EXPECT_EQ(map.cdmap_ver(), 1u);
    const ::store::PoolInfo& pool = map.pool();
    EXPECT_EQ(pool.pool_id(), 2u);
    EXPECT_EQ(pool.total_pg_cnt(), 8u);
    EXPECT_EQ(pool.avail_pg_cnt(), 4u);
    ASSERT_EQ(pool.protect_table_size(), 1);
    ASSERT_EQ(pool.protect_table(0).protect_level_size(), 1);
    const ::store::ProtectLevelInfo& level = pool.protect_table(0).protect_level(0);
    EXPECT_EQ(level.protect_policy(), ::store::PROTECT_POLICY_EC);
    EXPECT_EQ(level.data_shard_cnt(), 4u);
    EXPECT_EQ(level.parity_shard_cnt(), 2u);
    EXPECT_EQ(level.stripe_unit_size(), 4096u);
    EXPECT_EQ(level.min_shard_cnt(), 4u);
    ASSERT_EQ(map.pgs_set().pgs_size(), 4);
    const ::store::ChunkProtectGroup& pg = map.pgs_set().pgs(1);
    EXPECT_EQ(pg.pg_id(), (2u << 24) | 1u);
    EXPECT_EQ(pg.pg_status(), ::store::PG_STATUS_ACTIVE);
    ASSERT_EQ(pg.init_set_size(), 6);
    ASSERT_EQ(pg.auth_set_size(), 6);
    // Group 1 starts at the second candidate disk and wraps around: shards 0 to 5 are on disks 2,
    // 3, 4, 5, 6 and 1.
    EXPECT_EQ(pg.init_set(0).vdisk_id(), 2u);
    EXPECT_EQ(pg.init_set(5).vdisk_id(), 1u);
    EXPECT_EQ(pg.init_set(5).shard_idx(), 5u);
    // Four groups of six shards make 24 entries, yet each of the six disks is listed once.
    EXPECT_EQ(map.vdisks_set().vdisks_set_size(), 6);

    ::store::ChunkDistributionMap replicated;
    ASSERT_EQ(state.FillMap(1, &replicated), 0);
    bool saw_disk_7 = false;
    for (const ::store::VDiskInfo& disk : replicated.vdisks_set().vdisks_set()) {
        if (disk.vdisk_id() == 7) {
            saw_disk_7 = true;
            EXPECT_EQ(disk.io_address(), "127.0.0.1:9500@2,127.0.0.1:9101");
        } else {
            // The other disks of pool 1 are on cs0 and fall back on its address.
            EXPECT_EQ(disk.io_address(), "127.0.0.1:9100");
        }
    }
    EXPECT_TRUE(saw_disk_7);
    EXPECT_EQ(state.FillMap(3, &map), error::kChunkMasterPoolIsNotExist);
}

TEST(ClusterState, AllocatesChunksOnActivePlacementGroupsOnly) {
    ClusterState state(TwoPools());
    google::protobuf::RepeatedField<uint64_t> ids;
    // Skipping group 2 means passing over 2, 6, 10 and 14, so the 12 ids have sequences 1 to 16
    // without those.
    ASSERT_EQ(state.AllocateChunks(1, 12, &ids), 0);
    ASSERT_EQ(ids.size(), 12);
    for (uint64_t id : ids) {
        EXPECT_EQ(id >> 56, 1u);
        EXPECT_NE((id & ((uint64_t{1} << 56) - 1)) % 4, 2u) << "placement group 2 is degraded";
    }
    EXPECT_NE(ids[0], ids[1]);
    google::protobuf::RepeatedField<uint64_t> more;
    // Takes sequences 1, 2, 3, 8, 9, 10, 11 and 16, because 4 to 7 and 12 to 15 fall on groups
    // outside the map.
    ASSERT_EQ(state.AllocateChunks(2, 8, &more), 0);
    for (uint64_t id : more) {
        EXPECT_EQ(id >> 56, 2u);
        // Masking 24 bits is enough here: 2^24 is a multiple of 8, so the higher bits do not
        // affect the remainder.
        EXPECT_LT((id & 0xFFFFFF) % 8, 4u) << "only 4 of 8 placement groups are in the map";
    }
    EXPECT_EQ(state.AllocateChunks(1, 0, &more), error::kChunkMasterAllocChunksFails);
    EXPECT_EQ(state.AllocateChunks(1, kMaxChunksPerAllocation + 1, &more),
              error::kChunkMasterAllocChunkCountGreaterThanConfigDefault512);
    EXPECT_EQ(state.AllocateChunks(9, 1, &more), error::kChunkMasterPoolIsNotExist);
    // Still the 8 ids from the successful call; the three refused calls appended nothing.
    EXPECT_EQ(more.size(), 8);
}

TEST(ClusterState, ChangesRaiseTheMapVersion) {
    ClusterState state(TwoPools());
    ASSERT_EQ(state.MapVersion(1), 1u);
    EXPECT_EQ(state.BumpMapVersion(1), 0);
    EXPECT_EQ(state.SetPgStatus(1, 0, ::store::PG_STATUS_UNCERTAIN), 0);
    EXPECT_EQ(state.MoveShard(1, 0, 2, 7), 0);
    // Starts at 1 and rises by one for each of the three changes; pool 2 keeps its own version.
    EXPECT_EQ(state.MapVersion(1), 4u);
    EXPECT_EQ(state.MapVersion(2), 1u);
    ::store::ChunkDistributionMap map;
    ASSERT_EQ(state.FillMap(1, &map), 0);
    EXPECT_EQ(map.cdmap_ver(), 4u);
    EXPECT_EQ(map.pgs_set().pgs(0).pg_status(), ::store::PG_STATUS_UNCERTAIN);
    EXPECT_EQ(map.pgs_set().pgs(0).init_set(2).vdisk_id(), 7u);
    // The move raised this shard's generation from 1 to 2.
    EXPECT_EQ(map.pgs_set().pgs(0).init_set(2).shard_gen(), 2u);

    ::store::AskChunkMasterResponse ask;
    state.FillMapVersions(&ask);
    ASSERT_EQ(ask.cdmap_info_size(), 2);
    EXPECT_EQ(ask.cdmap_info(0).pool_id(), 1u);
    EXPECT_EQ(ask.cdmap_info(0).cdmap_ver(), 4u);

    // Each of these is just out of range or unknown: group 4 of 0 to 3, shard 3 of 0 to 2, and
    // disk 99, which the cluster does not have.
    EXPECT_EQ(state.SetPgStatus(1, 4, ::store::PG_STATUS_ACTIVE),
              error::kChunkServerChunkInvalidParameter);
    EXPECT_EQ(state.MoveShard(1, 0, 3, 1), error::kChunkServerChunkInvalidParameter);
    EXPECT_EQ(state.MoveShard(1, 0, 0, 99), error::kChunkServerChunkInvalidParameter);
    EXPECT_EQ(state.BumpMapVersion(5), error::kChunkMasterPoolIsNotExist);
}

TEST(ClusterState, LocatesTheShardADiskHolds) {
    ClusterState state(TwoPools());
    // Pool 2, placement group 1 holds disks 2, 3, 4, 5, 6, 1 as shards 0 to 5.
    const uint64_t chunk = (uint64_t{2} << 56) | 9;
    ShardLocation location;
    ASSERT_EQ(state.LocateShard(chunk, 3, &location), 0);
    EXPECT_EQ(location.geometry.role, ShardGeometry::Role::kDataShard);
    EXPECT_EQ(location.geometry.shard_index, 1u);
    EXPECT_EQ(location.geometry.stripe_unit, 4096u);
    ASSERT_EQ(state.LocateShard(chunk, 1, &location), 0);
    EXPECT_EQ(location.geometry.role, ShardGeometry::Role::kCodeShard);
    EXPECT_EQ(location.geometry.shard_index, 5u);
    // Sequence 5 modulo 4 groups is group 1 of pool 1. The same location is reused after an
    // erasure-coded lookup, so the role must be overwritten.
    ASSERT_EQ(state.LocateShard((uint64_t{1} << 56) | 5, 3, &location), 0);
    EXPECT_EQ(location.geometry.role, ShardGeometry::Role::kReplica);
    EXPECT_EQ(location.map_version, 1u);

    // Disk 7 exists in the cluster but holds no shard of this group, which is a different error
    // from a missing group or pool.
    EXPECT_EQ(state.LocateShard(chunk, 7, &location), error::kChunkServerChunkDiskLocationIsError);
    EXPECT_EQ(state.LocateShard((uint64_t{2} << 56) | 6, 1, &location),
              error::kChunkServerFailedToGetProtectionLevel)
        << "placement group 6 is not in the map";
    EXPECT_EQ(state.LocateShard(uint64_t{3} << 56 | 1, 1, &location),
              error::kChunkServerFailedToGetProtectionLevel);
}

TEST(ClusterState, CapacitiesOfThePoolsAskedAbout) {
    ClusterState state(TwoPools());
    ::store::PoolCapacityRequest request;
    request.add_pool_ids(2);
    ::store::PoolCapacityResponse response;
    ASSERT_EQ(state.FillCapacities(request, &response), 0);
    // The sum of both pools, although the request names only pool 2.
    EXPECT_EQ(response.total_cluster_capacity(), 2u << 20);
    EXPECT_EQ(response.available_cluster_capacity(), 2u << 19);
    ASSERT_EQ(response.pool_cap_infos_size(), 1);
    EXPECT_EQ(response.pool_cap_infos(0).pool_id(), 2u);
    // The request now names pools 2 and 42; the known one does not save the call from failing.
    request.add_pool_ids(42);
    EXPECT_EQ(state.FillCapacities(request, &response), error::kChunkMasterPoolIsNotExist);
}

}  // namespace
}  // namespace zumet::vorn::testcluster
