// The TCP checksum: the Internet one's-complement sum of 16-bit words over the pseudo header
// (source and destination address, protocol 6, TCP length) and the segment, an odd last byte
// added as the high byte of a word in network order, the sum complemented. Summed over a received
// segment whose checksum field is correct, the result is 0.
//
// Addresses are network order; the result is in the byte order of the checksum field (store it
// as it is). Pure functions, any thread.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

// Over the `len` bytes of the segment at `tcph` (header and payload in one area).
uint16_t TCPCalcChecksum(const void* tcph, uint16_t len, uint32_t saddr, uint32_t daddr);
// Over a header of `header_len` bytes (a multiple of 4) and a payload in another area.
uint16_t TCPCalcChecksumNew(const void* tcph, uint16_t header_len, const void* payload,
                            uint16_t payload_len, uint32_t saddr, uint32_t daddr);

}  // namespace zumet::vorn::tcpstack
