/*
 * Sorts received frames by EtherType to the IPv4 or ARP handler and puts the Ethernet header on
 * outgoing ones. Both directions work through the manager, which holds the counters and the I/O
 * module that gives out send slots. The output side returns a buffer with only its header written,
 * so the layer above must fill the rest before the slot is sent.
 */
#include "tcpstack/ip/ethernet.h"

#include <rte_byteorder.h>
#include <rte_ether.h>
#include <rte_mbuf.h>

#include <cstring>

#include "tcpstack/arp/arp.h"
#include "tcpstack/config/config.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/ip/ipv4.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "eth";

}  // namespace

void ProcessPacket(zare_manager* mgr, int index, uint32_t cur_ts, rte_mbuf* m) {
    if (m->data_len < ZARE_ETHER_HDR_LEN) {
        return;
    }
    ++mgr->nstat.eth_in;
    const auto* eth = rte_pktmbuf_mtod(m, const rte_ether_hdr*);
    switch (rte_be_to_cpu_16(eth->ether_type)) {
        case ZARE_ETHER_TYPE_IPV4:
            // The length may include Ethernet padding; the IPv4 layer cuts it back with the
            // header's own total length.
            ProcessIPv4Packet(mgr, cur_ts, index, m,
                              static_cast<uint16_t>(m->data_len - ZARE_ETHER_HDR_LEN));
            break;
        case ZARE_ETHER_TYPE_ARP:
            ProcessARPPacket(mgr, cur_ts, index, m);
            break;
        default:
            ++mgr->nstat.unknown_l3_pkts;
            break;
    }
}

rte_mbuf* EthernetOutput(zare_manager* mgr, uint16_t ether_type, int port_id, int queue,
                         const uint8_t* dst_mac, uint16_t length) {
    if (port_id < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "No interface set!\n");
        return nullptr;
    }
    const zare_port_info* source = zare_port_of(port_id);
    if (source == nullptr) {
        if (CONFIG.num_ports == 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "No interface set!\n");
            return nullptr;
        }
        // Only the source MAC falls back to record 0; the buffer is still requested on the
        // caller's port_id.
        source = &CONFIG.ports[0];
    }
    // Keeps the 16-bit sum below from wrapping: at most 65535 - 14 = 65521 bytes may follow the
    // header.
    if (length > UINT16_MAX - ZARE_ETHER_HDR_LEN) {
        ++mgr->nstat.no_mbuf;
        return nullptr;
    }
    rte_mbuf* m = mgr->iom->get_tx_buf(mgr->ctx, port_id, queue,
                                       static_cast<uint16_t>(length + ZARE_ETHER_HDR_LEN));
    if (m == nullptr) {
        ++mgr->nstat.no_mbuf;
        return nullptr;
    }
    auto* eth = rte_pktmbuf_mtod(m, rte_ether_hdr*);
    memcpy(eth->dst_addr.addr_bytes, dst_mac, RTE_ETHER_ADDR_LEN);
    memcpy(eth->src_addr.addr_bytes, source->mac, RTE_ETHER_ADDR_LEN);
    eth->ether_type = rte_cpu_to_be_16(ether_type);
    ++mgr->nstat.eth_out;
    return m;
}

}  // namespace zumet::vorn::tcpstack
