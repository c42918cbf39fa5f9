// The transport's internal logging: the statements every file of the library logs with, the
// per-site rate limits of lines that can repeat at line rate, and the endpoint-prefixed line.
// The public side (sink, switch, threshold, NetLogRedirect) is in transport_api.h.
//
//   QX_LOG(QX_LOG_ERROR, "Failed to get time, errno %d.\n", errno);
//   QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "ep 0x%lx is in error state...\n", conn);
//
// A statement below the threshold (or with logging off) costs one load and one comparison; the
// message is formatted only in the sink. Messages end in their own newline.
//
// Rate limits: every QX_LOG_LIMITED statement has its own limiter, shared by all threads for the
// whole process: at most 8 lines per window of 1 s, 100 ms or 50 ms. Time is the LPT clock of
// the running context (bound by QxInit with qx_log_bind_clock, released by its teardown); while
// no context exists it is CLOCK_MONOTONIC. The limiters are updated without locks: under a race
// an occasional extra or missing line is accepted. The limit never changes the event logged.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

struct qx_lpt_clock_t;

// Lowest level written: the threshold while logging is on, above every level while it is off.
// Written by the public setters, read by every statement (any thread, relaxed).
extern std::atomic<int> g_qx_log_min_level;

inline bool qx_log_enabled(int level) {
    return level >= g_qx_log_min_level.load(std::memory_order_relaxed);
}

#define QX_LOG(level, ...)                                                                \
    do {                                                                                  \
        if (::zumet::vorn::network::qx_log_enabled(level)) {                              \
            ::zumet::vorn::network::NetLogRedirect(__func__, __FILE__, __LINE__, (level), \
                                                   __VA_ARGS__);                          \
        }                                                                                 \
    } while (0)

// ---- Rate limits ----
inline constexpr uint64_t QX_LOG_WINDOW_1S = 1000000;  // microseconds
inline constexpr uint64_t QX_LOG_WINDOW_100MS = 100000;
inline constexpr uint64_t QX_LOG_WINDOW_50MS = 50000;
inline constexpr int32_t QX_LOG_LINES_PER_WINDOW = 8;

// The limiter of one message site; zero-initialised (a static of the statement).
struct qx_log_limit_t {
    std::atomic<uint64_t> window_end_us;  // the current window ends here (0: none opened yet)
    std::atomic<int32_t> lines_left;      // lines the window still lets through
};

// Whether a line passes the limiter now; a passing line uses up one of the window's lines. An
// event at or after the window's end opens a new window of `window_us` with 8 lines.
bool qx_log_limit_pass(qx_log_limit_t* limit, uint64_t window_us);

#define QX_LOG_LIMITED(window_us, level, ...)                                              \
    do {                                                                                   \
        static ::zumet::vorn::network::qx_log_limit_t qx_log_site_limit_;                  \
        if (::zumet::vorn::network::qx_log_enabled(level) &&                               \
            ::zumet::vorn::network::qx_log_limit_pass(&qx_log_site_limit_, (window_us))) { \
            ::zumet::vorn::network::NetLogRedirect(__func__, __FILE__, __LINE__, (level),  \
                                                   __VA_ARGS__);                           \
        }                                                                                  \
    } while (0)

// Makes `clock` (the running context's LPT clock) the time of the rate limits; NULL returns them
// to CLOCK_MONOTONIC. Called by QxInit once its clock exists and by the teardown before the
// clock is freed.
void qx_log_bind_clock(const qx_lpt_clock_t* clock);
// The rate limits' time in microseconds: the bound LPT clock, else CLOCK_MONOTONIC (0 when that
// cannot be read).
uint64_t qx_log_now_us();

// The endpoint-prefixed info line of print_ep_ip for an endpoint given by its handle and its
// local and peer IPv4 addresses:
//   "ep 0x<handle> local: <ip>:<port>, remote: <ip>:<port>. <message>"
// (ports in host order). The caller's message is formatted into 1024 bytes and cut there.
void qx_log_ep_ip(unsigned long handle, const sockaddr_in& local, const sockaddr_in& peer,
                  const char* fmt, va_list args) __attribute__((format(printf, 4, 0)));

}  // namespace zumet::vorn::network
