// The epoch-stamped slot array; see ep_array.h.
#include "network/transport/ep_array.h"

#include <cstdlib>
#include <new>

namespace zumet::vorn::network {

namespace {

// A slot may take a new pointer: never used, or removed at least 16 operations ago.
bool Reusable(uint64_t stamp, uint64_t epoch) {
    return stamp == 0 || stamp + QX_EP_ARRAY_REUSE_AGE < epoch;
}

}  // namespace

qx_ep_array_t* qx_ep_array_create(uint32_t capacity) {
    if (capacity == 0) {
        capacity = 1;
    }
    void* memory = std::calloc(1, sizeof(qx_ep_array_t) + sizeof(qx_ep_array_entry_t) * capacity);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* array = new (memory) qx_ep_array_t{};
    array->capacity = capacity;
    array->epoch.store(1, std::memory_order_relaxed);
    for (uint32_t i = 0; i < capacity; ++i) {
        new (&array->entries[i]) qx_ep_array_entry_t{};
    }
    return array;
}

void qx_ep_array_free(qx_ep_array_t* array) {
    std::free(array);
}

int qx_ep_array_insert(qx_ep_array_t* array, void* p) {
    const uint64_t epoch = array->epoch.load(std::memory_order_relaxed);
    const uint32_t high_water = array->high_water.load(std::memory_order_relaxed);
    int taken = -1;
    for (uint32_t i = 0; i < array->capacity && taken < 0; ++i) {
        if (Reusable(array->entries[i].stamp.load(std::memory_order_relaxed), epoch)) {
            taken = static_cast<int>(i);
        }
    }
    if (taken < 0) {
        return -1;
    }
    // Refresh every live entry up to the mark, not only those before the new one: an entry the
    // walk skipped would fall behind and be handed out again while still in use.
    for (uint32_t i = 0; i < high_water; ++i) {
        qx_ep_array_entry_t& entry = array->entries[i];
        if (entry.stamp.load(std::memory_order_relaxed) == epoch) {
            entry.stamp.store(epoch + 1, std::memory_order_relaxed);
        }
    }
    qx_ep_array_entry_t& entry = array->entries[taken];
    entry.ptr.store(p, std::memory_order_relaxed);
    entry.stamp.store(epoch + 1, std::memory_order_release);
    if (static_cast<uint32_t>(taken) >= high_water) {
        array->high_water.store(static_cast<uint32_t>(taken) + 1, std::memory_order_release);
    }
    array->epoch.store(epoch + 1, std::memory_order_release);
    return taken;
}

void qx_ep_array_remove(qx_ep_array_t* array, const void* p) {
    if (!qx_ep_array_contains(array, p)) {
        return;  // nothing moves: the live entries keep the stamps of the unchanged epoch
    }
    const uint64_t epoch = array->epoch.load(std::memory_order_relaxed);
    const uint32_t high_water = array->high_water.load(std::memory_order_relaxed);
    bool found = false;
    uint32_t last_live = 0;  // one past the last entry that stays live
    for (uint32_t i = 0; i < high_water; ++i) {
        qx_ep_array_entry_t& entry = array->entries[i];
        if (entry.stamp.load(std::memory_order_relaxed) != epoch) {
            continue;
        }
        if (!found && entry.ptr.load(std::memory_order_relaxed) == p) {
            found = true;  // left behind: its stamp falls back relative to the epoch
            continue;
        }
        entry.stamp.store(epoch + 1, std::memory_order_relaxed);
        last_live = i + 1;
    }
    if (last_live < high_water) {
        array->high_water.store(last_live, std::memory_order_release);
    }
    array->epoch.store(epoch + 1, std::memory_order_release);
}

bool qx_ep_array_contains(const qx_ep_array_t* array, const void* p) {
    if (p == nullptr) {
        return false;
    }
    const uint64_t epoch = array->epoch.load(std::memory_order_acquire);
    const uint32_t high_water = array->high_water.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < high_water && i < array->capacity; ++i) {
        const qx_ep_array_entry_t& entry = array->entries[i];
        if (entry.stamp.load(std::memory_order_acquire) == epoch &&
            entry.ptr.load(std::memory_order_relaxed) == p) {
            return true;
        }
    }
    return false;
}

void qx_ep_array_for_each(const qx_ep_array_t* array, void (*fn)(void* p, void* arg), void* arg) {
    const uint64_t epoch = array->epoch.load(std::memory_order_acquire);
    const uint32_t high_water = array->high_water.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < high_water && i < array->capacity; ++i) {
        const qx_ep_array_entry_t& entry = array->entries[i];
        if (entry.stamp.load(std::memory_order_acquire) == epoch) {
            fn(entry.ptr.load(std::memory_order_relaxed), arg);
        }
    }
}

}  // namespace zumet::vorn::network
