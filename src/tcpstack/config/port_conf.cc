// "port.conf": group "portinfo", a list of {vlan_id, ip, prefix, ifname}, one element per port
// that takes its address from the file. Every element is checked; the one whose "ifname" names
// the port being set up gives its values (the last such element when a name repeats).
#include <cstring>

#include "tcpstack/config/conf_file.h"
#include "tcpstack/config/config.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "config";
// Largest value of the 12-bit VLAN id field; it also fits the uint16_t that load_port_conf_info
// narrows to.
constexpr int kHighestVlanId = 4095;

// The fields of one list element, already checked. ifname is borrowed from the libconfig tree and
// dangles once config_destroy runs, so it may only be used while the file is loaded.
struct PortElement {
    int vlan_id = 0;
    uint32_t ip_addr = 0;
    uint32_t netmask = 0;
    const char* ifname = nullptr;
};

// -1 after logging the first missing or invalid field of element `idx`.
int ParseElement(const config_setting_t* element, int idx, PortElement* out) {
    // The lookups log a bad value themselves but stay silent on a missing key, so each step adds
    // its own message for the absent case only.
    conf_lookup found = conf_lookup_int(element, "vlan_id", 0, kHighestVlanId, &out->vlan_id);
    if (found != conf_lookup::found) {
        if (found == conf_lookup::absent) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "port info idx:%d missing vlan id.\n", idx);
        }
        return -1;
    }
    const char* ip = nullptr;
    found = conf_lookup_string(element, "ip", &ip);
    if (found != conf_lookup::found) {
        if (found == conf_lookup::absent) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "port info idx:%d missing IP address.\n", idx);
        }
        return -1;
    }
    if (!conf_parse_ipv4(ip, &out->ip_addr)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "port info\tidx:%d Invalid IP address:%s\n", idx,
                 ip);
        return -1;
    }
    int prefix = 0;
    // The lower bound is open because conf_prefix_to_mask turns 0 and less into mask 0; 33 and
    // more is refused here, since that function does not take it. A prefix of 24 gives
    // 255.255.255.0.
    found = conf_lookup_int(element, "prefix", INT32_MIN, 32, &prefix);
    if (found != conf_lookup::found) {
        if (found == conf_lookup::absent) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "port info idx:%d missing ip prefix.\n", idx);
        }
        return -1;
    }
    out->netmask = conf_prefix_to_mask(prefix);
    // At most 127 bytes, so that a name with its terminator fits zare_port_info::name.
    found = conf_lookup_string(element, "ifname", &out->ifname, ZARE_IFNAME_BYTES - 1);
    if (found != conf_lookup::found) {
        if (found == conf_lookup::absent) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "port info idx:%d missing ifname.\n", idx);
        }
        return -1;
    }
    return 0;
}

}  // namespace

// Needs the path set by LoadConfiguration with a directory. The three outputs are written only on
// success; on -1 they keep their old values.
int load_port_conf_info(const char* ifname, uint16_t* vlan_id, uint32_t* ip_addr,
                        uint32_t* netmask) {
    if (CONFIG.port_conf_path == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to get the port configuration file.\n");
        return -1;
    }
    config_t cfg;
    // The tree is destroyed even after a failed read, as conf_file_read leaves that to its caller
    // in both cases.
    if (conf_file_read(&cfg, CONFIG.port_conf_path) != 0) {
        config_destroy(&cfg);
        return -1;
    }
    int result = -1;
    const config_setting_t* list = config_lookup(&cfg, "portinfo");
    const int count = list != nullptr ? config_setting_length(list) : 0;
    if (count == 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "the zazur.conf missing port info.\n");
    } else {
        bool matched = false;
        PortElement chosen;
        result = 0;
        // The loop does not stop at a match: if the first element matches and the second is
        // invalid, the call still returns -1.
        for (int idx = 0; idx < count && result == 0; ++idx) {
            PortElement element;
            result = ParseElement(config_setting_get_elem(list, idx), idx, &element);
            if (result == 0 && strcmp(element.ifname, ifname) == 0) {
                chosen = element;
                matched = true;
            }
        }
        if (result == 0 && !matched) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "port info for %s not found in %s.\n", ifname,
                     CONFIG.port_conf_path);
            result = -1;
        }
        if (result == 0) {
            *vlan_id = static_cast<uint16_t>(chosen.vlan_id);
            *ip_addr = chosen.ip_addr;
            *netmask = chosen.netmask;
        }
    }
    // Only integers were copied out of the chosen element, so nothing returned refers to the tree
    // freed here.
    config_destroy(&cfg);
    return result;
}

}  // namespace zumet::vorn::tcpstack
