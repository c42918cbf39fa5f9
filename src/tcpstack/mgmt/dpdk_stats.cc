/*
 * Turns DPDK's port and heap figures into JSON members or name and value pairs. The two port
 * functions return false when DPDK reports an error and then leave the caller's output as it was;
 * the heap function reports no failure. The two JSON writers add to the object they are given, so
 * one object can collect figures from several calls if the prefixes or socket numbers keep the
 * names apart.
 */
#include "tcpstack/mgmt/dpdk_stats.h"

#include <rte_ethdev.h>
#include <rte_malloc.h>

#include <cstdio>

namespace zumet::vorn::tcpstack {
namespace {

std::string Prefixed(const char* prefix, const char* name) {
    return std::string(prefix) + name;
}

}  // namespace

bool zare_write_port_stats(uint16_t port_id, const char* prefix, boost::json::object* out) {
    rte_eth_stats stats{};
    if (rte_eth_stats_get(port_id, &stats) != 0) {
        return false;
    }
    for (auto [name, value] :
         {std::pair{"ipackets", stats.ipackets}, std::pair{"opackets", stats.opackets},
          std::pair{"ibytes", stats.ibytes}, std::pair{"obytes", stats.obytes},
          std::pair{"imissed", stats.imissed}, std::pair{"ierrors", stats.ierrors},
          std::pair{"oerrors", stats.oerrors}, std::pair{"rx_nombuf", stats.rx_nombuf}}) {
        (*out)[Prefixed(prefix, name)] = value;
    }
    return true;
}

bool zare_read_port_xstats(uint16_t port_id, std::vector<std::pair<std::string, uint64_t>>* out) {
    // With no array and size 0 the call only returns the number of statistics, which sizes both
    // vectors below.
    const int count = rte_eth_xstats_get_names(port_id, nullptr, 0);
    if (count < 0) {
        return false;
    }
    std::vector<rte_eth_xstat_name> names(static_cast<size_t>(count));
    std::vector<rte_eth_xstat> values(static_cast<size_t>(count));
    // Both calls must return exactly count: a larger number means the arrays were too small, a
    // smaller one would leave zeroed entries at the end.
    if (rte_eth_xstats_get_names(port_id, names.data(), static_cast<unsigned>(count)) != count ||
        rte_eth_xstats_get(port_id, values.data(), static_cast<unsigned>(count)) != count) {
        return false;
    }
    out->clear();
    out->reserve(values.size());
    for (const rte_eth_xstat& value : values) {
        // A value names its statistic by an index into names; one whose index lies outside the
        // array is left out.
        if (value.id < names.size()) {
            out->emplace_back(names[value.id].name, value.value);
        }
    }
    return true;
}

void zare_write_heap_stats(int socket, const char* prefix, boost::json::object* out) {
    rte_malloc_socket_stats stats{};
    rte_malloc_get_socket_stats(socket, &stats);
    // Builds a member name: prefix "mem_", "total_sz" and socket 1 give "mem_total_sz_numa[1]".
    // Names are cut at 63 characters.
    auto name = [prefix, socket](const char* what) {
        char text[64];
        snprintf(text, sizeof(text), "%s%s_numa[%d]", prefix, what, socket);
        return std::string(text);
    };
    (*out)[name("total_sz")] = static_cast<uint64_t>(stats.heap_totalsz_bytes);
    (*out)[name("alloc_sz")] = static_cast<uint64_t>(stats.heap_allocsz_bytes);
    (*out)[name("free_sz")] = static_cast<uint64_t>(stats.heap_freesz_bytes);
    (*out)[name("alloc_cnt")] = static_cast<uint32_t>(stats.alloc_count);
    (*out)[name("free_cnt")] = static_cast<uint32_t>(stats.free_count);
}

}  // namespace zumet::vorn::tcpstack
