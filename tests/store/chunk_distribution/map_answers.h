// Hand-built chunk master map answers for the distribution map tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "store/chunk_distribution_map.pb.h"

namespace zumet::vorn::store::testing {

// The vdisk of shard `shard` of PG `pg_idx` in the answers below.
inline uint32_t VdiskOf(uint32_t pg_idx, uint32_t shard) {
    // Groups are spaced 16 apart, so ids are unique only up to 16 shards per group: shard 0 of
    // group 1 is 116, and so would be shard 16 of group 0.
    return 100 + pg_idx * 16 + shard;
}
inline std::string IoAddressOf(uint32_t vdisk_id) {
    return "10.0.0." + std::to_string(vdisk_id % 250) + ":9000@" + std::to_string(vdisk_id % 4) +
           ",10.0.1." + std::to_string(vdisk_id % 250) + ":9100";
}
inline std::string CmaAddressOf(uint32_t vdisk_id) {
    // Repeats after 250 ids: vdisks 100 and 350 share one address.
    return "10.0.2." + std::to_string(vdisk_id % 250) + ":9200";
}
inline uint64_t ChunkId(uint32_t pool_id, uint64_t low_bits) {
    // The pool id is widened before the shift, since a 32-bit value cannot be shifted by 56.
    // `low_bits` must stay below 2^56 or it would change the pool byte. ChunkId(3, 37) is
    // 0x0300000000000025.
    return (uint64_t{pool_id} << 56) | low_bits;
}
inline uint32_t PgId(uint32_t pool_id, uint32_t pg_idx) {
    // The index must fit in 24 bits or it runs into the pool byte. PgId(3, 5) is 0x03000005.
    return (pool_id << 24) | pg_idx;
}

// Appends without checking the index or looking for duplicates, so tests can also build sets that
// the map must refuse. The new member is owned by the set.
inline void AddShard(google::protobuf::RepeatedPtrField<::store::ShardInfo>* set, uint32_t vdisk,
                     uint32_t shard_idx, uint64_t shard_gen = 7) {
    ::store::ShardInfo* member = set->Add();
    member->set_vdisk_id(vdisk);
    member->set_shard_idx(shard_idx);
    member->set_shard_gen(shard_gen);
}

// A well-formed answer: pool `pool_id` with `total_pg_cnt` PGs of which the first
// `avail_pg_cnt` are listed, one protect row of `replicas` replicas, every PG active with
// `replicas` authoritative shards on VdiskOf(pg, shard), and every such vdisk listed with
// IoAddressOf / CmaAddressOf and session 1000 + vdisk.
inline ::store::ChunkDistributionMapResponse MakeAnswer(uint32_t pool_id, uint64_t cdmap_ver,
                                                        uint32_t total_pg_cnt,
                                                        uint32_t avail_pg_cnt,
                                                        uint32_t replicas = 3) {
    ::store::ChunkDistributionMapResponse response;
    ::store::ChunkDistributionMap* map = response.mutable_cdmap();
    map->set_cdmap_ver(cdmap_ver);
    ::store::PoolInfo* pool = map->mutable_pool();
    pool->set_pool_id(pool_id);
    // Kept apart from the map version so that tests can tell the two getters apart.
    pool->set_pool_ver(cdmap_ver + 1000);
    pool->set_chunk_size(64 << 20);
    pool->set_total_pg_cnt(total_pg_cnt);
    // The map refuses an answer whose announced count differs from the groups listed, so this must
    // match the loop below.
    pool->set_avail_pg_cnt(avail_pg_cnt);
    pool->set_comp_alg(2);
    pool->set_comp_uint_size(65536);
    ::store::ProtectLevelInfo* level = pool->add_protect_table()->add_protect_level();
    level->set_level(0);
    level->set_wr_policy(::store::WRITE_POLICY_CONSISTENT_FIRST);
    level->set_protect_policy(::store::PROTECT_POLICY_REP);
    // With 0 replicas the shard sets stay empty too, which leaves them for the caller to fill.
    level->set_data_shard_cnt(replicas);
    level->set_min_shard_cnt(2);
    level->set_stripe_unit_size(4096);
    for (uint32_t pg_idx = 0; pg_idx < avail_pg_cnt; ++pg_idx) {
        ::store::ChunkProtectGroup* pg = map->mutable_pgs_set()->add_pgs();
        // Only the low byte of the pool id goes into the group id.
        pg->set_pg_id(PgId(pool_id & 0xFF, pg_idx));
        pg->set_pg_status(::store::PG_STATUS_ACTIVE);
        pg->set_pg_gen(pg_idx + 1);
        for (uint32_t shard = 0; shard < replicas; ++shard) {
            AddShard(pg->mutable_init_set(), VdiskOf(pg_idx, shard), shard);
            // The two sets hold separate copies of the shard, so a test can change one without
            // touching the other.
            AddShard(pg->mutable_auth_set(), VdiskOf(pg_idx, shard), shard);
            ::store::VDiskInfo* vdisk = map->mutable_vdisks_set()->add_vdisks_set();
            vdisk->set_vdisk_id(VdiskOf(pg_idx, shard));
            vdisk->set_session_id(1000 + VdiskOf(pg_idx, shard));
            vdisk->set_io_address(IoAddressOf(VdiskOf(pg_idx, shard)));
            vdisk->set_cma_address(CmaAddressOf(VdiskOf(pg_idx, shard)));
        }
    }
    return response;
}

// `position` is the place in the list, which equals the PG index only while the answer is as
// MakeAnswer left it. It must be an existing position, and the pointer is valid only as long as
// the response keeps that group.
inline ::store::ChunkProtectGroup* Pg(::store::ChunkDistributionMapResponse& response,
                                      int position) {
    return response.mutable_cdmap()->mutable_pgs_set()->mutable_pgs(position);
}

}  // namespace zumet::vorn::store::testing
