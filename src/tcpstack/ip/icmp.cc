/*
 * Answers echo requests, logs the other ICMP types and builds echo requests of its own. Both
 * senders choose the queue first, because the same number selects the send slot and goes into the
 * packet's queue tag. IPOutputStandalone then returns a buffer with the Ethernet and IPv4 headers
 * in place, and WriteEcho fills in the message behind them.
 */
#include "tcpstack/ip/icmp.h"

#include <rte_byteorder.h>
#include <rte_icmp.h>
#include <rte_ip.h>
#include <rte_mbuf.h>

#include <cstring>

#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/flow/rss.h"
#include "tcpstack/io/tx_queue_tag.h"
#include "tcpstack/ip/ethernet.h"
#include "tcpstack/ip/ipv4.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "icmp";
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kDestinationUnreachable = 3;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kTimeExceeded = 11;

// The fixed offset of 14 + 20 = 34 bytes fits packets built by this stack, whose IPv4 header has
// no options. A received header may be longer, so received messages are located by their header
// length instead.
rte_icmp_hdr* IcmpOf(rte_mbuf* m) {
    return rte_pktmbuf_mtod_offset(m, rte_icmp_hdr*, ZARE_ETHER_HDR_LEN + ZARE_IPV4_HDR_LEN);
}

// Fills an ICMP message of `len` bytes (header and data) and sums it.
void WriteEcho(rte_icmp_hdr* icmph, uint8_t type, uint16_t ident_be, uint16_t seq_be,
               const void* data, uint16_t len) {
    icmph->icmp_type = type;
    icmph->icmp_code = 0;
    // The sum below covers this field too, so it has to be zero first.
    icmph->icmp_cksum = 0;
    icmph->icmp_ident = ident_be;
    icmph->icmp_seq_nb = seq_be;
    // len must be at least 8, or the subtraction would turn into a huge copy size. One caller
    // rejects shorter messages and the other adds the 8 itself.
    memcpy(icmph + 1, data, len - ZARE_ICMP_HDR_LEN);
    icmph->icmp_cksum = static_cast<uint16_t>(~rte_raw_cksum(icmph, len));
}

// The queue of the core on which this core answers a packet: where its RSS hash came in.
int ReplyQueue(const zare_manager* mgr, const rte_mbuf* m) {
    return zare_queue_of_hash(mgr->ctx, m->hash.rss);
}

}  // namespace

int ProcessICMPPacket(zare_manager* mgr, rte_mbuf* m, const rte_ipv4_hdr* iph, uint16_t icmp_len) {
    if (icmp_len < ZARE_ICMP_HDR_LEN) {
        ++mgr->nstat.invalid_icmp;
        return 1;
    }
    if (zare_port_with_address(iph->dst_addr) == nullptr) {
        return 1;
    }
    // Steps over the received header by its real length, which can be up to 60 bytes with options.
    const auto* icmph = reinterpret_cast<const rte_icmp_hdr*>(
        reinterpret_cast<const uint8_t*>(iph) + rte_ipv4_hdr_len(iph));
    switch (icmph->icmp_type) {
        case kEchoRequest: {
            const int queue = ReplyQueue(mgr, m);
            // A message summed together with its correct checksum gives all ones, so any other
            // result means damage.
            if (rte_raw_cksum(icmph, icmp_len) != 0xFFFF) {
                break;
            }
            // The addresses are swapped to send the reply back, and the length is the request's
            // own, so its data fits the new buffer exactly.
            rte_mbuf* reply = IPOutputStandalone(mgr, ZARE_IPPROTO_ICMP, 0, iph->dst_addr,
                                                 iph->src_addr, icmp_len, queue);
            if (reply == nullptr) {
                break;
            }
            zazur_set_txq_tag(reply, static_cast<uint32_t>(queue));
            WriteEcho(IcmpOf(reply), kEchoReply, icmph->icmp_ident, icmph->icmp_seq_nb, icmph + 1,
                      icmp_len);
            break;
        }
        case kTimeExceeded:
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "[INFO] ICMP Time Exceeded message received\n");
            break;
        case kDestinationUnreachable:
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "[INFO] ICMP Destination Unreachable message received\n");
            break;
        default:
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "[INFO] Unsupported ICMP message type %x received\n", icmph->icmp_type);
            break;
    }
    return 1;
}

uint16_t RequestICMP(zare_manager* mgr, uint32_t saddr, uint32_t daddr, uint16_t icmp_id,
                     uint16_t icmp_seq, const uint8_t* data, uint16_t len) {
    // Host order serves the queue calculation only; the packet is built from the network-order
    // originals.
    const uint32_t src = rte_be_to_cpu_32(saddr);
    const uint32_t dst = rte_be_to_cpu_32(daddr);
    int queue = 0;
    if (CONFIG.s_hash != 0) {
        queue = GetRSSQueue(src, dst, 0, 0, static_cast<uint16_t>(CONFIG.num_queues));
    } else if (CONFIG.quxel_hash != 0) {
        queue = GetRSSQueueKWDPU(src, dst, 0, 0, static_cast<uint16_t>(CONFIG.num_queues));
    } else {
        const thread_context* ctx = mgr->ctx;
        // Here the hash picks an index among the core's own q_cnt queues, and the table turns it
        // into a hardware queue number: with queues {4, 5}, index 1 gives queue 5. The two
        // branches above spread over num_queues and use the result directly.
        queue = ctx->queues[GetRSSQueue(src, dst, 0, 0, ctx->q_cnt)];
    }
    // Allows at most 65535 - 20 - 8 = 65507 data bytes, so neither the ICMP length nor the IPv4
    // total length overflows 16 bits.
    if (len > UINT16_MAX - ZARE_IPV4_HDR_LEN - ZARE_ICMP_HDR_LEN) {
        return 0;
    }
    const auto icmp_len = static_cast<uint16_t>(len + ZARE_ICMP_HDR_LEN);
    rte_mbuf* m = IPOutputStandalone(mgr, ZARE_IPPROTO_ICMP, 0, saddr, daddr, icmp_len, queue);
    if (m == nullptr) {
        return 0;
    }
    zazur_set_txq_tag(m, static_cast<uint32_t>(queue));
    rte_icmp_hdr* icmph = IcmpOf(m);
    WriteEcho(icmph, kEchoRequest, rte_cpu_to_be_16(icmp_id), rte_cpu_to_be_16(icmp_seq), data,
              icmp_len);
    return icmph->icmp_cksum;
}

void DumpICMPPacket(zare_manager*, const rte_icmp_hdr* icmph, uint32_t saddr, uint32_t daddr) {
    // In network order the bytes already lie in dotted-decimal order, whatever the host's byte
    // order.
    const auto* s = reinterpret_cast<const uint8_t*>(&saddr);
    const auto* d = reinterpret_cast<const uint8_t*>(&daddr);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "ICMP header: \n");
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "Type: %d, Code: %d, ID: %d, Sequence: %d\n",
             icmph->icmp_type, icmph->icmp_code, rte_be_to_cpu_16(icmph->icmp_ident),
             rte_be_to_cpu_16(icmph->icmp_seq_nb));
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "Sender IP: %u.%u.%u.%u\n", s[0], s[1], s[2], s[3]);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "Target IP: %u.%u.%u.%u\n", d[0], d[1], d[2], d[3]);
}

}  // namespace zumet::vorn::tcpstack
