// A loopback test cluster in a process of its own: vorn_testcluster started by the test, in the
// test's network namespace, and driven through its control service (cluster_control.proto).
// Tests that bring up the network layer themselves need it: one process holds one transport
// context, so the own-protocol endpoint of the cluster cannot share the test's process.
//
//     RemoteTestCluster::Options options;
//     options.program = VORN_TESTCLUSTER_PROGRAM;
//     options.description_file = path;   // chunk servers with data=198.18.0.2:94xx
//     options.conf_dir = "/tmp/x";       // vorn.conf and vorn_log.conf land here
//     auto cluster = RemoteTestCluster::Start(options, &error);
//     cluster->knobs("cs0").CorruptNext(1, Corruption::kBadDataCrc, {..., Road::kOwn});
//     cluster->StopChunkServer("cs0");
//     cluster->Kill();  // the process dies at once, as a crashed cluster would
//
// Start returns once the program printed its ready line; null with the reason when it exits
// first, or prints nothing for options.ready_timeout. The destructor stops it with SIGTERM (then
// SIGKILL after 10 s) and reaps it.
//
// Knobs mirror FaultKnobs (fault_knobs.h) for one chunk server, each answering 0, or -1 when the
// call fails or the cluster refuses it (unknown server, a process that is gone).
//
// Threads: one controlling thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_control.pb.h"
#include "cluster/fault_knobs.h"
#include "rpc/channel.h"

namespace zumet::vorn::testcluster {

class RemoteTestCluster {
  public:
    struct Options {
        std::string program;           // the vorn_testcluster executable
        std::string description_file;  // --description
        std::string conf_dir;          // --conf_dir
        std::string control_address = "127.0.0.1:9290";
        std::vector<std::string> extra_args;
        std::chrono::milliseconds ready_timeout{30000};
    };

    class Knobs {
      public:
        int FailNext(int calls, int result_code, const CallFilter& filter = {});
        int SetDelay(std::chrono::milliseconds delay, const CallFilter& filter = {});
        int DropNext(int calls, const CallFilter& filter = {});
        int DropAfterServingNext(int calls, const CallFilter& filter = {});
        int CloseConnectionOnNext(int calls, const CallFilter& filter = {});
        int CorruptNext(int calls, Corruption corruption, const CallFilter& filter = {});
        int Clear();
        // Calls that matched; 0 when the call fails.
        uint64_t Received(const CallFilter& filter = {});
        int ResetCounters();

      private:
        friend class RemoteTestCluster;
        Knobs(RemoteTestCluster* cluster, std::string server)
            : cluster_(cluster), server_(std::move(server)) {}
        int Set(::clustercontrol::KnobKind kind, int calls, const CallFilter& filter,
                int result_code = 0, int64_t delay_ms = 0, int corruption = 0);

        RemoteTestCluster* cluster_;
        std::string server_;
    };

    static std::unique_ptr<RemoteTestCluster> Start(const Options& options, std::string* error);
    ~RemoteTestCluster();
    RemoteTestCluster(const RemoteTestCluster&) = delete;
    RemoteTestCluster& operator=(const RemoteTestCluster&) = delete;

    // The own-protocol endpoint's figures (cluster_control.proto: OwnProtocolResponse).
    struct OwnProtocolCounts {
        uint64_t connections = 0;
        uint64_t normal_channel_requests = 0;
        uint64_t high_channel_requests = 0;
    };

    Knobs knobs(const std::string& server) { return Knobs(this, server); }
    int StopChunkServer(const std::string& server);
    int RestartChunkServer(const std::string& server);
    // 0 with the figures, or -1 when the call fails.
    int OwnProtocol(OwnProtocolCounts* counts);
    // SIGKILL and reap; the process is gone when it returns.
    void Kill();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& ready_line() const { return ready_line_; }

  private:
    RemoteTestCluster() = default;
    // One synchronous call of the control service: its `r`, or -1 when the call fails.
    template <class Request, class Response = ::clustercontrol::ControlResponse>
    int Call(void (::clustercontrol::ClusterControl_Stub::*method)(google::protobuf::RpcController*,
                                                                   const Request*, Response*,
                                                                   google::protobuf::Closure*),
             const Request& request, Response* response = nullptr);

    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string ready_line_;
    rpc::Channel control_;
    std::unique_ptr<::clustercontrol::ClusterControl_Stub> stub_;
};

}  // namespace zumet::vorn::testcluster
