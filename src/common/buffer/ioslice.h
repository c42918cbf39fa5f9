// IOSlice: the zero-copy byte chain of the network and storage paths.
//
// A slice is an ordered sequence of pieces; each piece is a run of bytes inside a
// reference-counted IOSlice::Block and owns one reference to it. Copying a slice, appending a
// slice, taking a range of a slice (append_to) and cutting its front (cutn into a slice) share the
// blocks and copy only piece descriptors. Only the operations that take raw memory, characters or
// strings, resize and copy_to into a slice copy bytes, into the calling thread's shared block.
//
// Layout: the slice value is two BlockPieces (32 bytes). Up to two pieces live inline (small
// view); from three pieces on the same storage holds a heap ring of pieces (big view) whose
// capacity is a power of two, at least 32, doubling when full. The big view keeps its ring pointer
// where slot 0 keeps its block pointer, with the lowest bit set: block headers are at least
// 8-byte aligned, so that bit is clear in every small view. Piece offsets and lengths may thus use
// all 32 bits (blocks hold up to UINT32_MAX bytes).
//
// Threads: a slice is used by one thread at a time and takes no lock. Blocks are shared between
// slices and threads; their reference counts change atomically and the last owner frees a block
// on whatever thread it runs. Copying appends write only into the calling thread's cached block,
// behind every byte handed out so far, so bytes that other slices hold never change.
//
// Results: operations that can fail for lack of memory return int 0 or -1 (bytes appended before
// the failure stay); operations that move bytes return the number of bytes copied, moved or
// dropped; lookups past the last piece return null. Bad arguments are failed assertions.
//
// The block layer (allocators, the per-thread block cache, block statistics) is declared below the
// class in namespace ioslice; the write area is in ioslice_area.h and the protocol-buffer stream
// adapters are in ioslice_stream.h.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zumet::vorn::common {

// A non-owning view of contiguous bytes.
struct IOPiece {
    const char* data = nullptr;
    uint64_t size = 0;

    IOPiece() = default;
    IOPiece(const void* bytes, uint64_t length)
        : data(static_cast<const char*>(bytes)), size(length) {}
    IOPiece(std::string_view bytes) : data(bytes.data()), size(bytes.size()) {}
};

class IOSlice {
  public:
    // A reference-counted buffer. The header is a heap object of its own; `data` comes from the
    // block allocator, the handle allocator or the caller (user data) and is freed through
    // `deleter`. Only the free tail [size, capacity) is ever handed out for writing, by the thread
    // whose cache holds the block or by the one IOSliceArea that owns it.
    struct Block {
        // Values of `flags`. Only kUserData changes behaviour: such a block is not counted in
        // the block statistics (and is full from birth, so it is never cached or written).
        static constexpr uint32_t kFromBlockAllocator = 0;
        static constexpr uint32_t kFromHandleAllocator = 1;
        static constexpr uint32_t kUserData = 2;

        Block* next;                 // link of a thread's cache chain; null outside a chain
        uint32_t flags;              // one of the values above
        std::atomic<uint32_t> nref;  // owners: pieces, areas and the cache chain; 1 at birth
        uint32_t size;               // bytes written, from the start of `data`
        uint32_t capacity;           // bytes of `data`; at most UINT32_MAX
        char* data;                  // the memory
        void (*deleter)(void* ptr);  // called once with `user`, else `data`; may be null
        void* user;                  // allocator handle or the caller's pointer; may be null

        uint32_t ref_count() const { return nref.load(std::memory_order_acquire); }
        // Takes n more references at once (for n pieces handed over with move_back_piece).
        void inc_ref(uint32_t n = 1) { nref.fetch_add(n, std::memory_order_relaxed); }
        // inc_ref for a caller that holds a reference only its own thread uses (a piece of a
        // slice it owns): when that is the only reference, no other thread can reach the count,
        // which then changes without a locked update (on x86 a locked update also waits for every
        // earlier store of the thread).
        void inc_ref_owned(uint32_t n) {
            if (nref.load(std::memory_order_relaxed) == 1) {
                nref.store(1 + n, std::memory_order_relaxed);
            } else {
                nref.fetch_add(n, std::memory_order_relaxed);
            }
        }
        // Gives up n references the caller holds, with one atomic update; the last one frees the
        // data through `deleter` and deletes the header. An exception thrown by the deleter ends
        // the process.
        void dec_ref(uint32_t n = 1) noexcept {
            if (nref.fetch_sub(n, std::memory_order_acq_rel) == n) {
                destroy();
            }
        }
        // capacity - size.
        size_t left_space() const;

      private:
        void destroy() noexcept;
    };

    // One run of bytes inside one block; a stored piece owns one reference to its block.
    struct BlockPiece {
        uint32_t offset;  // start of the run inside block->data
        uint32_t length;  // bytes of the run
        Block* block;     // null in an empty slot
    };

    // Process-wide block statistics (atomic counters, read without a lock).
    static uint64_t block_count();                    // live blocks made by ioslice::create_block
    static uint64_t block_memory();                   // sum of their capacities, in bytes
    static uint64_t new_bigview_count();              // piece rings ever allocated
    static uint64_t block_count_hit_tls_threshold();  // releases that found the cache full

    IOSlice() noexcept { reset(); }
    IOSlice(const IOSlice& other);
    IOSlice(IOSlice&& other) noexcept : storage_(other.storage_) { other.reset(); }
    ~IOSlice() { clear(); }

    IOSlice& operator=(const IOSlice& other);
    IOSlice& operator=(IOSlice&& other) noexcept;
    // clear(), then the matching append (its result is not reported).
    IOSlice& operator=(const IOPiece& bytes);
    IOSlice& operator=(const std::string& bytes);
    IOSlice& operator=(const char* str);

    void swap(IOSlice& other) noexcept;
    // Releases every piece and the ring; leaves an empty small view. Consecutive pieces of one
    // block give up their references with one atomic update.
    void clear();
    // clear() on each of n distinct slices, walking them side by side (piece i of every slice,
    // then piece i + 1): slices cut from one buffer, such as the data shards of one append, hold
    // the same blocks at the same positions, and each run of pieces of one block met in that
    // order gives up its references with one atomic update.
    static void clear_together(IOSlice* const* slices, size_t n);
    // Forgets every piece without releasing anything, for callers that moved the pieces out.
    void reset() noexcept {
        storage_.small[0] = BlockPiece{0, 0, nullptr};
        storage_.small[1] = BlockPiece{0, 0, nullptr};
    }

    // ---- Queries ----
    size_t size() const {
        return is_big() ? storage_.big.nbytes
                        : size_t{storage_.small[0].length} + storage_.small[1].length;
    }
    // True without pieces, or when a big view holds 0 bytes. A small view whose only piece has
    // length 0 is not empty.
    bool empty() const {
        return is_big() ? storage_.big.nbytes == 0 : storage_.small[0].block == nullptr;
    }
    size_t piece_count() const {
        if (is_big()) {
            return storage_.big.count;
        }
        return storage_.small[0].block == nullptr ? 0
                                                  : (storage_.small[1].block == nullptr ? 1 : 2);
    }
    size_t backing_block_num() const { return piece_count(); }
    // Piece i; no bounds check.
    BlockPiece& piece_at(size_t i) {
        return is_big() ? ring()[(storage_.big.start + i) & storage_.big.cap_mask]
                        : storage_.small[i];
    }
    const BlockPiece& piece_at(size_t i) const { return const_cast<IOSlice*>(this)->piece_at(i); }
    // Piece i, or null past the last piece.
    const BlockPiece* piece_ptr(size_t i) const {
        return i < piece_count() ? &piece_at(i) : nullptr;
    }
    // Piece 0 (in a small view slot 0, used or not); no check.
    BlockPiece& front_piece() { return piece_at(0); }
    const BlockPiece& front_piece() const { return piece_at(0); }
    // The last piece (in a small view slot 1 when used, else slot 0); no check.
    BlockPiece& back_piece() {
        if (is_big()) {
            return piece_at(storage_.big.count - 1);
        }
        return storage_.small[1].block != nullptr ? storage_.small[1] : storage_.small[0];
    }
    // The bytes of piece i; (null, 0) past the last piece.
    IOPiece backing_block(size_t i) const;
    // The first byte; null when the slice holds no byte.
    const char* fetch1() const;
    // True when the pieces of non-zero length lie back to back in memory.
    bool contiguous() const;
    bool equals(const IOSlice& other) const;
    bool equals(const IOPiece& bytes) const;

    // ---- Reading without consuming: at most n bytes starting at byte position pos ----
    // Copies min(n, size - pos) bytes to dst; 0 when pos >= size.
    size_t copy_to(void* dst, size_t n = SIZE_MAX, size_t pos = 0) const;
    // Replaces *s with min(n, size - pos) bytes; 0 and *s untouched when pos >= size.
    size_t copy_to(std::string* s, size_t n = SIZE_MAX, size_t pos = 0) const;
    // Adds the range behind *s's content; 0 when pos >= size.
    size_t append_to(std::string* s, size_t n = SIZE_MAX, size_t pos = 0) const;
    // Appends copies of the range to *dst (into the calling thread's shared blocks). Returns the
    // bytes copied; fewer than the range only when no block could be had.
    size_t copy_to(IOSlice* dst, size_t n = SIZE_MAX, size_t pos = 0) const;
    // Appends the range to *dst by sharing blocks; no byte is copied.
    size_t append_to(IOSlice* dst, size_t n = SIZE_MAX, size_t pos = 0) const;
    // The first n bytes: a pointer into piece 0 when it holds them (d untouched), else d filled
    // with them. Null when n > size() or the slice is empty.
    const void* fetch(void* d, size_t n) const;
    std::string to_string() const;

    // ---- Appending ----
    // Copying appends write into the calling thread's shared block; 0, or -1 when no block can
    // be had (or the data pointer is null).
    int push_back(char ch);
    int append(const void* data, size_t n);
    int append(const IOPiece& bytes) { return append(bytes.data, bytes.size); }
    int append(const std::string& bytes) { return append(bytes.data(), bytes.size()); }
    int append(const char* str);
    int appendv(const iovec* vec, size_t n);
    // Shares every piece of other (no byte copied).
    void append(const IOSlice& other);
    // Takes other's pieces with their references; other is left empty.
    void append(IOSlice&& other);
    // Wraps caller memory without copying: one piece (0, n) over a new user-data block that
    // owns `user` (or `data`) and hands it to `deleter` when the last reference goes. n above
    // UINT32_MAX - 100 is a failed assertion. data may be null with n 0 (the piece then only keeps
    // `user` alive). Returns 0.
    int append_user_data(void* data, size_t size, void (*deleter)(void*), void* user);
    // Shrinks by pop_back or grows by copies of fill.
    int resize(size_t n, char fill);
    int resize(size_t n) { return resize(n, '\0'); }

    // ---- Removing ----
    // Drop min(n, size) bytes at the front / back and return that count.
    size_t pop_front(size_t n);
    size_t pop_back(size_t n);
    // Move the first min(n, size) bytes to the end of *out (whole pieces move with their
    // reference; a split piece is shared), to dst, or behind *s's content. Return the count.
    size_t cutn(IOSlice* out, size_t n);
    size_t cutn(void* dst, size_t n);
    size_t cutn(std::string* s, size_t n);
    // Takes the first byte into *out; 0 (and *out untouched) when there is none.
    size_t cut1(void* out);

    // ---- Piece level ----
    // Appends p, taking a reference unless p merges with the last piece (same block, starting
    // where the last piece ends).
    void push_back_piece(const BlockPiece& p);
    // Appends p whose reference the caller hands over; when p merges that reference is released.
    // Inline for the common case of a ring with room and a piece that does not merge (an EC
    // append hands its data shards one piece per unit).
    void move_back_piece(const BlockPiece& p) {
        if (is_big()) {
            BigView& b = storage_.big;
            BlockPiece* pieces = ring();
            const BlockPiece& last = pieces[(b.start + b.count - 1) & b.cap_mask];
            if (b.count <= b.cap_mask &&
                (last.block != p.block || last.offset + last.length != p.offset)) {
                pieces[(b.start + b.count) & b.cap_mask] = p;
                ++b.count;
                b.nbytes += p.length;
                return;
            }
        }
        add_back_piece<false>(p);
    }
    // move_back_piece of pieces[0..n) in order, growing the ring at most once: to the smallest
    // power of two, at least 32, that holds every piece.
    void move_back_pieces(const BlockPiece* pieces, size_t n);
    // Remove piece 0 / the last piece and release its reference; -1 without pieces.
    int pop_front_piece();
    int pop_back_piece();
    // Removes piece 0 without releasing: the caller took its reference. -1 without pieces.
    int moveout_front_piece();

  private:
    // Ring layout of three or more pieces, over the same 32 bytes as the two slots. Where each
    // field lies is measured, not arbitrary: with start and count side by side in the first word,
    // appending 4 KiB ranges of a slice (append_to) ran about 12% slower.
    struct BigView {
        uint32_t unused;        // over slot 0's offset
        uint32_t start;         // ring index of piece 0, over slot 0's length
        uintptr_t tagged_ring;  // the owned ring | kBigViewTag, over slot 0's block
        uint32_t count;         // pieces, always above 2, over slot 1's offset
        uint32_t cap_mask;      // ring capacity - 1, over slot 1's length
        uint64_t nbytes;        // bytes of all pieces, over slot 1's block
    };
    union Storage {
        BlockPiece small[2];
        BigView big;
    };
    static_assert(sizeof(BlockPiece) == 16 && sizeof(BigView) == 32);
    static_assert(offsetof(BigView, tagged_ring) == offsetof(BlockPiece, block));
    static constexpr uintptr_t kBigViewTag = 1;
    static_assert(alignof(Block) > kBigViewTag, "a block pointer never has the tag bit set");

    static constexpr uint32_t kInitialRingCapacity = 32;

    bool is_big() const { return (storage_.big.tagged_ring & kBigViewTag) != 0; }
    // Big view only. Subtracting the tag (rather than masking it) lets the compiler fold it into
    // the displacement of each ring access: no instruction on the hot path.
    BlockPiece* ring() const {
        return reinterpret_cast<BlockPiece*>(storage_.big.tagged_ring - kBigViewTag);
    }
    // Turns the storage into a big view over `ring` (owned from now on).
    void set_big(BlockPiece* ring, uint32_t start, uint32_t count, uint32_t cap_mask,
                 uint64_t nbytes) {
        const uintptr_t tagged_ring = reinterpret_cast<uintptr_t>(ring) | kBigViewTag;
        storage_.big = BigView{0, start, tagged_ring, count, cap_mask, nbytes};
    }
    // push_back_piece (kTakeRef) and move_back_piece. p is taken by value: it may name a piece
    // of this very slice, whose storage the append moves.
    template <bool kTakeRef>
    void add_back_piece(BlockPiece p);
    // pop_front_piece (kRelease) and moveout_front_piece.
    template <bool kRelease>
    int remove_front_piece();
    // Shorten piece 0 at its front / the last piece at its end by k bytes (k below its length).
    void trim_front_piece(uint32_t k);
    void trim_back_piece(uint32_t k);
    // pop_front (kFront) and pop_back: drop min(n, size) bytes at that end, whole pieces with
    // their references, and return that count.
    template <bool kFront>
    inline size_t drop_bytes(size_t n);
    // Calls visit(piece) for each piece, cut to the range, that covers the bytes
    // [pos, pos + min(n, size - pos)), in order; visit returns false to stop early. Returns the
    // bytes of the range visited successfully.
    template <typename Visit>
    size_t visit_range(size_t n, size_t pos, Visit&& visit) const;
    // Appends n bytes written in place by fill(dst, k) into the thread's shared blocks.
    template <typename Fill>
    int append_filled(size_t n, Fill&& fill);
    // Shares other's pieces into this slice, which holds no piece (its storage is overwritten).
    void copy_construct_from(const IOSlice& other);
    static BlockPiece* new_ring(uint32_t capacity);

    Storage storage_;
};

// Sets the piece to (0, 0, null) without releasing its reference: the caller released or moved it.
void reset_block_piece(IOSlice::BlockPiece* p);

// ---- The block layer ----
namespace ioslice {

// Capacity of the blocks the per-thread cache makes.
inline constexpr size_t kDefaultBlockSize = 0x8000;
// Blocks a thread's cache holds at most.
inline constexpr int kMaxCachedBlocks = 8;

size_t block_left_space(const IOSlice::Block* b);   // 0 for null
bool block_full(const IOSlice::Block* b);           // true for null
uint32_t block_ref_count(const IOSlice::Block* b);  // 0 for null

// A new block of capacity n (0 < n <= UINT32_MAX, else a failed assertion) with one reference and
// size 0, from the installed allocator. No memory is a failed assertion.
IOSlice::Block* create_block(size_t _n);

// Allocators: install during process start-up, before any thread makes blocks; the hooks are
// plain globals read without a lock. Each block keeps the free hook it was made with.
//   alloc(n) returns at least n bytes or null; free(data) later receives that pointer.
void set_block_allocator(void* (*alloc)(size_t n), void (*free)(void* data));
//   alloc(n, &handle) returns the memory or null and may store a handle (it starts null); free
//   later receives the handle when one was stored, else the data pointer.
void set_handle_allocator(void* (*alloc)(size_t n, void** handle), void (*free)(void* ptr));
// Back to the process heap's malloc and free.
void reset_block_allocator();

// The per-thread block cache: a chain of at most 8 blocks, each carrying one reference owned by
// the cache. Every function acts on the calling thread's chain only; the chain is drained when
// the thread ends (Boost.Thread at-exit hook, registered on first use).
//
// The block copying appends write into; it stays cached, the caller takes references for the
// pieces it makes. Null when no block can be had.
IOSlice::Block* share_tls_block();
// A non-full block taken out of the cache (or a new 32 KiB one), with one reference for the caller.
IOSlice::Block* acquire_tls_block();
// A block with at least n free bytes taken out of the cache, or a new one of max(n, 32 KiB) bytes,
// with one reference for the caller.
IOSlice::Block* acquire_tls_block(size_t n);
// Hands the caller's reference to the cache, or drops it (null: nothing; full block, cache full,
// or block already cached: the reference is released).
void release_tls_block(IOSlice::Block* b);
// Empties the calling thread's cache.
void remove_tls_block_chain();
IOSlice::Block* get_tls_block_head();
int get_tls_block_num();

}  // namespace ioslice
}  // namespace zumet::vorn::common
