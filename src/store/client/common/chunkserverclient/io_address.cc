#include "store/client/common/chunkserverclient/io_address.h"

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
        pos = end + 1;
    }
    return pieces;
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
    const std::vector<std::string_view> pieces = SplitNonEmpty(entries[0], '@');
    if (!pieces.empty()) {
        parsed.data_address = pieces[0];
    }
    if (pieces.size() >= 2) {
        const std::string sub_queue(pieces[1]);  // strtol needs a terminated string
        parsed.has_sub_queue = true;
        parsed.sub_queue = static_cast<uint32_t>(std::strtol(sub_queue.c_str(), nullptr, 10));
    }
    return parsed;
}

}  // namespace zumet::vorn::store::cc
