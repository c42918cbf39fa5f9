// A fake file-system master: answers the four rpcs of merix.ClientToFsMasterService from the
// shared file-system state (merix_namespace.h). Every master of a cluster answers alike; a client
// id granted by one is known to all.
//
//   DealApplyClientIDRequest    a new 32-bit client id, the lease length in seconds and the wwn
//                               echoed. 12412 for an empty wwn.
//   DealClientHeartbeatRequest  renews the client's lease; one fsversion_list entry {fs_id,
//                               map version} per listed file system that exists (repeats and
//                               unknown ids are left out), and the client's write-locked inodes
//                               of those file systems in locked_inodes. 12421 for a client id
//                               that was never granted or whose lease ran out.
//   DealGetFSMapRequest         the file system's whole map: name shards in order with their
//                               ends, inode shards, the address of every MDS. 12422 for an
//                               unknown fs_id.
//   DealGetFSInfoRequest        name, id, pools and versions of the file system of that name.
//                               12412 for an empty name, 12422 for an unknown one.
//
// Faults (fault_knobs.h): knobs filter by rpc name. Corruption kBrokenMap swaps the first two
// name shards of a map answer (with a single shard: gives it an end), a map the client must
// refuse.
//
// Served by rpc::Server on its RPC worker threads; thread-safe.
#pragma once

#include "cluster/merix_namespace.h"
#include "cluster/service_faults.h"
#include "merix/common/master_client.pb.h"

namespace zumet::vorn::testcluster {

class FakeFsMaster final : public ::merix::ClientToFsMasterService {
  public:
    // `state` must outlive the master.
    explicit FakeFsMaster(MerixNamespace* state) : state_(state) {}

    ServiceFaults& faults() { return faults_; }

    void DealApplyClientIDRequest(google::protobuf::RpcController* controller,
                                  const ::merix::ApplyClientIDRequest* request,
                                  ::merix::ApplyClientIDResponse* response,
                                  google::protobuf::Closure* done) override;
    void DealClientHeartbeatRequest(google::protobuf::RpcController* controller,
                                    const ::merix::ClientHeartbeatRequest* request,
                                    ::merix::ClientHeartbeatResponse* response,
                                    google::protobuf::Closure* done) override;
    void DealGetFSMapRequest(google::protobuf::RpcController* controller,
                             const ::merix::GetFsMapRequest* request,
                             ::merix::GetFsMapResponse* response,
                             google::protobuf::Closure* done) override;
    void DealGetFSInfoRequest(google::protobuf::RpcController* controller,
                              const ::merix::GetFSInfoRequest* request,
                              ::merix::GetFSInfoResponse* response,
                              google::protobuf::Closure* done) override;

  private:
    MerixNamespace* const state_;
    ServiceFaults faults_;
};

}  // namespace zumet::vorn::testcluster
