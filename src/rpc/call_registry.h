// The client calls in flight of the whole process, by correlation id (unique per process).
//
// Taking a call out of the registry is what makes a thread its owner: a response, a time-out,
// a cancel and a connection failure each try to take the call, and only the one that succeeds
// ends (or re-sends) it. The registry is sharded by correlation id; each operation takes one
// shard lock, held for a few probes of an open-addressing table: registering and taking a call
// allocate nothing once a shard's table has grown to the calls it holds at once (a node per call
// would be allocated by the caller and freed by the thread that reads the response, every call).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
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

    // A table place; correlation_id 0 marks it empty (ids are never 0).
    struct Entry {
        uint64_t correlation_id = 0;
        Controller* call = nullptr;
        uint64_t socket_id = 0;
    };
    // Linear probing from the id's home place, at most half full; removal shifts the entries
    // behind back, so a probe ends at the first empty place.
    struct alignas(64) Shard {
        std::mutex mu;
        // Guarded by mu. Size a power of two.
        std::vector<Entry> table = std::vector<Entry>(kInitialPlaces);
        size_t used = 0;

        size_t Home(uint64_t correlation_id) const {
            // The ids of one shard are kShards apart: consecutive ids take consecutive places.
            return (correlation_id / kShards) & (table.size() - 1);
        }
        // The place holding `correlation_id`, or the empty place where its probe ends.
        size_t Find(uint64_t correlation_id) const;
        void Put(const Entry& entry);
        void RemoveAt(size_t place);
    };
    static constexpr size_t kShards = 64;
    static constexpr size_t kInitialPlaces = 16;

    Shard& ShardOf(uint64_t correlation_id) { return shards_[correlation_id % kShards]; }

    std::atomic<uint64_t> next_id_{1};
    Shard shards_[kShards];
};

}  // namespace zumet::vorn::rpc
