/*
 * Turns a disk's published address text into separate control and data targets, then decides
 * whether the data target may be opened. Parsing is lenient and accepts malformed text, so the
 * strict check runs on the parsed result and rereads the sub-queue as text.
 */
#include "store/client/common/chunkserverclient/io_address.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <vector>

namespace zumet::vorn::store::cc {
namespace {

// The non-empty pieces of `text` between runs of `separator`.
std::vector<std::string_view> SplitNonEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(separator, pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > pos) {
            pieces.push_back(text.substr(pos, end - pos));
        }
        // When no separator was left, end is text.size(), so pos passes the size and the loop
        // ends; ",,a,b," yields a and b.
        pos = end + 1;
    }
    return pieces;
}

// `text` is 1 to `max_digits` decimal digits whose value lies in [min, max].
bool DecimalInRange(std::string_view text, size_t max_digits, uint32_t min, uint32_t max) {
    // The digit limit also keeps value from overflowing: five digits reach at most 99999.
    if (text.empty() || text.size() > max_digits) {
        return false;
    }
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value >= min && value <= max;
}

}  // namespace

IoAddress ParseIoAddress(std::string_view io_address) {
    IoAddress parsed;
    const std::vector<std::string_view> entries = SplitNonEmpty(io_address, ',');
    if (entries.size() == 2) {
        parsed.control_address = entries[1];
    } else if (entries.size() == 1) {
        parsed.control_address = entries[0];
    }
    if (entries.empty()) {
        return parsed;
    }
    // Entry 1 is read however many entries there are: "a,b,c" gives data address a and an empty
    // control address.
    const std::vector<std::string_view> pieces = SplitNonEmpty(entries[0], '@');
    if (!pieces.empty()) {
        parsed.data_address = pieces[0];
    }
    if (pieces.size() >= 2) {
        const std::string sub_queue(pieces[1]);  // strtol needs a terminated string
        parsed.has_sub_queue = true;
        parsed.sub_queue_text = sub_queue;
        parsed.sub_queue = static_cast<uint32_t>(std::strtol(sub_queue.c_str(), nullptr, 10));
    }
    return parsed;
}

bool IsOwnProtocolTarget(const IoAddress& parsed) {
    const std::string_view address = parsed.data_address;
    const size_t colon = address.rfind(':');
    // The npos test must come first, since npos + 1 wraps to 0 and the whole text would be judged
    // as a port.
    if (colon == std::string_view::npos ||
        !DecimalInRange(address.substr(colon + 1), 5, 1, 65535)) {
        return false;
    }
    const std::string host(address.substr(0, colon));
    in_addr ignored{};
    // inet_pton takes dotted-quad decimal only: no host name, octal, hex or short form.
    if (inet_pton(AF_INET, host.c_str(), &ignored) != 1) {
        return false;
    }
    // The text is tested, not the number, because strtol reads "3x" as 3.
    return !parsed.has_sub_queue || DecimalInRange(parsed.sub_queue_text, 3, 0, 255);
}

}  // namespace zumet::vorn::store::cc
