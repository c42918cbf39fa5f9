// The software copy of the card's RSS hash: which hardware queue (and so which core) a TCP
// four-tuple lands on. The card hashes with the Toeplitz function under the 40-byte symmetric key
// below, which the stack also gives the card (the I/O module and the flow rules); with it the hash
// of (source, destination) equals that of (destination, source), so both directions of a
// connection meet on one queue.
//
// Addresses and ports are host-order numbers whose most significant byte is the first byte on the
// wire: callers byte-swap the network-order fields first. Pure functions, any thread.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

inline constexpr int ZAZUR_RSS_KEY_LEN = 40;
inline constexpr uint8_t zazur_rss_sym_key[ZAZUR_RSS_KEY_LEN] = {
    0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A,
    0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A,
    0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A,
};

// Word i of the precomputed Toeplitz table (0 to 95): the 32 key bits from bit i on.
uint32_t zazur_rss_table_word(int i);

// The Toeplitz hash of (source address, destination address, source port, destination port).
uint32_t GetRSSHash(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport);

// The queue the card's RSS gives the tuple, with a 128-entry redirection table filled round-robin
// over num_queues queues: (hash & 0x7F) % num_queues. 0 when num_queues is 0.
int GetRSSQueue(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                uint16_t num_queues);
// The multiplicative spread of the same hash: ((hash * num_queues) >> 32) & 0xFF, % num_queues.
// 0 when num_queues is 0.
int GetRSSQueueKWDPU(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                     uint16_t num_queues);
// The queue of a hash as the card delivered it: (hash & mask) % num_queues (mask 127 for a
// 128-entry table, 511 for 512). 0 when num_queues is 0.
int GetHwRSSQueue(uint32_t hash, uint32_t mask, uint16_t num_queues);

}  // namespace zumet::vorn::tcpstack
