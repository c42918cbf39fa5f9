// The I/O module: the stack's only contact with the network card, reached through a table of
// operations so that the core and the packet layers never call DPDK for packet I/O themselves.
// dpdk_module_func is the module of this program; current_iomodule_func points to it (tests swap
// in a module of their own), and each core's manager keeps the pointer it was created with.
//
// Send path. Each core has, per port in use and per queue of its own, a send table of 512 slots
// holding pre-allocated, reset buffers from the core's transmit-header pool. get_tx_buf hands out
// the next slot's buffer for a frame the caller writes at the buffer's data start; a frame longer
// than a header buffer's room (some 70 bytes) gets a buffer of the core's transmit-data pool
// instead. send transmits the table's buffers in one burst, refills the slots and returns the
// number the card took; buffers the card did not take after a few bursts are freed and counted
// ("tx_dropped"), so a port without peer or with a full ring never holds the core.
//
// Receive path. recv frees the previous burst of the port and queue, receives the next one (at
// most 512) and keeps it until the next recv there; get_rx_buf returns its packets one by one. A
// consumer that keeps a packet longer takes a reference of its own.
//
// Ports and queues are DPDK port ids and hardware queue numbers; a port id without a record, a
// port not in use, or a queue that is not the core's gives no buffer (get_tx_buf, get_rx_buf),
// sends and receives nothing.
//
// Threads: load runs once on the start-up thread; every other operation runs on the core that
// owns the thread context, inside its pass.
#pragma once

#include <cstdint>

struct rte_mbuf;
struct rte_eth_dev_info;

namespace zumet::vorn::tcpstack {

struct thread_context;

struct io_module_func {
    // Pools, then ports. 0, or -1 (logged; the pools made are freed).
    int (*load)();
    // The core's private context with its send tables filled. 0, or -1 (logged).
    int (*init_handle)(thread_context* ctx);
    void (*link)(thread_context* ctx);
    // A buffer for a frame of `len` bytes with data_len = pkt_len = len, or null.
    rte_mbuf* (*get_tx_buf)(thread_context* ctx, int port_id, int queue, uint16_t len);
    // Transmits what get_tx_buf handed out on (port, queue); the number the card took.
    int (*send)(thread_context* ctx, int port_id, int queue);
    // The index-th packet of the last burst on (port, queue), or null.
    rte_mbuf* (*get_rx_buf)(thread_context* ctx, int port_id, int index, int queue);
    // Receives a burst on (port, queue); the number of packets.
    int (*recv)(thread_context* ctx, int port_id, int queue);
    int (*select)(thread_context* ctx);
    void (*destroy_handle)(thread_context* ctx);
    // Offload requests on the last buffer handed out on (port, queue) (ZARE_DEV_CTL_*); 0, or -1
    // when the port cannot or nothing is queued.
    int (*dev_control)(thread_context* ctx, int port_id, int queue, int request, void* argument);
    // 1 when the port in use with address `ip_addr` (network order) has link, else 0.
    int (*link_status)(uint32_t ip_addr);
};

extern const io_module_func dpdk_module_func;
extern const io_module_func* current_iomodule_func;

// Buffers per send table and per receive burst.
inline constexpr int ZARE_IO_BURST = 512;

// dev_control requests.
enum : int {
    ZARE_DEV_CTL_IP_CKSUM = 1,      // argument: the IPv4 header; the card sums it
    ZARE_DEV_CTL_TCP_CKSUM = 2,     // argument: the IPv4 header; the card sums TCP
    ZARE_DEV_CTL_TCPIP_CKSUM = 4,   // argument: the IPv4 header; both, with segmentation when TSO
    ZARE_DEV_CTL_RX_IP_CKSUM = 5,   // 0 when the port checks IPv4 checksums on receive
    ZARE_DEV_CTL_RX_TCP_CKSUM = 6,  // 0 when the port checks TCP checksums on receive
    ZARE_DEV_CTL_IP_CKSUM_SW = 7,   // as 1, and the header's checksum written in software too
    ZARE_DEV_CTL_DRIVER_NAME = 8,   // argument: const char** receiving the driver name
};

// Adds the port record of DPDK port `port_id` (the I/O module's part of the stack's start-up):
// its MAC, and the interface name, address and netmask from the kernel interface with that MAC
// (Mellanox drivers, which share the port with the kernel) or from "port.conf" (every other
// driver, looked up by the name of the port's kernel interface, or by the DPDK device name for
// ports without one). 0, also when the port is skipped for a zero MAC; -1 on failure.
int setup_dpdk_device(uint16_t port_id, bool in_use, const rte_eth_dev_info* info);

}  // namespace zumet::vorn::tcpstack
