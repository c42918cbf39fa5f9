// A fake chunk server: answers DealChunkIORequest from its in-memory chunk store (chunk_store.h
// says what each request type does and which codes it answers). The request attachment carries
// an append's data and meta; the response attachment a read's. The other rpcs of the service
// keep the generated "not implemented" answer.
//
// Corruptions (fault_knobs.h) apply to read and sparse-read replies: kFlipDataByte inverts the
// first data byte, kShortAttachment drops the second half of the attachment while the lengths
// stay as they were.
//
// Served by rpc::Server on its RPC worker threads; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "cluster/chunk_store.h"
#include "cluster/cluster_state.h"
#include "cluster/service_faults.h"
#include "store/chunk_server.pb.h"

namespace zumet::vorn::testcluster {

class FakeChunkServer final : public ::store::ChunkServerService {
  public:
    // `cluster` must outlive the server; the server holds the disks the cluster gives `name`
    // and keeps at most `memory_budget` bytes of shards (0: no limit; see chunk_store.h).
    FakeChunkServer(std::string name, const ClusterState* cluster, uint64_t memory_budget = 0)
        : name_(std::move(name)), store_(cluster, cluster->DisksOf(name_), memory_budget) {}

    const std::string& name() const { return name_; }
    ServiceFaults& faults() { return faults_; }
    ChunkStore& store() { return store_; }

    void DealChunkIORequest(google::protobuf::RpcController* controller,
                            const ::store::ChunkIORequest* request,
                            ::store::ChunkIOResponse* response,
                            google::protobuf::Closure* done) override;

  private:
    const std::string name_;
    ChunkStore store_;
    ServiceFaults faults_;
};

}  // namespace zumet::vorn::testcluster
