// CDMAPInterface: what pools, chunks and placement-group backends may ask of a chunk client's
// distribution map, and the records the answers come in.
//
// Identifiers:
//   chunk id  64 bits: pool id in bits 63..56; the low 56 bits pick the placement group (PG) as
//             their remainder modulo the pool's PG count, a power of two. 0 is no chunk.
//   PG id     32 bits: (pool id << 24) | (PG index & 0xFFFFFF). 0 also stands for "no PG", so
//             pool 0's PG index 0 cannot be told from no PG by the id alone.
//
// Threads. A map belongs to one polling thread, which alone applies answers and asks questions;
// nothing here locks. Answers that are pointers into the map's scratch vectors are valid only
// until the next lookup of the same kind on the same map: copy what you keep. The address
// pointers inside a ShardInfoS stay valid until the map's Exit().
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace store {
class ChunkDistributionMapResponse;
}  // namespace store

namespace zumet::vorn::store {

inline constexpr uint64_t CM_INVALID_CHUNK_ID = 0;
// PG entries present in a pool's map have indexes below this (65536 entries at most).
inline constexpr uint32_t CM_MAX_PG_IDX = 65536;

// One shard of a placement group with the addresses of the vdisk that holds it. The address
// pointers point into the map's vdisk table (not owned; see above) and are null only in a
// default-constructed record.
struct ShardInfoS {
    uint64_t shard_gen = 0;
    uint32_t vdisk_id = 0;
    uint8_t shard_idx = 0;
    const std::string* io_address = nullptr;
    const std::string* cma_address = nullptr;
};

// One protection level of a pool's protect table, as handed to pools and backends. The
// enumerated fields hold the wire values of store::WritePolicy, store::ProtectPolicy and
// store::ECType; sizes are in bytes.
struct ProtectLevel {
    uint8_t level = 0;
    uint8_t wr_policy = 0;
    uint8_t protect_policy = 0;
    uint8_t data_shard_cnt = 0;  // replicas, for a replicated level
    uint8_t parity_shard_cnt = 0;
    uint8_t min_shard_cnt = 0;
    uint8_t degrade_shard_cnt = 0;
    uint8_t ec_type = 0;
    uint32_t stripe_unit_size = 0;
    int8_t folding_size = 0;
};

// The map interface, in its fixed operation order. Results of 0, false or null mean "no map for
// the pool" or "no such PG" unless said otherwise. The only implementation is
// ChunkDistributionMap, which documents each operation.
class CDMAPInterface {
  public:
    virtual bool GetShardInfo(uint32_t pg_id, uint32_t vdisk_id, ShardInfoS& shard) = 0;
    virtual ~CDMAPInterface() = default;
    virtual uint32_t GetProtectInfoByChunkId(uint64_t /*chunk_id*/,
                                             std::vector<ProtectLevel>** /*out*/) {
        return 0;
    }
    virtual uint32_t GetPGGenByPGId(uint32_t pg_id) = 0;
    virtual uint32_t GetProtectInfoByPGId(uint64_t /*pg_id*/, std::vector<ProtectLevel>** /*out*/) {
        return 0;
    }
    virtual uint32_t GetChunkSizeByPoolId(uint8_t /*pool_id*/) { return 0; }
    virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id,
                                       std::vector<const std::string*>** out) = 0;
    virtual bool IsPGIdStoredInVdiskId(uint32_t pg_id, uint32_t vdisk_id) = 0;
    virtual void ClearPoolsCdmap(const std::set<uint8_t>& pool_ids) = 0;
    virtual uint64_t GetCDMapVerByChunkId(uint64_t chunk_id) = 0;
    virtual uint32_t GetVdiskIdSetByPGId(uint32_t pg_id, std::vector<uint32_t>& vdisk_ids) = 0;
    virtual uint32_t GetAddrsByChunkId(uint64_t /*chunk_id*/, std::vector<ShardInfoS>** /*out*/) {
        return 0;
    }
    virtual uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>& shards) = 0;
    virtual uint32_t GetAddrsByPGId(uint32_t /*pg_id*/, std::vector<ShardInfoS>** /*out*/) {
        return 0;
    }
    virtual uint32_t GetAddrsByChunkId(uint64_t /*chunk_id*/, std::vector<ShardInfoS>** /*out*/,
                                       int32_t* /*error_no*/) {
        return 0;
    }
    virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id,
                                       std::vector<const std::string*>& addrs) = 0;
    virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>& shards) = 0;
    virtual bool CanChunkBeWriten(uint64_t chunk_id) = 0;
    virtual bool CanChunkBeReaded(uint64_t chunk_id) = 0;
    virtual bool CanChunkBeDelete(uint64_t chunk_id) = 0;
    virtual uint32_t GetPGIdByChunkId(uint64_t /*chunk_id*/) { return 0; }
    virtual uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<const std::string*>& addrs) = 0;
    // 0 when the answer was applied or carried no map; a negative error code when it was
    // rejected (the map is then unchanged).
    virtual int NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse& response) = 0;
    virtual uint64_t GetCDMapVer(uint8_t /*pool_id*/) { return 0; }
    virtual uint64_t GetPoolVerByPoolId(uint8_t /*pool_id*/) { return 0; }
    virtual uint64_t GetVdiskSessionByVdiskId(uint8_t pool_id, uint32_t vdisk_id) = 0;
    virtual const std::string* GetVdiskAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) = 0;
    virtual const std::string* GetVdiskCMAAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) = 0;
    virtual uint8_t GetCompAlgByChunkId(uint64_t chunk_id) = 0;
    virtual uint32_t GetCompUintSizeChunkId(uint64_t chunk_id) = 0;
    virtual bool Init() = 0;
    virtual void Exit() = 0;
    virtual uint32_t GetShardCntByChunkId(uint64_t chunk_id) = 0;
    virtual uint32_t GetShardCntByPGId(uint64_t /*pg_id*/) { return 0; }
    virtual bool GetAllShardsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* init,
                                       std::vector<ShardInfoS>* recov,
                                       std::vector<ShardInfoS>* migra) = 0;
};

}  // namespace zumet::vorn::store
