// The control service of vorn_testcluster --control=ADDR (cluster_control.proto): a test in
// another process drives one TestCluster's chunk servers through it.
//
//   SetKnob             one FaultKnobs call on the named server (CLEAR removes its knobs)
//   Received            the server's call counter for the filter, then a reset if asked
//   StopChunkServer     TestCluster::StopChunkServer: RPC and own-protocol endpoints
//   RestartChunkServer  TestCluster::RestartChunkServer
//   OwnProtocol         the own-protocol endpoint's open connections and requests by channel
// `r` is 0, or -1 for an unknown server, knob kind or corruption, or a stop or restart that
// TestCluster refuses. It is a test tool: it binds the address it is given, and nothing else.
//
// Threads: calls run on the RPC workers; stops and restarts are serialised by one mutex, since
// TestCluster takes them from one controlling thread at a time.
#pragma once

#include <mutex>

#include "cluster/cluster_control.pb.h"
#include "cluster/test_cluster.h"

namespace zumet::vorn::testcluster {

class ClusterControlService final : public ::clustercontrol::ClusterControl {
  public:
    // `cluster` must outlive the service.
    explicit ClusterControlService(TestCluster* cluster) : cluster_(cluster) {}

    void SetKnob(google::protobuf::RpcController* controller,
                 const ::clustercontrol::KnobRequest* request,
                 ::clustercontrol::ControlResponse* response,
                 google::protobuf::Closure* done) override;
    void Received(google::protobuf::RpcController* controller,
                  const ::clustercontrol::CounterRequest* request,
                  ::clustercontrol::ControlResponse* response,
                  google::protobuf::Closure* done) override;
    void StopChunkServer(google::protobuf::RpcController* controller,
                         const ::clustercontrol::ServerRequest* request,
                         ::clustercontrol::ControlResponse* response,
                         google::protobuf::Closure* done) override;
    void RestartChunkServer(google::protobuf::RpcController* controller,
                            const ::clustercontrol::ServerRequest* request,
                            ::clustercontrol::ControlResponse* response,
                            google::protobuf::Closure* done) override;
    void OwnProtocol(google::protobuf::RpcController* controller,
                     const ::clustercontrol::OwnProtocolRequest* request,
                     ::clustercontrol::OwnProtocolResponse* response,
                     google::protobuf::Closure* done) override;

  private:
    TestCluster* const cluster_;
    std::mutex endpoints_mutex_;
};

// The wire filter as a CallFilter, and back.
CallFilter FromWire(const ::clustercontrol::CallFilter& filter);
void ToWire(const CallFilter& filter, ::clustercontrol::CallFilter* out);

}  // namespace zumet::vorn::testcluster
