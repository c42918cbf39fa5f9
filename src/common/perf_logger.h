// PerfLogger: a thread's named set of latency points (PerfPoint), indexed by point id, with an
// on/off switch.
//
// The network layer keeps one per I/O thread as a thread_local (named by the thread's
// pthread_self() value in decimal, first point id 0, 30 points, enabled from its creation).
// 30 points are 21.6 MB, so construction only records the shape: the points are allocated,
// zero-filled, on the first sample recorded, and a thread that records nothing never pays
// for them. The allocation is zero-filled by the system, so only the pages of buckets that
// receive samples are ever touched.
//
// Threads: owned by one thread; recording is done only by that thread, with no lock.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/perf_clock.h"
#include "common/perf_point.h"

namespace zumet::vorn::common {

class PerfLogger {
  public:
    // Points with ids first_point_id .. first_point_id + point_count - 1.
    PerfLogger(std::string name, uint32_t first_point_id, uint32_t point_count);
    PerfLogger(const PerfLogger&) = delete;
    PerfLogger& operator=(const PerfLogger&) = delete;

    const std::string& name() const { return name_; }
    bool enabled() const { return enabled_; }
    void set_enabled(bool enabled) { enabled_ = enabled; }

    // Records FioNow() - start_ns into point `id` when the logger is enabled and start_ns is not
    // 0 (0 marks a start that was never stamped).
    void RecordSince(uint32_t id, uint64_t start_ns) {
        if (enabled_ && start_ns != 0) {
            Record(id, PerfClock::FioNow() - start_ns);
        }
    }
    // Records `value` into point `id` (regardless of the switch; RecordSince tests it).
    void Record(uint32_t id, uint64_t value) {
        if (PerfPoint* point = MutablePoint(id)) {
            point->Record(value);
        }
    }
    // Counts one event in point `id`'s first counter (PerfPoint::started) when enabled.
    void CountEvent(uint32_t id) {
        if (enabled_) {
            if (PerfPoint* point = MutablePoint(id)) {
                point->started += 1;
            }
        }
    }

    // Point `id` for reading; null for an id out of range or before the first sample.
    const PerfPoint* Find(uint32_t id) const;

  private:
    struct FreeDeleter {
        void operator()(PerfPoint* points) const { std::free(points); }
    };

    // Point `id`, allocating all points on first use; null for an id out of range (a caller's
    // bug, asserted) or when the points cannot be allocated (the sample is dropped).
    PerfPoint* MutablePoint(uint32_t id) {
        const uint32_t index = id - first_point_id_;
        if (points_ != nullptr && index < point_count_) {
            return &points_[index];
        }
        return AllocateAndFind(id);
    }
    PerfPoint* AllocateAndFind(uint32_t id);

    std::string name_;
    uint32_t first_point_id_;
    uint32_t point_count_;
    std::unique_ptr<PerfPoint[], FreeDeleter> points_;
    bool enabled_ = true;
};

}  // namespace zumet::vorn::common
