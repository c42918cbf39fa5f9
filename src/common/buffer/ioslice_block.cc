// IOSlice blocks: creation and release, the pluggable allocators, the per-thread block cache and
// the process-wide block statistics.
#include <cstdint>
#include <cstdlib>

#include <boost/thread/thread.hpp>

#include "common/buffer/ioslice.h"
#include "vorn_log.h"

namespace zumet::vorn::common {

namespace {

// Allocator hooks of every block made from now on. Written during start-up only, before other
// threads make blocks; read without a lock.
struct BlockAllocator {
    void* (*alloc)(size_t n);
    // Receives the handle when handle_alloc gave a non-null one, else the data address (see
    // destroy).
    void (*free)(void* ptr);
    void* (*handle_alloc)(size_t n, void** handle);
};
void* heap_alloc(size_t n) {
    return std::malloc(n);
}
void heap_free(void* ptr) {
    std::free(ptr);
}
BlockAllocator g_block_allocator = {&heap_alloc, &heap_free, nullptr};

// Statistics, changed by sequentially consistent read-modify-write, read without a lock.
std::atomic<uint64_t> g_block_count{0};
// Sum of the capacities given to create_block and not yet destroyed; the Block structs themselves
// are not counted.
std::atomic<uint64_t> g_block_memory{0};
std::atomic<uint64_t> g_block_count_hit_tls_threshold{0};

// The calling thread's block cache. Owned and touched by its thread only; each chained block
// carries one reference that belongs to the chain.
struct TlsBlockChain {
    IOSlice::Block* head;
    int32_t num_blocks;
    // Stays true once set, also after the chain is emptied, so a thread registers the hook at most
    // once.
    bool exit_registered;
};
thread_local TlsBlockChain g_tls_block = {nullptr, 0, false};

void register_tls_exit_hook() {
    if (!g_tls_block.exit_registered) {
        g_tls_block.exit_registered = true;
        boost::this_thread::at_thread_exit(&ioslice::remove_tls_block_chain);
    }
}

// Drops the chain's reference on a block that has been unlinked.
void drop_unlinked(IOSlice::Block* b) {
    // The caller has already read b->next and taken b off the chain; after dec_ref the block may
    // be gone.
    --g_tls_block.num_blocks;
    b->next = nullptr;
    b->dec_ref();
}

}  // namespace

// Each counter is loaded on its own, so a count and a memory figure read in turn may belong to
// different moments.
uint64_t IOSlice::block_count() {
    return g_block_count.load();
}
uint64_t IOSlice::block_memory() {
    return g_block_memory.load();
}
uint64_t IOSlice::block_count_hit_tls_threshold() {
    return g_block_count_hit_tls_threshold.load();
}

size_t IOSlice::Block::left_space() const {
    // Both are unsigned: a size above the capacity would wrap to a huge room instead of going
    // negative.
    ASSERTION(capacity >= size);
    return capacity - size;
}

void IOSlice::Block::destroy() noexcept {
    if (flags != kUserData) {
        g_block_count.fetch_sub(1);
        g_block_memory.fetch_sub(capacity);
    }
    // The memory goes first, because deleter, user and data are read from the block that delete
    // then frees.
    if (deleter != nullptr) {
        deleter(user != nullptr ? user : data);
    }
    delete this;
}

// Clears the fields without touching the block's reference count; a reference held through the
// piece must be dropped separately.
void reset_block_piece(IOSlice::BlockPiece* p) {
    ASSERTION(p);
    p->offset = 0;
    p->length = 0;
    p->block = nullptr;
}

namespace ioslice {

size_t block_left_space(const IOSlice::Block* b) {
    return b == nullptr ? 0 : b->left_space();
}

// Null counts as full, matching the 0 bytes of block_left_space, so callers that walk a chain test
// for its end themselves.
bool block_full(const IOSlice::Block* b) {
    return b == nullptr || b->size >= b->capacity;
}

uint32_t block_ref_count(const IOSlice::Block* b) {
    return b == nullptr ? 0 : b->ref_count();
}

IOSlice::Block* create_block(size_t _n) {
    ASSERTION(_n > 0);
    // Capacity is 32 bits wide; a larger n would be cut by the cast below, and destroy would
    // subtract less than was added here.
    ASSERTION(_n <= UINT32_MAX);
    void* handle = nullptr;
    void* memory = nullptr;
    const bool from_handle = g_block_allocator.handle_alloc != nullptr;
    if (from_handle) {
        memory = g_block_allocator.handle_alloc(_n, &handle);
    } else if (g_block_allocator.alloc != nullptr) {
        memory = g_block_allocator.alloc(_n);
    }
    ASSERTION(memory != nullptr && "allocate memory failed!");

    auto* b = new IOSlice::Block;
    b->next = nullptr;
    b->flags =
        from_handle ? IOSlice::Block::kFromHandleAllocator : IOSlice::Block::kFromBlockAllocator;
    // Relaxed is enough, as no other thread can see the block yet. This one reference passes to
    // the caller.
    b->nref.store(1, std::memory_order_relaxed);
    b->size = 0;
    b->capacity = static_cast<uint32_t>(_n);
    b->data = static_cast<char*>(memory);
    // Copied into the block, so memory is freed by the hook paired with its allocator even if the
    // hooks are replaced later.
    b->deleter = g_block_allocator.free;
    b->user = from_handle ? handle : nullptr;
    g_block_count.fetch_add(1);
    g_block_memory.fetch_add(_n);
    return b;
}

void set_block_allocator(void* (*alloc)(size_t n), void (*free)(void* data)) {
    // The null clears any handle allocator, which create_block would otherwise prefer over alloc.
    g_block_allocator = {alloc, free, nullptr};
}

void set_handle_allocator(void* (*alloc)(size_t n, void** handle), void (*free)(void* ptr)) {
    g_block_allocator = {nullptr, free, alloc};
}

void reset_block_allocator() {
    g_block_allocator = {&heap_alloc, &heap_free, nullptr};
}

// The block returned stays at the head of the chain and its reference remains the chain's: the
// caller borrows it and must take its own to keep it.
IOSlice::Block* share_tls_block() {
    IOSlice::Block* head = g_tls_block.head;
    if (head == nullptr) {
        register_tls_exit_hook();
    } else {
        if (!block_full(head)) {
            return head;
        }
        // Full blocks at the head are of no more use to the cache.
        do {
            IOSlice::Block* next = head->next;
            drop_unlinked(head);
            head = next;
        } while (head != nullptr && block_full(head));
        g_tls_block.head = head;
        if (head != nullptr) {
            return head;
        }
    }
    IOSlice::Block* b = create_block(kDefaultBlockSize);
    if (b != nullptr) {
        ++g_tls_block.num_blocks;
    }
    // The chain is empty here, so overwriting the head loses no block.
    g_tls_block.head = b;
    return b;
}

// Unlike share_tls_block, unlinks the block and hands the chain's reference to the caller, who
// gives it back with release_tls_block or dec_ref.
IOSlice::Block* acquire_tls_block() {
    while (IOSlice::Block* head = g_tls_block.head) {
        g_tls_block.head = head->next;
        if (block_full(head)) {
            drop_unlinked(head);
            continue;
        }
        --g_tls_block.num_blocks;
        head->next = nullptr;
        return head;
    }
    return create_block(kDefaultBlockSize);
}

// First fit, dropping full blocks on the way. With free room 10, 0 and 500 and n = 100, the first
// block stays, the second is dropped and the third is unlinked and returned.
IOSlice::Block* acquire_tls_block(size_t n) {
    IOSlice::Block* prev_block = nullptr;
    IOSlice::Block* b = g_tls_block.head;
    while (b != nullptr) {
        IOSlice::Block* next = b->next;
        const bool fits = b->left_space() >= n;
        if (fits || block_full(b)) {
            if (b == g_tls_block.head) {
                g_tls_block.head = next;
            } else {
                ASSERTION(prev_block);
                prev_block->next = next;
            }
            if (fits) {
                --g_tls_block.num_blocks;
                b->next = nullptr;
                return b;
            }
            drop_unlinked(b);
        } else {
            // Moves on past kept blocks only; after a drop it still names the last block in the
            // chain, whose next must be relinked.
            prev_block = b;
        }
        b = next;
    }
    return create_block(n > kDefaultBlockSize ? n : kDefaultBlockSize);
}

// Consumes the caller's reference on every path: it is either dropped or becomes the chain's.
void release_tls_block(IOSlice::Block* b) {
    if (b == nullptr) {
        return;
    }
    if (block_full(b)) {
        b->dec_ref();
        return;
    }
    if (g_tls_block.num_blocks >= kMaxCachedBlocks) {
        b->dec_ref();
        g_block_count_hit_tls_threshold.fetch_add(1);
        return;
    }
    // Linking a block that is already chained would make the list circular. The cap above keeps
    // this walk short.
    for (IOSlice::Block* cached = g_tls_block.head; cached != nullptr; cached = cached->next) {
        if (cached == b) {
            // The chain already holds its own reference: the caller's one must still go.
            b->dec_ref();
            return;
        }
    }
    b->next = g_tls_block.head;
    g_tls_block.head = b;
    ++g_tls_block.num_blocks;
    register_tls_exit_hook();
}

void remove_tls_block_chain() {
    IOSlice::Block* b = g_tls_block.head;
    if (b == nullptr) {
        return;
    }
    // Detached before the walk, so the cache no longer points at blocks whose references are being
    // dropped.
    g_tls_block.head = nullptr;
    int n = 0;
    while (b != nullptr) {
        IOSlice::Block* next = b->next;
        b->next = nullptr;
        b->dec_ref();
        b = next;
        ++n;
    }
    ASSERTION(n == g_tls_block.num_blocks);
    g_tls_block.num_blocks = 0;
}

// Borrowed, without a new reference; null when the cache is empty.
IOSlice::Block* get_tls_block_head() {
    return g_tls_block.head;
}

int get_tls_block_num() {
    return g_tls_block.num_blocks;
}

}  // namespace ioslice
}  // namespace zumet::vorn::common
