// The software RSS hash against DPDK's own Toeplitz implementation, and the queue predictions the
// stack makes from it.
#include <rte_thash.h>

#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "tcpstack/flow/rss.h"

namespace zumet::vorn::tcpstack {
namespace {

// Checks the stack's hash and the queue choices built on it against independent arithmetic. Tuples
// supplies chosen edge cases and a run of pseudo-random ones, SoftRss gives DPDK's value for each,
// and the tests work out the expected queue from that value. Both directions of a connection must
// give the same result.
struct FourTuple {
    uint32_t saddr;
    uint32_t daddr;
    uint16_t sport;
    uint16_t dport;
};

uint32_t SoftRss(const FourTuple& t) {
    // Three words in host byte order, with the source port in the upper half of the last: ports
    // 30720 and 5201 give 0x78001451.
    uint32_t input[3] = {t.saddr, t.daddr, (uint32_t{t.sport} << 16) | t.dport};
    return rte_softrss(input, 3, zazur_rss_sym_key);
}

std::vector<FourTuple> Tuples() {
    std::vector<FourTuple> tuples = {
        {0, 0, 0, 0},
        {0xC6120001, 0xC6120002, 30720, 5201},  // 198.18.0.1:30720 -> 198.18.0.2:5201
        {0xC6120002, 0xC6120001, 5201, 30720},
        {0x0A000001, 0x0A0000FE, 32767, 80},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFF},
        {0x80000000, 0x00000001, 0x8000, 0x0001},
        {0xC0A80101, 0xC0A80102, 1, 65535},
    };
    // The fixed seed gives the same 200 tuples on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        tuples.push_back({static_cast<uint32_t>(random()), static_cast<uint32_t>(random()),
                          static_cast<uint16_t>(random()), static_cast<uint16_t>(random())});
    }
    return tuples;
}

TEST(Rss, TableIsTheKeyWindowAtEveryBit) {
    EXPECT_EQ(zazur_rss_table_word(0), 0x6D5A6D5Au);
    EXPECT_EQ(zazur_rss_table_word(8), 0x5A6D5A6Du);
    EXPECT_EQ(zazur_rss_table_word(1), 0xDAB4DAB4u);
    // Covers the 96 input bits. The period of 16 is what makes the hash symmetric: swapped
    // addresses move by 32 bits and swapped ports by 16, so each bit meets the same key window.
    for (int i = 0; i + 16 < 96; ++i) {
        EXPECT_EQ(zazur_rss_table_word(i), zazur_rss_table_word(i + 16)) << i;  // period 16
    }
}

TEST(Rss, HashEqualsDpdkSoftRssAndIsSymmetric) {
    for (const FourTuple& t : Tuples()) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << t.saddr << " " << t.daddr << " " << t.sport << " " << t.dport);
        const uint32_t hash = GetRSSHash(t.saddr, t.daddr, t.sport, t.dport);
        EXPECT_EQ(hash, SoftRss(t));
        EXPECT_EQ(hash, GetRSSHash(t.daddr, t.saddr, t.dport, t.sport));
        for (uint16_t n : {1, 2, 3, 4, 8, 16}) {
            EXPECT_EQ(GetRSSQueue(t.saddr, t.daddr, t.sport, t.dport, n),
                      GetRSSQueue(t.daddr, t.saddr, t.dport, t.sport, n));
        }
    }
    EXPECT_EQ(GetRSSQueue(0, 0, 0, 0, 4), 0);
}

// What a card with a 128-entry redirection table filled round-robin delivers, and where the
// stack expects it: the software prediction and the check on receive agree.
TEST(Rss, PredictionMatchesTheRedirectionTable) {
    for (const FourTuple& t : Tuples()) {
        const uint32_t hash = SoftRss(t);
        for (uint16_t n : {1, 2, 3, 5, 8, 16, 127}) {
            // The low seven bits choose the entry, and entry e holds queue e % n. This differs
            // from hash % n when n does not divide 128: for 0x1FF and 5 queues the entry is 127
            // and the queue 2, while 511 % 5 is 1.
            const int reta_queue = static_cast<int>((hash % 128) % n);
            EXPECT_EQ(GetRSSQueue(t.saddr, t.daddr, t.sport, t.dport, n), reta_queue);
            EXPECT_EQ(GetHwRSSQueue(hash, 127, n), reta_queue);
        }
    }
}

TEST(Rss, QueuesFromDeliveredHashes) {
    struct Case {
        uint32_t hash;
        uint32_t mask;
        uint16_t n;
        int queue;
    };
    // The mask decides how much of the hash counts: 0x123456FF with 5 queues gives 127 % 5 = 2
    // under mask 127, but 255 % 5 = 0 under 511. The last row has no queues and must answer 0
    // without dividing.
    const Case cases[] = {
        {0x12345678, 127, 4, 0x78 % 4}, {0x12345678, 511, 3, 0x078 % 3},
        {0x123456FF, 127, 5, 0x7F % 5}, {0x123456FF, 511, 5, 0xFF % 5},
        {0x000001FF, 127, 6, 127 % 6},  {0x000001FF, 511, 6, 511 % 6},
        {0xFFFFFF80, 127, 7, 0},        {0xFFFFFF80, 511, 7, 0x180 % 7},
        {0xFFFFFFFF, 127, 1, 0},        {0xFFFFFFFF, 511, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetHwRSSQueue(c.hash, c.mask, c.n), c.queue)
            << std::hex << c.hash << " " << c.mask << " " << std::dec << c.n;
    }
}

TEST(Rss, MultiplicativeSpread) {
    for (const FourTuple& t : Tuples()) {
        const uint64_t hash = SoftRss(t);
        for (uint16_t n : {1, 2, 3, 4, 7, 8}) {
            // The upper word of the product scales the hash to 0 up to n - 1: 0x80000000 with 4
            // queues gives 2. The hash is held in 64 bits so that the product is not cut off.
            const int expected = static_cast<int>(static_cast<uint8_t>((hash * n) >> 32) % n);
            EXPECT_EQ(GetRSSQueueKWDPU(t.saddr, t.daddr, t.sport, t.dport, n), expected);
            EXPECT_EQ(GetRSSQueueKWDPU(t.daddr, t.saddr, t.dport, t.sport, n), expected);
        }
    }
    EXPECT_EQ(GetRSSQueueKWDPU(1, 2, 3, 4, 0), 0);
    EXPECT_EQ(GetRSSQueue(1, 2, 3, 4, 0), 0);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
