// What the DPDK I/O module keeps per process: its packet pools and, per DPDK port id, what the
// card said it can do and the MTU it was given. Written by dpdk_load_module on the start-up
// thread, read by every core afterwards.
#pragma once

#include <rte_ethdev.h>

#include <cstdint>

#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"

struct rte_mempool;

namespace zumet::vorn::tcpstack {

// Hardware queues a port can have here: the send and receive tables are indexed by queue number.
inline constexpr int ZARE_MAX_QUEUES = 128;
// Receive pools are kept per port id and queue.
inline constexpr int ZARE_MAX_RX_POOL_QUEUES = 256;

// Receive pools by port id and queue ("mbuf_pool_rx-%d-%d"), in kwbuf memory.
extern rte_mempool* pktmbuf_rx_pool[ZARE_MAX_PORT_IDS][ZARE_MAX_RX_POOL_QUEUES];
// Per CPU: transmit headers ("mbuf_pool_tx-%d", kwbuf), transmit data ("mbuf_pool_tx_data-%d",
// only without tx_payload_flag), payload buffers without data room, and the send and receive
// segment records of the zero-copy queues.
extern rte_mempool* pktmbuf_tx_hdr_pool[ZARE_MAX_CPUS];
extern rte_mempool* pktmbuf_tx_data_pool[ZARE_MAX_CPUS];
extern rte_mempool* pktmbuf_tx_payload_pool[ZARE_MAX_CPUS];
extern rte_mempool* pktmbuf_tx_snd_seg_pool[ZARE_MAX_CPUS];
extern rte_mempool* pktmbuf_rx_rcv_seg_pool[ZARE_MAX_CPUS];
// Bytes of one record of the receive and of the send segment pools.
inline constexpr unsigned ZARE_SEG_RECORD_BYTES = 48;
inline constexpr unsigned ZARE_SND_SEG_RECORD_BYTES = 128;

// The device information of each port, read again once the port has started.
extern rte_eth_dev_info g_port_dev_info[ZARE_MAX_PORT_IDS];
// The offloads enabled on each port: the allow-listed ones the device has.
extern uint64_t g_port_rx_offloads[ZARE_MAX_PORT_IDS];
extern uint64_t g_port_tx_offloads[ZARE_MAX_PORT_IDS];
// Each port's MTU.
extern uint16_t g_port_mtu[ZARE_MAX_PORT_IDS];
// The most payload of one segment a port cuts in TCP segmentation, beyond which it refuses a
// packet: the MTU less the IPv4 and TCP headers (net_tap counts the Ethernet header in the MTU
// too, so it gets 14 bytes less).
uint16_t zare_port_tso_segment(uint16_t port_id, uint16_t l3_len, uint16_t l4_len);

// The receive offloads the stack asks for: checksums and the RSS hash.
inline constexpr uint64_t ZARE_RX_OFFLOAD_ALLOWED =
    RTE_ETH_RX_OFFLOAD_IPV4_CKSUM | RTE_ETH_RX_OFFLOAD_TCP_CKSUM | RTE_ETH_RX_OFFLOAD_UDP_CKSUM |
    RTE_ETH_RX_OFFLOAD_RSS_HASH;
// The transmit offloads: IPv4 and TCP checksums, TCP segmentation, chained buffers.
inline constexpr uint64_t ZARE_TX_OFFLOAD_ALLOWED =
    RTE_ETH_TX_OFFLOAD_IPV4_CKSUM | RTE_ETH_TX_OFFLOAD_TCP_CKSUM | RTE_ETH_TX_OFFLOAD_TCP_TSO |
    RTE_ETH_TX_OFFLOAD_MULTI_SEGS;

// The I/O module's `load`.
int dpdk_load_module();

}  // namespace zumet::vorn::tcpstack
