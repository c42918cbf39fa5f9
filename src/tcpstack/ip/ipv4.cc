/*
 * Validates received IPv4 packets before TCP or ICMP sees them, and routes, frames and checksums
 * outgoing ones. The input checks run in an order where each one makes the next read or
 * subtraction valid. On output the route gives the port, the neighbour lookup gives the MAC, and
 * EthernetOutput gives the buffer in which the header is then written. A stream keeps its port and
 * MAC after the first success, while standalone packets look both up on each call.
 */
#include "tcpstack/ip/ipv4.h"

#include <rte_byteorder.h>
#include <rte_ip.h>
#include <rte_mbuf.h>

#include "tcpstack/arp/arp.h"
#include "tcpstack/arp/neighbour.h"
#include "tcpstack/config/config.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/ip/ethernet.h"
#include "tcpstack/ip/icmp.h"
#include "tcpstack/log/log.h"
#include "tcpstack/tcp/tcp_in.h"
#include "tcpstack/tcp/tcp_stream.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "ip";
constexpr uint8_t kVersion4 = 4;
constexpr uint8_t kMinHeaderWords = 5;
constexpr uint8_t kVersionIhl = 0x45;
constexpr uint16_t kDontFragment = 0x4000;
constexpr uint8_t kTtl = 64;
// A set more-fragments flag or a non-zero offset marks a fragment. The don't-fragment bit is left
// out, so a field of 0x4000 passes while 0x2000 or 0x0001 is dropped.
constexpr uint16_t kFragmentBits = RTE_IPV4_HDR_MF_FLAG | RTE_IPV4_HDR_OFFSET_MASK;

// The header checksum is sound: by the card's verdict when it gives one, else by summing.
bool ChecksumGood(const rte_mbuf* m, const rte_ipv4_hdr* iph, uint16_t header_len) {
    switch (m->ol_flags & RTE_MBUF_F_RX_IP_CKSUM_MASK) {
        case RTE_MBUF_F_RX_IP_CKSUM_GOOD:
        case RTE_MBUF_F_RX_IP_CKSUM_NONE:  // the card checked the header's integrity
            return true;
        case RTE_MBUF_F_RX_IP_CKSUM_BAD:
            return false;
        default:
            // The card gave no verdict, so the whole header is summed, options and checksum field
            // included; a correct one gives all ones.
            return rte_raw_cksum(iph, header_len) == 0xFFFF;
    }
}

void WriteHeader(rte_ipv4_hdr* iph, uint8_t protocol, uint16_t ip_id, uint32_t saddr,
                 uint32_t daddr, uint16_t payload_len) {
    iph->version_ihl = kVersionIhl;
    iph->type_of_service = 0;
    // Callers have limited payload_len to 65535 - 20 = 65515, so the sum fits the 16-bit field.
    iph->total_length = rte_cpu_to_be_16(static_cast<uint16_t>(payload_len + ZARE_IPV4_HDR_LEN));
    iph->packet_id = rte_cpu_to_be_16(ip_id);
    iph->fragment_offset = rte_cpu_to_be_16(kDontFragment);
    iph->time_to_live = kTtl;
    iph->next_proto_id = protocol;
    iph->hdr_checksum = 0;
    iph->src_addr = saddr;
    iph->dst_addr = daddr;
}

// Asks the card for the header checksum (request 1 or 7); computes it when the card cannot.
void ChecksumHeader(zare_manager* mgr, int port_id, int queue, int request, rte_ipv4_hdr* iph) {
    // The request acts on the last buffer handed out on this port and queue, so it must come after
    // EthernetOutput and before another slot is taken there.
    if (mgr->iom->dev_control(mgr->ctx, port_id, queue, request, iph) != 0) {
        // Cleared again so that the sum does not depend on what the failed request left in the
        // field.
        iph->hdr_checksum = 0;
        iph->hdr_checksum = rte_ipv4_cksum(iph);
    }
}

rte_ipv4_hdr* HeaderOf(rte_mbuf* m) {
    return rte_pktmbuf_mtod_offset(m, rte_ipv4_hdr*, ZARE_ETHER_HDR_LEN);
}

}  // namespace

void ProcessIPv4Packet(zare_manager* mgr, uint32_t cur_ts, int index, rte_mbuf* m,
                       uint16_t ip_len) {
    zare_net_stats& stats = mgr->nstat;
    const auto* iph = rte_pktmbuf_mtod_offset(m, const rte_ipv4_hdr*, ZARE_ETHER_HDR_LEN);
    if (ip_len < ZARE_IPV4_HDR_LEN) {
        ++stats.invalid_ipv4_hdr;
        return;
    }
    const uint8_t version = iph->version_ihl >> 4;
    const uint8_t header_words = iph->version_ihl & 0x0F;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and 0x4F gives the maximum
    // of 60.
    const uint16_t header_len = static_cast<uint16_t>(header_words * 4);
    // The header must fit the received bytes before the checksum is verified, because that reads
    // header_len bytes.
    if (version != kVersion4 || header_words < kMinHeaderWords || header_len > ip_len) {
        ++stats.invalid_ipv4_hdr;
        return;
    }
    if (!ChecksumGood(m, iph, header_len)) {
        ++stats.invalid_ipv4_cksum;
        return;
    }
    const uint16_t total_len = rte_be_to_cpu_16(iph->total_length);
    // A total length below ip_len is normal: a 40-byte packet in a 60-byte frame arrives with
    // ip_len 46, and the 6 padding bytes are ignored. One below header_len would make the payload
    // length wrap further down.
    if (total_len < header_len || total_len > ip_len) {
        ++stats.invalid_ipv4_hdr;
        return;
    }
    if ((rte_be_to_cpu_16(iph->fragment_offset) & kFragmentBits) != 0) {
        ++stats.ipv4_frag;
        return;
    }
    // The index is checked before it is used on the port records. The destination must be the
    // receiving port's own address; that of another port does not count.
    if (index < 0 || index >= CONFIG.num_ports || iph->dst_addr != CONFIG.ports[index].ip_addr) {
        return;
    }
    ++stats.ipv4_in;
    const auto payload_len = static_cast<uint16_t>(total_len - header_len);
    switch (iph->next_proto_id) {
        case ZARE_IPPROTO_TCP:
            ProcessTCPPacket(mgr, cur_ts, index, m, iph, payload_len);
            break;
        case ZARE_IPPROTO_ICMP:
            ProcessICMPPacket(mgr, m, iph, payload_len);
            break;
        default:
            ++stats.unknown_l4_pkts;
            break;
    }
}

int GetOutputInterface(uint32_t daddr, uint32_t saddr, uint8_t* is_gateway, uint32_t* nexthop) {
    *is_gateway = 0;
    int port_id = -1;
    uint32_t gateway = 0;
    // The first acceptable match ends the search, so the order of the table decides between
    // overlapping routes.
    for (int i = 0; i < CONFIG.num_routes; ++i) {
        const zare_route_entry& route = CONFIG.rtable[i];
        if ((daddr & route.mask) != route.masked_daddr) {
            continue;
        }
        // With a source given, the route must carry that source. With source 0 a route of prefix 0
        // is passed over, which leaves such destinations to the later lookups.
        if (saddr != 0 ? route.saddr == saddr : route.prefix > 0) {
            // A match without a usable port still ends the loop; port_id stays -1 and the lookups
            // below decide.
            if (route.port_id >= 0) {
                port_id = route.port_id;
                gateway = route.gwaddr;
            }
            break;
        }
    }
    if (port_id < 0) {
        find_outif_from_ip(daddr, saddr, &port_id, &gateway);
    }
    if (port_id < 0) {
        // Loaded once, so the test and both reads use the same entry. The acquire order makes the
        // entry's fields visible if the pointer was published with release.
        if (const zare_route_entry* route =
                __atomic_load_n(&CONFIG.default_route, __ATOMIC_ACQUIRE)) {
            port_id = route->port_id;
            gateway = route->gwaddr;
        }
    }
    *nexthop = gateway;
    if (gateway != 0) {
        *is_gateway = 1;
    }
    if (port_id < 0) {
        const auto* d = reinterpret_cast<const uint8_t*>(&daddr);
        const auto* s = reinterpret_cast<const uint8_t*>(&saddr);
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "No route to %u.%u.%u.%u, from %u.%u.%u.%u\n",
                 d[0], d[1], d[2], d[3], s[0], s[1], s[2], s[3]);
    }
    return port_id;
}

rte_mbuf* IPOutputStandalone(zare_manager* mgr, uint8_t protocol, uint16_t ip_id, uint32_t saddr,
                             uint32_t daddr, uint16_t payload_len, int queue) {
    uint8_t is_gateway = 0;
    uint32_t nexthop = 0;
    const int port_id = GetOutputInterface(daddr, saddr, &is_gateway, &nexthop);
    if (port_id < 0) {
        return nullptr;
    }
    const uint8_t* mac = nullptr;
    if (GetDestinationHWaddr(daddr, is_gateway, &mac) != 0) {
        ++mgr->nstat.no_dmac;
        return nullptr;
    }
    if (payload_len > UINT16_MAX - ZARE_IPV4_HDR_LEN) {
        ++mgr->nstat.no_mbuf;
        return nullptr;
    }
    rte_mbuf* m = EthernetOutput(mgr, ZARE_ETHER_TYPE_IPV4, port_id, queue, mac,
                                 static_cast<uint16_t>(payload_len + ZARE_IPV4_HDR_LEN));
    if (m == nullptr) {
        return nullptr;
    }
    rte_ipv4_hdr* iph = HeaderOf(m);
    WriteHeader(iph, protocol, ip_id, saddr, daddr, payload_len);
    // ICMP relies on the card for the header checksum when it can do it, TCP has it written in
    // software as well, and other protocols never ask the card.
    if (protocol == ZARE_IPPROTO_ICMP) {
        ChecksumHeader(mgr, port_id, queue, ZARE_DEV_CTL_IP_CKSUM, iph);
    } else if (protocol == ZARE_IPPROTO_TCP) {
        ChecksumHeader(mgr, port_id, queue, ZARE_DEV_CTL_IP_CKSUM_SW, iph);
    } else {
        iph->hdr_checksum = rte_ipv4_cksum(iph);
    }
    return m;
}

rte_mbuf* IPOutput(zare_manager* mgr, tcp_stream* stream, uint16_t tcp_len, uint32_t cur_ts,
                   uint16_t chained_len) {
    tcp_send_vars* sndvar = stream->sndvar;
    // A failed lookup leaves nif_out negative, so the stream's next packet tries the route again.
    if (sndvar->nif_out < 0) {
        uint8_t is_gateway = 0;
        uint32_t nexthop = 0;
        sndvar->nif_out = static_cast<int8_t>(
            GetOutputInterface(stream->daddr, stream->saddr, &is_gateway, &nexthop));
        stream->is_gw = is_gateway;
        stream->nexthop = nexthop;
    }
    if (sndvar->d_haddr == nullptr) {
        const uint32_t next = stream->is_gw != 0 ? stream->nexthop : stream->daddr;
        const uint8_t* mac = nullptr;
        if (GetDestinationHWaddr(next, stream->is_gw, &mac) != 0) {
            ++mgr->nstat.no_dmac;
            // The null return is not final: d_haddr stays null, so a later call repeats the lookup
            // and can succeed once the address has been learnt.
            RequestARP(mgr, next, sndvar->nif_out, stream->txq, cur_ts);
            return nullptr;
        }
        sndvar->d_haddr = mac;
    }
    // A chained_len above tcp_len would make the buffer size computed below wrap.
    if (tcp_len > UINT16_MAX - ZARE_IPV4_HDR_LEN || chained_len > tcp_len) {
        ++mgr->nstat.no_mbuf;
        return nullptr;
    }
    // For tcp_len 4020 with 4000 bytes chained, the buffer is requested for 20 + 20 = 40 bytes
    // after the Ethernet header, while WriteHeader below still gets 4020 and states a total length
    // of 4040.
    rte_mbuf* m =
        EthernetOutput(mgr, ZARE_ETHER_TYPE_IPV4, sndvar->nif_out, stream->txq, sndvar->d_haddr,
                       static_cast<uint16_t>(tcp_len - chained_len + ZARE_IPV4_HDR_LEN));
    if (m == nullptr) {
        return nullptr;
    }
    rte_ipv4_hdr* iph = HeaderOf(m);
    // The identification advances only once a buffer is held, so failed attempts use up no
    // numbers.
    WriteHeader(iph, ZARE_IPPROTO_TCP, sndvar->ip_id++, stream->saddr, stream->daddr, tcp_len);
    ChecksumHeader(mgr, sndvar->nif_out, stream->txq, ZARE_DEV_CTL_IP_CKSUM_SW, iph);
    ++mgr->nstat.ipv4_out;
    return m;
}

}  // namespace zumet::vorn::tcpstack
