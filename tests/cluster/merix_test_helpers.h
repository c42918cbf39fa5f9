// Helpers of the file-system fakes' tests: a cluster with a file system of three name shards and
// two inode shards, and raw generated stubs over rpc::Channel that stamp requests the way the
// client does, from a file-system map fetched from the fake master.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cluster/test_cluster.h"
#include "merix/common/fs_map.h"
#include "merix/common/master_client.pb.h"
#include "merix/common/mds_client.pb.h"
#include "rpc/channel.h"
#include "rpc/controller.h"

namespace zumet::vorn::testcluster {

using merix::FSMap;
using merix::FsMapApplyResult;
using merix::PathInfo;

inline constexpr uint32_t kMerixFsId = 2;

// SmallCluster (cluster_test_helpers.h) plus one file-system master and MDS 1..3 on free ports,
// and file system "Merix" (id 2, data pool 1) with the name shards "Merix" on MDS 1, "Merix/g"
// on MDS 2 and "Merix/p" on MDS 3, and inode shards 1 on MDS 1 and 2 on MDS 3.
ClusterDescription MerixCluster(uint32_t lease_s = 10);

// The result part's `r` of an MDS response.
template <class Response>
int ResultOf(const Response& response) {
    if constexpr (requires { response.metainfo(); }) {
        return response.metainfo().r();
    } else {
        return response.response().r();
    }
}

// A client of the fakes: a channel per endpoint, a client id, and a map of file system 2.
class MerixClientStub {
  public:
    explicit MerixClientStub(TestCluster& cluster);

    ::merix::ClientToFsMasterService_Stub& master() { return *master_; }
    ::merix::ClientToMdsMetaService_Stub& mds(uint32_t mds_id);
    uint64_t client_id() const { return client_id_; }
    FSMap& map() { return map_; }

    // A new client id from the master (fails the test otherwise).
    void ApplyId();
    // Fetches the map and applies it; the master's `r`.
    int FetchMap();

    // `info` as the client fills it from a lookup of the map: the name shard of `path`, or the
    // inode shard of `inode_no`; the MDS it names goes to `mds_id`. false when the map has none.
    bool NameHeader(const std::string& path, ::merix::MetaOPCommon* info, uint32_t* mds_id);
    bool InodeHeader(uint64_t inode_no, ::merix::MetaOPCommon* info, uint32_t* mds_id);

    // One rpc to MDS `mds_id`; the response's `r`, or -1 (test failure) when the call failed.
    template <class Request, class Response>
    int Call(void (::merix::ClientToMdsMetaService_Stub::*method)(google::protobuf::RpcController*,
                                                                  const Request*, Response*,
                                                                  google::protobuf::Closure*),
             uint32_t mds_id, const Request& request, Response* response) {
        rpc::Controller cntl;
        (mds(mds_id).*method)(&cntl, &request, response, nullptr);
        EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
        return cntl.Failed() ? -1 : ResultOf(*response);
    }

    // Routes by the map, fills `info`, calls: the `r`. `path` for name calls, else `inode_no`.
    template <class Request, class Response>
    int Routed(void (::merix::ClientToMdsMetaService_Stub::*method)(
                   google::protobuf::RpcController*, const Request*, Response*,
                   google::protobuf::Closure*),
               Request request, Response* response, const std::string& path,
               uint64_t inode_no = 0) {
        uint32_t mds_id = 0;
        const bool routed = path.empty() ? InodeHeader(inode_no, request.mutable_info(), &mds_id)
                                         : NameHeader(path, request.mutable_info(), &mds_id);
        EXPECT_TRUE(routed) << path << " " << inode_no;
        return routed ? Call(method, mds_id, request, response) : -1;
    }

  private:
    void Fill(const PathInfo& path_info, ::merix::VersionType type, ::merix::MetaOPCommon* info,
              uint32_t* mds_id);

    TestCluster& cluster_;
    std::unique_ptr<rpc::Channel> master_channel_;
    std::unique_ptr<::merix::ClientToFsMasterService_Stub> master_;
    std::map<uint32_t, std::unique_ptr<rpc::Channel>> mds_channels_;
    std::map<uint32_t, std::unique_ptr<::merix::ClientToMdsMetaService_Stub>> mds_;
    uint64_t client_id_ = 0;
    FSMap map_;
};

}  // namespace zumet::vorn::testcluster
