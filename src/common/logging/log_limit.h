// The per-thread rate limiter behind CHANNEL_LOG_LIMITED (LogShouldLimit in vorn_log.h).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <unordered_map>

namespace zumet::vorn::common {

// One call site's state in one thread.
struct LogLimitInfo {
    int64_t window_start_s = 0;  // whole seconds of the limiter's clock
    uint64_t count = 0;          // statements reached since the window began, suppressed included
};

// Rate-limit state of one thread: for every limited call site (source file, line) the thread has
// reached, its current fixed window. Owned and used by one thread only, so it takes no lock; each
// thread's LogShouldLimit uses its own thread-local instance.
class LogLimitRecorder {
  public:
    // A clock in whole seconds; the default is GetTimeS. Tests inject their own.
    using SecondsClock = int64_t (*)();

    explicit LogLimitRecorder(SecondsClock now_s = &GetTimeS) : now_s_(now_s) {}

    // True: suppress this statement. A window of interval_s seconds opens with the first statement
    // that comes more than interval_s seconds after the previous window's start; within a window at
    // most max_count statements pass (the opening one included; only the opening one when
    // max_count is 0). `*count` is written only when the statement passes with interval_s > 0: the
    // number of times the site was reached since its window began, this time included (the
    // opening statement of a window reports the whole previous window plus one). interval_s <= 0
    // means no limit: returns false at once and stores nothing.
    // `file` must view a string of static storage (the call site's __FILE__): it is kept as a key.
    bool ShouldLimit(std::string_view file, int line, int64_t interval_s, uint64_t max_count,
                     uint64_t* count);

    // Whole seconds of the monotonic clock. Read through CLOCK_MONOTONIC_COARSE: the same clock
    // at tick resolution (a few ms), which whole seconds do not see, for a fifth of the cost.
    static int64_t GetTimeS();

  private:
    LogLimitInfo& Find(std::string_view file, int line);

    SecondsClock now_s_;
    // Files are compared by content: one header's call sites share their entries across the
    // translation units that include it. Entries are never removed, so pointers to them stay valid.
    std::map<std::string_view, std::unordered_map<int, LogLimitInfo>> sites_;

    // Recently used sites by the address of their path literal and their line: a hot call site
    // finds its entry without comparing paths. Direct-mapped; a miss falls back to sites_.
    struct RecentSite {
        const char* file = nullptr;
        int line = 0;
        LogLimitInfo* info = nullptr;
    };
    static constexpr std::size_t kRecentSites = 64;
    std::array<RecentSite, kRecentSites> recent_{};
};

}  // namespace zumet::vorn::common
