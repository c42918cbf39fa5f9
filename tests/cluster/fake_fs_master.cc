/*
 * Answers a client's calls to the master by handing each one to the shared state and putting the
 * code that comes back in the response's `r`. The state call sits in a lambda passed to
 * `faults_.Serve`, which gives it the corruption to apply; only the map answer acts on it. The
 * lambdas capture the handler's parameters by reference, so they have to run before the handler
 * returns.
 */
#include "cluster/fake_fs_master.h"

namespace zumet::vorn::testcluster {
namespace {

// A map the client must refuse: name shards out of order.
void BreakMap(::merix::FsMapInfo* info) {
    auto* shards = info->mutable_shardrange_list();
    // Shards starting at "a" and "m" come out as "m", "a"; later shards stay in place. An empty
    // list is left unchanged.
    if (shards->size() >= 2) {
        shards->SwapElements(0, 1);
    } else if (shards->size() == 1) {
        // Only the end changes: a shard starting at "vol" now ends at "vol/".
        shards->Mutable(0)->set_end(shards->Get(0).start() + "/");
    }
}

}  // namespace

void FakeFsMaster::DealApplyClientIDRequest(google::protobuf::RpcController* controller,
                                            const ::merix::ApplyClientIDRequest* request,
                                            ::merix::ApplyClientIDResponse* response,
                                            google::protobuf::Closure* done) {
    faults_.Serve(controller, {"DealApplyClientIDRequest"}, response, done, [&](Corruption) {
        response->set_r(state_->ApplyClientId(request->wwn(), response));
    });
}

void FakeFsMaster::DealClientHeartbeatRequest(google::protobuf::RpcController* controller,
                                              const ::merix::ClientHeartbeatRequest* request,
                                              ::merix::ClientHeartbeatResponse* response,
                                              google::protobuf::Closure* done) {
    faults_.Serve(controller, {"DealClientHeartbeatRequest"}, response, done,
                  [&](Corruption) { response->set_r(state_->Heartbeat(*request, response)); });
}

void FakeFsMaster::DealGetFSMapRequest(google::protobuf::RpcController* controller,
                                       const ::merix::GetFsMapRequest* request,
                                       ::merix::GetFsMapResponse* response,
                                       google::protobuf::Closure* done) {
    faults_.Serve(controller, {"DealGetFSMapRequest"}, response, done, [&](Corruption corruption) {
        const int result = state_->FillMap(request->fs_id(), response->mutable_fsmap_info());
        if (result != 0) {
            // `mutable_fsmap_info()` created the field even though the lookup failed; clearing it
            // keeps a refusal from carrying an empty or partial map.
            response->clear_fsmap_info();
        } else if (corruption == Corruption::kBrokenMap) {
            BreakMap(response->mutable_fsmap_info());
        }
        // A broken map still goes out with code 0, so the client can notice it only from the
        // shards.
        response->set_r(result);
    });
}

void FakeFsMaster::DealGetFSInfoRequest(google::protobuf::RpcController* controller,
                                        const ::merix::GetFSInfoRequest* request,
                                        ::merix::GetFSInfoResponse* response,
                                        google::protobuf::Closure* done) {
    faults_.Serve(controller, {"DealGetFSInfoRequest"}, response, done, [&](Corruption) {
        response->set_r(state_->FillFsInfo(request->fs_name(), response));
    });
}

}  // namespace zumet::vorn::testcluster
