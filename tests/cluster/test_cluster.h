// A running loopback test cluster: one rpc::Server per chunk master, chunk server, file-system
// master and metadata server (MDS) of a description, all in this process, on the addresses the
// description gives. Port 0 stands for a free port below the kernel's ephemeral range (so that no
// outgoing connection can take it while its server is stopped); the port taken is recorded in the
// cluster state, so that maps and master lists name it.
//
//     std::string error;
//     auto cluster = testcluster::TestCluster::Start(description, &error);
//     rpc::Channel channel;
//     channel.Init(cluster->master_addresses()[0].c_str(), nullptr);
//     cluster->chunk_server("cs0")->faults().knobs().FailNext(1, 12104);
//     cluster->StopChunkServer("cs0");   // its shards stay in memory
//     cluster->RestartChunkServer("cs0");  // same address
//     cluster->mds(2)->faults().knobs().FailNext(1, 12657);
//     cluster->merix().MoveNameShard(2, "Merix/g", 1);
//
// A chunk server with a data address in the description is also served over the own protocol
// (own_protocol_endpoint.h), by one endpoint for the whole cluster with the settings given to
// Start; stopping and restarting such a server does both of its endpoints.
//
// Stopping an endpoint sends its delayed replies, closes the connections of its dropped calls
// (and answers at once from then on), refuses new calls and waits for the calls being served.
// Its service and state stay: a restart serves the same shards on the same address.
//
// Threads: Start, the Stop/Restart calls and the destructor belong to one controlling thread;
// the services and the state may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_description.h"
#include "cluster/cluster_state.h"
#include "cluster/fake_chunk_master.h"
#include "cluster/fake_chunk_server.h"
#include "cluster/fake_fs_master.h"
#include "cluster/fake_mds.h"
#include "cluster/merix_namespace.h"
#include "cluster/own_protocol_endpoint.h"
#include "rpc/server.h"

namespace zumet::vorn::testcluster {

class TestCluster {
  public:
    // Null, with the reason, when an endpoint cannot be started; nothing keeps running then.
    static std::unique_ptr<TestCluster> Start(const ClusterDescription& description,
                                              std::string* error,
                                              const OwnProtocolSettings& own_protocol = {});
    ~TestCluster();
    TestCluster(const TestCluster&) = delete;
    TestCluster& operator=(const TestCluster&) = delete;

    ClusterState& state() { return *state_; }
    size_t master_count() const { return masters_.size(); }
    FakeChunkMaster& master(size_t index) { return *masters_.at(index).service; }
    // Null for an unknown name.
    FakeChunkServer* chunk_server(const std::string& name);
    std::vector<std::string> master_addresses() const { return state_->MasterAddresses(); }
    std::string chunk_server_address(const std::string& name) const {
        return state_->ServerAddress(name);
    }
    // Whether chunk servers are served over the own protocol too, and with which settings.
    bool serves_own_protocol() const { return own_endpoint_ != nullptr; }
    const OwnProtocolSettings& own_protocol_settings() const { return own_settings_; }
    // The own-protocol endpoint's open connections and requests by channel priority (0 normal,
    // 1 high); 0 without one.
    size_t own_protocol_connections() const;
    uint64_t own_protocol_requests_on_channel(int channel_priority) const;

    // The file-system side; without one in the description it has no endpoints.
    MerixNamespace& merix() { return *merix_; }
    FakeFsMaster& fs_master(size_t index) { return *fs_masters_.at(index).service; }
    // Null for an unknown id.
    FakeMds* mds(uint32_t mds_id);
    std::vector<std::string> fs_master_addresses() const { return merix_->FsMasterAddresses(); }

    // 0, or -1 for an unknown endpoint, one in the wrong state, or a port that cannot be bound.
    int StopMaster(size_t index);
    int RestartMaster(size_t index);
    int StopChunkServer(const std::string& name);
    int RestartChunkServer(const std::string& name);
    int StopFsMaster(size_t index);
    int RestartFsMaster(size_t index);
    int StopMds(uint32_t mds_id);
    int RestartMds(uint32_t mds_id);

  private:
    template <class Service>
    struct Endpoint {
        std::unique_ptr<Service> service;
        std::unique_ptr<rpc::Server> server;
        std::string address;  // as bound
    };

    TestCluster() = default;
    template <class Service>
    static int Listen(Endpoint<Service>* endpoint, const std::string& address, std::string* error);
    template <class Service>
    static int Stop(Endpoint<Service>* endpoint);
    template <class Service>
    static int Restart(Endpoint<Service>* endpoint);
    Endpoint<FakeChunkServer>* FindServer(const std::string& name);
    bool HasDataAddress(const std::string& name) const;
    Endpoint<FakeMds>* FindMds(uint32_t mds_id);

    std::unique_ptr<ClusterState> state_;
    std::vector<Endpoint<FakeChunkMaster>> masters_;
    std::vector<Endpoint<FakeChunkServer>> servers_;
    std::unique_ptr<MerixNamespace> merix_;
    std::vector<Endpoint<FakeFsMaster>> fs_masters_;
    std::vector<Endpoint<FakeMds>> mds_;
    OwnProtocolSettings own_settings_;
    // Destroyed before the chunk servers it answers for.
    std::unique_ptr<OwnProtocolEndpoint> own_endpoint_;
};

}  // namespace zumet::vorn::testcluster
