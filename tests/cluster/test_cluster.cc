/*
 * Runs a whole fake cluster inside the test process: Start builds the shared state, then brings up
 * masters, chunk servers, the optional own-protocol endpoint, fs masters and mds servers in that
 * order. Each endpoint pairs a service object with the rpc server in front of it, and the address
 * it really serves on is written back into the shared state or namespace. Stopping takes down only
 * the server, so the service and what it stores survive until a restart on the same address. Calls
 * that stop or restart return 0 for success and -1 for an unknown target, a wrong current state or
 * a failed start.
 */
#include "cluster/test_cluster.h"

#include <fstream>
#include <random>
#include <utility>

#include "cluster/merix_seed.h"

namespace zumet::vorn::testcluster {
namespace {

// Port 0 is served on a random port below the kernel's range of ephemeral ports: a port from
// that range could be taken by an outgoing connection while its server is stopped, and the
// restart would then fail.
constexpr int kLowestChosenPort = 10000;
constexpr int kPortAttempts = 64;

int FirstEphemeralPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 32768;
    range >> first;
    // Keeps more than kPortAttempts ports between kLowestChosenPort and the result. A range
    // starting at 1024 is not above 10064, so 32768 is used; otherwise the caller's distribution
    // would have its upper bound below its lower. An unreadable file ends at 32768 too.
    return first > kLowestChosenPort + kPortAttempts ? first : 32768;
}

bool IsAnyPort(const std::string& address) {
    // The colon is part of the match, so "host:0" asks for a chosen port while "host:8000" does
    // not.
    return address.ends_with(":0");
}

}  // namespace

// Needs endpoint->service to be set already. On success endpoint->address holds the address in
// use, which Restart reads later; on failure *error is set and -1 returned.
template <class Service>
int TestCluster::Listen(Endpoint<Service>* endpoint, const std::string& address,
                        std::string* error) {
    endpoint->server = std::make_unique<rpc::Server>();
    // The endpoint keeps ownership of the service, so the server's end does not delete it.
    if (endpoint->server->AddService(endpoint->service.get(), rpc::SERVER_DOESNT_OWN_SERVICE) !=
        0) {
        *error = "cannot add a service for " + address;
        return -1;
    }
    bool started = false;
    if (!IsAnyPort(address)) {
        endpoint->address = address;
        started = endpoint->server->Start(address.c_str()) == 0;
    } else {
        thread_local std::mt19937 random(std::random_device{}());
        // Both bounds are inclusive, hence the -1 that keeps the first ephemeral port out.
        std::uniform_int_distribution<int> ports(kLowestChosenPort, FirstEphemeralPort() - 1);
        // Cuts only the final "0" and keeps the colon: "host:0" becomes "host:", then for example
        // "host:12345".
        const std::string host = address.substr(0, address.size() - 1);
        // A port that is already taken makes Start fail, and the next round draws another for the
        // same server object.
        for (int attempt = 0; attempt < kPortAttempts && !started; ++attempt) {
            endpoint->address = host + std::to_string(ports(random));
            started = endpoint->server->Start(endpoint->address.c_str()) == 0;
        }
    }
    if (!started) {
        *error = "cannot serve on " + address;
        return -1;
    }
    return 0;
}

template <class Service>
int TestCluster::Stop(Endpoint<Service>* endpoint) {
    if (!endpoint->server->IsRunning())
        return -1;
    // Deferring ends before the server is stopped and joined; Restart resumes it before serving
    // again.
    endpoint->service->faults().StopDeferring();
    endpoint->server->Stop();
    endpoint->server->Join();
    return 0;
}

template <class Service>
int TestCluster::Restart(Endpoint<Service>* endpoint) {
    if (endpoint->server->IsRunning())
        return -1;
    endpoint->service->faults().ResumeDeferring();
    // Uses the stored address, not the description's, so a port chosen at random stays the same
    // and addresses already handed out still hold.
    return endpoint->server->Start(endpoint->address.c_str()) == 0 ? 0 : -1;
}

// Any failure returns nullptr with *error set by the step that failed; dropping the half-built
// cluster runs the destructor, which stops the servers already started.
std::unique_ptr<TestCluster> TestCluster::Start(const ClusterDescription& description,
                                                std::string* error,
                                                const OwnProtocolSettings& own_protocol) {
    std::unique_ptr<TestCluster> cluster(new TestCluster);
    cluster->state_ = std::make_unique<ClusterState>(description);
    ClusterState& state = *cluster->state_;
    // Reserve first: endpoints must not move once their servers run.
    cluster->masters_.reserve(description.masters.size());
    cluster->servers_.reserve(description.servers.size());
    for (size_t index = 0; index < description.masters.size(); ++index) {
        auto& endpoint = cluster->masters_.emplace_back();
        endpoint.service = std::make_unique<FakeChunkMaster>(&state, index);
        if (Listen(&endpoint, description.masters[index], error) != 0)
            return nullptr;
        // Recorded after Listen, because with port 0 the description does not know the final
        // address.
        state.SetMasterAddress(index, endpoint.address);
    }
    for (const ChunkServerSpec& spec : description.servers) {
        auto& endpoint = cluster->servers_.emplace_back();
        endpoint.service =
            std::make_unique<FakeChunkServer>(spec.name, &state, description.chunk_server_memory);
        if (Listen(&endpoint, spec.address, error) != 0)
            return nullptr;
        state.SetServerAddress(spec.name, endpoint.address);
    }
    std::vector<OwnProtocolEndpoint::Server> own_servers;
    // servers_ was filled in the order of description.servers, so one index serves both. Only
    // servers with a data address join, and the endpoint gets plain pointers to services the
    // cluster owns.
    for (size_t index = 0; index < description.servers.size(); ++index) {
        const ChunkServerSpec& spec = description.servers[index];
        if (!spec.data_address.empty()) {
            own_servers.push_back(
                {spec.name, spec.data_address, cluster->servers_[index].service.get()});
        }
    }
    cluster->own_settings_ = own_protocol;
    // The description decides the transport, replacing whatever the caller's settings held.
    cluster->own_settings_.transport = description.OwnProtocolTransport();
    if (!own_servers.empty()) {
        cluster->own_endpoint_ =
            OwnProtocolEndpoint::Start(own_servers, cluster->own_settings_, error);
        if (cluster->own_endpoint_ == nullptr)
            return nullptr;
    }
    cluster->merix_ = std::make_unique<MerixNamespace>(description.merix);
    MerixNamespace& merix = *cluster->merix_;
    // Gives nullptr for a disk the description lacks or whose server is unknown. It captures
    // locals by reference, so it must not outlive Start.
    const auto store_of = [&cluster, &description](uint32_t vdisk_id) -> ChunkStore* {
        const auto disk = description.disks.find(vdisk_id);
        Endpoint<FakeChunkServer>* server =
            disk == description.disks.end() ? nullptr : cluster->FindServer(disk->second.server);
        return server == nullptr ? nullptr : &server->service->store();
    };
    // Seeding needs the chunk servers' stores, so it follows their creation, and it precedes the
    // fs masters and mds servers so that their first request finds the namespace filled.
    if (std::string problem = SeedMerix(description, &state, store_of, &merix); !problem.empty()) {
        *error = problem;
        return nullptr;
    }
    cluster->fs_masters_.reserve(description.merix.fs_masters.size());
    cluster->mds_.reserve(description.merix.mds.size());
    for (size_t index = 0; index < description.merix.fs_masters.size(); ++index) {
        auto& endpoint = cluster->fs_masters_.emplace_back();
        endpoint.service = std::make_unique<FakeFsMaster>(&merix);
        if (Listen(&endpoint, description.merix.fs_masters[index], error) != 0)
            return nullptr;
        merix.SetFsMasterAddress(index, endpoint.address);
    }
    for (const MdsSpec& spec : description.merix.mds) {
        auto& endpoint = cluster->mds_.emplace_back();
        endpoint.service = std::make_unique<FakeMds>(spec.mds_id, &merix);
        if (Listen(&endpoint, spec.address, error) != 0)
            return nullptr;
        merix.SetMdsAddress(spec.mds_id, endpoint.address);
    }
    return cluster;
}

TestCluster::~TestCluster() {
    // Goes first, since it was given plain pointers to the chunk servers' services.
    own_endpoint_.reset();
    for (auto& endpoint : masters_) {
        // The result of Stop is ignored: a server that a test already stopped, or that never
        // started, just answers -1.
        if (endpoint.server != nullptr)
            Stop(&endpoint);
    }
    for (auto& endpoint : servers_) {
        if (endpoint.server != nullptr)
            Stop(&endpoint);
    }
    for (auto& endpoint : fs_masters_) {
        if (endpoint.server != nullptr)
            Stop(&endpoint);
    }
    for (auto& endpoint : mds_) {
        if (endpoint.server != nullptr)
            Stop(&endpoint);
    }
}

// The cluster keeps ownership. The service is also reachable while its server is stopped.
FakeChunkServer* TestCluster::chunk_server(const std::string& name) {
    Endpoint<FakeChunkServer>* endpoint = FindServer(name);
    return endpoint == nullptr ? nullptr : endpoint->service.get();
}

size_t TestCluster::own_protocol_connections() const {
    return own_endpoint_ == nullptr ? 0 : own_endpoint_->Connections();
}

uint64_t TestCluster::own_protocol_requests_on_channel(int channel_priority) const {
    return own_endpoint_ == nullptr ? 0 : own_endpoint_->RequestsOnChannel(channel_priority);
}

// The first match wins if a name occurs twice.
TestCluster::Endpoint<FakeChunkServer>* TestCluster::FindServer(const std::string& name) {
    for (auto& endpoint : servers_) {
        if (endpoint.service->name() == name)
            return &endpoint;
    }
    return nullptr;
}

FakeMds* TestCluster::mds(uint32_t mds_id) {
    Endpoint<FakeMds>* endpoint = FindMds(mds_id);
    return endpoint == nullptr ? nullptr : endpoint->service.get();
}

TestCluster::Endpoint<FakeMds>* TestCluster::FindMds(uint32_t mds_id) {
    for (auto& endpoint : mds_) {
        if (endpoint.service->mds_id() == mds_id)
            return &endpoint;
    }
    return nullptr;
}

int TestCluster::StopMaster(size_t index) {
    // The index is the master's position in the description.
    return index < masters_.size() ? Stop(&masters_[index]) : -1;
}

int TestCluster::RestartMaster(size_t index) {
    return index < masters_.size() ? Restart(&masters_[index]) : -1;
}

int TestCluster::StopChunkServer(const std::string& name) {
    Endpoint<FakeChunkServer>* endpoint = FindServer(name);
    if (endpoint == nullptr || Stop(endpoint) != 0)
        return -1;
    // HasDataAddress is true only when own_endpoint_ exists, which guards the dereference. The rpc
    // server is already down here, so -1 can also mean that only this second half failed.
    if (HasDataAddress(name) && own_endpoint_->StopServer(name) != 0)
        return -1;
    return 0;
}

int TestCluster::RestartChunkServer(const std::string& name) {
    Endpoint<FakeChunkServer>* endpoint = FindServer(name);
    if (endpoint == nullptr || Restart(endpoint) != 0)
        return -1;
    // Same order as stopping: the rpc server first, then the own-protocol side.
    if (HasDataAddress(name) && own_endpoint_->RestartServer(name) != 0)
        return -1;
    return 0;
}

bool TestCluster::HasDataAddress(const std::string& name) const {
    if (own_endpoint_ == nullptr)
        return false;
    for (const ChunkServerSpec& spec : state_->Servers()) {
        if (spec.name == name)
            return !spec.data_address.empty();
    }
    return false;
}

int TestCluster::StopFsMaster(size_t index) {
    return index < fs_masters_.size() ? Stop(&fs_masters_[index]) : -1;
}

int TestCluster::RestartFsMaster(size_t index) {
    return index < fs_masters_.size() ? Restart(&fs_masters_[index]) : -1;
}

int TestCluster::StopMds(uint32_t mds_id) {
    // Found by id, unlike the masters, so the order in the description does not matter.
    Endpoint<FakeMds>* endpoint = FindMds(mds_id);
    return endpoint == nullptr ? -1 : Stop(endpoint);
}

int TestCluster::RestartMds(uint32_t mds_id) {
    Endpoint<FakeMds>* endpoint = FindMds(mds_id);
    return endpoint == nullptr ? -1 : Restart(endpoint);
}

}  // namespace zumet::vorn::testcluster
