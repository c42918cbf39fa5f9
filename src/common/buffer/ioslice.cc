// IOSlice: the two layouts, piece-level appends and removals, and every slice operation.
#include "common/buffer/ioslice.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vorn_log.h"

namespace zumet::vorn::common {

namespace {
// Piece rings ever allocated; changed by sequentially consistent read-modify-write.
std::atomic<uint64_t> g_new_bigview_count{0};

const char* piece_bytes(const IOSlice::BlockPiece& p) {
    return p.block->data + p.offset;
}
}  // namespace

uint64_t IOSlice::new_bigview_count() {
    return g_new_bigview_count.load();
}

// The capacity must be a power of two, as users of the ring index it with capacity - 1 as a mask.
// The caller owns the ring and frees it with delete[].
IOSlice::BlockPiece* IOSlice::new_ring(uint32_t capacity) {
    auto* ring = new BlockPiece[capacity];
    g_new_bigview_count.fetch_add(1);
    return ring;
}

// ---- Construction, assignment and release ----

void IOSlice::copy_construct_from(const IOSlice& other) {
    // Expects this slice to hold no references, since its storage is overwritten. Each occupied
    // slot costs one new reference on its block; a null block marks an empty slot.
    if (!other.is_big()) {
        storage_.small[0] = other.storage_.small[0];
        storage_.small[1] = other.storage_.small[1];
        for (const BlockPiece& p : storage_.small) {
            if (p.block != nullptr) {
                p.block->inc_ref();
            }
        }
        return;
    }
    const BigView& o = other.storage_.big;
    const BlockPiece* other_ring = other.ring();
    BlockPiece* copy = new_ring(o.cap_mask + 1);
    // Unrolls the ring so that the copy begins at index 0. With start 6, count 4 and mask 7, slots
    // 6, 7, 0 and 1 become 0 to 3.
    for (uint32_t i = 0; i < o.count; ++i) {
        copy[i] = other_ring[(o.start + i) & o.cap_mask];
        copy[i].block->inc_ref();
    }
    set_big(copy, 0, o.count, o.cap_mask, o.nbytes);
}

IOSlice::IOSlice(const IOSlice& other) {
    copy_construct_from(other);
}

IOSlice& IOSlice::operator=(const IOSlice& other) {
    if (this == &other) {
        return *this;
    }
    if (is_big() && other.is_big() && storage_.big.cap_mask == other.storage_.big.cap_mask) {
        // Same ring capacity: reuse this slice's ring.
        BigView& b = storage_.big;
        const BigView& o = other.storage_.big;
        BlockPiece* own_ring = ring();
        const BlockPiece* other_ring = other.ring();
        // Blocks that both slices share survive this release, because other holds references of
        // its own.
        for (uint32_t i = 0; i < b.count; ++i) {
            own_ring[(b.start + i) & b.cap_mask].block->dec_ref();
        }
        for (uint32_t i = 0; i < o.count; ++i) {
            own_ring[i] = other_ring[(o.start + i) & o.cap_mask];
            own_ring[i].block->inc_ref();
        }
        b.start = 0;
        b.count = o.count;
        b.nbytes = o.nbytes;
        return *this;
    }
    clear();
    copy_construct_from(other);
    return *this;
}

IOSlice& IOSlice::operator=(IOSlice&& other) noexcept {
    if (this != &other) {
        clear();
        // The references travel with the raw storage, so no count changes. other must then be
        // reset rather than cleared: clearing it would release references that this slice now
        // owns.
        storage_ = other.storage_;
        other.reset();
    }
    return *this;
}

IOSlice& IOSlice::operator=(const IOPiece& bytes) {
    clear();
    append(bytes);
    return *this;
}

IOSlice& IOSlice::operator=(const std::string& bytes) {
    clear();
    append(bytes);
    return *this;
}

// A null str leaves the slice empty: append refuses it and the result is dropped here.
IOSlice& IOSlice::operator=(const char* str) {
    clear();
    append(str);
    return *this;
}

void IOSlice::swap(IOSlice& other) noexcept {
    std::swap(storage_, other.storage_);
}

namespace {
// Pieces ahead of the one released whose block header clear() fetches.
constexpr uint32_t kClearPrefetchDistance = 8;
}  // namespace

void IOSlice::clear() {
    if (is_big()) {
        // A run of pieces in one block (units cut from one buffer) releases with one update.
        // The headers of blocks a few pieces ahead are fetched early: each update is a locked
        // instruction, which would otherwise wait for its header's cache miss in turn.
        const BigView& b = storage_.big;
        BlockPiece* pieces = ring();
        // A ring holds at least three pieces, because the pops fall back to the small view below
        // that, so the first piece exists. For pieces in blocks A, A, B, A the loop and the call
        // after it issue dec_ref(2), dec_ref(1) and dec_ref(1).
        Block* run_block = pieces[b.start].block;
        uint32_t run = 0;
        for (uint32_t i = 0; i < b.count; ++i) {
            if (i + kClearPrefetchDistance < b.count) {
                __builtin_prefetch(
                    pieces[(b.start + i + kClearPrefetchDistance) & b.cap_mask].block, 1);
            }
            Block* block = pieces[(b.start + i) & b.cap_mask].block;
            if (block != run_block) {
                run_block->dec_ref(run);
                run_block = block;
                run = 0;
            }
            ++run;
        }
        run_block->dec_ref(run);
        delete[] pieces;
    } else {
        Block* first = storage_.small[0].block;
        Block* second = storage_.small[1].block;
        if (first != nullptr && first == second) {
            first->dec_ref(2);
        } else {
            if (first != nullptr) {
                first->dec_ref();
            }
            if (second != nullptr) {
                second->dec_ref();
            }
        }
    }
    reset();
}

namespace {
// Slices clear_together walks side by side at a time.
constexpr size_t kTogetherSlices = 16;
}  // namespace

// Releases the pieces of many slices in rows: the first piece of each slice, then the second of
// each, and so on. Slices cut in the same pattern from the same blocks then meet equal blocks in a
// row; two slices with pieces in A and B give A, A, B, B and need two updates instead of four. The
// pointers must name different slices, since a repeated one would have its references released
// twice.
void IOSlice::clear_together(IOSlice* const* slices, size_t n) {
    for (size_t done = 0; done < n; done += kTogetherSlices) {
        // Each slice's pieces as a ring: a small view is a ring of two that never wraps.
        const BlockPiece* rings[kTogetherSlices];
        uint32_t starts[kTogetherSlices];
        uint32_t masks[kTogetherSlices];
        uint32_t counts[kTogetherSlices];
        size_t walked = 0;
        uint32_t rows = 0;
        for (size_t s = done; s < std::min(n, done + kTogetherSlices); ++s) {
            IOSlice& slice = *slices[s];
            const uint32_t count = static_cast<uint32_t>(slice.piece_count());
            if (count == 0) {
                continue;
            }
            const bool big = slice.is_big();
            rings[walked] = big ? slice.ring() : slice.storage_.small;
            starts[walked] = big ? slice.storage_.big.start : 0;
            masks[walked] = big ? slice.storage_.big.cap_mask : 1;
            counts[walked] = count;
            rows = std::max(rows, count);
            ++walked;
        }
        // A run of pieces of one block, met one after the other in this order, releases with
        // one update.
        Block* run_block = nullptr;
        uint32_t run = 0;
        for (uint32_t row = 0; row < rows; ++row) {
            for (size_t s = 0; s < walked; ++s) {
                if (row >= counts[s]) {
                    continue;
                }
                const uint32_t ahead = row + kClearPrefetchDistance;
                if (ahead < counts[s]) {
                    __builtin_prefetch(rings[s][(starts[s] + ahead) & masks[s]].block, 1);
                }
                Block* block = rings[s][(starts[s] + row) & masks[s]].block;
                if (block != run_block) {
                    if (run_block != nullptr) {
                        run_block->dec_ref(run);
                    }
                    run_block = block;
                    run = 0;
                }
                ++run;
            }
        }
        if (run_block != nullptr) {
            run_block->dec_ref(run);
        }
        // Rings are freed only now, because rings[] points into them during the whole walk. The
        // references are already gone, so each slice is reset and not cleared. Empty slices, which
        // the walk left out, are covered here too.
        for (size_t s = done; s < std::min(n, done + kTogetherSlices); ++s) {
            if (slices[s]->is_big()) {
                delete[] slices[s]->ring();
            }
            slices[s]->reset();
        }
    }
}

// ---- Queries ----

IOPiece IOSlice::backing_block(size_t i) const {
    const BlockPiece* p = piece_ptr(i);
    return p == nullptr ? IOPiece() : IOPiece(piece_bytes(*p), p->length);
}

// Skips pieces of length 0, which append_user_data creates for empty data; null means that there
// is no byte at all.
const char* IOSlice::fetch1() const {
    const size_t n = piece_count();
    for (size_t i = 0; i < n; ++i) {
        const BlockPiece& p = piece_at(i);
        if (p.length != 0) {
            return piece_bytes(p);
        }
    }
    return nullptr;
}

// Compares addresses and not blocks, so pieces of different blocks that happen to adjoin in memory
// count as contiguous. A slice without bytes gives true.
bool IOSlice::contiguous() const {
    const char* expected = nullptr;
    const size_t n = piece_count();
    for (size_t i = 0; i < n; ++i) {
        const BlockPiece& p = piece_at(i);
        if (p.length == 0) {
            continue;
        }
        if (expected != nullptr && piece_bytes(p) != expected) {
            return false;
        }
        expected = piece_bytes(p) + p.length;
    }
    return true;
}

bool IOSlice::equals(const IOSlice& other) const {
    if (this == &other) {
        return true;
    }
    size_t left = size();
    if (left != other.size()) {
        return false;
    }
    // Two cursors (piece index, bytes of that piece already compared) walk both slices.
    size_t i = 0, j = 0;
    uint32_t used_i = 0, used_j = 0;
    while (left > 0) {
        const BlockPiece& a = piece_at(i);
        const BlockPiece& b = other.piece_at(j);
        // A finished piece, or one of length 0, is stepped over on a turn of its own. Equal sizes
        // mean that both slices still have bytes while left is above 0, so neither index runs past
        // its end. Pieces of 3 and 5 bytes against 4 and 4 are compared in steps of 3, 1 and 4.
        if (used_i == a.length) {
            ++i;
            used_i = 0;
            continue;
        }
        if (used_j == b.length) {
            ++j;
            used_j = 0;
            continue;
        }
        const uint32_t k = std::min(a.length - used_i, b.length - used_j);
        if (std::memcmp(piece_bytes(a) + used_i, piece_bytes(b) + used_j, k) != 0) {
            return false;
        }
        used_i += k;
        used_j += k;
        left -= k;
    }
    return true;
}

bool IOSlice::equals(const IOPiece& bytes) const {
    if (size() != bytes.size) {
        return false;
    }
    const char* next = bytes.data;
    const size_t n = piece_count();
    for (size_t i = 0; i < n; ++i) {
        const BlockPiece& p = piece_at(i);
        if (p.length == 0) {
            continue;
        }
        if (std::memcmp(piece_bytes(p), next, p.length) != 0) {
            return false;
        }
        next += p.length;
    }
    return true;
}

// ---- Reading without consuming ----

template <typename Visit>
size_t IOSlice::visit_range(size_t n, size_t pos, Visit&& visit) const {
    // Passes the pieces that cover up to n bytes from pos on to visit, the first and last trimmed
    // to the range. With pieces of 4, 6 and 5 bytes, n 7 and pos 5, the first is skipped, pos
    // becomes 1, and visit gets 5 bytes of the second and 2 of the third.
    const size_t total = size();
    if (n == 0 || pos >= total) {
        return 0;
    }
    // Written as a subtraction so that a huge n cannot overflow. The amount is fixed before the
    // walk, so a visitor that appends to this slice does not lengthen it.
    const size_t want = std::min(n, total - pos);
    size_t i = 0;
    while (pos != 0) {
        const uint32_t length = piece_at(i).length;
        if (pos < length) {
            break;
        }
        pos -= length;
        ++i;
    }
    size_t left = want;
    while (left > 0) {
        // A copy: the visitor may append to this very slice and move its pieces.
        BlockPiece p = piece_at(i++);
        p.offset += static_cast<uint32_t>(pos);
        p.length -= static_cast<uint32_t>(pos);
        pos = 0;
        if (p.length > left) {
            p.length = static_cast<uint32_t>(left);
        }
        if (!visit(p)) {
            return want - left;
        }
        left -= p.length;
    }
    return want;
}

size_t IOSlice::copy_to(void* dst, size_t n, size_t pos) const {
    char* out = static_cast<char*>(dst);
    return visit_range(n, pos, [&out](const BlockPiece& p) {
        if (p.length != 0) {
            std::memcpy(out, piece_bytes(p), p.length);
            out += p.length;
        }
        return true;
    });
}

size_t IOSlice::copy_to(std::string* s, size_t n, size_t pos) const {
    const size_t total = size();
    // A position at or past the end leaves *s as it was, old content included.
    if (pos >= total) {
        return 0;
    }
    s->resize(std::min(n, total - pos));
    return copy_to(s->data(), n, pos);
}

size_t IOSlice::append_to(std::string* s, size_t n, size_t pos) const {
    const size_t total = size();
    if (pos >= total) {
        return 0;
    }
    const size_t old_size = s->size();
    s->resize(old_size + std::min(n, total - pos));
    return copy_to(s->data() + old_size, n, pos);
}

size_t IOSlice::copy_to(IOSlice* dst, size_t n, size_t pos) const {
    // Copies the bytes into blocks that dst fills, unlike append_to below, which shares the
    // existing blocks. When memory runs out, the result counts only the pieces copied in full,
    // although dst may already hold part of the next one.
    return visit_range(n, pos, [dst](const BlockPiece& p) {
        return p.length == 0 || dst->append(piece_bytes(p), p.length) == 0;
    });
}

size_t IOSlice::append_to(IOSlice* dst, size_t n, size_t pos) const {
    return visit_range(n, pos, [dst](const BlockPiece& p) {
        dst->push_back_piece(p);
        return true;
    });
}

const void* IOSlice::fetch(void* d, size_t n) const {
    // The result points into the slice when the first piece holds all n bytes, and d stays
    // untouched; it is then valid only while the block lives. Otherwise d must have room for n
    // bytes and is returned. An empty slice gives null even for n 0.
    if (n > size() || empty()) {
        return nullptr;
    }
    const BlockPiece& first = front_piece();
    if (first.length >= n) {
        return piece_bytes(first);
    }
    copy_to(d, n, 0);
    return d;
}

std::string IOSlice::to_string() const {
    std::string s;
    copy_to(&s);
    return s;
}

// ---- Appending ----

template <typename Fill>
int IOSlice::append_filled(size_t n, Fill&& fill) {
    // Each turn writes into the free room of the thread's shared block and appends that stretch as
    // a piece; with 10 bytes free and n 25, fill is called for 10 bytes and then for the rest. The
    // block must have room, since a k of 0 would not end the loop. If no block can be had, the
    // parts already written stay in the slice and -1 is returned.
    while (n > 0) {
        Block* b = ioslice::share_tls_block();
        if (b == nullptr) {
            return -1;
        }
        const uint32_t k = static_cast<uint32_t>(std::min<size_t>(b->capacity - b->size, n));
        fill(b->data + b->size, k);
        push_back_piece(BlockPiece{b->size, k, b});
        // Raised only after the piece was built, whose offset is the old size. The next append to
        // this block then starts where this piece ends, so the two can merge.
        b->size += k;
        n -= k;
    }
    return 0;
}

int IOSlice::push_back(char ch) {
    return append_filled(1, [ch](char* dst, uint32_t) { *dst = ch; });
}

int IOSlice::append(const void* data, size_t n) {
    if (data == nullptr) {
        return -1;
    }
    const char* src = static_cast<const char*>(data);
    return append_filled(n, [&src](char* dst, uint32_t k) {
        std::memcpy(dst, src, k);
        src += k;
    });
}

int IOSlice::append(const char* str) {
    return str == nullptr ? -1 : append(str, std::strlen(str));
}

int IOSlice::appendv(const iovec* vec, size_t n) {
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        total += vec[i].iov_len;
    }
    // Cursor over the buffers: buffer index and bytes of it already copied.
    size_t index = 0, used = 0;
    // A buffer that is used up, or empty from the start, moves the cursor on. The k of all calls
    // add up to at most total, so the index stays inside vec while bytes are still wanted.
    return append_filled(total, [&](char* dst, uint32_t k) {
        while (k > 0) {
            const size_t chunk = std::min<size_t>(vec[index].iov_len - used, k);
            if (chunk != 0) {  // an empty buffer may have a null base
                std::memcpy(dst, static_cast<const char*>(vec[index].iov_base) + used, chunk);
            }
            dst += chunk;
            k -= static_cast<uint32_t>(chunk);
            used += chunk;
            if (used == vec[index].iov_len) {
                ++index;
                used = 0;
            }
        }
    });
}

void IOSlice::append(const IOSlice& other) {
    if (&other == this) {
        // Appending to itself may merge into the last piece while that piece is still to be
        // read: append a copy of the pieces instead.
        IOSlice copy(other);
        append(std::move(copy));
        return;
    }
    const size_t n = other.piece_count();
    for (size_t i = 0; i < n; ++i) {
        push_back_piece(other.piece_at(i));
    }
}

void IOSlice::append(IOSlice&& other) {
    if (&other == this) {
        append(static_cast<const IOSlice&>(other));
        return;
    }
    if (empty()) {
        swap(other);
        other.clear();
        return;
    }
    const size_t n = other.piece_count();
    for (size_t i = 0; i < n; ++i) {
        move_back_piece(other.piece_at(i));
    }
    // The loop handed all references over, so only the ring array is freed.
    if (other.is_big()) {
        delete[] other.ring();
    }
    other.reset();
}

int IOSlice::append_user_data(void* data, size_t size, void (*deleter)(void*), void* user) {
    ASSERTION(size <= UINT32_MAX - 100);
    auto* b = new Block;
    b->next = nullptr;
    b->flags = Block::kUserData;
    // This first reference goes to the piece, which is why move_back_piece is used below and not
    // push_back_piece, which would add a second one that nobody releases.
    b->nref.store(1, std::memory_order_relaxed);
    b->size = static_cast<uint32_t>(size);
    b->capacity = static_cast<uint32_t>(size);
    b->data = static_cast<char*>(data);
    b->deleter = deleter;
    b->user = user;
    move_back_piece(BlockPiece{0, static_cast<uint32_t>(size), b});
    return 0;
}

int IOSlice::resize(size_t n, char fill) {
    const size_t current = size();
    if (n < current) {
        pop_back(current - n);
        return 0;
    }
    return append_filled(n - current, [fill](char* dst, uint32_t k) { std::memset(dst, fill, k); });
}

// ---- Removing ----

void IOSlice::trim_front_piece(uint32_t k) {
    // k must be less than the piece's length, so that no empty piece stays behind. Only the big
    // view stores its byte total, which has to follow each change of length.
    BlockPiece& p = front_piece();
    p.offset += k;
    p.length -= k;
    if (is_big()) {
        storage_.big.nbytes -= k;
    }
}

void IOSlice::trim_back_piece(uint32_t k) {
    back_piece().length -= k;
    if (is_big()) {
        storage_.big.nbytes -= k;
    }
}

// inline: pop_front and pop_back each get the loop in their own body.
template <bool kFront>
inline size_t IOSlice::drop_bytes(size_t n) {
    const size_t total = size();
    // Covers the empty slice too, so the loop below has a piece to look at on each turn.
    if (n >= total) {
        clear();
        return total;
    }
    size_t left = n;
    while (left > 0) {
        const uint32_t length = (kFront ? front_piece() : back_piece()).length;
        // The range ends inside this piece. For pieces of 4 and 6 bytes, dropping 5 from the front
        // pops the first and trims 1 byte off the second; a piece that is used up exactly is
        // popped.
        if (left < length) {
            if (kFront) {
                trim_front_piece(static_cast<uint32_t>(left));
            } else {
                trim_back_piece(static_cast<uint32_t>(left));
            }
            break;
        }
        left -= length;
        if (kFront) {
            pop_front_piece();
        } else {
            pop_back_piece();
        }
    }
    return n;
}

size_t IOSlice::pop_front(size_t n) {
    return drop_bytes<true>(n);
}

size_t IOSlice::pop_back(size_t n) {
    return drop_bytes<false>(n);
}

size_t IOSlice::cutn(IOSlice* out, size_t n) {
    const size_t total = size();
    if (n >= total) {
        out->append(std::move(*this));
        return total;
    }
    size_t left = n;
    while (left > 0) {
        const BlockPiece front = front_piece();
        if (left < front.length) {
            // The block is now held by both slices, so the split part takes a reference of its
            // own.
            out->push_back_piece(
                BlockPiece{front.offset, static_cast<uint32_t>(left), front.block});
            trim_front_piece(static_cast<uint32_t>(left));
            break;
        }
        // The reference moves with the piece: out stores it without counting up, and
        // moveout_front_piece drops the slot without counting down.
        out->move_back_piece(front);
        moveout_front_piece();
        left -= front.length;
    }
    return n;
}

size_t IOSlice::cutn(void* dst, size_t n) {
    const size_t m = copy_to(dst, n, 0);
    pop_front(m);
    return m;
}

size_t IOSlice::cutn(std::string* s, size_t n) {
    const size_t m = std::min(n, size());
    if (m == 0) {
        return 0;
    }
    const size_t old_size = s->size();
    s->resize(old_size + m);
    return cutn(s->data() + old_size, m);
}

size_t IOSlice::cut1(void* out) {
    if (size() == 0) {
        return 0;
    }
    return cutn(out, 1);
}

// ---- Piece level ----

template <bool kTakeRef>
void IOSlice::add_back_piece(BlockPiece p) {
    auto merges_into = [&p](BlockPiece& last) {
        // Merges only where p continues the last piece in the same block: offset 0 and length 10
        // followed by offset 10 and length 5 become one piece of length 15. The byte total of a
        // big view is left to the caller.
        if (last.block != p.block || last.offset + last.length != p.offset) {
            return false;
        }
        last.length += p.length;
        if (!kTakeRef) {
            p.block->dec_ref();  // the stored piece already holds a reference on this block
        }
        return true;
    };
    if (!is_big()) {
        BlockPiece* slot = storage_.small;
        if (slot[0].block == nullptr) {
            slot[0] = p;
        } else if (slot[1].block == nullptr) {
            if (merges_into(slot[0])) {
                return;
            }
            slot[1] = p;
        } else {
            if (merges_into(slot[1])) {
                return;
            }
            // A third piece that cannot merge turns the small view into a ring. The total is
            // summed before set_big replaces the view that slot points into.
            BlockPiece* pieces = new_ring(kInitialRingCapacity);
            pieces[0] = slot[0];
            pieces[1] = slot[1];
            pieces[2] = p;
            const uint64_t nbytes = uint64_t{slot[0].length} + slot[1].length + p.length;
            set_big(pieces, 0, 3, kInitialRingCapacity - 1, nbytes);
        }
        if (kTakeRef) {
            p.block->inc_ref();
        }
        return;
    }
    BigView& b = storage_.big;
    BlockPiece* pieces = ring();
    if (merges_into(pieces[(b.start + b.count - 1) & b.cap_mask])) {
        b.nbytes += p.length;
        return;
    }
    // The count equals the capacity, so the ring is full. Growing unrolls it to index 0, since a
    // position wrapped by the old mask would be wrong under the wider one. Existing pieces are
    // moved, so their reference counts stay.
    if (b.count > b.cap_mask) {
        const uint32_t capacity = (b.cap_mask + 1) * 2;
        BlockPiece* grown = new_ring(capacity);
        for (uint32_t i = 0; i < b.count; ++i) {
            grown[i] = pieces[(b.start + i) & b.cap_mask];
        }
        delete[] pieces;
        set_big(grown, 0, b.count, capacity - 1, b.nbytes);
        pieces = grown;
    }
    pieces[(b.start + b.count) & b.cap_mask] = p;
    ++b.count;
    b.nbytes += p.length;
    if (kTakeRef) {
        p.block->inc_ref();
    }
}

// move_back_piece's slow path (merging, a small view, a full ring).
template void IOSlice::add_back_piece<false>(BlockPiece p);

void IOSlice::push_back_piece(const BlockPiece& p) {
    add_back_piece<true>(p);
}

void IOSlice::move_back_pieces(const BlockPiece* pieces, size_t n) {
    // Takes over one reference for each of the n pieces. When they do not fit, the ring is built
    // once at its final size, where adding them singly might grow it several times.
    const size_t count = piece_count();
    const size_t needed = count + n;
    if (needed <= 2 || (is_big() && needed <= size_t{storage_.big.cap_mask} + 1)) {
        for (size_t i = 0; i < n; ++i) {
            move_back_piece(pieces[i]);
        }
        return;
    }
    // Keeps needed below 2^31, so the doubling reaches it without overflowing 32 bits.
    ASSERTION(needed <= UINT32_MAX / 2);
    uint32_t capacity = kInitialRingCapacity;
    while (capacity < needed) {
        capacity *= 2;
    }
    // The pieces held go first into the new ring, then the new ones, merging where one begins
    // where the last ends (its reference is released: the stored piece holds one).
    BlockPiece* grown = new_ring(capacity);
    uint32_t stored = 0;
    for (; stored < count; ++stored) {
        grown[stored] = piece_at(stored);
    }
    uint64_t nbytes = size();
    for (size_t i = 0; i < n; ++i) {
        const BlockPiece& p = pieces[i];
        BlockPiece* last = stored > 0 ? &grown[stored - 1] : nullptr;
        if (last != nullptr && last->block == p.block && last->offset + last->length == p.offset) {
            last->length += p.length;
            p.block->dec_ref();
        } else {
            grown[stored++] = p;
        }
        nbytes += p.length;
    }
    if (is_big()) {
        delete[] ring();
    }
    if (stored > 2) {
        set_big(grown, 0, stored, capacity - 1, nbytes);
        return;
    }
    // Everything merged into two pieces or fewer: back to the small view.
    reset();
    for (uint32_t i = 0; i < stored; ++i) {
        storage_.small[i] = grown[i];
    }
    delete[] grown;
}

// kRelease says who ends up with the front piece's reference: true drops it, false leaves it to
// the caller, who must have copied the piece beforehand. Returns -1 when there is no piece.
template <bool kRelease>
int IOSlice::remove_front_piece() {
    if (!is_big()) {
        BlockPiece* slot = storage_.small;
        if (slot[0].block == nullptr) {
            return -1;
        }
        if (kRelease) {
            slot[0].block->dec_ref();
        }
        // Keeps the small view packed: slot 1 is in use only when slot 0 is, which the appends and
        // pop_back_piece rely on.
        slot[0] = slot[1];
        reset_block_piece(&slot[1]);
        return 0;
    }
    BigView& b = storage_.big;
    BlockPiece* pieces = ring();
    const BlockPiece front = pieces[b.start];
    if (kRelease) {
        front.block->dec_ref();
    }
    // From four pieces on only the start moves, wrapping at the mask: start 7 with mask 7 becomes
    // 0.
    if (b.count > 3) {
        b.start = (b.start + 1) & b.cap_mask;
        --b.count;
        b.nbytes -= front.length;
        return 0;
    }
    // Exactly three pieces were held, so the remaining two return to the small view with their
    // references. They are read before the ring is freed and the view overwritten.
    const BlockPiece second = pieces[(b.start + 1) & b.cap_mask];
    const BlockPiece third = pieces[(b.start + 2) & b.cap_mask];
    delete[] pieces;
    storage_.small[0] = second;
    storage_.small[1] = third;
    return 0;
}

int IOSlice::pop_front_piece() {
    return remove_front_piece<true>();
}

int IOSlice::moveout_front_piece() {
    return remove_front_piece<false>();
}

int IOSlice::pop_back_piece() {
    if (!is_big()) {
        BlockPiece* slot = storage_.small;
        BlockPiece* last = slot[1].block != nullptr ? &slot[1] : &slot[0];
        if (last->block == nullptr) {
            return -1;
        }
        last->block->dec_ref();
        reset_block_piece(last);
        return 0;
    }
    BigView& b = storage_.big;
    BlockPiece* pieces = ring();
    const BlockPiece back = pieces[(b.start + b.count - 1) & b.cap_mask];
    back.block->dec_ref();
    if (b.count > 3) {
        --b.count;
        b.nbytes -= back.length;
        return 0;
    }
    // Three pieces shrink to the small view, which keeps the first two; the stored byte total is
    // dropped with the ring.
    const BlockPiece first = pieces[b.start];
    const BlockPiece second = pieces[(b.start + 1) & b.cap_mask];
    delete[] pieces;
    storage_.small[0] = first;
    storage_.small[1] = second;
    return 0;
}

}  // namespace zumet::vorn::common
