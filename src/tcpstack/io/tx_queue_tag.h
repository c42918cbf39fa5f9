// The transmit-queue tag: a 32-bit word in an mbuf's dynamic-field area naming the hardware queue
// a packet is meant to leave on. The ICMP, ARP and TCP output set it; the I/O module's send checks
// it against the queue it transmits on.
//
// The word is registered with DPDK under the name "zazur_txq_tag" (zazur_txq_tag_register, at
// start-up, before any packet is built); registering again finds the same word. Until it is
// registered the setter does nothing and the getter answers ZAZUR_TXQ_TAG_NONE.
//
// Threads: registration on the start-up thread; the accessors on any core.
#pragma once

#include <rte_mbuf.h>
#include <rte_mbuf_dyn.h>

#include <cstdint>

namespace zumet::vorn::tcpstack {

// The dynamic-field offset of the tag, -1 before registration.
extern int zazur_txq_tag_offset;

inline constexpr uint32_t ZAZUR_TXQ_TAG_NONE = UINT32_MAX;

// 0, or -1 (logged with DPDK's reason) when DPDK has no room for the field.
int zazur_txq_tag_register();

inline void zazur_set_txq_tag(rte_mbuf* m, uint32_t queue) {
    if (zazur_txq_tag_offset >= 0) {
        *RTE_MBUF_DYNFIELD(m, zazur_txq_tag_offset, uint32_t*) = queue;
    }
}

inline uint32_t zazur_get_txq_tag(const rte_mbuf* m) {
    if (zazur_txq_tag_offset < 0) {
        return ZAZUR_TXQ_TAG_NONE;
    }
    return *RTE_MBUF_DYNFIELD(m, zazur_txq_tag_offset, const uint32_t*);
}

}  // namespace zumet::vorn::tcpstack
