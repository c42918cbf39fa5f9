// Buffer domains: placement in 64-byte steps, chunk changes and returns, exhaustion, statistics,
// ids, the environment values, and the refusals of bad ids and sizes.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/buf.h"
#include "network/transport/memory_region.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::LogCapture;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
// What one 64 KiB chunk gives at most: less its 32-byte header and one descriptor, in 64s.
constexpr uint32_t kMaxIn64K = 65408;

class BufDomains : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("QX_CHUNK_SIZE");
        unsetenv("QX_NUM_DOMAINS");
    }
    void TearDown() override {
        qx_buf_uninit();
        qx_buf_domain_uninit();
        unsetenv("QX_CHUNK_SIZE");
        unsetenv("QX_NUM_DOMAINS");
        std::free(region_);
    }

    // The id table, and a pool over a fresh region of `bytes` with QX_CHUNK_SIZE = `chunk_size`
    // (unset for NULL).
    void MakePool(uint64_t bytes, const char* chunk_size) {
        if (chunk_size != nullptr) {
            setenv("QX_CHUNK_SIZE", chunk_size, 1);
        }
        ASSERT_EQ(qx_buf_domain_init(), 0);
        region_ = static_cast<char*>(std::aligned_alloc(4096, bytes));
        ASSERT_NE(region_, nullptr);
        qx_mr_t mr{};
        mr.addr = region_;
        mr.len = bytes;
        mr.flags = QX_MR_BUF_POOL;
        ASSERT_EQ(qx_buf_init(&mr), 0);
    }
    qx_buf_stats_t Stats() {
        qx_buf_stats_t stats{};
        EXPECT_EQ(qx_buf_stats_dump(&stats), 0);
        return stats;
    }
    uint64_t ChunksInUse() { return Stats().cur_used / qx_buf_chunk_size(); }
    // Offset of a buffer's data from the region's start.
    uint64_t Offset(const qx_buf_t* buf) const {
        return static_cast<uint64_t>(static_cast<char*>(buf->addr) - region_);
    }

    char* region_ = nullptr;
};

TEST_F(BufDomains, TakesFollowEachOtherIn64ByteSteps) {
    MakePool(10 * kMiB, nullptr);
    const int domain = qx_domain_id_alloc();
    ASSERT_EQ(domain, 0);
    const struct {
        uint32_t size;
        uint64_t offset;  // of the data in the chunk
    } takes[] = {
        {1, 0}, {1, 64}, {64, 128}, {65, 192}, {0, 320}, {1, 320}, {4096, 384}, {1, 4480},
    };
    timespec previous{};
    for (const auto& take : takes) {
        qx_buf_t* buf = qx_buf_get(domain, take.size, 0xABCD0000u + take.size);
        ASSERT_NE(buf, nullptr) << take.size;
        EXPECT_EQ(Offset(buf), take.offset) << take.size;
        EXPECT_EQ(buf->len, take.size);
        EXPECT_EQ(buf->domain, 0u);
        EXPECT_EQ(buf->user_data, 0xABCD0000u + take.size);
        // The descriptor lies in the same chunk, above the data.
        EXPECT_GT(reinterpret_cast<char*>(buf), static_cast<char*>(buf->addr) + take.size);
        EXPECT_LT(reinterpret_cast<char*>(buf), region_ + 4 * kMiB);
        EXPECT_TRUE(buf->alloc_time.tv_sec > previous.tv_sec ||
                    (buf->alloc_time.tv_sec == previous.tv_sec &&
                     buf->alloc_time.tv_nsec >= previous.tv_nsec));
        previous = buf->alloc_time;
    }
    EXPECT_EQ(ChunksInUse(), 1u);
}

TEST_F(BufDomains, AFullChunkGivesWayToAFreshOneAndReturnsWithItsLastBuffer) {
    MakePool(4 * 64 * kKiB, "64K");
    ASSERT_EQ(qx_buf_max_size(), kMaxIn64K);
    const int domain = qx_domain_id_alloc();
    // 64-byte takes cost 64 bytes of data and one 56-byte descriptor: a 64 KiB chunk gives 545.
    std::vector<qx_buf_t*> first_chunk;
    qx_buf_t* buf = qx_buf_get(domain, 64, 0);
    while (buf != nullptr && (first_chunk.empty() || buf->chunk == first_chunk[0]->chunk)) {
        first_chunk.push_back(buf);
        buf = qx_buf_get(domain, 64, 0);
    }
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(first_chunk.size(), 545u);
    EXPECT_EQ(Offset(buf), 64 * kKiB);  // the next chunk, round-robin
    EXPECT_EQ(ChunksInUse(), 2u);
    // The dropped chunk goes back with its last buffer, not before.
    for (size_t i = 0; i + 1 < first_chunk.size(); ++i) {
        qx_buf_put(first_chunk[i]);
    }
    EXPECT_EQ(ChunksInUse(), 2u);
    qx_buf_put(first_chunk.back());
    EXPECT_EQ(ChunksInUse(), 1u);
    // The current chunk goes on where it was.
    qx_buf_t* next = qx_buf_get(domain, 64, 0);
    EXPECT_EQ(Offset(next), Offset(buf) + 64);
    // Returning every buffer of the current chunk returns it too; the next take starts afresh.
    qx_buf_put(buf);
    qx_buf_put(next);
    EXPECT_EQ(ChunksInUse(), 0u);
    qx_buf_t* fresh = qx_buf_get(domain, 1, 0);
    EXPECT_EQ(Offset(fresh), 2 * 64 * kKiB);
    qx_buf_put(fresh);
    // A buffer of exactly the largest size fits a fresh chunk.
    qx_buf_t* largest = qx_buf_get(domain, kMaxIn64K, 0);
    ASSERT_NE(largest, nullptr);
    qx_buf_put(largest);
}

TEST_F(BufDomains, AnotherThreadReturnsABufferWhileAnotherDomainWorks) {
    MakePool(8 * 64 * kKiB, "64K");
    const int owner = qx_domain_id_alloc();
    const int other = qx_domain_id_alloc();
    std::vector<qx_buf_t*> handed;
    for (int i = 0; i < 3; ++i) {
        handed.push_back(qx_buf_get(owner, 1000, 0));
    }
    // The owner hands its buffers over (the thread start orders it); the foreign thread returns
    // them while the other domain takes and returns in chunks of its own.
    std::thread foreign([&] {
        for (qx_buf_t* buf : handed) {
            qx_buf_put(buf);
        }
    });
    for (int round = 0; round < 2000; ++round) {
        qx_buf_t* buf = qx_buf_get(other, 3000, 0);
        ASSERT_NE(buf, nullptr);
        qx_buf_put(buf);
    }
    foreign.join();
    EXPECT_EQ(ChunksInUse(), 0u);
    // The owner's current chunk went back with its last buffer: its next take starts another.
    qx_buf_t* buf = qx_buf_get(owner, 1, 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(Offset(buf) % (64 * kKiB), 0u);
    qx_buf_put(buf);
}

TEST_F(BufDomains, AnExhaustedPoolFailsUntilAnotherDomainsChunkEmpties) {
    MakePool(2 * 64 * kKiB, "64K");
    const int a = qx_domain_id_alloc();
    const int b = qx_domain_id_alloc();
    qx_buf_t* a_buf = qx_buf_get(a, kMaxIn64K, 0);
    qx_buf_t* b_buf = qx_buf_get(b, kMaxIn64K, 0);
    ASSERT_NE(a_buf, nullptr);
    ASSERT_NE(b_buf, nullptr);
    {
        LogCapture capture(QX_LOG_ERROR);
        EXPECT_EQ(qx_buf_get(a, 64, 0), nullptr);
        EXPECT_EQ(capture.Count("[0] Failed to get chunk(2).\n"), 1);
        EXPECT_EQ(capture.Count("[0] Failed to get buffer (64B).\n"), 1);
    }
    // Domain a lost its current chunk: returning its buffer now frees it at once.
    EXPECT_EQ(ChunksInUse(), 2u);
    qx_buf_put(b_buf);
    qx_buf_t* again = qx_buf_get(a, 64, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Offset(again), 64 * kKiB);  // b's chunk
    qx_buf_put(a_buf);
    EXPECT_EQ(ChunksInUse(), 1u);
    qx_buf_put(again);
}

TEST_F(BufDomains, StatisticsCountWholeChunks) {
    MakePool(16 * kMiB, nullptr);
    const int domain = qx_domain_id_alloc();
    const uint32_t largest = qx_buf_max_size();
    qx_buf_t* bufs[3];
    for (qx_buf_t*& buf : bufs) {
        buf = qx_buf_get(domain, largest, 0);  // one chunk each
        ASSERT_NE(buf, nullptr);
    }
    qx_buf_put(bufs[1]);
    qx_buf_stats_t stats = Stats();
    EXPECT_EQ(stats.cur_used, 8388608u);
    EXPECT_EQ(stats.max_used, 12582912u);
    qx_buf_stats_reset();
    stats = Stats();
    EXPECT_EQ(stats.cur_used, 8388608u);
    EXPECT_EQ(stats.max_used, 8388608u);
    qx_buf_put(bufs[0]);
    qx_buf_put(bufs[2]);
}

TEST_F(BufDomains, TheBitmapDumpShowsTheHighestWordFirst) {
    MakePool(70 * 64 * kKiB, "64K");
    const int domain = qx_domain_id_alloc();
    qx_buf_t* buf = qx_buf_get(domain, 1, 0);  // takes chunk 0
    LogCapture capture(QX_LOG_INFO);
    Stats();
    // Chunks 64 to 69 and the 58 spare bits of their word are set; chunk 0 is taken.
    EXPECT_EQ(capture.Count("bitmap: fffffffffffffffffffffffffffffffe.\n"), 1);
    EXPECT_EQ(capture.Count("stats: cur_used 65536 Bytes max_used 65536 Bytes.\n"), 1);
    qx_buf_put(buf);
}

TEST_F(BufDomains, IdsAreHandedOutRoundRobin) {
    setenv("QX_NUM_DOMAINS", "100", 1);
    ASSERT_EQ(qx_buf_domain_init(), 0);
    EXPECT_EQ(qx_buf_max_domain_id(), 100u);
    for (int id = 0; id < 10; ++id) {
        EXPECT_EQ(qx_domain_id_alloc(), id);
    }
    qx_domain_id_free(3);
    EXPECT_EQ(qx_domain_id_alloc(), 10);  // not 3: the search goes on first
    for (int id = 11; id < 100; ++id) {
        EXPECT_EQ(qx_domain_id_alloc(), id);
    }
    EXPECT_EQ(qx_domain_id_alloc(), 3);  // wrapped
    EXPECT_EQ(qx_domain_id_alloc(), -1);
}

TEST_F(BufDomains, IdsOutsideTheTableAreRefused) {
    setenv("QX_NUM_DOMAINS", "2", 1);
    MakePool(4 * 64 * kKiB, "64K");
    ASSERT_EQ(qx_domain_id_alloc(), 0);
    ASSERT_EQ(qx_domain_id_alloc(), 1);
    LogCapture capture(QX_LOG_ERROR);
    for (int bad : {-1, 2, INT32_MIN}) {
        EXPECT_EQ(qx_buf_get(bad, 64, 0), nullptr) << bad;
        qx_domain_id_free(bad);
    }
    EXPECT_EQ(capture.Count("Free invalid buf domain id -1, max id 2.\n"), 1);
    EXPECT_EQ(capture.Count("[2] Failed to get buffer (64B), max domain id 2.\n"), 1);
    EXPECT_EQ(qx_domain_id_alloc(), -1);  // no bit was set by the refused frees
    EXPECT_EQ(ChunksInUse(), 0u);
}

// A request no chunk can hold used to take a chunk, stay its domain's current chunk with no
// buffer in it and never return it: repeated, it drained the pool.
TEST_F(BufDomains, OversizeRequestsAreRefusedBeforeTakingAChunk) {
    MakePool(4 * 64 * kKiB, "64K");
    const int domain = qx_domain_id_alloc();
    LogCapture capture(QX_LOG_ERROR);
    for (uint32_t size : {kMaxIn64K + 1, uint32_t{64 * kKiB}, UINT32_MAX - 10, UINT32_MAX}) {
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(qx_buf_get(domain, size, 0), nullptr) << size;
        }
        EXPECT_EQ(ChunksInUse(), 0u) << size;
    }
    EXPECT_EQ(capture.Count("[0] Failed to get buffer (65409B).\n"), 10);
    qx_buf_t* buf = qx_buf_get(domain, kMaxIn64K, 0);
    ASSERT_NE(buf, nullptr);
    qx_buf_put(buf);
}

TEST_F(BufDomains, APoolNeedsRoomForOneChunkAndIsOnePerProcess) {
    ASSERT_EQ(qx_buf_domain_init(), 0);
    region_ = static_cast<char*>(std::aligned_alloc(4096, 1 * kMiB));
    qx_mr_t mr{};
    mr.addr = region_;
    mr.len = 1 * kMiB;  // below the default 4 MiB chunk
    LogCapture capture(QX_LOG_ERROR);
    EXPECT_EQ(qx_buf_init(&mr), -12);
    EXPECT_EQ(capture.Count("Buf region of 1048576 bytes holds no chunk of 4194304 bytes.\n"), 1);
    EXPECT_EQ(qx_buf_chunk_size(), 0u);
    // Without a pool a take fails after both lines and leaves nothing behind.
    const int domain = qx_domain_id_alloc();
    EXPECT_EQ(qx_buf_get(domain, 0, 0), nullptr);
    EXPECT_EQ(capture.Count("[0] Failed to get chunk(0).\n"), 1);
    setenv("QX_CHUNK_SIZE", "512K", 1);
    ASSERT_EQ(qx_buf_init(&mr), 0);
    EXPECT_EQ(qx_buf_init(&mr), -12);  // a second pool
    EXPECT_EQ(qx_buf_chunk_size(), 512 * kKiB);
}

TEST_F(BufDomains, EnvironmentValuesAreCheckedAndBadOnesKeepTheDefault) {
    const struct {
        const char* text;
        uint32_t chunk_size;
        bool warned;
    } chunk_cases[] = {
        {"4M", 4194304, false},     {"64K", 65536, false},        {"512K", 524288, false},
        {"8m", 8388608, false},     {"0x100000", 1048576, false}, {"65536", 65536, false},
        {"1G", 4194304, true},      {"0", 4194304, true},         {"63", 4194304, true},
        {"garbage", 4194304, true}, {"100000", 4194304, true},    {"4096M", 4194304, true},
        {"32K", 4194304, true},     {"-64K", 4194304, true},      {"64KB", 4194304, true},
        {"", 4194304, true},
    };
    ASSERT_EQ(qx_buf_domain_init(), 0);
    region_ = static_cast<char*>(std::aligned_alloc(4096, 16 * kMiB));
    qx_mr_t mr{};
    mr.addr = region_;
    mr.len = 16 * kMiB;
    for (const auto& c : chunk_cases) {
        setenv("QX_CHUNK_SIZE", c.text, 1);
        LogCapture capture(QX_LOG_WARNING);
        ASSERT_EQ(qx_buf_init(&mr), 0) << c.text;
        EXPECT_EQ(qx_buf_chunk_size(), c.chunk_size) << c.text;
        EXPECT_EQ(capture.Lines().size(), c.warned ? 1u : 0u) << c.text;
        qx_buf_uninit();
    }
    qx_buf_domain_uninit();
    unsetenv("QX_CHUNK_SIZE");
    const struct {
        const char* text;
        uint32_t max_id;
    } domain_cases[] = {
        {"100", 100}, {"1", 1},     {"4096", 4096}, {"0x10", 16}, {"010", 8},
        {"0", 64},    {"4097", 64}, {"abc", 64},    {"12x", 64},  {"-1", 64},
    };
    for (const auto& c : domain_cases) {
        setenv("QX_NUM_DOMAINS", c.text, 1);
        ASSERT_EQ(qx_buf_domain_init(), 0) << c.text;
        EXPECT_EQ(qx_buf_max_domain_id(), c.max_id) << c.text;
        qx_buf_domain_uninit();
    }
}

}  // namespace
}  // namespace zumet::vorn::network
