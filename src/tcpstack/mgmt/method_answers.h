// What the stack's management methods share: answering a request with a value or with -32602
// "Invalid parameters", and the text forms of the addresses their answers carry.
// Thread: whichever thread answers the request (the server's, or the control thread's).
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

// "a.b.c.d" of an IPv4 address whose bytes in memory order are the address.
std::string zare_ipv4_text(uint32_t addr);

// "xx:xx:xx:xx:xx:xx" of a 6-byte Ethernet address.
std::string zare_mac_text(const uint8_t* mac);

}  // namespace zumet::vorn::tcpstack
