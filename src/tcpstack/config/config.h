// The stack's configuration: one process-wide record, CONFIG, filled at start-up from defaults,
// the caller's start-up options and four libconfig files of a configuration directory:
//
//   "zazur.conf"  group "global"    scalar settings             LoadConfiguration
//   "port.conf"   group "portinfo"  address of each port        load_port_conf_info
//   "route.conf"  group "routes"    static routes               SetRoutingTableFromFile
//   "arp.conf"    group "arp"       static ARP entries          SetARPTable
//
// Every call returns 0 or -1 and logs why through zare_log (module "config"). A value that does
// not fit the setting it fills (beyond the integer range, beyond what a power-of-two rounding can
// hold, text longer than its field) fails the load with its file and line, never wraps.
//
// Threads: CONFIG is written on the thread that starts the stack, before any core runs, and later
// only by the few run-time setters named where they live; every core reads it without locks.
// Addresses (IPv4, masks, gateways) are in network byte order throughout.
#pragma once

#include <sched.h>

#include <cstdint>

namespace zumet::vorn::tcpstack {

inline constexpr int ZARE_MAX_PORTS = 32;
// DPDK port ids the stack can hold (DPDK's own bound, RTE_MAX_ETHPORTS).
inline constexpr int ZARE_MAX_PORT_IDS = 32;
inline constexpr int MAX_ROUTE_ENTRY = 256;
inline constexpr int ZARE_MAX_ARP_ENTRIES = 1024;
inline constexpr int ZARE_IFNAME_BYTES = 128;
inline constexpr int ZARE_RPC_ADDR_BYTES = 256;
// Longest path of a configuration file, terminator excluded.
inline constexpr int ZARE_CONF_PATH_MAX = 255;
// The least socket buffer size, bytes, that "zazur.conf" and the tuning method accept.
inline constexpr int ZARE_MIN_SOCK_BUF_SIZE = 4096;

// What the caller of zare_init hands over.
struct zare_init_options {
    const char* conf_dir;     // may be null: defaults only
    cpu_set_t cpu_mask;       // CPUs the stack may run on (1024 bits)
    const char* dev_filter;   // may be null: every port; else ports whose device name it contains
    uint8_t tx_payload_flag;  // copied to CONFIG by zare_init after the port set-up
};

// Port record flag bits.
enum : uint16_t {
    ZARE_PORT_TSO = 1 << 0,     // TSO usable on this port
    ZARE_PORT_IN_USE = 1 << 1,  // the stack routes over this port
    ZARE_PORT_MLX = 1 << 2,     // the port's driver name contains "mlx"
    ZARE_PORT_PINGED = 1 << 3,  // the ARP module started its one-off ping for this port
};

// One DPDK port set up by the I/O module.
struct zare_port_info {
    char name[ZARE_IFNAME_BYTES];
    uint8_t mac[6];
    uint16_t vlan_id;
    int port_id;
    uint32_t netmask;
    uint32_t ip_addr;
    uint16_t flags;
};

// A route: connected (from a port) or static (from "route.conf").
struct zare_route_entry {
    uint32_t saddr;  // the output port's own address
    uint32_t daddr;
    uint32_t gwaddr;
    uint32_t mask;
    uint32_t masked_daddr;  // daddr & mask
    int prefix;
    int port_id;
};

// A static ARP entry. Prefix 1 matches its address exactly, any other the addresses under mask.
struct zare_arp_entry {
    uint32_t ip;
    int8_t prefix;
    uint32_t mask;
    uint32_t masked_ip;  // ip & mask
    uint8_t mac[6];
};

struct zare_queue_layout;  // per-core queue list and port range (core/layout.h)

struct zare_config {
    zare_port_info ports[ZARE_MAX_PORTS];
    int num_ports;
    // The one map from a DPDK port id to its record: index + 1, 0 for none (zare_port_of).
    uint8_t port_slot[ZARE_MAX_PORT_IDS];

    zare_route_entry* rtable;         // MAX_ROUTE_ENTRY entries: connected, then static routes
    zare_route_entry* default_route;  // the entry with prefix 0, if any
    int num_routes;

    zare_arp_entry* arp_table;    // ZARE_MAX_ARP_ENTRIES entries
    zare_arp_entry* gateway_arp;  // the entry of the default route's gateway, if any
    int num_arp;

    int num_cores;        // CPUs in cpu_mask
    int max_concurrency;  // flows per core
    cpu_set_t cpu_mask;
    int max_num_buffers;
    int rcvbuf_size;  // bytes
    int sndbuf_size;  // bytes
    int max_rcvbuf_size;
    int max_sndbuf_size;
    int tcp_timewait;  // ms
    int tcp_timeout;   // ms; 0 or less: no idle time-out
    int num_queues;    // NIC hardware queues
    char rpc_addr[ZARE_RPC_ADDR_BYTES];
    int rpc_cpu;

    char* route_conf_path;  // heap copies, or null without a configuration directory
    char* arp_conf_path;
    char* port_conf_path;

    int port_min;  // local TCP port range of the stack
    int port_max;
    int sock_tx_ring_size;
    int sock_rx_ring_size;
    int rxmbuf_pool_size;
    int txmbuf_pool_size;
    int sock_snd_seg;
    int sock_rcv_seg;
    int nb_descs;
    int nb_tx_mbufs;
    int cycle_num;  // passes per zazur_run_stack
    int mtu;
    int tso;
    uint8_t tx_payload_flag;
    uint8_t s_hash;      // Toeplitz queue selection for local ports
    uint8_t quxel_hash;  // multiplicative queue hash
    zare_queue_layout* nic_q_tcp_layout;
};

extern zare_config CONFIG;

// Resets CONFIG to its defaults (releasing what an earlier load left), takes the options' CPU set,
// then reads "<conf_dir>/zazur.conf" when a directory is given. "port_min" and "port_max" are
// required there. -1 for null options, an empty CPU set, an unreadable file or a bad setting.
int LoadConfiguration(const zare_init_options* options);

// Frees the file paths, the route table, the static ARP table (with the pending ARP requests)
// and the neighbour tables, and resets their pointers and counts. Safe to call repeatedly.
void UnloadConfiguration();

// Adds a port record (the I/O module's port set-up) and enters its port id in the map. The
// record's index, or -1 (logged) when 32 records exist, the port id is outside 0..31 or has a
// record already.
int zare_add_port_record(const zare_port_info* record);
// The record of DPDK port `port_id`, or null. Any thread: records do not change once the cores
// run, except for flag bits set with atomic operations.
zare_port_info* zare_port_of(int port_id);
// Its index in CONFIG.ports, or -1.
int zare_port_index_of(int port_id);
// The record of the port named `ifname`, or null.
zare_port_info* zare_port_named(const char* ifname);
// The record whose address is `ip_addr` (network order), or null.
zare_port_info* zare_port_with_address(uint32_t ip_addr);

// Reads "port.conf" and returns the VLAN id, address and netmask of the element whose "ifname" is
// `ifname`. Every element must be complete and valid. -1 when the file, a field or the element
// for `ifname` is missing or invalid.
int load_port_conf_info(const char* ifname, uint16_t* vlan_id, uint32_t* ip_addr,
                        uint32_t* netmask);

// Builds rtable: a connected route per port in use, longest prefix first, then the static routes
// of "route.conf" longest prefix first with the default route last; then re-reads the kernel's
// routes into the neighbour table (sync_route_neighbour). -1 when the table cannot be allocated;
// a bad "route.conf" is logged and leaves only the connected routes (and the static routes
// enrolled before the bad entry).
int SetRoutingTable();
// Adds the routes of "route.conf": complete entries in order, the last entry of prefix 0 at the
// end as the default route. -1 when the file, its group or its entries are missing.
int SetRoutingTableFromFile();
// Adds one static route over the port named `ifname` and marks that port in use. -1 for an
// unknown port, a full table, a prefix outside 0..32 or an unparsable address.
int EnrollRouteTableEntry(const char* ifname, const char* daddr, const char* gwaddr, int prefix);

// Creates the empty static ARP table (InitARPTable), then loads "arp.conf" into it: all entries
// or none; then re-reads the kernel's neighbours (sync_arp_neighbour). -1 when the file, its group
// or its entries are missing, an entry is invalid, or the list is longer than the table.
int SetARPTable();
// The static ARP table: ZARE_MAX_ARP_ENTRIES zeroed entries. -1 when it cannot be allocated.
int InitARPTable();
void DestoryARPTable();

}  // namespace zumet::vorn::tcpstack
