// The own-protocol endpoint of the fake chunk servers: chunk I/O messages (type 5) over the
// transport, answered with type-6 replies from the same fake servers, stores and knobs that serve
// DealChunkIORequest over RPC (own_protocol_reply.h says how each message is answered).
//
//     std::vector<OwnProtocolEndpoint::Server> servers = {{"cs0", "198.18.0.2:9400", &cs0}};
//     auto endpoint = OwnProtocolEndpoint::Start(servers, OwnProtocolSettings{}, &error);
//     endpoint->StopServer("cs0");     // its listener and connections close; the store stays
//     endpoint->RestartServer("cs0");  // same address
//
// Start brings up the network layer of this process (network/global_init.h) over the settings'
// transport (kernel TCP, or RDMA over RC or XRC queue pairs) on the data addresses' IPv4
// addresses, with a server domain (service type 2) per channel priority
// (high first, when the settings ask for it, then normal) and kOwnProtocolWorkers transport
// workers, each a thread of its own that polls the high-priority channel first with twice the
// budget; then one StartServer per chunk server. A client reaches worker w of the endpoint by
// sending to remote sub-queue w; the map names the worker of each disk (cluster_state.h). One
// process holds one transport context: an endpoint is the only user of the network layer in its
// process, and at most one endpoint lives at a time.
//
// Replies go back on the worker that received the request, to the request's subqueue byte and
// on the channel priority it came on, with SendMessage; their header is a block of the worker's
// head pool and their payload the store's bytes, both released at the send completion. A reply
// the transport refuses for a passing reason (queue full, no credit, connection initialising) is
// tried again on the worker's next round; other refusals drop it with a log line. Delayed replies
// wait on their worker; StopServer sends nothing more for that server's connections, which the
// transport closes.
//
// RDMA on a machine without a card runs on the software provider (rdma/softverbs): when
// VORN_SOFTVERBS_DIR names a fabric directory, Start (re)writes its device list with one device
// per data address and one for `client_address`, so that a client process given the same
// variable finds its own device there; the directory is made 0700 when missing, and one that
// belongs to another user or is writable by others is refused. Faults reach the endpoint's
// devices through the provider's control socket of this process (softverbs.h: Control).
//
// Idle workers spin for 200 µs after their last work (idle_spin.h), then sleep 50 µs between
// polls, so that an idle cluster process does not hold two cores and a worker that shares a core
// with the other soon leaves it to that one; under traffic they poll without pause.
//
// Threads: Start, StopServer, RestartServer and the destructor on one controlling thread; the
// fake servers must outlive the endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_description.h"
#include "cluster/fake_chunk_server.h"

namespace zumet::vorn::testcluster {

// Faults the calling process's transport region in; its network layer must be started. The
// transport copies every received byte into that region, and the buffer pool in it, which also
// holds the blocks of the process's IOSlices, hands its 4 MiB chunks out next-fit: a chunk goes
// back whenever it empties and the next one is taken, so large requests, replies and copies walk
// the whole region before they reuse a byte. On a virtual machine each first touch costs several
// times the copy into warm memory (a huge page is zeroed); a long-running process has long
// touched all of it. The endpoint does it at start when its settings ask (benchmarks), and so
// does a benchmark's client, so that the first calls are served like the later ones.
void FaultInTransportRegion();

// The transport region of an RDMA process of the loopback cluster, endpoint or client: the RDMA
// transports carve a receive buffer and a meta block for every receive WR they may post (for one
// device in RC mode 3 x 256 x 128 of 17152 bytes, 1.6 GiB) before the data buffers. Its pages
// are committed only as the transport touches them.
inline constexpr uint64_t kOwnProtocolRdmaMemory = 2ull << 30;

// What the endpoint's network layer is started with; a client must use the same checksums.
struct OwnProtocolSettings {
    bool enable_head_crc = true;
    bool enable_data_crc = true;
    std::string data_crc_method = "sample";  // or "full"
    uint32_t io_depth = 256;                 // requests in flight per worker
    uint64_t transport_mem = 128u << 20;     // the transport's region, bytes (TCP)
    // Kernel TCP, or RDMA over RC or XRC (TestCluster takes it from the description).
    DataTransport transport = DataTransport::kTcp;
    // The IPv4 address the clients reach the endpoint from (the sandbox's first address): the
    // client's vorn.conf names it, and a software fabric gets a device for it.
    std::string client_address = "198.18.0.1";
    // A second domain for the high-priority channel (polled first, with twice the budget), as
    // clients open it when their enable_high_priority_channel is set. A client whose domains
    // differ from the endpoint's never gets its connections ready, so it is off by default: the
    // clients of the endpoint's tests and benchmarks have the normal domain only.
    bool high_priority_channel = false;
    // Faults the transport's region in at start (a second or more for the default region on a
    // virtual machine), so that the first requests are served as fast as later ones; for
    // benchmarks.
    bool warm_transport_region = false;
};

class OwnProtocolEndpoint {
  public:
    struct Server {
        std::string name;
        std::string data_address;  // "ip:port"
        FakeChunkServer* server;
    };

    // Null with the reason when the network layer, a worker or a listener cannot start; nothing
    // keeps running then.
    static std::unique_ptr<OwnProtocolEndpoint> Start(const std::vector<Server>& servers,
                                                      const OwnProtocolSettings& settings,
                                                      std::string* error);
    // Stops the listeners and the workers, and the network layer.
    ~OwnProtocolEndpoint();
    OwnProtocolEndpoint(const OwnProtocolEndpoint&) = delete;
    OwnProtocolEndpoint& operator=(const OwnProtocolEndpoint&) = delete;

    // 0, or -1 for an unknown name, a server in the wrong state, or a listener that cannot start.
    int StopServer(const std::string& name);
    int RestartServer(const std::string& name);

    // Connections accepted and not yet closed by either side (a peer that closes or dies, a
    // knob, StopServer), over every server; any thread.
    size_t Connections() const;
    // Requests received on channel priority 0 (normal) or 1 (high) since the start; any thread.
    uint64_t RequestsOnChannel(int channel_priority) const;

    // Records of the .cc: a server's listener (the transport carries it as its connections'
    // context), a transport worker, and a reply on its way.
    struct Listener;
    struct Worker;
    struct ReplySend;

  private:
    OwnProtocolEndpoint() = default;
    Listener* Find(const std::string& name);
    int Listen(Listener* listener);
    void Shutdown();

    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    bool network_started_ = false;
};

}  // namespace zumet::vorn::testcluster
