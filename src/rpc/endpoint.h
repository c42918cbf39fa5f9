// IPv4 endpoints of the RPC runtime and their text forms. The functions keep no state and may
// be called from any thread; ParseEndPoint blocks while it resolves a host name.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zumet::vorn::rpc {

struct EndPoint {
    in_addr ip{};       // network byte order
    uint16_t port = 0;  // host byte order

    sockaddr_in ToSockaddr() const;
    static EndPoint FromSockaddr(const sockaddr_in& addr);
};

// "a.b.c.d:port"
std::string EndPointToString(const EndPoint& endpoint);

// Parses "host:port": host is a dotted IPv4 address or a name resolved once, now, to its first
// IPv4 address; an empty host means every interface (0.0.0.0). The port must be 0..65535 and
// consist of digits only. 0 on success; -1 with *error set to the reason otherwise.
int ParseEndPoint(std::string_view text, EndPoint* endpoint, std::string* error);

}  // namespace zumet::vorn::rpc
