// The management methods: a registry of names, handlers and the server states they may run in,
// the dispatch of the server's requests to them, and the registry's own two methods.
//
// Dispatch answers a name that is not registered -32601 "Method not found", and a method whose
// state mask does not include the server's state -1 with why. A deprecated alias runs its
// method; its first use logs "RPC method %s is deprecated.  Use %s instead.\n" at warning level.
//
//   "rpc_get_methods" (alias "get_rpc_methods"), optional {"current": bool, "include_aliases":
//     bool}: the names in registration order; with "current" only those callable now, with
//     "include_aliases" the aliases too.
//   "zare_get_version" (alias "get_zare_version"), no parameters: {"version": "zare v<version>",
//     "fields": {"major", "minor", "patch", "suffix"}}.
//
// Threads: registration before the server listens, on the thread that starts it; dispatch and the
// state on the thread that polls the server.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

#include "tcpstack/mgmt/jsonrpc.h"

namespace zumet::vorn::tcpstack {

// Server states, and the mask bits of the states a method may run in.
inline constexpr uint32_t ZARE_RPC_STARTUP = 0x1;
inline constexpr uint32_t ZARE_RPC_RUNTIME = 0x2;

// A method: answers `request` once (jsonrpc.h). `params` is null when the request has none.
using zare_rpc_method_handler = void (*)(zare_jsonrpc_request* request,
                                         const boost::json::value* params);

// Registers `method`. A name registered already (method or alias) is logged at error level and
// makes zare_rpc_verify_methods fail.
void zare_rpc_register_method(const char* method, zare_rpc_method_handler func,
                              uint32_t state_mask);
// Registers `alias` for the registered `method`; an unknown method or a taken name is logged and
// fails the verification.
void zare_rpc_register_alias_deprecated(const char* method, const char* alias);
// False when a registration failed.
bool zare_rpc_verify_methods();
// True when `method` (or an alias) is registered.
bool zare_rpc_is_method_registered(const char* method);

void zare_rpc_set_state(uint32_t state);
uint32_t zare_rpc_get_state();

// The server's request handler (jsonrpc_server.h): runs the registered method.
void zare_rpc_handler(zare_jsonrpc_request* request, const std::string& method,
                      const boost::json::value* params);

// Registers "rpc_get_methods" and "zare_get_version" with their aliases.
void zare_rpc_register_registry_methods();

}  // namespace zumet::vorn::tcpstack
