// The flag registry: one doubly linked list sorted by name (case-insensitive), filled by the
// constructors below before main. Lookups walk the list; there are fifteen entries and lookups
// come from management calls, never from the data path (which reads a flag's bit directly).
#include "tcpstack/log/log_flags.h"

#include <strings.h>

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "log_flags";

// Constant-initialised, so constructors of any translation unit may register into it.
struct FlagList {
    zare_log_flag* head;
    zare_log_flag* tail;
};
constinit FlagList g_flags{nullptr, nullptr};

zare_log_flag* FindFlag(const char* name) {
    for (zare_log_flag* flag = g_flags.head; flag != nullptr; flag = flag->next) {
        if (strcasecmp(flag->name, name) == 0) {
            return flag;
        }
    }
    return nullptr;
}

int ApplyToFlag(const char* name, bool enabled) {
    if (name == nullptr) {
        return -1;
    }
    if (strcasecmp(name, "all") == 0) {
        for (zare_log_flag* flag = g_flags.head; flag != nullptr; flag = flag->next) {
            flag->enabled.store(enabled, std::memory_order_relaxed);
        }
        return 0;
    }
    zare_log_flag* flag = FindFlag(name);
    if (flag == nullptr) {
        return -1;
    }
    flag->enabled.store(enabled, std::memory_order_relaxed);
    return 0;
}

}  // namespace

void zare_log_register_flag(const char* name, zare_log_flag* flag) {
    if (name == nullptr || flag == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "missing zare_log_flag parameters\n");
        return;
    }
    if (FindFlag(name) != nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "duplicate zare_log_flag '%s'\n", name);
        return;
    }
    flag->name = name;
    zare_log_flag* after = g_flags.head;
    while (after != nullptr && strcasecmp(after->name, name) <= 0) {
        after = after->next;
    }
    flag->next = after;
    flag->prev = after != nullptr ? after->prev : g_flags.tail;
    (flag->prev != nullptr ? flag->prev->next : g_flags.head) = flag;
    (after != nullptr ? after->prev : g_flags.tail) = flag;
}

bool zare_log_get_flag(const char* name) {
    const zare_log_flag* flag = name != nullptr ? FindFlag(name) : nullptr;
    return flag != nullptr && flag->enabled.load(std::memory_order_relaxed);
}

int zare_log_set_flag(const char* name) {
    return ApplyToFlag(name, true);
}
int zare_log_clear_flag(const char* name) {
    return ApplyToFlag(name, false);
}

zare_log_flag* zare_log_get_first_flag() {
    return g_flags.head;
}
zare_log_flag* zare_log_get_next_flag(zare_log_flag* flag) {
    return flag->next;
}

// The stack's flags, each registered by its own start-up constructor.
#define ZARE_LOG_DEFINE_FLAG(text, global)                         \
    constinit zare_log_flag global{nullptr, nullptr, text, false}; \
    [[gnu::constructor]] static void RegisterFlag_##global() {     \
        zare_log_register_flag(text, &global);                     \
    }

ZARE_LOG_DEFINE_FLAG("api", ZARE_LOG_API)
ZARE_LOG_DEFINE_FLAG("state", ZARE_LOG_STATE)
ZARE_LOG_DEFINE_FLAG("epoll", ZARE_LOG_EPOLL)
ZARE_LOG_DEFINE_FLAG("flow", ZARE_LOG_FLOW)
ZARE_LOG_DEFINE_FLAG("rpc_client", ZARE_LOG_RPC_CLIENT)
ZARE_LOG_DEFINE_FLAG("rpc", ZARE_LOG_RPC)
ZARE_LOG_DEFINE_FLAG("json_util", ZARE_LOG_JSON_UTIL)
ZARE_LOG_DEFINE_FLAG("log", ZARE_LOG_LOG)
ZARE_LOG_DEFINE_FLAG("lport", ZARE_LOG_LPORT)
ZARE_LOG_DEFINE_FLAG("neighbour", ZARE_LOG_NEIGHBOUR)
ZARE_LOG_DEFINE_FLAG("tcpin", ZARE_LOG_TCPIN)
ZARE_LOG_DEFINE_FLAG("tcpout", ZARE_LOG_TCPOUT)
ZARE_LOG_DEFINE_FLAG("fstat", ZARE_LOG_FSTAT)
ZARE_LOG_DEFINE_FLAG("zcbuf", ZARE_LOG_ZC_BUF)
ZARE_LOG_DEFINE_FLAG("round", ZARE_LOG_ROUND)

}  // namespace zumet::vorn::tcpstack
