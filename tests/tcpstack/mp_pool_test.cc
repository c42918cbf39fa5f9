// The stack's plain memory pools over DPDK mempools.
#include <rte_mempool.h>

#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tcpstack/eal_test_util.h"
#include "tcpstack/mem/mp_pool.h"

namespace zumet::vorn::tcpstack {
namespace {

// Drives the pool calls against real DPDK mempools. The first test drains a pool to the last chunk
// and refills it, and the second asks for pools that cannot be made; both need the EAL up first.
TEST(MPPool, GivesAndTakesBackEveryChunk) {
    ASSERT_TRUE(eal_test::EnsureEal());
    // 100-byte chunks are cache lines apart: 4096 of them in 409,600 bytes.
    rte_mempool* mp = MPCreate("flow_pool_0", 100, 409600);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(MPGetFreeChunks(mp), 4096);
    std::vector<void*> chunks;
    std::set<uintptr_t> distinct;
    for (void* chunk = MPAllocateChunk(mp); chunk != nullptr; chunk = MPAllocateChunk(mp)) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(chunk) % 64, 0u);
        // 128 is 100 rounded up to whole 64-byte cache lines, so the write covers each chunk with
        // its padding and must not disturb a neighbour.
        memset(chunk, 0xab, 128);
        chunks.push_back(chunk);
        distinct.insert(reinterpret_cast<uintptr_t>(chunk));
    }
    EXPECT_EQ(chunks.size(), 4096u);
    EXPECT_EQ(distinct.size(), 4096u);
    EXPECT_EQ(MPGetFreeChunks(mp), 0);
    for (void* chunk : chunks) {
        MPFreeChunk(mp, chunk);
    }
    EXPECT_EQ(MPGetFreeChunks(mp), 4096);
    MPDestroy(mp);
}

TEST(MPPool, SizesThatGiveNoChunkAreRefused) {
    ASSERT_TRUE(eal_test::EnsureEal());
    eal_test::LogCapture log;
    EXPECT_EQ(MPCreate("sv_pool_0", 0, 4096), nullptr);
    EXPECT_EQ(MPCreate("sv_pool_0", -64, 4096), nullptr);
    // One chunk larger than the whole pool: 4096 / 8192 leaves room for 0 chunks.
    EXPECT_EQ(MPCreate("sv_pool_0", 8192, 4096), nullptr);
    EXPECT_EQ(log.Count("Can't allocate memory for mempool!"), 3);
    rte_mempool* mp = MPCreate("rv_pool_0", 64, 640);
    ASSERT_NE(mp, nullptr);
    // The first pool must still exist here, since the taken name is what makes this call fail.
    EXPECT_EQ(MPCreate("rv_pool_0", 64, 640), nullptr);  // names are DPDK's, unique
    MPDestroy(mp);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
