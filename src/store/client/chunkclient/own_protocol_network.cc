/*
 * Adapts the network layer's free functions and its dispatcher queue to the OwnProtocolNetwork
 * interface, and holds the pointer through which callers reach the current instance. Start-up
 * options are translated into the network layer's own record; the other calls are forwarded, and
 * the adapter object keeps no state of its own. Get reads the pointer and Set exchanges it, so
 * code that calls Get for each use follows a replacement.
 */
#include "store/client/chunkclient/own_protocol_network.h"

#include <atomic>

#include "network/global_init.h"
#include "network/protocol/dispatcher.h"
#include "network/protocol/protocol_client.h"
#include "network/thread_init.h"
#include "store/client/chunkclient/cc_io_dispatcher.h"

namespace zumet::vorn::store::cc {

namespace {

network::InitNetOption ToInitNetOption(const NetStartOptions& options) {
    network::InitNetOption net;
    net.data_network_addr = options.data_network_addr;
    net.data_network_type = options.data_network_type;
    net.rdma_transport_mode = options.rdma_transport_mode;
    net.max_io_worker_num = options.worker_num;
    net.enable_head_crc = options.enable_head_crc;
    net.enable_data_crc = options.enable_data_crc;
    net.data_crc_method = options.data_crc_method;
    // The target field is signed, so the value carries over unchanged up to 2147483647.
    net.max_mr_num = static_cast<int32_t>(options.max_mr_num);
    net.max_send_sge = options.max_send_sge;
    net.max_rndv_sge = options.max_rndv_sge;
    net.io_conn_timeout_s = options.conn_timeout_s;
    for (const NetDomainOption& domain : options.domains) {
        net.domains.push_back(
            {domain.service_type, domain.priority, domain.flow_control, domain.io_depth});
    }
    net.enable_high_priority_channel = options.enable_high_priority_channel;
    net.enable_tcp_cross_comm = options.enable_tcp_cross_comm;
    net.rc_mem = static_cast<int64_t>(options.rc_mem);
    net.xrc_mem = static_cast<int64_t>(options.xrc_mem);
    net.tcp_mem = options.tcp_mem;
    net.cpu = options.cpu_list;
    net.dpdk_init_flag = options.dpdk_init_flag;
    return net;
}

// The process's network layer.
class NetworkLayer final : public OwnProtocolNetwork {
  public:
    common::Error GlobalInit(const NetStartOptions& options) override {
        return network::GlobalInit(ToInitNetOption(options));
    }
    common::Error ThreadLocalInit(uint16_t sub_queue,
                                  const std::vector<uint8_t>& service_types) override {
        return network::ThreadLocalInit({sub_queue, service_types});
    }
    void ThreadLocalClear() override { network::ThreadLocalClear(); }
    uint32_t GetTlsSubQueueId() override {
        return static_cast<uint32_t>(network::GetTlsSubQueueId());
    }
    void PollCompletion(uint16_t sub_queue, int service_type, int channel_priority,
                        int max_completions) override {
        network::PollCompletion(sub_queue, service_type, channel_priority, max_completions);
    }
    void GlobalClear() override { network::GlobalClear(); }
    // Each call registers one more dispatcher, with no check for an earlier one. The returned
    // address dangles once ClearDispatchers has run.
    const void* AddReplyDispatcher() override {
        auto* dispatcher = new CCIODispatcher();
        network::DispatcherQueue::GetDispatcherQueue().AddDispatch(dispatcher);
        return dispatcher;
    }
    void ClearDispatchers() override { network::DispatcherQueue::GetDispatcherQueue().Clear(); }
};

NetworkLayer network_layer;
std::atomic<OwnProtocolNetwork*> installed{&network_layer};

}  // namespace

// Defined in the base class, so an installed instance that does not override it still hands out
// real protocol clients.
std::unique_ptr<network::Client> OwnProtocolNetwork::NewClient(int sub_queue) {
    return std::make_unique<network::ProtocolClient>(sub_queue);
}

OwnProtocolNetwork* OwnProtocolNetwork::Get() {
    // Pairs with the release half of the exchange in Set: a thread that reads a new pointer also
    // sees the object as it was built before installation.
    return installed.load(std::memory_order_acquire);
}

// Null is replaced before the store, which is why Get needs no check. The replaced instance is
// returned and not deleted.
OwnProtocolNetwork* OwnProtocolNetwork::Set(OwnProtocolNetwork* network) {
    return installed.exchange(network != nullptr ? network : &network_layer,
                              std::memory_order_acq_rel);
}

}  // namespace zumet::vorn::store::cc
