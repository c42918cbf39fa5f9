// ChunkDistributionMap::NotifyCDMapChanged: checking a chunk master's map answer and applying it.
//
// An answer is checked whole before anything is written, so a rejected answer leaves every pool
// and the vdisk table exactly as they were. An accepted one rewrites its pool's record in place:
// pool fields, PG entries, init sets and protect rows are reused from one answer to the next;
// only the recovery and migration sets are emptied and refilled.
#include <bitset>
#include <sstream>
#include <string_view>

#include "common/error_code.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/chunk_distribution_map.pb.h"
#include "vorn_log.h"

namespace zumet::vorn::store {

namespace {

// The low 24 bits of a PG id are its position in pg_map: id 0x02000005 has index 5. CheckAnswer
// and ApplyAnswer must mask alike, or the position checked would not be the one written.
constexpr uint32_t kPgIndexMask = 0xFFFFFF;
// ApplyAnswer narrows the pool id to 8 bits to choose the slot, so without this limit id 256 would
// overwrite pool 0.
constexpr uint32_t kMaxPoolId = 255;
// Largest value of the map's 8-bit index fields (shard index, protect index).
constexpr uint32_t kMaxByteIndex = 255;
// A PG's shards are numbered by an 8-bit shard index; its init set holds shard k at position k.
constexpr int kMaxInitSetSize = 256;
constexpr uint64_t kMaxPgShards = 256;

// Addresses are host:port lists; anything else (blanks, control bytes, non-ASCII) would only
// reach the chunk server client's parser, the RPC library and the dump as garbage.
bool IsSaneAddress(std::string_view address) {
    if (address.size() > ChunkDistributionMap::kMaxVdiskAddressLength) {
        return false;
    }
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned they fail the second. An empty address passes.
    for (char c : address) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

// Shards of a PG under this row: the product over its levels of data + parity shards.
uint64_t RowShardCount(const ::store::PoolProtectInfo& row) {
    // Levels multiply: 4+2 shards over 1+1 gives 6 * 2 = 12. A row without levels yields 1, not 0,
    // which is why CheckAnswer tests for an empty row separately.
    uint64_t shard_cnt = 1;
    for (const ::store::ProtectLevelInfo& level : row.protect_level()) {
        // Stored in 8 bits each, as the map keeps them.
        shard_cnt *= (level.data_shard_cnt() & 0xFF) + (level.parity_shard_cnt() & 0xFF);
    }
    return shard_cnt;
}

// Recovery and migration indexes are not used as positions, so gaps and repeats pass; they only
// have to survive the narrowing to 8 bits in ToShardRecord.
bool ShardIndexesFit(const google::protobuf::RepeatedPtrField<::store::ShardInfo>& set) {
    for (const ::store::ShardInfo& member : set) {
        if (member.shard_idx() > kMaxByteIndex) {
            return false;
        }
    }
    return true;
}

// Logs why `answer` is refused; returns false for the caller to return.
template <typename... Parts>
bool RejectAnswer(const ::store::ChunkDistributionMap& answer, const Parts&... reason_parts) {
    std::ostringstream reason;
    (reason << ... << reason_parts);
    CHANNEL_LOG(chunkclient_logger, error)
        << "reject distribution map answer of pool " << answer.pool().pool_id() << " cdmap_ver "
        << answer.cdmap_ver() << ": " << reason.str() << "; the map stays unchanged";
    return false;
}

}  // namespace

// Stops at the first broken rule. The order matters: the PG count is bounded before it sizes the
// bitmap, and the level count before RowShardCount multiplies over the levels. pg_index_seen_ is
// the only member written, as scratch space for one call.
bool ChunkDistributionMap::CheckAnswer(const ::store::ChunkDistributionMap& answer) {
    const ::store::PoolInfo& pool = answer.pool();
    const uint32_t pool_id = pool.pool_id();
    if (pool_id > kMaxPoolId) {
        return RejectAnswer(answer, "pool id above ", kMaxPoolId);
    }
    const uint32_t total_pg_cnt = pool.total_pg_cnt();
    // Clearing the lowest set bit leaves 0 only for a power of two: 64 & 63 is 0, 96 & 95 is 64.
    // Zero would slip through that test, so it is compared on its own.
    if (total_pg_cnt == 0 || (total_pg_cnt & (total_pg_cnt - 1)) != 0) {
        return RejectAnswer(answer, "total_pg_cnt ", total_pg_cnt, " is not a power of two");
    }
    const uint32_t avail_pg_cnt = pool.avail_pg_cnt();
    const auto pg_cnt = static_cast<uint32_t>(answer.pgs_set().pgs_size());
    // An exact count, together with the distinct indexes below avail_pg_cnt required further down,
    // means that three PGs must have indexes 0, 1 and 2. ApplyAnswer depends on it: no entry of
    // the resized pg_map is left stale or blank.
    if (pg_cnt != avail_pg_cnt) {
        return RejectAnswer(answer, pg_cnt, " PGs where avail_pg_cnt announces ", avail_pg_cnt);
    }
    if (avail_pg_cnt > total_pg_cnt || avail_pg_cnt > CM_MAX_PG_IDX) {
        return RejectAnswer(answer, "avail_pg_cnt ", avail_pg_cnt, " above total_pg_cnt ",
                            total_pg_cnt, " or ", CM_MAX_PG_IDX);
    }

    const auto& protect_table = pool.protect_table();
    for (int row = 0; row < protect_table.size(); ++row) {
        const int level_cnt = protect_table[row].protect_level_size();
        // Rows that no PG names are checked too, because ApplyProtectTable copies the whole table.
        if (static_cast<uint32_t>(level_cnt) > kMaxProtectLevels) {
            return RejectAnswer(answer, "protect row ", row, " has ", level_cnt,
                                " levels, more than ", kMaxProtectLevels);
        }
    }

    // One bit per PG, rounded up to whole words: 64 PGs take 1 word, 65 take 2. assign also clears
    // the bits left by the previous answer.
    pg_index_seen_.assign((avail_pg_cnt + 63) / 64, 0);
    for (const ::store::ChunkProtectGroup& pg : answer.pgs_set().pgs()) {
        const uint32_t pg_idx = pg.pg_id() & kPgIndexMask;
        if (pg_idx >= avail_pg_cnt) {
            return RejectAnswer(answer, "PG id ", pg.pg_id(), " has index ", pg_idx,
                                " at or beyond avail_pg_cnt ", avail_pg_cnt);
        }
        uint64_t& seen_word = pg_index_seen_[pg_idx / 64];
        // Index 70 is bit 6 of word 1. The one is 64 bits wide because shifting a plain int by up
        // to 63 would be undefined.
        const uint64_t seen_bit = uint64_t{1} << (pg_idx % 64);
        if ((seen_word & seen_bit) != 0) {
            return RejectAnswer(answer, "PG index ", pg_idx, " is listed twice");
        }
        seen_word |= seen_bit;

        const uint32_t cur_protect_idx = pg.cur_protect_idx();
        // The bound comes first since the later operands index the table with it. The row number
        // must also fit the 8 bits in which ApplyPg stores it.
        if (cur_protect_idx >= static_cast<uint32_t>(protect_table.size()) ||
            cur_protect_idx > kMaxByteIndex ||
            protect_table[cur_protect_idx].protect_level_size() == 0 ||
            RowShardCount(protect_table[cur_protect_idx]) > kMaxPgShards) {
            return RejectAnswer(answer, "PG ", pg_idx, " names protect row ", cur_protect_idx,
                                " of ", protect_table.size(),
                                ", which is missing, empty or of more than ", kMaxPgShards,
                                " shards");
        }

        const int init_cnt = pg.init_set_size();
        if (init_cnt > kMaxInitSetSize) {
            return RejectAnswer(answer, "PG ", pg_idx, " has ", init_cnt,
                                " init shards, more than ", kMaxInitSetSize);
        }
        std::bitset<kMaxInitSetSize> in_init;
        for (const ::store::ShardInfo& member : pg.init_set()) {
            const uint32_t shard_idx = member.shard_idx();
            // init_cnt distinct indexes below init_cnt fill 0 to init_cnt - 1 exactly: with three
            // shards 2, 0, 1 passes, while 0, 1, 1 and 0, 1, 3 are refused. The bound is tested
            // first because bitset::test throws beyond its size.
            if (shard_idx >= static_cast<uint32_t>(init_cnt) || in_init.test(shard_idx)) {
                return RejectAnswer(answer, "PG ", pg_idx, " init shard index ", shard_idx,
                                    " is repeated or not below the init set size ", init_cnt);
            }
            in_init.set(shard_idx);
        }
        std::bitset<kMaxInitSetSize> in_auth;
        for (const ::store::ShardInfo& member : pg.auth_set()) {
            const uint32_t shard_idx = member.shard_idx();
            // ApplyPg uses this index to flag an init_set entry, so it must be a position there.
            if (shard_idx >= static_cast<uint32_t>(init_cnt)) {
                return RejectAnswer(answer, "PG ", pg_idx, " authoritative shard index ", shard_idx,
                                    " is not below the init set size ", init_cnt);
            }
            in_auth.set(shard_idx);
        }
        // Distinct indexes are counted, so a shard listed twice is no error and counts once: 0, 1,
        // 1 makes 2.
        if (in_auth.count() > kMaxAuthShards) {
            return RejectAnswer(answer, "PG ", pg_idx, " has ", in_auth.count(),
                                " authoritative shards, more than ", kMaxAuthShards);
        }
        if (!ShardIndexesFit(pg.recovery_set()) || !ShardIndexesFit(pg.migration_set())) {
            return RejectAnswer(answer, "PG ", pg_idx,
                                " has a recovery or migration shard index above ", kMaxByteIndex);
        }
    }

    for (const ::store::VDiskInfo& vdisk : answer.vdisks_set().vdisks_set()) {
        if (!IsSaneAddress(vdisk.io_address()) || !IsSaneAddress(vdisk.cma_address())) {
            return RejectAnswer(answer, "vdisk ", vdisk.vdisk_id(),
                                " has an io_address or cma_address that is not a printable "
                                "address of at most ",
                                kMaxVdiskAddressLength, " bytes");
        }
    }
    return true;
}

int ChunkDistributionMap::NotifyCDMapChanged(
    const ::store::ChunkDistributionMapResponse& response) {
    if (&response == &::store::ChunkDistributionMapResponse::default_instance() ||
        !response.has_cdmap()) {
        return 0;
    }
    // ApplyAnswer indexes and narrows without checks of its own, so it may only run on an answer
    // that passed here.
    if (!CheckAnswer(response.cdmap())) {
        return -error::kChunkClientWrongParameters;
    }
    ApplyAnswer(response.cdmap());
    return 0;
}

namespace {

// in_auth_set starts at 0; ApplyPg raises it afterwards, and only in the init set, so recovery and
// migration records keep 0.
ShardIdInfS ToShardRecord(const ::store::ShardInfo& member) {
    return ShardIdInfS{
        .shard_gen = member.shard_gen(),
        .vdisk_id = member.vdisk_id(),
        .shard_idx = static_cast<uint8_t>(member.shard_idx()),
        .in_auth_set = 0,
    };
}

void RefillSet(const google::protobuf::RepeatedPtrField<::store::ShardInfo>& members,
               std::vector<ShardIdInfS>& set) {
    set.clear();
    for (const ::store::ShardInfo& member : members) {
        set.push_back(ToShardRecord(member));
    }
}

void ApplyProtectTable(const google::protobuf::RepeatedPtrField<::store::PoolProtectInfo>& rows,
                       std::vector<ProtectInfoS>& table) {
    // Resizing drops rows the new answer no longer has and keeps the level vectors of the rest,
    // whose levels are overwritten whole below.
    table.resize(rows.size());
    for (int t = 0; t < rows.size(); ++t) {
        const auto& levels = rows[t].protect_level();
        std::vector<ProtectLevelS>& stored = table[t].protect_info;
        stored.resize(levels.size());
        for (int j = 0; j < levels.size(); ++j) {
            const ::store::ProtectLevelInfo& level = levels[j];
            // Shard counts above 255 lose their high bits here, 260 becoming 4; RowShardCount
            // masks the same way so that the check sees the stored values.
            stored[j] = ProtectLevelS{
                .level = static_cast<uint8_t>(level.level()),
                .wr_policy = static_cast<uint8_t>(level.wr_policy()),
                .protect_policy = static_cast<uint8_t>(level.protect_policy()),
                .data_shard_cnt = static_cast<uint8_t>(level.data_shard_cnt()),
                .parity_shard_cnt = static_cast<uint8_t>(level.parity_shard_cnt()),
                .min_shard_cnt = static_cast<uint8_t>(level.min_shard_cnt()),
                .degrade_shard_cnt = static_cast<uint8_t>(level.degrade_shard_cnt()),
                .ec_type = static_cast<uint8_t>(level.ec_type()),
                .folding_size = static_cast<int8_t>(level.folding_size()),
                .stripe_unit_size = level.stripe_unit_size(),
            };
        }
    }
}

void ApplyPg(const ::store::ChunkProtectGroup& pg, PgEntryS& entry) {
    entry.pg_id = pg.pg_id();
    entry.pg_status = static_cast<uint8_t>(pg.pg_status());
    entry.pg_gen = pg.pg_gen();
    entry.cur_protect_idx = static_cast<uint8_t>(pg.cur_protect_idx());
    entry.new_protect_idx = static_cast<uint8_t>(pg.new_protect_idx());

    // Stored by shard index, whatever the wire order; the check made the indexes 0..size-1.
    entry.init_set.resize(pg.init_set_size());
    for (const ::store::ShardInfo& member : pg.init_set()) {
        entry.init_set[member.shard_idx()] = ToShardRecord(member);
    }
    // This must follow the loop above: ToShardRecord writes in_auth_set as 0, so flags set earlier
    // would be lost. The same rewrite clears flags left from the previous answer.
    for (const ::store::ShardInfo& member : pg.auth_set()) {
        entry.init_set[member.shard_idx()].in_auth_set = 1;
    }
    RefillSet(pg.recovery_set(), entry.recovery_set);
    RefillSet(pg.migration_set(), entry.migration_set);
}

}  // namespace

void ChunkDistributionMap::ApplyAnswer(const ::store::ChunkDistributionMap& answer) {
    const ::store::PoolInfo& pool_info = answer.pool();
    const auto pool_id = static_cast<uint8_t>(pool_info.pool_id());
    std::unique_ptr<PoolMapS>& slot = cdmap_.pool_map[pool_id];
    if (slot == nullptr) {
        slot = std::make_unique<PoolMapS>();
    }
    PoolMapS& pool = *slot;
    pool.pool_id = pool_id;
    pool.pool_version = pool_info.pool_ver();
    pool.cdmap_version = answer.cdmap_ver();
    pool.uncertain_read_flag = static_cast<uint8_t>(pool_info.uncertain_read_flag());
    pool.chunk_size = pool_info.chunk_size();
    pool.available_pg_cnt = pool_info.avail_pg_cnt();
    pool.pg_cnt = pool_info.total_pg_cnt();
    pool.comp_alg = static_cast<uint8_t>(pool_info.comp_alg());
    pool.comp_uint_size = pool_info.comp_uint_size();

    // Must precede ApplyPg, which writes by index. Shrinking drops the tail entries; an answer
    // with avail_pg_cnt 0 and no PGs is accepted and empties the map.
    pool.pg_map.resize(pool.available_pg_cnt);
    ApplyProtectTable(pool_info.protect_table(), pool.protect_table);
    for (const ::store::ChunkProtectGroup& pg : answer.pgs_set().pgs()) {
        ApplyPg(pg, pool.pg_map[pg.pg_id() & kPgIndexMask]);
    }

    // The vdisk table belongs to cdmap_ as a whole, not to the pool, so a vdisk named in answers
    // for two pools has a single entry.
    for (const ::store::VDiskInfo& vdisk : answer.vdisks_set().vdisks_set()) {
        // The first answer (or lookup) that names a vdisk fixes its entry.
        auto [entry, inserted] = cdmap_.vdisk_map.try_emplace(vdisk.vdisk_id());
        if (inserted) {
            entry->second.session_id = vdisk.session_id();
            entry->second.vdisk_id = vdisk.vdisk_id();
            entry->second.io_address = vdisk.io_address();
            entry->second.cma_address = vdisk.cma_address();
        }
    }
}

}  // namespace zumet::vorn::store
