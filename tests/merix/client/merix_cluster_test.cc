/*
 * Builds a loopback cluster from the given options and starts it. The builder gathers servers,
 * disks, pools and the one file system, Build turns them into a description, and Start runs that.
 * A failure at either step is reported to the current test and handed back as null, so callers
 * check the pointer before using it.
 */
#include "merix/client/merix_cluster_test.h"

#include <gtest/gtest.h>

#include "cluster/cluster_description.h"

namespace zumet::vorn::merix::client::testing {

std::unique_ptr<testcluster::TestCluster> StartMerixCluster(MerixClusterOptions options) {
    testcluster::ClusterBuilder builder;
    builder.Wwn("merix-client-test");
    builder.Master("127.0.0.1:0", true).Master("127.0.0.1:0");
    builder.ChunkServer("cs0", "127.0.0.1:0").ChunkServer("cs1", "127.0.0.1:0");
    builder.ChunkServer("cs2", "127.0.0.1:0");
    builder.Disks("cs0", {1, 2}).Disks("cs1", {3, 4}).Disks("cs2", {5, 6});
    builder.ReplicatedPool(kReplicatedPool, 3, 4).chunk_size = options.chunk_size;
    builder.ErasureCodedPool(kErasureCodedPool, 4, 2, 4096, 4).chunk_size = options.chunk_size;
    // A reference into the builder: everything set through it has to be in place before Build.
    testcluster::MerixDescription& merix = builder.Merix();
    // Port 0 lets the system choose, so the same address can be repeated for every master.
    merix.fs_masters.assign(options.fs_masters, "127.0.0.1:0");
    merix.mds = {{1, "127.0.0.1:0"}, {2, "127.0.0.1:0"}, {3, "127.0.0.1:0"}};
    merix.lease_s = options.lease_s;
    testcluster::FileSystemSpec fs;
    fs.name = "Merix";
    fs.fs_id = kMerixFsId;
    fs.data_pool_id = options.data_pool;
    fs.name_shards = options.name_shards;
    fs.inode_shards = options.inode_shards;
    merix.file_systems = {fs};

    testcluster::ClusterDescription description;
    std::string error;
    if (!builder.Build(&description, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    std::unique_ptr<testcluster::TestCluster> cluster =
        testcluster::TestCluster::Start(description, &error);
    EXPECT_NE(cluster, nullptr) << error;
    return cluster;
}

}  // namespace zumet::vorn::merix::client::testing
