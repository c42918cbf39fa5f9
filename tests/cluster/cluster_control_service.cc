/*
 * Serves the control calls of a test in another process by forwarding them to one TestCluster.
 * SetKnob and Received look up the named chunk server and work on its FaultKnobs without taking
 * the service's mutex; stops and restarts go to the cluster under endpoints_mutex_. Filters cross
 * the wire through FromWire and ToWire. Every call fills its response first and runs `done` last,
 * since the request and response may be gone once `done` has run.
 */
#include "cluster/cluster_control_service.h"

#include <chrono>

namespace zumet::vorn::testcluster {
namespace {

// Upper bound of the range check in Apply. It has to name the highest enumerator: one added above
// it would be refused until this line follows.
constexpr int kLastCorruption = static_cast<int>(Corruption::kHeaderPart81);

// Applies one knob; false for a kind or corruption this build does not know.
bool Apply(const ::clustercontrol::KnobRequest& request, FaultKnobs* knobs) {
    // Converted once for all kinds; CLEAR ignores it and removes the knobs whatever the filter
    // says.
    const CallFilter filter = FromWire(request.filter());
    switch (request.kind()) {
        case ::clustercontrol::CLEAR:
            knobs->Clear();
            return true;
        case ::clustercontrol::FAIL_NEXT:
            knobs->FailNext(request.calls(), request.result_code(), filter);
            return true;
        case ::clustercontrol::SET_DELAY:
            knobs->SetDelay(std::chrono::milliseconds(request.delay_ms()), filter);
            return true;
        case ::clustercontrol::DROP_NEXT:
            knobs->DropNext(request.calls(), filter);
            return true;
        case ::clustercontrol::DROP_AFTER_SERVING_NEXT:
            knobs->DropAfterServingNext(request.calls(), filter);
            return true;
        case ::clustercontrol::CLOSE_CONNECTION_ON_NEXT:
            knobs->CloseConnectionOnNext(request.calls(), filter);
            return true;
        case ::clustercontrol::CORRUPT_NEXT:
            // The wire carries a plain number, so the range is checked before the cast; a value
            // outside it leaves the knobs unchanged and SetKnob answers -1.
            if (request.corruption() < 0 || request.corruption() > kLastCorruption)
                return false;
            knobs->CorruptNext(request.calls(), static_cast<Corruption>(request.corruption()),
                               filter);
            return true;
        default:
            return false;
    }
}

}  // namespace

CallFilter FromWire(const ::clustercontrol::CallFilter& filter) {
    CallFilter out;
    out.method = filter.method();
    out.io_type = filter.io_type();
    // Wire values are 1 for RPC and 2 for the own protocol; every other number, 0 included, means
    // any road. ToWire writes 0 for that, so a 7 read here would go back out as 0.
    out.road = filter.road() == 1 ? Road::kRpc : filter.road() == 2 ? Road::kOwn : Road::kAny;
    return out;
}

void ToWire(const CallFilter& filter, ::clustercontrol::CallFilter* out) {
    out->set_method(filter.method);
    out->set_io_type(filter.io_type);
    out->set_road(filter.road == Road::kRpc ? 1 : filter.road == Road::kOwn ? 2 : 0);
}

void ClusterControlService::SetKnob(google::protobuf::RpcController*,
                                    const ::clustercontrol::KnobRequest* request,
                                    ::clustercontrol::ControlResponse* response,
                                    google::protobuf::Closure* done) {
    FakeChunkServer* server = cluster_->chunk_server(request->server());
    // The null test comes first, so Apply and the server's knobs are reached only for a server
    // that exists. An unknown server and a refused knob both give -1.
    response->set_r(server != nullptr && Apply(*request, &server->faults().knobs()) ? 0 : -1);
    done->Run();
}

void ClusterControlService::Received(google::protobuf::RpcController*,
                                     const ::clustercontrol::CounterRequest* request,
                                     ::clustercontrol::ControlResponse* response,
                                     google::protobuf::Closure* done) {
    FakeChunkServer* server = cluster_->chunk_server(request->server());
    if (server == nullptr) {
        response->set_r(-1);
    } else {
        FaultKnobs& knobs = server->faults().knobs();
        // The count is taken before the reset, so the reply still carries it. The filter narrows
        // only the count: ResetCounters is called without one.
        response->set_count(knobs.Received(FromWire(request->filter())));
        if (request->reset())
            knobs.ResetCounters();
        response->set_r(0);
    }
    done->Run();
}

void ClusterControlService::StopChunkServer(google::protobuf::RpcController*,
                                            const ::clustercontrol::ServerRequest* request,
                                            ::clustercontrol::ControlResponse* response,
                                            google::protobuf::Closure* done) {
    {
        // The inner block releases the mutex before `done` runs, so finishing the reply does not
        // hold up another stop or restart.
        std::lock_guard lock(endpoints_mutex_);
        response->set_r(cluster_->StopChunkServer(request->server()));
    }
    done->Run();
}

void ClusterControlService::RestartChunkServer(google::protobuf::RpcController*,
                                               const ::clustercontrol::ServerRequest* request,
                                               ::clustercontrol::ControlResponse* response,
                                               google::protobuf::Closure* done) {
    {
        // Same mutex as in StopChunkServer: a restart waits for a stop in progress to return, and
        // the other way round.
        std::lock_guard lock(endpoints_mutex_);
        response->set_r(cluster_->RestartChunkServer(request->server()));
    }
    done->Run();
}

void ClusterControlService::OwnProtocol(google::protobuf::RpcController*,
                                        const ::clustercontrol::OwnProtocolRequest*,
                                        ::clustercontrol::OwnProtocolResponse* response,
                                        google::protobuf::Closure* done) {
    response->set_connections(cluster_->own_protocol_connections());
    // Channel 0 is the normal one and channel 1 the high-priority one.
    response->set_normal_channel_requests(cluster_->own_protocol_requests_on_channel(0));
    response->set_high_channel_requests(cluster_->own_protocol_requests_on_channel(1));
    response->set_r(0);
    done->Run();
}

}  // namespace zumet::vorn::testcluster
