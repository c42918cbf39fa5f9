// ChunkDistributionMap: life of the map and the lookups. Applying answers lives in
// chunk_distribution_map_update.cc, the dump in chunk_distribution_map_dump.cc.
#include "store/chunk_distribution/chunk_distribution_map.h"

#include <algorithm>

#include "common/error_code.h"
#include "store/chunk_distribution_map.pb.h"
#include "vorn_log.h"

namespace zumet::vorn::store {

namespace {

// Answers which shards, addresses, protection levels and permissions belong to a chunk or
// placement group, from tables held in memory. A lookup splits the id into pool and PG index,
// finds the pool's slot, checks the index against the entries present and reads the PG entry. Most
// chunk lookups first turn the chunk id into a PG id and then share the PG path. Init must size
// the scratch vectors before lookups that answer through them. Shard records borrow address
// strings from one vdisk table shared by the pools, which freeing a pool leaves alone and Exit
// clears.
constexpr size_t kPoolSlots = 256;
constexpr uint64_t kChunkPgBitsMask = 0x00FFFFFFFFFFFFFFULL;
constexpr uint32_t kPgIndexMask = 0xFFFFFF;

// The shift leaves just the top byte: chunk 0x0300000000000105 belongs to pool 3.
inline uint8_t PoolIdOfChunk(uint64_t chunk_id) {
    return static_cast<uint8_t>(chunk_id >> 56);
}
inline uint8_t PoolIdOfPg(uint32_t pg_id) {
    return static_cast<uint8_t>(pg_id >> 24);
}

// The index of the chunk's PG in its pool: the chunk id's low 56 bits modulo the pool's PG count,
// a power of two in an applied map, so the mask is the remainder.
inline uint64_t PgIndexOfChunk(const PoolMapS& pool, uint64_t chunk_id) {
    // With pg_cnt 256 the mask is 0xFF, so low bits 0x105 give index 5. The result can still lie
    // at or beyond available_pg_cnt; callers that need an entry check that themselves.
    return (chunk_id & kChunkPgBitsMask) & (pool.pg_cnt - 1);
}

// An uncertain PG is readable only when its pool sets uncertain_read_flag. Shared by
// CanChunkBeReaded and CollectAuthShards, so that the permission and the address lists agree.
inline bool IsUncertainUnreadable(const PoolMapS& pool, const PgEntryS& entry) {
    return entry.pg_status == ::store::PG_STATUS_UNCERTAIN && pool.uncertain_read_flag == 0;
}

}  // namespace

ChunkDistributionMap::ChunkDistributionMap() {
    // One empty slot for each value a uint8_t can take, so a pool id indexes the table without a
    // range check.
    cdmap_.pool_map.resize(kPoolSlots);
}

ChunkDistributionMap::~ChunkDistributionMap() {
    // Harmless after an explicit Exit: the slots are then already empty and so is the vdisk table.
    Exit();
}

// The sizes set here serve as capacities: CollectAuthShards stops at the size of shard_scratch_,
// while GetProtectInfoByPGId writes into protect_scratch_ by index without checking its size.
bool ChunkDistributionMap::Init() {
    addr_scratch_.assign(kMaxAuthShards, nullptr);
    shard_scratch_.assign(kMaxAuthShards, ShardInfoS{});
    protect_scratch_.assign(kMaxProtectLevels, ProtectLevel{});
    return true;
}

void ChunkDistributionMap::Exit() {
    for (size_t pool_id = 0; pool_id < kPoolSlots; ++pool_id) {
        FreePool(static_cast<uint8_t>(pool_id));
    }
    // From here on every address pointer handed out earlier dangles, including those callers
    // copied inside a ShardInfoS.
    cdmap_.vdisk_map.clear();
}

void ChunkDistributionMap::FreePool(uint8_t pool_id) {
    // Empties the slot but keeps it, so the table's size never changes. PG entry pointers into
    // this pool die here; address pointers do not, since they point into the vdisk table.
    cdmap_.pool_map[pool_id].reset();
}

void ChunkDistributionMap::ClearPoolsCdmap(const std::set<uint8_t>& pool_ids) {
    for (uint8_t pool_id : pool_ids) {
        FreePool(pool_id);
    }
}

// --- pool getters ---

uint64_t ChunkDistributionMap::GetCDMapVer(uint8_t pool_id) {
    const PoolMapS* pool = Pool(pool_id);
    return pool != nullptr ? pool->cdmap_version : 0;
}

uint64_t ChunkDistributionMap::GetCDMapVerByChunkId(uint64_t chunk_id) {
    return GetCDMapVer(PoolIdOfChunk(chunk_id));
}

uint64_t ChunkDistributionMap::GetPoolVerByPoolId(uint8_t pool_id) {
    const PoolMapS* pool = Pool(pool_id);
    return pool != nullptr ? pool->pool_version : 0;
}

uint32_t ChunkDistributionMap::GetChunkSizeByPoolId(uint8_t pool_id) {
    const PoolMapS* pool = Pool(pool_id);
    return pool != nullptr ? pool->chunk_size : 0;
}

uint8_t ChunkDistributionMap::GetCompAlgByChunkId(uint64_t chunk_id) {
    const PoolMapS* pool = Pool(PoolIdOfChunk(chunk_id));
    return pool != nullptr ? pool->comp_alg : 0;
}

uint32_t ChunkDistributionMap::GetCompUintSizeChunkId(uint64_t chunk_id) {
    const PoolMapS* pool = Pool(PoolIdOfChunk(chunk_id));
    return pool != nullptr ? pool->comp_uint_size : 0;
}

// --- PG identity ---

uint32_t ChunkDistributionMap::GetPGIdByChunkId(uint64_t chunk_id) {
    const uint8_t pool_id = PoolIdOfChunk(chunk_id);
    const PoolMapS* pool = Pool(pool_id);
    if (pool == nullptr) {
        return 0;
    }
    const uint64_t pg_idx = PgIndexOfChunk(*pool, chunk_id);
    // Chunk 0x0300000000000105 in a pool of 256 PGs gives 0x03000005. The pool id is widened
    // before the shift so that it reaches the top byte.
    return (static_cast<uint32_t>(pool_id) << 24) | (static_cast<uint32_t>(pg_idx) & kPgIndexMask);
}

// The entry is borrowed from the pool's map: use it within the lookup, before an update or
// FreePool can replace the pool. A non-null result also proves that the pool exists, which callers
// rely on when they dereference Pool() afterwards.
const PgEntryS* ChunkDistributionMap::GetPgEntryByPGID(uint32_t pg_id) const {
    const uint8_t pool_id = PoolIdOfPg(pg_id);
    const PoolMapS* pool = Pool(pool_id);
    if (pool == nullptr) {
        return nullptr;
    }
    ASSERTION((cdmap_.pool_map[pool_id]->pg_cnt & (cdmap_.pool_map[pool_id]->pg_cnt - 1)) == 0);
    // An index at or beyond pg_cnt is also beyond available_pg_cnt (<= pg_cnt), so a PG id
    // computed under an earlier, larger map simply has no entry.
    const uint32_t pg_idx = pg_id & kPgIndexMask;
    if (pg_idx >= pool->available_pg_cnt) {
        return nullptr;
    }
    return &pool->pg_map[pg_idx];
}

// Goes straight from chunk to entry without a PG id in between, so null clearly means no pool or
// no entry, where a PG id of 0 would be ambiguous.
const PgEntryS* ChunkDistributionMap::PgEntryOfChunk(uint64_t chunk_id) const {
    const uint8_t pool_id = PoolIdOfChunk(chunk_id);
    const PoolMapS* pool = Pool(pool_id);
    if (pool == nullptr) {
        return nullptr;
    }
    const uint64_t pg_idx = PgIndexOfChunk(*pool, chunk_id);
    return pg_idx < pool->available_pg_cnt ? &pool->pg_map[pg_idx] : nullptr;
}

uint32_t ChunkDistributionMap::GetPGGenByPGId(uint32_t pg_id) {
    const PgEntryS* entry = GetPgEntryByPGID(pg_id);
    return entry != nullptr ? entry->pg_gen : 0;
}

// --- permissions ---

bool ChunkDistributionMap::CanChunkBeWriten(uint64_t chunk_id) {
    const PgEntryS* entry = PgEntryOfChunk(chunk_id);
    // Writing demands exactly the active status; every other status refuses it, whatever the
    // pool's uncertain_read_flag says.
    return entry != nullptr && entry->pg_status == ::store::PG_STATUS_ACTIVE;
}

bool ChunkDistributionMap::CanChunkBeReaded(uint64_t chunk_id) {
    const PgEntryS* entry = PgEntryOfChunk(chunk_id);
    // The null test must come first: only a found entry guarantees that Pool() can be
    // dereferenced.
    return entry != nullptr && !IsUncertainUnreadable(*Pool(PoolIdOfChunk(chunk_id)), *entry);
}

// Looser than writing, as any status but these two will do, and independent of
// uncertain_read_flag: a PG that is readable while uncertain still refuses deletion.
bool ChunkDistributionMap::CanChunkBeDelete(uint64_t chunk_id) {
    const PgEntryS* entry = PgEntryOfChunk(chunk_id);
    return entry != nullptr && entry->pg_status != ::store::PG_STATUS_UNCERTAIN &&
           entry->pg_status != ::store::PG_STATUS_RECONSTRUCTION;
}

// --- protection ---

uint32_t ChunkDistributionMap::GetProtectInfoByPGId(uint64_t pg_id,
                                                    std::vector<ProtectLevel>** out) {
    const PgEntryS* entry = GetPgEntryByPGID(static_cast<uint32_t>(pg_id));
    if (entry == nullptr) {
        return 0;
    }
    const PoolMapS* pool = Pool(PoolIdOfPg(static_cast<uint32_t>(pg_id)));
    // An applied map names a row of 1..kMaxProtectLevels levels for every PG.
    const ProtectInfoS& row = pool->protect_table[entry->cur_protect_idx];
    const auto level_cnt = static_cast<uint32_t>(row.protect_info.size());
    for (uint32_t j = 0; j < level_cnt; ++j) {
        const ProtectLevelS& stored = row.protect_info[j];
        protect_scratch_[j] = ProtectLevel{
            .level = stored.level,
            .wr_policy = stored.wr_policy,
            .protect_policy = stored.protect_policy,
            .data_shard_cnt = stored.data_shard_cnt,
            .parity_shard_cnt = stored.parity_shard_cnt,
            .min_shard_cnt = stored.min_shard_cnt,
            .degrade_shard_cnt = stored.degrade_shard_cnt,
            .ec_type = stored.ec_type,
            .stripe_unit_size = stored.stripe_unit_size,
            .folding_size = stored.folding_size,
        };
    }
    *out = &protect_scratch_;
    return level_cnt;
}

uint32_t ChunkDistributionMap::GetProtectInfoByChunkId(uint64_t chunk_id,
                                                       std::vector<ProtectLevel>** out) {
    return GetProtectInfoByPGId(GetPGIdByChunkId(chunk_id), out);
}

// Levels nest, so their widths multiply: a level of 3 replicas over a level of 4 data and 2 parity
// shards gives 3 * 6 = 18.
uint32_t ChunkDistributionMap::CalculateShardCnt(const ProtectInfoS* row) {
    ASSERTION(row != nullptr);
    ASSERTION(row->protect_info.size() > 0);
    uint32_t shard_cnt = 1;
    for (const ProtectLevelS& level : row->protect_info) {
        shard_cnt *= static_cast<uint32_t>(level.data_shard_cnt) + level.parity_shard_cnt;
    }
    return shard_cnt;
}

// The count comes from the protection scheme, not from the member lists, so it does not shrink
// when shards leave the authoritative set or the PG becomes unreadable.
uint32_t ChunkDistributionMap::GetShardCntByPGId(uint64_t pg_id) {
    const PgEntryS* entry = GetPgEntryByPGID(static_cast<uint32_t>(pg_id));
    if (entry == nullptr) {
        return 0;
    }
    const uint8_t pool_id = PoolIdOfPg(static_cast<uint32_t>(pg_id));
    const PoolMapS* pool = Pool(pool_id);
    const uint8_t cur_protect_idx = entry->cur_protect_idx;
    ASSERTION(cur_protect_idx < cdmap_.pool_map[pool_id]->protect_table.size());
    return CalculateShardCnt(&pool->protect_table[cur_protect_idx]);
}

uint32_t ChunkDistributionMap::GetShardCntByChunkId(uint64_t chunk_id) {
    return GetShardCntByPGId(GetPGIdByChunkId(chunk_id));
}

// --- shard lists ---

ShardInfoS ChunkDistributionMap::MakeShardInfo(const ShardIdInfS& member) {
    const VDiskEntryS& vdisk = cdmap_.vdisk_map[member.vdisk_id];
    return ShardInfoS{
        .shard_gen = member.shard_gen,
        .vdisk_id = member.vdisk_id,
        .shard_idx = member.shard_idx,
        .io_address = &vdisk.io_address,
        .cma_address = &vdisk.cma_address,
    };
}

// Common core of the address lookups: packs the authoritative members of init_set into out, in set
// order. With three members of which the second is not authoritative, out[0] and out[1] receive
// the first and third and the result is 2. Elements past the count are left as they were. An
// unreadable PG yields 0, just like a missing one.
uint32_t ChunkDistributionMap::CollectAuthShards(uint32_t pg_id, ShardInfoS* out, size_t capacity) {
    const PgEntryS* entry = GetPgEntryByPGID(pg_id);
    if (entry == nullptr || IsUncertainUnreadable(*Pool(PoolIdOfPg(pg_id)), *entry)) {
        return 0;
    }
    uint32_t count = 0;
    for (const ShardIdInfS& member : entry->init_set) {
        if (member.in_auth_set == 0) {
            continue;
        }
        // Tested after the filter and before the write: exactly `capacity` authoritative shards
        // fit without a log line, and members outside the set never count against the limit.
        if (count == capacity) {
            CHANNEL_LOG_LIMITED(chunkclient_logger, error, 10, 10)
                << "PG " << (pg_id >> 24) << "." << (pg_id & kPgIndexMask)
                << " has more authoritative shards than the " << capacity
                << " entries of the caller's vector; the rest are left out";
            break;
        }
        out[count++] = MakeShardInfo(member);
    }
    return count;
}

uint32_t ChunkDistributionMap::GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>& shards) {
    // Capacity is the vector's size(), not its reserved space, so the caller must size it
    // beforehand; it is not resized to the count.
    return CollectAuthShards(pg_id, shards.data(), shards.size());
}

uint32_t ChunkDistributionMap::GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>** out) {
    *out = &shard_scratch_;
    // The scratch vector always keeps its full size; callers must go by the returned count, not by
    // size().
    return CollectAuthShards(pg_id, shard_scratch_.data(), shard_scratch_.size());
}

// Places each address at its shard index instead of packing them: authoritative shards 0 and 2
// fill addrs[0] and addrs[2], return 2 and leave addrs[1] untouched. It works through
// shard_scratch_, so it also overwrites an earlier answer held there.
uint32_t ChunkDistributionMap::GetAddrsByPGId(uint32_t pg_id,
                                              std::vector<const std::string*>& addrs) {
    const uint32_t count = CollectAuthShards(pg_id, shard_scratch_.data(), shard_scratch_.size());
    for (uint32_t i = 0; i < count; ++i) {
        const ShardInfoS& shard = shard_scratch_[i];
        // The index comes from the map and the size from the caller, so it is checked before the
        // write. A skipped shard still counts in the result.
        if (shard.shard_idx >= addrs.size()) {
            CHANNEL_LOG_LIMITED(chunkclient_logger, error, 10, 10)
                << "PG " << (pg_id >> 24) << "." << (pg_id & kPgIndexMask) << " shard "
                << static_cast<uint32_t>(shard.shard_idx) << " is beyond the caller's "
                << addrs.size() << " address slots; not written";
            continue;
        }
        addrs[shard.shard_idx] = shard.io_address;
    }
    return count;
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id,
                                                 std::vector<ShardInfoS>& shards) {
    return GetAddrsByPGId(GetPGIdByChunkId(chunk_id), shards);
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>** out) {
    return GetAddrsByPGId(GetPGIdByChunkId(chunk_id), out);
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id,
                                                 std::vector<const std::string*>& addrs) {
    return GetAddrsByPGId(GetPGIdByChunkId(chunk_id), addrs);
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id,
                                                 std::vector<const std::string*>** out) {
    *out = &addr_scratch_;
    return GetAddrsByPGId(GetPGIdByChunkId(chunk_id), addr_scratch_);
}

// Tells apart two cases that both return 0: no entry for the chunk sets the error code and leaves
// *out alone, while an existing PG without usable shards leaves *error_no at 0.
uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>** out,
                                                 int32_t* error_no) {
    ASSERTION(error_no != nullptr);
    *error_no = 0;
    // Asked by chunk id rather than PG id, since an id of 0 could also name a real PG of pool 0.
    if (PgEntryOfChunk(chunk_id) == nullptr) {
        *error_no = error::kChunkMasterPoolIsAlreadyDeleted;
        return 0;
    }
    *out = &shard_scratch_;
    return CollectAuthShards(GetPGIdByChunkId(chunk_id), shard_scratch_.data(),
                             shard_scratch_.size());
}

bool ChunkDistributionMap::GetShardInfo(uint32_t pg_id, uint32_t vdisk_id, ShardInfoS& shard) {
    const PgEntryS* entry = GetPgEntryByPGID(pg_id);
    if (entry == nullptr) {
        return false;
    }
    // The order decides when a vdisk appears in more than one set: a recovery member wins over a
    // migration member, and both win over init_set, so the caller gets that member's generation
    // and index. Neither authority nor readability is checked.
    for (const std::vector<ShardIdInfS>* set :
         {&entry->recovery_set, &entry->migration_set, &entry->init_set}) {
        auto member = std::find_if(set->begin(), set->end(), [vdisk_id](const ShardIdInfS& m) {
            return m.vdisk_id == vdisk_id;
        });
        if (member != set->end()) {
            shard = MakeShardInfo(*member);
            return true;
        }
    }
    return false;
}

uint32_t ChunkDistributionMap::GetVdiskIdSetByPGId(uint32_t pg_id,
                                                   std::vector<uint32_t>& vdisk_ids) {
    const PgEntryS* entry = GetPgEntryByPGID(pg_id);
    if (entry == nullptr) {
        return 0;
    }
    // The result is positional and counts all members: vdisks 11, 12 and 13 with 12 not
    // authoritative give {11, 0, 13} and return 3. Without an entry the caller's vector is left
    // unchanged.
    vdisk_ids.resize(entry->init_set.size());
    // In an applied map member k has shard index k, so every position is written once.
    for (const ShardIdInfS& member : entry->init_set) {
        vdisk_ids[member.shard_idx] = member.in_auth_set != 0 ? member.vdisk_id : 0;
    }
    return static_cast<uint32_t>(vdisk_ids.size());
}

// Searches the same three sets as GetShardInfo, so both agree on membership; order is irrelevant
// here because only presence is reported.
bool ChunkDistributionMap::IsPGIdStoredInVdiskId(uint32_t pg_id, uint32_t vdisk_id) {
    const PgEntryS* entry = GetPgEntryByPGID(pg_id);
    if (entry == nullptr) {
        return false;
    }
    auto on_vdisk = [vdisk_id](const ShardIdInfS& member) { return member.vdisk_id == vdisk_id; };
    return std::any_of(entry->init_set.begin(), entry->init_set.end(), on_vdisk) ||
           std::any_of(entry->recovery_set.begin(), entry->recovery_set.end(), on_vdisk) ||
           std::any_of(entry->migration_set.begin(), entry->migration_set.end(), on_vdisk);
}

// Returns complete sets, non-authoritative members included, even for a PG that may not be read.
// On false the three vectors keep their old contents.
bool ChunkDistributionMap::GetAllShardsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* init,
                                                 std::vector<ShardInfoS>* recov,
                                                 std::vector<ShardInfoS>* migra) {
    ASSERTION((nullptr != init) && (nullptr != recov) && (nullptr != migra) &&
              (CM_INVALID_CHUNK_ID != chunk_id));
    const uint32_t pg_id = GetPGIdByChunkId(chunk_id);
    if (pg_id == 0) {
        return false;
    }
    const PgEntryS* entry = GetPgEntryByPGID(pg_id);
    if (entry == nullptr) {
        return false;
    }
    auto copy_set = [this](const std::vector<ShardIdInfS>& set, std::vector<ShardInfoS>* out) {
        // Resizing makes size() the exact member count and drops leftovers from an earlier use; an
        // empty set empties its vector.
        out->resize(set.size());
        for (size_t k = 0; k < set.size(); ++k) {
            (*out)[k] = MakeShardInfo(set[k]);
        }
    };
    copy_set(entry->init_set, init);
    copy_set(entry->recovery_set, recov);
    copy_set(entry->migration_set, migra);
    return true;
}

// --- vdisk getters ---

uint64_t ChunkDistributionMap::GetVdiskSessionByVdiskId(uint8_t /*pool_id*/, uint32_t vdisk_id) {
    auto it = cdmap_.vdisk_map.find(vdisk_id);
    return it != cdmap_.vdisk_map.end() ? it->second.session_id : 0;
}

const std::string* ChunkDistributionMap::GetVdiskAddrByVdiskId(uint8_t /*pool_id*/,
                                                               uint32_t vdisk_id) {
    // Uses find so that asking about an unknown vdisk yields null and adds nothing to the table.
    auto it = cdmap_.vdisk_map.find(vdisk_id);
    return it != cdmap_.vdisk_map.end() ? &it->second.io_address : nullptr;
}

const std::string* ChunkDistributionMap::GetVdiskCMAAddrByVdiskId(uint8_t /*pool_id*/,
                                                                  uint32_t vdisk_id) {
    auto it = cdmap_.vdisk_map.find(vdisk_id);
    return it != cdmap_.vdisk_map.end() ? &it->second.cma_address : nullptr;
}

}  // namespace zumet::vorn::store
