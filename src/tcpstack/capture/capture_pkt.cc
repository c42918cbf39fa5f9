// The cores' side of packet capture: select, copy, stamp and hand to the dumper's ring.
#include <rte_cycles.h>
#include <rte_ether.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_mbuf_dyn.h>
#include <rte_ring.h>

#include <algorithm>

#include "tcpstack/capture/pcap_session.h"
#include "tcpstack/mem/ring_handover.h"

namespace zumet::vorn::tcpstack {
namespace {

// Copies put on the ring per enqueue.
constexpr uint32_t kCopyBurst = 64;
constexpr uint32_t kMinTupleFrame = 34;  // Ethernet and a minimal IPv4 header

// The tuple filter: an IPv4/TCP packet, not a fragment, whose header and ports lie in the first
// segment, and whose addresses and ports match every field the filter names.
bool TupleMatches(const pcap_filter& filter, const rte_mbuf* pkt) {
    if (pkt->data_len < kMinTupleFrame) {
        return false;
    }
    const auto* eth = rte_pktmbuf_mtod(pkt, const rte_ether_hdr*);
    if (eth->ether_type != rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4)) {
        return false;
    }
    const auto* ip = reinterpret_cast<const rte_ipv4_hdr*>(eth + 1);
    const uint32_t ip_len = static_cast<uint32_t>(ip->version_ihl & 0x0f) * 4;
    if (ip->next_proto_id != filter.proto ||
        (rte_be_to_cpu_16(ip->fragment_offset) &
         (RTE_IPV4_HDR_MF_FLAG | RTE_IPV4_HDR_OFFSET_MASK)) != 0 ||
        ip_len < sizeof(rte_ipv4_hdr) || sizeof(rte_ether_hdr) + ip_len + 4 > pkt->data_len) {
        return false;
    }
    const auto* ports =
        reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(ip) + ip_len);
    return (filter.src_ip == 0 || filter.src_ip == ip->src_addr) &&
           (filter.dst_ip == 0 || filter.dst_ip == ip->dst_addr) &&
           (filter.src_port == 0 || filter.src_port == ports[0]) &&
           (filter.dst_port == 0 || filter.dst_port == ports[1]);
}

// Whether `pkt` is wanted; a wanted packet under a count limit holds one of the limit's places
// (given back with Unselect when it cannot be copied), so that cores feeding one session
// together never pass the limit.
bool Selected(pcap_session* session, const rte_mbuf* pkt) {
    const pcap_filter& filter = session->filter;
    if (filter.count_limit != 0 &&
        session->selected.load(std::memory_order_relaxed) >= filter.count) {
        return false;
    }
    if ((filter.tuple_filter != 0 && !TupleMatches(filter, pkt)) ||
        (session->has_bpf && capture_ext_filter(&session->bpf, pkt) == 0)) {
        return false;
    }
    uint64_t selected = session->selected.load(std::memory_order_relaxed);
    do {
        if (filter.count_limit != 0 && selected >= filter.count) {
            return false;
        }
    } while (!session->selected.compare_exchange_weak(selected, selected + 1,
                                                      std::memory_order_relaxed));
    return true;
}

void Enqueue(pcap_session* session, rte_mbuf** copies, uint32_t count) {
    RingHandOver(session->ring);
    const uint32_t taken =
        rte_ring_enqueue_burst(session->ring, reinterpret_cast<void**>(copies), count, nullptr);
    session->captured.fetch_add(taken, std::memory_order_relaxed);
    if (taken < count) {
        rte_pktmbuf_free_bulk(copies + taken, count - taken);
        session->dropped.fetch_add(count - taken, std::memory_order_relaxed);
    }
}

}  // namespace

int capture_ext_filter(const void* filter, const rte_mbuf* pkt) {
    pcap_pkthdr header{};
    header.caplen = pkt->data_len;
    header.len = pkt->data_len;
    return pcap_offline_filter(static_cast<const bpf_program*>(filter), &header,
                               rte_pktmbuf_mtod(pkt, const u_char*));
}

void capture_pkt(int point, rte_mbuf* const* pkts, uint32_t n) {
    pcap_session* session = g_capture_points[point].load(std::memory_order_acquire);
    if (session == nullptr) {
        return;
    }
    rte_mbuf* copies[kCopyBurst];
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (!Selected(session, pkts[i])) {
            continue;
        }
        // The copy takes the segments' bytes and the packet's metadata (port, VLAN tags, hash,
        // offload flags and lengths, packet type, dynamic fields), chained in the session's pool.
        rte_mbuf* copy = rte_pktmbuf_copy(pkts[i], session->pool, 0, UINT32_MAX);
        if (copy == nullptr) {
            session->selected.fetch_sub(1, std::memory_order_relaxed);
            session->dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        *RTE_MBUF_DYNFIELD(copy, g_pcap_tsc_offset, uint64_t*) = rte_rdtsc();
        copies[count++] = copy;
        if (count == kCopyBurst) {
            Enqueue(session, copies, count);
            count = 0;
        }
    }
    if (count > 0) {
        Enqueue(session, copies, count);
    }
}

}  // namespace zumet::vorn::tcpstack
