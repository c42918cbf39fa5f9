// LatencyRecorder: counts values (latencies in microseconds, or any other non-negative amount)
// and answers, over a window of the last whole seconds, how many arrived per second, their
// mean, maximum and percentiles. Any thread may record and query at once.
//
// The default window is the flag bvar_dump_interval (seconds), read at each query; windows are
// limited to kMaxRecorderWindowSeconds. Percentiles come from a log-linear histogram and are
// exact to within 1/8 of the value.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/flags.h"

namespace zumet::vorn::rpc {

class LatencyRecorder {
  public:
    LatencyRecorder();
    // A recorder known by `name` (`prefix` + "_" + `name` with a prefix).
    explicit LatencyRecorder(const std::string& name);
    LatencyRecorder(const std::string& prefix, const std::string& name);
    LatencyRecorder(const LatencyRecorder&) = delete;
    LatencyRecorder& operator=(const LatencyRecorder&) = delete;

    // Records one value; negative values count as 0.
    LatencyRecorder& operator<<(int64_t value);

    // Over the last `window_s` whole seconds (the default window when <= 0):
    int64_t qps(int window_s = 0) const;      // values per second
    int64_t latency(int window_s = 0) const;  // mean, 0 without values
    int64_t max_latency(int window_s = 0) const;
    // The value below which `ratio` (0..1) of the values lie, 0 without values.
    int64_t latency_percentile(double ratio, int window_s = 0) const;
    // Values recorded since construction.
    int64_t count() const;

    const std::string& name() const { return name_; }

  private:
    // log-linear buckets: 8 per power of two, values up to 2^47.
    static constexpr int kSubBuckets = 8;
    static constexpr int kBuckets = 48 * kSubBuckets;
    static int BucketOf(int64_t value);
    static int64_t BucketUpperBound(int bucket);

    struct Second {
        int64_t second = -1;  // the monotonic second these counts belong to
        int64_t count = 0;
        int64_t sum = 0;
        int64_t max = 0;
        std::vector<uint32_t> histogram;  // allocated on first use
    };

    // Calls fn(slot) for each slot of the window; returns the window in seconds used.
    template <typename Fn>
    int ForWindow(int window_s, Fn fn) const;

    const std::string name_;
    mutable std::mutex mu_;
    std::vector<Second> ring_;  // one slot per second, kMaxRecorderWindowSeconds + 1 of them
    int64_t total_ = 0;
};

}  // namespace zumet::vorn::rpc
