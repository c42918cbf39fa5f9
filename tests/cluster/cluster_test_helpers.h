// Helpers of the cluster's own tests: a small cluster on free ports, raw stub calls over
// rpc::Channel, and requests filled the way the client fills them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cluster/chunk_store.h"
#include "cluster/test_cluster.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "store/chunk_master.pb.h"
#include "store/chunk_server.pb.h"

namespace zumet::vorn::testcluster {

// Three chunk masters (the first leads) and three chunk servers cs0..cs2 with disks 1-3, 4-6
// and 7-9, all on 127.0.0.1 with free ports; pool 1 of three replicas over 4 placement groups,
// pool 2 erasure-coded 4+2 with a 4096-byte unit over 4 placement groups, both with 1 MiB
// chunks.
ClusterDescription SmallCluster();
// Starts it, failing the current test when it cannot.
std::unique_ptr<TestCluster> StartCluster(const ClusterDescription& description);

// Where one shard of a chunk lives, as the published map says.
struct ShardTarget {
    uint32_t vdisk_id = 0;
    std::string address;  // the chunk server's io_address
};
// Every shard of the chunk's placement group, by shard index.
std::vector<ShardTarget> ShardsOf(TestCluster& cluster, uint64_t chunk_id);

// One channel and stub to a chunk server; calls are synchronous.
class ServerConnection {
  public:
    explicit ServerConnection(const std::string& address, int timeout_ms = 2000);
    // Sends `request` with `payload` as its attachment; the response attachment goes to
    // `reply`. Returns the controller's error code (0 when the call itself succeeded).
    int Call(const ::store::ChunkIORequest& request, const std::string& payload,
             ::store::ChunkIOResponse* response, std::string* reply = nullptr);

  private:
    rpc::Channel channel_;
    std::unique_ptr<::store::ChunkServerService_Stub> stub_;
};

// Requests as the client builds them.
::store::ChunkIORequest AppendRequest(uint64_t chunk_id, uint32_t vdisk_id, uint32_t offset,
                                      uint32_t data_length, uint32_t meta_length,
                                      uint32_t chunk_length_after,
                                      uint32_t shard_index = kNoShardIndex);
::store::ChunkIORequest ReadRequest(uint64_t chunk_id, uint32_t vdisk_id, uint32_t offset,
                                    uint32_t data_length, uint32_t meta_length = 0,
                                    uint32_t shard_index = kNoShardIndex);
// Delete, seal, query and set-attribute; `data_length` is the seal length.
::store::ChunkIORequest EventRequest(::store::ChunkIORequestType type, uint64_t chunk_id,
                                     uint32_t vdisk_id, uint32_t data_length = 0);

// `length` bytes of a pattern that differs per chunk, shard and position.
std::string Pattern(uint64_t seed, size_t length);

}  // namespace zumet::vorn::testcluster
