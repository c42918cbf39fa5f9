// Per-thread transport buffers over an in-memory buffer double with several domains: each test
// thread is a ThreadRunner, so steps run on the thread the case names, in order.
#include <sys/mman.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/buffer/ioslice.h"
#include "common/buffer/ioslice_area.h"
#include "network/protocol/allocator.h"
#include "network_test_support.h"

namespace zumet::vorn::network::protocol {
namespace {

using alloc::ThreadState;
using testing::InMemoryBuf;
using testing::LogCapture;
using testing::SlotGuard;
using testing::ThreadRunner;

class AllocatorTest : public ::testing::Test {
  protected:
    explicit AllocatorTest(int domains = 8) : buf_(domains), guard_(&buf_) {}

    // A buffer of `size` bytes taken on the runner's thread.
    qx_buf_t* Take(ThreadRunner& thread, size_t size) {
        qx_buf_t* taken = nullptr;
        thread.Run([&] {
            void* handle = nullptr;
            void* data = AllocateBuf(size, &handle);
            ASSERT_NE(data, nullptr);
            taken = static_cast<qx_buf_t*>(handle);
            EXPECT_EQ(taken->addr, data);
        });
        return taken;
    }
    void Free(ThreadRunner& thread, qx_buf_t* buf) {
        thread.Run([&] { FreeBuf(buf); });
    }
    alloc::TlsRdma State(ThreadRunner& thread) {
        alloc::TlsRdma copy;
        thread.Run([&] { copy = ThreadState(); });
        return copy;
    }

    InMemoryBuf buf_;
    SlotGuard<BufInterface> guard_;
};

TEST_F(AllocatorTest, ForeignFreesWaitForTheOwnersTickOrAllocation) {
    ThreadRunner a, b, c, d;
    int ret = -1;
    a.Run([&] { ret = alloc::ThreadInitialize(); });
    ASSERT_EQ(ret, 0);
    b.Run([&] { ret = alloc::ThreadInitialize(); });
    ASSERT_EQ(ret, 0);
    const int domain_a = State(a).domain_id;

    qx_buf_t* a1 = Take(a, 100);
    qx_buf_t* a2 = Take(a, 200);
    qx_buf_t* a3 = Take(a, 300);
    EXPECT_EQ(State(a).used_bytes, 600);

    Free(b, a1);  // an I/O thread of its own domain: queued
    Free(c, a2);  // a thread that never took a domain: queued as well
    EXPECT_EQ(State(c).domain_id, alloc::kNoDomain);
    EXPECT_EQ(buf_.Outstanding(domain_a), 3);
    EXPECT_EQ(State(a).used_bytes, 600);  // queued buffers still count

    a.Run([] { alloc::ThreadTick(); });
    EXPECT_EQ(buf_.Outstanding(domain_a), 1);
    EXPECT_EQ(State(a).used_bytes, 300);

    Free(a, a3);  // the owner's own: back at once
    EXPECT_EQ(buf_.Outstanding(domain_a), 0);
    EXPECT_EQ(State(a).used_bytes, 0);

    // A thread without ThreadInitialize takes a domain at its first allocation, warning once; its
    // buffers freed elsewhere come back at its next allocation.
    LogCapture log;
    qx_buf_t* d1 = Take(d, 50);
    qx_buf_t* d2 = Take(d, 60);
    const int domain_d = State(d).domain_id;
    EXPECT_GE(domain_d, 0);
    EXPECT_EQ(log.Count("alloc buf in non-io thread, domain id: " + std::to_string(domain_d)), 1);
    Free(b, d1);
    EXPECT_EQ(buf_.Outstanding(domain_d), 2);
    qx_buf_t* d3 = Take(d, 10);
    EXPECT_EQ(buf_.Outstanding(domain_d), 2);
    EXPECT_EQ(State(d).used_bytes, 70);
    EXPECT_EQ(log.Count("alloc buf in non-io thread"), 1);
    Free(d, d2);
    Free(d, d3);
    EXPECT_EQ(buf_.Outstanding(domain_d), 0);

    EXPECT_EQ(buf_.ForeignUses(), 0);  // every take and give-back on the domain's owner
}

TEST_F(AllocatorTest, ShutDownThreadsNeitherAllocateNorFree) {
    ThreadRunner a, b;
    a.Run([] { ASSERT_EQ(alloc::ThreadInitialize(), 0); });
    b.Run([] { ASSERT_EQ(alloc::ThreadInitialize(), 0); });
    const int domain_a = State(a).domain_id;
    const int domain_b = State(b).domain_id;
    qx_buf_t* kept = Take(a, 100);
    qx_buf_t* foreign = Take(b, 100);
    qx_buf_t* late = Take(a, 100);

    a.Run([] { alloc::ThreadShutdown(); });
    EXPECT_FALSE(buf_.Taken(domain_a));
    EXPECT_EQ(State(a).domain_id, alloc::kShutDown);
    EXPECT_EQ(State(a).used_bytes, 200);  // kept as it was

    LogCapture log;
    a.Run([&] {
        void* handle = &log;
        EXPECT_EQ(AllocateBuf(64, &handle), nullptr);
        EXPECT_EQ(handle, &log);  // untouched
        FreeBuf(kept);            // own buffer: dropped
        FreeBuf(foreign);         // foreign buffer: dropped
        EXPECT_EQ(alloc::ThreadInitialize(), -1);
        alloc::ThreadShutdown();  // nothing more to do
    });
    EXPECT_EQ(log.Count("failed to init tls domain id: -2"), 1);
    EXPECT_EQ(buf_.Outstanding(domain_a), 2);
    b.Run([] { alloc::ThreadTick(); });
    EXPECT_EQ(buf_.Outstanding(domain_b), 1);  // never queued to b

    // A buffer of the old domain freed later waits in the queue the map keeps for the id.
    Free(b, late);
    EXPECT_EQ(buf_.Outstanding(domain_a), 2);
    EXPECT_EQ(State(a).domain_id, alloc::kShutDown);
}

TEST_F(AllocatorTest, ThreadInitializeOnlyFromNoDomain) {
    ThreadRunner io, early;
    io.Run([] {
        EXPECT_EQ(alloc::ThreadInitialize(), 0);
        EXPECT_EQ(alloc::ThreadInitialize(), -1);
    });
    EXPECT_NE(State(io).q, nullptr);
    qx_buf_t* first = Take(early, 10);  // allocates before its ThreadInitialize
    const alloc::TlsRdma before = State(early);
    early.Run([] { EXPECT_EQ(alloc::ThreadInitialize(), -1); });
    EXPECT_EQ(State(early).domain_id, before.domain_id);
    EXPECT_EQ(State(early).q, before.q);
    Free(early, first);
    early.Run([] { alloc::ThreadTick(); });  // used_bytes 0: the queue is not looked at
    EXPECT_EQ(State(early).used_bytes, 0);
}

TEST_F(AllocatorTest, FullDomainGivesNullInTheHandle) {
    ThreadRunner a;
    a.Run([] { ASSERT_EQ(alloc::ThreadInitialize(), 0); });
    buf_.SetFull(State(a).domain_id, true);
    a.Run([] {
        void* handle = &handle;
        EXPECT_EQ(AllocateBuf(4096, &handle), nullptr);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(AllocateBuf(UINT32_MAX - 1, &handle), nullptr);  // passes the size checks
        EXPECT_EQ(ThreadState().used_bytes, 0);
    });
}

TEST_F(AllocatorTest, ManyForeignFreesAreAllKept) {
    ThreadRunner a, b;
    a.Run([] { ASSERT_EQ(alloc::ThreadInitialize(), 0); });
    const int domain_a = State(a).domain_id;
    std::vector<qx_buf_t*> taken;
    a.Run([&] {
        for (int i = 0; i < 1500; ++i) {
            void* handle = nullptr;
            ASSERT_NE(AllocateBuf(8, &handle), nullptr);
            taken.push_back(static_cast<qx_buf_t*>(handle));
        }
    });
    b.Run([&] {
        for (qx_buf_t* one : taken) {
            FreeBuf(one);
        }
    });
    EXPECT_EQ(buf_.Outstanding(domain_a), 1500);
    a.Run([] { alloc::ThreadTick(); });
    EXPECT_EQ(buf_.Outstanding(domain_a), 0);
    EXPECT_EQ(buf_.Returned(domain_a), 1500);
}

TEST_F(AllocatorTest, AReusedDomainIdBringsItsNewOwnersBuffersHome) {
    ThreadRunner first, second, other;
    first.Run([] { ASSERT_EQ(alloc::ThreadInitialize(), 0); });
    const int id = State(first).domain_id;
    first.Run([] { alloc::ThreadShutdown(); });
    second.Run([] { ASSERT_EQ(alloc::ThreadInitialize(), 0); });
    ASSERT_EQ(State(second).domain_id, id);  // the double hands out the lowest free id
    qx_buf_t* one = Take(second, 32);
    Free(other, one);
    second.Run([] { alloc::ThreadTick(); });
    EXPECT_EQ(buf_.Outstanding(id), 0);
}

// IOSlice blocks from transport buffers: a received-data slice dropped by a thread that never
// took a domain goes home to its owner.
TEST_F(AllocatorTest, IOSliceBlocksGoHomeFromAnyThread) {
    struct AllocatorGuard {
        AllocatorGuard() { common::ioslice::set_handle_allocator(AllocateBuf, FreeBuf); }
        ~AllocatorGuard() { common::ioslice::reset_block_allocator(); }
    } installed;
    ThreadRunner owner, rpc;
    owner.Run([] { ASSERT_EQ(alloc::ThreadInitialize(), 0); });
    const int domain = State(owner).domain_id;
    common::IOSlice slice;
    owner.Run([&] {
        common::IOSliceArea area(&slice);
        ASSERT_NE(area.reserve(100000), nullptr);  // a block made to measure, never cached
    });
    EXPECT_EQ(buf_.Outstanding(domain), 1);
    rpc.Run([&] { slice.clear(); });
    EXPECT_EQ(State(rpc).domain_id, alloc::kNoDomain);
    EXPECT_EQ(buf_.Outstanding(domain), 1);
    owner.Run([] { alloc::ThreadTick(); });
    EXPECT_EQ(buf_.Outstanding(domain), 0);
}

class NoFreeDomainTest : public AllocatorTest {
  protected:
    NoFreeDomainTest() : AllocatorTest(1) {}
};

TEST_F(NoFreeDomainTest, AllocationFailsUntilAnIdIsFree) {
    ThreadRunner holder, late;
    holder.Run([] { ASSERT_EQ(alloc::ThreadInitialize(), 0); });
    LogCapture log;
    late.Run([] {
        for (int i = 0; i < 2; ++i) {
            void* handle = &handle;
            EXPECT_EQ(AllocateBuf(16, &handle), nullptr);
            EXPECT_EQ(handle, &handle);
        }
    });
    EXPECT_EQ(log.Count("failed to init tls domain id: -1"), 2);
    holder.Run([] { alloc::ThreadShutdown(); });
    qx_buf_t* got = Take(late, 16);
    EXPECT_EQ(State(late).domain_id, 0);
    Free(late, got);
}

// The network layer has stopped and its memory is gone; a block still held (by a thread-local
// cache emptied at exit) is dropped without reading its buffer record.
TEST(AllocatorStoppedTest, AFreeAfterTheLayerStoppedReadsNothing) {
    ASSERT_EQ(BufInterface::Get(), nullptr);
    void* gone = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    FreeBuf(gone);
    munmap(gone, 4096);
}

TEST(AllocatorDeathTest, SizesOutsideTheContract) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void* handle = nullptr;
    EXPECT_EXIT(AllocateBuf(0, &handle), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(AllocateBuf(UINT32_MAX, &handle), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace zumet::vorn::network::protocol
