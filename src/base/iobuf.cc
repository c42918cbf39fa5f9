/*
 * Builds byte chains out of counted references to shared blocks, so copies, cuts and joins move
 * references rather than bytes. Copied input goes into the thread's current block or, when large,
 * into a block of its own; ReadFromFd reads into the current block and then into spares. New
 * references reach a chain through push_ref, which merges contiguous runs and keeps nbytes_ in
 * step. In the current block, `size` marks where unclaimed room starts, so a reference is taken at
 * the old `size` before it advances. Removal trims or drops references at either end, and the last
 * Block::Release frees the memory or offers it to the large-block cache.
 */
#include "base/iobuf.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

#include "base/iobuf_block.h"
#include "base/large_block_cache.h"

namespace zumet::vorn::rpc {

namespace iobuf_internal {
namespace {

std::atomic<int64_t> g_live_blocks{0};

// Header and data share one allocation, so the header is subtracted to keep the total at
// kDefaultBlockSize.
constexpr size_t kDefaultCapacity = IOBuf::kDefaultBlockSize - sizeof(Block);

// The calling thread's current block; released when the thread ends.
struct ThreadBlock {
    Block* block = nullptr;
    ~ThreadBlock() {
        if (block != nullptr) {
            block->Release();
        }
    }
};
thread_local ThreadBlock tls_block;

// Empty blocks that ReadFromFd offers after the current block's room.
constexpr int kSpareBlocks = 3;
struct SpareBlocks {
    Block* blocks[kSpareBlocks] = {};
    ~SpareBlocks() {
        for (Block* block : blocks) {
            if (block != nullptr) {
                block->Release();
            }
        }
    }
};
// Spares stay allocated between reads, so a read that fits in the current block costs no new
// blocks.
thread_local SpareBlocks tls_spares;

}  // namespace

void Block::Release() {
    // Release ordering publishes this thread's writes to the block, and acquire ordering lets the
    // last holder see everyone's before it destroys the block.
    if (nshared.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // Blocks with bytes of their own give large memory to the cache, which may keep it; a user
    // block's header is a small allocation of its own, whatever its deleter.
    const size_t own_bytes = owns_bytes() ? LargeBlockBytes(sizeof(Block) + cap) : 0;
    // This must run before the destructor, because the deleter and its argument are stored in the
    // header.
    if (deleter != nullptr) {
        deleter(deleter_arg);
    }
    this->~Block();
    // The size is recomputed from `cap` with the same rounding as in NewBlock, so it equals what
    // was allocated. That is why `cap` must not change during a block's life.
    if (own_bytes >= kMinCachedBytes) {
        KeepLargeBlockMemory(this, own_bytes);
    } else {
        std::free(this);
    }
    g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
}

Block* NewBlock(size_t capacity) {
    // The allocation may be rounded up, but `cap` records only the requested capacity; the extra
    // tail is not offered as room.
    const size_t bytes = LargeBlockBytes(sizeof(Block) + capacity);
    void* mem = bytes >= kMinCachedBytes ? TakeLargeBlockMemory(bytes) : nullptr;
    if (mem == nullptr) {
        mem = std::malloc(bytes);
    }
    if (mem == nullptr) {
        return nullptr;
    }
    Block* block = new (mem) Block;
    block->cap = static_cast<uint32_t>(capacity);
    block->data = reinterpret_cast<char*>(block + 1);
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

// Allocates only a header that points at the caller's bytes. With `size` equal to `cap`, room() is
// 0, so nothing is ever appended into user memory. The returned block carries one reference, which
// the caller passes on to a chain.
static Block* NewUserBlock(void* data, uint32_t size, IOBuf::Deleter deleter, void* deleter_arg,
                           uint64_t meta) {
    void* mem = std::malloc(sizeof(Block));
    if (mem == nullptr) {
        return nullptr;
    }
    Block* block = new (mem) Block;
    block->cap = size;
    block->size = size;
    block->data = static_cast<char*>(data);
    block->deleter = deleter;
    block->deleter_arg = deleter_arg;
    block->meta = meta;
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

Block* CurrentBlock() {
    ThreadBlock& tls = tls_block;
    if (tls.block != nullptr && tls.block->room() > 0) {
        return tls.block;
    }
    // The full block loses only the thread's reference; chains that point into it keep it alive.
    // If the allocation below fails, the slot holds null and the next call tries again.
    RetireCurrentBlock();
    tls.block = NewBlock(kDefaultCapacity);
    return tls.block;
}

void RetireCurrentBlock() {
    ThreadBlock& tls = tls_block;
    if (tls.block != nullptr) {
        tls.block->Release();
        tls.block = nullptr;
    }
}

void GiveBack(Block* block, uint32_t end, uint32_t count) {
    // The block test comes first because `size` may be read only by the thread whose current block
    // this is. With `size` and `end` at 300 and a count of 100, `size` returns to 200 and the next
    // append reuses those bytes. The caller must no longer hold references to them.
    if (tls_block.block == block && block->size == end && count <= end) {
        block->size -= count;
    }
}

ssize_t ReadFromFd(int fd, IOBuf* out, size_t* asked) {
    Block* current = CurrentBlock();
    if (current == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    SpareBlocks& spares = tls_spares;
    iovec iov[1 + kSpareBlocks];
    iov[0] = {current->data + current->size, current->room()};
    int count = 1;
    *asked = current->room();
    for (Block*& spare : spares.blocks) {
        // Empty slots are filled in order, and running out of memory here only shortens the read:
        // the current block alone is enough to go on.
        if (spare == nullptr && (spare = NewBlock(kDefaultCapacity)) == nullptr) {
            break;
        }
        iov[count++] = {spare->data, spare->cap};
        *asked += spare->cap;
    }
    const ssize_t n = readv(fd, iov, count);
    // At end of file or on an error nothing was handed out, so the chain, the current block and
    // the spares stay as they were.
    if (n <= 0) {
        return n;
    }
    size_t left = static_cast<size_t>(n);
    // The kernel fills the pieces in order. With 100 bytes of room and 300 bytes read, 100 end up
    // in the current block and 200 in the first spare, which becomes current with `size` 200.
    const uint32_t first = static_cast<uint32_t>(std::min<size_t>(left, current->room()));
    out->append_ref(current, current->size, first);
    current->size += first;
    left -= first;
    for (int i = 0; left > 0; ++i) {
        // The spare becomes the thread's current block: the thread's reference moves to it.
        Block* spare = spares.blocks[i];
        spares.blocks[i] = nullptr;
        const uint32_t take = static_cast<uint32_t>(std::min<size_t>(left, spare->cap));
        out->append_ref(spare, 0, take);
        spare->size = take;
        left -= take;
        // The chain already holds its own reference to the old current block, so dropping the
        // thread's reference cannot free bytes that were just read.
        RetireCurrentBlock();
        tls_block.block = spare;
    }
    // Keep the unused spares at the front for the next read.
    std::stable_partition(std::begin(spares.blocks), std::end(spares.blocks),
                          [](Block* block) { return block != nullptr; });
    return n;
}

int64_t LiveBlockCount() {
    return g_live_blocks.load(std::memory_order_relaxed);
}

}  // namespace iobuf_internal

using iobuf_internal::Block;

IOBuf::IOBuf(const IOBuf& other) {
    append(other);
}

IOBuf::IOBuf(IOBuf&& other) noexcept
    : begin_(other.begin_), nrefs_(other.nrefs_), cap_(other.cap_), nbytes_(other.nbytes_) {
    // Inline references live inside the other object, so they have to be copied; a heap array
    // simply changes owner.
    if (other.refs_ == other.inline_) {
        std::copy(other.inline_, other.inline_ + kInlineRefs, inline_);
    } else {
        refs_ = other.refs_;
    }
    // The references now belong to this object. The source is reset without releasing them,
    // otherwise they would be dropped twice.
    other.refs_ = other.inline_;
    other.begin_ = 0;
    other.nrefs_ = 0;
    other.cap_ = kInlineRefs;
    other.nbytes_ = 0;
}

IOBuf& IOBuf::operator=(const IOBuf& other) {
    if (this != &other) {
        // The copy is complete before this buffer changes, so a bad_alloc while copying leaves the
        // old contents in place.
        IOBuf copy(other);
        swap(copy);
    }
    return *this;
}

IOBuf& IOBuf::operator=(IOBuf&& other) noexcept {
    if (this != &other) {
        // The move constructor overwrites the members without looking at them, so the old
        // references and heap array must go first.
        release_all();
        new (this) IOBuf(std::move(other));
    }
    return *this;
}

IOBuf::~IOBuf() {
    release_all();
}

void IOBuf::release_all() {
    for (uint32_t i = 0; i < nrefs_; ++i) {
        refs_[begin_ + i].block->Release();
    }
    if (refs_ != inline_) {
        std::free(refs_);
    }
    refs_ = inline_;
    begin_ = 0;
    nrefs_ = 0;
    cap_ = kInlineRefs;
    nbytes_ = 0;
}

void IOBuf::clear() {
    release_all();
}

void IOBuf::swap(IOBuf& other) noexcept {
    if (this == &other) {
        return;
    }
    // A moved-from buffer is empty and uses its inline array, so constructing over it without a
    // destructor call loses nothing.
    IOBuf tmp(std::move(other));
    new (&other) IOBuf(std::move(*this));
    new (this) IOBuf(std::move(tmp));
}

// Makes sure `extra` more references fit behind the used ones, and may move the array, so
// references into refs_ are invalid afterwards. Throws bad_alloc, with the chain unchanged, when
// it cannot grow.
void IOBuf::reserve_back(size_t extra) {
    if (begin_ + nrefs_ + extra <= cap_) {
        return;
    }
    // Cutting from the front leaves unused slots there. With cap_ 8, begin_ 5 and 3 references,
    // one more does not fit at the back, but 4 is within 8 / 2 + 1, so the references slide to
    // slot 0. A fuller array grows instead, which keeps repeated sliding rare.
    if (nrefs_ + extra <= cap_ / 2 + 1 && begin_ > 0) {
        std::memmove(refs_, refs_ + begin_, nrefs_ * sizeof(BlockRef));
        begin_ = 0;
        return;
    }
    size_t new_cap = std::max<size_t>(cap_ * 2u, nrefs_ + extra);
    auto* grown = static_cast<BlockRef*>(std::malloc(new_cap * sizeof(BlockRef)));
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(grown, refs_ + begin_, nrefs_ * sizeof(BlockRef));
    if (refs_ != inline_) {
        std::free(refs_);
    }
    refs_ = grown;
    begin_ = 0;
    cap_ = static_cast<uint32_t>(new_cap);
}

void IOBuf::push_ref(const BlockRef& ref) {
    // Empty references are not stored, and the loops that walk runs rely on that to make progress.
    if (ref.length == 0) {
        ref.block->Release();
        return;
    }
    nbytes_ += ref.length;
    if (nrefs_ > 0) {
        BlockRef& last = refs_[begin_ + nrefs_ - 1];
        // Successive small appends usually meet here: [0, 20) followed by [20, 30) of the same
        // block becomes [0, 30). The stored reference already counts for the block, so the
        // incoming one is released. The 64-bit sum keeps the merged length from wrapping.
        if (last.block == ref.block && last.offset + last.length == ref.offset &&
            uint64_t{last.length} + ref.length <= UINT32_MAX) {
            last.length += ref.length;
            ref.block->Release();
            return;
        }
    }
    reserve_back(1);
    refs_[begin_ + nrefs_] = ref;
    ++nrefs_;
}

void IOBuf::append_ref(Block* block, uint32_t offset, uint32_t length) {
    block->AddRef();
    push_ref(BlockRef{offset, length, block});
}

int IOBuf::append(const void* data, size_t count) {
    const char* src = static_cast<const char*>(data);
    while (count > 0) {
        if (count >= kLargeAppendThreshold) {
            const size_t n = std::min<size_t>(count, UINT32_MAX);
            // The block is exactly as large as this piece and does not become the current block.
            // The reference from NewBlock passes straight to the chain, so no AddRef is needed.
            Block* block = iobuf_internal::NewBlock(n);
            if (block == nullptr) {
                return -1;
            }
            std::memcpy(block->data, src, n);
            block->size = static_cast<uint32_t>(n);
            push_ref(BlockRef{0, static_cast<uint32_t>(n), block});
            src += n;
            count -= n;
            continue;
        }
        Block* block = iobuf_internal::CurrentBlock();
        if (block == nullptr) {
            return -1;
        }
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, block->room()));
        std::memcpy(block->data + block->size, src, n);
        // The offset is the old `size`, so this has to come before the advance below.
        append_ref(block, block->size, n);
        block->size += n;
        src += n;
        count -= n;
    }
    return 0;
}

void IOBuf::append(const IOBuf& other) {
    // Appending while walking the same array would move it and raise the loop's bound, so the
    // references are copied out first.
    if (&other == this) {
        IOBuf copy(other);
        append(std::move(copy));
        return;
    }
    reserve_back(other.nrefs_);
    for (uint32_t i = 0; i < other.nrefs_; ++i) {
        const BlockRef& ref = other.refs_[other.begin_ + i];
        append_ref(ref.block, ref.offset, ref.length);
    }
}

void IOBuf::append(IOBuf&& other) {
    // Moving a buffer onto its own end doubles the contents, as the copying overload does.
    if (&other == this) {
        append(static_cast<const IOBuf&>(other));
        return;
    }
    if (nrefs_ == 0) {
        // A chain emptied by cuts may still own a heap array, which the constructor below would
        // otherwise overwrite and leak.
        release_all();
        new (this) IOBuf(std::move(other));
        return;
    }
    reserve_back(other.nrefs_);
    for (uint32_t i = 0; i < other.nrefs_; ++i) {
        push_ref(other.refs_[other.begin_ + i]);
    }
    // The references have moved, so the count is cleared first; release_all then frees only the
    // array and resets the rest.
    other.nrefs_ = 0;
    other.release_all();
}

int IOBuf::append_user_data(void* data, size_t size, Deleter deleter) {
    return append_user_data(data, size, deleter, data, 0);
}

int IOBuf::append_user_data_with_meta(void* data, size_t size, Deleter deleter, uint64_t meta) {
    return append_user_data(data, size, deleter, data, meta);
}

int IOBuf::append_user_data(void* data, size_t size, Deleter deleter, void* deleter_arg,
                            uint64_t meta) {
    // On failure the deleter has not run, so the memory still belongs to the caller.
    if (size > UINT32_MAX || (data == nullptr && size != 0)) {
        return -1;
    }
    if (size == 0) {
        if (deleter != nullptr) {
            deleter(deleter_arg);
        }
        return 0;
    }
    Block* block =
        iobuf_internal::NewUserBlock(data, static_cast<uint32_t>(size), deleter, deleter_arg, meta);
    if (block == nullptr) {
        return -1;
    }
    push_ref(BlockRef{0, static_cast<uint32_t>(size), block});
    return 0;
}

uint64_t IOBuf::get_first_data_meta() const {
    if (nrefs_ == 0 || refs_[begin_].block->owns_bytes()) {
        return 0;
    }
    return refs_[begin_].block->meta;
}

template <typename Visit>
inline size_t IOBuf::visit_range(size_t n, size_t pos, Visit&& visit) const {
    // This test keeps the subtraction below from wrapping, and clamping `n` afterwards makes npos
    // mean "to the end".
    if (pos >= nbytes_) {
        return 0;
    }
    n = std::min(n, nbytes_ - pos);
    size_t left = n;
    for (uint32_t i = 0; i < nrefs_ && left > 0; ++i) {
        const BlockRef& ref = refs_[begin_ + i];
        // With runs of 10 and 20 bytes, pos 12 and n 5, the first run is passed over and pos
        // becomes 2; the second is visited with skip 2 and take 5. Later runs start at 0.
        if (pos >= ref.length) {
            pos -= ref.length;
            continue;
        }
        const uint32_t take = static_cast<uint32_t>(std::min<size_t>(ref.length - pos, left));
        visit(ref, static_cast<uint32_t>(pos), take);
        left -= take;
        pos = 0;
    }
    return n;
}

size_t IOBuf::append_to(IOBuf* out, size_t n, size_t pos) const {
    // Appending to the chain being walked could move its array under the loop, so the range is
    // collected in a separate buffer first.
    if (out == this) {
        IOBuf part;
        const size_t count = append_to(&part, n, pos);
        out->append(std::move(part));
        return count;
    }
    return visit_range(n, pos, [out](const BlockRef& ref, uint32_t skip, uint32_t take) {
        out->append_ref(ref.block, ref.offset + skip, take);
    });
}

// inline: cutn and pop_front (the frame parser's paths) each get the loop in their own body, and
// pop_front's null `out` folds away.
inline size_t IOBuf::cut_front(size_t n, IOBuf* out) {
    n = std::min(n, nbytes_);
    size_t left = n;
    while (left > 0) {
        BlockRef& front = refs_[begin_];
        // Cutting 15 bytes from runs of 10 and 20 moves the first reference whole, then shares 5
        // bytes of the second and leaves 15 of it here. Dropped slots are only skipped by begin_;
        // reserve_back reclaims them later.
        if (front.length <= left) {
            left -= front.length;
            nbytes_ -= front.length;
            if (out != nullptr) {
                out->push_ref(front);  // the reference moves with it
            } else {
                front.block->Release();
            }
            ++begin_;
            --nrefs_;
        } else {
            const uint32_t take = static_cast<uint32_t>(left);
            if (out != nullptr) {
                out->append_ref(front.block, front.offset, take);
            }
            front.offset += take;
            front.length -= take;
            nbytes_ -= take;
            left = 0;
        }
    }
    if (nrefs_ == 0) {
        begin_ = 0;
    }
    return n;
}

size_t IOBuf::cutn(IOBuf* out, size_t n) {
    return cut_front(n, out);
}

size_t IOBuf::cutn(void* out, size_t n) {
    // The copy returns the clamped count, so exactly the bytes copied out are dropped.
    n = copy_to(out, n, 0);
    pop_front(n);
    return n;
}

size_t IOBuf::cutn(std::string* out, size_t n) {
    // Clamping comes before the resize, so a huge `n` does not grow the string past what the chain
    // can fill.
    n = std::min(n, nbytes_);
    const size_t old = out->size();
    out->resize(old + n);
    return cutn(out->data() + old, n);
}

size_t IOBuf::pop_front(size_t n) {
    return cut_front(n, nullptr);
}

size_t IOBuf::pop_back(size_t n) {
    n = std::min(n, nbytes_);
    size_t left = n;
    while (left > 0) {
        BlockRef& back = refs_[begin_ + nrefs_ - 1];
        if (back.length <= left) {
            left -= back.length;
            nbytes_ -= back.length;
            back.block->Release();
            --nrefs_;
        } else {
            // Only the reference shrinks; the block's `size` stays. After [0, 100) is cut to [0,
            // 90), the next append starts at 100 and gets a reference of its own.
            back.length -= static_cast<uint32_t>(left);
            nbytes_ -= left;
            left = 0;
        }
    }
    if (nrefs_ == 0) {
        begin_ = 0;
    }
    return n;
}

size_t IOBuf::copy_to(void* out, size_t n, size_t pos) const {
    char* dst = static_cast<char*>(out);
    return visit_range(n, pos, [&dst](const BlockRef& ref, uint32_t skip, uint32_t take) {
        std::memcpy(dst, ref.block->data + ref.offset + skip, take);
        dst += take;
    });
}

size_t IOBuf::copy_to(std::string* out, size_t n, size_t pos) const {
    const size_t count = pos >= nbytes_ ? 0 : std::min(n, nbytes_ - pos);
    out->resize(count);
    return copy_to(out->data(), count, pos);
}

std::string IOBuf::to_string() const {
    std::string s;
    copy_to(&s);
    return s;
}

bool IOBuf::equals(std::string_view s) const {
    // Equal lengths guarantee that the comparisons below stay inside `s`.
    if (s.size() != nbytes_) {
        return false;
    }
    size_t pos = 0;
    for (uint32_t i = 0; i < nrefs_; ++i) {
        const BlockRef& ref = refs_[begin_ + i];
        if (std::memcmp(ref.block->data + ref.offset, s.data() + pos, ref.length) != 0) {
            return false;
        }
        pos += ref.length;
    }
    return true;
}

const void* IOBuf::fetch1() const {
    return nrefs_ == 0 ? nullptr : refs_[begin_].block->data + refs_[begin_].offset;
}

// A pointer into the chain stays valid only while something holds a reference to that block. For n
// of 0 the result is `aux` itself, even on an empty buffer.
const void* IOBuf::fetch(void* aux, size_t n) const {
    if (n > nbytes_) {
        return nullptr;
    }
    if (n == 0) {
        return aux;
    }
    const BlockRef& first = refs_[begin_];
    if (first.length >= n) {
        return first.block->data + first.offset;
    }
    copy_to(aux, n, 0);
    return aux;
}

std::string_view IOBuf::backing_block(size_t i) const {
    if (i >= nrefs_) {
        return {};
    }
    const BlockRef& ref = refs_[begin_ + i];
    return {ref.block->data + ref.offset, ref.length};
}

void* IOBuf::acquire_block_ref(size_t i) const {
    if (i >= nrefs_) {
        return nullptr;
    }
    Block* block = refs_[begin_ + i].block;
    block->AddRef();
    return block;
}

// Matches the Deleter signature, so an acquired reference can serve as the deleter_arg of
// append_user_data and keep the block alive under another chain.
void IOBuf::release_block_ref(void* ref) {
    if (ref != nullptr) {
        static_cast<Block*>(ref)->Release();
    }
}

bool operator==(const IOBuf& a, const IOBuf& b) {
    if (a.length() != b.length()) {
        return false;
    }
    // Both chains walked once, side by side: `used` bytes of b's run j are compared already.
    size_t j = 0;
    size_t used = 0;
    for (size_t i = 0; i < a.backing_block_num(); ++i) {
        std::string_view run = a.backing_block(i);
        while (!run.empty()) {
            const std::string_view other = b.backing_block(j);
            // Runs may be split differently: 10 bytes against 4 and 6 are compared as 4, then 6.
            // Since the lengths are equal, run j exists as long as `run` has bytes left.
            const size_t n = std::min(run.size(), other.size() - used);
            if (std::memcmp(run.data(), other.data() + used, n) != 0) {
                return false;
            }
            run.remove_prefix(n);
            used += n;
            if (used == other.size()) {
                ++j;
                used = 0;
            }
        }
    }
    return true;
}

std::ostream& operator<<(std::ostream& os, const IOBuf& buf) {
    for (size_t i = 0; i < buf.backing_block_num(); ++i) {
        const std::string_view run = buf.backing_block(i);
        os.write(run.data(), static_cast<std::streamsize>(run.size()));
    }
    return os;
}

}  // namespace zumet::vorn::rpc
