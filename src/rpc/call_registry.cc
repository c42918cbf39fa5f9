/*
 * Keeps the pending calls in hash tables split into shards, each with its own lock. The remainder
 * of an id picks its shard and the quotient its home place, so Insert and Take lock one shard and
 * probe forward from there. TakeAllOnSocket has no id to go by and scans the shards one after
 * another, holding one lock at a time.
 */
#include "rpc/call_registry.h"

namespace zumet::vorn::rpc {

CallRegistry& CallRegistry::Instance() {
    // Never destroyed: timers and sockets may look calls up until the process ends.
    static CallRegistry* instance = new CallRegistry;
    return *instance;
}

uint64_t CallRegistry::NextCorrelationId() {
    // Relaxed order is enough, since the ids need only be distinct; the shard locks order access
    // to the entries.
    return next_id_.fetch_add(1, std::memory_order_relaxed);
}

void CallRegistry::Insert(uint64_t correlation_id, Controller* call, uint64_t socket_id) {
    Shard& shard = ShardOf(correlation_id);
    std::lock_guard lock(shard.mu);
    shard.Put(Entry{correlation_id, call, socket_id});
}

Controller* CallRegistry::Take(uint64_t correlation_id) {
    Shard& shard = ShardOf(correlation_id);
    std::lock_guard lock(shard.mu);
    const size_t place = shard.Find(correlation_id);
    if (shard.table[place].correlation_id == 0) {
        return nullptr;
    }
    Controller* call = shard.table[place].call;
    shard.RemoveAt(place);
    return call;
}

void CallRegistry::TakeAllOnSocket(uint64_t socket_id, std::vector<Controller*>* calls) {
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mu);
        // A removal may shift a later entry into the place just looked at: look at it again.
        for (size_t place = 0; place < shard.table.size();) {
            const Entry& entry = shard.table[place];
            if (entry.correlation_id != 0 && entry.socket_id == socket_id) {
                calls->push_back(entry.call);
                shard.RemoveAt(place);
            } else {
                ++place;
            }
        }
    }
}

size_t CallRegistry::Shard::Find(uint64_t correlation_id) const {
    const size_t mask = table.size() - 1;
    size_t place = Home(correlation_id);
    while (table[place].correlation_id != 0 && table[place].correlation_id != correlation_id) {
        place = (place + 1) & mask;
    }
    return place;
}

void CallRegistry::Shard::Put(const Entry& entry) {
    // Keeps half the places empty, so the loop in Find ends. With 16 places the ninth entry gives
    // 9 * 2 = 18 > 16 and doubles the table; homes depend on the size, so the entries are placed
    // afresh.
    if ((used + 1) * 2 > table.size()) {
        std::vector<Entry> old(table.size() * 2);
        old.swap(table);
        used = 0;
        for (const Entry& moved : old) {
            if (moved.correlation_id != 0) {
                table[Find(moved.correlation_id)] = moved;
                ++used;
            }
        }
    }
    const size_t place = Find(entry.correlation_id);
    if (table[place].correlation_id == 0) {
        ++used;
    }
    table[place] = entry;
}

void CallRegistry::Shard::RemoveAt(size_t place) {
    const size_t mask = table.size() - 1;
    size_t hole = place;
    for (size_t next = (hole + 1) & mask; table[next].correlation_id != 0;
         next = (next + 1) & mask) {
        // An entry may fill the hole when its home does not lie cyclically in (hole, next].
        const size_t home = Home(table[next].correlation_id);
        // With 16 places, hole 3 and next 5, home 4 gives 1 < 2 and the entry stays, as place 3
        // lies before its home; home 2 gives 3 < 2, which is false, and it moves.
        const bool home_after_hole = ((next - home) & mask) < ((next - hole) & mask);
        if (!home_after_hole) {
            table[hole] = table[next];
            hole = next;
        }
    }
    table[hole] = Entry{};
    --used;
}

}  // namespace zumet::vorn::rpc
