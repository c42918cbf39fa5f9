// A recording front for one fake chunk master of the loopback test cluster: served on its own
// port, it notes every call it receives (rpc name, request text, the caller's log id) and hands
// the call on to the cluster's FakeChunkMaster, which answers it. Stopping the front makes that
// master unreachable for good while the cluster keeps its state.
//
// Calls are served on RPC worker threads; Calls() may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/fake_chunk_master.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "store/chunk_master.pb.h"

namespace zumet::vorn::store::testing {

struct ReceivedCall {
    std::string method;   // "DealAskRequest", ...
    std::string request;  // ShortDebugString of the request
    uint64_t log_id = 0;
};

class RecordingMaster final : public ::store::ChunkMasterService {
  public:
    explicit RecordingMaster(testcluster::FakeChunkMaster* master) : master_(master) {}
    ~RecordingMaster() override { Stop(); }

    // Serves on 127.0.0.1 at a free port; false on failure.
    bool Start() {
        if (server_.AddService(this, rpc::SERVER_DOESNT_OWN_SERVICE) != 0 ||
            server_.Start("127.0.0.1:0") != 0) {
            return false;
        }
        port_ = server_.listen_port();
        return true;
    }
    // Refuses connections from now on; the master's delayed and dropped replies go out first.
    void Stop() {
        if (server_.IsRunning()) {
            master_->faults().StopDeferring();
            server_.Stop();
            server_.Join();
        }
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<ReceivedCall> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Calls of one rpc received so far.
    std::vector<ReceivedCall> Calls(const std::string& method) const {
        std::vector<ReceivedCall> matching;
        for (ReceivedCall& call : Calls()) {
            if (call.method == method) {
                matching.push_back(std::move(call));
            }
        }
        return matching;
    }
    void ClearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    void DealAskRequest(google::protobuf::RpcController* controller,
                        const ::store::AskChunkMasterRequest* request,
                        ::store::AskChunkMasterResponse* response,
                        google::protobuf::Closure* done) override {
        Record("DealAskRequest", controller, *request);
        master_->DealAskRequest(controller, request, response, done);
    }
    void DealPoolListRequest(google::protobuf::RpcController* controller,
                             const ::store::PoolListRequest* request,
                             ::store::PoolListResponse* response,
                             google::protobuf::Closure* done) override {
        Record("DealPoolListRequest", controller, *request);
        master_->DealPoolListRequest(controller, request, response, done);
    }
    void DealPoolCapRequest(google::protobuf::RpcController* controller,
                            const ::store::PoolCapacityRequest* request,
                            ::store::PoolCapacityResponse* response,
                            google::protobuf::Closure* done) override {
        Record("DealPoolCapRequest", controller, *request);
        master_->DealPoolCapRequest(controller, request, response, done);
    }
    void DealChunkAllocRequest(google::protobuf::RpcController* controller,
                               const ::store::ChunkAllocRequest* request,
                               ::store::ChunkAllocResponse* response,
                               google::protobuf::Closure* done) override {
        Record("DealChunkAllocRequest", controller, *request);
        master_->DealChunkAllocRequest(controller, request, response, done);
    }
    void DealChunkDistributionMapRequest(google::protobuf::RpcController* controller,
                                         const ::store::ChunkDistributionMapRequest* request,
                                         ::store::ChunkDistributionMapResponse* response,
                                         google::protobuf::Closure* done) override {
        Record("DealChunkDistributionMapRequest", controller, *request);
        master_->DealChunkDistributionMapRequest(controller, request, response, done);
    }
    void DealClusterInfoRequest(google::protobuf::RpcController* controller,
                                const ::store::ClusterInfoRequest* request,
                                ::store::ClusterInfoResponse* response,
                                google::protobuf::Closure* done) override {
        Record("DealClusterInfoRequest", controller, *request);
        master_->DealClusterInfoRequest(controller, request, response, done);
    }

  private:
    void Record(const char* method, google::protobuf::RpcController* controller,
                const google::protobuf::Message& request) {
        const uint64_t log_id = static_cast<rpc::Controller*>(controller)->log_id();
        std::lock_guard lock(mutex_);
        calls_.push_back({method, request.ShortDebugString(), log_id});
    }

    testcluster::FakeChunkMaster* const master_;
    rpc::Server server_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<ReceivedCall> calls_;
};

}  // namespace zumet::vorn::store::testing
