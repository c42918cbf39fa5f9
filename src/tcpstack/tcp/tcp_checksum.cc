#include "tcpstack/tcp/tcp_checksum.h"

#include <rte_ip.h>

#include "tcpstack/ip/ipv4.h"

namespace zumet::vorn::tcpstack {
namespace {

// The pseudo header's words, summed as they lie in memory (network order), not folded.
uint32_t PseudoHeaderSum(uint32_t saddr, uint32_t daddr, uint32_t tcp_len) {
    const uint32_t protocol_and_length = rte_cpu_to_be_32(ZARE_IPPROTO_TCP << 16 | tcp_len);
    return (saddr & 0xFFFF) + (saddr >> 16) + (daddr & 0xFFFF) + (daddr >> 16) +
           (protocol_and_length & 0xFFFF) + (protocol_and_length >> 16);
}

uint16_t Complement(uint32_t sum) {
    const uint16_t folded = __rte_raw_cksum_reduce(sum);
    return static_cast<uint16_t>(~folded);
}

}  // namespace

uint16_t TCPCalcChecksum(const void* tcph, uint16_t len, uint32_t saddr, uint32_t daddr) {
    return Complement(__rte_raw_cksum(tcph, len, PseudoHeaderSum(saddr, daddr, len)));
}

uint16_t TCPCalcChecksumNew(const void* tcph, uint16_t header_len, const void* payload,
                            uint16_t payload_len, uint32_t saddr, uint32_t daddr) {
    // The header's length is even, so the payload's words start on a word of the segment.
    uint32_t sum = PseudoHeaderSum(saddr, daddr, static_cast<uint32_t>(header_len) + payload_len);
    sum = __rte_raw_cksum(tcph, header_len, sum);
    sum = __rte_raw_cksum(payload, payload_len, sum);
    return Complement(sum);
}

}  // namespace zumet::vorn::tcpstack
