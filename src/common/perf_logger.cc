// Lazy allocation of a PerfLogger's points; see perf_logger.h.
#include "common/perf_logger.h"

#include <type_traits>
#include <utility>

#include "vorn_log.h"

namespace zumet::vorn::common {

// calloc gives zero-filled points without touching their pages; the type has no constructor
// to run, so the zeroed bytes are the points.
static_assert(std::is_trivial_v<PerfPoint>);

PerfLogger::PerfLogger(std::string name, uint32_t first_point_id, uint32_t point_count)
    : name_(std::move(name)), first_point_id_(first_point_id), point_count_(point_count) {}

PerfPoint* PerfLogger::AllocateAndFind(uint32_t id) {
    const uint32_t index = id - first_point_id_;
    ASSERTION(index < point_count_);
    if (points_ == nullptr) {
        points_.reset(static_cast<PerfPoint*>(std::calloc(point_count_, sizeof(PerfPoint))));
        if (points_ == nullptr) {
            CHANNEL_LOG_LIMITED(common_logger, error, 60, 1)
                << "perf logger " << name_ << " cannot allocate " << point_count_
                << " points, samples dropped";
            return nullptr;
        }
    }
    return &points_[index];
}

const PerfPoint* PerfLogger::Find(uint32_t id) const {
    const uint32_t index = id - first_point_id_;
    return points_ != nullptr && index < point_count_ ? &points_[index] : nullptr;
}

}  // namespace zumet::vorn::common
