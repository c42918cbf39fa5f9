// The declarative description of a loopback test cluster: chunk masters, chunk servers with their
// virtual disks, and pools with their placement groups. A description says what exists; the
// cluster state (cluster_state.h) serves it, and TestCluster (test_cluster.h) starts the services.
//
//     testcluster::ClusterBuilder builder;
//     builder.Master("127.0.0.1:0", /*leader=*/true).Master("127.0.0.1:0");
//     builder.ChunkServer("cs0", "127.0.0.1:0").Disks("cs0", {1, 2, 3});
//     builder.ReplicatedPool(1, /*replicas=*/3, /*pg_count=*/8);
//     builder.ErasureCodedPool(2, /*k=*/4, /*m=*/2, /*stripe_unit=*/4096, /*pg_count=*/4);
//     testcluster::ClusterDescription description;
//     std::string error;
//     if (!builder.Build(&description, &error)) ...
//
// Build checks the whole description and completes it: placement groups without explicit disks
// get disks as placement.h says (each disk at most once per group; by default on distinct chunk
// servers whenever there are enough, else spread as evenly as the servers allow), and every pool
// whose groups share a server gets one line in `notices`. Port 0 in an address means "any free
// port"; TestCluster replaces it by the port it bound.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cluster/merix_description.h"
#include "store/chunk_distribution_map.pb.h"

namespace zumet::vorn::testcluster {

inline constexpr uint32_t kMaxPoolId = 255;
// Placement-group indexes a map may carry (the client refuses larger ones).
inline constexpr uint32_t kMaxAvailablePgCount = 65536;
inline constexpr uint32_t kMaxTotalPgCount = 1u << 24;

// Server workers of the own-protocol endpoint; the cluster's disks take them in turn (vdisk id
// order), so that the requests of one client operation to several servers, and the requests to
// one server, spread over both.
inline constexpr uint32_t kOwnProtocolWorkers = 2;

// The transport that carries a server's own-protocol chunk I/O: kernel TCP, or RDMA over
// reliable-connected (RC) or extended reliable-connected (XRC) queue pairs. One endpoint serves
// every server of a cluster, so all servers with a data address name the same one.
enum class DataTransport { kTcp, kRdmaRc, kRdmaXrc };

struct ChunkServerSpec {
    std::string name;
    std::string address;  // "ip:port" the server's RPC endpoint listens on
    // "ip:port" of the server's own-protocol chunk I/O (own_protocol_endpoint.h); empty: none.
    // With one, the map publishes its disks' io_address as "<data>@<worker>,<address>".
    std::string data_address;
    DataTransport data_transport = DataTransport::kTcp;  // of the data address
};

struct DiskSpec {
    uint32_t vdisk_id = 0;
    std::string server;      // name of the chunk server holding the disk
    std::string io_address;  // what the map publishes; empty: the server's address
    uint64_t session_id = 1;
};

struct PgSpec {
    ::store::ChunkProtectGroupStatus status = ::store::PG_STATUS_ACTIVE;
    // vdisk of each shard, indexed by shard index; empty: placed by Build.
    std::vector<uint32_t> disks;
};

struct PoolSpec {
    uint32_t pool_id = 0;
    std::string name;
    bool erasure_coded = false;
    uint32_t replicas = 0;     // replicated pools
    uint32_t data_shards = 0;  // erasure-coded pools: k
    uint32_t code_shards = 0;  // m
    uint32_t stripe_unit = 0;  // bytes; a multiple of 64 so that a unit has whole meta bytes
    ::store::ECType ec_type = ::store::EC_REED_SOL_VAN;
    uint32_t min_shards = 0;  // 0: Build sets 1 for replicated pools, k for erasure-coded ones
    uint32_t chunk_size = 64u << 20;
    uint32_t total_pg_count = 0;      // a power of two
    uint32_t available_pg_count = 0;  // 0: Build sets total_pg_count
    // Placed in rotation as listed; empty: every disk of the cluster, spread over the servers.
    std::vector<uint32_t> candidate_disks;
    std::map<uint32_t, PgSpec> pgs;  // by index; Build fills every available index
    uint64_t map_version = 1;
    uint64_t pool_version = 1;
    uint64_t total_capacity = 1u << 20;  // in the unit the chunk master reports
    uint64_t available_capacity = 1u << 19;
    uint32_t topo_id = 0;
    ::store::PoolSLAType sla = ::store::TYPE_PERFORM;
    uint32_t uncertain_read_flag = 0;

    // Shards of every placement group: replicas, or k + m.
    uint32_t ShardCount() const { return erasure_coded ? data_shards + code_shards : replicas; }
};

struct ClusterDescription {
    std::string wwn = "vorn-loopback";
    std::vector<std::string> masters;  // chunk master addresses, in configuration order
    size_t leader = 0;                 // index into masters
    std::vector<ChunkServerSpec> servers;
    // Bytes of shard data and meta each chunk server keeps at most (chunk_store.h); 0: no limit.
    uint64_t chunk_server_memory = 0;
    std::map<uint32_t, DiskSpec> disks;  // by vdisk id
    std::map<uint32_t, PoolSpec> pools;  // by pool id
    MerixDescription merix;              // the file-system side; empty: none
    // Set by Build: one line per pool whose placement groups put more than one shard on a chunk
    // server (too few servers, or disks listed so), for the reader of the description.
    std::vector<std::string> notices;

    const ChunkServerSpec* FindServer(const std::string& name) const;
    // The transport of the servers' data addresses (Build checks that they agree); kTcp when no
    // server has one.
    DataTransport OwnProtocolTransport() const;
};

// Collects a description piece by piece; Build checks and completes it. The pool calls return the
// pool's spec for further settings (valid until the builder is destroyed); explicit placement
// groups go into its `pgs`. Adding a pool id twice is reported by Build.
class ClusterBuilder {
  public:
    ClusterBuilder& Wwn(std::string wwn);
    // The first master marked leader leads; with none marked, the first master does.
    ClusterBuilder& Master(std::string address, bool leader = false);
    // `data_address`: the server's own-protocol endpoint, empty for none, carried by
    // `data_transport`.
    ClusterBuilder& ChunkServer(std::string name, std::string address,
                                std::string data_address = {},
                                DataTransport data_transport = DataTransport::kTcp);
    // The memory budget of every chunk server (ClusterDescription::chunk_server_memory).
    ClusterBuilder& ChunkServerMemory(uint64_t bytes);
    ClusterBuilder& Disk(uint32_t vdisk_id, std::string server, std::string io_address = {});
    ClusterBuilder& Disks(const std::string& server, const std::vector<uint32_t>& vdisk_ids);
    PoolSpec& ReplicatedPool(uint32_t pool_id, uint32_t replicas, uint32_t pg_count);
    PoolSpec& ErasureCodedPool(uint32_t pool_id, uint32_t data_shards, uint32_t code_shards,
                               uint32_t stripe_unit, uint32_t pg_count);

    // The file-system side, filled in place; Build checks and completes it.
    MerixDescription& Merix() { return description_.merix; }

    // Checks everything and writes the completed description. false with a one-line reason
    // naming the offending item; `out` is then untouched.
    bool Build(ClusterDescription* out, std::string* error) const;

  private:
    ClusterDescription description_;
    bool leader_marked_ = false;
    std::vector<std::string> problems_;  // found while adding (duplicates)
};

}  // namespace zumet::vorn::testcluster
