// Memory regions: the three-way split of RegisterMems around its minimum, the shared WR pools it
// fills, the size of the region table, unregistration, and what the teardown leaves.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/context.h"
#include "network/transport/memory_region.h"
#include "network/transport/wr_pool.h"
#include "test_transport.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::kBaseMask;
using testing::kClient;
using testing::kServer;
using testing::LogCapture;
using testing::Options;
using testing::TestTransportSlot;

constexpr uint64_t kPoolBytes = 4u << 20;
constexpr uint64_t kWrBytes = QX_DEFAULT_META_BLOCK + QX_DEFAULT_RAW_LEN;  // 17,152

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};
using Memory = std::unique_ptr<char, FreeDeleter>;

Memory Allocate(uint64_t bytes) {
    return Memory(static_cast<char*>(std::aligned_alloc(4096, (bytes + 4095) & ~4095ull)));
}

class MemoryRegions : public ::testing::Test {
  protected:
    void Start(uint16_t max_mr_num = 0) {
        InitOptions options = Options(2, {kClient, kServer});
        options.max_mr_num = max_mr_num;
        ASSERT_EQ(QxInit(&options, kBaseMask | (max_mr_num != 0 ? QX_OPT_MAX_MR_NUM : 0)), 0);
        ctx_ = get_qx_ctx();
        total_ = qx_wr_total_num(ctx_, 0) + qx_wr_total_num(ctx_, 1);
    }
    void TearDown() override { QxExit(); }

    uint32_t Pool(uint8_t domain) const { return qx_wr_pool_count(ctx_->wr_pools[domain]); }
    bool TableEmpty() const {
        for (uint32_t i = 0; i < ctx_->max_mr_num; ++i) {
            if (ctx_->mrs[i].addr != nullptr) {
                return false;
            }
        }
        return true;
    }

    LogCapture capture_{QX_LOG_INFO};
    TestTransportSlot posix_{QX_TRANSPORT_TYPE_POSIX_TCP};
    qx_ctx_t* ctx_ = nullptr;
    uint64_t total_ = 0;
};

TEST_F(MemoryRegions, RegisterMemsSplitsMetaRawAndPoolAboveItsMinimum) {
    Start();
    ASSERT_EQ(total_, 1024u);  // two domains of 2 x 256 WRs
    const uint64_t meta = QX_DEFAULT_META_BLOCK * total_;
    const uint64_t raw = QX_DEFAULT_RAW_LEN * total_;
    const uint64_t minimum = kWrBytes * total_;
    Memory memory = Allocate(minimum + kPoolBytes);
    char* base = memory.get();

    EXPECT_EQ(RegisterMems(base, minimum), -1700);
    char line[160];
    std::snprintf(line, sizeof(line),
                  "Register memory failed cause of memory size(%lu) less than raw and "
                  "meta(%lu).\n",
                  static_cast<unsigned long>(minimum), static_cast<unsigned long>(minimum));
    EXPECT_EQ(capture_.Count(line), 1);
    EXPECT_TRUE(TableEmpty());

    // One byte above: the split is made, but a one-byte pool cannot be registered, so none stays.
    EXPECT_EQ(RegisterMems(base, minimum + 1), -1710);
    EXPECT_TRUE(TableEmpty());
    EXPECT_EQ(Pool(0), 0u);
    EXPECT_EQ(Pool(1), 0u);

    ASSERT_EQ(RegisterMems(base, minimum + kPoolBytes), 0);
    const struct {
        char* addr;
        uint64_t len;
        uint16_t flags;
        uint64_t used;
    } regions[] = {{base, meta, 0x3, meta},
                   {base + meta, raw, 0xC, raw},
                   {base + meta + raw, kPoolBytes, 0x10, 0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ctx_->mrs[i].addr, regions[i].addr) << i;
        EXPECT_EQ(ctx_->mrs[i].len, regions[i].len) << i;
        EXPECT_EQ(ctx_->mrs[i].flags, regions[i].flags) << i;
        EXPECT_EQ(ctx_->mrs[i].used, regions[i].used) << i;
    }
    // Exactly each domain's WR count, carved in domain order.
    for (uint8_t d = 0; d < 2; ++d) {
        EXPECT_EQ(Pool(d), qx_wr_total_num(ctx_, d)) << int{d};
        void* first = nullptr;
        ASSERT_EQ(qx_ring_dequeue_burst(ctx_->wr_pools[d]->ring, &first, 1), 1u);
        auto* wr = static_cast<qx_rx_wr_t*>(first);
        const uint64_t index = d == 0 ? 0 : qx_wr_total_num(ctx_, 0);
        EXPECT_EQ(wr->meta, base + index * QX_DEFAULT_META_BLOCK) << int{d};
        EXPECT_EQ(reinterpret_cast<char*>(wr), base + index * QX_DEFAULT_META_BLOCK + 192);
        EXPECT_EQ(wr->raw, base + meta + index * QX_DEFAULT_RAW_LEN) << int{d};
        EXPECT_EQ(qx_rx_wr_domain(wr), d);
        EXPECT_EQ(wr->channel, nullptr);
        ASSERT_EQ(qx_ring_enqueue(ctx_->wr_pools[d]->ring, first), 0);
    }

    EXPECT_EQ(UnRegisterMems(0), 0);
    EXPECT_TRUE(TableEmpty());
    EXPECT_EQ(Pool(0), 0u);
    EXPECT_EQ(Pool(1), 0u);
    EXPECT_GE(capture_.Count("clear global wr pool, domain 1.\n"), 1);
    ASSERT_EQ(RegisterMems(base, minimum + kPoolBytes), 0);  // the pool region is free again
    EXPECT_EQ(Pool(1), qx_wr_total_num(ctx_, 1));
    UnRegisterMems(0);
}

TEST_F(MemoryRegions, RegisterMemsNeedsThreeFreeEntries) {
    Start(2);
    Memory memory = Allocate(kWrBytes * total_ + kPoolBytes);
    EXPECT_EQ(RegisterMems(memory.get(), kWrBytes * total_ + kPoolBytes), -1709);
    EXPECT_EQ(capture_.Count("Too many MR registered,num 3, max num 2.\n"), 1);
    EXPECT_TRUE(TableEmpty());
}

TEST_F(MemoryRegions, TheTableHoldsMaxMrNumRegions) {
    for (uint16_t max : {uint16_t{0}, uint16_t{2048}}) {
        Start(max);
        const uint32_t slots = max == 0 ? 128 : max;
        EXPECT_EQ(ctx_->max_mr_num, slots);
        Memory memory = Allocate(4096);
        for (uint32_t i = 0; i < slots; ++i) {
            ASSERT_EQ(RegisterMem(memory.get(), 4096, QX_MR_META_TX), static_cast<int>(i));
        }
        capture_.Clear();
        EXPECT_EQ(RegisterMem(memory.get(), 4096, QX_MR_META_TX), -1709);
        char line[96];
        std::snprintf(line, sizeof(line), "Too many MR registered, idx %u, max num %u.\n", slots,
                      slots);
        EXPECT_EQ(capture_.Count(line), 1);
        for (uint32_t i = 0; i < slots; ++i) {
            EXPECT_EQ(UnRegisterMem(static_cast<int>(i)), 0);
        }
        EXPECT_TRUE(TableEmpty());
        EXPECT_EQ(ctx_->mr_end, 0u);
        QxExit();
    }
}

TEST_F(MemoryRegions, RefusedRegionsLeaveTheirEntryFree) {
    Start();
    Memory memory = Allocate(8192);
    EXPECT_EQ(RegisterMem(memory.get(), 4095, QX_MR_META_TX), -1710);
    EXPECT_EQ(capture_.Count("Invalid argument: addr 0x" +
                             [&] {
                                 char hex[32];
                                 std::snprintf(hex, sizeof(hex), "%lx",
                                               reinterpret_cast<unsigned long>(memory.get()));
                                 return std::string(hex);
                             }() +
                             " len 4095, mr minimum is 4096.\n"),
              1);
    EXPECT_EQ(RegisterMem(nullptr, 8192, QX_MR_META_TX), -1710);
    EXPECT_TRUE(TableEmpty());
    EXPECT_EQ(RegisterMem(memory.get(), 4096, QX_MR_META_TX), 0);  // the lowest entry again
    EXPECT_EQ(UnRegisterMem(0), 0);
    EXPECT_EQ(UnRegisterMem(0), 0);
    EXPECT_EQ(capture_.Count("MR(0) is an empty MR.\n"), 1);
    EXPECT_EQ(UnRegisterMem(128), 0);
    EXPECT_EQ(capture_.Count("MR(128) doesn't exists, max num.\n"), 1);
    EXPECT_EQ(UnRegisterMem(-1), 0);
}

TEST_F(MemoryRegions, ReceiveRegionsFillThePoolsInDomainOrderAndEmptyThemWhenTheyGo) {
    Start();
    const uint64_t wrs = qx_wr_total_num(ctx_, 0) + 100;  // all of domain 0, part of domain 1
    Memory meta = Allocate(QX_DEFAULT_META_BLOCK * total_);
    Memory raw = Allocate(QX_DEFAULT_RAW_LEN * wrs);
    const int meta_id = RegisterMem(meta.get(), QX_DEFAULT_META_BLOCK * total_, QX_MR_META_RX);
    ASSERT_EQ(meta_id, 0);
    EXPECT_EQ(Pool(0), 0u);  // no raw buffers yet
    ASSERT_EQ(RegisterMem(raw.get(), QX_DEFAULT_RAW_LEN * wrs, QX_MR_RAW_RX), 1);
    EXPECT_EQ(Pool(0), qx_wr_total_num(ctx_, 0));
    EXPECT_EQ(Pool(1), 100u);
    EXPECT_EQ(capture_.Count("global wr num is 100, domain 1.\n"), 1);
    // The WRs point into the meta region: none stays pooled once it is gone.
    EXPECT_EQ(UnRegisterMem(meta_id), 0);
    EXPECT_EQ(Pool(0), 0u);
    EXPECT_EQ(Pool(1), 0u);
    EXPECT_EQ(UnRegisterMem(1), 0);
}

// Workers look regions up without the API lock (a returned buffer finds its region) while other
// threads register and unregister theirs (a thread's block pool comes and goes with the thread):
// the entry below the worker's region is taken and freed all the while, and every lookup still
// finds the right region or none.
TEST_F(MemoryRegions, LookupsHoldWhileAnotherEntryComesAndGoes) {
    Start();
    constexpr uint64_t kBytes = 64u << 10;
    Memory churned = Allocate(kBytes);
    Memory kept = Allocate(kBytes);
    ASSERT_EQ(RegisterMem(churned.get(), kBytes, QX_MR_META_TX), 0);
    ASSERT_EQ(RegisterMem(kept.get(), kBytes, QX_MR_META_TX), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread worker([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const qx_mr_t* found = qx_mr_lookup(ctx_, kept.get() + kBytes - 1);
            const qx_mr_t* churn = qx_mr_lookup(ctx_, churned.get());
            if (found == nullptr || found->id != 1 || (churn != nullptr && churn->id != 0)) {
                wrong.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    int registered = 0;
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(UnRegisterMem(0), 0);
        registered += RegisterMem(churned.get(), kBytes, QX_MR_META_TX) == 0 ? 1 : 0;
    }
    stop.store(true);
    worker.join();
    EXPECT_EQ(registered, 300);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(MemoryRegions, TheTeardownUnregistersWhatIsLeft) {
    Start();
    const uint64_t bytes = kWrBytes * total_ + kPoolBytes;
    Memory memory = Allocate(bytes);
    ASSERT_EQ(RegisterMems(memory.get(), bytes), 0);
    QxExit();
    // The buffer pool went with the context: the next one can have its own.
    Start();
    EXPECT_EQ(RegisterMems(memory.get(), bytes), 0);
    QxExit();  // while the memory is there: the teardown gives back what it took from the pool
}

}  // namespace
}  // namespace zumet::vorn::network
