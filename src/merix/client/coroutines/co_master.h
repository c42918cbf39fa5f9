// The merix client's calls to a file-system master, one class per method of
// merix.ClientToFsMasterService, over the call layers of co_service_call_base.h. Each fills its
// request, takes the reply's `r` as its result and writes the caller's records only from a reply
// (never after a failure on the road, 12308 or 11301):
//
//   call                          interface name         request            from a reply
//   CoDealGetFSInfo_Master        "DealGetFSInfo"        fs_name            r 0: the FsInfo (may
//                                                                           be absent)
//   CoDealGetFSMap_Master         "DealGetFSMap"         fs_id              the reply stays in the
//                                                                           call, for the mounted
//                                                                           file system to decode
//   CoDealApplyClientID_Master    "DealApplyClientID"    wwn                r 0: the lease (may be
//                                                                           absent); the wire's
//                                                                           32-bit id widened
//   CoDealClientHeartbeat_Master  "DealClientHeartbeat"  client_id (its low  whatever r: every
//                                                        32 bits), fsid_list fsversion_list entry
//                                                                           merged into the
//                                                                           version map, an id
//                                                                           already there keeping
//                                                                           its version
//
// The heartbeat goes over channels of its own with the heartbeat settings (co_brpc_base.h). The
// caller's records are not owned by the call and must outlive it. Client thread only, as every
// call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "merix/client/coroutines/co_service_call_base.h"
#include "merix/client/fs_client_records.h"
#include "merix/common/master_client.pb.h"

namespace zumet::vorn::merix::client {

using MasterStub = ::merix::ClientToFsMasterService_Stub;

class CoDealGetFSInfo_Master final
    : public CoMasterServiceCallBase<&MasterStub::DealGetFSInfoRequest> {
  public:
    CoDealGetFSInfo_Master(const std::string& address, std::string fs_name, FsInfo* info);

  protected:
    void SetRequestParam(::merix::GetFSInfoRequest* request) override;
    void DealRespons(::merix::GetFSInfoResponse* response) override;
    std::string LogArguments() override;

  private:
    const std::string fs_name_;
    FsInfo* const info_;
};

class CoDealGetFSMap_Master final
    : public CoMasterServiceCallBase<&MasterStub::DealGetFSMapRequest> {
  public:
    CoDealGetFSMap_Master(const std::string& address, uint32_t fs_id);

    // The reply, once the call has ended with 0 (or with the master's own `r`).
    const ::merix::GetFsMapResponse& response() const { return response_; }

  protected:
    void SetRequestParam(::merix::GetFsMapRequest* request) override;
    void DealRespons(::merix::GetFsMapResponse* response) override;
    std::string LogArguments() override;

  private:
    const uint32_t fs_id_;
};

class CoDealApplyClientID_Master final
    : public CoMasterServiceCallBase<&MasterStub::DealApplyClientIDRequest> {
  public:
    CoDealApplyClientID_Master(const std::string& address, std::string wwn, ClientLeaseInfo* lease);

  protected:
    void SetRequestParam(::merix::ApplyClientIDRequest* request) override;
    void DealRespons(::merix::ApplyClientIDResponse* response) override;
    std::string LogArguments() override;

  private:
    const std::string wwn_;
    ClientLeaseInfo* const lease_;
};

// File-system id -> map version, as the masters report them.
using FsVersionMap = std::map<uint32_t, uint64_t>;

class CoDealClientHeartbeat_Master final
    : public CoMasterServiceCallBase<&MasterStub::DealClientHeartbeatRequest> {
  public:
    CoDealClientHeartbeat_Master(const std::string& address, uint64_t client_id,
                                 std::vector<uint32_t> fs_ids, FsVersionMap& versions);

  protected:
    void SetRequestParam(::merix::ClientHeartbeatRequest* request) override;
    void DealRespons(::merix::ClientHeartbeatResponse* response) override;
    std::string LogArguments() override;
    ChanelCacheMap& ChanelCache() override { return GetHeartbeatChanelCache(); }
    int ReqTimeout() override { return HeartbeatReqTimeout(); }
    int ConnectTimeout() override { return HeartbeatConnectTimeout(); }
    int MaxRetry() override { return HeartbeatMaxRetry(); }

  private:
    const uint64_t client_id_;
    const std::vector<uint32_t> fs_ids_;
    FsVersionMap& versions_;
};

}  // namespace zumet::vorn::merix::client
