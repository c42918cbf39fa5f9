// Fuzzes the host helpers' text parsers with arbitrary text.
//
// Checked: nothing crashes or throws; a list yields one pair per item (separators + 1); a port
// is 0 or a value from 1 to 65534; an address that parses prints back to text that parses to
// the same address; ParseSubnetMask accepts only texts with exactly one '/'.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/host_utils.h"

namespace {

using namespace zumet::vorn::common;

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const uint32_t addr = StrToInAddr(text);
    if (addr != 0) {
        Check(StrToInAddr(InAddrToStr(addr)) == addr);
    }

    uint16_t port = 1;
    const uint32_t addr_with_port = StrToInAddr(text, &port);
    const uint16_t host_port = ntohs(port);
    Check(port == 0 || (host_port >= 1 && host_port <= 65534));
    if (text.find(':') == std::string::npos) {
        Check(port == 0 && addr_with_port == addr);
    }

    std::vector<std::pair<uint32_t, uint16_t>> pairs = {{1, 1}};
    Check(StrToInAddrs(text, &pairs) == 0);
    const auto separators =
        std::count_if(text.begin(), text.end(), [](char c) { return c == ',' || c == ';'; });
    Check(pairs.size() == static_cast<size_t>(separators) + 2);

    uint32_t net = 7;
    uint8_t prefix = 7;
    if (ParseSubnetMask(text, &net, &prefix)) {
        Check(std::count(text.begin(), text.end(), '/') == 1);
    }
    return 0;
}
