// Per-thread, per-call-site log rate limiter and the limit text of a record's head.
#include "common/logging/log_limit.h"

#include <time.h>

#include <cstdint>

#include <fmt/format.h>

#include "vorn_log.h"

namespace zumet::vorn::common {

namespace {
// Created empty on the thread's first limited statement, destroyed when the thread exits.
thread_local LogLimitRecorder pl_recorder;
}  // namespace

// With interval 10 and maximum 2, calls at seconds 100 and 101 pass with counts 1 and 2, and one
// at 102 is suppressed. Second 110 still belongs to that window; a call at 111 opens the next and
// reports 4.
bool LogLimitRecorder::ShouldLimit(std::string_view file, int line, int64_t interval_s,
                                   uint64_t max_count, uint64_t* count) {
    if (interval_s <= 0) {
        return false;
    }
    LogLimitInfo& info = Find(file, line);
    const int64_t now = now_s_();
    if (now - info.window_start_s > interval_s) {
        *count = info.count + 1;
        info.window_start_s = now;
        info.count = 1;
        return false;
    }
    const uint64_t old = info.count;
    // Counted before the test, so suppressed calls enter the total that the next window's opening
    // statement reports.
    info.count = old + 1;
    if (old >= max_count) {
        return true;
    }
    *count = old + 1;
    return false;
}

LogLimitInfo& LogLimitRecorder::Find(std::string_view file, int line) {
    const auto address = reinterpret_cast<std::uintptr_t>(file.data());
    RecentSite& recent =
        recent_[(address ^ (address >> 9) ^ static_cast<unsigned>(line) * 0x9E3779B1u) %
                kRecentSites];
    // A colliding site just takes over the slot; its counts live in sites_, so eviction loses
    // nothing.
    if (recent.file != file.data() || recent.line != line || recent.info == nullptr) {
        recent = RecentSite{file.data(), line, &sites_[file][line]};
    }
    return *recent.info;
}

int64_t LogLimitRecorder::GetTimeS() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec;
}

bool LogShouldLimit(std::string_view file, int line, int64_t interval_s, uint64_t max_count,
                    uint64_t* count) {
    // Tested before pl_recorder is touched, so unlimited statements never create a recorder for
    // their thread.
    if (interval_s <= 0) {
        return false;
    }
    return pl_recorder.ShouldLimit(file, line, interval_s, max_count, count);
}

std::string MakeLimitStr(int64_t interval_s, uint64_t max_count, uint64_t count) {
    if (interval_s <= 0) {
        return {};
    }
    // Maximum 2, interval 10 and count 4 give "[2/10:4]".
    return fmt::format("[{}/{}:{}]", max_count, interval_s, count);
}

}  // namespace zumet::vorn::common
