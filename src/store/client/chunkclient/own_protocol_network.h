// OwnProtocolNetwork: what the chunk client needs of the network layer when chunk I/O takes the
// own protocol (ChunkClientOptions::use_brpc clear): process start-up with the network options,
// the per-thread start-up, the thread's sub-queue, completion polling, and the registration of
// the chunk client's reply dispatcher.
//
// The process's instance (Get) is the network layer itself (network/global_init.h,
// network/thread_init.h, the dispatcher queue and network::ProtocolClient); tests install
// recording ones.
//
// Threads: Set only while no chunk client exists; the instance's members follow the network
// layer's own rules (GlobalInit once per process, the rest per polling thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace zumet::vorn::network {
class Client;
}  // namespace zumet::vorn::network

namespace zumet::vorn::store::cc {

// One buffer domain of the network layer.
struct NetDomainOption {
    uint32_t service_type = 0;
    uint8_t priority = 0;
    uint8_t flow_control = 0;
    uint32_t io_depth = 0;

    bool operator==(const NetDomainOption&) const = default;
};

// The process's network options, field for field what the network layer's start-up takes.
struct NetStartOptions {
    std::string data_network_addr;
    std::string data_network_type;
    std::string rdma_transport_mode;
    uint32_t worker_num = 0;
    bool enable_head_crc = false;
    bool enable_data_crc = false;
    std::string data_crc_method;
    uint32_t max_mr_num = 0;
    uint32_t max_send_sge = 0;
    uint32_t max_rndv_sge = 0;
    uint32_t conn_timeout_s = 0;
    std::vector<NetDomainOption> domains;
    bool enable_high_priority_channel = false;
    bool enable_tcp_cross_comm = false;
    uint64_t rc_mem = 0;  // bytes of registered memory per transport
    uint64_t xrc_mem = 0;
    uint64_t tcp_mem = 0;
    std::string cpu_list;        // the ovat TCP transport's core list
    uint8_t dpdk_init_flag = 0;  // non-zero: the ovat TCP transport starts DPDK's environment
};

class OwnProtocolNetwork {
  public:
    virtual ~OwnProtocolNetwork() = default;

    // Starts the transport and the memory pools once per process.
    virtual common::Error GlobalInit(const NetStartOptions& options) = 0;
    // Makes the calling thread a transport worker of `sub_queue` for the service types.
    virtual common::Error ThreadLocalInit(uint16_t sub_queue,
                                          const std::vector<uint8_t>& service_types) = 0;
    // The calling thread leaves the network layer (its transport worker stops, its pools and
    // timers go); called by a thread that joined once it stops polling for good. Nothing but a
    // log line on a thread that never joined.
    virtual void ThreadLocalClear() = 0;
    // The calling thread's sub-queue: a process-wide counter's value at the thread's first call.
    virtual uint32_t GetTlsSubQueueId() = 0;
    // Polls up to `max_completions` completions of the sub-queue and channel priority; replies
    // are dispatched inside the call, on the calling thread.
    virtual void PollCompletion(uint16_t sub_queue, int service_type, int channel_priority,
                                int max_completions) = 0;
    // Stops what GlobalInit started: the transport and its threads stop, its memory goes. Only
    // once every thread that joined has left (ThreadLocalClear); nothing but a log line when the
    // layer is not started.
    virtual void GlobalClear() = 0;
    // Appends the chunk client's reply dispatcher to the process's dispatcher queue, which owns
    // it; returns its address for the start-up log.
    virtual const void* AddReplyDispatcher() = 0;
    // Deletes every registered dispatcher. Only while nothing can dispatch: no thread polls and
    // the transport is stopped (GlobalClear), whose threads would otherwise read the queue.
    virtual void ClearDispatchers() = 0;
    // A protocol client for the calling thread's `sub_queue`, not yet opened: what the chunk
    // server client opens its own-protocol channels with. A network::ProtocolClient.
    virtual std::unique_ptr<network::Client> NewClient(int sub_queue);

    // The process's network layer; never null.
    static OwnProtocolNetwork* Get();
    // Installs `network` (null: the built-in one) and returns the one it replaces.
    static OwnProtocolNetwork* Set(OwnProtocolNetwork* network);
};

}  // namespace zumet::vorn::store::cc
