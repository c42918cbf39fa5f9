#include "base/large_block_cache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/iobuf_block.h"

namespace zumet::vorn::rpc::iobuf_internal {
namespace {

constexpr size_t kOneMiB = 1 << 20;

long ThreadMinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

TEST(LargeBlockCacheTest, AFreedLargeBlockServesTheNextOfItsSizeWithItsPages) {
    Block* first = NewBlock(kOneMiB - 100);
    ASSERT_NE(first, nullptr);
    std::memset(first->data, 'a', first->cap);
    char* const memory = first->data;
    first->Release();

    // Capacities that round to the same size share the memory.
    Block* second = NewBlock(kOneMiB - 1000);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->data, memory);
    EXPECT_EQ(second->cap, kOneMiB - 1000);
    EXPECT_EQ(second->size, 0u);
    const long faults_before = ThreadMinorFaults();
    std::memset(second->data, 'b', second->cap);
    // A fresh megabyte faults in 256 pages.
    EXPECT_LT(ThreadMinorFaults() - faults_before, 16);
    second->Release();
}

TEST(LargeBlockCacheTest, LargeUserDataWithoutDeleterNeverReachesTheCache) {
    // Its block header is a small allocation of its own: kept as a large block, it would be
    // handed out for a megabyte of bytes.
    static char memory[kOneMiB];
    const size_t cached_before = CachedLargeBlockBytes();
    {
        IOBuf buf;
        ASSERT_EQ(buf.append_user_data(memory, sizeof(memory), nullptr), 0);
    }
    EXPECT_EQ(CachedLargeBlockBytes(), cached_before);
}

TEST(LargeBlockCacheTest, KeepsAtMostItsCountAndBytesAndServesOnlyTheSameSize) {
    auto churn = [](size_t capacity, size_t n) {
        std::vector<Block*> blocks;
        for (size_t i = 0; i < n; ++i) {
            blocks.push_back(NewBlock(capacity));
            ASSERT_NE(blocks.back(), nullptr);
        }
        for (Block* block : blocks) {
            block->Release();
        }
        EXPECT_LE(CachedLargeBlockCount(), kMaxCachedBlocks);
        EXPECT_LE(CachedLargeBlockBytes(), kMaxCachedBytes);
    };
    churn(kOneMiB, kMaxCachedBlocks + 3);
    EXPECT_EQ(CachedLargeBlockCount(), kMaxCachedBlocks);
    // Pieces of 4 MiB and a granule: the bytes allow three.
    churn(4 * kOneMiB, kMaxCachedBlocks);
    EXPECT_EQ(CachedLargeBlockCount(), 3u);
    EXPECT_EQ(CachedLargeBlockBytes(), 3 * LargeBlockBytes(sizeof(Block) + 4 * kOneMiB));

    // No piece of 2 MiB is kept: such a block takes nothing from the cache.
    const size_t count = CachedLargeBlockCount();
    Block* other = NewBlock(2 * kOneMiB);
    EXPECT_EQ(CachedLargeBlockCount(), count);
    // Small blocks never enter it.
    Block* small = NewBlock(1000);
    small->Release();
    EXPECT_EQ(CachedLargeBlockCount(), count);
    other->Release();
}

TEST(LargeBlockCacheTest, ThreadsFreeingAndTakingBlocksKeepEveryByte) {
    const int64_t live_before = LiveBlockCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                Block* block = NewBlock(kOneMiB + static_cast<size_t>(t) * kLargeBlockGranule);
                ASSERT_NE(block, nullptr);
                block->data[0] = static_cast<char>(t);
                block->data[block->cap - 1] = static_cast<char>(i);
                ASSERT_EQ(block->data[0], static_cast<char>(t));
                block->Release();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(LiveBlockCount(), live_before);
    EXPECT_LE(CachedLargeBlockCount(), kMaxCachedBlocks);
    EXPECT_LE(CachedLargeBlockBytes(), kMaxCachedBytes);
}

}  // namespace
}  // namespace zumet::vorn::rpc::iobuf_internal
