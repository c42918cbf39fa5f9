// Fuzzes the management server's framing and decoding: the byte stream a client writes to its
// connection, cut into pieces as reads would deliver it, then every value's JSON-RPC envelope and
// its "params" decoded the way the methods decode theirs. The first input byte chooses the cut
// (each piece 1 + (seed x (n + 1)) mod 61 bytes). A read past a buffer, a value the bound should
// have refused, or an endless loop is found.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tcpstack/mgmt/jsonrpc.h"
#include "tcpstack/mgmt/jsonrpc_decoder.h"

namespace {

using namespace zumet::vorn::tcpstack;

volatile size_t g_sink;

// The parameter shapes of the stack's methods: every integer width, strings, flags, optional.
void DecodeParams(const boost::json::value* params) {
    std::string capture_point;
    std::string file;
    std::string bpf;
    uint32_t count = 0;
    uint16_t port = 0;
    int32_t session = -1;
    uint64_t big = 0;
    bool enable = false;
    const int rc = zare_json_decode_object(params, {{"capture_point", &capture_point, true},
                                                    {"file", &file, true},
                                                    {"bpf_str", &bpf, true},
                                                    {"count", &count, true},
                                                    {"src_port", &port, true},
                                                    {"session_id", &session, true},
                                                    {"id", &big, true},
                                                    {"enable", &enable, true}});
    g_sink = g_sink + static_cast<size_t>(rc) + capture_point.size() + file.size() + bpf.size() +
             count + port + static_cast<size_t>(session) + big + enable;
}

void HandleValue(boost::json::value&& value) {
    zare_jsonrpc_envelope envelope;
    if (zare_jsonrpc_check_envelope(std::move(value), &envelope) != 0) {
        return;
    }
    g_sink = g_sink + envelope.method.size() + envelope.has_id;
    DecodeParams(envelope.has_params ? &envelope.params : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t seed = data[0];
    const char* stream = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    JsonRpcDecoder decoder;
    for (size_t piece = 0; left > 0; ++piece) {
        const size_t n = std::min(left, 1 + (seed * (piece + 1)) % 61);
        if (!decoder.Feed(stream, n, HandleValue)) {
            break;
        }
        stream += n;
        left -= n;
    }
    return 0;
}
