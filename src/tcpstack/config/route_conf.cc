// The route table: connected routes from the ports in use, then the static routes of
// "route.conf". Both groups are kept longest prefix first (a stable sort: equal prefixes keep
// their order), so connected routes always come before static ones and the default route, the
// static route of prefix 0, comes last.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "tcpstack/arp/neighbour.h"
#include "tcpstack/config/conf_file.h"
#include "tcpstack/config/config.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "config";

// Sorts the half-open range [first, last): prefixes 16, 24, 24 become 24, 24, 16. The comparison
// must stay strict, as std::stable_sort requires. Entries move between slots, so a pointer into
// the range may refer to another route afterwards.
void SortLongestPrefixFirst(zare_route_entry* first, zare_route_entry* last) {
    std::stable_sort(first, last, [](const zare_route_entry& a, const zare_route_entry& b) {
        return a.prefix > b.prefix;
    });
}

// Borrowed strings from the libconfig tree, valid until config_destroy; a held-back default route
// relies on this too.
struct RouteElement {
    const char* daddr = nullptr;
    const char* gwaddr = nullptr;
    const char* ifname = nullptr;
    int prefix = 0;
};

// Stops at the first field that is missing or bad. The prefix is taken over the whole int range
// here because EnrollRouteTableEntry checks 0 to 32.
bool ReadRouteElement(const config_setting_t* element, RouteElement* out) {
    return conf_lookup_string(element, "daddr", &out->daddr) == conf_lookup::found &&
           conf_lookup_string(element, "gwaddr", &out->gwaddr) == conf_lookup::found &&
           conf_lookup_int(element, "prefix", INT32_MIN, INT32_MAX, &out->prefix) ==
               conf_lookup::found &&
           conf_lookup_string(element, "ifname", &out->ifname) == conf_lookup::found;
}

}  // namespace

// Run this after the port records exist and their in-use flags are set, since connected routes
// come from those. A repeated call rebuilds the table from nothing, so pointers into the old one
// become invalid.
int SetRoutingTable() {
    // default_route points into the freed block and is cleared with it. If the allocation below
    // fails, the table is null with a count of 0, and loops over the routes simply find none.
    free(CONFIG.rtable);
    CONFIG.default_route = nullptr;
    CONFIG.num_routes = 0;
    CONFIG.rtable =
        static_cast<zare_route_entry*>(calloc(MAX_ROUTE_ENTRY, sizeof(zare_route_entry)));
    if (CONFIG.rtable == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to allocate rtable\n");
        return -1;
    }
    for (int i = 0; i < CONFIG.num_ports; ++i) {
        const zare_port_info& port = CONFIG.ports[i];
        if ((port.flags & ZARE_PORT_IN_USE) == 0) {
            continue;
        }
        // No limit check is needed: zare_add_port_record admits at most 32 ports and the table
        // holds 256 entries.
        zare_route_entry& route = CONFIG.rtable[CONFIG.num_routes++];
        route.saddr = port.ip_addr;
        route.daddr = port.ip_addr & port.netmask;
        route.gwaddr = 0;
        route.mask = port.netmask;
        route.masked_daddr = route.daddr;
        route.prefix = std::popcount(port.netmask);
        route.port_id = port.port_id;
    }
    // Marks where the static routes begin. The two groups are sorted separately; one sort over the
    // whole table would put a static /32 ahead of a connected /24.
    const int connected = CONFIG.num_routes;
    SortLongestPrefixFirst(CONFIG.rtable, CONFIG.rtable + connected);
    SetRoutingTableFromFile();
    SortLongestPrefixFirst(CONFIG.rtable + connected, CONFIG.rtable + CONFIG.num_routes);
    // EnrollRouteTableEntry stored a slot address before the sort above moved entries, so the
    // default route is looked up again. The search starts at the static routes and never picks a
    // connected one.
    CONFIG.default_route = nullptr;
    for (int i = connected; i < CONFIG.num_routes; ++i) {
        if (CONFIG.rtable[i].mask == 0) {
            CONFIG.default_route = &CONFIG.rtable[i];
        }
    }
    // Runs last, when the entries have their final places and default_route is set.
    sync_route_neighbour();
    return 0;
}

// Appends to rtable without sorting; SetRoutingTable orders the result. Having no path is not an
// error and returns 0, as happens when the stack starts without a configuration directory.
int SetRoutingTableFromFile() {
    if (CONFIG.route_conf_path == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "not found static route file.\n");
        return 0;
    }
    config_t cfg;
    // Stays null both when the file cannot be read and when it has no "routes" group, so one
    // branch below handles both.
    const config_setting_t* list = nullptr;
    if (conf_file_read(&cfg, CONFIG.route_conf_path) == 0) {
        list = config_lookup(&cfg, "routes");
    }
    int result = 0;
    if (list == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Skip loading static routing table\n");
        result = -1;
    } else if (config_setting_length(list) == 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "No routes found\n");
        result = -1;
    } else {
        // Enrolled after the loop, so the other routes take their slots first. A later entry of
        // prefix 0 replaces an earlier one here and only one reaches the table.
        RouteElement held_back_default;
        bool have_default = false;
        for (int i = 0; i < config_setting_length(list); ++i) {
            RouteElement route;
            if (!ReadRouteElement(config_setting_get_elem(list, i), &route)) {
                ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Invalid route entry\n");
                continue;
            }
            if (route.prefix != 0) {
                EnrollRouteTableEntry(route.ifname, route.daddr, route.gwaddr, route.prefix);
            } else {
                held_back_default = route;
                have_default = true;
            }
        }
        if (have_default) {
            EnrollRouteTableEntry(held_back_default.ifname, held_back_default.daddr,
                                  held_back_default.gwaddr, 0);
        }
    }
    config_destroy(&cfg);
    return result;
}

// The slot is claimed only after every check has passed, so a refused route leaves num_routes and
// the table as they were.
int EnrollRouteTableEntry(const char* ifname, const char* daddr, const char* gwaddr, int prefix) {
    zare_port_info* port = zare_port_named(ifname);
    if (port != nullptr) {
        port->flags |= ZARE_PORT_IN_USE;
    }
    if (port == nullptr || port->port_id < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "device %s isn't in the ethernet port init table.\n", ifname);
        return -1;
    }
    if (CONFIG.rtable == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "routing table is not set up\n");
        return -1;
    }
    if (CONFIG.num_routes >= MAX_ROUTE_ENTRY) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "Maximum routing entry limit (%d) has been reached.Consider increasing "
                 "MAX_ROUTE_ENTRY.\n",
                 MAX_ROUTE_ENTRY);
        return -1;
    }
    if (prefix < 0 || prefix > 32) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Prefix length should be between 0 - 32.\n");
        return -1;
    }
    uint32_t dest = 0;
    // A default route may have a destination that does not parse: its mask is 0, so masked_daddr
    // is 0 whatever the text says. Any other prefix needs a valid address.
    if (!conf_parse_ipv4(daddr, &dest) && prefix != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Invalid route daddr\n");
        return -1;
    }
    uint32_t gateway = 0;
    if (!conf_parse_ipv4(gwaddr, &gateway)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Invalid route gwaddr\n");
        return -1;
    }
    zare_route_entry& route = CONFIG.rtable[CONFIG.num_routes++];
    route.saddr = port->ip_addr;
    route.prefix = prefix;
    route.mask = conf_prefix_to_mask(prefix);
    route.daddr = dest;
    route.gwaddr = gateway;
    route.masked_daddr = dest & route.mask;
    route.port_id = port->port_id;
    // With the prefix limited to 0 to 32, only prefix 0 gives an empty mask. The pointer holds
    // until the table is sorted or freed.
    if (route.mask == 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "Default Route GW set!\n");
        CONFIG.default_route = &route;
    }
    // The address is in network order, so its bytes in memory are already in dotted order on any
    // host.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&route.daddr);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "add static route entry for dest ip:%u.%u.%u.%u, outif:%s<%d>\n", bytes[0], bytes[1],
             bytes[2], bytes[3], ifname, route.port_id);
    return 0;
}

}  // namespace zumet::vorn::tcpstack
