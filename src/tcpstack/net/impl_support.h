// What the socket implementations (net/posix_impl.cc, net/zazur_impl.cc) share: reading the text
// addresses the layer's callers pass and making sock records. Internal to the net folder.
#pragma once

#include <netinet/in.h>

#include "tcpstack/net/net_impl.h"

namespace zumet::vorn::tcpstack {

// The IPv4 socket address of `text`:`port` (host-order port); false with errno EINVAL for a null
// text, one that is not an IPv4 address, or a port outside 0 to 65535.
bool ParseIpv4Address(const char* text, int port, sockaddr_in* out);

// A new sock record for stack socket id or descriptor `fd` of context `ctx` (the caller frees it
// with delete); null with errno ENOMEM, logged under `module`, when it cannot be allocated.
sock* NewSock(int fd, void* ctx, const char* module);

}  // namespace zumet::vorn::tcpstack
