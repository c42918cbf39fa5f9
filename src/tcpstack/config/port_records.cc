// The port records of CONFIG and the map from a DPDK port id to its record. Records are added by
// the I/O module while the stack starts; afterwards they are read by every core.
#include <cstring>

#include "tcpstack/config/config.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "config";

}  // namespace

int zare_add_port_record(const zare_port_info* record) {
    if (CONFIG.num_ports >= ZARE_MAX_PORTS) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "no room for port %d: %d ports are set up\n",
                 record->port_id, ZARE_MAX_PORTS);
        return -1;
    }
    if (record->port_id < 0 || record->port_id >= ZARE_MAX_PORT_IDS ||
        CONFIG.port_slot[record->port_id] != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "port id %d is out of range or set up already\n",
                 record->port_id);
        return -1;
    }
    const int index = CONFIG.num_ports++;
    CONFIG.ports[index] = *record;
    CONFIG.port_slot[record->port_id] = static_cast<uint8_t>(index + 1);
    return index;
}

int zare_port_index_of(int port_id) {
    if (port_id < 0 || port_id >= ZARE_MAX_PORT_IDS) {
        return -1;
    }
    return static_cast<int>(CONFIG.port_slot[port_id]) - 1;
}

zare_port_info* zare_port_of(int port_id) {
    const int index = zare_port_index_of(port_id);
    return index >= 0 ? &CONFIG.ports[index] : nullptr;
}

zare_port_info* zare_port_named(const char* ifname) {
    for (int i = 0; i < CONFIG.num_ports; ++i) {
        if (strcmp(CONFIG.ports[i].name, ifname) == 0) {
            return &CONFIG.ports[i];
        }
    }
    return nullptr;
}

zare_port_info* zare_port_with_address(uint32_t ip_addr) {
    for (int i = 0; i < CONFIG.num_ports; ++i) {
        if (CONFIG.ports[i].ip_addr == ip_addr) {
            return &CONFIG.ports[i];
        }
    }
    return nullptr;
}

}  // namespace zumet::vorn::tcpstack
