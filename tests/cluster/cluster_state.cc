/*
 * Keeps the cluster's pools, placement groups, disks and addresses in memory and answers questions
 * about them. One shared mutex guards all of it: public readers take it shared and return copies
 * or fill a protobuf message, while changes take it exclusively. The private helpers take no lock
 * and count on their caller holding it. AllocateChunks and LocateShard must agree on one rule: the
 * top 8 bits of a chunk id name the pool, and the low 56 bits modulo the pool's total_pg_count
 * name the placement group. FillMap publishes the same groups, so a client can do that arithmetic
 * itself.
 */
#include "cluster/cluster_state.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "common/error_code.h"

namespace zumet::vorn::testcluster {
namespace {

// Selects the low 56 bits of a chunk id, the part left once the pool id has taken the top 8.
constexpr uint64_t kChunkSequenceMask = (uint64_t{1} << 56) - 1;

// Saturates instead of truncating: 2^32 becomes 4294967295, where a plain cast would give 0.
uint32_t ClampToUint32(uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// The degrade count is derived from the layout: 4 data and 2 code shards give 2, and 3 replicas
// give 2 as well. A replicated pool reports its replicas as data shards and leaves the parity,
// stripe and EC type fields unset.
void FillProtectLevel(const PoolSpec& pool, ::store::ProtectLevelInfo* level) {
    level->set_level(0);
    level->set_wr_policy(::store::WRITE_POLICY_CONSISTENT_FIRST);
    level->set_min_shard_cnt(pool.min_shards);
    if (pool.erasure_coded) {
        level->set_protect_policy(::store::PROTECT_POLICY_EC);
        level->set_data_shard_cnt(pool.data_shards);
        level->set_parity_shard_cnt(pool.code_shards);
        level->set_stripe_unit_size(pool.stripe_unit);
        level->set_degrade_shard_cnt(pool.code_shards);
        level->set_ec_type(pool.ec_type);
    } else {
        level->set_protect_policy(::store::PROTECT_POLICY_REP);
        level->set_data_shard_cnt(pool.replicas);
        level->set_degrade_shard_cnt(pool.replicas - 1);
    }
}

}  // namespace

// The description comes by value and its members are moved out one by one; the body can still read
// description.pools because no initializer touches it.
ClusterState::ClusterState(ClusterDescription description)
    : wwn_(std::move(description.wwn)),
      masters_(std::move(description.masters)),
      leader_(description.leader),
      servers_(std::move(description.servers)),
      disks_(std::move(description.disks)) {
    for (auto& [pool_id, spec] : description.pools) {
        PoolState& pool = pools_[pool_id];
        // The key is dropped and a group's number becomes its position in the vector, so the
        // groups must come in order from 0 without gaps.
        for (const auto& [index, pg_spec] : spec.pgs) {
            PgState pg;
            pg.status = pg_spec.status;
            pg.disks = pg_spec.disks;
            // One generation per disk, starting at 1. FillMap and MoveShard index both vectors
            // with the same shard number, so their lengths must stay equal.
            pg.generations.assign(pg.disks.size(), 1);
            pool.pgs.push_back(std::move(pg));
        }
        // Moved last, because the loop above still reads spec.pgs. From here on the live groups
        // are those in pool.pgs; later changes do not touch the copy inside the spec.
        pool.spec = std::move(spec);
    }
}

std::vector<std::string> ClusterState::MasterAddresses() const {
    std::shared_lock lock(mutex_);
    return masters_;
}

void ClusterState::SetMasterAddress(size_t index, const std::string& address) {
    std::unique_lock lock(mutex_);
    // An index past the last master is ignored without an error.
    if (index < masters_.size())
        masters_[index] = address;
}

std::string ClusterState::ServerAddress(const std::string& server) const {
    std::shared_lock lock(mutex_);
    for (const ChunkServerSpec& spec : servers_) {
        if (spec.name == server)
            return spec.address;
    }
    // An unknown server name gives an empty string.
    return {};
}

// Maps filled afterwards carry the new address for disks that fall back on their server's. Map
// versions stay as they are, so a client comparing versions is not prompted to fetch again.
void ClusterState::SetServerAddress(const std::string& server, const std::string& address) {
    std::unique_lock lock(mutex_);
    for (ChunkServerSpec& spec : servers_) {
        if (spec.name == server)
            spec.address = address;
    }
}

std::vector<ChunkServerSpec> ClusterState::Servers() const {
    std::shared_lock lock(mutex_);
    return servers_;
}

std::vector<uint32_t> ClusterState::DisksOf(const std::string& server) const {
    std::shared_lock lock(mutex_);
    std::vector<uint32_t> disks;
    // disks_ is ordered by id, so the result is ascending; it is empty for an unknown server.
    for (const auto& [vdisk_id, disk] : disks_) {
        if (disk.server == server)
            disks.push_back(vdisk_id);
    }
    return disks;
}

size_t ClusterState::MasterCount() const {
    std::shared_lock lock(mutex_);
    return masters_.size();
}

size_t ClusterState::leader() const {
    std::shared_lock lock(mutex_);
    return leader_;
}

void ClusterState::SetLeader(size_t master_index) {
    std::unique_lock lock(mutex_);
    leader_ = master_index;
}

void ClusterState::FillMapVersions(::store::AskChunkMasterResponse* response) const {
    std::shared_lock lock(mutex_);
    // Pools come out in ascending id, the order of the map.
    for (const auto& [pool_id, pool] : pools_) {
        ::store::CDMapInfo* info = response->add_cdmap_info();
        info->set_pool_id(pool_id);
        info->set_cdmap_ver(pool.spec.map_version);
        info->set_pool_ver(pool.spec.pool_version);
    }
}

// Takes no lock: FillPoolList and FillMap already hold the mutex, and a std::shared_mutex must not
// be locked again by the thread that owns it.
void ClusterState::FillPoolInfo(const PoolSpec& pool, ::store::PoolInfo* info) const {
    info->set_pool_id(pool.pool_id);
    info->set_pool_ver(pool.pool_version);
    info->set_pool_name(pool.name);
    info->set_pool_type(pool.sla);
    info->set_chunk_size(pool.chunk_size);
    // Capacities are capped to 32 bits in this message, whereas FillCapacities passes them on
    // without the cap.
    info->set_available_capacity(ClampToUint32(pool.available_capacity));
    info->set_total_capacity(ClampToUint32(pool.total_capacity));
    info->set_total_pg_cnt(pool.total_pg_count);
    info->set_avail_pg_cnt(pool.available_pg_count);
    info->set_uncertain_read_flag(pool.uncertain_read_flag);
    FillProtectLevel(pool, info->add_protect_table()->add_protect_level());
    info->set_topo_id(pool.topo_id);
}

void ClusterState::FillPoolList(::store::PoolListResponse* response) const {
    std::shared_lock lock(mutex_);
    for (const auto& [pool_id, pool] : pools_)
        FillPoolInfo(pool.spec, response->add_pool_infos());
}

// Tries the disk's own address first, then its server's data endpoint with a worker number, or
// just the server's address if it has no data endpoint. The caller must hold the mutex, and an
// unknown disk id makes at() throw.
std::string ClusterState::IoAddressOf(uint32_t vdisk_id) const {
    const DiskSpec& disk = disks_.at(vdisk_id);
    if (!disk.io_address.empty())
        return disk.io_address;
    for (const ChunkServerSpec& server : servers_) {
        if (server.name != disk.server)
            continue;
        if (server.data_address.empty())
            return server.address;
        // The cluster's one endpoint serves every server: the disks of all of them take its
        // workers in turn (disks_ holds them in id order), so that the replicas and shards of one
        // request, on disks of different servers, are answered side by side as separate servers
        // would answer them, and the disks of one server spread over the workers too.
        uint32_t position = 0;
        // Counts the disks with a smaller id. With disks 1 to 6, disk 4 gets position 3 and so
        // worker 3 % kOwnProtocolWorkers.
        for (const auto& [other_id, other] : disks_) {
            if (other_id == vdisk_id)
                break;
            ++position;
        }
        return server.data_address + "@" + std::to_string(position % kOwnProtocolWorkers) + "," +
               server.address;
    }
    // Reached when the disk names a server that is not in the list.
    return {};
}

// Groups and disks are appended to whatever the message already holds, so callers pass a fresh
// map. For an unknown pool it returns before writing anything.
int ClusterState::FillMap(uint32_t pool_id, ::store::ChunkDistributionMap* map) const {
    std::shared_lock lock(mutex_);
    const PoolState* pool = FindPool(pool_id);
    if (pool == nullptr)
        return error::kChunkMasterPoolIsNotExist;
    map->set_cdmap_ver(pool->spec.map_version);
    FillPoolInfo(pool->spec, map->mutable_pool());
    // Groups share disks; the set makes each disk appear once in the map, in ascending order.
    std::set<uint32_t> used_disks;
    for (uint32_t index = 0; index < pool->pgs.size(); ++index) {
        const PgState& pg = pool->pgs[index];
        ::store::ChunkProtectGroup* group = map->mutable_pgs_set()->add_pgs();
        // The shift binds tighter than the OR: pool 2, index 1 gives 33554432 + 1 = 33554433. The
        // index has to stay below 2^24 or it would run into the pool id.
        group->set_pg_id(pool_id << 24 | index);
        group->set_cur_protect_idx(0);
        group->set_new_protect_idx(0);
        group->set_pg_status(pg.status);
        group->set_pg_gen(pg.generation);
        for (uint32_t shard = 0; shard < pg.disks.size(); ++shard) {
            // Both lists get the same entry for each shard, so they grow in step and stay in shard
            // order.
            for (auto* set : {group->add_init_set(), group->add_auth_set()}) {
                set->set_vdisk_id(pg.disks[shard]);
                set->set_shard_idx(shard);
                set->set_shard_gen(pg.generations[shard]);
            }
            used_disks.insert(pg.disks[shard]);
        }
    }
    for (uint32_t vdisk_id : used_disks) {
        ::store::VDiskInfo* info = map->mutable_vdisks_set()->add_vdisks_set();
        info->set_vdisk_id(vdisk_id);
        // at() throws for a disk outside disks_; MoveShard keeps such ids out of the groups by
        // checking first.
        info->set_session_id(disks_.at(vdisk_id).session_id);
        info->set_io_address(IoAddressOf(vdisk_id));
    }
    return 0;
}

int ClusterState::FillCapacities(const ::store::PoolCapacityRequest& request,
                                 ::store::PoolCapacityResponse* response) const {
    std::shared_lock lock(mutex_);
    uint64_t available = 0;
    uint64_t total = 0;
    // The cluster totals cover every pool, whichever pools the request names.
    for (const auto& [pool_id, pool] : pools_) {
        available += pool.spec.available_capacity;
        total += pool.spec.total_capacity;
    }
    response->set_available_cluster_capacity(available);
    response->set_total_cluster_capacity(total);
    for (uint32_t pool_id : request.pool_ids()) {
        const PoolState* pool = FindPool(pool_id);
        // Stops at the first unknown pool. The totals and the entries of pools before it are
        // already in the response by then.
        if (pool == nullptr)
            return error::kChunkMasterPoolIsNotExist;
        ::store::PoolCapInfo* info = response->add_pool_cap_infos();
        info->set_pool_id(pool_id);
        info->set_available_capacity(pool->spec.available_capacity);
        info->set_total_capacity(pool->spec.total_capacity);
        info->set_topo_id(pool->spec.topo_id);
    }
    return 0;
}

std::string ClusterState::wwn() const {
    std::shared_lock lock(mutex_);
    return wwn_;
}

// All checks come before the first id is taken, so a failed call adds no ids and leaves
// next_sequence alone.
int ClusterState::AllocateChunks(uint32_t pool_id, uint32_t count,
                                 google::protobuf::RepeatedField<uint64_t>* chunk_ids) {
    std::unique_lock lock(mutex_);
    PoolState* pool = FindPool(pool_id);
    if (pool == nullptr)
        return error::kChunkMasterPoolIsNotExist;
    if (count > kMaxChunksPerAllocation) {
        return error::kChunkMasterAllocChunkCountGreaterThanConfigDefault512;
    }
    // The loop below ends only by finding active groups; without one it would skip ids forever
    // while holding the lock.
    const bool any_active = std::any_of(pool->pgs.begin(), pool->pgs.end(), [](const PgState& pg) {
        return pg.status == ::store::PG_STATUS_ACTIVE;
    });
    if (count == 0 || !any_active)
        return error::kChunkMasterAllocChunksFails;
    // Chunk ids land on placement group (low 56 bits) mod total_pg_count; skip the ids whose
    // group is not in the map or not writable.
    const uint64_t total_pgs = pool->spec.total_pg_count;
    while (count > 0) {
        const uint64_t sequence = pool->next_sequence;
        // Moves on for skipped ids too, so a sequence passed over is not looked at again until the
        // 56 bits wrap around.
        pool->next_sequence = (sequence + 1) & kChunkSequenceMask;
        const uint64_t pg_index = sequence % total_pgs;
        // Sequence 0 comes up only after a wrap and is never handed out. With 4 groups of which
        // group 2 is degraded, sequences 1 to 7 yield 1, 3, 4, 5 and 7.
        if (sequence == 0 || pg_index >= pool->pgs.size() ||
            pool->pgs[pg_index].status != ::store::PG_STATUS_ACTIVE) {
            continue;
        }
        // Widened before the shift, since shifting a 32-bit value by 56 is undefined. Only the low
        // 8 bits of the pool id survive.
        chunk_ids->Add(uint64_t{pool_id} << 56 | sequence);
        allocated_.insert(uint64_t{pool_id} << 56 | sequence);
        --count;
    }
    return 0;
}

std::set<uint64_t> ClusterState::AllocatedChunks() const {
    std::shared_lock lock(mutex_);
    return allocated_;
}

// Raises the version without changing the map's contents.
int ClusterState::BumpMapVersion(uint32_t pool_id) {
    std::unique_lock lock(mutex_);
    PoolState* pool = FindPool(pool_id);
    if (pool == nullptr)
        return error::kChunkMasterPoolIsNotExist;
    ++pool->spec.map_version;
    return 0;
}

int ClusterState::SetPgStatus(uint32_t pool_id, uint32_t pg_index,
                              ::store::ChunkProtectGroupStatus status) {
    std::unique_lock lock(mutex_);
    PoolState* pool = FindPool(pool_id);
    if (pool == nullptr)
        return error::kChunkMasterPoolIsNotExist;
    // The bound is the number of groups in the map, which may be smaller than total_pg_count.
    if (pg_index >= pool->pgs.size())
        return error::kChunkServerChunkInvalidParameter;
    // A group that is not active gets no new chunks from AllocateChunks, but LocateShard ignores
    // the status and still finds the chunks it has.
    pool->pgs[pg_index].status = status;
    ++pool->spec.map_version;
    return 0;
}

int ClusterState::MoveShard(uint32_t pool_id, uint32_t pg_index, uint32_t shard_index,
                            uint32_t vdisk_id) {
    std::unique_lock lock(mutex_);
    PoolState* pool = FindPool(pool_id);
    if (pool == nullptr)
        return error::kChunkMasterPoolIsNotExist;
    // Everything is checked before the first write, so a refused move leaves disks, generations
    // and version as they were.
    if (pg_index >= pool->pgs.size() || disks_.count(vdisk_id) == 0) {
        return error::kChunkServerChunkInvalidParameter;
    }
    PgState& pg = pool->pgs[pg_index];
    if (shard_index >= pg.disks.size())
        return error::kChunkServerChunkInvalidParameter;
    pg.disks[shard_index] = vdisk_id;
    // Only the moved shard's generation rises, along with the group's; the other shards keep
    // theirs.
    ++pg.generations[shard_index];
    ++pg.generation;
    ++pool->spec.map_version;
    return 0;
}

uint64_t ClusterState::MapVersion(uint32_t pool_id) const {
    std::shared_lock lock(mutex_);
    const PoolState* pool = FindPool(pool_id);
    return pool == nullptr ? 0 : pool->spec.map_version;
}

// Writes to location only once every lookup has succeeded, so on an error it keeps its previous
// contents.
int ClusterState::LocateShard(uint64_t chunk_id, uint32_t vdisk_id, ShardLocation* location) const {
    std::shared_lock lock(mutex_);
    const PoolState* pool = FindPool(static_cast<uint32_t>(chunk_id >> 56));
    if (pool == nullptr)
        return error::kChunkServerFailedToGetProtectionLevel;
    // Sequence 9 in a pool of 8 groups falls on group 1. The divisor is the total count, not the
    // number of groups in the map, hence the check that follows.
    const uint64_t pg_index = (chunk_id & kChunkSequenceMask) % pool->spec.total_pg_count;
    if (pg_index >= pool->pgs.size())
        return error::kChunkServerFailedToGetProtectionLevel;
    const std::vector<uint32_t>& disks = pool->pgs[pg_index].disks;
    // Finds the first match, so a disk listed twice in a group answers for its lower shard index.
    const auto it = std::find(disks.begin(), disks.end(), vdisk_id);
    if (it == disks.end())
        return error::kChunkServerChunkDiskLocationIsError;
    const PoolSpec& spec = pool->spec;
    ShardGeometry& geometry = location->geometry;
    geometry.shard_index = static_cast<uint32_t>(it - disks.begin());
    geometry.chunk_size = spec.chunk_size;
    if (spec.erasure_coded) {
        // Data shards come first: with 4 data and 2 code shards, indexes 0 to 3 are data and 4 and
        // 5 are code.
        geometry.role = geometry.shard_index < spec.data_shards ? ShardGeometry::Role::kDataShard
                                                                : ShardGeometry::Role::kCodeShard;
        geometry.data_shards = spec.data_shards;
        geometry.stripe_unit = spec.stripe_unit;
    } else {
        // Replaces the whole geometry, which clears data_shards and stripe_unit left from an
        // earlier lookup into the same location.
        geometry = ShardGeometry{ShardGeometry::Role::kReplica, geometry.shard_index, 0, 0,
                                 spec.chunk_size};
    }
    location->map_version = spec.map_version;
    return 0;
}

// The pointer refers into pools_, so it is to be used only while the caller holds the mutex.
ClusterState::PoolState* ClusterState::FindPool(uint32_t pool_id) {
    auto it = pools_.find(pool_id);
    return it == pools_.end() ? nullptr : &it->second;
}

const ClusterState::PoolState* ClusterState::FindPool(uint32_t pool_id) const {
    auto it = pools_.find(pool_id);
    return it == pools_.end() ? nullptr : &it->second;
}

}  // namespace zumet::vorn::testcluster
