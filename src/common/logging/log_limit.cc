// Per-thread, per-call-site log rate limiter.
#include <time.h>

#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "vorn_log.h"

namespace zumet::vorn::common {

namespace {

struct LogLimitInfo {
    int64_t window_start_s = 0;
    uint64_t count = 0;
};

// One per thread; keys view the call sites' static path literals.
class LogLimitRecorder {
public:
    bool ShouldLimit(std::string_view file, int line, int64_t interval_s, uint64_t max_count,
                     uint64_t* count) {
        if (interval_s <= 0) {
            return false;
        }
        LogLimitInfo& info = sites_[file][line];
        const int64_t now = GetTimeS();
        if (now - info.window_start_s > interval_s) {
            *count = info.count + 1;
            info.window_start_s = now;
            info.count = 1;
            return false;
        }
        const uint64_t old = info.count;
        info.count = old + 1;
        if (old >= max_count) {
            return true;
        }
        *count = old + 1;
        return false;
    }

    static int64_t GetTimeS() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec;
    }

private:
    std::map<std::string_view, std::unordered_map<int, LogLimitInfo>> sites_;
};

thread_local LogLimitRecorder pl_recorder;

}  // namespace

bool LogShouldLimit(std::string_view file, int line, int64_t interval_s, uint64_t max_count,
                    uint64_t* count) {
    return pl_recorder.ShouldLimit(file, line, interval_s, max_count, count);
}

std::string MakeLimitStr(int64_t interval_s, uint64_t max_count, uint64_t count) {
    if (interval_s <= 0) {
        return {};
    }
    return fmt::format("[{}/{}:{}]", max_count, interval_s, count);
}

}  // namespace zumet::vorn::common
