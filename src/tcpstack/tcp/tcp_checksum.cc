#include "tcpstack/tcp/tcp_checksum.h"

#include <rte_ip.h>

#include <cstddef>
#include <cstring>

#include "tcpstack/ip/ipv4.h"

namespace zumet::vorn::tcpstack {
namespace {

// The pseudo header's words, summed as they lie in memory (network order), not folded.
uint32_t PseudoHeaderSum(uint32_t saddr, uint32_t daddr, uint32_t tcp_len) {
    const uint32_t protocol_and_length = rte_cpu_to_be_32(ZARE_IPPROTO_TCP << 16 | tcp_len);
    return (saddr & 0xFFFF) + (saddr >> 16) + (daddr & 0xFFFF) + (daddr >> 16) +
           (protocol_and_length & 0xFFFF) + (protocol_and_length >> 16);
}

// `sum` plus the 16-bit words at `data` as they lie in memory (an odd last byte as the low-address
// byte of a word), folded to 32 bits. The words are added as 32-bit pairs into a 64-bit
// accumulator: 2^16 and 2^32 are both 1 in one's-complement arithmetic, so the folded value is
// the same sum as word by word, at a fraction of the cost (the sum of every data segment sent).
uint32_t WordSum(const void* data, size_t len, uint32_t sum) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t acc = sum;
    for (; len >= 32; p += 32, len -= 32) {
        uint32_t words[8];
        memcpy(words, p, sizeof(words));
        for (uint32_t word : words) {
            acc += word;
        }
    }
    for (; len >= 4; p += 4, len -= 4) {
        uint32_t word = 0;
        memcpy(&word, p, 4);
        acc += word;
    }
    if (len >= 2) {
        uint16_t word = 0;
        memcpy(&word, p, 2);
        acc += word;
        p += 2;
        len -= 2;
    }
    if (len == 1) {
        uint16_t last = 0;
        memcpy(&last, p, 1);
        acc += last;
    }
    acc = (acc & 0xFFFFFFFF) + (acc >> 32);
    acc = (acc & 0xFFFFFFFF) + (acc >> 32);
    return static_cast<uint32_t>(acc);
}

uint16_t Complement(uint32_t sum) {
    const uint16_t folded = __rte_raw_cksum_reduce(sum);
    return static_cast<uint16_t>(~folded);
}

}  // namespace

uint16_t TCPCalcChecksum(const void* tcph, uint16_t len, uint32_t saddr, uint32_t daddr) {
    return Complement(WordSum(tcph, len, PseudoHeaderSum(saddr, daddr, len)));
}

uint16_t TCPCalcChecksumNew(const void* tcph, uint16_t header_len, const void* payload,
                            uint16_t payload_len, uint32_t saddr, uint32_t daddr) {
    // The header's length is even, so the payload's words start on a word of the segment.
    uint32_t sum = PseudoHeaderSum(saddr, daddr, static_cast<uint32_t>(header_len) + payload_len);
    sum = WordSum(tcph, header_len, sum);
    sum = WordSum(payload, payload_len, sum);
    return Complement(sum);
}

}  // namespace zumet::vorn::tcpstack
