// The log sink and its switches, the rate limiters' clock, and the endpoint-prefixed line; see
// net_log.h and transport_api.h.
#include "network/transport/net_log.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <time.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "network/transport/clock_source.h"
#include "network/transport/lpt_timer.h"

namespace zumet::vorn::network {

// Decides which log lines get through and hands them to the installed handler, which by default
// prints to standard output. The on/off switch and the threshold are folded into this one value,
// so a log statement needs a single load to know whether it is wanted. NetLogRedirect then passes
// the unformatted arguments to the handler. The rate limiters take their time from qx_log_now_us,
// which prefers a bound clock.
std::atomic<int> g_qx_log_min_level{QX_DEFAULT_LOG_LEVEL};

namespace {

// The public state behind g_qx_log_min_level. The setters may race with each other (the last
// store wins); they are meant for start-up.
std::atomic<bool> g_log_on{true};
std::atomic<int> g_log_threshold{QX_DEFAULT_LOG_LEVEL};
std::atomic<::NetLogHandler> g_log_handler{&NetLogHandlerStdOut};
std::atomic<const qx_lpt_clock_t*> g_log_clock{nullptr};

constexpr size_t kEpMessageBytes = 1024;

// Must run after a change to the switch or the threshold, or statements keep filtering by the old
// value. INT_MAX while off lies above the named levels.
void PublishMinLevel() {
    g_qx_log_min_level.store(g_log_on.load(std::memory_order_relaxed)
                                 ? g_log_threshold.load(std::memory_order_relaxed)
                                 : INT_MAX,
                             std::memory_order_relaxed);
}

const char* LevelName(int level) {
    static constexpr const char* kNames[] = {"trace", "debug", "info", "warning", "error", "fatal"};
    // The names are indexed by level, so their order must match the numeric order of the levels; a
    // level outside the table gives an empty name.
    return level >= 0 && level <= QX_LOG_FATAL ? kNames[level] : "";
}

}  // namespace

void EnableNetLog(bool on) {
    // The threshold is left alone, so switching logging on again restores the level set before or
    // meanwhile.
    g_log_on.store(on, std::memory_order_relaxed);
    PublishMinLevel();
}

void SetNetLogLevels(int threshold) {
    g_log_threshold.store(threshold, std::memory_order_relaxed);
    PublishMinLevel();
}

int GetNetLogLevels() {
    return g_log_threshold.load(std::memory_order_relaxed);
}

void SetNetLogHandler(::NetLogHandler handler) {
    // A null handler is ignored and the previous one stays, which lets NetLogRedirect call the
    // pointer without a check.
    if (handler != nullptr) {
        g_log_handler.store(handler, std::memory_order_relaxed);
    }
}

void NetLogRedirect(const char* func, const char* file, int line, int level, const char* fmt, ...) {
    // Needed for direct calls, which do not go through the check in the logging macros.
    if (!qx_log_enabled(level)) {
        return;
    }
    // Only the part after the last slash is passed on: "a/b/net.cc" becomes "net.cc".
    const char* slash = file != nullptr ? std::strrchr(file, '/') : nullptr;
    const char* base = slash != nullptr ? slash + 1 : file;
    va_list args;
    va_start(args, fmt);
    g_log_handler.load(std::memory_order_relaxed)(func, base, line, level, fmt, args);
    va_end(args);
}

int NetLogHandlerStdOut(const char* func, const char* file, int line, int level, const char* fmt,
                        va_list args) {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // tm counts years from 1900 and months from 0, hence the two additions.
    std::printf("[%d-%02d-%02d %02d:%02d:%02d] [0x%016lx] [%s] [%s:%d] [%s()] ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<unsigned long>(pthread_self()), LevelName(level), file,
                line, func);
    std::vprintf(fmt, args);
    return 0;
}

void qx_log_bind_clock(const qx_lpt_clock_t* clock) {
    // Release pairs with the acquire in qx_log_now_us: a thread that sees the pointer also sees
    // what was written to the clock before binding.
    g_log_clock.store(clock, std::memory_order_release);
}

uint64_t qx_log_now_us() {
    const qx_lpt_clock_t* clock = g_log_clock.load(std::memory_order_acquire);
    if (clock != nullptr) {
        return get_current_time(clock);
    }
    timespec now;
    return qx_read_monotonic(&now) == 0 ? qx_timespec_to_us(now) : 0;
}

bool qx_log_limit_pass(qx_log_limit_t* limit, uint64_t window_us) {
    const uint64_t now = qx_log_now_us();
    // A zeroed limiter opens its first window here. With a 1000000 us window and now = 5000000,
    // the window ends at 6000000; eight lines pass, a ninth at 5500000 is dropped, and an event at
    // 6000000 starts afresh.
    if (now >= limit->window_end_us.load(std::memory_order_relaxed)) {
        limit->lines_left.store(QX_LOG_LINES_PER_WINDOW, std::memory_order_relaxed);
        limit->window_end_us.store(now + window_us, std::memory_order_relaxed);
    }
    if (limit->lines_left.load(std::memory_order_relaxed) <= 0) {
        return false;
    }
    limit->lines_left.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void qx_log_ep_ip(unsigned long handle, const sockaddr_in& local, const sockaddr_in& peer,
                  const char* fmt, va_list args) {
    if (!qx_log_enabled(QX_LOG_INFO)) {
        return;
    }
    char message[kEpMessageBytes] = {};
    // Formatted separately because a va_list cannot be spliced into another variadic call. The
    // result goes on as a %s argument, so percent signs in it are not interpreted again.
    std::vsnprintf(message, sizeof(message), fmt, args);
    char local_ip[INET_ADDRSTRLEN] = {};
    char peer_ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, local_ip, sizeof(local_ip));
    inet_ntop(AF_INET, &peer.sin_addr, peer_ip, sizeof(peer_ip));
    NetLogRedirect("print_ep_ip", __FILE__, __LINE__, QX_LOG_INFO,
                   "ep 0x%lx local: %s:%d, remote: %s:%d. %s", handle, local_ip,
                   ntohs(local.sin_port), peer_ip, ntohs(peer.sin_port), message);
}

}  // namespace zumet::vorn::network
