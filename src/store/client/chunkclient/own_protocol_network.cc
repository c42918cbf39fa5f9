#include "store/client/chunkclient/own_protocol_network.h"

#include <atomic>

#include "common/error_code.h"

namespace zumet::vorn::store::cc {

namespace {

constexpr char kNoNetworkLayer[] =
    "the own-protocol network layer is not part of this build; use chunk I/O over RPC (use_brpc)";

// The instance of a build without a network layer: no start-up succeeds, so no own-protocol
// connection, completion or dispatcher ever exists.
class AbsentNetwork final : public OwnProtocolNetwork {
  public:
    common::Error GlobalInit(const NetStartOptions& /*options*/) override {
        return common::Error(error::kNetFailedToStartNetworkService, kNoNetworkLayer);
    }
    common::Error ThreadLocalInit(uint16_t /*sub_queue*/,
                                  const std::vector<uint8_t>& /*service_types*/) override {
        return common::Error(error::kNetFailedToStartNetworkService, kNoNetworkLayer);
    }
    uint32_t GetTlsSubQueueId() override {
        static std::atomic<uint32_t> next_sub_queue{0};
        thread_local const uint32_t sub_queue =
            next_sub_queue.fetch_add(1, std::memory_order_relaxed);
        return sub_queue;
    }
    void PollCompletion(uint16_t /*sub_queue*/, int /*service_type*/, int /*channel_priority*/,
                        int /*max_completions*/) override {}
    const void* AddReplyDispatcher() override { return nullptr; }
    void ClearDispatchers() override {}
};

AbsentNetwork absent_network;
std::atomic<OwnProtocolNetwork*> installed{&absent_network};

}  // namespace

OwnProtocolNetwork* OwnProtocolNetwork::Get() {
    return installed.load(std::memory_order_acquire);
}

OwnProtocolNetwork* OwnProtocolNetwork::Set(OwnProtocolNetwork* network) {
    return installed.exchange(network != nullptr ? network : &absent_network,
                              std::memory_order_acq_rel);
}

}  // namespace zumet::vorn::store::cc
