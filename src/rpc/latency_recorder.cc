/*
 * Records values in a ring of one-second slots, each with a count, sum, maximum and logarithmic
 * histogram, and answers queries by merging the slots of a window. A slot is found by its second
 * modulo the ring size and remembers that second, so stale data is skipped by readers and zeroed
 * by the next writer. One mutex covers writers and readers; ForWindow expects its caller to hold
 * it.
 */
#include "rpc/latency_recorder.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "rpc/timer_thread.h"

namespace zumet::vorn::rpc {
namespace {

int64_t NowSecond() {
    return MonotonicMicros() / 1000000;
}

}  // namespace

LatencyRecorder::LatencyRecorder() : LatencyRecorder(std::string()) {}

// One slot more than the longest window, so the running second does not overwrite the oldest of
// 600 complete ones.
LatencyRecorder::LatencyRecorder(const std::string& name)
    : name_(name), ring_(kMaxRecorderWindowSeconds + 1) {}

LatencyRecorder::LatencyRecorder(const std::string& prefix, const std::string& name)
    : LatencyRecorder(prefix.empty() ? name : prefix + "_" + name) {}

int LatencyRecorder::BucketOf(int64_t value) {
    if (value < kSubBuckets) {
        return static_cast<int>(value);
    }
    // The power of two picks a group and the next three bits a bucket in it. With 8 sub-buckets,
    // 100 has power 6 and sub 4, giving bucket 36. Values beyond the last bucket share it.
    const int power = 63 - std::countl_zero(static_cast<uint64_t>(value));  // >= 3
    const int sub = static_cast<int>((value >> (power - 3)) & (kSubBuckets - 1));
    return std::min((power - 2) * kSubBuckets + sub, kBuckets - 1);
}

int64_t LatencyRecorder::BucketUpperBound(int bucket) {
    if (bucket < kSubBuckets) {
        return bucket;
    }
    // Inverts BucketOf: bucket 36 gives power 6 and sub 4, so the bound is (13 << 3) - 1 = 103,
    // the top of 96..103.
    const int power = bucket / kSubBuckets + 2;
    const int64_t sub = bucket % kSubBuckets;
    return ((kSubBuckets + sub + 1) << (power - 3)) - 1;
}

LatencyRecorder& LatencyRecorder::operator<<(int64_t value) {
    // A negative value would give BucketOf a negative index.
    value = std::max<int64_t>(value, 0);
    const int64_t now = NowSecond();
    std::lock_guard lock(mu_);
    Second& slot = ring_[now % ring_.size()];
    if (slot.second != now) {
        slot.second = now;
        slot.count = 0;
        slot.sum = 0;
        slot.max = 0;
        std::fill(slot.histogram.begin(), slot.histogram.end(), 0);
    }
    // Buckets are allocated on a slot's first use, so a rarely used recorder stays small.
    if (slot.histogram.empty()) {
        slot.histogram.assign(kBuckets, 0);
    }
    ++slot.count;
    slot.sum += value;
    slot.max = std::max(slot.max, value);
    ++slot.histogram[BucketOf(value)];
    ++total_;
    return *this;
}

template <typename Fn>
int LatencyRecorder::ForWindow(int window_s, Fn fn) const {
    if (window_s <= 0) {
        window_s = DefaultRecorderWindowSeconds();
    }
    window_s = std::min(window_s, kMaxRecorderWindowSeconds);
    const int64_t now = NowSecond();
    // The window is made of whole seconds: the one running now is not complete yet.
    for (int64_t second = now - window_s; second < now; ++second) {
        // The monotonic clock may be younger than the window.
        if (second < 0) {
            continue;
        }
        const Second& slot = ring_[second % ring_.size()];
        if (slot.second == second) {
            fn(slot);
        }
    }
    return window_s;
}

int64_t LatencyRecorder::qps(int window_s) const {
    std::lock_guard lock(mu_);
    int64_t count = 0;
    const int used = ForWindow(window_s, [&](const Second& slot) { count += slot.count; });
    // Divides by the clamped window, idle seconds included, and drops the fraction: 95 calls over
    // 10 s give 9.
    return count / used;
}

int64_t LatencyRecorder::latency(int window_s) const {
    std::lock_guard lock(mu_);
    int64_t count = 0;
    int64_t sum = 0;
    ForWindow(window_s, [&](const Second& slot) {
        count += slot.count;
        sum += slot.sum;
    });
    return count == 0 ? 0 : sum / count;
}

int64_t LatencyRecorder::max_latency(int window_s) const {
    std::lock_guard lock(mu_);
    int64_t max = 0;
    ForWindow(window_s, [&](const Second& slot) { max = std::max(max, slot.max); });
    return max;
}

int64_t LatencyRecorder::latency_percentile(double ratio, int window_s) const {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> merged(kBuckets, 0);
    uint64_t count = 0;
    int64_t max = 0;
    ForWindow(window_s, [&](const Second& slot) {
        for (int i = 0; i < kBuckets; ++i) {
            merged[i] += slot.histogram[i];
        }
        count += static_cast<uint64_t>(slot.count);
        max = std::max(max, slot.max);
    });
    if (count == 0) {
        return 0;
    }
    ratio = std::clamp(ratio, 0.0, 1.0);
    // The rank is at least 1, so ratio 0 finds the first filled bucket; ratio 0.5 of 5 values
    // gives rank 3.
    const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(ratio * count)));
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
        seen += merged[i];
        if (seen >= rank) {
            // A bucket's bound can exceed everything recorded: a lone 100 has bound 103, and the
            // cap returns 100.
            return std::min(BucketUpperBound(i), max);
        }
    }
    return max;
}

int64_t LatencyRecorder::count() const {
    std::lock_guard lock(mu_);
    // Counts since construction, whatever the window.
    return total_;
}

}  // namespace zumet::vorn::rpc
