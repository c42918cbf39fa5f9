// The PCI allow list of the ovat TCP transport: the bus addresses of the network ports that carry
// the context's device addresses, so that the EAL and the stack take those ports only.
//
// Per device address:
//   1. the InfiniBand list: for every symbolic link of the InfiniBand class directory other than
//      "." and "..", the target of "<dir>/<entry>/device" from "0000:" on, once each;
//   2. every kernel IPv4 interface (room for 32) whose address is the device's, its name cut at
//      the first '.' (a VLAN's parent);
//   3. a bonding master (IFF_MASTER): its slaves are the "Interface:" lines of
//      "<bonding dir>/<name>" (at most 18), and a slave's bus address (the driver information) is
//      added when it is in the InfiniBand list; any other interface adds its own bus address.
// An address is added once (addresses separated by commas), and only while the list stays below 33
// characters per device of the context (room for two addresses each). A device whose search
// fails (no bonding file, no driver information) adds nothing; the failure is logged.
//
// The file places and the three kernel queries come from a platform record, so tests run the
// search over fake files and interfaces.
//
// Threads: the thread that runs QxInit.
#pragma once

#include <net/if.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zumet::vorn::network {

inline constexpr size_t QX_OVAT_ALLOW_PER_DEV = 33;  // the list stays below this per device
inline constexpr int QX_OVAT_MAX_NETIFS = 32;
inline constexpr int QX_OVAT_MAX_BOND_SLAVES = 18;

// One kernel IPv4 interface.
struct qx_ovat_netif_t {
    char name[IFNAMSIZ];
    uint32_t addr;  // network order
};

struct qx_ovat_platform_t {
    const char* infiniband_dir;  // "/sys/class/infiniband"
    const char* bonding_dir;     // "/proc/net/bonding"
    // The IPv4 interfaces (SIOCGIFCONF): how many were written (at most `max`), or -1.
    int (*list_netifs)(qx_ovat_netif_t* out, int max);
    // The interface flags (SIOCGIFFLAGS): 0 or -1.
    int (*netif_flags)(const char* name, unsigned* flags);
    // The driver's bus address (SIOCETHTOOL, ETHTOOL_GDRVINFO) into `out` of `len` bytes: 0 or -1.
    int (*bus_info)(const char* name, char* out, size_t len);
};

// The system's files and the kernel's answers.
const qx_ovat_platform_t* qx_ovat_system_platform();

// The allow list of a context's devices and the number of ports kwbuf is sized for.
struct qx_ovat_allow_t {
    std::string list;  // comma-separated PCI addresses; empty: none (every port)
    uint32_t ports;    // the addresses found, or the device count when none was
};

// Runs the search for each of the `count` device addresses (network order) in turn.
qx_ovat_allow_t qx_ovat_build_allow_list(const qx_ovat_platform_t& platform, const uint32_t* addrs,
                                         uint32_t count);

}  // namespace zumet::vorn::network
