// The DPDK I/O module's per-core operations: the send and receive tables of a core, bursts, and
// the offload requests. Everything here runs on the core that owns the thread context.
//
// The private context holds one table per port record and per queue of the core, receive tables
// first: no memory for queues or ports the core never uses, and every (port id, queue) is checked
// before it indexes anything.
#include <rte_byteorder.h>
#include <rte_ethdev.h>
#include <rte_ip.h>
#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>

#include <cstring>
#include <new>

#include "tcpstack/capture/pcap_capture.h"
#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/io/dpdk_ports.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/io/tx_queue_tag.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "io_module";
// Bursts in a row that may take nothing before send gives the rest up.
constexpr int kIdleTxBursts = 8;
// Compared in CheckQueueTags with the ether type after it is turned to host byte order.
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr int kEthernetHeader = 14;
// Compared with pkt_len, which counts the Ethernet header, so it stands for 14 + 1500 bytes. A
// frame of 1514 bytes is left whole; from 1515 on, segmentation is considered.
constexpr uint32_t kNoSegmentationLimit = 1514;

// One burst of one queue in one direction. In a receive table the first count entries are the
// packets of the last burst. In a send table the first count entries are the buffers handed out
// since the last send, and the slots after them normally hold header buffers allocated ahead.
struct io_mbuf_table {
    uint16_t count;
    rte_mbuf* m_table[ZARE_IO_BURST];
};

// Allocated as one block with its tables behind it, so a single rte_free releases it all. The
// pools and the statistics are borrowed pointers and are not released with it.
struct io_private_context {
    int cpu;
    int num_ports;                       // tables per queue: one per port record
    int q_cnt;                           // the core's queues
    int16_t queue_pos[ZARE_MAX_QUEUES];  // position of a queue in the core's list, -1 if not its
    rte_mempool* tx_hdr_pool;
    rte_mempool* tx_data_pool;  // null with tx_payload_flag
    // Points into ctx->mtcp, which must therefore exist before dpdk_init_handle runs and outlive
    // this context.
    zare_net_stats* stats;
    io_mbuf_table tables[];  // receive tables, then send tables: [port record][queue position]
};

io_private_context* Private(thread_context* ctx) {
    return static_cast<io_private_context*>(ctx->io_private_context);
}

// The table of (port id, queue), or null for a port without record or not in use, or a queue
// that is not the core's.
io_mbuf_table* Table(io_private_context* io, int port_id, int queue, bool send) {
    // CONFIG.ports and the tables are indexed by port record, not by DPDK port id, hence the
    // translation.
    const int index = zare_port_index_of(port_id);
    if (io == nullptr || index < 0 || index >= io->num_ports ||
        (CONFIG.ports[index].flags & ZARE_PORT_IN_USE) == 0 || queue < 0 ||
        queue >= ZARE_MAX_QUEUES || io->queue_pos[queue] < 0) {
        return nullptr;
    }
    const int per_direction = io->num_ports * io->q_cnt;
    // Example: with 2 port records and 3 queues each direction has 6 tables. The send table of
    // record 1 and queue position 2 is 6 + 1 * 3 + 2 = 11, the last of 12.
    return &io->tables[(send ? per_direction : 0) + index * io->q_cnt + io->queue_pos[queue]];
}

// Frees every buffer of the context's tables.
void FreeTables(io_private_context* io) {
    // Goes through whole tables, not just up to count, because send slots beyond count own buffers
    // too. Null slots are skipped, which lets dpdk_init_handle call this on a half-filled context.
    for (int t = 0; t < 2 * io->num_ports * io->q_cnt; ++t) {
        for (rte_mbuf*& m : io->tables[t].m_table) {
            if (m != nullptr) {
                rte_pktmbuf_free(m);
                m = nullptr;
            }
        }
        io->tables[t].count = 0;
    }
}

// Builds the core's context and fills each send slot of the ports in use with a header buffer, so
// that dpdk_get_tx_buf rarely has to allocate. Returns 0, or -1 after undoing everything; ctx gets
// the pointer only on full success.
int dpdk_init_handle(thread_context* ctx) {
    // Records not in use are counted too, so a table's place follows from the record index alone:
    // 2 records and 3 queues give 12 tables.
    const int tables = 2 * CONFIG.num_ports * ctx->q_cnt;
    const size_t bytes = sizeof(io_private_context) + sizeof(io_mbuf_table) * tables;
    void* memory = rte_zmalloc("io_private_context", bytes, RTE_CACHE_LINE_SIZE);
    if (memory == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "Failed to initialize ctxt->io_private_context: Can't allocate memory\n");
        return -1;
    }
    // This initializes the fixed members only. The tables depend on the zeros of rte_zmalloc for
    // their null slots and counts of 0.
    auto* io = new (memory) io_private_context{};
    io->cpu = ctx->cpu;
    io->num_ports = CONFIG.num_ports;
    io->q_cnt = ctx->q_cnt;
    io->tx_hdr_pool = pktmbuf_tx_hdr_pool[ctx->cpu];
    io->tx_data_pool = pktmbuf_tx_data_pool[ctx->cpu];
    io->stats = &ctx->mtcp->nstat;
    // Zero is a valid position, so queues the core does not own need a distinct mark.
    for (int16_t& pos : io->queue_pos) {
        pos = -1;
    }
    for (int k = 0; k < ctx->q_cnt; ++k) {
        // A queue number too large for queue_pos gets no position. Table then returns null for it
        // in the loop below, and the whole set-up fails if a port is in use.
        if (ctx->queues[k] < ZARE_MAX_QUEUES) {
            io->queue_pos[ctx->queues[k]] = static_cast<int16_t>(k);
        }
    }
    for (int i = 0; i < io->num_ports; ++i) {
        const zare_port_info& port = CONFIG.ports[i];
        if ((port.flags & ZARE_PORT_IN_USE) == 0) {
            continue;
        }
        // Only send tables are filled here; receive tables start empty and get their buffers from
        // rte_eth_rx_burst.
        for (int k = 0; k < ctx->q_cnt; ++k) {
            io_mbuf_table* table = Table(io, port.port_id, ctx->queues[k], true);
            for (int slot = 0; slot < ZARE_IO_BURST; ++slot) {
                rte_mbuf* m =
                    io->tx_hdr_pool != nullptr ? rte_pktmbuf_alloc(io->tx_hdr_pool) : nullptr;
                if (table == nullptr || m == nullptr) {
                    ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                             "Failed to allocate cpu%d, wmbuf[%d][%d].m_table[%d]\n", ctx->cpu,
                             port.port_id, ctx->queues[k], slot);
                    FreeTables(io);
                    rte_free(io);
                    return -1;
                }
                table->m_table[slot] = m;
            }
        }
    }
    ctx->io_private_context = io;
    return 0;
}

void dpdk_link(thread_context*) {}

// Hands out the next free slot of the send table with its length set to len. The buffer stays in
// the table and goes out with the next dpdk_send_pkts for the same port and queue, so the caller
// must not free it. Null means an unknown table, a full one, no free buffer, or a len that no
// buffer can hold.
rte_mbuf* dpdk_get_tx_buf(thread_context* ctx, int port_id, int queue, uint16_t len) {
    io_private_context* io = Private(ctx);
    io_mbuf_table* table = Table(io, port_id, queue, true);
    if (table == nullptr || table->count == ZARE_IO_BURST) {
        return nullptr;
    }
    // A reference, so that a buffer allocated or swapped in below lands in the table itself.
    rte_mbuf*& slot = table->m_table[table->count];
    // A slot is empty when the refill after an earlier send ran out of buffers.
    if (slot == nullptr && (slot = rte_pktmbuf_alloc(io->tx_hdr_pool)) == nullptr) {
        return nullptr;
    }
    if (len > rte_pktmbuf_tailroom(slot)) {
        // Too long for a header buffer: a data buffer takes the slot until the next send.
        rte_mbuf* data =
            io->tx_data_pool != nullptr ? rte_pktmbuf_alloc(io->tx_data_pool) : nullptr;
        if (data == nullptr || len > rte_pktmbuf_tailroom(data)) {
            // rte_pktmbuf_free accepts null, so this covers both a failed allocation and a data
            // buffer that is too small. The header buffer is still in its slot, and count has not
            // moved.
            rte_pktmbuf_free(data);
            return nullptr;
        }
        rte_pktmbuf_free(slot);
        slot = data;
    }
    rte_mbuf* m = slot;
    m->data_len = len;
    m->pkt_len = len;
    m->nb_segs = 1;
    m->next = nullptr;
    // Counted only once nothing can fail any more. dpdk_dev_control finds the current packet at
    // count - 1.
    ++table->count;
    return m;
}

// Logs every queued packet tagged for another queue (ARP is not tagged).
void CheckQueueTags(const io_mbuf_table& table, int queue) {
    for (int i = 0; i < table.count; ++i) {
        const rte_mbuf* m = table.m_table[i];
        const auto* eth = rte_pktmbuf_mtod(m, const rte_ether_hdr*);
        const uint16_t type = rte_be_to_cpu_16(eth->ether_type);
        const uint32_t tag = zazur_get_txq_tag(m);
        // A mismatch is only reported; the packet stays in the table and is sent on this queue all
        // the same.
        if (tag != static_cast<uint32_t>(queue) && type != kEtherTypeArp) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "get pkt queue_idx:%d; ctx queue:%d, ip_proto:%u\n", static_cast<int>(tag),
                     queue, type);
        }
    }
}

// Sends what the table holds and leaves it empty with fresh header buffers. The result is the
// number of packets the driver took; those given up are freed and added to tx_dropped instead.
int dpdk_send_pkts(thread_context* ctx, int port_id, int queue) {
    io_private_context* io = Private(ctx);
    io_mbuf_table* table = Table(io, port_id, queue, true);
    if (table == nullptr || table->count == 0) {
        return 0;
    }
    const uint16_t count = table->count;
    CheckQueueTags(*table, queue);
    // Must come before the burst: once the driver has taken a buffer it may free it at any moment.
    capture_pkt(PKT_CAPTURE_DRIVER_TX, table->m_table, count);
    uint16_t sent = 0;
    // Only bursts without progress count, and any progress starts the count again. With 10 packets
    // and bursts taking 6, 0 and 4, idle goes 0, 1, 0 and all are sent. If eight bursts in a row
    // take nothing after the first 6, the other 4 are dropped.
    for (int idle = 0; sent < count && idle < kIdleTxBursts;) {
        const uint16_t taken =
            rte_eth_tx_burst(static_cast<uint16_t>(port_id), static_cast<uint16_t>(queue),
                             &table->m_table[sent], static_cast<uint16_t>(count - sent));
        sent = static_cast<uint16_t>(sent + taken);
        idle = taken == 0 ? idle + 1 : 0;
    }
    if (sent < count) {
        rte_pktmbuf_free_bulk(&table->m_table[sent], count - sent);
        io->stats->tx_dropped += count - sent;
    }
    // The first count buffers now belong to the driver or are freed, so their slots need new ones.
    // Slots from count on were not touched and keep theirs.
    for (uint16_t i = 0; i < count; ++i) {
        table->m_table[i] = rte_pktmbuf_alloc(io->tx_hdr_pool);
        if (table->m_table[i] == nullptr) {
            // The empty slots are filled again when get_tx_buf reaches them.
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "cpu %d failed to allocate wmbuf[%d][%d] on port device.\n", io->cpu, port_id,
                     queue);
            // The remaining slots still point to buffers given away above. They must become null,
            // or dpdk_get_tx_buf would hand those buffers out again.
            for (uint16_t j = static_cast<uint16_t>(i + 1); j < count; ++j) {
                table->m_table[j] = nullptr;
            }
            break;
        }
    }
    table->count = 0;
    return sent;
}

// Returns packet index of the last burst, valid from 0 to count - 1. The table keeps the buffer
// and frees it at the next dpdk_post_recv_pkts for the same port and queue.
rte_mbuf* dpdk_get_rx_buf(thread_context* ctx, int port_id, int index, int queue) {
    io_mbuf_table* table = Table(Private(ctx), port_id, queue, false);
    if (table == nullptr || index < 0 || index >= table->count) {
        return nullptr;
    }
    return table->m_table[index];
}

// Replaces the table's last burst with a new one and returns its size, 0 if nothing came or the
// table is unknown. The caller must be done with the packets of the previous burst, as they are
// freed first.
int dpdk_post_recv_pkts(thread_context* ctx, int port_id, int queue) {
    io_mbuf_table* table = Table(Private(ctx), port_id, queue, false);
    if (table == nullptr) {
        return 0;
    }
    if (table->count > 0) {
        rte_pktmbuf_free_bulk(table->m_table, table->count);
        table->count = 0;
    }
    const uint16_t n =
        rte_eth_rx_burst(static_cast<uint16_t>(port_id), static_cast<uint16_t>(queue),
                         table->m_table, ZARE_IO_BURST);
    for (uint16_t i = 0; i < n; ++i) {
        rte_mbuf* m = table->m_table[i];
        // Without a hash from the card, the queue number takes its place and the flag is set, so
        // later readers of hash.rss find a defined value. The comparison below would say nothing
        // about such a packet and is skipped.
        if ((m->ol_flags & RTE_MBUF_F_RX_RSS_HASH) == 0) {
            m->ol_flags |= RTE_MBUF_F_RX_RSS_HASH;
            m->hash.rss = static_cast<uint32_t>(queue);
            continue;
        }
        const uint16_t expected = zare_queue_of_hash(ctx, m->hash.rss);
        // Only a warning: the packet stays in the burst and is delivered on the queue it arrived
        // on.
        if (expected != queue) {
            ZARE_LOG(ZARE_LOG_LEVEL_WARNING, kModule,
                     "<fdir lo:%u, hi:%u>pkt hash<hash.rss:%u<queue_idx:%d>> doesn't match to "
                     "queue<queue:%d>\n",
                     m->hash.fdir.lo, m->hash.fdir.hi, m->hash.rss, expected, queue);
        }
    }
    table->count = n;
    capture_pkt(PKT_CAPTURE_DRIVER_RX, table->m_table, n);
    return n;
}

// Does not wait; packets are fetched by polling with dpdk_post_recv_pkts.
int dpdk_select(thread_context*) {
    return 0;
}

void dpdk_destroy_handle(thread_context* ctx) {
    io_private_context* io = Private(ctx);
    if (io == nullptr) {
        return;
    }
    FreeTables(io);
    rte_free(io);
    // With the pointer cleared, a second call returns at once and Table gives null to the other
    // operations.
    ctx->io_private_context = nullptr;
}

// True only if all the needed bits are there: asking for IPv4 and TCP checksums fails on a port
// with just one of them.
bool Has(uint64_t offloads, uint64_t needed) {
    return (offloads & needed) == needed;
}

// Answers questions about a port and prepares the newest queued packet for offloading. Checksum
// requests take the packet's IPv4 header as argument and must come after dpdk_get_tx_buf and
// before the next buffer is taken or the table is sent. Returns 0, or -1 if the request is unknown
// or cannot be met.
int dpdk_dev_control(thread_context* ctx, int port_id, int queue, int request, void* argument) {
    const int index = zare_port_index_of(port_id);
    if (index < 0) {
        return -1;
    }
    const uint64_t tx = g_port_tx_offloads[port_id];
    const uint64_t rx = g_port_rx_offloads[port_id];
    // Answered before the table lookup, since it needs neither a valid queue nor a queued packet.
    if (request == ZARE_DEV_CTL_DRIVER_NAME) {
        *static_cast<const char**>(argument) = g_port_dev_info[port_id].driver_name;
        return 0;
    }
    io_mbuf_table* table = Table(Private(ctx), port_id, queue, true);
    if (table == nullptr || table->count == 0) {
        return -1;
    }
    rte_mbuf* m = table->m_table[table->count - 1];
    auto* iph = static_cast<rte_ipv4_hdr*>(argument);
    switch (request) {
        case ZARE_DEV_CTL_IP_CKSUM:
        case ZARE_DEV_CTL_IP_CKSUM_SW: {
            const uint64_t needed =
                request == ZARE_DEV_CTL_IP_CKSUM
                    ? RTE_ETH_TX_OFFLOAD_IPV4_CKSUM
                    : RTE_ETH_TX_OFFLOAD_IPV4_CKSUM | RTE_ETH_TX_OFFLOAD_TCP_CKSUM;
            if (!Has(tx, needed)) {
                return -1;
            }
            m->ol_flags |= RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM;
            m->l2_len = kEthernetHeader;
            m->l3_len = rte_ipv4_hdr_len(iph);
            iph->hdr_checksum = 0;
            if (request == ZARE_DEV_CTL_IP_CKSUM_SW) {
                iph->hdr_checksum = m->l3_len == 0 ? 0xFFFF : rte_ipv4_cksum(iph);
            }
            return 0;
        }
        // Sets neither the header lengths nor the IPv4 flag on the buffer; the IP checksum cases
        // above do that.
        case ZARE_DEV_CTL_TCP_CKSUM: {
            if (!Has(tx, RTE_ETH_TX_OFFLOAD_TCP_CKSUM)) {
                return -1;
            }
            m->ol_flags |= RTE_MBUF_F_TX_TCP_CKSUM;
            auto* tcph = reinterpret_cast<rte_tcp_hdr*>(reinterpret_cast<uint8_t*>(iph) +
                                                        rte_ipv4_hdr_len(iph));
            // The card adds the sum over the TCP header and payload, so the field starts with the
            // pseudo-header sum. The addresses, protocol and length in the IPv4 header must be
            // final by now.
            tcph->cksum = rte_ipv4_phdr_cksum(iph, m->ol_flags);
            return 0;
        }
        case ZARE_DEV_CTL_TCPIP_CKSUM: {
            if (!Has(tx, RTE_ETH_TX_OFFLOAD_IPV4_CKSUM | RTE_ETH_TX_OFFLOAD_TCP_CKSUM)) {
                return -1;
            }
            auto* tcph = reinterpret_cast<rte_tcp_hdr*>(reinterpret_cast<uint8_t*>(iph) +
                                                        rte_ipv4_hdr_len(iph));
            m->l2_len = kEthernetHeader;
            m->l3_len = rte_ipv4_hdr_len(iph);
            // The upper four bits of data_off count 32-bit words: 0x80 gives 8 words, so 32 bytes.
            m->l4_len = static_cast<uint64_t>(tcph->data_off >> 4) * 4;
            m->ol_flags |= RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM | RTE_MBUF_F_TX_TCP_CKSUM;
            // Segmentation needs a packet over the limit, the flag in the port's configuration and
            // the offload on the card. Otherwise the packet keeps just the checksum flags, and the
            // request still succeeds.
            if (m->pkt_len > kNoSegmentationLimit &&
                (CONFIG.ports[index].flags & ZARE_PORT_TSO) != 0 &&
                Has(tx, RTE_ETH_TX_OFFLOAD_TCP_TSO)) {
                m->ol_flags |= RTE_MBUF_F_TX_TCP_SEG;
                // Needs l3_len and l4_len, set above. An MTU of 1500 with headers of 20 and 32
                // bytes leaves 1448 bytes of payload per segment, or 1434 on net_tap.
                m->tso_segsz = zare_port_tso_segment(static_cast<uint16_t>(port_id),
                                                     static_cast<uint16_t>(m->l3_len),
                                                     static_cast<uint16_t>(m->l4_len));
            }
            iph->hdr_checksum = 0;
            // Must follow the choice of segmentation: with RTE_MBUF_F_TX_TCP_SEG in ol_flags,
            // rte_ipv4_phdr_cksum leaves the length out of the sum, because each segment gets its
            // own.
            tcph->cksum = rte_ipv4_phdr_cksum(iph, m->ol_flags);
            return 0;
        }
        case ZARE_DEV_CTL_RX_IP_CKSUM:
            return Has(rx, RTE_ETH_RX_OFFLOAD_IPV4_CKSUM) ? 0 : -1;
        case ZARE_DEV_CTL_RX_TCP_CKSUM:
            return Has(rx, RTE_ETH_RX_OFFLOAD_TCP_CKSUM) ? 0 : -1;
        default:
            return -1;
    }
}

// Returns 1 if the port with this address has its link up, otherwise 0, also when no port in use
// has the address. The first matching record decides, and the address is compared as stored,
// without byte order conversion.
int dpdk_link_status(uint32_t ip_addr) {
    for (int i = 0; i < CONFIG.num_ports; ++i) {
        const zare_port_info& port = CONFIG.ports[i];
        if ((port.flags & ZARE_PORT_IN_USE) == 0 || port.ip_addr != ip_addr) {
            continue;
        }
        if (port.port_id < 0) {
            return 0;
        }
        // Zeroed so that the link reads as down if the query below fails to fill it in. The nowait
        // form keeps the caller from blocking while a link is being negotiated.
        rte_eth_link link{};
        rte_eth_link_get_nowait(static_cast<uint16_t>(port.port_id), &link);
        return link.link_status == RTE_ETH_LINK_UP ? 1 : 0;
    }
    return 0;
}

}  // namespace

// Filled by position, so the order must match the members of io_module_func.
const io_module_func dpdk_module_func = {
    dpdk_load_module,    dpdk_init_handle, dpdk_link,           dpdk_get_tx_buf,
    dpdk_send_pkts,      dpdk_get_rx_buf,  dpdk_post_recv_pkts, dpdk_select,
    dpdk_destroy_handle, dpdk_dev_control, dpdk_link_status,
};
const io_module_func* current_iomodule_func = &dpdk_module_func;

}  // namespace zumet::vorn::tcpstack
