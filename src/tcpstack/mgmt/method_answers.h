// What the stack's management methods share: answering a request with a value, with -32602
// "Invalid parameters" or with -32603 "Method failed", and the text forms of the addresses their
// answers carry. Thread: whichever thread answers the request (the server's, or the control
// thread's).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

#include "tcpstack/mgmt/jsonrpc.h"

namespace zumet::vorn::tcpstack {

// Answers `request` with `value` (and releases it); logs "failed to write json request" under
// the "zare_rpc" module when no answer can be made.
void zare_rpc_answer(zare_jsonrpc_request* request, boost::json::value value);

// Answers -32602 "Invalid parameters", logged as "zare_json_decode_object failed".
void zare_rpc_invalid_params(zare_jsonrpc_request* request);

// Answers -32603 "Method failed" (a DPDK read failed).
void zare_rpc_method_failed(zare_jsonrpc_request* request);

// The handler of a method without parameters whose answer `Build` makes; parameters given to it
// are answered -32602.
template <boost::json::value (*Build)()>
void zare_rpc_no_params(zare_jsonrpc_request* request, const boost::json::value* params) {
    if (params != nullptr) {
        zare_rpc_invalid_params(request);
        return;
    }
    zare_rpc_answer(request, Build());
}

// "a.b.c.d" of an IPv4 address whose bytes in memory order are the address.
std::string zare_ipv4_text(uint32_t addr);

// "xx:xx:xx:xx:xx:xx" of a 6-byte Ethernet address.
std::string zare_mac_text(const uint8_t* mac);

}  // namespace zumet::vorn::tcpstack
