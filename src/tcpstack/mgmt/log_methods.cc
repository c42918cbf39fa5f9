// The log methods: thin handlers over the logger's setters and getters.
#include "tcpstack/mgmt/log_methods.h"

#include <strings.h>

#include <boost/json/object.hpp>
#include <string>

#include "tcpstack/log/log.h"
#include "tcpstack/log/log_flags.h"
#include "tcpstack/mgmt/rpc_registry.h"

namespace zumet::vorn::tcpstack {
namespace {

// Serves the logger's thresholds and flags as RPC methods. Each registered handler is a thin
// wrapper that passes a logger function, or the value just read from one, to a shared helper that
// checks the parameters and answers. Setters decode, validate, apply and then answer true, so a
// request without an id still takes effect although nothing is sent back. Every path gives the
// request up exactly once, through an error response or through begin and end of a result, and it
// must not be touched afterwards.
constexpr const char* kLevelNames[] = {"ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
constexpr uint32_t kAnyState = ZARE_RPC_STARTUP | ZARE_RPC_RUNTIME;

// The position in kLevelNames is the level number, so the order of the table matters: "warning"
// matches entry 1 and gives 1. An unknown or empty name gives -1.
int LevelOfName(const std::string& name) {
    for (int level = 0; level < static_cast<int>(std::size(kLevelNames)); ++level) {
        if (strcasecmp(name.c_str(), kLevelNames[level]) == 0) {
            return level;
        }
    }
    return -1;
}

void AnswerTrue(zare_jsonrpc_request* request) {
    // For a request without an id, begin has already deleted the request and returns null, so
    // there is nothing left to end.
    if (boost::json::value* result = zare_jsonrpc_begin_result(request)) {
        *result = true;
        // `result` points into the request, and ending the result deletes both.
        zare_jsonrpc_end_result(request, result);
    }
}

void SetLevel(zare_jsonrpc_request* request, const boost::json::value* params, void (*set)(int)) {
    std::string name;
    // Absent params fail here too, as do an unknown member or a level given as a number, since the
    // only target is a required string.
    if (zare_json_decode_object(params, {{"level", &name}}) != 0) {
        zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_INTERNAL_ERROR,
                                         "zare_json_decode_object failed");
        return;
    }
    const int level = LevelOfName(name);
    if (level < 0) {
        zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_INVALID_PARAMS,
                                         "invalid log level");
        return;
    }
    set(level);
    AnswerTrue(request);
}

// `level` was read by the caller before the parameters are checked; `method` only serves the error
// text.
void GetLevel(zare_jsonrpc_request* request, const boost::json::value* params, int level,
              const char* method) {
    if (params != nullptr) {
        zare_jsonrpc_send_error_response_fmt(request, ZARE_JSONRPC_ERROR_INVALID_PARAMS,
                                             "%s requires no parameters", method);
        return;
    }
    // Guards the index into kLevelNames: the threshold can lie outside the table, for example -1,
    // which has no name to answer with.
    if (level < 0 || level >= static_cast<int>(std::size(kLevelNames))) {
        zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_INTERNAL_ERROR,
                                         "invalid log level");
        return;
    }
    if (boost::json::value* result = zare_jsonrpc_begin_result(request)) {
        *result = kLevelNames[level];
        zare_jsonrpc_end_result(request, result);
    }
}

void ChangeFlag(zare_jsonrpc_request* request, const boost::json::value* params,
                int (*change)(const char*)) {
    std::string flag;
    if (zare_json_decode_object(params, {{"flag", &flag}}) != 0) {
        zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_INTERNAL_ERROR,
                                         "zare_json_decode_object failed");
        return;
    }
    // An empty string decodes without error, so it needs its own check before it reaches the
    // logger.
    if (flag.empty()) {
        zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_INVALID_PARAMS,
                                         "invalid flag 0");
        return;
    }
    // The return value is dropped, so a flag name the logger does not know is still answered true.
    change(flag.c_str());
    AnswerTrue(request);
}

void LogSetPrintLevel(zare_jsonrpc_request* request, const boost::json::value* params) {
    SetLevel(request, params, zare_log_set_print_level);
}
void LogGetPrintLevel(zare_jsonrpc_request* request, const boost::json::value* params) {
    GetLevel(request, params, zare_log_get_print_level(), "log_get_print_level");
}
void LogSetLevel(zare_jsonrpc_request* request, const boost::json::value* params) {
    SetLevel(request, params, zare_log_set_level);
}
void LogGetLevel(zare_jsonrpc_request* request, const boost::json::value* params) {
    GetLevel(request, params, zare_log_get_level(), "log_get_level");
}
void LogSetFlag(zare_jsonrpc_request* request, const boost::json::value* params) {
    ChangeFlag(request, params, zare_log_set_flag);
}
void LogClearFlag(zare_jsonrpc_request* request, const boost::json::value* params) {
    ChangeFlag(request, params, zare_log_clear_flag);
}

// Builds one object with a member per flag by walking the logger's list from its first flag to the
// null at the end.
void LogGetFlags(zare_jsonrpc_request* request, const boost::json::value* params) {
    // Checked before begin, which would delete a request without an id and leave none to send the
    // error on.
    if (params != nullptr) {
        zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_INVALID_PARAMS,
                                         "log_get_flags requires no parameters");
        return;
    }
    boost::json::value* result = zare_jsonrpc_begin_result(request);
    if (result == nullptr) {
        return;
    }
    boost::json::object flags;
    for (zare_log_flag* flag = zare_log_get_first_flag(); flag != nullptr;
         flag = zare_log_get_next_flag(flag)) {
        // Each flag is loaded on its own, so a change made during the walk may show in some
        // members and not in others.
        flags[flag->name] = flag->enabled.load(std::memory_order_relaxed);
    }
    *result = std::move(flags);
    zare_jsonrpc_end_result(request, result);
}

}  // namespace

// Registers each handler under its current name and its older alias, callable in both states of
// kAnyState.
void zare_rpc_register_log_methods() {
    struct Entry {
        const char* name;
        const char* alias;
        zare_rpc_method_handler func;
    };
    static constexpr Entry kMethods[] = {
        {"log_set_print_level", "set_log_print_level", LogSetPrintLevel},
        {"log_get_print_level", "get_log_print_level", LogGetPrintLevel},
        {"log_set_level", "set_log_level", LogSetLevel},
        {"log_get_level", "get_log_level", LogGetLevel},
        {"log_set_flag", "set_log_flag", LogSetFlag},
        {"log_clear_flag", "clear_log_flag", LogClearFlag},
        {"log_get_flags", "get_log_flags", LogGetFlags},
    };
    for (const Entry& entry : kMethods) {
        // The method is registered before the alias that refers to it by name.
        zare_rpc_register_method(entry.name, entry.func, kAnyState);
        zare_rpc_register_alias_deprecated(entry.name, entry.alias);
    }
}

}  // namespace zumet::vorn::tcpstack
