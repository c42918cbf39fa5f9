// Decoding of a request's "params" object into the handler's variables.
#include <boost/json/object.hpp>
#include <limits>
#include <type_traits>

#include "tcpstack/mgmt/jsonrpc.h"

namespace zumet::vorn::tcpstack {
namespace {

// Fills a handler's variables from a JSON "params" object, driven by a list of named, typed
// targets. A first pass over the members refuses names the list lacks, and a second pass over the
// list looks up each name and hands its value to the decoder for the target's type. Integers pass
// only when they fit the target, so nothing is truncated or wrapped. A failure in the second pass
// leaves targets decoded earlier already written, so callers must not use them after -1.
template <class Int>
bool DecodeInteger(const boost::json::value& value, Int* out) {
    if (value.is_int64()) {
        const int64_t v = value.get_int64();
        if constexpr (std::is_unsigned_v<Int>) {
            // The sign is tested before the cast: -1 would become 18446744073709551615, which a
            // uint64_t target would accept.
            if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<Int>::max()) {
                return false;
            }
        } else if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
            return false;
        }
        *out = static_cast<Int>(v);
        return true;
    }
    if (value.is_uint64()) {
        const uint64_t v = value.get_uint64();
        if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
            return false;
        }
        *out = static_cast<Int>(v);
        return true;
    }
    return false;
}

bool DecodeMember(const boost::json::value& value, const zare_json_object_decoder::target& out) {
    return std::visit(
        [&value](auto* target) {
            using T = std::remove_pointer_t<decltype(target)>;
            // bool comes before the integer branch because DecodeInteger would otherwise take
            // numbers for it.
            if constexpr (std::is_same_v<T, bool>) {
                if (!value.is_bool()) {
                    return false;
                }
                *target = value.get_bool();
                return true;
            } else if constexpr (std::is_same_v<T, std::string>) {
                if (!value.is_string()) {
                    return false;
                }
                // Copying by pointer and size keeps a zero byte inside the string.
                target->assign(value.get_string().data(), value.get_string().size());
                return true;
            } else {
                return DecodeInteger(value, target);
            }
        },
        out);
}

}  // namespace

int zare_json_decode_object(const boost::json::value* params,
                            std::initializer_list<zare_json_object_decoder> decoders) {
    if (params == nullptr || !params->is_object()) {
        return -1;
    }
    const boost::json::object& members = params->get_object();
    for (const auto& member : members) {
        bool known = false;
        for (const zare_json_object_decoder& decoder : decoders) {
            known = known || member.key() == decoder.name;
        }
        if (!known) {
            return -1;
        }
    }
    for (const zare_json_object_decoder& decoder : decoders) {
        // A member that is present but null is not absent: it goes to DecodeMember and fails
        // there, even when optional.
        const boost::json::value* value = members.if_contains(decoder.name);
        if (value == nullptr) {
            if (!decoder.optional) {
                return -1;
            }
            // The target keeps the value the caller gave it, which serves as the default.
            continue;
        }
        if (!DecodeMember(*value, decoder.out)) {
            return -1;
        }
    }
    return 0;
}

}  // namespace zumet::vorn::tcpstack
