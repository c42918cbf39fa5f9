// The POSIX TCP transport's interface and route look-ups; see posix_net_lookup.h.
#include "network/transport/tcp/posix_net_lookup.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "network/transport/net_log.h"

namespace zumet::vorn::network {

namespace {

// Finds which interface holds an IPv4 address and whether a route for an address leaves through a
// named interface. Both address look-ups go through FindNetif, which scans the installed list when
// there is one and otherwise asks the kernel again on each call; the route look-up likewise
// rereads its file each time, so nothing is cached. The overrides are plain globals without a
// lock, which is why the setters must not run beside a look-up.
constexpr int kMaxNetifs = 32;
constexpr char kRouteFile[] = "/proc/net/route";

const qx_posix_netif_t* g_netifs = nullptr;
int g_netif_count = 0;
const char* g_route_file = kRouteFile;

// The kernel's IPv4 interfaces into `out`: how many, or -1.
int KernelNetifs(qx_posix_netif_t* out) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    ifreq reqs[kMaxNetifs];
    ifconf conf{};
    conf.ifc_len = sizeof(reqs);
    conf.ifc_req = reqs;
    if (ioctl(fd, SIOCGIFCONF, &conf) != 0) {
        close(fd);
        QX_LOG(QX_LOG_ERROR, "failed to set SIOCGIFCONF by ioctl.\n");
        return -1;
    }
    // The kernel sets ifc_len to the bytes it filled, so with a 40-byte ifreq a result of 80 means
    // two entries.
    const int n = conf.ifc_len / static_cast<int>(sizeof(ifreq));
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (reqs[i].ifr_addr.sa_family != AF_INET) {
            continue;
        }
        qx_posix_netif_t& netif = out[count++];
        std::memcpy(netif.name, reqs[i].ifr_name, sizeof(netif.name));
        netif.name[sizeof(netif.name) - 1] = '\0';
        netif.addr = reinterpret_cast<const sockaddr_in*>(&reqs[i].ifr_addr)->sin_addr.s_addr;
        ifreq flags{};
        std::memcpy(flags.ifr_name, netif.name, sizeof(netif.name));
        // A failed flags query counts as down, but the entry stays in the list, so its address is
        // still found.
        netif.up = ioctl(fd, SIOCGIFFLAGS, &flags) == 0 && (flags.ifr_flags & IFF_UP) != 0;
    }
    close(fd);
    return count;
}

// The interface holding `addr`, copied into `out`: false when none does.
bool FindNetif(uint32_t addr, qx_posix_netif_t* out) {
    qx_posix_netif_t kernel[kMaxNetifs];
    const qx_posix_netif_t* netifs = g_netifs;
    int count = g_netif_count;
    if (netifs == nullptr) {
        count = KernelNetifs(kernel);
        netifs = kernel;
    }
    // A count of -1 from KernelNetifs runs this loop zero times, so a kernel failure reads as not
    // found.
    for (int i = 0; i < count; ++i) {
        if (netifs[i].addr == addr) {
            *out = netifs[i];
            return true;
        }
    }
    return false;
}

}  // namespace

bool PosixPortLinkCheck(uint32_t addr, char* name) {
    qx_posix_netif_t netif{};
    if (!FindNetif(addr, &netif)) {
        return false;
    }
    std::snprintf(name, QX_POSIX_IF_NAME_LEN, "%s", netif.name);
    return netif.up;
}

bool PosixIsLocalAddress(uint32_t addr) {
    qx_posix_netif_t netif{};
    return FindNetif(addr, &netif);
}

bool PosixGetRouteOutIf(const char* name, uint32_t addr) {
    FILE* file = std::fopen(g_route_file, "re");
    if (file == nullptr) {
        QX_LOG(QX_LOG_ERROR, "posix failed to open the proc/net/route file.\n");
        return false;
    }
    char line[256];
    bool found = false;
    bool header = true;
    while (!found && std::fgets(line, sizeof(line), file) != nullptr) {
        if (header) {
            header = false;
            continue;
        }
        char iface[64];
        unsigned dest = 0;
        unsigned gateway = 0;
        unsigned flags = 0;
        int refs = 0;
        int use = 0;
        int metric = 0;
        unsigned mask = 0;
        // A line counts only when all eight fields convert; %63s leaves room for the terminator in
        // iface.
        if (std::sscanf(line, " %63s%x%x%x%d%d%d%x", iface, &dest, &gateway, &flags, &refs, &use,
                        &metric, &mask) != 8) {
            continue;
        }
        found = (flags & QX_POSIX_ROUTE_UP) != 0 && (addr & mask) == dest &&
                std::strcmp(iface, name) == 0;
    }
    std::fclose(file);
    return found;
}

void qx_posix_set_netifs(const qx_posix_netif_t* netifs, int count) {
    g_netifs = netifs;
    g_netif_count = netifs != nullptr ? count : 0;
}

void qx_posix_set_route_file(const char* path) {
    g_route_file = path != nullptr ? path : kRouteFile;
}

}  // namespace zumet::vorn::network
