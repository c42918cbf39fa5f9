/*
 * Keeps three things under one mutex: the counted faults, the delays and the tally of received
 * calls. The setters for counted faults each build one FaultAction and append it through
 * AddCounted. OnCall tallies a call, takes at most one counted action and then adds the delay, so
 * one call can be both failed and late. The tally is independent of the knobs.
 */
#include "cluster/fault_knobs.h"

#include <algorithm>

namespace zumet::vorn::testcluster {

bool CallFilter::Matches(const CallKey& key) const {
    return (method.empty() || method == key.method) && (io_type < 0 || io_type == key.io_type) &&
           (road == Road::kAny || road == key.road);
}

void FaultKnobs::AddCounted(int calls, CallFilter filter, FaultAction action) {
    // A count of 0 must not get in: OnCall decrements before it compares with 0, so the knob would
    // pass to -1 and go on matching.
    if (calls <= 0)
        return;
    std::lock_guard lock(mutex_);
    counted_.push_back({std::move(filter), calls, action});
}

void FaultKnobs::FailNext(int calls, int result_code, CallFilter filter) {
    FaultAction action;
    action.fail_code = result_code;
    AddCounted(calls, std::move(filter), action);
}

void FaultKnobs::SetDelay(std::chrono::milliseconds delay, CallFilter filter) {
    std::lock_guard lock(mutex_);
    // Filters are compared field by field, not by what they match: a delay for every rpc and one
    // for a single method stand side by side, and removing one leaves the other.
    std::erase_if(delays_, [&filter](const auto& entry) {
        return entry.first.method == filter.method && entry.first.io_type == filter.io_type &&
               entry.first.road == filter.road;
    });
    if (delay.count() > 0)
        delays_.emplace_back(std::move(filter), delay);
}

void FaultKnobs::DropNext(int calls, CallFilter filter) {
    FaultAction action;
    action.drop = true;
    AddCounted(calls, std::move(filter), action);
}

void FaultKnobs::DropAfterServingNext(int calls, CallFilter filter) {
    FaultAction action;
    action.drop = true;
    action.serve_before_drop = true;
    AddCounted(calls, std::move(filter), action);
}

void FaultKnobs::CloseConnectionOnNext(int calls, CallFilter filter) {
    FaultAction action;
    action.close_connection = true;
    AddCounted(calls, std::move(filter), action);
}

void FaultKnobs::CorruptNext(int calls, Corruption corruption, CallFilter filter) {
    FaultAction action;
    action.corruption = corruption;
    AddCounted(calls, std::move(filter), action);
}

void FaultKnobs::Clear() {
    std::lock_guard lock(mutex_);
    counted_.clear();
    delays_.clear();
}

FaultAction FaultKnobs::OnCall(const CallKey& key) {
    std::lock_guard lock(mutex_);
    // Tallied before a knob is looked at, so failed and dropped calls count too.
    ++received_[{std::string(key.method), key.io_type, key.road}];
    FaultAction action;
    for (auto it = counted_.begin(); it != counted_.end(); ++it) {
        if (!it->filter.Matches(key))
            continue;
        action = it->action;
        // Erasing invalidates the iterator; the break below leaves the loop before it is used
        // again.
        if (--it->remaining == 0)
            counted_.erase(it);
        break;
    }
    // Overlapping delays do not add up: 200 ms and 50 ms give 200 ms.
    for (const auto& [filter, delay] : delays_) {
        if (filter.Matches(key))
            action.delay = std::max(action.delay, delay);
    }
    return action;
}

uint64_t FaultKnobs::Received(const CallFilter& filter) const {
    std::lock_guard lock(mutex_);
    uint64_t total = 0;
    for (const auto& [key, count] : received_) {
        if (filter.Matches({std::get<0>(key), std::get<1>(key), std::get<2>(key)}))
            total += count;
    }
    return total;
}

void FaultKnobs::ResetCounters() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

}  // namespace zumet::vorn::testcluster
