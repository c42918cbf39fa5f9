/*
 * Builds the cluster description the file-system tests run on, and a thin client that talks to its
 * services over real channels. The client first takes an id with ApplyId and a map with FetchMap;
 * NameHeader and InodeHeader then route through that map and fill the header of a request. The
 * test sends the request itself, through the stub of the MDS that the header call returned.
 */
#include "cluster/merix_test_helpers.h"

#include "cluster/cluster_test_helpers.h"

namespace zumet::vorn::testcluster {

ClusterDescription MerixCluster(uint32_t lease_s) {
    ClusterDescription description = SmallCluster();
    MerixDescription& merix = description.merix;
    // Port 0 lets the system choose a free port, so the address to connect to is known only once
    // the service is bound.
    merix.fs_masters = {"127.0.0.1:0"};
    merix.mds = {{1, "127.0.0.1:0"}, {2, "127.0.0.1:0"}, {3, "127.0.0.1:0"}};
    merix.lease_s = lease_s;
    FileSystemSpec fs;
    fs.name = "Merix";
    fs.fs_id = kMerixFsId;
    fs.data_pool_id = 1;
    // Shards split the paths in byte order: "Merix/a" lies in the first, "Merix/h" in the second
    // and "Merix/z" in the third, so a test picks the MDS by the first letter.
    fs.name_shards = {{"Merix", 1}, {"Merix/g", 2}, {"Merix/p", 3}};
    fs.inode_shards = {{1, 1}, {2, 3}};
    merix.file_systems = {fs};
    std::vector<uint32_t> pools;
    for (const auto& [pool_id, pool] : description.pools)
        pools.push_back(pool_id);
    const std::string problem = CompleteMerix(pools, {}, &merix);
    EXPECT_EQ(problem, "");
    return description;
}

MerixClientStub::MerixClientStub(TestCluster& cluster) : cluster_(cluster) {
    rpc::ChannelOptions options;
    options.timeout_ms = 2000;
    options.max_retry = 0;
    master_channel_ = std::make_unique<rpc::Channel>();
    EXPECT_EQ(master_channel_->Init(cluster.fs_master_addresses().at(0).c_str(), &options), 0);
    master_ = std::make_unique<::merix::ClientToFsMasterService_Stub>(master_channel_.get());
    // Addresses are read once, here, so the cluster must already be serving; an address set later
    // is not picked up.
    for (uint32_t mds_id : cluster.merix().MdsIds()) {
        auto& channel = mds_channels_[mds_id] = std::make_unique<rpc::Channel>();
        EXPECT_EQ(channel->Init(cluster.merix().MdsAddress(mds_id).c_str(), &options), 0);
        mds_[mds_id] = std::make_unique<::merix::ClientToMdsMetaService_Stub>(channel.get());
    }
}

::merix::ClientToMdsMetaService_Stub& MerixClientStub::mds(uint32_t mds_id) {
    return *mds_.at(mds_id);
}

void MerixClientStub::ApplyId() {
    rpc::Controller cntl;
    ::merix::ApplyClientIDRequest request;
    request.set_wwn("test-client");
    ::merix::ApplyClientIDResponse response;
    // With a null closure the call blocks, so the controller and response can be read right after
    // it.
    master().DealApplyClientIDRequest(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    ASSERT_EQ(response.r(), 0);
    client_id_ = response.client_id();
}

int MerixClientStub::FetchMap() {
    rpc::Controller cntl;
    ::merix::GetFsMapRequest request;
    request.set_fs_id(kMerixFsId);
    ::merix::GetFsMapResponse response;
    master().DealGetFSMapRequest(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    // A failed call gives -1, which cannot be confused with the services' positive codes.
    if (cntl.Failed() || response.r() != 0)
        return cntl.Failed() ? -1 : response.r();
    // A good answer that the map does not take as new fails the test, although 0 is still
    // returned.
    EXPECT_EQ(map_.ApplyFsMapReply(response, kMerixFsId), FsMapApplyResult::kApplied);
    return 0;
}

// The versions come from the client's own map, not from the live namespace. After a shard is moved
// or bumped, headers stay stale until the next FetchMap, which lets a test provoke an MDS's
// version checks.
void MerixClientStub::Fill(const PathInfo& path_info, ::merix::VersionType type,
                           ::merix::MetaOPCommon* info, uint32_t* mds_id) {
    info->set_client_id(client_id_);
    info->set_mds_id(path_info.mds_id);
    info->set_fs_id(kMerixFsId);
    info->set_fs_ver(path_info.fs_version);
    info->set_fsmap_ver(path_info.map_version);
    info->mutable_shard_ver()->set_type(type);
    info->mutable_shard_ver()->set_ver(path_info.shard_version);
    // The address the map names must be the one the MDS serves on.
    EXPECT_EQ(path_info.addr, cluster_.merix().MdsAddress(path_info.mds_id));
    *mds_id = path_info.mds_id;
}

bool MerixClientStub::NameHeader(const std::string& path, ::merix::MetaOPCommon* info,
                                 uint32_t* mds_id) {
    PathInfo path_info;
    // When the map has no route, info and mds_id are left untouched.
    if (!map_.QueryMdsByPath(path, &path_info))
        return false;
    Fill(path_info, ::merix::NAME_SHARD_VERSION, info, mds_id);
    return true;
}

bool MerixClientStub::InodeHeader(uint64_t inode_no, ::merix::MetaOPCommon* info,
                                  uint32_t* mds_id) {
    PathInfo path_info;
    if (!map_.QueryMdsByInode(inode_no, &path_info))
        return false;
    Fill(path_info, ::merix::INODE_SHARD_VERSION, info, mds_id);
    return true;
}

}  // namespace zumet::vorn::testcluster
