// Fuzzes the io_address parser with whatever a chunk master might publish, and checks what the
// disk address table relies on: the data address is one "@"-free, ","-free piece, the control
// address holds no ",", and a sub-queue is only read from behind a data address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/client/common/chunkserverclient/io_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const zumet::vorn::store::cc::IoAddress parsed = zumet::vorn::store::cc::ParseIoAddress(text);
    if (parsed.data_address.find_first_of(",@") != std::string_view::npos) {
        std::abort();
    }
    if (parsed.control_address.find(',') != std::string_view::npos) {
        std::abort();
    }
    if (parsed.has_sub_queue && parsed.data_address.empty()) {
        std::abort();
    }
    if (!parsed.has_sub_queue && parsed.sub_queue != 0) {
        std::abort();
    }
    if (parsed.data_address.size() > size || parsed.control_address.size() > size) {
        std::abort();
    }
    return 0;
}
