// The port records: one per DPDK port the stack sets up, with the address the port answers to.
// Mellanox ports are shared with the kernel driver of the same card (bifurcated), so their address
// is the kernel interface's; every other port takes its address from "port.conf".
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <rte_ethdev.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tcpstack/config/config.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "io_module";

bool IsMellanox(const rte_eth_dev_info& info) {
    return info.driver_name != nullptr && strstr(info.driver_name, "mlx") != nullptr;
}

uint32_t SockaddrIpv4(const sockaddr& address) {
    sockaddr_in in{};
    memcpy(&in, &address, sizeof(in));
    return in.sin_addr.s_addr;
}

// Name, address and netmask of the kernel interface whose hardware address is `mac`; left zero
// when none has it. -1 when the interfaces cannot be listed or the interface that has the MAC
// does not answer for its address or netmask.
int KernelInterfaceOf(const uint8_t mac[6], zare_port_info* record) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return -1;
    }
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int result = sock >= 0 ? 0 : -1;
    for (ifaddrs* ifa = list; ifa != nullptr && result == 0; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET ||
            strlen(ifa->ifa_name) >= IFNAMSIZ) {
            continue;
        }
        ifreq request{};
        memcpy(request.ifr_name, ifa->ifa_name, strlen(ifa->ifa_name) + 1);
        if (ioctl(sock, SIOCGIFHWADDR, &request) != 0 ||
            memcmp(request.ifr_hwaddr.sa_data, mac, 6) != 0) {
            continue;
        }
        if (ioctl(sock, SIOCGIFADDR, &request) != 0) {
            result = -1;
            break;
        }
        record->ip_addr = SockaddrIpv4(request.ifr_addr);
        if (ioctl(sock, SIOCGIFNETMASK, &request) != 0) {
            result = -1;
            break;
        }
        record->netmask = SockaddrIpv4(request.ifr_netmask);
        snprintf(record->name, sizeof(record->name), "%s", ifa->ifa_name);
        break;
    }
    if (sock >= 0) {
        close(sock);
    }
    freeifaddrs(list);
    return result;
}

// The name "port.conf" knows the port by: its kernel interface (net_tap, net_af_packet report
// one), else its DPDK device name.
void PortName(const rte_eth_dev_info& info, char name[ZARE_IFNAME_BYTES]) {
    char kernel_name[IF_NAMESIZE];
    if (info.if_index != 0 && if_indextoname(info.if_index, kernel_name) != nullptr) {
        snprintf(name, ZARE_IFNAME_BYTES, "%s", kernel_name);
        return;
    }
    const char* device = rte_dev_name(info.device);
    snprintf(name, ZARE_IFNAME_BYTES, "%s", device != nullptr ? device : "");
}

}  // namespace

int setup_dpdk_device(uint16_t port_id, bool in_use, const rte_eth_dev_info* info) {
    if (info == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "port %d info is null.\n", port_id);
        return -1;
    }
    rte_ether_addr mac{};
    rte_eth_macaddr_get(port_id, &mac);
    if (rte_is_zero_ether_addr(&mac)) {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "port %d mac is 0x00.\n", port_id);
        return 0;
    }
    zare_port_info record{};
    memcpy(record.mac, mac.addr_bytes, sizeof(record.mac));
    const bool mellanox = IsMellanox(*info);
    if (mellanox) {
        if (KernelInterfaceOf(record.mac, &record) != 0) {
            return -1;
        }
    } else {
        PortName(*info, record.name);
        const int rc =
            load_port_conf_info(record.name, &record.vlan_id, &record.ip_addr, &record.netmask);
        if (rc != 0) {
            return rc;
        }
    }
    record.port_id = port_id;
    if (in_use) {
        record.flags |= ZARE_PORT_IN_USE;
    }
    if ((info->tx_offload_capa & RTE_ETH_TX_OFFLOAD_TCP_TSO) != 0 && CONFIG.tso != 0) {
        record.flags |= ZARE_PORT_TSO;
    }
    if (mellanox) {
        record.flags |= ZARE_PORT_MLX;
    }
    if (zare_add_port_record(&record) < 0) {
        return -1;
    }
    const auto* ip = reinterpret_cast<const uint8_t*>(&record.ip_addr);
    const auto* mask = reinterpret_cast<const uint8_t*>(&record.netmask);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "Setup dpdk device, name:%s, ifidx:%u, ip:%u.%u.%u.%u, netmask:%u.%u.%u.%u, "
             "mac:%02x:%02x:%02x:%02x:%02x:%02x\n",
             record.name, info->if_index, ip[0], ip[1], ip[2], ip[3], mask[0], mask[1], mask[2],
             mask[3], record.mac[0], record.mac[1], record.mac[2], record.mac[3], record.mac[4],
             record.mac[5]);
    return 0;
}

}  // namespace zumet::vorn::tcpstack
