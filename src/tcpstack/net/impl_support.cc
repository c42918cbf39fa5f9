/*
 * Turns text addresses into socket addresses and allocates sock records, reporting failure through
 * errno as well as the result.
 */
#include "tcpstack/net/impl_support.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {

bool ParseIpv4Address(const char* text, int port, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    if (text == nullptr || port < 0 || port > UINT16_MAX ||
        inet_pton(AF_INET, text, &out->sin_addr) != 1) {
        // inet_pton returns 0 for malformed text without setting errno, so it is set here.
        errno = EINVAL;
        return false;
    }
    out->sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

sock* NewSock(int fd, void* ctx, const char* module) {
    // The braces zero the record; a null prev_next marks a sock in no group.
    sock* s = new (std::nothrow) sock{};
    if (s == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, module, "sock allocation failed\n");
        errno = ENOMEM;
        return nullptr;
    }
    s->fd = fd;
    s->ctx = ctx;
    return s;
}

}  // namespace zumet::vorn::tcpstack
