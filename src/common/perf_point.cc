// Percentiles and windows of PerfPoint; see perf_point.h.
#include "common/perf_point.h"

#include <cstring>

namespace zumet::vorn::common {

// Inverts PlatVal2Idx: index 16384 has exponent 2, base 16384 and width 2, so it yields 16385 for
// the values 16384 and 16385.
uint64_t PerfPoint::PlatIdx2Val(uint32_t index) {
    if (index <= 0x3FFF) {
        return index;
    }
    const uint32_t exponent = index >> 13;
    const double base = static_cast<double>(uint64_t{1} << (exponent + 12));
    const double width = static_cast<double>(uint64_t{1} << (exponent - 1));
    return static_cast<uint64_t>(base + (static_cast<double>(index & 0x1FFFu) + 0.5) * width);
}

void PerfPoint::Reset() {
    // Must precede clearing count: 10 started and 7 finished leave 3. The comparison prevents
    // unsigned wrap.
    started = started >= count ? started - count : 0;
    count = 0;
    total = 0;
    max = 0;
    std::memset(buckets, 0, sizeof(buckets));
}

bool PerfPoint::IsP99(uint64_t value) const {
    if (count <= 255) {
        return false;
    }
    const double target = static_cast<double>(count) * 0.01;
    uint64_t sum = 0;
    uint32_t index = kLastBucket;
    for (;; --index) {
        sum += buckets[index];
        if (static_cast<double>(sum) >= target) {
            break;
        }
        // Bucket 0 needs no addition, since it holds whatever remains; stopping here also keeps
        // index from wrapping.
        if (index == 1) {
            index = 0;
            break;
        }
    }
    return value >= PlatIdx2Val(index);
}

void PerfPoint::CalcPercent(uint64_t* out) const {
    // sum and next carry over between percentiles, which works because PERCENT_LIST ascends, so
    // one pass over the buckets serves all five.
    uint64_t sum = buckets[0];
    uint32_t next = 1;
    for (int p = 0; p < 5; ++p) {
        const double target = static_cast<double>(count) * (PERCENT_LIST[p] / 10000.0);
        while (target > static_cast<double>(sum) && next <= kLastBucket) {
            sum += buckets[next];
            ++next;
        }
        out[p] = PlatIdx2Val(next - 1);
    }
}

void PerfPoint::GetPerfStat(PerfStat& stat) const {
    stat.avg = count != 0 ? total / count : 0;
    stat.started = started;
    stat.count = count;
    // Exact, unlike the bucket midpoints below: a lone sample of 16384 gives percentiles of 16385,
    // above max.
    stat.max = max;
    CalcPercent(stat.percentiles);
}

}  // namespace zumet::vorn::common
