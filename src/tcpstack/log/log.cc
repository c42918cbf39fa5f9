// zare_log: filter by the two thresholds (or hand everything to the callback), format once into a
// stack buffer, stamp with local wall-clock time, then write to standard error and/or syslog.
#include "tcpstack/log/log.h"

#include <sys/time.h>
#include <syslog.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <ctime>

namespace zumet::vorn::tcpstack {
namespace {

// Lower levels are more severe, and a sink accepts a message whose level is at or below its
// threshold. Relaxed ordering is enough because no other data is published through these values.
std::atomic<int> g_zare_log_level{ZARE_LOG_LEVEL_NOTICE};
std::atomic<int> g_zare_log_print_level{ZARE_LOG_LEVEL_DISABLED};
std::atomic<int> g_zare_log_backtrace_level{ZARE_LOG_LEVEL_DISABLED};
std::atomic<zare_log_cb> g_log_cb{nullptr};

// The record goes in as an argument, not as the format, so a percent sign in a message is not
// interpreted a second time.
void WriteSyslog(int priority, const char* text) {
    syslog(priority, "%s", text);
}
// Never null: the setter swaps null for WriteSyslog, so zare_log calls through it unchecked.
std::atomic<zare_syslog_writer> g_syslog_writer{WriteSyslog};

constexpr size_t kMessageBytes = 1024;
constexpr size_t kTimeBytes = 30;

// Index = level; levels above debug print and log as debug.
constexpr const char* kLevelNames[] = {"ZARE ERROR", "ZARE WARNING", "ZARE NOTICE", "ZARE INFO",
                                       "ZARE DEBUG"};
constexpr int kSyslogPriorities[] = {LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_INFO};
constexpr int kTopLevel = ZARE_LOG_LEVEL_DEBUG;

}  // namespace

void zare_log(int level, const char* file, int line, const char* func, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // One load serves both test and call, so a concurrent zare_log_open(nullptr) cannot null the
    // pointer in between. The callback sees each level unfiltered and must use `args` before
    // returning.
    if (zare_log_cb cb = g_log_cb.load(std::memory_order_relaxed)) {
        cb(level, file, line, func, format, args);
        va_end(args);
        return;
    }
    const int print_level = g_zare_log_print_level.load(std::memory_order_relaxed);
    const int syslog_level = g_zare_log_level.load(std::memory_order_relaxed);
    // With print level 4 and syslog level 2, a level 3 message reaches standard error only and
    // level 5 is dropped here. Rejecting negatives also keeps the table index below in range.
    if (level < 0 || (level > print_level && level > syslog_level)) {
        va_end(args);
        return;
    }
    char message[kMessageBytes];
    // Text beyond 1023 bytes is cut off. Both sinks reuse this buffer, since `args` can be walked
    // only once.
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    // Only the table index is clamped: level 7 uses entry 4, while the thresholds still compare
    // against 7.
    const int index = level > kTopLevel ? kTopLevel : level;
    const char* name = kLevelNames[index];
    if (level <= print_level) {
        timeval now{};
        gettimeofday(&now, nullptr);
        char stamp[kTimeBytes];
        tm local{};
        if (localtime_r(&now.tv_sec, &local) == nullptr ||
            strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local) == 0) {
            snprintf(stamp, sizeof(stamp), "0-0-0 0:0:0");
        }
        // No newline is appended, so the caller's format has to end with one. Microseconds are
        // truncated: 12345 prints as .012.
        fprintf(stderr, "[%s.%03d %s]: %s:%4d:%s: %s", stamp, static_cast<int>(now.tv_usec / 1000),
                name, file, line, func, message);
    }
    if (level <= syslog_level) {
        // The extra 128 bytes hold the prefix; a longer file or function name cuts the end of the
        // message instead.
        char record[kMessageBytes + 128];
        snprintf(record, sizeof(record), "%s %s:%4d:%s: %s", name, file, line, func, message);
        g_syslog_writer.load(std::memory_order_relaxed)(kSyslogPriorities[index], record);
    }
}

void zare_log_open(zare_log_cb cb) {
    g_log_cb.store(cb, std::memory_order_relaxed);
    if (cb == nullptr) {
        openlog("zazur", LOG_PID, LOG_LOCAL7);
    }
}

void zare_log_close() {
    // Mirrors zare_log_open, which opens syslog only without a callback. An installed callback
    // stays in place.
    if (g_log_cb.load(std::memory_order_relaxed) == nullptr) {
        closelog();
    }
}

void zare_log_dump(FILE* fp, const char* label, const void* buf, size_t len) {
    constexpr size_t kPerLine = 16;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    fprintf(fp, "%s\n", label);
    // For 20 bytes this prints rows 00000000 and 00000010, the second padded with 12 blank cells
    // to keep the text column aligned. With `len` 0 only the label appears and `buf` is not read.
    for (size_t offset = 0; offset < len; offset += kPerLine) {
        fprintf(fp, "%08x ", static_cast<unsigned>(offset));
        char text[kPerLine + 1] = {};
        for (size_t i = 0; i < kPerLine; ++i) {
            if (i % 8 == 0) {
                fputc(' ', fp);
            }
            if (offset + i < len) {
                const uint8_t byte = bytes[offset + i];
                fprintf(fp, "%2.2x ", byte);
                // The unsigned byte keeps the argument of isprint within 0 to 255; a negative char
                // would be undefined behaviour.
                text[i] = isprint(byte) ? static_cast<char>(byte) : '.';
            } else {
                fputs("   ", fp);
                text[i] = ' ';
            }
        }
        fprintf(fp, "%s\n", text);
    }
    fflush(fp);
}

void zare_log_set_level(int level) {
    g_zare_log_level.store(level, std::memory_order_relaxed);
}
int zare_log_get_level() {
    return g_zare_log_level.load(std::memory_order_relaxed);
}

void zare_log_set_print_level(int level) {
    g_zare_log_print_level.store(level, std::memory_order_relaxed);
}
int zare_log_get_print_level() {
    return g_zare_log_print_level.load(std::memory_order_relaxed);
}

void zare_log_set_backtrace_level(int level) {
    g_zare_log_backtrace_level.store(level, std::memory_order_relaxed);
}
int zare_log_get_backtrace_level() {
    return g_zare_log_backtrace_level.load(std::memory_order_relaxed);
}

void zare_log_usage(FILE* fp, const char* program) {
    fprintf(fp,
            " %s, --logflag <flag>    enable debug log flag (not supported - must reconfigure "
            "with --enable-debug)\n",
            program);
}

void zare_log_set_syslog_writer(zare_syslog_writer writer) {
    g_syslog_writer.store(writer != nullptr ? writer : WriteSyslog, std::memory_order_relaxed);
}

}  // namespace zumet::vorn::tcpstack
