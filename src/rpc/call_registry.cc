#include "rpc/call_registry.h"

namespace zumet::vorn::rpc {

CallRegistry& CallRegistry::Instance() {
    // Never destroyed: timers and sockets may look calls up until the process ends.
    static CallRegistry* instance = new CallRegistry;
    return *instance;
}

uint64_t CallRegistry::NextCorrelationId() {
    return next_id_.fetch_add(1, std::memory_order_relaxed);
}

void CallRegistry::Insert(uint64_t correlation_id, Controller* call, uint64_t socket_id) {
    Shard& shard = ShardOf(correlation_id);
    std::lock_guard lock(shard.mu);
    shard.calls[correlation_id] = Entry{call, socket_id};
}

Controller* CallRegistry::Take(uint64_t correlation_id) {
    Shard& shard = ShardOf(correlation_id);
    std::lock_guard lock(shard.mu);
    auto it = shard.calls.find(correlation_id);
    if (it == shard.calls.end()) {
        return nullptr;
    }
    Controller* call = it->second.call;
    shard.calls.erase(it);
    return call;
}

void CallRegistry::TakeAllOnSocket(uint64_t socket_id, std::vector<Controller*>* calls) {
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mu);
        for (auto it = shard.calls.begin(); it != shard.calls.end();) {
            if (it->second.socket_id == socket_id) {
                calls->push_back(it->second.call);
                it = shard.calls.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace zumet::vorn::rpc
