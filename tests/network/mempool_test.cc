// The proxy region, the memory registration registry and the per-thread block pools, over a
// scripted transport.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_code.h"
#include "network/mempool/block_pool.h"
#include "network/mempool/memory_register.h"
#include "network/mempool/proxy_pool.h"
#include "network_test_support.h"
#include "vorn_log.h"

namespace zumet::vorn::network {
namespace {

using mempool::BlockPool;
using mempool::GetDataPool;
using mempool::GetHeadPool;
using mempool::ProxyPool;
using testing::LogCapture;
using testing::RunOnNewThread;
using testing::ScriptedTransport;
using testing::SlotGuard;

// Installs the scripted transport for the length of a test. The member order matters: the guard is
// constructed after the transport and destroyed before it.
class MempoolTest : public ::testing::Test {
  protected:
    ScriptedTransport transport;
    SlotGuard<TransportInterface> guard{&transport};
};

// ---- proxy pool ----

class ProxyPoolTest : public MempoolTest {
  protected:
    // Get hands out a shared pool, so a region left behind would make the next test's Init keep
    // the old size. TearDown runs before the fixture's members are destroyed, while the scripted
    // transport still exists. On a pool that is already empty, Clear just logs.
    void TearDown() override { proxy->Clear(); }
    ProxyPool* proxy = ProxyPool::Get();
};

TEST_F(ProxyPoolTest, SecondInitKeepsTheFirstRegion) {
    LogCapture log;
    ASSERT_EQ(proxy->Init(1 << 20), 0);
    void* base = proxy->region_base();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 4096, 0u);
    // A repeated Init reports success even though the requested 4 MiB is ignored. Callers that
    // need a certain size have to read pool_size, which stays at 1048576.
    EXPECT_EQ(proxy->Init(4 << 20), 0);
    EXPECT_EQ(proxy->region_base(), base);
    EXPECT_EQ(proxy->pool_size(), 1 << 20);
    EXPECT_EQ(log.Count("hava inited already. please do not init repeatly, pool size: 1048576"), 1);
}

TEST_F(ProxyPoolTest, CallsOutOfOrderAreAnsweredWithoutTheTransport) {
    LogCapture log;
    EXPECT_EQ(proxy->RegisterMemory(), -error::kNetProxyPoolIsNotInitYet);
    proxy->UnRegisterMemory();
    proxy->Clear();
    // RegisterMemory and UnRegisterMemory log this text once apiece, which makes two. Clear has
    // its own message, counted on the next line.
    EXPECT_EQ(log.Count("the proxy is not inited yet."), 2);
    EXPECT_EQ(log.Count("hava clear already or not init yet."), 1);
    EXPECT_TRUE(transport.Mems().empty());
    EXPECT_TRUE(transport.UnregisteredMems().empty());
}

TEST_F(ProxyPoolTest, SizeThatIsNotPositiveIsRefused) {
    // Covers zero, the nearest negative value and the extreme one. The log capture is created
    // inside the loop, so the expected count of 1 applies to a single size.
    for (int64_t size : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
        LogCapture log;
        EXPECT_EQ(proxy->Init(size), -error::kNetParameterIsWrong) << size;
        EXPECT_FALSE(proxy->inited());
        EXPECT_EQ(log.Count("wrong proxy pool size: " + std::to_string(size)), 1);
    }
}

TEST_F(ProxyPoolTest, RegistersAndUnregistersTheWholeRegion) {
    ASSERT_EQ(proxy->Init(1 << 20), 0);
    // The scripted return value doubles as the registration id: a successful RegisterMemory stores
    // it in mr_id, and UnRegisterMemory passes it back to the transport.
    transport.register_mems_ret = 4;
    ASSERT_EQ(proxy->RegisterMemory(), 0);
    EXPECT_EQ(proxy->mr_id(), 4);
    proxy->UnRegisterMemory();
    EXPECT_EQ(transport.UnregisteredMems(), std::vector<int>{4});
    const std::vector<ScriptedTransport::Registration> mems = transport.Mems();
    ASSERT_EQ(mems.size(), 1u);
    // Checked after UnRegisterMemory, so this also shows that unregistering leaves the region in
    // place. It takes Clear to give it up.
    EXPECT_EQ(mems[0].addr, proxy->region_base());
    EXPECT_EQ(mems[0].len, 1u << 20);

    // A new region after Clear, registered under the transport's new ids.
    proxy->Clear();
    ASSERT_EQ(proxy->Init(2 << 20), 0);
    // Differs from the earlier 4, so an id left over from the first region would be noticed.
    transport.register_mems_ret = 7;
    ASSERT_EQ(proxy->RegisterMemory(), 0);
    EXPECT_EQ(proxy->mr_id(), 7);
    EXPECT_EQ(transport.Mems().back().len, 2u << 20);
}

TEST_F(ProxyPoolTest, RefusedRegistrationKeepsTheTransportsCode) {
    ASSERT_EQ(proxy->Init(1 << 20), 0);
    transport.register_mems_ret = QX_E_NOT_INIT;
    LogCapture log;
    EXPECT_EQ(proxy->RegisterMemory(), -error::kNetRegisterMemoryFailed);
    // The caller receives the general registration error, while mr_id holds the transport's
    // negative code. A negative mr_id therefore means the region is not registered, although
    // inited still answers true.
    EXPECT_EQ(proxy->mr_id(), QX_E_NOT_INIT);
    EXPECT_TRUE(proxy->inited());
    EXPECT_EQ(log.Count(", ret: -1700"), 1);
}

// ---- memory registration registry ----

class MemoryRegisterTest : public MempoolTest {
  protected:
    // Large enough for both lengths used below, 4096 and 8192, starting at the same address.
    char range[8192];
};

TEST_F(MemoryRegisterTest, SameRangeTwiceGivesTwoEntriesRemovedOldestFirst) {
    ASSERT_EQ(mempool::Register(range, 4096, 2), 0);
    // The second registration is neither refused nor merged with the first. Different flags, 2 and
    // 8, let the test tell the two entries apart.
    ASSERT_EQ(mempool::Register(range, 4096, 8), 0);
    const std::vector<ScriptedTransport::Registration> mem = transport.Mem();
    ASSERT_EQ(mem.size(), 2u);
    EXPECT_EQ(mem[0].flags, 2);
    EXPECT_EQ(mem[1].flags, 8);
    EXPECT_EQ(mempool::UnRegister(range, 4096), 0);
    EXPECT_EQ(mempool::UnRegister(range, 4096), 0);
    // The ids must come back in registration order. Removing the newest first would give the same
    // set of ids but in reverse.
    EXPECT_EQ(transport.UnregisteredMem(), (std::vector<int>{mem[0].id, mem[1].id}));
    // Both entries are gone, so the lookup fails before the transport is asked, and the unregister
    // count below stays at 2.
    EXPECT_EQ(mempool::UnRegister(range, 4096), -error::kNetMemoryIsOutofBounds);
    EXPECT_EQ(transport.UnregisteredMem().size(), 2u);
}

TEST_F(MemoryRegisterTest, MatchesByExactStartAndLength) {
    ASSERT_EQ(mempool::Register(range, 4096, 2), 0);
    ASSERT_EQ(mempool::Register(range, 8192, 2), 0);
    LogCapture log;
    // Both failing calls name memory inside a registered range. Containment is not enough: start
    // and length have to equal those of an entry.
    EXPECT_EQ(mempool::UnRegister(range, 1000), -error::kNetMemoryIsOutofBounds);
    EXPECT_EQ(mempool::UnRegister(range + 1, 4096), -error::kNetMemoryIsOutofBounds);
    EXPECT_EQ(log.Count("unregister mem failed, out of bounds. addr: "), 2);
    EXPECT_TRUE(transport.UnregisteredMem().empty());
    // Length 0: the oldest entry with that start, whatever its length.
    EXPECT_EQ(mempool::UnRegister(range, 0), 0);
    // The zero length call took the 4096 entry because it was registered first, so this one finds
    // nothing while the 8192 entry can still be removed.
    EXPECT_EQ(mempool::UnRegister(range, 4096), -error::kNetMemoryIsOutofBounds);
    EXPECT_EQ(mempool::UnRegister(range, 8192), 0);
}

TEST_F(MemoryRegisterTest, RefusedRegistrationRecordsNothing) {
    transport.register_mem_fail = QX_E_TOO_MANY_MR;
    LogCapture log;
    EXPECT_EQ(mempool::Register(range, 4096, 2), -error::kNetRegisterMemoryFailed);
    EXPECT_EQ(log.Count("register mem failed, addr: "), 1);
    // A refused registration must leave no entry behind. Otherwise this call would find one and
    // unregister an id the transport did not grant.
    EXPECT_EQ(mempool::UnRegister(range, 4096), -error::kNetMemoryIsOutofBounds);
}

// ---- block pools ----

// Pages of [start, start + len) the process has in memory.
size_t ResidentPages(const void* start, size_t len) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // mincore writes one byte per page, so the count is rounded up: with 4096-byte pages, 8193
    // bytes need (8193 + 4095) / 4096 = 3 entries.
    std::vector<unsigned char> pages((len + page - 1) / page);
    // The start must be page aligned or mincore fails. SIZE_MAX then makes the caller's upper
    // bound check fail instead of passing on a false zero.
    if (mincore(const_cast<void*>(start), len, pages.data()) != 0) {
        return SIZE_MAX;
    }
    size_t resident = 0;
    for (unsigned char p : pages) {
        // The lowest bit tells whether the page is resident; the other bits carry no defined
        // meaning.
        resident += p & 1u;
    }
    return resident;
}

TEST_F(MempoolTest, HeadPoolEdges) {
    // The pools are per thread, so a new thread begins with an uninitialised one, whatever earlier
    // tests did.
    RunOnNewThread([&] {
        BlockPool& pool = GetHeadPool();
        ASSERT_EQ(pool.Init(), 0);
        EXPECT_EQ(pool.Capacity(), 8192);
        // 8192 blocks at a stride of 256 bytes make 2097152 bytes, which is 2 MiB.
        EXPECT_EQ(pool.region().size, 2 << 20);
        char* start = static_cast<char*>(pool.region().start);

        void* addr = nullptr;
        int32_t len = 0;
        ASSERT_EQ(pool.GetMem(128, &addr, &len).Code(), 0);
        EXPECT_EQ(addr, start);
        EXPECT_EQ(len, 128);
        // The largest request is 128 bytes although blocks lie 256 bytes apart. A refused request
        // uses up no block: the loop below still gets block 1 next.
        EXPECT_EQ(pool.GetMem(129, &addr, &len).Code(), -error::kNetParameterIsWrong);

        // Every block, then the pool is empty.
        std::vector<void*> taken{start};
        // Starts at 1 because block 0 was taken above. Addresses rise in order on a fresh pool, so
        // block 3 lies at start + 768.
        for (int i = 1; i < 8192; ++i) {
            ASSERT_EQ(pool.GetMem(64, &addr, &len).Code(), 0) << i;
            EXPECT_EQ(addr, start + i * 256);
            taken.push_back(addr);
        }
        {
            LogCapture log;
            EXPECT_EQ(pool.GetMem(1, &addr, &len).Code(), -error::kNetBlockPoolIsEmpty);
            EXPECT_EQ(log.Count("block pool is empty. "), 1);
        }

        // A returned block carries 16 25 and is the next one handed out.
        void* back = taken[4321];
        // Fills the whole block so that the two bytes written by ReturnMem stand out. Byte 2
        // keeping 0xAB shows that the mark is two bytes long.
        std::memset(back, 0xAB, 256);
        ASSERT_EQ(pool.ReturnMem(back).Code(), 0);
        EXPECT_EQ(static_cast<unsigned char*>(back)[0], 0x16);
        EXPECT_EQ(static_cast<unsigned char*>(back)[1], 0x25);
        EXPECT_EQ(static_cast<unsigned char*>(back)[2], 0xAB);
        // The pool was empty before the return, so this is the one block it can give. The block
        // counts as taken again, which lets the loop below return each entry exactly once.
        ASSERT_EQ(pool.GetMem(128, &addr, &len).Code(), 0);
        EXPECT_EQ(addr, back);

        {
            LogCapture log;
            // The address lies within this thread's region but not on a multiple of 256, so it is
            // refused as not being a block. The thread mismatch message must stay out of the log.
            EXPECT_EQ(pool.ReturnMem(start + 100).Code(), -error::kNetParameterIsWrong);
            EXPECT_EQ(log.Count("the buf address is not belong to region, return addr : "), 1);
            EXPECT_EQ(log.Count("thread id is not match"), 0);
        }
        for (void* block : taken) {
            ASSERT_EQ(pool.ReturnMem(block).Code(), 0);
        }
        EXPECT_EQ(pool.Size(), 8192);
        // A block given back twice is refused instead of being handed out twice.
        EXPECT_EQ(pool.ReturnMem(start).Code(), -error::kNetParameterIsWrong);
        EXPECT_EQ(pool.Size(), 8192);
        pool.Clear();
        EXPECT_EQ(pool.region().start, nullptr);
        EXPECT_EQ(pool.Size(), 0);
    });
    // Clear gives up the registration made by Init, once for the whole region and not per block.
    EXPECT_EQ(transport.UnregisteredMem().size(), 1u);
}

TEST_F(MempoolTest, ReturnOfAnotherThreadsBlockNamesItsOwner) {
    void* foreign = nullptr;
    uint64_t owner = 0;
    // Two threads with a pool each. Thread a is used twice, because the block has to go back to
    // the pool it came from, and that pool belongs to the thread.
    testing::ThreadRunner a;
    testing::ThreadRunner b;
    a.Run([&] {
        ASSERT_EQ(GetHeadPool().Init(), 0);
        int32_t len = 0;
        ASSERT_EQ(GetHeadPool().GetMem(16, &foreign, &len).Code(), 0);
        owner = static_cast<uint64_t>(common::sysutils::GetTid());
    });
    b.Run([&] {
        ASSERT_EQ(GetHeadPool().Init(), 0);
        LogCapture log;
        EXPECT_EQ(GetHeadPool().ReturnMem(foreign).Code(), -error::kNetParameterIsWrong);
        // The owner is found from the address alone, so the log can name the thread that should
        // have returned the block.
        EXPECT_EQ(log.Count("thread id is not match. return's buf tid: " + std::to_string(owner) +
                            " now tid: " + std::to_string(common::sysutils::GetTid())),
                  1);
        // The foreign block must not enter this pool. A size of 8193 would mean thread b could
        // hand out memory of thread a.
        EXPECT_EQ(GetHeadPool().Size(), 8192);
        GetHeadPool().Clear();
    });
    a.Run([&] {
        ASSERT_EQ(GetHeadPool().ReturnMem(foreign).Code(), 0);
        GetHeadPool().Clear();
    });
}

TEST_F(MempoolTest, PoolBeforeInit) {
    RunOnNewThread([&] {
        BlockPool& pool = GetHeadPool();
        LogCapture log;
        void* addr = nullptr;
        int32_t len = 0;
        EXPECT_EQ(pool.GetMem(16, &addr, &len).Code(), -error::kNetBlockPoolIsNotInitYet);
        // The address of a local variable will do here: the check for an initialised pool comes
        // before any look at the address.
        EXPECT_EQ(pool.ReturnMem(&len).Code(), -error::kNetBlockPoolIsNotInitYet);
        pool.Clear();
        EXPECT_EQ(log.Count("the pool is not inited! "), 3);
    });
    EXPECT_TRUE(transport.UnregisteredMem().empty());
}

// Uses no fixture, so no scripted transport is installed when Init looks for one.
TEST(MempoolNoTransportTest, InitWithoutTransportAllocatesNothing) {
    RunOnNewThread([] {
        LogCapture log;
        // The region list is shared between pools and may hold records from earlier tests, so the
        // test compares its size before and after instead of expecting zero.
        const size_t regions = mempool::g_region_vec.Snapshot().size();
        EXPECT_EQ(GetDataPool().Init(), -error::kNetIsNotInited);
        EXPECT_EQ(log.Count("transport not initialized!"), 1);
        EXPECT_FALSE(GetDataPool().inited());
        EXPECT_EQ(GetDataPool().region().start, nullptr);
        EXPECT_EQ(mempool::g_region_vec.Snapshot().size(), regions);
    });
}

TEST_F(MempoolTest, RefusedRegistrationFailsInit) {
    transport.register_mem_fail = QX_E_REG_MR;
    RunOnNewThread([&] {
        LogCapture log;
        // Init fails as a whole when the transport refuses the region, so the pool must not count
        // as initialised.
        EXPECT_EQ(GetHeadPool().Init(), -error::kNetRegisterMemoryFailed);
        EXPECT_EQ(log.Count("register mem failed! error no: -1710"), 1);
        EXPECT_FALSE(GetHeadPool().inited());
    });
}

TEST_F(MempoolTest, InitAgainAfterClearRegistersANewRegion) {
    RunOnNewThread([&] {
        const auto tid = static_cast<uint64_t>(common::sysutils::GetTid());
        BlockPool& pool = GetHeadPool();
        ASSERT_EQ(pool.Init(), 0);
        EXPECT_EQ(pool.Init(), 0);  // initialised already: nothing new
        const int first_id = pool.region().mr_id;
        pool.Clear();
        ASSERT_EQ(pool.Init(), 0);
        // A different id shows that the second Init registered again instead of reusing the
        // registration that Clear gave up.
        EXPECT_NE(pool.region().mr_id, first_id);
        int records = 0;
        for (const mempool::Region& region : mempool::g_region_vec.Snapshot()) {
            records += region.tid == tid ? 1 : 0;
        }
        // Clear does not remove the record from the shared list, so this thread appears twice:
        // once for the cleared region and once for the current one.
        EXPECT_EQ(records, 2);
        // The lookup accepts an address inside a block as well as its start: 4095 is 15 * 256 +
        // 255, the last byte of block 15.
        EXPECT_EQ(mempool::g_region_vec.GetTid(static_cast<char*>(pool.region().start) + 4095),
                  tid);
        pool.Clear();
    });
    const std::vector<ScriptedTransport::Registration> mem = transport.Mem();
    ASSERT_EQ(mem.size(), 2u);
    // The head pool registers with flags 2, while the data pool below uses 8.
    EXPECT_EQ(mem[0].flags, 2);
    EXPECT_EQ(mem[0].len, 2u << 20);
}

// The data pool's 256 MiB are reserved, not committed: nothing takes its blocks, so its pages
// stay out of memory.
TEST_F(MempoolTest, DataPoolCommitsNoPage) {
    RunOnNewThread([&] {
        BlockPool& pool = GetDataPool();
        ASSERT_EQ(pool.Init(), 0);
        EXPECT_EQ(pool.region().size, 256 << 20);
        EXPECT_EQ(pool.region().access_flags, 8u);
        // With 4096-byte pages the region has 65536 of them, so a bound of 16 leaves a little
        // slack but would catch an Init that writes to every block.
        EXPECT_LT(ResidentPages(pool.region().start, pool.region().size), 16u);
        void* addr = nullptr;
        int32_t len = 0;
        ASSERT_EQ(pool.GetMem(32768, &addr, &len).Code(), 0);
        // The data pool's limit is 32768 bytes, and one byte more is refused before a block is
        // taken, as in the head pool.
        EXPECT_EQ(pool.GetMem(32769, &addr, &len).Code(), -error::kNetParameterIsWrong);
        pool.Clear();
    });
}

TEST_F(MempoolTest, PrintsTheRegion) {
    RunOnNewThread([&] {
        BlockPool& pool = GetHeadPool();
        ASSERT_EQ(pool.Init(), 0);
        std::ostringstream text;
        text << pool;
        std::ostringstream expected;
        // Address, id and thread id change from run to run, so they are read from the pool, while
        // the length 2097152 and the 8192 idle blocks are fixed.
        expected << " head region { addr: " << pool.region().start
                 << ", len: 2097152, mr_id: " << pool.region().mr_id
                 << ", thread id: " << common::sysutils::GetTid()
                 << ", access_flags: 2, idle_node_deque size: 8192 } \n";
        EXPECT_EQ(text.str(), expected.str());
        pool.Clear();
    });
}

}  // namespace
}  // namespace zumet::vorn::network
