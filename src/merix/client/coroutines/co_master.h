// The merix client's calls to a file-system master, one class per method of
// merix.ClientToFsMasterService, over the call layers of co_service_call_base.h: each fills its
// request, takes the reply's `r` as its result and writes outputs only from a reply.
//
//   CoDealGetFSMap_Master  "DealGetFSMap"  a file system's map; the reply stays in the call, for
//                                          the mounted file system to decode
//
// Client thread only, as every call.
#pragma once

#include <cstdint>
#include <string>

#include "merix/client/coroutines/co_service_call_base.h"
#include "merix/common/master_client.pb.h"

namespace zumet::vorn::merix::client {

class CoDealGetFSMap_Master final
    : public CoMasterServiceCallBase<&::merix::ClientToFsMasterService_Stub::DealGetFSMapRequest> {
  public:
    CoDealGetFSMap_Master(const std::string& address, uint32_t fs_id)
        : CoMasterServiceCallBase(address, "DealGetFSMap"), fs_id_(fs_id) {}

    // The reply, once the call has ended with 0 (or with the master's own `r`).
    const ::merix::GetFsMapResponse& response() const { return response_; }

  protected:
    void SetRequestParam(::merix::GetFsMapRequest* request) override { request->set_fs_id(fs_id_); }
    void DealRespons(::merix::GetFsMapResponse* response) override { ret_ = response->r(); }
    std::string LogArguments() override { return "fsid=" + std::to_string(fs_id_); }

  private:
    const uint32_t fs_id_;
};

}  // namespace zumet::vorn::merix::client
