// Loading the DPDK I/O module: the packet pools, then every port in use, then the link check.
//
// Steering. A port steers when it takes flow rules: it is put in flow-isolation mode and each
// core's port range goes to that core's queues, so ARP, ICMP and other TCP stay with the kernel
// driver of the same card. Virtual devices take no rules (net_tap refuses every rule, and
// isolation too where the kernel lacks its queueing disciplines; net_af_packet and net_memif
// have no flow support): the first port that cannot steer switches the stack to "no steering", in
// which every port runs one queue without isolation, receives ARP, ICMP and stray TCP itself, and
// one core serves them all. The switch rebuilds the layout and sets every port up again, as does a
// card with fewer queues than asked.
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_flow.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tcpstack/core/layout.h"
#include "tcpstack/flow/flow_rule.h"
#include "tcpstack/flow/rss.h"
#include "tcpstack/io/dpdk_ports.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/io/tx_queue_tag.h"
#include "tcpstack/log/log.h"
#include "tcpstack/mem/kwbuf_mempool.h"

namespace zumet::vorn::tcpstack {

// Indexed by DPDK port id, then by queue. Slots of ports not in use stay null, and FreePools walks
// the entire table.
rte_mempool* pktmbuf_rx_pool[ZARE_MAX_PORT_IDS][ZARE_MAX_RX_POOL_QUEUES];
// This table and the four after it are indexed by CPU number and filled by CreateCpuPools for the
// CPUs in CONFIG.cpu_mask.
rte_mempool* pktmbuf_tx_hdr_pool[ZARE_MAX_CPUS];
// Stays null when CONFIG.tx_payload_flag is non-zero.
rte_mempool* pktmbuf_tx_data_pool[ZARE_MAX_CPUS];
rte_mempool* pktmbuf_tx_payload_pool[ZARE_MAX_CPUS];
rte_mempool* pktmbuf_tx_snd_seg_pool[ZARE_MAX_CPUS];
rte_mempool* pktmbuf_rx_rcv_seg_pool[ZARE_MAX_CPUS];
// Filled by SetupPort, and read again after the start; zare_port_tso_segment takes the driver name
// from it.
rte_eth_dev_info g_port_dev_info[ZARE_MAX_PORT_IDS];
uint64_t g_port_rx_offloads[ZARE_MAX_PORT_IDS];
uint64_t g_port_tx_offloads[ZARE_MAX_PORT_IDS];
// The MTU in effect: PortConf computes it, ConfigureQueues replaces it when the device keeps its
// own, and zare_port_tso_segment derives segment sizes from it.
uint16_t g_port_mtu[ZARE_MAX_PORT_IDS];

namespace {

constexpr const char kModule[] = "io_module";
constexpr int kPoolNameBytes = 26;
constexpr int kPoolCache = 64;
constexpr int kPayloadPoolCache = 512;
// Element sizes (mbuf header, headroom and data) of the kwbuf pools.
constexpr uint32_t kRxElement = 2304;
constexpr uint32_t kJumboRxElement = 9472;
constexpr uint32_t kTxHeaderElement = 330;
constexpr uint16_t kTxDataRoom = 9216;
constexpr uint16_t kTxDataPrivate = 128;
constexpr int kEthernetOverhead = 18;  // header and CRC
constexpr int kStandardMtu = 1500;
// With the 100 ms wait below, 90 rounds make the link check sleep for about 9 seconds at most.
constexpr int kLinkRounds = 90;
constexpr useconds_t kLinkWaitUs = 100 * 1000;

// Set when a port could not steer; every port then runs one queue without isolation.
bool g_no_steering = false;

// `restart` means that the queue layout has changed, so the ports already set up no longer fit it
// and SetupPorts has to begin again.
enum class PortSetup { ok, failed, restart };

bool PortInUse(const zare_port_info& port) {
    return (port.flags & ZARE_PORT_IN_USE) != 0;
}

// Takes either sign, since DPDK calls return negative codes while rte_strerror expects positive
// ones.
const char* DpdkError(int rc) {
    return rte_strerror(rc < 0 ? -rc : rc);
}

// Works on partly filled tables, because rte_mempool_free ignores null. Resetting each slot keeps
// a later call from freeing a pool twice.
void FreePools() {
    for (auto& port_pools : pktmbuf_rx_pool) {
        for (rte_mempool*& pool : port_pools) {
            // kwbuf pools: the pool's memory stays with kwbuf (its table keeps the pool).
            rte_mempool_free(pool);
            pool = nullptr;
        }
    }
    for (rte_mempool** table : {pktmbuf_tx_hdr_pool, pktmbuf_tx_data_pool, pktmbuf_tx_payload_pool,
                                pktmbuf_tx_snd_seg_pool, pktmbuf_rx_rcv_seg_pool}) {
        for (int cpu = 0; cpu < ZARE_MAX_CPUS; ++cpu) {
            rte_mempool_free(table[cpu]);
            table[cpu] = nullptr;
        }
    }
}

rte_mempool* SegmentPool(const char* name, int elements, unsigned element_bytes) {
    // The single-producer and single-consumer flags make plain puts and gets unsynchronised on the
    // pool's shared ring. A pool must therefore not be filled from two threads at once, nor
    // drained from two; having one pool per CPU fits that rule.
    return rte_mempool_create(
        name, static_cast<unsigned>(elements), element_bytes, kPoolCache, 0, nullptr, nullptr,
        nullptr, nullptr, static_cast<int>(rte_socket_id()),
        RTE_MEMPOOL_F_SP_PUT | RTE_MEMPOOL_F_SC_GET | RTE_MEMPOOL_F_NO_SPREAD);
}

// Makes one pool per queue of each port in use, for the queue count and MTU configured at this
// moment. Later steps in this module only lower both, so the pools stay sufficient across a
// restart and are not made again: spare queue pools go unused, and jumbo elements also hold
// standard frames.
int CreateRxPools() {
    const bool jumbo = CONFIG.mtu > kStandardMtu;
    for (int i = 0; i < CONFIG.num_ports; ++i) {
        const zare_port_info& port = CONFIG.ports[i];
        if (!PortInUse(port)) {
            continue;
        }
        for (int q = 0; q < CONFIG.num_queues; ++q) {
            char name[kPoolNameBytes];
            const int length =
                snprintf(name, sizeof(name),
                         jumbo ? "jumbombuf_pool_rx-%d-%d" : "mbuf_pool_rx-%d-%d", port.port_id, q);
            // The jumbo prefix takes 18 of the 25 usable characters, which leaves 6 digits for
            // port and queue together beside the dash.
            if (length < 0 || length >= kPoolNameBytes) {
                return -1;  // port ids and queues are bounded well below a name's room
            }
            // A reference into the table, so FreePools finds each pool made before a later
            // failure.
            rte_mempool*& pool = pktmbuf_rx_pool[port.port_id][q];
            pool = zazur_kwbuf_mempool_create(name, static_cast<uint32_t>(CONFIG.rxmbuf_pool_size),
                                              jumbo ? kJumboRxElement : kRxElement, kPoolCache);
            if (pool == nullptr) {
                ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                         "failed to create pktmbuf_rx_pool[%d][%d]\n", port.port_id, q);
                return -1;
            }
        }
    }
    return 0;
}

// On failure returns at once and leaves the pools made so far in their tables, where
// dpdk_load_module has FreePools release them.
int CreateCpuPools(int cpu) {
    const auto n = static_cast<uint32_t>(CONFIG.txmbuf_pool_size);
    char name[kPoolNameBytes];
    snprintf(name, sizeof(name), "mbuf_pool_tx-%d", cpu);
    pktmbuf_tx_hdr_pool[cpu] = zazur_kwbuf_mempool_create(name, n, kTxHeaderElement, kPoolCache);
    if (pktmbuf_tx_hdr_pool[cpu] == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "failed to create each cpu%d tx hdr mbuf_poll [%d]\n", cpu, cpu);
        return -1;
    }
    if (CONFIG.tx_payload_flag == 0) {
        snprintf(name, sizeof(name), "mbuf_pool_tx_data-%d", cpu);
        pktmbuf_tx_data_pool[cpu] = rte_pktmbuf_pool_create(
            name, n, kPoolCache, kTxDataPrivate, kTxDataRoom, static_cast<int>(rte_socket_id()));
        if (pktmbuf_tx_data_pool[cpu] == nullptr) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "failed to create each cpu%d tx data mbuf_poll [%d]\n", cpu, cpu);
            return -1;
        }
    }
    snprintf(name, sizeof(name), "mbuf_tx_payload-%d", cpu);
    // Private area and data room are both 0, so these mbufs have no buffer of their own and can
    // only carry data by pointing at memory held elsewhere.
    pktmbuf_tx_payload_pool[cpu] = rte_pktmbuf_pool_create(name, n, kPayloadPoolCache, 0, 0,
                                                           static_cast<int>(rte_socket_id()));
    if (pktmbuf_tx_payload_pool[cpu] == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to allocate zcopy tx payload pool\n");
        return -1;
    }
    snprintf(name, sizeof(name), "mbuf_snd_seg-%d", cpu);
    pktmbuf_tx_snd_seg_pool[cpu] =
        SegmentPool(name, CONFIG.sock_snd_seg, ZARE_SND_SEG_RECORD_BYTES);
    if (pktmbuf_tx_snd_seg_pool[cpu] == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "failed to allocate snd seg pool<i:%d;tx_snd_seg_size:%d>\n", cpu,
                 CONFIG.sock_snd_seg);
        return -1;
    }
    snprintf(name, sizeof(name), "mbuf_rcv_seg-%d", cpu);
    pktmbuf_rx_rcv_seg_pool[cpu] = SegmentPool(name, CONFIG.sock_rcv_seg, ZARE_SEG_RECORD_BYTES);
    if (pktmbuf_rx_rcv_seg_pool[cpu] == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to allocate rcv seg pool\n");
        return -1;
    }
    return 0;
}

int CreatePools() {
    if (CreateRxPools() != 0) {
        return -1;
    }
    // CPUs at or above ZARE_MAX_CONTEXT_CPUS never get a context, so they get no pools either.
    for (int cpu = 0; cpu < ZARE_MAX_CONTEXT_CPUS; ++cpu) {
        if (CPU_ISSET(cpu, &CONFIG.cpu_mask) && CreateCpuPools(cpu) != 0) {
            return -1;
        }
    }
    return 0;
}

// Lowers the process-wide queue count and shares the queues out again.
bool LowerQueues(int queues) {
    CONFIG.num_queues = queues;
    return zare_hwq_and_tcp_port_assign() == 0;
}

// Switches the stack to "no steering": one core, one queue per port.
bool EnterNoSteering(uint16_t port_id) {
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "port %u cannot steer tcp flows: every port runs one queue without isolation and one "
             "core serves them\n",
             port_id);
    // Stays set until the next dpdk_load_module. SetupPort tests it before falling back, so this
    // switch happens at most once per load.
    g_no_steering = true;
    CONFIG.num_cores = 1;
    return LowerQueues(1);
}

// Besides building the configuration, it can lower CONFIG.mtu and it records the port's MTU in
// g_port_mtu, so it must run before ConfigureQueues.
rte_eth_conf PortConf(uint16_t port_id, const rte_eth_dev_info& info, bool supports_flows) {
    rte_eth_conf conf{};
    // Asks only for offloads that the device has and the stack allows; requesting one the device
    // lacks would make the configure call fail.
    conf.rxmode.offloads = info.rx_offload_capa & ZARE_RX_OFFLOAD_ALLOWED;
    conf.txmode.offloads = info.tx_offload_capa & ZARE_TX_OFFLOAD_ALLOWED;
    if ((info.tx_offload_capa & RTE_ETH_TX_OFFLOAD_TCP_TSO) == 0 && CONFIG.mtu > kStandardMtu) {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
                 "port%d change mtu from %u to %u,beacuse of not suporrt tso.\n", port_id,
                 static_cast<unsigned>(CONFIG.mtu), static_cast<unsigned>(kStandardMtu));
        // Applies to the whole process and not just to this port: ports set up afterwards start
        // from 1500 too.
        CONFIG.mtu = kStandardMtu;
    }
    int mtu = CONFIG.mtu;
    // The device's limit counts the whole frame, so 18 bytes come off: a limit of 1518 caps a
    // configured 9000 at 1500. The first test keeps a tiny or zero limit from giving an MTU of 0
    // or less.
    if (info.max_rx_pktlen > kEthernetOverhead &&
        static_cast<int>(info.max_rx_pktlen) - kEthernetOverhead < mtu) {
        mtu = static_cast<int>(info.max_rx_pktlen) - kEthernetOverhead;
    }
    g_port_mtu[port_id] = static_cast<uint16_t>(mtu);
    conf.rxmode.mtu = static_cast<uint32_t>(mtu);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "port %d <pci:%s> use mtu %u.\n", port_id,
             rte_dev_name(info.device), static_cast<unsigned>(mtu));
    const uint64_t rss_types =
        (RTE_ETH_RSS_IPV4 | RTE_ETH_RSS_NONFRAG_IPV4_TCP | RTE_ETH_RSS_NONFRAG_IPV4_UDP) &
        info.flow_type_rss_offloads;
    // When the device supports none of these hash types, the multi-queue mode keeps its zero
    // value, which means no RSS.
    if (rss_types != 0) {
        conf.rxmode.mq_mode = RTE_ETH_MQ_RX_RSS;
        conf.rx_adv_conf.rss_conf.rss_hf = rss_types;
        if (!supports_flows && CONFIG.quxel_hash == 0 && info.hash_key_size == ZAZUR_RSS_KEY_LEN) {
            // Given to the port only when no flow rule will carry the key in its own RSS action.
            // The size test comes first because a device rejects a key of another length. The cast
            // is needed as DPDK's field is not const.
            conf.rx_adv_conf.rss_conf.rss_key = const_cast<uint8_t*>(zazur_rss_sym_key);
            conf.rx_adv_conf.rss_conf.rss_key_len = ZAZUR_RSS_KEY_LEN;
        }
    }
    return conf;
}

int ConfigureQueues(uint16_t port_id, const rte_eth_conf& conf) {
    const auto queues = static_cast<uint16_t>(CONFIG.num_queues);
    // Has to precede the MTU and queue calls, which act on a configured port. Receive and transmit
    // get the same number of queues.
    int rc = rte_eth_dev_configure(port_id, queues, queues, &conf);
    if (rc != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to configure device, port:%u, err:%s\n",
                 port_id, DpdkError(rc));
        return -1;
    }
    rc = rte_eth_dev_set_mtu(port_id, g_port_mtu[port_id]);
    uint16_t own_mtu = 0;
    if (rc == -ENOTSUP && rte_eth_dev_get_mtu(port_id, &own_mtu) == 0) {
        // A device that cannot change its MTU (net_memif, net_pcap) keeps its own, and the
        // segment sizes follow it.
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "port%u keeps its mtu<%u>\n", port_id, own_mtu);
        g_port_mtu[port_id] = own_mtu;
        rc = 0;
    }
    if (rc != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to set port%u's mtu<%u>, err:%s\n", port_id,
                 g_port_mtu[port_id], DpdkError(rc));
        return -1;
    }
    uint16_t rx_descs = static_cast<uint16_t>(CONFIG.nb_descs);
    uint16_t tx_descs = rx_descs;
    // Both counts start from CONFIG.nb_descs and are then fitted to the device's limits and
    // alignment, so they may differ afterwards.
    rte_eth_dev_adjust_nb_rx_tx_desc(port_id, &rx_descs, &tx_descs);
    // An unknown NUMA node is -1, which after the cast below equals SOCKET_ID_ANY, so memory may
    // come from any node.
    const int socket = rte_eth_dev_socket_id(port_id);
    rte_eth_rxconf rxconf{};
    rxconf.rx_thresh.pthresh = 8;
    rxconf.rx_thresh.hthresh = 8;
    rxconf.rx_thresh.wthresh = 4;
    rxconf.rx_free_thresh = 32;
    for (uint16_t q = 0; q < queues; ++q) {
        // Each queue takes its receive buffers from its own pool, which is why CreatePools has to
        // run before the ports are set up.
        rc = rte_eth_rx_queue_setup(port_id, q, rx_descs, static_cast<unsigned>(socket), &rxconf,
                                    pktmbuf_rx_pool[port_id][q]);
        if (rc != 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "faild setup rx queue, port:%u, queue:%d, err:%s\n", port_id, q,
                     DpdkError(rc));
            return -1;
        }
    }
    rte_eth_txconf txconf{};
    txconf.tx_thresh.pthresh = 36;
    for (uint16_t q = 0; q < queues; ++q) {
        rc = rte_eth_tx_queue_setup(port_id, q, tx_descs, static_cast<unsigned>(socket), &txconf);
        if (rc != 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "failed setup tx queue, port:%u, queue:%d, err:%s\n", port_id, q,
                     DpdkError(rc));
            return -1;
        }
    }
    return 0;
}

// The flow rules of the port: false when the first one fails (the port cannot steer).
bool AddSteeringRules(uint16_t port_id) {
    // One of three modes applies. With s_hash the full port range is spread over all queues; with
    // quxel_hash no rule is added and the port still counts as steering; otherwise each core's
    // range goes to that core's queues. s_hash wins when both are set.
    if (CONFIG.s_hash != 0) {
        return port_flow_tcp_add_dst(port_id, static_cast<uint16_t>(CONFIG.num_queues),
                                     static_cast<uint16_t>(CONFIG.port_min),
                                     static_cast<uint16_t>(CONFIG.port_max)) == 0;
    }
    if (CONFIG.quxel_hash != 0) {
        return true;
    }
    for (int i = 0; i < CONFIG.num_cores; ++i) {
        const zare_queue_layout& entry = CONFIG.nic_q_tcp_layout[i];
        if (per_cpu_port_flow_tcp_add_dst(port_id, entry.queues, entry.q_cnt, entry.first_port,
                                          entry.last_port) != 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
                     "failed configure rte flow,nic port:%u, tcp port %u-%u, err:%d\n", port_id,
                     entry.first_port, entry.last_port, -1);
            // Rules added for earlier cores are still on the port here; SetupPort flushes them
            // before it falls back.
            return false;
        }
    }
    return true;
}

PortSetup FailPort(uint16_t port_id) {
    rte_eth_dev_stop(port_id);
    return PortSetup::failed;
}

// The order matters: the queue count is checked before anything is configured, isolation is chosen
// before the start so that no unsteered traffic arrives first, and the rules are added once the
// port runs. Both fallbacks change CONFIG and return `restart` instead of carrying on with a
// layout the other ports do not share.
PortSetup SetupPort(uint16_t port_id) {
    rte_eth_dev_info& info = g_port_dev_info[port_id];
    if (rte_eth_dev_info_get(port_id, &info) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to get dev info on port:%u\n", port_id);
        return PortSetup::ok;
    }
    // With 8 queues asked for and a device limit of 4, the count becomes 4 for every port. A later
    // port with a lower limit can trigger this again, each time with a smaller count.
    if (CONFIG.num_queues > info.max_rx_queues) {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "port %u has %u rx queues: num_queues lowered\n",
                 port_id, info.max_rx_queues);
        return LowerQueues(info.max_rx_queues) ? PortSetup::restart : PortSetup::failed;
    }
    // A port without flow support answers the flush with an error.
    rte_flow_error error{};
    // Serves as the probe for flow support and also clears rules left from an earlier round.
    const bool supports_flows = rte_flow_flush(port_id, &error) == 0;
    // In no-steering mode flow support is reported as false, because no rule will bring the
    // symmetric key and the port configuration has to supply it.
    const rte_eth_conf conf = PortConf(port_id, info, supports_flows && !g_no_steering);
    g_port_rx_offloads[port_id] = conf.rxmode.offloads;
    g_port_tx_offloads[port_id] = conf.txmode.offloads;
    if (ConfigureQueues(port_id, conf) != 0) {
        return FailPort(port_id);
    }
    bool steer = supports_flows && !g_no_steering;
    if (supports_flows) {
        // Passing 0 in no-steering mode takes back the isolation an earlier round may have turned
        // on. An error while turning it off is ignored; one while turning it on fails the port,
        // unless it says that isolation is not supported.
        const int rc = rte_flow_isolate(port_id, steer ? 1 : 0, &error);
        if (rc == -ENOTSUP || rc == -ENOSYS) {
            steer = false;  // a device that takes no isolation cannot steer either
        } else if (rc != 0 && steer) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed configure flow, port:%u, err:%d\n",
                     port_id, rc);
            return FailPort(port_id);
        }
    }
    int rc = rte_eth_dev_start(port_id);
    if (rc != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed starting device, port:%u, err:%d\n",
                 port_id, rc);
        return FailPort(port_id);
    }
    // Skipped once no-steering is set. Otherwise a port that cannot isolate goes straight to the
    // fallback without trying a rule, and a port whose rules fail ends up there too.
    if (!g_no_steering && !(steer && AddSteeringRules(port_id))) {
        rte_flow_flush(port_id, &error);
        return EnterNoSteering(port_id) ? PortSetup::restart : PortSetup::failed;
    }
    // Read again because the record also describes the configured state, such as the queue counts,
    // which the first read could not show.
    rc = rte_eth_dev_info_get(port_id, &info);
    if (rc != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to update dev info on port:%u\n", port_id);
        return FailPort(port_id);
    }
    return PortSetup::ok;
}

// Sets up every port in use; a restart stops the ports set up so far and begins again.
int SetupPorts() {
    // The loop ends because each restart either lowers the queue count or sets g_no_steering, and
    // the latter happens once.
    for (;;) {
        PortSetup result = PortSetup::ok;
        int i = 0;
        for (; i < CONFIG.num_ports && result == PortSetup::ok; ++i) {
            if (PortInUse(CONFIG.ports[i])) {
                result = SetupPort(static_cast<uint16_t>(CONFIG.ports[i].port_id));
            }
        }
        if (result == PortSetup::ok) {
            return 0;
        }
        if (result == PortSetup::failed) {
            return -1;
        }
        // `i` is already one past the port that asked for the restart, so that port is stopped
        // too: if index 1 asked, i is 2 and ports 0 and 1 are stopped.
        for (int j = 0; j < i; ++j) {
            if (PortInUse(CONFIG.ports[j])) {
                rte_eth_dev_stop(static_cast<uint16_t>(CONFIG.ports[j].port_id));
            }
        }
    }
}

// Waits until every port in use has link or the rounds run out. A port that is still down is only
// logged and does not fail the load.
void CheckLinks() {
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "Checking link status..........\n");
    for (int round = 0; round < kLinkRounds; ++round) {
        bool all_up = true;
        for (int i = 0; i < CONFIG.num_ports && all_up; ++i) {
            if (PortInUse(CONFIG.ports[i])) {
                // Zeroed first, so a query that writes nothing counts as link down.
                rte_eth_link link{};
                rte_eth_link_get_nowait(static_cast<uint16_t>(CONFIG.ports[i].port_id), &link);
                all_up = link.link_status == RTE_ETH_LINK_UP;
            }
        }
        if (all_up) {
            break;
        }
        usleep(kLinkWaitUs);
    }
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "done\n");
    for (int i = 0; i < CONFIG.num_ports; ++i) {
        const zare_port_info& port = CONFIG.ports[i];
        if (!PortInUse(port)) {
            continue;
        }
        rte_eth_link link{};
        rte_eth_link_get_nowait(static_cast<uint16_t>(port.port_id), &link);
        if (link.link_status == RTE_ETH_LINK_UP) {
            ZARE_LOG(
                ZARE_LOG_LEVEL_NOTICE, kModule, "Port %d Link Up - speed %u Mbps - %s\n",
                port.port_id, link.link_speed,
                link.link_duplex == RTE_ETH_LINK_FULL_DUPLEX ? "full-duplex" : "half-duplex\n");
        } else {
            ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "Port %d Link Down\n", port.port_id);
        }
    }
}

}  // namespace

uint16_t zare_port_tso_segment(uint16_t port_id, uint16_t l3_len, uint16_t l4_len) {
    const char* driver = g_port_dev_info[port_id].driver_name;
    // With an MTU of 1500 and headers of 20 and 20 bytes the segment is 1460; on net_tap the
    // 14-byte Ethernet header also comes out of the MTU, giving 1446. The headers must be smaller
    // than the MTU, or the unsigned result wraps.
    const int framing = driver != nullptr && strcmp(driver, "net_tap") == 0 ? RTE_ETHER_HDR_LEN : 0;
    return static_cast<uint16_t>(g_port_mtu[port_id] - framing - l3_len - l4_len);
}

int dpdk_load_module() {
    // Runs before any pool or port exists, so a failure here leaves nothing to release.
    if (zazur_txq_tag_register() != 0) {
        return -1;
    }
    // The cap comes before CreatePools, which makes one receive pool per queue from this count.
    if (CONFIG.num_queues > ZARE_MAX_QUEUES) {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "num_queues %d lowered to %d\n", CONFIG.num_queues,
                 ZARE_MAX_QUEUES);
        if (!LowerQueues(ZARE_MAX_QUEUES)) {
            return -1;
        }
    }
    // Lets a repeated load try steering afresh instead of inheriting an earlier fallback.
    g_no_steering = false;
    // Pools come first because the queue setup takes them. FreePools copes with a failure at
    // either stage.
    if (CreatePools() != 0 || SetupPorts() != 0) {
        FreePools();
        return -1;
    }
    CheckLinks();
    return 0;
}

}  // namespace zumet::vorn::tcpstack
