// A loopback cluster for the merix client's tests, and the calls the tests make to its fakes.
//
// The cluster: chunk masters and three chunk servers with replicated pool 1 (three replicas,
// 1 MiB chunks), one file-system master, metadata server 1, and file system "Merix" (id 2, data
// pool 1), all on 127.0.0.1 with free ports.
//
// The calls are small concrete calls over the call layers, built the way the client's own master
// and metadata-server calls are: a request filled from the inputs, `r` (or the result part's `r`)
// taken as the result, outputs written only on 0.
#pragma once

#include <memory>
#include <string>

#include "cluster/test_cluster.h"
#include "merix/client/coroutines/co_master.h"
#include "merix/client/coroutines/co_service_call_base.h"
#include "merix/client/fs_client_records.h"
#include "merix/common/master_client.pb.h"
#include "merix/common/mds_client.pb.h"

namespace zumet::vorn::merix::client::testing {

inline constexpr uint32_t kMerixFsId = 2;
inline constexpr uint32_t kReplicatedPool = 1;

// Fails the current test (and returns null) when the cluster cannot start.
std::unique_ptr<testcluster::TestCluster> StartMerixCluster();

using MasterStub = ::merix::ClientToFsMasterService_Stub;
using MdsStub = ::merix::ClientToMdsMetaService_Stub;

// A file system's identity by name; `info` (may be null) is written only on r 0.
class GetFsInfoCall : public CoMasterServiceCallBase<&MasterStub::DealGetFSInfoRequest> {
  public:
    GetFsInfoCall(const std::string& address, std::string fs_name, FsInfo* info)
        : CoMasterServiceCallBase(address, "DealGetFSInfo"),
          fs_name_(std::move(fs_name)),
          info_(info) {}

  protected:
    void SetRequestParam(::merix::GetFSInfoRequest* request) override {
        request->set_fs_name(fs_name_);
    }
    void DealRespons(::merix::GetFSInfoResponse* response) override {
        ret_ = response->r();
        if (ret_ == 0 && info_ != nullptr) {
            info_->name = response->fs_name();
            info_->fsid = response->fs_id();
            info_->data_pool = response->data_pool_id();
            info_->map_ver = response->map_version();
        }
    }
    std::string LogArguments() override { return "fs_name=" + fs_name_; }

  private:
    const std::string fs_name_;
    FsInfo* const info_;
};

// A heartbeat, on the heartbeat channels with the heartbeat settings.
class HeartbeatCall : public CoMasterServiceCallBase<&MasterStub::DealClientHeartbeatRequest> {
  public:
    HeartbeatCall(const std::string& address, uint64_t client_id)
        : CoMasterServiceCallBase(address, "DealClientHeartbeat"), client_id_(client_id) {}

  protected:
    void SetRequestParam(::merix::ClientHeartbeatRequest* request) override {
        request->set_client_id(static_cast<uint32_t>(client_id_));
    }
    void DealRespons(::merix::ClientHeartbeatResponse* response) override { ret_ = response->r(); }
    std::string LogArguments() override { return "client_id=" + std::to_string(client_id_); }
    ChanelCacheMap& ChanelCache() override { return GetHeartbeatChanelCache(); }
    int ReqTimeout() override { return HeartbeatReqTimeout(); }
    int ConnectTimeout() override { return HeartbeatConnectTimeout(); }
    int MaxRetry() override { return HeartbeatMaxRetry(); }

  private:
    const uint64_t client_id_;
};

// The inode number of a path, from a metadata server.
class QueryInodeNoCall : public CoMDSServiceCallBase<&MdsStub::DealQueryInodeNoRequest> {
  public:
    QueryInodeNoCall(const std::string& address, std::string path)
        : CoMDSServiceCallBase(address, "DealQueryInodeNo"), path_(std::move(path)) {}

  protected:
    void SetRequestParam(::merix::QueryInodeNoRequest* request) override {
        request->set_path(path_);
    }
    void DealRespons(::merix::QueryInodeNoResponse* response) override {
        ret_ = response->response().r();
    }
    std::string LogArguments() override { return "path=" + path_; }

  private:
    const std::string path_;
};

}  // namespace zumet::vorn::merix::client::testing
