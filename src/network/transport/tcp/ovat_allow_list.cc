// The ovat TCP transport's PCI allow list; see ovat_allow_list.h.
#include "network/transport/tcp/ovat_allow_list.h"

#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "network/transport/net_log.h"

namespace zumet::vorn::network {

namespace {

// Upper bound in characters for the text InfinibandList builds, commas included. A 12-character
// address takes 13 with its comma, so 78 of them (1014) fit and a 79th (1027) is left out.
constexpr size_t kInfinibandListMax = 1023;

// Whether the comma-separated `list` holds `entry` as one of its items.
bool Holds(const std::string& list, const std::string& entry) {
    // Items are compared whole, so "0000:3b:00.1" is not found in "0000:3b:00.10". The lists built
    // here end in a comma, which makes the last item empty; an empty `entry` therefore matches,
    // and Append tests for an empty address itself.
    size_t begin = 0;
    while (begin <= list.size()) {
        size_t end = list.find(',', begin);
        if (end == std::string::npos) {
            end = list.size();
        }
        if (list.compare(begin, end - begin, entry) == 0) {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

// The PCI addresses of the InfiniBand devices, each followed by a comma.
std::string InfinibandList(const char* dir_path) {
    std::string list;
    DIR* dir = opendir(dir_path);
    if (dir == nullptr) {
        // Without the directory the result is empty, and CollectBdfs then accepts no bond slave,
        // since it looks each one up in this list.
        return list;
    }
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        char path[512];
        std::snprintf(path, sizeof(path), "%s/%s", dir_path, entry->d_name);
        struct stat st {};
        // lstat looks at the entry itself; stat would follow the link and S_ISLNK could never be
        // true.
        if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) {
            continue;
        }
        std::snprintf(path, sizeof(path), "%s/%s/device", dir_path, entry->d_name);
        char target[512];
        // readlink writes no terminating zero, so one byte is kept back for the one added below.
        const ssize_t n = readlink(path, target, sizeof(target) - 1);
        if (n <= 0) {
            continue;
        }
        target[n] = '\0';
        // The address is the tail of the link target: "../../../0000:3b:00.0" gives
        // "0000:3b:00.0". A target without "0000:" is passed over.
        const char* bdf = std::strstr(target, "0000:");
        if (bdf == nullptr || Holds(list, bdf) ||
            list.size() + std::strlen(bdf) + 1 > kInfinibandListMax) {
            continue;
        }
        list.append(bdf).push_back(',');
    }
    closedir(dir);
    return list;
}

// Appends `bdf` with a comma when it is new and the list stays within its bound.
bool Append(const std::string& bdf, uint32_t dev_count, std::string* allow) {
    // The limit grows with the number of requested addresses, and the list stays strictly below it
    // with its comma counted. A refused address returns false, so CollectBdfs does not count it as
    // a port.
    if (bdf.empty() || Holds(*allow, bdf) ||
        allow->size() + bdf.size() + 1 >= QX_OVAT_ALLOW_PER_DEV * dev_count) {
        return false;
    }
    allow->append(bdf).push_back(',');
    return true;
}

// The bus address the platform reports for an interface, or an empty string when the query fails;
// Append and the slave check both drop an empty one.
std::string BusOf(const qx_ovat_platform_t& platform, const char* name) {
    char bus[ETHTOOL_BUSINFO_LEN + 1] = "";
    if (platform.bus_info(name, bus, sizeof(bus)) != 0) {
        return {};
    }
    return bus;
}

// The slaves of bonding master `name`, or false when its file cannot be read (logged).
bool BondSlaves(const qx_ovat_platform_t& platform, const char* name,
                std::vector<std::string>* slaves) {
    char path[512];
    std::snprintf(path, sizeof(path), "%s/%s", platform.bonding_dir, name);
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        QX_LOG(QX_LOG_ERROR, "failed to open the file about bond configure.<%s>\n", path);
        return false;
    }
    char line[256];
    while (std::fgets(line, sizeof(line), file) != nullptr &&
           slaves->size() < static_cast<size_t>(QX_OVAT_MAX_BOND_SLAVES)) {
        // Only lines naming an interface count: "Slave Interface: ens1f0" yields "ens1f0" once the
        // blanks and the newline are trimmed. A file without such lines still returns true, with
        // no slaves.
        const char* key = std::strstr(line, "Interface:");
        if (key == nullptr) {
            continue;
        }
        std::string slave(key + std::strlen("Interface:"));
        const size_t first = slave.find_first_not_of(" \t");
        const size_t last = slave.find_last_not_of(" \t\r\n");
        if (first != std::string::npos && last != std::string::npos && last >= first) {
            slaves->push_back(slave.substr(first, last - first + 1));
        }
    }
    std::fclose(file);
    return true;
}

// ---- The system's answers ----

int SystemNetifs(qx_ovat_netif_t* out, int max) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    ifreq requests[QX_OVAT_MAX_NETIFS]{};
    ifconf conf{};
    // ifc_len is both input and output: the buffer's size in bytes before the call, the bytes
    // filled in after it. Dividing by the size of one ifreq gives the number of entries.
    conf.ifc_len = sizeof(requests);
    conf.ifc_req = requests;
    const int rc = ioctl(fd, SIOCGIFCONF, &conf);
    close(fd);
    if (rc != 0) {
        return -1;
    }
    const int listed = conf.ifc_len / static_cast<int>(sizeof(ifreq));
    int count = 0;
    for (int i = 0; i < listed && count < max; ++i) {
        if (requests[i].ifr_addr.sa_family != AF_INET) {
            continue;
        }
        qx_ovat_netif_t& netif = out[count++];
        std::snprintf(netif.name, sizeof(netif.name), "%.*s", IFNAMSIZ - 1, requests[i].ifr_name);
        // The address stays in network byte order, and CollectBdfs compares it with the requested
        // one without converting.
        netif.addr = reinterpret_cast<const sockaddr_in*>(&requests[i].ifr_addr)->sin_addr.s_addr;
    }
    return count;
}

// One interface ioctl on a datagram socket: its result.
int InterfaceIoctl(const char* name, unsigned long request, ifreq* req) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Only the name is written here, so what the caller put in the rest of the request, such as
    // SystemBusInfo's data pointer, reaches the ioctl.
    std::snprintf(req->ifr_name, sizeof(req->ifr_name), "%s", name);
    const int rc = ioctl(fd, request, req);
    close(fd);
    return rc;
}

// ifr_flags is a signed short. Going through unsigned short keeps a set top bit from spreading:
// 0x8000 stays 0x8000 instead of becoming 0xffff8000.
int SystemFlags(const char* name, unsigned* flags) {
    ifreq req{};
    if (InterfaceIoctl(name, SIOCGIFFLAGS, &req) != 0) {
        return -1;
    }
    *flags = static_cast<unsigned short>(req.ifr_flags);
    return 0;
}

// The driver information is written through ifr_data into the local `info`, which must outlive the
// ioctl. The precision in the format keeps the copy within the fixed-size bus_info field.
int SystemBusInfo(const char* name, char* out, size_t len) {
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq req{};
    req.ifr_data = reinterpret_cast<char*>(&info);
    if (InterfaceIoctl(name, SIOCETHTOOL, &req) != 0) {
        return -1;
    }
    std::snprintf(out, len, "%.*s", static_cast<int>(sizeof(info.bus_info)), info.bus_info);
    return 0;
}

// The collecting code reaches the system only through such a record, so another set of directories
// and functions can take its place.
constexpr qx_ovat_platform_t kSystem{"/sys/class/infiniband", "/proc/net/bonding", &SystemNetifs,
                                     &SystemFlags, &SystemBusInfo};

}  // namespace

// The record has static storage, so the pointer stays valid for the whole process and the caller
// does not free it.
const qx_ovat_platform_t* qx_ovat_system_platform() {
    return &kSystem;
}

namespace {

// Adds the bus addresses of the ports carrying `addr` to `allow`; how many were added.
int CollectBdfs(const qx_ovat_platform_t& platform, uint32_t addr, uint32_t dev_count,
                std::string* allow) {
    const std::string infiniband = InfinibandList(platform.infiniband_dir);
    qx_ovat_netif_t netifs[QX_OVAT_MAX_NETIFS];
    const int count = platform.list_netifs(netifs, QX_OVAT_MAX_NETIFS);
    if (count < 0) {
        QX_LOG(QX_LOG_ERROR, "failed to set SIOCGIFCONF by ioctl.\n");
        return 0;
    }
    // Several interfaces can carry the same address, so the loop goes on after a match.
    int added = 0;
    for (int i = 0; i < count; ++i) {
        if (netifs[i].addr != addr) {
            continue;
        }
        char name[IFNAMSIZ];
        std::snprintf(name, sizeof(name), "%.*s", IFNAMSIZ - 1, netifs[i].name);
        // A VLAN name is cut to the interface below it, "bond0.100" to "bond0", so the flags, the
        // bus address and the bonding file are looked up for the parent.
        if (char* dot = std::strchr(name, '.'); dot != nullptr) {
            *dot = '\0';
        }
        unsigned flags = 0;
        if (platform.netif_flags(name, &flags) != 0) {
            QX_LOG(QX_LOG_ERROR, "failed to get the flags of interface %s.\n", name);
            continue;
        }
        // An interface that is not a bonding master is added by its own bus address, without a
        // look at the InfiniBand list.
        if ((flags & IFF_MASTER) == 0) {
            added += Append(BusOf(platform, name), dev_count, allow) ? 1 : 0;
            continue;
        }
        std::vector<std::string> slaves;
        if (!BondSlaves(platform, name, &slaves)) {
            // An unreadable bonding file ends the search for this address but keeps what was
            // already added, whereas failed flags skip just one interface.
            return added;
        }
        for (const std::string& slave : slaves) {
            const std::string bus = BusOf(platform, slave.c_str());
            // A bond is replaced by its slaves, and only those that are also InfiniBand devices
            // are taken.
            if (!bus.empty() && Holds(infiniband, bus)) {
                added += Append(bus, dev_count, allow) ? 1 : 0;
            }
        }
    }
    return added;
}

}  // namespace

qx_ovat_allow_t qx_ovat_build_allow_list(const qx_ovat_platform_t& platform, const uint32_t* addrs,
                                         uint32_t count) {
    // `ports` counts distinct bus addresses, not requested ones: two addresses on one port give 1,
    // while one address on a bond can give 2 when both slaves qualify and fit.
    qx_ovat_allow_t allow{{}, 0};
    for (uint32_t i = 0; i < count; ++i) {
        allow.ports += static_cast<uint32_t>(CollectBdfs(platform, addrs[i], count, &allow.list));
    }
    if (allow.list.empty()) {
        // With nothing found, the list stays empty and one port is assumed for each requested
        // address.
        allow.ports = count;
    } else {
        allow.list.pop_back();  // the comma after the last address
    }
    return allow;
}

}  // namespace zumet::vorn::network
