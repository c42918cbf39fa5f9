// Framing of management connections and the check of a request's envelope.
#include "tcpstack/mgmt/jsonrpc_decoder.h"

#include <boost/json/object.hpp>

#include "tcpstack/mgmt/jsonrpc.h"

namespace zumet::vorn::tcpstack {

// Stops at the end of the current value and leaves later bytes unused, so Feed passes them in
// again: for "{}{}" the first call uses 2 bytes and sets complete.
size_t JsonRpcDecoder::Step(const char* data, size_t size, bool* complete) {
    boost::json::error_code ec;
    const size_t used = parser_.write_some(data, size, ec);
    if (ec) {
        return kFailed;
    }
    value_bytes_ += used;
    // The count runs across calls until TakeValue clears it, so a value sent in many small pieces
    // meets the same bound.
    if (value_bytes_ > kMaxValueBytes) {
        return kFailed;
    }
    *complete = parser_.done();
    // The parser takes every byte it is given until a value is complete; a stall would loop.
    if (used == 0 && !*complete) {
        return kFailed;
    }
    return used;
}

// Call only after Step reported a complete value. Parser and byte count are reset together, so the
// next value starts from nothing.
boost::json::value JsonRpcDecoder::TakeValue() {
    boost::json::value value = parser_.release();
    parser_.reset();
    value_bytes_ = 0;
    return value;
}

// Moves the id and params out of value, so the caller must use only the envelope afterwards.
int zare_jsonrpc_check_envelope(boost::json::value&& value, zare_jsonrpc_envelope* out) {
    out->id = nullptr;
    out->has_id = false;
    boost::json::object* request = value.if_object();
    if (request == nullptr) {
        return ZARE_JSONRPC_ERROR_INVALID_REQUEST;
    }
    // The id is taken before the other checks so that a request failing them can still be answered
    // under its own id. A null id counts as present and is no notification; 1.5 or true is
    // refused.
    if (boost::json::value* id = request->if_contains("id")) {
        if (!id->is_string() && !id->is_int64() && !id->is_uint64() && !id->is_null()) {
            return ZARE_JSONRPC_ERROR_INVALID_REQUEST;
        }
        out->has_id = true;
        out->id = std::move(*id);
    }
    const boost::json::value* version = request->if_contains("jsonrpc");
    if (version == nullptr || !version->is_string() || version->get_string() != "2.0") {
        return ZARE_JSONRPC_ERROR_INVALID_REQUEST;
    }
    const boost::json::value* method = request->if_contains("method");
    if (method == nullptr || !method->is_string()) {
        return ZARE_JSONRPC_ERROR_INVALID_REQUEST;
    }
    out->method.assign(method->get_string().data(), method->get_string().size());
    out->has_params = false;
    out->params = nullptr;
    if (boost::json::value* params = request->if_contains("params")) {
        if (!params->is_object() && !params->is_array()) {
            return ZARE_JSONRPC_ERROR_INVALID_REQUEST;
        }
        out->has_params = true;
        out->params = std::move(*params);
    }
    return 0;
}

}  // namespace zumet::vorn::tcpstack
