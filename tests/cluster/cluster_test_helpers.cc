/*
 * Gives tests a ready cluster description, a way to start it, and the means to talk to its chunk
 * servers directly. ShardsOf turns a chunk id into disks and addresses by reading the published
 * map as a client would. A test then opens a ServerConnection to one of those addresses, builds a
 * request with one of the request functions and sends it with Call. Failures inside the helpers
 * are reported through non-fatal EXPECTs, so execution continues after them.
 */
#include "cluster/cluster_test_helpers.h"

#include <gtest/gtest.h>

#include <map>

namespace zumet::vorn::testcluster {

ClusterDescription SmallCluster() {
    ClusterBuilder builder;
    builder.Wwn("small-test-cluster");
    // Port 0 lets the system pick a free port when the endpoint binds, so clusters running at once
    // do not collide.
    builder.Master("127.0.0.1:0", true).Master("127.0.0.1:0").Master("127.0.0.1:0");
    builder.ChunkServer("cs0", "127.0.0.1:0").ChunkServer("cs1", "127.0.0.1:0");
    builder.ChunkServer("cs2", "127.0.0.1:0");
    builder.Disks("cs0", {1, 2, 3}).Disks("cs1", {4, 5, 6}).Disks("cs2", {7, 8, 9});
    builder.ReplicatedPool(1, 3, 4).chunk_size = 1u << 20;
    PoolSpec& ec = builder.ErasureCodedPool(2, 4, 2, 4096, 4);
    ec.chunk_size = 1u << 20;
    // Alternates between the three servers, so any six neighbours in this order, also around the
    // end, are two disks from each server.
    ec.candidate_disks = {1, 4, 7, 2, 5, 8, 3, 6, 9};
    ClusterDescription description;
    std::string error;
    EXPECT_TRUE(builder.Build(&description, &error)) << error;
    return description;
}

// Returns null when the start fails, with the reason in the test output, so callers must check
// before using it.
std::unique_ptr<TestCluster> StartCluster(const ClusterDescription& description) {
    std::string error;
    std::unique_ptr<TestCluster> cluster = TestCluster::Start(description, &error);
    EXPECT_NE(cluster, nullptr) << error;
    return cluster;
}

// The result is indexed by shard and is empty when the chunk's group is not in the map.
std::vector<ShardTarget> ShardsOf(TestCluster& cluster, uint64_t chunk_id) {
    ::store::ChunkDistributionMap map;
    EXPECT_EQ(cluster.state().FillMap(static_cast<uint32_t>(chunk_id >> 56), &map), 0);
    // Groups carry only disk ids, so the addresses are collected first.
    std::map<uint32_t, std::string> addresses;
    for (const ::store::VDiskInfo& disk : map.vdisks_set().vdisks_set()) {
        addresses[disk.vdisk_id()] = disk.io_address();
    }
    const uint64_t index = (chunk_id & ((uint64_t{1} << 56) - 1)) % map.pool().total_pg_cnt();
    std::vector<ShardTarget> shards;
    for (const ::store::ChunkProtectGroup& pg : map.pgs_set().pgs()) {
        // The low 24 bits of a group id are its index; the bits above are the pool.
        if ((pg.pg_id() & 0xFFFFFF) != index)
            continue;
        shards.resize(pg.init_set_size());
        for (const ::store::ShardInfo& shard : pg.init_set()) {
            // Placed by shard index, whatever order the list comes in; at() throws for an index
            // beyond the list's size.
            shards.at(shard.shard_idx()) = {shard.vdisk_id(), addresses[shard.vdisk_id()]};
        }
    }
    return shards;
}

ServerConnection::ServerConnection(const std::string& address, int timeout_ms) {
    rpc::ChannelOptions options;
    options.timeout_ms = timeout_ms;
    // With no retries a failure reaches the test as it happened, and a write is not sent twice.
    options.max_retry = 0;
    EXPECT_EQ(channel_.Init(address.c_str(), &options), 0) << address;
    stub_ = std::make_unique<::store::ChunkServerService_Stub>(&channel_);
}

int ServerConnection::Call(const ::store::ChunkIORequest& request, const std::string& payload,
                           ::store::ChunkIOResponse* response, std::string* reply) {
    rpc::Controller cntl;
    cntl.request_attachment().append(payload);
    // Passing no completion callback makes the call block, which is needed because the reply
    // attachment and error code are read right after it.
    stub_->DealChunkIORequest(&cntl, &request, response, nullptr);
    if (reply != nullptr)
        *reply = cntl.response_attachment().to_string();
    // This is the RPC's own error code; what the service decided is in the response.
    return cntl.ErrorCode();
}

::store::ChunkIORequest AppendRequest(uint64_t chunk_id, uint32_t vdisk_id, uint32_t offset,
                                      uint32_t data_length, uint32_t meta_length,
                                      uint32_t chunk_length_after, uint32_t shard_index) {
    ::store::ChunkIORequest request;
    request.set_chunk_id(chunk_id);
    request.set_type(::store::WRITE);
    request.set_disk_id(vdisk_id);
    request.set_offset(offset);
    request.set_data_length(data_length);
    request.set_meta_length(meta_length);
    request.set_shard_ver(1);
    request.set_is_client(true);
    // The chunk's length once this append is done, which the caller works out.
    request.mutable_lc()->set_chunk_size(chunk_length_after);
    request.mutable_lc()->set_shard_idx(shard_index);
    return request;
}

::store::ChunkIORequest ReadRequest(uint64_t chunk_id, uint32_t vdisk_id, uint32_t offset,
                                    uint32_t data_length, uint32_t meta_length,
                                    uint32_t shard_index) {
    ::store::ChunkIORequest request;
    request.set_chunk_id(chunk_id);
    request.set_type(::store::READ);
    request.set_disk_id(vdisk_id);
    request.set_offset(offset);
    request.set_data_length(data_length);
    request.set_meta_length(meta_length);
    request.set_shard_ver(1);
    request.set_is_client(true);
    request.mutable_lc()->set_shard_idx(shard_index);
    return request;
}

::store::ChunkIORequest EventRequest(::store::ChunkIORequestType type, uint64_t chunk_id,
                                     uint32_t vdisk_id, uint32_t data_length) {
    ::store::ChunkIORequest request;
    request.set_chunk_id(chunk_id);
    request.set_type(type);
    request.set_disk_id(vdisk_id);
    request.set_data_length(data_length);
    request.set_shard_ver(1);
    request.set_is_client(true);
    // Events carry no offset and always name shard 0.
    request.mutable_lc()->set_shard_idx(0);
    return request;
}

// The bytes depend only on the seed, so a test can regenerate what it wrote and compare. For one
// seed, a shorter pattern is the start of a longer one.
std::string Pattern(uint64_t seed, size_t length) {
    std::string bytes(length, '\0');
    // The added 1 makes seed 0 start from 1; from a state of 0 the shifts and XORs below would
    // produce only zeros.
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state);
    }
    return bytes;
}

}  // namespace zumet::vorn::testcluster
