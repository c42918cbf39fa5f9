// The stack manager of one core: everything that core's stack owns. One per CPU (g_zare, 256
// entries), made when the core's context is created (core/context.h) and touched only by that
// core, inside its pass or by its socket calls; the management methods read its tables and
// counters from the control thread. It lives in DPDK memory named "zare_manager".
#pragma once

#include <atomic>
#include <cstdint>

#include "tcpstack/config/config.h"
#include "tcpstack/tcp/stream_list.h"
#include "tcpstack/tcp/tcp_sender.h"

struct rte_hash;
struct rte_mempool;

namespace zumet::vorn::tcpstack {

struct thread_context;
struct io_module_func;
struct stream_queue;
struct stream_queue_int;
struct rto_hashstore;
struct ephemeral_port;
struct zsock_snd_queue;
struct stack_socket;
struct stack_epoll;

// Packet counters of layers 2 and 3 on one core, by the names the management methods report.
// Written only by the owning core; read elsewhere without locks (a torn read shows an old value).
struct zare_net_stats {
    uint64_t eth_in;              // frames of at least 14 bytes taken
    uint64_t unknown_l3_pkts;     // Ethernet type neither IPv4 nor ARP
    uint64_t eth_out;             // frames put in a send slot
    uint64_t no_mbuf;             // no send slot, or no buffer that holds the frame
    uint64_t ipv4_in;             // IPv4 packets for one of our addresses that passed the checks
    uint64_t invalid_ipv4_hdr;    // length, version or header-length check failed
    uint64_t invalid_ipv4_cksum;  // header checksum wrong
    uint64_t unknown_l4_pkts;     // protocol neither TCP nor ICMP
    uint64_t no_dmac;             // no MAC address for the next hop
    uint64_t ipv4_out;            // IPOutput produced a packet
    uint64_t arp_in;              // Ethernet/IPv4 ARP frames taken
    uint64_t arp_out;             // ARP requests and replies put out
    uint64_t ipv4_frag;           // fragments dropped (not reported)
    uint64_t invalid_arp;         // ARP frames shorter than 42 bytes or not Ethernet/IPv4 ARP
    uint64_t invalid_icmp;        // ICMP messages shorter than their 8-byte header
    uint64_t arp_learn_refused;  // ARP senders not learned: off the subnet, not unicast, table full
    uint64_t tx_dropped;         // frames the card did not take within the send retries, freed
};

// TCP counters of one core; the same ownership as zare_net_stats.
// The stream counters of the same meaning (tcp_stream_stats) add up to these while streams live.
struct zare_tcp_stats {
    uint64_t tcp_in;             // segments that passed the header and checksum checks
    uint64_t invalid_tcp_hdr;    // shorter than a header, or a data offset out of range
    uint64_t invalid_tcp_cksum;  // checksum wrong
    uint64_t port_filtered;      // without a stream, for a port outside the range and listeners
    uint64_t oversize;           // segments SendTCPPacket refused as longer than mss
    uint64_t tcp_out;            // segments put in a packet buffer, of streams or standalone
    uint64_t invalid_tcp_seq;    // segments outside the receive window
    uint64_t full_peer_win;      // data sends stopped by the congestion or the peer's window
    uint64_t retransmits;        // data segments sent again
    uint64_t xmit_queue_empty;   // data segments not sent for want of a packet buffer
    uint64_t no_snd_seg;         // data sends stopped for want of a send-segment record
};

struct zare_manager {
    rte_mempool* flow_pool;    // stream records, "flow_pool_%d"
    rte_mempool* rv_pool;      // receive variables, "rv_pool_%d"
    rte_mempool* sv_pool;      // send variables, "sv_pool_%d"
    rte_hash* tcp_flow_table;  // established streams by 13-byte flow key (flow/flow_table.h)
    rte_hash* listeners;       // listeners by 6-byte local address and port

    uint32_t flow_cnt;          // live streams
    uint32_t stream_counter;    // low 24 bits of the next stream id
    thread_context* ctx;        // the core's thread context
    uint32_t cur_ts;            // the pass clock, milliseconds
    const io_module_func* iom;  // the I/O module the core sends and receives through

    zare_net_stats nstat;
    zare_tcp_stats tstat;

    // Socket map and epoll table (socket/socket_table.h): max_concurrency records and pointers;
    // free records from free_smap to free_smap_tail; epoll ids in use within [ep_lo, ep_hi]
    // (empty while ep_lo > ep_hi).
    stack_socket* smap;
    stack_socket* free_smap;
    stack_socket* free_smap_tail;
    stack_epoll** ep_table;
    int ep_lo;
    int ep_hi;
    // Set by a socket call that queued work for the pass; cleared by the pass once drained.
    std::atomic<uint8_t> wakeup_flag;
    // zare_accept calls of other threads now waiting on this core's listeners: while any wait,
    // the pass does their accepts (socket/zare_socket.h).
    std::atomic<int> blocked_accepts;

    // Run-loop counters (core/run_loop.h).
    uint64_t pass_cnt;       // passes run
    uint64_t rx_poll_cnt;    // receive bursts asked for
    uint64_t ep_broadcasts;  // wake-ups of sleeping epoll waiters
    uint32_t last_broadcast_ts;

    // Stream queues (tcp/stream_queue.h): socket calls enqueue, the pass dequeues.
    stream_queue* connectq;  // connect calls, 10240
    stream_queue* sendq;     // write calls
    stream_queue* ackq;      // reads that open the window
    stream_queue* closeq;    // close calls
    stream_queue* resetq;    // abortive close calls
    stream_queue* destroyq;  // closes of CLOSED streams, connects refused by a full connect queue
    stream_queue_int* closeq_int;  // the pass: closes of streams still on a control list
    stream_queue_int* resetq_int;  // the pass: resets of streams still on an output list

    // Senders (tcp/tcp_sender.h): the global one, and one per DPDK port id.
    zare_sender g_sender;
    zare_sender n_sender[ZARE_MAX_PORT_IDS];

    // Timers (tcp/tcp_timers.h).
    rto_hashstore* rto_store;  // the retransmission wheel, "rto"
    uint32_t rto_list_cnt;     // streams on the wheel
    stream_list timewait_list;
    stream_list timeout_list;
    uint64_t rto_check_calls;
    uint64_t timewait_check_calls;
    uint64_t timeout_check_calls;

    ephemeral_port* lport;  // the core's local ports (tcp/ephemeral_port.h)

    // Send queues of destroyed streams awaiting the deferred release (tcp/tcp_snd_queue.h).
    zsock_snd_queue* snd_release_list;
    uint32_t snd_release_cnt;

    // CPU usage and per-core commands: `dpcmd` is posted by the control thread (64 = none) with
    // `dpcmd_arg` written before it; the core runs the command in its pass and resets it.
    std::atomic<uint8_t> ready;  // 1 once the core is set up
    std::atomic<uint8_t> dpcmd;
    void* dpcmd_arg;
    uint8_t busy;
    uint64_t busy_cycles;
    uint64_t idle_cycles;
    uint64_t last_tsc;
};

// The command number of "no command pending".
inline constexpr uint8_t ZARE_DPCMD_NONE = 64;

}  // namespace zumet::vorn::tcpstack
