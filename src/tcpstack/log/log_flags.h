// Named debug flags of the stack: each guards verbose statements of one concern ("state",
// "tcpin", "lport"...). A guarded statement is written
//
//   ZARE_DEBUG(ZARE_LOG_STATE, "core", "stream %u: %s -> %s\n", id, from, to);
//
// and logs at info level only while the flag is set; the thresholds of zare_log still apply.
//
// The fifteen flags are global objects registered by start-up constructors, before main, in one
// list sorted by name without regard to case. Names are unique without regard to case. The list
// is written only by those constructors; the enabled bits are read on every core's pass and
// changed by the management methods (relaxed atomics: a change shows at a later pass).
#pragma once

#include <atomic>

#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {

struct zare_log_flag {
    zare_log_flag* next;
    zare_log_flag* prev;
    const char* name;
    std::atomic<bool> enabled;
};

extern zare_log_flag ZARE_LOG_API;
extern zare_log_flag ZARE_LOG_STATE;
extern zare_log_flag ZARE_LOG_EPOLL;
extern zare_log_flag ZARE_LOG_FLOW;
extern zare_log_flag ZARE_LOG_RPC_CLIENT;
extern zare_log_flag ZARE_LOG_RPC;
extern zare_log_flag ZARE_LOG_JSON_UTIL;
extern zare_log_flag ZARE_LOG_LOG;
extern zare_log_flag ZARE_LOG_LPORT;
extern zare_log_flag ZARE_LOG_NEIGHBOUR;
extern zare_log_flag ZARE_LOG_TCPIN;
extern zare_log_flag ZARE_LOG_TCPOUT;
extern zare_log_flag ZARE_LOG_FSTAT;
extern zare_log_flag ZARE_LOG_ZC_BUF;
extern zare_log_flag ZARE_LOG_ROUND;

// Adds `flag` under `name` to the sorted list. A null argument or a name already registered
// (without regard to case) is logged at error level and changes nothing. Start-up only.
void zare_log_register_flag(const char* name, zare_log_flag* flag);

// The enabled bit of the flag called `name` (any case); false when there is none.
bool zare_log_get_flag(const char* name);
// Set or clear the flag called `name` (any case), or every flag for "all" (any case).
// 0, or -1 when no flag has that name.
int zare_log_set_flag(const char* name);
int zare_log_clear_flag(const char* name);

// Walk the list in name order; null after the last flag.
zare_log_flag* zare_log_get_first_flag();
zare_log_flag* zare_log_get_next_flag(zare_log_flag* flag);

}  // namespace zumet::vorn::tcpstack

// A statement that logs at info level while `flag` is enabled.
#define ZARE_DEBUG(flag, module, ...)                                                    \
    do {                                                                                 \
        if ((flag).enabled.load(std::memory_order_relaxed)) {                            \
            ZARE_LOG(::zumet::vorn::tcpstack::ZARE_LOG_LEVEL_INFO, module, __VA_ARGS__); \
        }                                                                                \
    } while (0)
