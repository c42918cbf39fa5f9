/*
 * Turns the outcome of a management method into a JSON-RPC answer, either a value or one of two
 * fixed errors, and formats IPv4 and MAC addresses for those answers.
 */
#include "tcpstack/mgmt/method_answers.h"

#include <cstdio>
#include <utility>

#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "zare_rpc";

}  // namespace

void zare_rpc_answer(zare_jsonrpc_request* request, boost::json::value value) {
    boost::json::value* result = zare_jsonrpc_begin_result(request);
    if (result == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to write json request\n");
        return;
    }
    *result = std::move(value);
    // The value has to be in place before this call, which finishes what zare_jsonrpc_begin_result
    // opened.
    zare_jsonrpc_end_result(request, result);
}

void zare_rpc_invalid_params(zare_jsonrpc_request* request) {
    ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "zare_json_decode_object failed\n");
    zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_INVALID_PARAMS,
                                     "Invalid parameters");
}

void zare_rpc_method_failed(zare_jsonrpc_request* request) {
    zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_INTERNAL_ERROR, "Method failed");
}

std::string zare_ipv4_text(uint32_t addr) {
    const auto* b = reinterpret_cast<const uint8_t*>(&addr);
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

std::string zare_mac_text(const uint8_t* mac) {
    // Six pairs of digits and five colons make 17 characters, plus the null.
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return text;
}

}  // namespace zumet::vorn::tcpstack
