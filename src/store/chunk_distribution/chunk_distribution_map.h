// ChunkDistributionMap: one chunk client instance's picture of where every chunk lives.
//
// For each pool (id 0..255) that the chunk masters have sent a map of: its versions, PG counts,
// chunk size, compression settings and protect table; for each of its PGs the status,
// generation, protect indexes and shard sets; and one vdisk table shared by all pools with each
// vdisk's addresses and session. The only writer of pool, PG and vdisk data is
// NotifyCDMapChanged, which applies one chunk master answer as the complete map of its pool; the
// lookups answer from it by indexing (pool slot by the chunk id's top byte, PG by index) and one
// hash probe per vdisk, without allocating.
//
// Life: construct, Init() once, then answers and lookups, Exit() (also run by the destructor).
// A pool slot is null until its first answer; FreePool / ClearPoolsCdmap / Exit empty it again.
// The vdisk table only grows until Exit: lookups that hand out addresses create an empty entry
// for a vdisk no answer listed, and an answer never replaces an entry that exists, so the first
// answer (or lookup) that names a vdisk fixes its addresses and session.
//
// Threads: see cdmap_interface.h. Owned and used by one polling thread; not thread-safe, not
// re-entrant, no locks.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/chunk_distribution/cdmap_interface.h"

namespace store {
class ChunkDistributionMap;
}  // namespace store

namespace zumet::vorn::store {

// One protection level as stored; each value is the wire value cut to its width.
struct ProtectLevelS {
    uint8_t level = 0;
    uint8_t wr_policy = 0;       // store::WritePolicy
    uint8_t protect_policy = 0;  // store::ProtectPolicy
    uint8_t data_shard_cnt = 0;
    uint8_t parity_shard_cnt = 0;
    uint8_t min_shard_cnt = 0;  // shown as "min_size" by the dump
    uint8_t degrade_shard_cnt = 0;
    uint8_t ec_type = 0;  // store::ECType
    int8_t folding_size = 0;
    uint32_t stripe_unit_size = 0;  // bytes
};

// One row of a pool's protect table: its levels in wire order (1..4 of them in an applied map).
struct ProtectInfoS {
    std::vector<ProtectLevelS> protect_info;
};

// One shard of a PG set.
struct ShardIdInfS {
    uint64_t shard_gen = 1;
    uint32_t vdisk_id = 0;
    uint8_t shard_idx = 255;
    // init_set only: the chunk master lists this shard index in the PG's authoritative set.
    uint8_t in_auth_set = 0;
};

// One PG. In an applied map init_set[k].shard_idx == k for every k.
struct PgEntryS {
    uint32_t pg_id = 0xFFFFFFFF;  // as the chunk master sent it
    uint32_t pg_gen = 0;
    uint8_t pg_status = 255;        // store::ChunkProtectGroupStatus
    uint8_t cur_protect_idx = 255;  // row of protect_table in force
    uint8_t new_protect_idx = 255;  // row being moved to; stored only
    std::vector<ShardIdInfS> init_set;
    std::vector<ShardIdInfS> recovery_set;
    std::vector<ShardIdInfS> migration_set;
};

// One pool. In an applied map: pg_cnt is a power of two, available_pg_cnt <= pg_cnt and
// available_pg_cnt <= CM_MAX_PG_IDX, pg_map has available_pg_cnt entries, and every PG's
// cur_protect_idx names a row of 1..4 levels.
struct PoolMapS {
    uint64_t cdmap_version = 0;
    uint64_t pool_version = 0;
    uint8_t pool_id = 0;
    uint8_t uncertain_read_flag = 0;  // non-zero: uncertain PGs may still be read
    uint8_t comp_alg = 0;             // stored and returned, not interpreted
    uint32_t pg_cnt = 0;              // PGs the chunk ids are spread over
    uint32_t available_pg_cnt = 0;    // PGs present: indexes 0 .. available_pg_cnt - 1
    uint32_t chunk_size = 0;          // bytes
    uint32_t comp_uint_size = 0;      // stored and returned, not interpreted
    std::vector<ProtectInfoS> protect_table;
    std::vector<PgEntryS> pg_map;
};

// One vdisk. An entry created by a lookup has every field zero or empty.
struct VDiskEntryS {
    uint64_t session_id = 0;
    uint32_t vdisk_id = 0;
    std::string io_address;  // where its chunk server takes chunk I/O; split by the server client
    std::string cma_address;
};

struct ChunkDistMapS {
    // Indexed by pool id, always 256 slots; null: no map for that pool.
    std::vector<std::unique_ptr<PoolMapS>> pool_map;
    // Node-based, so an entry's strings keep their address while the table grows.
    std::unordered_map<uint32_t, VDiskEntryS> vdisk_map;
};

class ChunkDistributionMap : public CDMAPInterface {
  public:
    // Capacities of the scratch vectors the pointer-returning lookups fill. An answer whose PG
    // has more authoritative shards, or whose protect row has more levels, is rejected.
    static constexpr uint32_t kMaxAuthShards = 128;
    static constexpr uint32_t kMaxProtectLevels = 4;
    // Longest io_address / cma_address an answer may carry.
    static constexpr size_t kMaxVdiskAddressLength = 1024;

    ChunkDistributionMap();
    ~ChunkDistributionMap() override;
    ChunkDistributionMap(const ChunkDistributionMap&) = delete;
    ChunkDistributionMap& operator=(const ChunkDistributionMap&) = delete;

    // --- life ---

    // Sizes the scratch vectors to exactly 128 address pointers, 128 shard records and 4
    // protect levels. Always true.
    bool Init() override;
    // FreePool for every pool, then empties the vdisk table (address pointers handed out so far
    // become invalid).
    void Exit() override;
    // Drops the pool's map, if any: its version reads 0 again and every lookup fails as for a
    // pool without a map. The vdisk table is not touched.
    void FreePool(uint8_t pool_id);
    // FreePool for each member, in the set's order.
    void ClearPoolsCdmap(const std::set<uint8_t>& pool_ids) override;

    // --- applying an answer (chunk_distribution_map_update.cc) ---

    // Applies one chunk master answer as the complete map of its pool: the pool record, its
    // protect table and PG entries are rewritten in place (PG entries beyond the answer's
    // available count are dropped), and each listed vdisk is added unless the table already has
    // it. The answer's versions are not compared with the stored ones; `r`,
    // `req_pool_cdmap_ver` and `is_incremental` are not read.
    // Returns 0 when applied, and also for the default instance or an answer without a map
    // (nothing changes). Returns -12305 ("wrong parameters") and logs one error line when the
    // answer breaks the map's invariants: pool id above 255; total PG count 0 or not a power of
    // two; a PG count other than the announced available count; a PG index at or beyond the
    // available count, repeated, or a current protect index naming no row, an empty one or one
    // of more than 256 shards; a protect row of more than 4 levels; an init set of more than 256
    // shards or whose shard indexes are not exactly 0 .. size-1; an authoritative shard index
    // outside the init set or more than 128 authoritative shards; a recovery or migration shard
    // index above 255; a vdisk address longer than kMaxVdiskAddressLength or holding anything but
    // printable, non-blank ASCII. A rejected answer changes nothing, for any pool or vdisk.
    int NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse& response) override;

    // --- pool getters: 0 when the pool has no map; chunk-id forms use chunk_id >> 56 ---

    // The pool's map version; 0 = no map yet.
    uint64_t GetCDMapVer(uint8_t pool_id) override;
    uint64_t GetCDMapVerByChunkId(uint64_t chunk_id) override;
    uint64_t GetPoolVerByPoolId(uint8_t pool_id) override;
    // Bytes.
    uint32_t GetChunkSizeByPoolId(uint8_t pool_id) override;
    uint8_t GetCompAlgByChunkId(uint64_t chunk_id) override;
    uint32_t GetCompUintSizeChunkId(uint64_t chunk_id) override;

    // --- PG identity ---

    // (pool id << 24) | (chunk_id's low 56 bits mod pg_cnt), or 0 when the pool has no map. Says
    // nothing about whether the PG is present (see GetPgEntryByPGID).
    uint32_t GetPGIdByChunkId(uint64_t chunk_id) override;
    // The PG's entry, or null when the pool has no map or the index is at or beyond the pool's
    // available PG count.
    const PgEntryS* GetPgEntryByPGID(uint32_t pg_id) const;
    // The entry's pg_gen; 0 without an entry.
    uint32_t GetPGGenByPGId(uint32_t pg_id) override;

    // --- permissions by PG status (false without an entry) ---
    //   status           write  read             delete
    //   0 invalid        no     yes              yes
    //   1 active         yes    yes              yes
    //   2 degrade        no     yes              yes
    //   3 uncertain      no     only with flag   no
    //   4 reconstruction no     yes              no
    // (the flag is the pool's uncertain_read_flag)
    bool CanChunkBeWriten(uint64_t chunk_id) override;
    bool CanChunkBeReaded(uint64_t chunk_id) override;
    bool CanChunkBeDelete(uint64_t chunk_id) override;

    // --- protection ---

    // Copies the levels of the PG's current protect row into the protect scratch vector, sets
    // *out to it and returns the number of levels (1..4). Without an entry: 0, *out untouched.
    // A PG id given in 64 bits is used by its low 32 bits.
    uint32_t GetProtectInfoByPGId(uint64_t pg_id, std::vector<ProtectLevel>** out) override;
    uint32_t GetProtectInfoByChunkId(uint64_t chunk_id, std::vector<ProtectLevel>** out) override;
    // Shards of a PG under its current row: the product over the row's levels of data + parity
    // shards. 0 without an entry.
    uint32_t GetShardCntByPGId(uint64_t pg_id) override;
    uint32_t GetShardCntByChunkId(uint64_t chunk_id) override;

    // --- shard lists ---
    // The authoritative shards of a PG are the init-set members flagged in_auth_set, in shard
    // index order. An uncertain PG (status 3) of a pool without uncertain_read_flag has none.
    // Every record's address pointers point at the vdisk's entry, created empty when no answer
    // listed the vdisk.

    // Writes the authoritative shards to shards[0..count-1] without resizing the vector;
    // returns count. The caller sizes the vector; shards that do not fit are left out (with an
    // error line) and not counted.
    uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>& shards) override;
    // The same into the shard scratch vector; *out is always set to it.
    uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>** out) override;
    // For each authoritative shard: addrs[shard_idx] = its io_address pointer; other positions
    // stay as they were. Returns the number of authoritative shards. Positions beyond the
    // caller's vector are not written (error line).
    uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<const std::string*>& addrs) override;
    // The chunk's PG, as the PG-id forms above.
    uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>& shards) override;
    uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>** out) override;
    uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<const std::string*>& addrs) override;
    // Into the address scratch vector; *out is always set to it.
    uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<const std::string*>** out) override;
    // As the scratch form, but first: *error_no = 0, and when the pool has no map or the chunk's
    // PG index is at or beyond the available count, *error_no = 12205 (positive), return 0 and
    // leave *out untouched. error_no must not be null.
    uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>** out,
                               int32_t* error_no) override;

    // The first member on `vdisk_id` found in the recovery set, then the migration set, then the
    // init set (authority and status not looked at): fills `shard` (vdisk_id, shard_idx,
    // shard_gen, address pointers) and returns true. Otherwise false, `shard` untouched.
    bool GetShardInfo(uint32_t pg_id, uint32_t vdisk_id, ShardInfoS& shard) override;
    // Resizes vdisk_ids to the init set's size; position k = vdisk id of shard k when it is
    // authoritative, else 0. Returns the new size; 0 without an entry (vector untouched).
    uint32_t GetVdiskIdSetByPGId(uint32_t pg_id, std::vector<uint32_t>& vdisk_ids) override;
    // True iff some member of the init, recovery or migration set is on `vdisk_id`.
    bool IsPGIdStoredInVdiskId(uint32_t pg_id, uint32_t vdisk_id) override;
    // All members of the three sets of the chunk's PG (authority ignored), each vector resized
    // to its set. False when the PG id is 0 or has no entry. The pointers must not be null and
    // chunk_id must not be CM_INVALID_CHUNK_ID (asserted).
    bool GetAllShardsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* init,
                               std::vector<ShardInfoS>* recov,
                               std::vector<ShardInfoS>* migra) override;

    // --- vdisk getters: no entry is created; pool_id is not used ---

    uint64_t GetVdiskSessionByVdiskId(uint8_t pool_id, uint32_t vdisk_id) override;
    const std::string* GetVdiskAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) override;
    const std::string* GetVdiskCMAAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) override;

  private:
    friend std::ostream& operator<<(std::ostream& os, const ChunkDistributionMap& map);

    const PoolMapS* Pool(uint8_t pool_id) const { return cdmap_.pool_map[pool_id].get(); }
    const PgEntryS* PgEntryOfChunk(uint64_t chunk_id) const;
    // A result record for `member`, with address pointers from its vdisk's entry.
    ShardInfoS MakeShardInfo(const ShardIdInfS& member);
    // The product over the row's levels of data + parity shards; the row is not empty.
    static uint32_t CalculateShardCnt(const ProtectInfoS* row);
    // The authoritative shards of the PG into out[0..], at most `capacity` of them.
    uint32_t CollectAuthShards(uint32_t pg_id, ShardInfoS* out, size_t capacity);

    // True when the answer's map keeps every invariant NotifyCDMapChanged lists; else logs why
    // and returns false (chunk_distribution_map_update.cc).
    bool CheckAnswer(const ::store::ChunkDistributionMap& answer);
    // Applies a map that CheckAnswer accepted.
    void ApplyAnswer(const ::store::ChunkDistributionMap& answer);

    ChunkDistMapS cdmap_;
    std::vector<const std::string*> addr_scratch_;
    std::vector<ShardInfoS> shard_scratch_;
    std::vector<ProtectLevel> protect_scratch_;
    // One bit per PG index, reused by every answer check to find repeated indexes.
    std::vector<uint64_t> pg_index_seen_;
};

// Human-readable table of the whole map: one block per pool with a map, then the vdisk table.
// Changes nothing; writes into the stream without checking it.
std::ostream& operator<<(std::ostream& os, const ChunkDistributionMap& map);

}  // namespace zumet::vorn::store
