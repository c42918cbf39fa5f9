// How every call of a fake service ends under its fault knobs: counted, then served, failed with
// a code, answered later, never answered, or cut off by closing its connection.
//
//     void FakeX::DealY(RpcController* controller, const Req* request, Resp* response,
//                       Closure* done) {
//         faults_.Serve(controller, {"DealY"}, response, done,
//                       [&](Corruption corruption) { ...fill response...; });
//     }
//
// `serve` runs on the calling RPC worker, before Serve returns, and only for calls that are to
// be served; the corruption it is given is the one the call's knob asks for (kNone mostly), and
// applying it is the service's job, since only the service knows its replies.
//
// Thread-safe, like FaultKnobs and DeferredReplies.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <functional>

#include "cluster/deferred_replies.h"
#include "cluster/fault_knobs.h"

namespace zumet::vorn::testcluster {

class ServiceFaults {
  public:
    FaultKnobs& knobs() { return knobs_; }
    const FaultKnobs& knobs() const { return knobs_; }

    void Serve(google::protobuf::RpcController* controller, const CallKey& key,
               google::protobuf::Message* response, google::protobuf::Closure* done,
               const std::function<void(Corruption)>& serve);

    // Sends the delayed replies now, closes the connections of the dropped calls, and from then
    // on answers at once; the owner calls it before its server joins, which waits for every
    // call. ResumeDeferring lets the knobs delay and drop again (after a restart).
    void StopDeferring() { deferred_.Close(); }
    void ResumeDeferring() { deferred_.Open(); }
    // Dropped calls not released yet.
    size_t held_replies() const { return deferred_.held(); }

  private:
    FaultKnobs knobs_;
    DeferredReplies deferred_;
};

// Puts a failure into a response: its int32 field `r`; for a response whose `r` lies in a result
// part (a metadata server's `response` or `metainfo`), that part's `r`; for a response without
// one (the leader question), `success` = false.
void SetFailure(google::protobuf::Message* response, int result_code);

}  // namespace zumet::vorn::testcluster
