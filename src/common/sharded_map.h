// ShardedMap: an insert-only concurrent hash map for small process-wide caches (the error-text
// cache, the local-address cache of the host helpers).
//
// Contract:
// - Entries are only ever added: never changed, never removed while the map lives. A reference
//   or pointer to a stored value therefore stays valid, and its contents unchanged, until the map
//   is destroyed; callers may keep it and read it from any thread without a lock.
// - The map is split into kShardCount shards (a power of two), each an std::unordered_map under
//   its own SharedSpinLock. A key's shard is chosen from the top bits of its mixed hash, so that
//   keys spread over shards independently of the bucket choice inside a shard. Lookups take the
//   shard's shared lock; an insertion takes the exclusive lock of its own shard only.
// - Every member may be called from any thread. The spin locks suit short critical sections:
//   keep the value builders handed to FindOrInsertWith cheap.
// - An exception from a hash, an allocation or a value builder leaves the map unchanged and every
//   lock released.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "common/shared_spin_lock.h"

namespace zumet::vorn::common {

template <typename Key, typename Value, typename Hash = std::hash<Key>, size_t kShardCount = 16>
class ShardedMap {
    static_assert(std::has_single_bit(kShardCount), "shard count must be a power of two");

  public:
    ShardedMap() = default;
    ShardedMap(const ShardedMap&) = delete;
    ShardedMap& operator=(const ShardedMap&) = delete;

    // The value stored under `key`, or null when there is none.
    const Value* Find(const Key& key) const {
        const Shard& shard = ShardOf(key);
        std::shared_lock guard(shard.lock);
        auto it = shard.map.find(key);
        return it == shard.map.end() ? nullptr : &it->second;
    }

    // Stores `value` under `key` unless the key is present, and returns the stored value: the
    // earlier one when another thread got there first. A present key costs only a shared lock.
    template <typename V>
    const Value& Insert(const Key& key, V&& value) {
        if (const Value* found = Find(key)) {
            return *found;
        }
        Shard& shard = ShardOf(key);
        std::unique_lock guard(shard.lock);
        return shard.map.try_emplace(key, std::forward<V>(value)).first->second;
    }

    // The value under `key`; on a miss, `make()` builds it under the shard's exclusive lock and it
    // is stored, so `make` runs at most once per key even when threads race for it.
    template <typename Make>
    const Value& FindOrInsertWith(const Key& key, Make&& make) {
        if (const Value* found = Find(key)) {
            return *found;
        }
        Shard& shard = ShardOf(key);
        std::unique_lock guard(shard.lock);
        auto it = shard.map.find(key);
        if (it == shard.map.end()) {
            it = shard.map.try_emplace(key, std::forward<Make>(make)()).first;
        }
        return it->second;
    }

    // Number of entries; a snapshot, since other threads may insert meanwhile.
    size_t Size() const {
        size_t total = 0;
        for (const Shard& shard : shards_) {
            std::shared_lock guard(shard.lock);
            total += shard.map.size();
        }
        return total;
    }

  private:
    // One cache line per shard head, so that threads working on different shards do not contend
    // on each other's lock words.
    struct alignas(64) Shard {
        mutable SharedSpinLock lock;
        std::unordered_map<Key, Value, Hash> map;
    };

    static size_t ShardIndex(const Key& key) {
        if constexpr (kShardCount == 1) {
            return 0;
        } else {
            // Fibonacci mixing: identity hashes of small ints still reach every shard.
            const uint64_t mixed = static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
            return static_cast<size_t>(mixed >> (64 - std::countr_zero(kShardCount)));
        }
    }
    Shard& ShardOf(const Key& key) { return shards_[ShardIndex(key)]; }
    const Shard& ShardOf(const Key& key) const { return shards_[ShardIndex(key)]; }

    std::array<Shard, kShardCount> shards_;
};

}  // namespace zumet::vorn::common
