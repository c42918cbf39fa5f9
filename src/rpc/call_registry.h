// The client calls in flight of the whole process, by correlation id (unique per process).
//
// Taking a call out of the registry is what makes a thread its owner: a response, a time-out,
// a cancel and a connection failure each try to take the call, and only the one that succeeds
// ends (or re-sends) it. The registry is sharded by correlation id; each operation takes one
// shard lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zumet::vorn::rpc {

class Controller;

class CallRegistry {
  public:
    static CallRegistry& Instance();

    // A fresh correlation id, never 0.
    uint64_t NextCorrelationId();
    // Registers a call sent (or about to be sent) on the socket with id `socket_id`.
    void Insert(uint64_t correlation_id, Controller* call, uint64_t socket_id);
    // Removes and returns the call, or null when it is not registered.
    Controller* Take(uint64_t correlation_id);
    // Removes every call registered on the socket and appends them to *calls.
    void TakeAllOnSocket(uint64_t socket_id, std::vector<Controller*>* calls);

  private:
    CallRegistry() = default;

    struct Entry {
        Controller* call;
        uint64_t socket_id;
    };
    struct alignas(64) Shard {
        std::mutex mu;
        std::unordered_map<uint64_t, Entry> calls;
    };
    static constexpr size_t kShards = 64;

    Shard& ShardOf(uint64_t correlation_id) { return shards_[correlation_id % kShards]; }

    std::atomic<uint64_t> next_id_{1};
    Shard shards_[kShards];
};

}  // namespace zumet::vorn::rpc
