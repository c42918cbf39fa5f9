// IOBuf: the byte chain of the RPC runtime.
//
// An IOBuf is a sequence of references (offset, length) into reference-counted blocks. Copying
// an IOBuf, appending one IOBuf to another and cutting ranges share the blocks: no byte moves,
// only references are taken. Bytes are copied in only by `append(data, n)` (and `push_back`),
// which fills the calling thread's current 8 KiB block, so that many small appends of many
// buffers share one block; appends of 64 KiB and more get one block of their own size. Memory
// owned elsewhere joins a chain without a copy through `append_user_data`, whose deleter runs
// exactly once, when the last reference to that memory goes.
//
// Threads: an IOBuf object is not thread-safe (like std::string); distinct IOBufs that share
// blocks may be used and destroyed on different threads at once. A block is freed by whichever
// thread drops its last reference.
//
// Sizes: a single block is at most UINT32_MAX bytes; a chain's length is a size_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace zumet::vorn::rpc {

namespace iobuf_internal {
struct Block;
}

class IOBuf {
  public:
    // Frees user data handed to `append_user_data`; called once, with the data pointer.
    using Deleter = void (*)(void*);

    static constexpr size_t npos = static_cast<size_t>(-1);
    // Total size of a default block (header included).
    static constexpr size_t kDefaultBlockSize = 8192;
    // Copying appends of at least this many bytes get a block of their own size.
    static constexpr size_t kLargeAppendThreshold = 65536;

    // One reference into a block: bytes [offset, offset + length) of the block's data.
    struct BlockRef {
        uint32_t offset;
        uint32_t length;
        iobuf_internal::Block* block;
    };

    IOBuf() noexcept = default;
    IOBuf(const IOBuf& other);
    IOBuf(IOBuf&& other) noexcept;
    IOBuf& operator=(const IOBuf& other);
    IOBuf& operator=(IOBuf&& other) noexcept;
    ~IOBuf();

    size_t length() const { return nbytes_; }
    size_t size() const { return nbytes_; }
    bool empty() const { return nbytes_ == 0; }

    // Drops every reference; the buffer becomes empty.
    void clear();
    void swap(IOBuf& other) noexcept;

    // Copies `count` bytes in. 0 on success, -1 when memory ran out (the buffer then holds
    // whatever part was appended).
    int append(const void* data, size_t count);
    int append(std::string_view s) { return append(s.data(), s.size()); }
    int push_back(char c) { return append(&c, 1); }
    // Shares the other buffer's blocks; no byte is copied.
    void append(const IOBuf& other);
    void append(IOBuf&& other);

    // Appends `size` bytes at `data` without copying: the chain takes ownership and calls
    // `deleter(data)` once when the last reference goes (a null deleter leaves the memory to
    // the caller, who must keep it valid that long). The meta word travels with the block
    // (`get_first_data_meta`). -1 (and nothing taken) when size exceeds UINT32_MAX, data is null
    // with a non-zero size, or no memory for the block header; 0 otherwise. A size of 0 appends
    // nothing and runs the deleter at once.
    int append_user_data(void* data, size_t size, Deleter deleter);
    int append_user_data_with_meta(void* data, size_t size, Deleter deleter, uint64_t meta);
    // The same, with the deleter called with `deleter_arg` instead of the data pointer: for
    // bytes that lie inside something else the deleter must find (a block of another chain).
    int append_user_data(void* data, size_t size, Deleter deleter, void* deleter_arg,
                         uint64_t meta = 0);
    // The meta word of the first block when it holds user data, else 0.
    uint64_t get_first_data_meta() const;

    // Appends bytes [pos, pos + n) (cut at the end) to *out by reference; returns the count.
    size_t append_to(IOBuf* out, size_t n = npos, size_t pos = 0) const;
    // Moves the first n bytes (cut at the end) to the end of *out (by reference; out != this),
    // into `out` (a copy), or onto the end of a string; returns the count moved.
    size_t cutn(IOBuf* out, size_t n);
    size_t cutn(void* out, size_t n);
    size_t cutn(std::string* out, size_t n);
    // Drops the first / last n bytes (cut at the length); returns the count dropped.
    size_t pop_front(size_t n);
    size_t pop_back(size_t n);

    // Copies bytes [pos, pos + n) (cut at the end) into `out` / over *out; returns the count.
    size_t copy_to(void* out, size_t n = npos, size_t pos = 0) const;
    size_t copy_to(std::string* out, size_t n = npos, size_t pos = 0) const;
    std::string to_string() const;
    bool equals(std::string_view s) const;

    // Address of the first byte, null when empty.
    const void* fetch1() const;
    // The first n bytes as one contiguous run: a pointer into the chain when they lie in one
    // block, else copied into `aux` (n bytes). Null when the buffer holds fewer than n bytes.
    const void* fetch(void* aux, size_t n) const;

    // The chain's runs of bytes, in order.
    size_t backing_block_num() const { return nrefs_; }
    std::string_view backing_block(size_t i) const;
    // A counted reference to the block under run i (i < backing_block_num()): it keeps the bytes
    // of backing_block(i) alive after this buffer changes or goes, until it is handed once to
    // release_block_ref, on any thread. Null when i is out of range. No allocation.
    void* acquire_block_ref(size_t i) const;
    // Drops a reference from acquire_block_ref (a Deleter); null does nothing.
    static void release_block_ref(void* ref);

    // Low-level access for the runtime's socket code (reads straight into blocks).
    // Appends a reference to [offset, offset + length) of `block`, taking one reference on it;
    // merged with the last reference when contiguous with it.
    void append_ref(iobuf_internal::Block* block, uint32_t offset, uint32_t length);

  private:
    // cutn into an IOBuf and pop_front: removes the first min(n, length) bytes and returns that
    // count. Whole references move to *out with the reference they hold, a split one is shared
    // with it; without an `out` (null) the removed references are released.
    inline size_t cut_front(size_t n, IOBuf* out);
    // append_to and copy_to: calls visit(ref, skip, take) for each reference that holds bytes
    // of [pos, pos + n) (cut at the end), in order, with the `take` bytes starting `skip` bytes
    // into it; returns the range's length, 0 when pos is at or past the end.
    template <typename Visit>
    inline size_t visit_range(size_t n, size_t pos, Visit&& visit) const;
    void push_ref(const BlockRef& ref);  // takes over the reference the caller holds
    void reserve_back(size_t extra);
    void release_all();

    // refs_[begin_, begin_ + nrefs_) are in use; inline_ holds the first two refs of a small
    // chain so that short buffers need no heap array.
    BlockRef* refs_ = inline_;
    uint32_t begin_ = 0;
    uint32_t nrefs_ = 0;
    uint32_t cap_ = kInlineRefs;
    size_t nbytes_ = 0;
    static constexpr uint32_t kInlineRefs = 2;
    BlockRef inline_[kInlineRefs];
};

inline void swap(IOBuf& a, IOBuf& b) noexcept {
    a.swap(b);
}
bool operator==(const IOBuf& a, const IOBuf& b);
std::ostream& operator<<(std::ostream& os, const IOBuf& buf);

}  // namespace zumet::vorn::rpc
