// The methods about the stack's packet counters and its TCP tunables, on the server's thread.
//
// The counters are each core's own (zare_manager's nstat and tstat), summed over the CPUs of the
// mask that have a core. The cores keep counting while they are read: each counter is loaded
// once, whole, so a sum is a snapshot that may mix older and newer figures.
#include <rte_lcore.h>

#include <array>
#include <atomic>
#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/mgmt/dpdk_stats.h"
#include "tcpstack/mgmt/method_answers.h"
#include "tcpstack/mgmt/rpc_registry.h"
#include "tcpstack/mgmt/stack_methods.h"
#include "tcpstack/tcp/tcp_in.h"
#include "tcpstack/tcp/tcp_timers.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr uint32_t kAnyState = ZARE_RPC_STARTUP | ZARE_RPC_RUNTIME;

// One reported counter: its group and name in "rpc_tcp_stats", its name in "rpc_monitor_stats",
// and the core's counter behind it (one of the two members is set).
struct StackCounter {
    const char* group;
    const char* name;
    const char* monitor_name;
    uint64_t zare_tcp_stats::*tcp;
    uint64_t zare_net_stats::*net;
};

constexpr StackCounter kCounters[] = {
    {"tcp", "tcp_in", "net_tcp_in", &zare_tcp_stats::tcp_in, nullptr},
    {"tcp", "tcp_out", "net_tcp_out", &zare_tcp_stats::tcp_out, nullptr},
    {"tcp", "invalid_tcp_hdr", "net_tcp_invalid_hdr", &zare_tcp_stats::invalid_tcp_hdr, nullptr},
    {"tcp", "invalid_tcp_cksum", "net_tcp_invalid_cksum", &zare_tcp_stats::invalid_tcp_cksum,
     nullptr},
    {"tcp", "invalid_tcp_seq", "net_tcp_invalid_seq", &zare_tcp_stats::invalid_tcp_seq, nullptr},
    {"tcp", "full_peer_win", "net_tcp_full_peer_win", &zare_tcp_stats::full_peer_win, nullptr},
    {"tcp", "invalid_payload_len", "net_tcp_invalid_payload_len", &zare_tcp_stats::oversize,
     nullptr},
    {"tcp", "retransmits", "net_tcp_retransmits", &zare_tcp_stats::retransmits, nullptr},
    {"tcp", "xmit_queue_empty", "net_tcp_xmit_queue_empty", &zare_tcp_stats::xmit_queue_empty,
     nullptr},
    {"tcp", "no_snd_seg", "net_tcp_no_snd_seg", &zare_tcp_stats::no_snd_seg, nullptr},
    {"ipv4", "ipv4_out", "net_ipv4_out", nullptr, &zare_net_stats::ipv4_out},
    {"ipv4", "ipv4_in", "net_ipv4_in", nullptr, &zare_net_stats::ipv4_in},
    {"ipv4", "no_dmac", "net_ipv4no_dmac", nullptr, &zare_net_stats::no_dmac},
    {"ipv4", "invalid_ipv4_cksum", "net_ipv4_invalid_cksum", nullptr,
     &zare_net_stats::invalid_ipv4_cksum},
    {"ipv4", "invalid_ipv4_hdr", "net_ipv4_invalid_hdr", nullptr,
     &zare_net_stats::invalid_ipv4_hdr},
    {"ipv4", "unknown_l4_pkts", "net_ipv4_unknown_l4_pkts", nullptr,
     &zare_net_stats::unknown_l4_pkts},
    {"ipv4", "arp_in", "net_ipv4_arp_in", nullptr, &zare_net_stats::arp_in},
    {"ipv4", "arp_out", "net_ipv4_arp_out", nullptr, &zare_net_stats::arp_out},
    {"eth", "eth_in", "net_eth_in", nullptr, &zare_net_stats::eth_in},
    {"eth", "eth_out", "net_eth_out", nullptr, &zare_net_stats::eth_out},
    {"eth", "no_mbuf", "net_eth_no_mbuf", nullptr, &zare_net_stats::no_mbuf},
    {"eth", "unknown_l3_pkts", "net_eth_unknown_l3_pkts", nullptr,
     &zare_net_stats::unknown_l3_pkts},
};
constexpr size_t kCounterCount = std::size(kCounters);

// Sessions whose release was put off: this stack releases at once, so always 0.
constexpr uint32_t kDelayFreedSessions = 0;

// kCounters summed over the cores, in table order.
std::array<uint64_t, kCounterCount> SumCounters() {
    std::array<uint64_t, kCounterCount> sums{};
    for (int cpu = 0; cpu < ZARE_MAX_CPUS; ++cpu) {
        const zare_manager* mgr = g_zare[cpu];
        if (!CPU_ISSET(cpu, &CONFIG.cpu_mask) || mgr == nullptr) {
            continue;
        }
        for (size_t i = 0; i < kCounterCount; ++i) {
            const StackCounter& counter = kCounters[i];
            const uint64_t* value =
                counter.tcp != nullptr ? &(mgr->tstat.*counter.tcp) : &(mgr->nstat.*counter.net);
            sums[i] += __atomic_load_n(value, __ATOMIC_RELAXED);
        }
    }
    return sums;
}

boost::json::value TcpStats() {
    const std::array<uint64_t, kCounterCount> sums = SumCounters();
    boost::json::object answer;
    for (size_t i = 0; i < kCounterCount; ++i) {
        boost::json::value& group = answer[kCounters[i].group];
        if (!group.is_object()) {
            group = boost::json::object{};
        }
        group.as_object()[kCounters[i].name] = sums[i];
    }
    answer["debug statistics"] =
        boost::json::object{{"nr delay freed sessions", kDelayFreedSessions}};
    return answer;
}

// Whether an extended statistic named `name` is still written: the first `limit` of those that
// begin with `prefix` are, the rest not. `seen` counts them.
bool WithinQueueLimit(std::string_view name, std::string_view prefix, uint32_t limit,
                      uint32_t* seen) {
    if (name.substr(0, prefix.size()) != prefix) {
        return true;
    }
    return (*seen)++ < limit;
}

void RpcMonitorStats(zare_jsonrpc_request* request, const boost::json::value* params) {
    uint16_t port_id = 0;
    uint16_t max_q_number = 0;
    if (zare_json_decode_object(params, {{"port_id", &port_id}, {"max_q_number", &max_q_number}}) !=
        0) {
        zare_rpc_invalid_params(request);
        return;
    }
    boost::json::object answer;
    const std::array<uint64_t, kCounterCount> sums = SumCounters();
    for (size_t i = 0; i < kCounterCount; ++i) {
        answer[kCounters[i].monitor_name] = sums[i];
    }
    answer["net_nr delay freed sessions"] = kDelayFreedSessions;

    std::vector<std::pair<std::string, uint64_t>> xstats;
    if (!zare_write_port_stats(port_id, "driver_", &answer) ||
        !zare_read_port_xstats(port_id, &xstats)) {
        zare_rpc_method_failed(request);
        return;
    }
    uint32_t rx_queue_stats = 0;
    uint32_t tx_queue_stats = 0;
    for (auto& [name, value] : xstats) {
        if (WithinQueueLimit(name, "rx_q", 3u * max_q_number, &rx_queue_stats) &&
            WithinQueueLimit(name, "tx_q", 2u * max_q_number, &tx_queue_stats)) {
            answer["driver_" + name] = value;
        }
    }
    for (unsigned idx = 0; idx < rte_socket_count(); ++idx) {
        zare_write_heap_stats(rte_socket_id_by_idx(idx), "mem_", &answer);
    }
    zare_rpc_answer(request, std::move(answer));
}

// Each parameter that is not 0 replaces its tunable; values the stack cannot hold (a window or a
// retry count above one byte, a buffer size outside the bounds "zazur.conf" accepts) refuse the
// whole request, and nothing changes.
void RpcProcTun(zare_jsonrpc_request* request, const boost::json::value* params) {
    uint16_t init_cwnd = 0;
    uint16_t syn_max_retry = 0;
    uint16_t rcv_buf_sz = 0;
    uint16_t snd_buf_sz = 0;
    if (zare_json_decode_object(params, {{"init_cwnd", &init_cwnd},
                                         {"syn_max_retry", &syn_max_retry},
                                         {"rcv_buf_sz", &rcv_buf_sz},
                                         {"snd_buf_sz", &snd_buf_sz}}) != 0) {
        zare_rpc_invalid_params(request);
        return;
    }
    auto buffer_ok = [](uint16_t size, int largest) {
        return size == 0 || (size >= ZARE_MIN_SOCK_BUF_SIZE && size <= largest);
    };
    if (init_cwnd > UINT8_MAX || syn_max_retry > UINT8_MAX ||
        !buffer_ok(rcv_buf_sz, CONFIG.max_rcvbuf_size) ||
        !buffer_ok(snd_buf_sz, CONFIG.max_sndbuf_size)) {
        zare_rpc_invalid_params(request);
        return;
    }
    if (init_cwnd != 0) {
        zare_set_tcp_init_cwnd(static_cast<uint8_t>(init_cwnd));
    }
    if (syn_max_retry != 0) {
        zare_set_tcp_max_syn_retry(syn_max_retry);
    }
    // Cores read the sizes when they make a stream's buffers.
    if (rcv_buf_sz != 0) {
        std::atomic_ref<int>(CONFIG.rcvbuf_size).store(rcv_buf_sz, std::memory_order_relaxed);
    }
    if (snd_buf_sz != 0) {
        std::atomic_ref<int>(CONFIG.sndbuf_size).store(snd_buf_sz, std::memory_order_relaxed);
    }
    zare_rpc_answer(
        request, boost::json::object{
                     {"init_cwnd", zare_get_tcp_init_cwnd()},
                     {"syn_max_retry", zare_get_tcp_max_syn_retry()},
                     {"rcv_buf_size",
                      std::atomic_ref<int>(CONFIG.rcvbuf_size).load(std::memory_order_relaxed)},
                     {"snd_buf_size",
                      std::atomic_ref<int>(CONFIG.sndbuf_size).load(std::memory_order_relaxed)}});
}

}  // namespace

void zare_rpc_register_tcp_methods() {
    zare_rpc_register_method("rpc_tcp_stats", zare_rpc_no_params<TcpStats>, kAnyState);
    zare_rpc_register_method("rpc_monitor_stats", RpcMonitorStats, kAnyState);
    zare_rpc_register_method("rpc_proc_tun", RpcProcTun, kAnyState);
}

}  // namespace zumet::vorn::tcpstack
