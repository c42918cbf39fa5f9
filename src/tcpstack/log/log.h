// Stack logging: the one log call of the user-space TCP stack, with two independent thresholds
// (standard error and syslog) and an optional callback that takes over all output.
//
// The stack does not log through the system's channel loggers: every module calls zare_log (or the
// ZARE_LOG macro) with its own module name, line and function. A record at level L goes to
// standard error when L <= the print level and to syslog when L <= the syslog level; level -1
// (disabled) never goes anywhere. An installed callback receives every record unfiltered, the
// thresholds do not apply, and nothing else is written. The format carries its own newline.
//
// Threads: any thread may log. Levels and the callback are process-wide settings read on every
// core's pass and changed by the management methods; each is one relaxed atomic word, so a
// change reaches other cores at some later pass. Nothing here locks or allocates.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace zumet::vorn::tcpstack {

// Levels, with the name printed and the syslog priority:
//   -1 disabled (never printed), 0 "ZARE ERROR" LOG_ERR, 1 "ZARE WARNING" LOG_WARNING,
//   2 "ZARE NOTICE" LOG_NOTICE, 3 "ZARE INFO" LOG_INFO, 4 "ZARE DEBUG" LOG_INFO.
enum zare_log_level : int {
    ZARE_LOG_LEVEL_DISABLED = -1,
    ZARE_LOG_LEVEL_ERROR = 0,
    ZARE_LOG_LEVEL_WARNING = 1,
    ZARE_LOG_LEVEL_NOTICE = 2,
    ZARE_LOG_LEVEL_INFO = 3,
    ZARE_LOG_LEVEL_DEBUG = 4,
};

// Takes over all output once installed: (level, module, line, function, format, arguments).
using zare_log_cb = void (*)(int level, const char* file, int line, const char* func,
                             const char* format, va_list args);

// Writes one record: "[%Y-%m-%d %H:%M:%S.mmm ZARE LEVEL]: file:line:func: message" on standard
// error, "ZARE LEVEL file:line:func: message" in syslog (facility and ident of the process's
// openlog; zare_log_open sets "zazur", LOG_PID, LOG_LOCAL7). The message is cut at 1023 bytes.
void zare_log(int level, const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Null: removes any callback and opens syslog as "zazur" (LOG_PID, LOG_LOCAL7). Otherwise
// installs the callback.
void zare_log_open(zare_log_cb cb);
// Closes syslog when no callback is installed.
void zare_log_close();

// Hex dump of `len` bytes: the label, then per 16 bytes the offset, the bytes in two groups of
// eight and the same bytes as text ('.' for what is not printable). Flushes `fp`.
void zare_log_dump(FILE* fp, const char* label, const void* buf, size_t len);

// Syslog threshold; default 2 (notice).
void zare_log_set_level(int level);
int zare_log_get_level();
// Standard-error threshold; default -1 (nothing on standard error).
void zare_log_set_print_level(int level);
int zare_log_get_print_level();
// Stored and returned only; default -1.
void zare_log_set_backtrace_level(int level);
int zare_log_get_backtrace_level();

// Prints the usage line of the --logflag option for `program`.
void zare_log_usage(FILE* fp, const char* program);

// Test seam: where syslog records go. The writer gets the priority and the finished text; null
// restores syslog(3). Tests only, set while no other thread logs.
using zare_syslog_writer = void (*)(int priority, const char* text);
void zare_log_set_syslog_writer(zare_syslog_writer writer);

}  // namespace zumet::vorn::tcpstack

// One record from module `module` (the module's name, e.g. "config") at this line and function.
#define ZARE_LOG(level, module, ...) \
    ::zumet::vorn::tcpstack::zare_log((level), (module), __LINE__, __func__, __VA_ARGS__)
