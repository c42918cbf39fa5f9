// The byte stream of one management connection, cut into JSON-RPC 2.0 requests.
//
// A client may write its values back to back, with or without white space between them, and a
// value may arrive in any number of pieces: the decoder keeps the value being parsed across
// Feed calls (Boost.JSON's stream_parser) and hands each complete one on. A stream that is not
// JSON, or one value above kMaxValueBytes, cannot be cut any further: Feed then reports the
// parse error and the connection is answered -32700 and closed.
//
// zare_jsonrpc_check_envelope then checks that a value is a request: an object with "jsonrpc"
// "2.0", a string "method", an "id" that is a string, an integer or null (absent: a
// notification) and "params" that is an object or an array when present. Other members are
// ignored.
//
// Threads: one decoder per connection, used by the thread that polls the server.
#pragma once

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string>

namespace zumet::vorn::tcpstack {

struct zare_jsonrpc_envelope {
    std::string method;
    bool has_id = false;
    boost::json::value id;  // null without an id
    bool has_params = false;
    boost::json::value params;
};

// 0 for a request (filled into `out`), or ZARE_JSONRPC_ERROR_INVALID_REQUEST; `out->id` then
// holds the id to answer with (null when the id itself is not valid).
int zare_jsonrpc_check_envelope(boost::json::value&& value, zare_jsonrpc_envelope* out);

class JsonRpcDecoder {
  public:
    // The largest value a client may send, in bytes, white space before it included.
    static constexpr size_t kMaxValueBytes = 32u << 20;

    // Parses `size` bytes; calls on_value(boost::json::value&&) for every value they complete,
    // in order. False on a parse error or a value above the bound: the decoder must not be fed
    // again.
    template <class OnValue>
    bool Feed(const char* data, size_t size, OnValue&& on_value) {
        while (size > 0) {
            bool complete = false;
            const size_t used = Step(data, size, &complete);
            if (used == kFailed) {
                return false;
            }
            data += used;
            size -= used;
            if (complete) {
                on_value(TakeValue());
            }
        }
        return true;
    }

  private:
    static constexpr size_t kFailed = static_cast<size_t>(-1);

    // Parses into the current value; the bytes used, or kFailed.
    size_t Step(const char* data, size_t size, bool* complete);
    boost::json::value TakeValue();

    boost::json::stream_parser parser_;
    size_t value_bytes_ = 0;  // fed into the current value so far
};

}  // namespace zumet::vorn::tcpstack
