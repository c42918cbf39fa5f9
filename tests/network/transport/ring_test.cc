// qx_ring: sizes and capacity, bursts, counters wrapping over 32 bits, and many producers and
// consumers at once.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/ring.h"

namespace zumet::vorn::network {
namespace {

// Frees through qx_ring_free, so a ring is released even when a failed ASSERT returns from the
// test early.
struct RingDeleter {
    void operator()(qx_ring_t* ring) const { qx_ring_free(ring); }
};
using RingPtr = std::unique_ptr<qx_ring_t, RingDeleter>;

// Entries are plain numbers dressed as pointers: the tests compare them and never dereference
// them. Numbering starts at 1, so no test puts a null entry in.
void* AsEntry(uintptr_t value) {
    return reinterpret_cast<void*>(value);
}

TEST(Ring, SlotCountIsThePowerOfTwoAboveTheCount) {
    // The slot count is the smallest power of two strictly above the count: 3 gives 4, but 4
    // already gives 8. The capacity stays the requested count, so a ring can hold fewer entries
    // than it has slots.
    const struct {
        unsigned count;
        uint32_t size;
    } cases[] = {{0, 1}, {1, 2}, {3, 4}, {4, 8}, {4095, 4096}, {4096, 8192}, {65536, 131072}};
    for (const auto& c : cases) {
        RingPtr ring(qx_ring_create(c.count));
        ASSERT_NE(ring, nullptr) << c.count;
        EXPECT_EQ(ring->size, c.size) << c.count;
        EXPECT_EQ(ring->mask, c.size - 1) << c.count;
        EXPECT_EQ(ring->capacity, c.count) << c.count;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ring.get()) % QX_CACHE_LINE, 0u);
    }
}

TEST(Ring, TakesExactlyItsCapacity) {
    RingPtr ring(qx_ring_create(4096));
    ASSERT_NE(ring, nullptr);
    for (uintptr_t i = 1; i <= 4096; ++i) {
        ASSERT_EQ(qx_ring_enqueue(ring.get(), AsEntry(i)), 0) << i;
    }
    EXPECT_EQ(qx_ring_count(ring.get()), 4096u);
    // The limit is the capacity, not the slots: this ring has 8192 slots and still refuses entry
    // 4097.
    EXPECT_EQ(qx_ring_enqueue(ring.get(), AsEntry(4097)), -1);
    void* out[1];
    // Taking one entry out makes room for exactly one more, so 4097 now goes in and 4098 is
    // refused.
    ASSERT_EQ(qx_ring_dequeue_burst(ring.get(), out, 1), 1u);
    EXPECT_EQ(out[0], AsEntry(1));
    EXPECT_EQ(qx_ring_enqueue(ring.get(), AsEntry(4097)), 0);
    EXPECT_EQ(qx_ring_enqueue(ring.get(), AsEntry(4098)), -1);
}

TEST(Ring, BurstTakesWhatThereIsOldestFirst) {
    RingPtr ring(qx_ring_create(4096));
    ASSERT_NE(ring, nullptr);
    void* out[256];
    // An empty ring returns 0 at once instead of waiting for entries.
    EXPECT_EQ(qx_ring_dequeue_burst(ring.get(), out, 256), 0u);
    for (uintptr_t i = 1; i <= 10; ++i) {
        ASSERT_EQ(qx_ring_enqueue(ring.get(), AsEntry(i)), 0);
    }
    ASSERT_EQ(qx_ring_dequeue_burst(ring.get(), out, 256), 10u);
    for (uintptr_t i = 0; i < 10; ++i) {
        EXPECT_EQ(out[i], AsEntry(i + 1));
    }
    EXPECT_EQ(qx_ring_count(ring.get()), 0u);
}

TEST(Ring, SeveralEntriesGoInAllOrAsManyAsFit) {
    RingPtr ring(qx_ring_create(6));  // 8 slots: the writes wrap
    ASSERT_NE(ring, nullptr);
    void* in[8];
    for (uintptr_t i = 0; i < 8; ++i) {
        in[i] = AsEntry(i + 1);
    }
    void* out[8];
    // Five entries go in and four come out, which leaves the value 5 alone in the ring and 6 - 1 =
    // 5 places free for the next calls.
    ASSERT_EQ(qx_ring_enqueue_n(ring.get(), in, 5, true), 5u);
    ASSERT_EQ(qx_ring_dequeue_burst(ring.get(), out, 4), 4u);
    EXPECT_EQ(qx_ring_enqueue_n(ring.get(), in, 6, true), 0u);  // room for 5: all or nothing
    EXPECT_EQ(qx_ring_count(ring.get()), 1u);
    EXPECT_EQ(qx_ring_enqueue_n(ring.get(), in, 6, false), 5u);  // as many as fit
    EXPECT_EQ(qx_ring_enqueue_n(ring.get(), in, 1, false), 0u);
    EXPECT_EQ(qx_ring_dequeue_up_to(ring.get(), out, 8), 6u);
    // The 5 left over from the first batch comes out first, followed by the five entries of the
    // partial one. The refused all-or-nothing call must have left nothing behind.
    const uintptr_t expected[] = {5, 1, 2, 3, 4, 5};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i], AsEntry(expected[i])) << i;
    }
    EXPECT_EQ(qx_ring_dequeue_up_to(ring.get(), out, 8), 0u);
}

// Counters run freely over 32 bits; slots wrap at the ring's end inside one burst.
TEST(Ring, CountersAndSlotsWrap) {
    RingPtr ring(qx_ring_create(6));  // 8 slots
    ASSERT_NE(ring, nullptr);
    const uint32_t near_wrap = 0xFFFFFFFDu;
    // All six counters move together, so the ring still counts as empty. The start is 3 short of
    // 2^32, and the first round of five entries already crosses it: 0xFFFFFFFD + 5 wraps to 2.
    ring->prod_head = ring->prod_tail = ring->prod_seen_cons_tail = near_wrap;
    ring->cons_head = ring->cons_tail = ring->cons_seen_prod_tail = near_wrap;
    uintptr_t next_in = 1;
    uintptr_t next_out = 1;
    void* out[8];
    // Five entries a round on eight slots shift the starting slot every time, so within eight
    // rounds a burst has begun at each slot.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(qx_ring_enqueue(ring.get(), AsEntry(next_in++)), 0);
        }
        ASSERT_EQ(qx_ring_count(ring.get()), 5u);
        const unsigned got = qx_ring_dequeue_burst(ring.get(), out, 8);
        ASSERT_EQ(got, 5u);
        for (unsigned i = 0; i < got; ++i) {
            ASSERT_EQ(out[i], AsEntry(next_out++)) << "round " << round;
        }
    }
    // 100 entries went through, so the tail ends at 97, far below where it started.
    EXPECT_LT(ring->prod_tail.load(), near_wrap);  // wrapped
}

TEST(Ring, RefusesImpossibleSizesAndAlignments) {
    // The power of two above 0x80000000 is 2^32, which does not fit the 32-bit size.
    EXPECT_EQ(qx_ring_create(0x80000000u), nullptr);
    // 48 is not a power of two. In the next call the size is so close to SIZE_MAX that adding room
    // for the alignment would overflow.
    EXPECT_EQ(qx_alloc_ring_aligned(128, 48), nullptr);
    EXPECT_EQ(qx_alloc_ring_aligned(SIZE_MAX - 10, 64), nullptr);
    // An alignment of 0 is accepted, and the memory is released with plain free().
    void* memory = qx_alloc_ring_aligned(100, 0);
    ASSERT_NE(memory, nullptr);
    free(memory);
    memory = qx_alloc_ring_aligned(100, 256);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 256, 0u);
    free(memory);
    qx_ring_free(nullptr);
}

// 4 producers and 4 consumers on a small ring: every entry comes out exactly once, and each
// consumer sees each producer's entries in the order they were put in.
TEST(Ring, ManyProducersAndConsumersDeliverEveryEntryOnceInProducerOrder) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
#if defined(VORN_SANITIZER_THREAD)
    constexpr uint32_t kPerProducer = 10000;
#else
    constexpr uint32_t kPerProducer = 50000;
#endif
    // 255 entries are few against the total put through, so producers keep meeting a full ring and
    // consumers an empty one.
    RingPtr ring(qx_ring_create(255));
    ASSERT_NE(ring, nullptr);
    std::atomic<uint64_t> consumed{0};
    // Indexed by producer and sequence number. Sequences start at 1, hence the extra element. It
    // is touched only after the threads are joined, so plain bytes will do.
    std::vector<std::vector<uint8_t>> seen(kProducers, std::vector<uint8_t>(kPerProducer + 1));
    // Each consumer appends only to its own list, so the lists need no lock.
    std::vector<std::vector<uint64_t>> taken(kConsumers);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        // p is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, p] {
            for (uintptr_t seq = 1; seq <= kPerProducer; ++seq) {
                // The producer sits in the upper 32 bits and the sequence in the lower: producer
                // 2, sequence 5 is 0x200000005.
                void* entry = AsEntry((uintptr_t{static_cast<unsigned>(p)} << 32) | seq);
                while (qx_ring_enqueue(ring.get(), entry) != 0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    const uint64_t total = uint64_t{kProducers} * kPerProducer;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            void* out[32];
            // The shared total ends the loop, not an empty ring, which may only mean that the
            // producers are behind. Relaxed order is enough, as the lists are read after join().
            while (consumed.load(std::memory_order_relaxed) < total) {
                const unsigned got = qx_ring_dequeue_burst(ring.get(), out, 32);
                if (got == 0) {
                    std::this_thread::yield();
                    continue;
                }
                for (unsigned i = 0; i < got; ++i) {
                    taken[c].push_back(reinterpret_cast<uintptr_t>(out[i]));
                }
                consumed.fetch_add(got, std::memory_order_relaxed);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int c = 0; c < kConsumers; ++c) {
        // Order is checked per consumer, so this starts at zero for each. Sequences must rise but
        // may skip, since other consumers take the ones between.
        uint64_t last[kProducers] = {};
        for (const uint64_t value : taken[c]) {
            const uint64_t producer = value >> 32;
            const uint64_t seq = value & 0xFFFFFFFFu;
            ASSERT_LT(producer, uint64_t{kProducers});
            ASSERT_TRUE(seq >= 1 && seq <= kPerProducer);
            ASSERT_GT(seq, last[producer]) << "consumer " << c << " producer " << producer;
            last[producer] = seq;
            // The first sight of an entry reads 0 and leaves 1, so a second one fails here. An
            // entry that never came out is still 0 in the loop below.
            ASSERT_EQ(seen[producer][seq]++, 0) << "twice: " << producer << "/" << seq;
        }
    }
    for (int p = 0; p < kProducers; ++p) {
        for (uint32_t seq = 1; seq <= kPerProducer; ++seq) {
            ASSERT_EQ(seen[p][seq], 1) << "lost: " << p << "/" << seq;
        }
    }
    EXPECT_EQ(qx_ring_count(ring.get()), 0u);
}

// Tokens that circulate through a ring that holds exactly all of them (the RC receive CQs): a
// producer whose view of the head went stale while others put back and took tokens past it must
// not take the ring for full, or its token would be lost for good.
TEST(Ring, AFullCirculationNeverFindsTheRingFull) {
    constexpr unsigned kTokens = 4;
    constexpr int kRounds = 20000;
    RingPtr ring(qx_ring_create(kTokens));
    ASSERT_NE(ring, nullptr);
    for (uintptr_t t = 1; t <= kTokens; ++t) {
        ASSERT_EQ(qx_ring_enqueue(ring.get(), AsEntry(t)), 0);
    }
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kTokens; ++i) {
        threads.emplace_back([&, i] {
            // A thread holds at most one token and puts it back before taking another. While it
            // holds one, at most three can be in the ring, so there is room for it.
            for (int round = 0; round < kRounds; ++round) {
                void* token = nullptr;
                if (qx_ring_dequeue_burst(ring.get(), &token, 1) == 0) {
                    // Finding no token only uses up the round; it is not counted as a refusal.
                    continue;
                }
                // Alternates between the single and the burst enqueue, with neighbouring threads
                // out of step, so both paths run against each other.
                const bool single = (round + static_cast<int>(i)) % 2 == 0;
                if (single ? qx_ring_enqueue(ring.get(), token) != 0
                           : qx_ring_enqueue_n(ring.get(), &token, 1, false) != 1) {
                    refused.fetch_add(1);
                    // After a refusal the token is still put back, so the final count stays
                    // meaningful and the failure shows in refused alone.
                    while (qx_ring_enqueue(ring.get(), token) != 0) {
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(qx_ring_count(ring.get()), kTokens);
}

}  // namespace
}  // namespace zumet::vorn::network
