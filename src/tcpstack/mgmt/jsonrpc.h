// JSON-RPC 2.0 requests of the management server: how a method handler answers, and how it
// decodes its parameters.
//
// The server (jsonrpc_server.h) hands every well-formed request to the method registry
// (rpc_registry.h), which calls the method's handler with the request and its "params" (null when
// absent). The handler answers exactly once, in one of two ways:
//
//   boost::json::value* result = zare_jsonrpc_begin_result(request);
//   if (result == nullptr) { ...the request carries no id: nothing is sent... }
//   else { *result = ...; zare_jsonrpc_end_result(request, result); }
//
// or zare_jsonrpc_send_error_response(request, code, message). Either call releases the request;
// begin_result releases it at once when it returns null. A handler may instead keep the request
// and hand it to another thread (the control thread), which answers later in the same way.
//
// Answers never block the answering thread: they are serialized and queued, and the server's next
// poll writes them to the connection in the order they were queued. An answer to a connection the
// client closed meanwhile is dropped. Requests stay valid while the server closes: a late answer
// is then dropped too.
//
// Threads: any thread may answer any request, once. Nothing here throws.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>

namespace zumet::vorn::tcpstack {

// Error codes of JSON-RPC 2.0, with the messages the server answers them with.
inline constexpr int ZARE_JSONRPC_ERROR_PARSE_ERROR = -32700;       // "Parse error"
inline constexpr int ZARE_JSONRPC_ERROR_INVALID_REQUEST = -32600;   // "Invalid request"
inline constexpr int ZARE_JSONRPC_ERROR_METHOD_NOT_FOUND = -32601;  // "Method not found"
inline constexpr int ZARE_JSONRPC_ERROR_INVALID_PARAMS = -32602;    // "Invalid parameters"
inline constexpr int ZARE_JSONRPC_ERROR_INTERNAL_ERROR = -32603;    // "Internal error"
// A registered method called in a server state its mask does not allow.
inline constexpr int ZARE_JSONRPC_ERROR_INVALID_STATE = -1;

struct zare_jsonrpc_request;

// The result to fill, or null when the request is a notification (no "id"); the request is then
// released and nothing will be sent.
boost::json::value* zare_jsonrpc_begin_result(zare_jsonrpc_request* request);
// Sends {"jsonrpc": "2.0", "id": <id>, "result": *result} and releases the request. `result` is
// the pointer begin_result gave.
void zare_jsonrpc_end_result(zare_jsonrpc_request* request, boost::json::value* result);
// Sends {"jsonrpc": "2.0", "id": <id>, "error": {"code": code, "message": message}} (nothing for a
// notification) and releases the request.
void zare_jsonrpc_send_error_response(zare_jsonrpc_request* request, int code, const char* message);
// The same with a printf message (cut at 255 bytes).
void zare_jsonrpc_send_error_response_fmt(zare_jsonrpc_request* request, int code,
                                          const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Parameter decoding. A handler lists the members it takes, each with where its value goes:
//
//   uint16_t port_id; int32_t session_id = -1;
//   if (zare_json_decode_object(params, {{"port_id", &port_id},
//                                        {"session_id", &session_id, true}}) != 0) { ... }
//
// -1 when `params` is null or not an object, a member is not listed, a listed member that is not
// optional is missing, or a value has another type or does not fit its integer type (negative for
// an unsigned one, beyond its range, or a fraction). Outputs of members that were decoded before
// the failure may have changed. Optional members that are absent keep their value.
struct zare_json_object_decoder {
    using target = std::variant<uint16_t*, uint32_t*, uint64_t*, int32_t*, bool*, std::string*>;
    const char* name;
    target out;
    bool optional = false;
};
int zare_json_decode_object(const boost::json::value* params,
                            std::initializer_list<zare_json_object_decoder> decoders);

}  // namespace zumet::vorn::tcpstack
