// A loopback cluster for the merix client's tests.
//
// Chunk masters and three chunk servers with replicated pool 1 (three replicas, 1 MiB chunks unless
// the options say otherwise) and erasure-coded pool 3 (4+2), one
// file-system master, metadata servers 1, 2 and 3, and file system "Merix" (id 2, data pool 1)
// split by default into three name shards ("Merix" on MDS 1, "Merix/g" on MDS 2, "Merix/p" on
// MDS 3) and two inode shards (1 on MDS 1, 2 on MDS 3), all on 127.0.0.1 with free ports. The
// shard profiles below split it otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cluster/test_cluster.h"

namespace zumet::vorn::merix::client::testing {

inline constexpr uint32_t kMerixFsId = 2;
inline constexpr uint32_t kReplicatedPool = 1;
// Erasure-coded 4+2 pool (stripe unit 4 KiB) of the same chunk size, on the same disks.
inline constexpr uint32_t kErasureCodedPool = 3;

// Name-shard profiles of "Merix": everything on MDS 1; ["Merix", "Merix/usr/lib") on MDS 1 and
// the rest on MDS 2; the default three shards.
inline const std::vector<testcluster::NameShardSpec> kOneNameShard = {{"Merix", 1}};
inline const std::vector<testcluster::NameShardSpec> kTwoNameShards = {{"Merix", 1},
                                                                       {"Merix/usr/lib", 2}};
inline const std::vector<testcluster::NameShardSpec> kThreeNameShards = {
    {"Merix", 1}, {"Merix/g", 2}, {"Merix/p", 3}};

struct MerixClusterOptions {
    uint32_t lease_s = 10;
    size_t fs_masters = 1;
    std::vector<testcluster::NameShardSpec> name_shards = kThreeNameShards;
    std::vector<testcluster::InodeShardSpec> inode_shards = {{1, 1}, {2, 3}};
    uint32_t chunk_size = 1u << 20;        // of every pool
    uint32_t data_pool = kReplicatedPool;  // of file system "Merix"
};

// Fails the current test (and returns null) when the cluster cannot start.
std::unique_ptr<testcluster::TestCluster> StartMerixCluster(MerixClusterOptions options = {});

}  // namespace zumet::vorn::merix::client::testing
