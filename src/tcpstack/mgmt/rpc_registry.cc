// The method registry and its dispatch.
#include "tcpstack/mgmt/rpc_registry.h"

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstring>
#include <deque>

#include "tcpstack/log/log.h"

#ifndef VORN_VERSION_MAJOR
#error "the build defines the project's version"
#endif

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "rpc";

struct RpcMethod {
    std::string name;
    zare_rpc_method_handler func = nullptr;
    // Stays 0 in an alias entry, as func stays null there, so state checks and calls have to go
    // through target first.
    uint32_t state_mask = 0;
    const RpcMethod* target = nullptr;  // set for a deprecated alias
    // The atomic makes the entry neither copyable nor movable, so entries are built in place with
    // emplace_back and filled in afterwards.
    std::atomic<bool> warned{false};
};

// Registration order; a deque keeps each entry where its aliases point.
std::deque<RpcMethod> g_methods;
// Starts true and is only ever cleared: one refused registration fails the verification for good,
// even if later ones succeed.
bool g_rpcs_correct = true;
// Until zare_rpc_set_state is called this is 0, which no mask matches, so dispatch refuses every
// registered method.
uint32_t g_rpc_state = 0;

// Linear search by exact name over methods and aliases alike. The pointer stays good because
// entries are only appended and never removed. Returns null for an unknown name.
RpcMethod* Find(const std::string& name) {
    for (RpcMethod& method : g_methods) {
        if (method.name == name) {
            return &method;
        }
    }
    return nullptr;
}

void RpcGetMethods(zare_jsonrpc_request* request, const boost::json::value* params) {
    bool current = false;
    bool include_aliases = false;
    // Without parameters the decoding is skipped and both flags keep their false defaults, which
    // lists the methods of every state and no aliases.
    if (params != nullptr &&
        zare_json_decode_object(params, {{"current", &current, true},
                                         {"include_aliases", &include_aliases, true}}) != 0) {
        zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_INVALID_PARAMS,
                                         "Invalid parameters");
        return;
    }
    boost::json::value* result = zare_jsonrpc_begin_result(request);
    if (result == nullptr) {
        return;
    }
    boost::json::array names;
    for (const RpcMethod& method : g_methods) {
        // An alias is judged by its target's mask, since its own is 0 and would hide it whenever
        // "current" is set. In state 0x2, an alias of a method with mask 0x3 gives 0x3 & 0x2 = 0x2
        // and is listed if aliases were asked for.
        const RpcMethod& runs = method.target != nullptr ? *method.target : method;
        if ((method.target != nullptr && !include_aliases) ||
            (current && (runs.state_mask & g_rpc_state) == 0)) {
            continue;
        }
        names.emplace_back(method.name);
    }
    *result = std::move(names);
    zare_jsonrpc_end_result(request, result);
}

void ZareGetVersion(zare_jsonrpc_request* request, const boost::json::value* params) {
    // Tests only for presence, so even an empty parameter object is refused.
    if (params != nullptr) {
        zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_INVALID_PARAMS,
                                         "zare_get_version method requires no parameters");
        return;
    }
    boost::json::value* result = zare_jsonrpc_begin_result(request);
    if (result == nullptr) {
        return;
    }
    *result = boost::json::object{{"version", "zare v" VORN_VERSION},
                                  {"fields", boost::json::object{{"major", VORN_VERSION_MAJOR},
                                                                 {"minor", VORN_VERSION_MINOR},
                                                                 {"patch", VORN_VERSION_PATCH},
                                                                 {"suffix", ""}}}};
    zare_jsonrpc_end_result(request, result);
}

}  // namespace

void zare_rpc_register_method(const char* method, zare_rpc_method_handler func,
                              uint32_t state_mask) {
    // Checked before anything is added, so a refused name leaves the first registration and its
    // handler untouched.
    if (Find(method) != nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "duplicate RPC %s registered...\n", method);
        g_rpcs_correct = false;
        return;
    }
    RpcMethod& added = g_methods.emplace_back();
    added.name = method;
    added.func = func;
    added.state_mask = state_mask;
}

void zare_rpc_register_alias_deprecated(const char* method, const char* alias) {
    const RpcMethod* target = Find(method);
    // An alias of an alias is refused too, with the same "not found" text. This keeps each target
    // a real method with a handler, so one step is enough to resolve an alias.
    if (target == nullptr || target->target != nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "cannot create alias %s - method %s not found\n",
                 alias, method);
        g_rpcs_correct = false;
        return;
    }
    if (Find(alias) != nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "duplicate alias %s registered...\n", alias);
        g_rpcs_correct = false;
        return;
    }
    RpcMethod& added = g_methods.emplace_back();
    added.name = alias;
    added.target = target;
}

bool zare_rpc_verify_methods() {
    return g_rpcs_correct;
}

bool zare_rpc_is_method_registered(const char* method) {
    return Find(method) != nullptr;
}

void zare_rpc_set_state(uint32_t state) {
    g_rpc_state = state;
}

uint32_t zare_rpc_get_state() {
    return g_rpc_state;
}

// Resolves the name, then the alias, then checks the state, and leaves the answer to the handler.
// Each refusal answers and returns, so the request is not answered a second time by the handler.
void zare_rpc_handler(zare_jsonrpc_request* request, const std::string& method,
                      const boost::json::value* params) {
    RpcMethod* found = Find(method);
    if (found == nullptr) {
        zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_METHOD_NOT_FOUND,
                                         "Method not found");
        return;
    }
    const RpcMethod& runs = found->target != nullptr ? *found->target : *found;
    // exchange returns the old value, so only the first use finds false and logs. This comes
    // before the state check, so a call refused for its state also uses up the warning.
    if (found->target != nullptr && !found->warned.exchange(true)) {
        ZARE_LOG(ZARE_LOG_LEVEL_WARNING, kModule, "RPC method %s is deprecated.  Use %s instead.\n",
                 found->name.c_str(), runs.name.c_str());
    }
    // The state is tested as a bit: a method with mask 0x1 in state 0x2 gives 0 and is refused,
    // while mask 0x3 gives 0x2 and runs. The refusal names the real method, not the alias that was
    // called.
    if ((runs.state_mask & g_rpc_state) == 0) {
        zare_jsonrpc_send_error_response_fmt(request, ZARE_JSONRPC_ERROR_INVALID_STATE,
                                             "Method %s may not be called in state %u",
                                             runs.name.c_str(), g_rpc_state);
        return;
    }
    runs.func(request, params);
}

void zare_rpc_register_registry_methods() {
    // Each method goes in before its alias, because the alias looks its target up at once.
    // Failures are not returned here; they show in zare_rpc_verify_methods.
    zare_rpc_register_method("rpc_get_methods", RpcGetMethods, ZARE_RPC_STARTUP | ZARE_RPC_RUNTIME);
    zare_rpc_register_alias_deprecated("rpc_get_methods", "get_rpc_methods");
    zare_rpc_register_method("zare_get_version", ZareGetVersion,
                             ZARE_RPC_STARTUP | ZARE_RPC_RUNTIME);
    zare_rpc_register_alias_deprecated("zare_get_version", "get_zare_version");
}

}  // namespace zumet::vorn::tcpstack
