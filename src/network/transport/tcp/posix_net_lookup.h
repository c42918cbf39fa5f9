// The two network look-ups of the POSIX TCP transport: whether the kernel interface that holds a
// local device's address is up (it names the interface), and whether an up route for a peer
// address leaves through a given interface. They choose a data channel's local device and the
// peer address it connects to.
//
// Sources. The interface list comes from the kernel (SIOCGIFCONF, room for 32 entries, and
// SIOCGIFFLAGS) and the routes from "/proc/net/route", which lists the main routing table only:
// loopback routes live in the local table, so 127.0.0.1 is never a data channel's peer. Tests
// install a fixed interface list and another route file.
//
// Route lines after the header: interface, destination, gateway, flags, reference count, use,
// metric, mask; destination and mask as raw hexadecimal 32-bit values (network order as read).
// A line matches when its flags have 0x0001 (route up), address AND mask equals the destination,
// and its interface name equals the given one whole ("eth1" does not match "eth10"). The first
// match wins.
//
// Threads: any thread; the test overrides are set while no transport runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zumet::vorn::network {

inline constexpr size_t QX_POSIX_IF_NAME_LEN = 128;  // the caller's name buffer
inline constexpr uint32_t QX_POSIX_ROUTE_UP = 0x0001;

// One IPv4 interface as the kernel lists it.
struct qx_posix_netif_t {
    char name[16];
    uint32_t addr;  // network order
    bool up;
};

// PosixPortLinkCheck: true when the interface holding `addr` (IPv4, network order) is up; its
// name goes to `name` (QX_POSIX_IF_NAME_LEN bytes) when found, up or not.
bool PosixPortLinkCheck(uint32_t addr, char* name);
// Whether `addr` (network order) is an address of one of this host's interfaces.
bool PosixIsLocalAddress(uint32_t addr);
// PosixGetRouteOutIf: true when an up route for `addr` (network order) leaves through `name`.
bool PosixGetRouteOutIf(const char* name, uint32_t addr);

// Tests: the interface list (`count` entries; NULL restores the kernel's) and the route file
// (NULL restores "/proc/net/route"). The pointed-to memory must outlive its use.
void qx_posix_set_netifs(const qx_posix_netif_t* netifs, int count);
void qx_posix_set_route_file(const char* path);

}  // namespace zumet::vorn::network
