/*
 * Each rpc handler wraps its answer in a lambda and hands it, with the rpc's name, the response
 * and the closure, to this master's own ServiceFaults; no handler runs `done` itself. The answers
 * come from the shared ClusterState, and leadership is worked out on each call by comparing the
 * cluster's leader with this master's index, so moving the leader changes no master object. Map
 * and allocation requests meet in AnswerMap, the one place where a corruption takes effect; the
 * other handlers ignore it.
 */
#include "cluster/fake_chunk_master.h"

#include "common/error_code.h"

namespace zumet::vorn::testcluster {
namespace {

constexpr int kNotLeader = error::kChunkMasterIsNotLeader;

// A map the client must refuse: the PG count is no power of two and the PG list is short.
void BreakMap(::store::ChunkDistributionMap* map) {
    // With the removal below, the count also disagrees with the list: a pool of 4 PGs claims 6 and
    // lists 3.
    map->mutable_pool()->set_total_pg_cnt(6);
    auto* pgs = map->mutable_pgs_set()->mutable_pgs();
    // RemoveLast needs at least one element, so a map without PGs keeps its empty list and only
    // its count is wrong.
    if (!pgs->empty())
        pgs->RemoveLast();
}

}  // namespace

// The result goes into this response's own `r`, so an allocation reply, which nests such a
// response, carries two results: its own and the map's.
void FakeChunkMaster::AnswerMap(uint32_t pool_id, uint64_t held_version, Corruption corruption,
                                ::store::ChunkDistributionMapResponse* response) {
    response->set_req_pool_cdmap_ver(held_version);
    response->set_is_incremental(false);
    const int result = cluster_->FillMap(pool_id, response->mutable_cdmap());
    if (result != 0) {
        // mutable_cdmap() above has already made the field present, even when FillMap fails;
        // without the clear, has_cdmap() would be true for an unknown pool.
        response->clear_cdmap();
    } else if (corruption == Corruption::kBrokenMap) {
        // `r` stays 0 here, so the client has to find the damage in the map itself.
        BreakMap(response->mutable_cdmap());
    }
    response->set_r(result);
}

void FakeChunkMaster::DealChunkAllocRequest(google::protobuf::RpcController* controller,
                                            const ::store::ChunkAllocRequest* request,
                                            ::store::ChunkAllocResponse* response,
                                            google::protobuf::Closure* done) {
    // The lambda captures the parameters by reference, as in the handlers below, so it must run
    // before the handler returns.
    faults_.Serve(controller, {"DealChunkAllocRequest"}, response, done,
                  [&](Corruption corruption) {
                      if (!leads())
                          return response->set_r(kNotLeader);
                      const int result = cluster_->AllocateChunks(
                          request->pool_id(), request->chunk_cnt(), response->mutable_chunk_id());
                      // A refused allocation attaches no map, and `r` below reports the allocation
                      // alone, whatever AnswerMap found.
                      if (result == 0) {
                          AnswerMap(request->pool_id(), request->pool_cdmap_ver(), corruption,
                                    response->mutable_cdmap_rsp());
                      }
                      response->set_r(result);
                  });
}

void FakeChunkMaster::DealPoolListRequest(google::protobuf::RpcController* controller,
                                          const ::store::PoolListRequest* /*request*/,
                                          ::store::PoolListResponse* response,
                                          google::protobuf::Closure* done) {
    faults_.Serve(controller, {"DealPoolListRequest"}, response, done, [&](Corruption) {
        if (!leads())
            return response->set_r(kNotLeader);
        cluster_->FillPoolList(response);
        response->set_r(0);
    });
}

void FakeChunkMaster::DealChunkDistributionMapRequest(
    google::protobuf::RpcController* controller,
    const ::store::ChunkDistributionMapRequest* request,
    ::store::ChunkDistributionMapResponse* response, google::protobuf::Closure* done) {
    faults_.Serve(controller, {"DealChunkDistributionMapRequest"}, response, done,
                  [&](Corruption corruption) {
                      if (!leads())
                          return response->set_r(kNotLeader);
                      AnswerMap(request->pool_id(), request->pool_cdmap_ver(), corruption,
                                response);
                  });
}

void FakeChunkMaster::DealPoolCapRequest(google::protobuf::RpcController* controller,
                                         const ::store::PoolCapacityRequest* request,
                                         ::store::PoolCapacityResponse* response,
                                         google::protobuf::Closure* done) {
    faults_.Serve(controller, {"DealPoolCapRequest"}, response, done, [&](Corruption) {
        if (!leads())
            return response->set_r(kNotLeader);
        response->set_r(cluster_->FillCapacities(*request, response));
    });
}

void FakeChunkMaster::DealClusterInfoRequest(google::protobuf::RpcController* controller,
                                             const ::store::ClusterInfoRequest* /*request*/,
                                             ::store::ClusterInfoResponse* response,
                                             google::protobuf::Closure* done) {
    faults_.Serve(controller, {"DealClusterInfoRequest"}, response, done, [&](Corruption) {
        if (!leads())
            return response->set_r(kNotLeader);
        response->set_wwn(cluster_->wwn());
        response->set_r(0);
    });
}

void FakeChunkMaster::DealAskRequest(google::protobuf::RpcController* controller,
                                     const ::store::AskChunkMasterRequest* /*request*/,
                                     ::store::AskChunkMasterResponse* response,
                                     google::protobuf::Closure* done) {
    // There is no early return for a follower here: it answers with `success` false and no map
    // versions, and `r` is not used.
    faults_.Serve(controller, {"DealAskRequest"}, response, done, [&](Corruption) {
        response->set_success(leads());
        if (leads())
            cluster_->FillMapVersions(response);
    });
}

}  // namespace zumet::vorn::testcluster
