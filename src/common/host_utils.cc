// Host address helpers; see host_utils.h.
#include "common/host_utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/sharded_map.h"

namespace zumet::vorn::common {

namespace {

// Both functions sit in one object so that they are replaced together: a list made by one source's
// get must go back to the same source's release.
InterfaceListSource interface_list_source{&::getifaddrs, &::freeifaddrs};

// std::stoi's reading of `text` without its exceptions: false where it would throw.
bool ReadIntAsStoi(const std::string& text, int* value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol leaves errno alone on success, so an ERANGE left by an earlier call would reject a
    // good number.
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    // No digits leave end at begin. The INT limits matter where long is wider than int:
    // "3000000000" fits a 64-bit long but is refused here.
    if (end == begin || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
        return false;
    }
    *value = static_cast<int>(parsed);
    return true;
}

struct SubnetKey {
    uint32_t net;
    uint8_t prefix_len;
    bool operator==(const SubnetKey&) const = default;
};

struct SubnetKeyHash {
    size_t operator()(const SubnetKey& key) const {
        // The shift frees the low byte for the prefix, so different keys give different 40-bit
        // inputs to the hash: net 0x0A with prefix 8 becomes 0xA08.
        return std::hash<uint64_t>{}((uint64_t{key.net} << 8) | key.prefix_len);
    }
};

struct SubnetAddress {
    uint32_t addr;
    std::string text;
};

// The process-wide host facts and subnet cache, made on first use, destroyed at exit.
struct LocalAddressInfo {
    LocalAddressInfo() {
        // Zero-filled and passed one byte short, so even a truncated name stays terminated.
        char name[256] = {};
        if (gethostname(name, sizeof(name) - 1) != 0) {
            return;
        }
        hostname = name;
        host_ip = GetLocalInAddr(0, 0);
        host_ip_str = InAddrToStr(host_ip);
    }

    std::string hostname;
    std::string host_ip_str;
    uint32_t host_ip = 0;
    // Only successful lookups are added; entries are never changed or removed.
    ShardedMap<SubnetKey, SubnetAddress, SubnetKeyHash, 16> subnets;
};

LocalAddressInfo& Info() {
    // Initialisation of a local static runs once even when threads race here. The constructor must
    // not reach Info() again, since re-entering it during initialisation is undefined;
    // GetLocalInAddr therefore stays independent of the cache.
    static LocalAddressInfo info;
    return info;
}

// The cached answer for the subnet; null when no local address lies in it.
const SubnetAddress* LookUpSubnet(uint32_t net, uint8_t prefix_len) {
    LocalAddressInfo& info = Info();
    const SubnetKey key{net, prefix_len};
    if (const SubnetAddress* cached = info.subnets.Find(key)) {
        return cached;
    }
    const uint32_t addr = GetLocalInAddr(net, prefix_len);  // no lock held
    if (addr == kNoLocalAddress) {
        return nullptr;
    }
    // Threads that miss on the same key together each walk the interfaces and each arrive here.
    // The returned pointer is read after this call, which relies on entries staying in place
    // unchanged.
    return &info.subnets.Insert(key, SubnetAddress{addr, InAddrToStr(addr)});
}

}  // namespace

std::string InAddrToStr(uint32_t addr) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = addr;
    inet_ntop(AF_INET, &in, text, sizeof(text));
    return text;
}

std::string InAddrToStr(uint32_t addr, uint16_t port) {
    return InAddrToStr(addr) + ":" + std::to_string(ntohs(port));
}

uint32_t StrToInAddr(const std::string& text) {
    size_t start = 0;
    // inet_pton accepts no leading blanks. The cast is needed because isspace is undefined for
    // negative char values.
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) {
        ++start;
    }
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str() + start, &addr) != 1) {
        return 0;
    }
    return addr.s_addr;
}

uint32_t StrToInAddr(const std::string& text, uint16_t* port) {
    *port = 0;
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return StrToInAddr(text);
    }
    const uint32_t addr = StrToInAddr(text.substr(0, colon));
    int value = 0;
    // The port is range-checked as an int before narrowing, so 65616 gives 0 instead of wrapping
    // to 80.
    if (ReadIntAsStoi(text.substr(colon + 1), &value) && value >= 1 && value <= 65534) {
        *port = htons(static_cast<uint16_t>(value));
    }
    return addr;
}

int StrToInAddrs(const std::string& text, std::vector<std::pair<uint32_t, uint16_t>>* out) {
    size_t item_start = 0;
    while (true) {
        const size_t separator = text.find_first_of(",;", item_start);
        const size_t item_end = separator == std::string::npos ? text.size() : separator;
        uint16_t port = 0;
        const uint32_t addr = StrToInAddr(text.substr(item_start, item_end - item_start), &port);
        out->emplace_back(addr, port);
        if (separator == std::string::npos) {
            return 0;
        }
        item_start = separator + 1;
    }
}

uint32_t GetLocalInAddr(uint32_t net, uint8_t prefix_len) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0. For 24,
    // ~0u << 8 is 0xFFFFFF00, and htonl puts it in the byte order of the addresses.
    const uint32_t mask = prefix_len == 0    ? 0
                          : prefix_len >= 32 ? 0xFFFFFFFFu
                                             : htonl(~0u << (32 - prefix_len));
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    const InterfaceListSource source = interface_list_source;
    ifaddrs* list = nullptr;
    if (source.get(&list) != 0) {
        return kNoLocalAddress;
    }
    uint32_t found = kNoLocalAddress;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs reports a null ifa_addr for an interface without an address, and the family
        // must be known before the cast below.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const uint32_t addr =
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        if ((addr & mask) != (net & mask) || (addr == loopback && net != loopback)) {
            continue;
        }
        found = addr;
        // Leaves the loop instead of returning, so the list is still released below.
        break;
    }
    if (list != nullptr) {
        source.release(list);
    }
    return found;
}

const std::string& GetHostname() {
    return Info().hostname;
}

const std::string& GetHostIPStr() {
    return Info().host_ip_str;
}

uint32_t GetHostIP() {
    return Info().host_ip;
}

uint32_t GetSubnetIP(uint32_t net, uint8_t prefix_len) {
    const SubnetAddress* found = LookUpSubnet(net, prefix_len);
    return found != nullptr ? found->addr : kNoLocalAddress;
}

std::string GetSubnetIPStr(uint32_t net, uint8_t prefix_len) {
    if (net == 0) {
        return "";
    }
    const SubnetAddress* found = LookUpSubnet(net, prefix_len);
    return found != nullptr ? found->text : std::string();
}

bool ParseSubnetMask(const std::string& text, uint32_t* net, uint8_t* prefix_len) {
    if (net != nullptr) {
        *net = 0;
    }
    if (prefix_len != nullptr) {
        *prefix_len = 32;
    }
    const size_t slash = text.find('/');
    if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) {
        return false;
    }
    if (net != nullptr) {
        *net = StrToInAddr(text.substr(0, slash));
    }
    int prefix = 0;
    if (!ReadIntAsStoi(text.substr(slash + 1), &prefix)) {
        return false;
    }
    // The cast keeps the low byte: 264 becomes 8, and -1 becomes 255, which the lookup treats like
    // 32.
    if (prefix_len != nullptr) {
        *prefix_len = static_cast<uint8_t>(prefix);
    }
    return true;
}

uint32_t GetSubnetIP(const std::string& text, uint32_t fallback) {
    uint32_t net = 0;
    uint8_t prefix_len = 32;
    if (text.empty() || !ParseSubnetMask(text, &net, &prefix_len)) {
        return fallback;
    }
    return GetSubnetIP(net, prefix_len);
}

InterfaceListSource SetInterfaceListSource(InterfaceListSource source) {
    const InterfaceListSource previous = interface_list_source;
    interface_list_source = source;
    return previous;
}

}  // namespace zumet::vorn::common
