// A test program as a client of the own-protocol endpoint: vorn_testcluster in a process of its
// own (one process holds one transport context) and this process's network layer set up the way
// the vorn.conf that the cluster wrote describes, with one I/O thread.
//
//     OwnProtocolClientProcess process;
//     std::string error;
//     if (!process.Start(description, options, &error)) ...   // options: RemoteTestCluster's
//     process.cluster()->knobs("cs0").DropNext(1);
//     ... ProtocolClient(kOwnProtocolClientWorker), Open(data address, {.., transport_type()})
//     process.Stop();   // or the destructor
//
// Start needs the sandbox's veth pair (VethPresent): the client's network runs on 198.18.0.1,
// the endpoint on 198.18.0.2.
//
// Threads: Start, Stop and the destructor on the thread that is to be the I/O thread (worker
// kOwnProtocolClientWorker); it polls the transport itself. Nothing here is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cluster/remote_test_cluster.h"
#include "store/common/chunk_io_message.h"

namespace zumet::vorn::testcluster {

// The transport worker of the test program's one I/O thread.
inline constexpr uint16_t kOwnProtocolClientWorker = 0;

// True when both ends of the sandbox's veth pair (198.18.0.1 and 198.18.0.2) are local.
bool VethPresent();

class OwnProtocolClientProcess {
  public:
    OwnProtocolClientProcess() = default;
    ~OwnProtocolClientProcess() { Stop(); }
    OwnProtocolClientProcess(const OwnProtocolClientProcess&) = delete;
    OwnProtocolClientProcess& operator=(const OwnProtocolClientProcess&) = delete;

    // Writes `description` into options.description_file, starts the cluster process and then
    // this process's network layer (GlobalInit with the data address, network type, checksums,
    // connection time-out, I/O depth and TCP memory of options.conf_dir/vorn.conf; the calling
    // thread as client worker kOwnProtocolClientWorker). False with the reason when a step fails;
    // what started is stopped by Stop.
    bool Start(const std::string& description, const RemoteTestCluster::Options& options,
               std::string* error);
    // Clears the dispatchers, the thread's and the process's network, then stops the cluster.
    void Stop();

    RemoteTestCluster* cluster() const { return cluster_.get(); }
    bool network_started() const { return network_started_; }
    // cc_channel_transport_type of the cluster's vorn.conf: what a ProtocolClient opens with.
    const std::string& transport_type() const { return transport_type_; }

  private:
    std::unique_ptr<RemoteTestCluster> cluster_;
    bool network_started_ = false;
    std::string transport_type_;
};

// Chunk I/O request bodies as the chunk client fills them: a read, and an append that ends the
// chunk at offset + length (`ec_or_append` 1). No shard index, shard version 1.
network::ChunkIORequestBody ReadBody(uint64_t chunk, uint32_t vdisk, uint32_t offset,
                                     uint32_t length, uint32_t meta_length = 0);
network::ChunkIORequestBody AppendBody(uint64_t chunk, uint32_t vdisk, uint32_t offset,
                                       uint32_t length, uint32_t meta_length = 0);

}  // namespace zumet::vorn::testcluster
