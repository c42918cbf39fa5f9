// qx_ep_array_t: an array of stable slots that other threads read without a lock. The context
// keeps its endpoints in one (4096 slots), every endpoint its channels in another (32 slots).
//
// Epochs. The array has an epoch that every insert and remove advances by one; an entry is live
// while its stamp equals the epoch. Every operation walks all entries up to the high-water mark
// (one past the highest slot ever used) and raises the stamp of every live entry it keeps, so
// live entries stay live however many operations follow. A removed entry keeps its pointer and
// falls behind the epoch; it is reused only once it is more than 15 behind, after 16 further
// operations, which gives readers that found it before the removal time to finish with it.
//
// Threads. One writer at a time (the API lock: connection thread or a control entry). Readers
// walk [0, high-water mark) without a lock and take the entries whose stamp matches the epoch
// they read first; an entry changed while they walk may be missed or seen once more, never torn
// (stamps, pointers, the epoch and the mark are atomics).
#pragma once

#include <atomic>
#include <cstdint>

namespace zumet::vorn::network {

inline constexpr uint32_t QX_EP_ARRAY_CONTEXT = 4096;  // endpoints of a context
inline constexpr uint32_t QX_EP_ARRAY_CHANNELS = 32;   // channels of an endpoint
inline constexpr uint64_t QX_EP_ARRAY_REUSE_AGE = 15;  // a stamp this far behind is reused

struct qx_ep_array_entry_t {
    std::atomic<uint64_t> stamp;  // 0: never used
    std::atomic<void*> ptr;
};

struct qx_ep_array_t {
    std::atomic<uint64_t> epoch;  // starts at 1
    uint32_t capacity;
    std::atomic<uint32_t> high_water;  // one past the highest slot ever used
    qx_ep_array_entry_t entries[];     // `capacity` of them, in the same allocation
};

// An empty array of `capacity` slots (at least 1), or NULL without memory. Free with
// qx_ep_array_free (NULL is ignored).
qx_ep_array_t* qx_ep_array_create(uint32_t capacity);
void qx_ep_array_free(qx_ep_array_t* array);

// Enters `p` (not NULL) into the first free slot: its index, or -1 when no slot is free (the
// array is unchanged). Writer.
int qx_ep_array_insert(qx_ep_array_t* array, void* p);
// Takes `p` out; nothing when it is not live in the array. Writer.
void qx_ep_array_remove(qx_ep_array_t* array, const void* p);
// Whether `p` is live in the array. Exact for the writer; a sample for readers.
bool qx_ep_array_contains(const qx_ep_array_t* array, const void* p);
// The live entries in slot order, through fn(p, arg). Any thread.
void qx_ep_array_for_each(const qx_ep_array_t* array, void (*fn)(void* p, void* arg), void* arg);

}  // namespace zumet::vorn::network
