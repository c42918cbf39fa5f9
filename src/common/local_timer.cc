// Per-thread timer set; see local_timer.h.
#include "common/local_timer.h"

#include <boost/container/small_vector.hpp>

namespace zumet::vorn::common {

namespace {

// Delays and instants beyond this (about 146 years) are held here instead of wrapping into the
// past; the room above it keeps the walk over equal expiries from wrapping as well.
constexpr uint64_t kFarFuture = uint64_t{1} << 62;

uint64_t Clamp(uint64_t ns) {
    return ns < kFarFuture ? ns : kFarFuture;
}

uint64_t SaturatingMul(uint64_t value, uint64_t factor) {
    uint64_t product;
    return __builtin_mul_overflow(value, factor, &product) ? kFarFuture : Clamp(product);
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? kFarFuture : Clamp(sum);
}

}  // namespace

thread_local LocalTimer* LocalTimer::p_instance = nullptr;

LocalTimer::LocalTimer() : id_index_(&node_pool_), expiry_map_(&node_pool_) {}

LocalTimer* LocalTimer::GetInstance() {
    if (p_instance == nullptr) {
        p_instance = new LocalTimer();
    }
    return p_instance;
}

void LocalTimer::Destroy() {
    delete p_instance;
    p_instance = nullptr;
}

uint64_t LocalTimer::StartTimer(uint64_t ms, LocalTimerContext* ctx) {
    return StartTimerInternal(SaturatingAdd(PerfClock::FioNow(), SaturatingMul(ms, 1000000)), ctx);
}

uint64_t LocalTimer::StartTimerUs(uint64_t us, LocalTimerContext* ctx) {
    return StartTimerInternal(SaturatingAdd(PerfClock::FioNow(), SaturatingMul(us, 1000)), ctx);
}

uint64_t LocalTimer::StartTimerAt(uint64_t ms, LocalTimerContext* ctx) {
    return StartTimerInternal(SaturatingMul(ms, 1000000), ctx);
}

uint64_t LocalTimer::StartTimerAtUs(uint64_t us, LocalTimerContext* ctx) {
    return StartTimerInternal(SaturatingMul(us, 1000), ctx);
}

uint64_t LocalTimer::StartTimerAtInternal(uint64_t ns, LocalTimerContext* ctx) {
    return StartTimerInternal(ns, ctx);
}

uint64_t LocalTimer::StartTimerInternal(uint64_t ns, LocalTimerContext* ctx) {
    const uint64_t id = next_id_++;
    // Walk the run of occupied nanoseconds from `ns` to the first free one.
    auto slot = expiry_map_.lower_bound(ns);
    while (slot != expiry_map_.end() && slot->first == ns) {
        ++ns;
        ++slot;
    }
    expiry_map_.emplace_hint(slot, ns, std::make_pair(id, ctx));
    id_index_.emplace(id, ns);
    return id;
}

void LocalTimer::CancelTimer(uint64_t id) {
    const auto indexed = id_index_.find(id);
    if (indexed == id_index_.end()) {
        return;
    }
    const auto armed = expiry_map_.find(indexed->second);
    LocalTimerContext* ctx = armed->second.second;
    expiry_map_.erase(armed);
    id_index_.erase(indexed);
    ctx->Cancel(id);
}

uint64_t LocalTimer::GetTimestampNs(uint64_t id) const {
    const auto indexed = id_index_.find(id);
    return indexed == id_index_.end() ? 0 : indexed->second;
}

void LocalTimer::RunDue(uint64_t now) {
    boost::container::small_vector<std::pair<uint64_t, LocalTimerContext*>, 16> due;
    auto entry = expiry_map_.begin();
    for (; entry != expiry_map_.end() && entry->first <= now; ++entry) {
        due.push_back(entry->second);
        id_index_.erase(entry->second.first);
    }
    expiry_map_.erase(expiry_map_.begin(), entry);
    // From here on only `due` is used: a callback may arm, cancel, process or even Destroy
    // this timer set.
    for (const auto& [id, ctx] : due) {
        ctx->Run(id);
    }
}

}  // namespace zumet::vorn::common
