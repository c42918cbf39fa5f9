/*
 * Converts IPv4 endpoints to and from socket addresses and text, swapping the port between host
 * and network byte order. Parsing checks the port first, so a bad one fails without a name lookup.
 */
#include "rpc/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <charconv>
#include <cstring>

namespace zumet::vorn::rpc {

sockaddr_in EndPoint::ToSockaddr() const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = ip;
    addr.sin_port = htons(port);
    return addr;
}

EndPoint EndPoint::FromSockaddr(const sockaddr_in& addr) {
    EndPoint endpoint;
    endpoint.ip = addr.sin_addr;
    endpoint.port = ntohs(addr.sin_port);
    return endpoint;
}

std::string EndPointToString(const EndPoint& endpoint) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &endpoint.ip, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(endpoint.port);
}

int ParseEndPoint(std::string_view text, EndPoint* endpoint, std::string* error) {
    // Splits at the last colon: "a:b:80" gives host "a:b" and port text "80".
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        *error = "no ':' before the port in \"" + std::string(text) + "\"";
        return -1;
    }
    const std::string host(text.substr(0, colon));
    const std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first non-digit, so the end check is what refuses "80x". The range
    // check must precede the narrowing cast, which would turn 65536 into 0.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
        port > 65535) {
        *error = "bad port in \"" + std::string(text) + "\"";
        return -1;
    }
    // Filled locally, so *endpoint stays untouched on every failure.
    EndPoint parsed;
    parsed.port = static_cast<uint16_t>(port);
    if (host.empty()) {
        parsed.ip.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, host.c_str(), &parsed.ip) != 1) {
        addrinfo hints{};
        // Asking for AF_INET only is what makes the cast to sockaddr_in below valid.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
        if (rc != 0 || result == nullptr) {
            *error = "cannot resolve \"" + host + "\": " + gai_strerror(rc);
            return -1;
        }
        // Copied out before freeaddrinfo releases the list.
        parsed.ip = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
        freeaddrinfo(result);
    }
    *endpoint = parsed;
    return 0;
}

}  // namespace zumet::vorn::rpc
