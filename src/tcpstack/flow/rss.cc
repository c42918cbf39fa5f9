// The Toeplitz hash XORs, for every set bit of the 96-bit input (addresses, then ports, most
// significant bit first), the 32-bit window of the key that starts at that bit's position. The 96
// windows are computed at compile time, so no caller ever builds or races for the table.
#include "tcpstack/flow/rss.h"

#include <array>

namespace zumet::vorn::tcpstack {

namespace {

constexpr int kTableWords = 96;

constexpr std::array<uint32_t, kTableWords> BuildTable() {
    std::array<uint32_t, kTableWords> table{};
    for (int i = 0; i < kTableWords; ++i) {
        uint32_t word = 0;
        for (int bit = i; bit < i + 32; ++bit) {
            word = (word << 1) | ((zazur_rss_sym_key[bit / 8] >> (7 - bit % 8)) & 1u);
        }
        table[i] = word;
    }
    return table;
}

constexpr std::array<uint32_t, kTableWords> kTable = BuildTable();
static_assert(kTable[0] == 0x6D5A6D5A);

uint32_t HashWord(uint32_t input, int first_bit) {
    uint32_t hash = 0;
    while (input != 0) {
        const int lead = __builtin_clz(input);
        hash ^= kTable[first_bit + lead];
        input &= ~(0x80000000u >> lead);
    }
    return hash;
}

}  // namespace

uint32_t zazur_rss_table_word(int i) {
    return kTable[i];
}

uint32_t GetRSSHash(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) {
    const uint32_t ports = (uint32_t{sport} << 16) | dport;
    return HashWord(saddr, 0) ^ HashWord(daddr, 32) ^ HashWord(ports, 64);
}

int GetRSSQueue(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                uint16_t num_queues) {
    return GetHwRSSQueue(GetRSSHash(saddr, daddr, sport, dport), 0x7F, num_queues);
}

int GetRSSQueueKWDPU(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                     uint16_t num_queues) {
    if (num_queues == 0) {
        return 0;
    }
    const uint64_t spread = uint64_t{GetRSSHash(saddr, daddr, sport, dport)} * num_queues;
    return static_cast<int>(static_cast<uint8_t>(spread >> 32) % num_queues);
}

int GetHwRSSQueue(uint32_t hash, uint32_t mask, uint16_t num_queues) {
    return num_queues == 0 ? 0 : static_cast<int>((hash & mask) % num_queues);
}

}  // namespace zumet::vorn::tcpstack
