// PerfPoint: one latency histogram (values in nanoseconds wherever the system records them)
// with log-linear buckets, a count, a sum, a maximum and five percentiles; PerfStat: its
// summary.
//
// Buckets: values below 2^14 have a bucket each; every range [2^m, 2^(m+1)) with m >= 14 is
// split into 8,192 equal buckets; the last bucket, [2^34 - 2^20, 2^34), also takes every larger
// value (from about 17.2 s on).
//
// Threads: not synchronised. A PerfPoint belongs to the one thread that records into it; a
// summary taken from another thread may see a record in the middle of an update. Recording
// never allocates: the 720,896 bytes of buckets are part of the object (so it does not belong
// on a stack).
#pragma once

#include <cstdint>

namespace zumet::vorn::common {

struct PerfStat {
    uint64_t avg;  // total / count, 0 without samples
    uint64_t started;
    uint64_t count;
    uint64_t max;
    uint64_t percentiles[5];  // in the order of PerfPoint::PERCENT_LIST
};

struct PerfPoint {
    static constexpr uint32_t kBucketCount = 0x2C000;  // 180,224
    static constexpr uint32_t kLastBucket = kBucketCount - 1;
    // Percentiles in units of 1/10,000: 50 %, 90 %, 99 %, 99.9 %, 99.99 %.
    static constexpr double PERCENT_LIST[5] = {5000, 9000, 9900, 9990, 9999};

    uint64_t started;  // operations begun: callers add 1 when a measured operation starts
    uint64_t count;    // samples recorded (operations finished); the buckets sum to it
    uint64_t total;    // sum of the recorded values
    uint64_t max;      // largest recorded value
    uint32_t buckets[kBucketCount];

    // Adds one sample.
    void Record(uint64_t value) {
        total += value;
        count += 1;
        if (value > max) {
            max = value;
        }
        buckets[PlatVal2Idx(value)] += 1;
    }

    static uint32_t PlatVal2Idx(uint64_t value) {
        if (value < (uint64_t{1} << 14)) {
            return static_cast<uint32_t>(value);
        }
        const uint32_t msb = 63 - static_cast<uint32_t>(__builtin_clzll(value));
        const uint64_t index = (uint64_t{msb - 12} << 13) + ((value >> (msb - 13)) & 0x1FFFu);
        return index < kLastBucket ? static_cast<uint32_t>(index) : kLastBucket;
    }
    // The middle of bucket `index` (the value itself below 2^14).
    static uint64_t PlatIdx2Val(uint32_t index);

    // Starts a new window: the operations still in flight (started - count) stay counted.
    void Reset();
    // True when `value` lies in the slowest 1 %; false with fewer than 256 samples.
    bool IsP99(uint64_t value) const;
    // Fills out[0..4] with the percentiles of PERCENT_LIST; all 0 without samples.
    void CalcPercent(uint64_t* out) const;
    void GetPerfStat(PerfStat& stat) const;
};

}  // namespace zumet::vorn::common
