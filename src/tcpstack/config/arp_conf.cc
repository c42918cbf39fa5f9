// The static ARP table and "arp.conf": group "arp", a list of {ip, prefix, mac}. The file counts
// as a whole: the first bad element stops the load and no entry of it counts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tcpstack/arp/arp.h"
#include "tcpstack/arp/neighbour.h"
#include "tcpstack/config/conf_file.h"
#include "tcpstack/config/config.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "config";

// "aa:bb:cc:dd:ee:ff": six hexadecimal numbers of one byte each.
bool ParseMac(const char* text, uint8_t mac[6]) {
    unsigned int parts[6];
    // The suppressed %*c is not counted in the result, so six means that all the numbers were
    // read.
    if (sscanf(text, "%x:%x:%x:%x:%x:%x%*c", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4],
               &parts[5]) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        // %x takes any number of digits, so 1ff arrives as 511 and is refused here, while a single
        // digit such as a passes as 10. Bytes before the bad one are already written to mac.
        if (parts[i] > 0xFF) {
            return false;
        }
        mac[i] = static_cast<uint8_t>(parts[i]);
    }
    return true;
}

// Fills `entry` from element `idx`; -1 after logging the first missing or invalid field.
int ParseArpElement(const config_setting_t* element, int idx, zare_arp_entry* entry) {
    const char* ip = nullptr;
    conf_lookup found = conf_lookup_string(element, "ip", &ip);
    if (found != conf_lookup::found) {
        // A bad value was logged by the lookup with its file and line, so only absence is reported
        // here.
        if (found == conf_lookup::absent) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "ARP idx:%d missing IP address\n", idx);
        }
        return -1;
    }
    if (!conf_parse_ipv4(ip, &entry->ip)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "ARP idx:%d Invalid IP address:%s\n", idx, ip);
        return -1;
    }
    int prefix = 0;
    // The lower bound is what an int8_t can hold. The upper one is wide so that a value such as 33
    // reaches the check below and its own message.
    found = conf_lookup_int(element, "prefix", INT8_MIN, INT32_MAX, &prefix);
    if (found != conf_lookup::found) {
        if (found == conf_lookup::absent) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "ARP idx:%d missing prefix\n", idx);
        }
        return -1;
    }
    if (prefix > 32) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "ARP idx:%d invalid prefix value:%d\n", idx,
                 prefix);
        return -1;
    }
    entry->prefix = static_cast<int8_t>(prefix);
    entry->mask = conf_prefix_to_mask(prefix);
    entry->masked_ip = entry->ip & entry->mask;
    // The default route must be set before this runs, or no gateway is found. The pointer refers
    // to a table slot and is set before the MAC is checked, so a failed load has to clear it. If
    // several entries match, the last one wins.
    if (CONFIG.default_route != nullptr && entry->ip == CONFIG.default_route->gwaddr) {
        CONFIG.gateway_arp = entry;
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "ARP Gateway SET!\n");
    }
    const char* mac = nullptr;
    found = conf_lookup_string(element, "mac", &mac);
    if (found != conf_lookup::found) {
        if (found == conf_lookup::absent) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "ARP idx:%d missing mac\n", idx);
        }
        return -1;
    }
    if (!ParseMac(mac, entry->mac)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "ARP idx:%d invalid mac address:%s\n", idx, mac);
        return -1;
    }
    return 0;
}

}  // namespace

int InitARPTable() {
    // Releasing the earlier table first lets a reload start from an empty state without leaking.
    DestoryARPTable();
    CONFIG.arp_table =
        static_cast<zare_arp_entry*>(calloc(ZARE_MAX_ARP_ENTRIES, sizeof(zare_arp_entry)));
    if (CONFIG.arp_table == nullptr) {
        perror("calloc");
        return -1;
    }
    return 0;
}

void DestoryARPTable() {
    zare_arp_reset();
    free(CONFIG.arp_table);
    CONFIG.arp_table = nullptr;
    // The gateway pointer refers into the freed table, so it must be cleared together with it.
    CONFIG.gateway_arp = nullptr;
    CONFIG.num_arp = 0;
}

// Replaces the table. The previous one is gone even when the load fails, which leaves a zeroed
// table with no entries. Having no file configured counts as success; an empty list counts as
// failure.
int SetARPTable() {
    if (InitARPTable() != 0) {
        return -1;
    }
    if (CONFIG.arp_conf_path == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "not found static arp file.\n");
        sync_arp_neighbour();
        return 0;
    }
    config_t cfg;
    int result = -1;
    if (conf_file_read(&cfg, CONFIG.arp_conf_path) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Skip loading static ARP table\n");
    } else if (const config_setting_t* list = config_lookup(&cfg, "arp"); list == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "No ARP section found\n");
    } else if (const int count = config_setting_length(list); count == 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "No ARP entry found\n");
    } else if (count > ZARE_MAX_ARP_ENTRIES) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "%d ARP entries exceed the table of %d\n", count,
                 ZARE_MAX_ARP_ENTRIES);
    } else {
        result = 0;
        for (int idx = 0; idx < count && result == 0; ++idx) {
            result =
                ParseArpElement(config_setting_get_elem(list, idx), idx, &CONFIG.arp_table[idx]);
        }
        if (result == 0) {
            CONFIG.num_arp = count;
        } else {
            // Elements before the bad one are already filled in: if element 2 fails, slots 0 and 1
            // hold data. num_arp is still 0, because it is set only after a full pass.
            memset(CONFIG.arp_table, 0, sizeof(zare_arp_entry) * ZARE_MAX_ARP_ENTRIES);
            CONFIG.gateway_arp = nullptr;
        }
    }
    // Valid after a failed read too, since conf_file_read initialises cfg before anything can
    // fail. The entries hold converted values, so nothing in the table refers to cfg.
    config_destroy(&cfg);
    sync_arp_neighbour();
    return result;
}

}  // namespace zumet::vorn::tcpstack
