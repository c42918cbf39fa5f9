// A fake chunk master: answers the six rpcs the client calls from the shared cluster state.
//
//   DealAskRequest                   success true and every pool's map versions when this
//                                    master leads; success false otherwise
//   DealPoolListRequest              every pool
//   DealChunkDistributionMapRequest  the pool's whole map (never incremental); 12201 unknown pool
//   DealPoolCapRequest               cluster and per-pool capacities; 12201 unknown pool
//   DealClusterInfoRequest           the cluster's wwn
//   DealChunkAllocRequest            new chunk ids (ClusterState::AllocateChunks) and the map
// A master that does not lead answers every rpc but the leader question with 12204. The other
// rpcs of the service keep the generated "not implemented" answer.
//
// Served by rpc::Server on its RPC worker threads; every method is thread-safe.
#pragma once

#include <cstddef>

#include "cluster/cluster_state.h"
#include "cluster/service_faults.h"
#include "store/chunk_master.pb.h"

namespace zumet::vorn::testcluster {

class FakeChunkMaster final : public ::store::ChunkMasterService {
  public:
    // `cluster` must outlive the master; `index` is this master's position in the master list.
    FakeChunkMaster(ClusterState* cluster, size_t index) : cluster_(cluster), index_(index) {}

    ServiceFaults& faults() { return faults_; }

    void DealChunkAllocRequest(google::protobuf::RpcController* controller,
                               const ::store::ChunkAllocRequest* request,
                               ::store::ChunkAllocResponse* response,
                               google::protobuf::Closure* done) override;
    void DealPoolListRequest(google::protobuf::RpcController* controller,
                             const ::store::PoolListRequest* request,
                             ::store::PoolListResponse* response,
                             google::protobuf::Closure* done) override;
    void DealChunkDistributionMapRequest(google::protobuf::RpcController* controller,
                                         const ::store::ChunkDistributionMapRequest* request,
                                         ::store::ChunkDistributionMapResponse* response,
                                         google::protobuf::Closure* done) override;
    void DealPoolCapRequest(google::protobuf::RpcController* controller,
                            const ::store::PoolCapacityRequest* request,
                            ::store::PoolCapacityResponse* response,
                            google::protobuf::Closure* done) override;
    void DealClusterInfoRequest(google::protobuf::RpcController* controller,
                                const ::store::ClusterInfoRequest* request,
                                ::store::ClusterInfoResponse* response,
                                google::protobuf::Closure* done) override;
    void DealAskRequest(google::protobuf::RpcController* controller,
                        const ::store::AskChunkMasterRequest* request,
                        ::store::AskChunkMasterResponse* response,
                        google::protobuf::Closure* done) override;

  private:
    bool leads() const { return cluster_->leader() == index_; }
    // The pool's map into `response`; `corruption` kBrokenMap breaks it.
    void AnswerMap(uint32_t pool_id, uint64_t held_version, Corruption corruption,
                   ::store::ChunkDistributionMapResponse* response);

    ClusterState* const cluster_;
    const size_t index_;
    ServiceFaults faults_;
};

}  // namespace zumet::vorn::testcluster
