// The live state of a loopback test cluster, shared by its fake chunk masters and chunk servers:
// which master leads, every pool's distribution map with its versions, the chunk ids handed out,
// and the addresses the endpoints really listen on.
//
// Built from a completed ClusterDescription. Tests change it through the methods under
// "Changes", each of which raises the pool's map version as a real chunk master would, so that
// clients asking for the versions (DealAskRequest) fetch the new map.
//
// Results are 0 or a positive code of the error table, as the services put it into `r`.
// Thread-safe: every method may be called from any thread (RPC workers and the test thread).
#pragma once

#include <google/protobuf/repeated_field.h>

#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cluster/cluster_description.h"
#include "cluster/shard_layout.h"
#include "store/chunk_distribution_map.pb.h"
#include "store/chunk_master.pb.h"

namespace zumet::vorn::testcluster {

// Most chunk ids one allocation may ask for (the chunk master's default limit).
inline constexpr uint32_t kMaxChunksPerAllocation = 512;

// What a chunk server needs to know about one shard of a chunk on one of its disks.
struct ShardLocation {
    ShardGeometry geometry;
    uint64_t map_version = 0;  // the pool's current map version, reported in every reply
};

class ClusterState {
  public:
    explicit ClusterState(ClusterDescription description);
    ClusterState(const ClusterState&) = delete;
    ClusterState& operator=(const ClusterState&) = delete;

    // Endpoints. Addresses are "ip:port"; TestCluster records the port it bound.
    std::vector<std::string> MasterAddresses() const;
    void SetMasterAddress(size_t index, const std::string& address);
    std::string ServerAddress(const std::string& server) const;
    void SetServerAddress(const std::string& server, const std::string& address);
    std::vector<ChunkServerSpec> Servers() const;
    std::vector<uint32_t> DisksOf(const std::string& server) const;
    size_t MasterCount() const;

    size_t leader() const;
    void SetLeader(size_t master_index);

    // Answers of the chunk master's calls.
    void FillMapVersions(::store::AskChunkMasterResponse* response) const;
    void FillPoolList(::store::PoolListResponse* response) const;
    // 12201 for an unknown pool.
    int FillMap(uint32_t pool_id, ::store::ChunkDistributionMap* map) const;
    // 12201 when a pool asked about does not exist.
    int FillCapacities(const ::store::PoolCapacityRequest& request,
                       ::store::PoolCapacityResponse* response) const;
    std::string wwn() const;
    // Hands out `count` new chunk ids of the pool, each on an active placement group, with the
    // pool id in the top 8 bits. 12201 unknown pool; 12211 more than kMaxChunksPerAllocation;
    // 12202 for a count of 0 or a pool without an active placement group.
    int AllocateChunks(uint32_t pool_id, uint32_t count,
                       google::protobuf::RepeatedField<uint64_t>* chunk_ids);
    // Every chunk id handed out so far, ascending: what a client may hold without having used it.
    std::set<uint64_t> AllocatedChunks() const;

    // Changes. Each raises the pool's map version by one; 12201 for an unknown pool, 12113 for
    // an index out of range or an unknown disk.
    int BumpMapVersion(uint32_t pool_id);
    int SetPgStatus(uint32_t pool_id, uint32_t pg_index, ::store::ChunkProtectGroupStatus status);
    // Puts one shard of a placement group on another disk, with a new shard generation; the
    // bytes stay where they were (the new disk starts without the chunk's shard).
    int MoveShard(uint32_t pool_id, uint32_t pg_index, uint32_t shard_index, uint32_t vdisk_id);
    uint64_t MapVersion(uint32_t pool_id) const;  // 0 for an unknown pool

    // Which shard of `chunk_id` the disk holds. 12146 when the chunk's pool or placement group
    // is not in the map; 12108 when the disk holds no shard of that placement group.
    int LocateShard(uint64_t chunk_id, uint32_t vdisk_id, ShardLocation* location) const;

  private:
    struct PgState {
        ::store::ChunkProtectGroupStatus status = ::store::PG_STATUS_ACTIVE;
        std::vector<uint32_t> disks;        // by shard index
        std::vector<uint64_t> generations;  // by shard index
        uint32_t generation = 1;
    };
    struct PoolState {
        PoolSpec spec;
        std::vector<PgState> pgs;    // by index, available_pg_count entries
        uint64_t next_sequence = 1;  // low 56 bits of the next chunk id to consider
    };

    void FillPoolInfo(const PoolSpec& pool, ::store::PoolInfo* info) const;
    std::string IoAddressOf(uint32_t vdisk_id) const;
    PoolState* FindPool(uint32_t pool_id);
    const PoolState* FindPool(uint32_t pool_id) const;

    mutable std::shared_mutex mutex_;
    std::string wwn_;
    std::vector<std::string> masters_;
    size_t leader_;
    std::vector<ChunkServerSpec> servers_;
    std::map<uint32_t, DiskSpec> disks_;
    std::map<uint32_t, PoolState> pools_;
    std::set<uint64_t> allocated_;  // every chunk id handed out
};

}  // namespace zumet::vorn::testcluster
