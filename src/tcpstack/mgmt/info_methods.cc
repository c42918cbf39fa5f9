// The methods that answer from the stack's tables and DPDK's statistics, on the server's thread.
// Other cores' counters are read without locks: the figures are snapshots.
#include <rte_lcore.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/mgmt/dpdk_stats.h"
#include "tcpstack/mgmt/method_answers.h"
#include "tcpstack/mgmt/rpc_registry.h"
#include "tcpstack/mgmt/stack_methods.h"

namespace zumet::vorn::tcpstack {
namespace {

// Both state bits are set, so these methods can also be called in the start-up state; the handlers
// below therefore have to cope with tables and managers that are still null.
constexpr uint32_t kAnyState = ZARE_RPC_STARTUP | ZARE_RPC_RUNTIME;

// Answers one object per configured port, in the order of CONFIG.ports, or an empty array when
// there are none. The MTU is a single global setting, so every port shows the same one.
boost::json::value Ifconfig() {
    boost::json::array ports;
    for (int i = 0; i < CONFIG.num_ports; ++i) {
        const zare_port_info& port = CONFIG.ports[i];
        ports.push_back(boost::json::object{{"name", port.name},
                                            {"ifidx", port.port_id},
                                            {"mtu", CONFIG.mtu},
                                            {"hwaddr", zare_mac_text(port.mac)},
                                            {"netmask", zare_ipv4_text(port.netmask)},
                                            {"ipaddr", zare_ipv4_text(port.ip_addr)}});
    }
    return ports;
}

boost::json::value GlobalConfig() {
    // Stores the settings as unsigned JSON numbers. A negative setting would show up as a large
    // one: -1 becomes 4294967295.
    auto u32 = [](int value) { return static_cast<uint32_t>(value); };
    boost::json::object config;
    // The keys are what a client looks up, spaces and spelling included, so changing one changes
    // the answer's format.
    config["zare core number"] = u32(CONFIG.num_cores);
    boost::json::array cpus;
    // The mask may have gaps, so every possible CPU is tested: a mask of CPUs 1 and 3 gives [1,
    // 3].
    for (int cpu = 0; cpu < ZARE_MAX_CPUS; ++cpu) {
        if (CPU_ISSET(cpu, &CONFIG.cpu_mask)) {
            cpus.push_back(cpu);
        }
    }
    config["cpus"] = std::move(cpus);
    config["max flows"] = u32(CONFIG.max_concurrency);
    config["tcp wait time"] = u32(CONFIG.tcp_timewait);
    config["tcp timeout"] = u32(CONFIG.tcp_timeout);
    config["snd buf size"] = u32(CONFIG.sndbuf_size);
    config["rcv buf size"] = u32(CONFIG.rcvbuf_size);
    config["rpc address"] = CONFIG.rpc_addr;
    config["rpc core"] = u32(CONFIG.rpc_cpu);
    for (auto [key, path] : {std::pair{"route configuraion file", CONFIG.route_conf_path},
                             std::pair{"arp configuraion file", CONFIG.arp_conf_path},
                             std::pair{"port configuraion file", CONFIG.port_conf_path}}) {
        // A path that is not set has no string to copy, so its member is left out rather than sent
        // as null; clients must treat these three as optional.
        if (path != nullptr) {
            config[key] = path;
        }
    }
    config["number of rx mbufs pool size"] = u32(CONFIG.rxmbuf_pool_size);
    config["number of tx mbufs pool size"] = u32(CONFIG.txmbuf_pool_size);
    config["snd seg number"] = u32(CONFIG.sock_snd_seg);
    config["rcv seg number"] = u32(CONFIG.sock_rcv_seg);
    config["sock tx ring size"] = u32(CONFIG.sock_tx_ring_size);
    config["sock rx ring size"] = u32(CONFIG.sock_rx_ring_size);
    config["number of driver descriptor"] = u32(CONFIG.nb_descs);
    config["number of driver tx mbufs"] = u32(CONFIG.nb_tx_mbufs);
    return config;
}

boost::json::value RouteTable() {
    boost::json::array routes;
    // The null test sits in the loop condition, so without a table the answer is an empty array
    // and num_routes is not relied on.
    for (int i = 0; CONFIG.rtable != nullptr && i < CONFIG.num_routes; ++i) {
        const zare_route_entry& route = CONFIG.rtable[i];
        routes.push_back(boost::json::object{{"location", i},
                                             {"destination", zare_ipv4_text(route.daddr)},
                                             {"getway", zare_ipv4_text(route.gwaddr)},
                                             {"source", zare_ipv4_text(route.saddr)},
                                             {"netmask", zare_ipv4_text(route.mask)},
                                             {"out_if", route.port_id},
                                             {"prefix", route.prefix}});
    }
    return routes;
}

// Answers the table held in CONFIG, in its own order; the neighbour chains are a separate answer,
// given by the control thread. Without a table the array is empty.
boost::json::value ArpTable() {
    boost::json::array entries;
    for (int i = 0; CONFIG.arp_table != nullptr && i < CONFIG.num_arp; ++i) {
        const zare_arp_entry& entry = CONFIG.arp_table[i];
        entries.push_back(boost::json::object{{"ip", zare_ipv4_text(entry.ip)},
                                              {"hwaddr", zare_mac_text(entry.mac)}});
    }
    return entries;
}

// Entries follow rising CPU numbers but do not carry them, and a CPU without a manager leaves no
// gap. With CPUs 0, 2 and 3 configured and no manager on 2, the array has two entries, for 0 and
// 3, so a position is not a CPU number.
boost::json::value FlowCount() {
    boost::json::array cores;
    for (int cpu = 0; cpu < ZARE_MAX_CPUS; ++cpu) {
        zare_manager* mgr = g_zare[cpu];
        // Only the manager's existence is tested, not its ready flag, so a core that has a manager
        // but is not ready is listed too.
        if (!CPU_ISSET(cpu, &CONFIG.cpu_mask) || mgr == nullptr) {
            continue;
        }
        // The owning core may change the counter during the read; the atomic load still gives one
        // whole value. Relaxed order is enough because no other data is read on the strength of
        // it.
        const uint32_t flows =
            std::atomic_ref<uint32_t>(mgr->flow_cnt).load(std::memory_order_relaxed);
        cores.push_back(boost::json::object{
            {"flow cnt", flows}, {"max flow", static_cast<uint32_t>(CONFIG.max_concurrency)}});
    }
    return cores;
}

boost::json::value MemStats() {
    boost::json::array sockets;
    for (unsigned idx = 0; idx < rte_socket_count(); ++idx) {
        boost::json::object heap;
        // Socket ids may have gaps, so the index is translated first: with sockets 0 and 2, index
        // 1 gives the names ending in "numa[2]".
        zare_write_heap_stats(rte_socket_id_by_idx(idx), "", &heap);
        sockets.push_back(std::move(heap));
    }
    return sockets;
}

// Decodes {"port_id"}; false after answering the failure.
bool DecodePort(zare_jsonrpc_request* request, const boost::json::value* params,
                uint16_t* port_id) {
    // The member is required and 16 bits wide, so absent parameters, an unlisted member, a
    // negative number or 65536 all end in the invalid-parameters answer.
    if (zare_json_decode_object(params, {{"port_id", port_id}}) != 0) {
        zare_rpc_invalid_params(request);
        return false;
    }
    return true;
}

// Reads the figures before starting an answer, so a DPDK failure can still be answered as an
// error. Each path answers the request exactly once.
void RpcGetHwStats(zare_jsonrpc_request* request, const boost::json::value* params) {
    uint16_t port_id = 0;
    // DecodePort has already answered here, and answering releases the request, so it must not be
    // touched again.
    if (!DecodePort(request, params, &port_id)) {
        return;
    }
    boost::json::object stats;
    if (!zare_write_port_stats(port_id, "", &stats)) {
        zare_rpc_method_failed(request);
        return;
    }
    zare_rpc_answer(request, std::move(stats));
}

// Works as RpcGetHwStats does, but collects the pairs in a vector first and then turns them into
// members.
void RpcGetHwXstats(zare_jsonrpc_request* request, const boost::json::value* params) {
    uint16_t port_id = 0;
    if (!DecodePort(request, params, &port_id)) {
        return;
    }
    std::vector<std::pair<std::string, uint64_t>> values;
    if (!zare_read_port_xstats(port_id, &values)) {
        zare_rpc_method_failed(request);
        return;
    }
    boost::json::object xstats;
    for (auto& [name, value] : values) {
        // Members are keyed by name, so if two statistics shared a name only the later value would
        // be kept.
        xstats[name] = value;
    }
    zare_rpc_answer(request, std::move(xstats));
}

}  // namespace

// The first six take no parameters and just return a value, leaving the request to the
// zare_rpc_no_params wrapper. The last two take a port and can fail, so they are registered
// directly and answer for themselves.
void zare_rpc_register_info_methods() {
    zare_rpc_register_method("rpc_ifconfig", zare_rpc_no_params<Ifconfig>, kAnyState);
    zare_rpc_register_method("rpc_dump_global_config", zare_rpc_no_params<GlobalConfig>, kAnyState);
    zare_rpc_register_method("rpc_dump_route_table", zare_rpc_no_params<RouteTable>, kAnyState);
    zare_rpc_register_method("rpc_dump_arp_table", zare_rpc_no_params<ArpTable>, kAnyState);
    zare_rpc_register_method("rpc_get_flow_cnt", zare_rpc_no_params<FlowCount>, kAnyState);
    zare_rpc_register_method("rpc_get_mem_stats", zare_rpc_no_params<MemStats>, kAnyState);
    zare_rpc_register_method("rpc_get_hw_stats", RpcGetHwStats, kAnyState);
    zare_rpc_register_method("rpc_get_hw_xstats", RpcGetHwXstats, kAnyState);
}

}  // namespace zumet::vorn::tcpstack
