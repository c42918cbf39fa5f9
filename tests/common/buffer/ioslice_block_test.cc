// Blocks, allocators and the per-thread block cache.
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/buffer/buffer_test_support.h"
#include "common/buffer/ioslice.h"

namespace zumet::vorn::common {
namespace {

using testing::BlockBaselineTest;
using Block = IOSlice::Block;

class BlockTest : public BlockBaselineTest {};

// Fills a block up to its capacity, as appends would.
void fill(Block* b) {
    b->size = b->capacity;
}

// A user-data block over a static byte, with a deleter that counts its calls.
int g_deleter_calls = 0;
void* g_deleter_arg = nullptr;
void counting_deleter(void* arg) {
    ++g_deleter_calls;
    g_deleter_arg = arg;
}

TEST_F(BlockTest, CreateBlockChecksItsSize) {
    EXPECT_ASSERTION_FAILS(ioslice::create_block(0), "_n > 0");
    EXPECT_ASSERTION_FAILS(ioslice::create_block(size_t{UINT32_MAX} + 1), "_n <= UINT32_MAX");

    // The largest accepted size passes the checks; the allocator only pretends to have memory.
    static char fake_memory[1];
    ioslice::set_block_allocator([](size_t) -> void* { return fake_memory; }, [](void*) {});
    Block* b = ioslice::create_block(4294967295);
    ioslice::reset_block_allocator();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, uint32_t{4294967295});
    EXPECT_EQ(b->left_space(), size_t{4294967295});
    EXPECT_EQ(IOSlice::block_memory(), base_memory_ + 4294967295);

    // A piece over its last byte keeps its offset in either layout of a slice.
    b->size = b->capacity;
    IOSlice s;
    s.push_back_piece(IOSlice::BlockPiece{UINT32_MAX - 1, 1, b});
    EXPECT_EQ(s.piece_count(), 1u);
    EXPECT_EQ(s.front_piece().offset, UINT32_MAX - 1);
    s.push_back_piece(IOSlice::BlockPiece{0, 1, b});
    s.push_back_piece(IOSlice::BlockPiece{UINT32_MAX - 2, 1, b});
    EXPECT_EQ(s.piece_count(), 3u);
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s.pop_front_piece(), 0);
    EXPECT_EQ(s.piece_count(), 2u);
    EXPECT_EQ(s.back_piece().offset, UINT32_MAX - 2);
    s.clear();
    b->dec_ref();
}

TEST_F(BlockTest, CreatedBlockIsEmptyAndCounted) {
    Block* b = ioslice::create_block(100);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(b->flags, Block::kFromBlockAllocator);
    EXPECT_EQ(b->ref_count(), 1u);
    EXPECT_EQ(b->size, 0u);
    EXPECT_EQ(b->capacity, 100u);
    EXPECT_EQ(b->user, nullptr);
    EXPECT_EQ(b->left_space(), 100u);
    EXPECT_EQ(IOSlice::block_count(), base_count_ + 1);
    EXPECT_EQ(IOSlice::block_memory(), base_memory_ + 100);
    b->inc_ref();
    EXPECT_EQ(ioslice::block_ref_count(b), 2u);
    b->dec_ref();
    EXPECT_EQ(IOSlice::block_count(), base_count_ + 1);
    b->dec_ref();
    EXPECT_EQ(IOSlice::block_count(), base_count_);

    EXPECT_EQ(ioslice::block_left_space(nullptr), 0u);
    EXPECT_TRUE(ioslice::block_full(nullptr));
    EXPECT_EQ(ioslice::block_ref_count(nullptr), 0u);
}

TEST_F(BlockTest, LeftSpaceAssertsSizeWithinCapacity) {
    Block* b = ioslice::create_block(10);
    b->size = 11;
    EXPECT_ASSERTION_FAILS(b->left_space(), "capacity >= size");
    b->size = 0;
    b->dec_ref();
}

TEST_F(BlockTest, UserDataBlockIsFullUncountedAndReleasedOnce) {
    g_deleter_calls = 0;
    static char bytes[16];
    {
        IOSlice s;
        s.append_user_data(bytes, sizeof(bytes), &counting_deleter, nullptr);
        Block* b = s.front_piece().block;
        EXPECT_EQ(b->flags, Block::kUserData);
        EXPECT_TRUE(ioslice::block_full(b));
        EXPECT_EQ(IOSlice::block_count(), base_count_);
        EXPECT_EQ(IOSlice::block_memory(), base_memory_);
        // Releasing into the cache only drops the reference: nothing is cached.
        b->inc_ref();
        ioslice::release_tls_block(b);
        EXPECT_EQ(ioslice::get_tls_block_num(), 0);
        EXPECT_EQ(b->ref_count(), 1u);
    }
    EXPECT_EQ(g_deleter_calls, 1);
    EXPECT_EQ(g_deleter_arg, bytes);  // no user pointer: the deleter gets the data
    EXPECT_EQ(IOSlice::block_count(), base_count_);
}

TEST_F(BlockTest, BlockWithoutDeleterFreesOnlyItsHeader) {
    static char bytes[8];
    IOSlice s;
    s.append_user_data(bytes, sizeof(bytes), nullptr, nullptr);
    s.clear();  // under ASan: no free of the static bytes, no leak of the header
    EXPECT_TRUE(s.empty());
}

TEST_F(BlockTest, ResetBlockPieceKeepsTheReference) {
    Block* b = ioslice::create_block(64);
    IOSlice::BlockPiece p{4, 8, b};
    reset_block_piece(&p);
    EXPECT_EQ(p.offset, 0u);
    EXPECT_EQ(p.length, 0u);
    EXPECT_EQ(p.block, nullptr);
    EXPECT_EQ(b->ref_count(), 1u);
    b->dec_ref();
    EXPECT_ASSERTION_FAILS(reset_block_piece(nullptr), "p");
}

// ---- Allocators ----

int g_handle_frees = 0;
void* g_last_freed = nullptr;
void* handle_alloc(size_t n, void** handle) {
    void* memory = std::malloc(n);
    *handle = memory;  // the handle is the allocation itself, so the free hook can free it
    return memory;
}
void handle_free(void* ptr) {
    ++g_handle_frees;
    g_last_freed = ptr;
    std::free(ptr);
}

TEST_F(BlockTest, EachBlockKeepsTheFreeHookItWasMadeWith) {
    g_handle_frees = 0;
    Block* from_heap = ioslice::create_block(32);
    ioslice::set_handle_allocator(&handle_alloc, &handle_free);
    Block* from_handle = ioslice::create_block(48);
    ioslice::reset_block_allocator();

    EXPECT_EQ(from_handle->flags, Block::kFromHandleAllocator);
    EXPECT_EQ(from_handle->user, from_handle->data);
    EXPECT_EQ(IOSlice::block_memory(), base_memory_ + 80);

    from_heap->dec_ref();  // freed by the heap's free, not by the handle allocator's hook
    EXPECT_EQ(g_handle_frees, 0);
    void* handle = from_handle->user;
    from_handle->dec_ref();
    EXPECT_EQ(g_handle_frees, 1);
    EXPECT_EQ(g_last_freed, handle);
}

TEST_F(BlockTest, NoMemoryIsAFailedAssertion) {
    EXPECT_ASSERTION_FAILS(
        {
            ioslice::set_block_allocator(nullptr, nullptr);
            ioslice::create_block(16);
        },
        "allocate memory failed!");
}

// ---- The per-thread cache ----

// Puts a new non-full block of `capacity` into the cache, or a full one when `full`.
Block* cache_block(size_t capacity, bool full = false) {
    Block* b = ioslice::create_block(capacity);
    ioslice::release_tls_block(b);  // pushed while not full
    if (full) {
        fill(b);
    }
    return b;
}

std::vector<Block*> chain() {
    std::vector<Block*> blocks;
    for (Block* b = ioslice::get_tls_block_head(); b != nullptr; b = b->next) {
        blocks.push_back(b);
    }
    return blocks;
}

TEST_F(BlockTest, ShareTlsBlockKeepsItCachedAndReplacesFullBlocks) {
    Block* shared = ioslice::share_tls_block();
    EXPECT_EQ(shared->capacity, ioslice::kDefaultBlockSize);
    EXPECT_EQ(ioslice::share_tls_block(), shared);
    EXPECT_EQ(ioslice::get_tls_block_num(), 1);
    EXPECT_EQ(shared->ref_count(), 1u);  // the cache's own

    // A chain of full blocks only: all are dropped, one new block is cached.
    fill(shared);
    cache_block(100, true);
    ASSERT_EQ(ioslice::get_tls_block_num(), 2);
    const uint64_t count_before = IOSlice::block_count();
    Block* fresh = ioslice::share_tls_block();
    EXPECT_EQ(ioslice::get_tls_block_num(), 1);
    EXPECT_EQ(chain(), std::vector<Block*>{fresh});
    EXPECT_EQ(fresh->size, 0u);
    EXPECT_EQ(IOSlice::block_count(), count_before - 1);
}

TEST_F(BlockTest, AcquireTlsBlockHandsOverTheCachesReference) {
    Block* full = cache_block(64, true);
    Block* roomy = cache_block(64);
    // The head (roomy) is taken; the full block behind it stays.
    EXPECT_EQ(ioslice::acquire_tls_block(), roomy);
    EXPECT_EQ(roomy->next, nullptr);
    EXPECT_EQ(chain(), std::vector<Block*>{full});
    roomy->dec_ref();
    // A full head is dropped; an empty chain gives a new uncounted 32 KiB block.
    Block* made = ioslice::acquire_tls_block();
    EXPECT_EQ(made->capacity, ioslice::kDefaultBlockSize);
    EXPECT_EQ(ioslice::get_tls_block_num(), 0);
    EXPECT_EQ(ioslice::get_tls_block_head(), nullptr);
    made->dec_ref();
}

TEST_F(BlockTest, AcquireTlsBlockOfSizeSkipsSmallAndDropsFullBlocks) {
    // Chain, head first: too small but not full, full, with room.
    Block* with_room = cache_block(1000);
    Block* full = cache_block(1000, true);
    Block* too_small = cache_block(200);
    ASSERT_EQ(chain(), (std::vector<Block*>{too_small, full, with_room}));

    EXPECT_EQ(ioslice::acquire_tls_block(500), with_room);
    EXPECT_EQ(chain(), std::vector<Block*>{too_small});
    EXPECT_EQ(ioslice::get_tls_block_num(), 1);
    with_room->dec_ref();

    // Nothing has room for 40000 bytes: a block of exactly that size, chain unchanged.
    Block* big = ioslice::acquire_tls_block(40000);
    EXPECT_EQ(big->capacity, 40000u);
    EXPECT_EQ(chain(), std::vector<Block*>{too_small});
    big->dec_ref();
    Block* small = ioslice::acquire_tls_block(300);
    EXPECT_EQ(small->capacity, ioslice::kDefaultBlockSize);
    small->dec_ref();

    // n = 0 takes the head even when it is full.
    fill(too_small);
    EXPECT_EQ(ioslice::acquire_tls_block(0), too_small);
    too_small->dec_ref();
}

TEST_F(BlockTest, ReleaseTlsBlockCachesAtMostEight) {
    for (int i = 0; i < ioslice::kMaxCachedBlocks; ++i) {
        cache_block(128);
    }
    const std::vector<Block*> before = chain();
    const uint64_t hits = IOSlice::block_count_hit_tls_threshold();
    const uint64_t count = IOSlice::block_count();
    ioslice::release_tls_block(ioslice::create_block(128));
    EXPECT_EQ(chain(), before);
    EXPECT_EQ(IOSlice::block_count_hit_tls_threshold(), hits + 1);
    EXPECT_EQ(IOSlice::block_count(), count);  // the extra block is gone again
    ioslice::release_tls_block(nullptr);
    EXPECT_EQ(chain(), before);
}

TEST_F(BlockTest, ReleasingACachedBlockDropsTheCallersReference) {
    Block* b = cache_block(256);
    b->inc_ref();  // the caller's reference, beside the cache's
    ioslice::release_tls_block(b);
    EXPECT_EQ(chain(), std::vector<Block*>{b});
    EXPECT_EQ(b->ref_count(), 1u);  // only the cache's reference is left
}

TEST_F(BlockTest, ReleasingAFullBlockDropsIt) {
    Block* b = ioslice::create_block(8);
    fill(b);
    b->inc_ref();
    ioslice::release_tls_block(b);
    EXPECT_EQ(b->ref_count(), 1u);
    EXPECT_EQ(ioslice::get_tls_block_num(), 0);
    b->dec_ref();
}

TEST_F(BlockTest, RemoveTlsBlockChainDropsEachCachedBlockOnce) {
    ioslice::remove_tls_block_chain();  // empty: nothing
    Block* kept = cache_block(64);
    cache_block(64);
    kept->inc_ref();
    ioslice::remove_tls_block_chain();
    EXPECT_EQ(ioslice::get_tls_block_num(), 0);
    EXPECT_EQ(ioslice::get_tls_block_head(), nullptr);
    EXPECT_EQ(kept->ref_count(), 1u);
    EXPECT_EQ(kept->next, nullptr);
    kept->dec_ref();
}

TEST_F(BlockTest, ThreadExitDrainsTheThreadsCache) {
    uint64_t count_in_thread = 0;
    std::thread([&count_in_thread] {
        IOSlice s;
        s.append("bytes in a cached block");
        Block* extra = ioslice::create_block(512);
        ioslice::release_tls_block(extra);
        count_in_thread = IOSlice::block_count();
    }).join();
    EXPECT_EQ(count_in_thread, base_count_ + 2);
    EXPECT_EQ(IOSlice::block_count(), base_count_);
    EXPECT_EQ(IOSlice::block_memory(), base_memory_);

    // A thread that never cached a block ends without touching anything.
    std::thread([] { EXPECT_EQ(ioslice::get_tls_block_num(), 0); }).join();
    EXPECT_EQ(IOSlice::block_count(), base_count_);
}

TEST_F(BlockTest, BlockReleasedOnAnotherThreadJoinsThatThreadsCache) {
    Block* b = ioslice::create_block(1024);
    int num_in_thread = -1;
    std::thread([b, &num_in_thread] {
        ioslice::release_tls_block(b);
        num_in_thread = ioslice::get_tls_block_num();
    }).join();
    EXPECT_EQ(num_in_thread, 1);
    EXPECT_EQ(IOSlice::block_count(), base_count_);  // freed by that thread's exit hook
}

// inc_ref_owned skips the locked update only for a block whose one reference is the caller's:
// while another thread still drops references of its own, every count change must survive.
TEST_F(BlockTest, IncRefOwnedLosesNoReleaseOfAnotherThread) {
    Block* b = ioslice::create_block(64);
    b->inc_ref_owned(2);  // the only owner: 3
    EXPECT_EQ(b->ref_count(), 3u);
    b->dec_ref(2);
    constexpr uint32_t kOthers = 100000;
    b->inc_ref(kOthers);  // handed to the other thread
    std::thread other([b] {
        for (uint32_t i = 0; i < kOthers; ++i) {
            b->dec_ref();
        }
    });
    for (int i = 0; i < 200000; ++i) {
        b->inc_ref_owned(3);
        b->dec_ref(3);
    }
    other.join();
    EXPECT_EQ(b->ref_count(), 1u);
    b->dec_ref();
}

}  // namespace
}  // namespace zumet::vorn::common
