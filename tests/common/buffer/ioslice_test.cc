// IOSlice: layouts, piece-level operations and the byte operations' exact results.
#include "common/buffer/ioslice.h"

#include <sys/mman.h>
#include <sys/uio.h>

#include <climits>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/buffer_test_support.h"
#include "common/buffer/ioslice_stream.h"

namespace zumet::vorn::common {
namespace {

using testing::BlockBaselineTest;
using testing::pattern;
using testing::separate_pieces;
using Block = IOSlice::Block;
using BlockPiece = IOSlice::BlockPiece;

class IOSliceTest : public BlockBaselineTest {};

// Returns the layout of a slice as a list of lengths, which shows where blocks end and which
// appends were merged.
std::vector<uint32_t> piece_lengths(const IOSlice& s) {
    std::vector<uint32_t> lengths;
    for (size_t i = 0; i < s.piece_count(); ++i) {
        lengths.push_back(s.piece_at(i).length);
    }
    return lengths;
}

TEST_F(IOSliceTest, AppendFillsWholeBlocksAndMerges) {
    const std::string bytes = pattern(100000);
    IOSlice s;
    ASSERT_EQ(s.append(bytes.data(), bytes.size()), 0);
    // 100000 is 3 * 32768 + 1696, so three blocks are full and the fourth is partly used.
    EXPECT_EQ(piece_lengths(s), (std::vector<uint32_t>{32768, 32768, 32768, 1696}));
    for (size_t i = 0; i < s.piece_count(); ++i) {
        EXPECT_EQ(s.piece_at(i).block->capacity, ioslice::kDefaultBlockSize);
    }
    EXPECT_EQ(s.piece_at(0).block->ref_count(), 1u);  // full: the cache let it go
    // The ten bytes land in the same block right behind the last piece, so that piece grows from
    // 1696 to 1706 and no new one appears.
    ASSERT_EQ(s.append("0123456789"), 0);
    EXPECT_EQ(piece_lengths(s), (std::vector<uint32_t>{32768, 32768, 32768, 1706}));
    EXPECT_EQ(s.to_string(), bytes + "0123456789");
    EXPECT_EQ(s.size(), 100010u);
}

TEST_F(IOSliceTest, AppendArgumentsAndResults) {
    IOSlice s;
    // A null pointer is refused with -1 and leaves the slice as it was, while an empty string or a
    // length of 0 succeeds without adding a piece.
    EXPECT_EQ(s.append(nullptr, 5), -1);
    EXPECT_EQ(s.append(static_cast<const char*>(nullptr)), -1);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.append(""), 0);
    EXPECT_EQ(s.append("abc", 0), 0);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.push_back('x'), 0);
    EXPECT_EQ(s.append(std::string("yz")), 0);
    EXPECT_EQ(s.append(IOPiece("!", 1)), 0);
    EXPECT_EQ(s.to_string(), "xyz!");
    EXPECT_EQ(s.piece_count(), 1u);  // byte-wise appends merge into one piece

    // Assignment from a literal, a string or a view replaces the content instead of adding to it.
    s = "replaced";
    EXPECT_EQ(s.to_string(), "replaced");
    s = std::string("again");
    EXPECT_EQ(s.to_string(), "again");
    s = IOPiece(std::string_view("view"));
    EXPECT_EQ(s.to_string(), "view");
}

TEST_F(IOSliceTest, AppendvCopiesBuffersInOrderAcrossBlocks) {
    // The lengths add up to 35010. The first block takes all 30000 bytes of a and 2768 of b, and
    // the second takes the other 2232 of b and the 10 of c.
    const std::string a = pattern(30000, 1), b = pattern(5000, 2), c = pattern(10, 3);
    iovec vec[] = {{const_cast<char*>(a.data()), a.size()},
                   {nullptr, 0},
                   {const_cast<char*>(b.data()), b.size()},
                   {const_cast<char*>(c.data()), c.size()}};
    IOSlice s;
    ASSERT_EQ(s.appendv(vec, 4), 0);
    EXPECT_EQ(s.to_string(), a + b + c);
    EXPECT_EQ(piece_lengths(s), (std::vector<uint32_t>{32768, 35010 - 32768}));

    // Buffers of length 0 must not leave empty pieces behind, hence the check on the piece count
    // as well as on empty().
    iovec empty[] = {{nullptr, 0}, {nullptr, 0}};
    IOSlice t;
    EXPECT_EQ(t.appendv(empty, 2), 0);
    EXPECT_EQ(t.appendv(nullptr, 0), 0);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.piece_count(), 0u);
}

// The ring appears with the third piece and has 32 slots, so pieces 4 to 32 need no new one and
// the 33rd forces a ring of 64.
TEST_F(IOSliceTest, RingStartsAt32AndDoubles) {
    IOSlice s;
    const uint64_t rings = IOSlice::new_bigview_count();
    const std::string bytes = pattern(33 * 10);
    // Building these 33 pieces already makes two rings, one of 32 and one of 64. Together with the
    // ring of s, that gives the three counted inside the loop.
    IOSlice pieces = separate_pieces(bytes, 33);
    ASSERT_EQ(pieces.piece_count(), 33u);
    for (size_t i = 0; i < 32; ++i) {
        s.push_back_piece(pieces.piece_at(i));
        if (i == 2) {
            EXPECT_EQ(IOSlice::new_bigview_count(), rings + 1 + 2);  // `pieces` grew to 64 too
        }
    }
    const uint64_t before_33rd = IOSlice::new_bigview_count();
    s.push_back_piece(pieces.piece_at(32));
    EXPECT_EQ(IOSlice::new_bigview_count(), before_33rd + 1);
    EXPECT_EQ(s.piece_count(), 33u);
    EXPECT_EQ(s.to_string(), bytes);
    // push_back_piece takes a reference of its own, so the block is held once by pieces and once
    // by s.
    EXPECT_EQ(pieces.piece_at(0).block->ref_count(), 2u);
}

TEST_F(IOSliceTest, ThreePiecesMakeABigViewAndTwoReturnToTheSmallView) {
    const std::string bytes = pattern(30);
    const uint64_t rings = IOSlice::new_bigview_count();
    IOSlice s = separate_pieces(bytes, 3);
    EXPECT_EQ(IOSlice::new_bigview_count(), rings + 1);
    EXPECT_EQ(s.size(), 30u);
    EXPECT_EQ(s.piece_count(), 3u);

    // Popping from a copy leaves s intact, so its pieces can serve as the reference for which
    // block must remain in which place.
    IOSlice front_popped = s;
    ASSERT_EQ(front_popped.pop_front_piece(), 0);
    EXPECT_EQ(front_popped.to_string(), bytes.substr(10));
    EXPECT_EQ(front_popped.piece_count(), 2u);
    EXPECT_EQ(front_popped.piece_at(0).block, s.piece_at(1).block);

    IOSlice back_popped = s;
    ASSERT_EQ(back_popped.pop_back_piece(), 0);
    EXPECT_EQ(back_popped.to_string(), bytes.substr(0, 20));
    EXPECT_EQ(back_popped.piece_at(1).block, s.piece_at(1).block);

    // Dropping its front piece also gave up front_popped's reference to this block.
    EXPECT_EQ(s.piece_at(0).block->ref_count(), 2u);  // s and back_popped

    // With nothing to remove, the piece operations report -1 instead of asserting.
    IOSlice none;
    EXPECT_EQ(none.pop_front_piece(), -1);
    EXPECT_EQ(none.pop_back_piece(), -1);
    EXPECT_EQ(none.moveout_front_piece(), -1);
}

TEST_F(IOSliceTest, AdjacentPiecesOfOneBlockMerge) {
    Block* b = ioslice::create_block(100);
    b->size = 100;
    IOSlice s;
    // The second piece begins at 10, where the first ends, so the two become one. The merged piece
    // needs a single reference, which together with the test's own makes 2.
    s.push_back_piece(BlockPiece{0, 10, b});
    s.push_back_piece(BlockPiece{10, 5, b});
    EXPECT_EQ(s.piece_count(), 1u);
    EXPECT_EQ(s.size(), 15u);
    EXPECT_EQ(b->ref_count(), 2u);

    b->inc_ref();  // handed over, and released because it merges
    s.move_back_piece(BlockPiece{15, 5, b});
    EXPECT_EQ(b->ref_count(), 2u);
    EXPECT_EQ(s.piece_count(), 1u);

    s.push_back_piece(BlockPiece{50, 5, b});  // not adjacent
    EXPECT_EQ(s.piece_count(), 2u);
    EXPECT_EQ(b->ref_count(), 3u);
    s.push_back_piece(BlockPiece{55, 5, b});  // merges into slot 1
    // This third piece starts at 0 and does not continue the one ending at 60, so it takes a slot
    // of its own and the slice changes to the big view.
    s.push_back_piece(BlockPiece{0, 1, b});
    s.push_back_piece(BlockPiece{1, 1, b});  // merges in the big view
    // The pieces now cover 0 to 20, 50 to 60 and 0 to 2 of the block. Overlapping bytes are
    // counted for each piece that covers them, which gives a size of 32.
    EXPECT_EQ(piece_lengths(s), (std::vector<uint32_t>{20, 10, 2}));
    EXPECT_EQ(s.size(), 32u);
    s.clear();
    EXPECT_EQ(b->ref_count(), 1u);
    b->dec_ref();
}

// clear gives up the references of consecutive pieces of one block together, and frees a block
// only with its last reference, also when other slices hold pieces of it in between.
TEST_F(IOSliceTest, ClearReleasesRunsOfPiecesOfOneBlock) {
    Block* a = ioslice::create_block(64);
    Block* b = ioslice::create_block(64);
    a->size = b->size = 64;
    IOSlice s;
    IOSlice t;
    // s: a a b a (a big view); small_same: a a; small_mixed: a b; t: b.
    s.push_back_piece(BlockPiece{0, 1, a});
    s.push_back_piece(BlockPiece{2, 1, a});
    IOSlice small_same = s;
    s.push_back_piece(BlockPiece{0, 1, b});
    s.push_back_piece(BlockPiece{4, 1, a});
    t.push_back_piece(BlockPiece{8, 1, b});
    IOSlice small_mixed;
    small_mixed.push_back_piece(BlockPiece{0, 1, a});
    small_mixed.push_back_piece(BlockPiece{0, 1, b});
    a->dec_ref();  // the slices hold the blocks from now on
    b->dec_ref();
    EXPECT_EQ(a->ref_count(), 3u + 2 + 1);
    EXPECT_EQ(b->ref_count(), 1u + 1 + 1);
    // The b piece splits the pieces of a into a run of two and a run of one. Both runs must be
    // released, which takes the count of a from 6 to 3.
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(a->ref_count(), 2u + 1);
    EXPECT_EQ(b->ref_count(), 1u + 1);
    small_mixed.clear();
    EXPECT_EQ(a->ref_count(), 2u);
    EXPECT_EQ(b->ref_count(), 1u);
    t.clear();           // frees b
    small_same.clear();  // frees a with both references at once
    EXPECT_TRUE(small_same.empty());
}

// move_back_pieces takes the caller's references like move_back_piece, merges where a piece
// begins where the last ends, and makes at most one ring, of the size the pieces need.
TEST_F(IOSliceTest, MoveBackPiecesGrowsTheRingOnceAndMerges) {
    Block* b = ioslice::create_block(4096);
    b->size = 4096;
    // Pieces of 10 bytes every 20 bytes (none adjacent), and two that continue the last one.
    std::vector<BlockPiece> pieces;
    // Each piece ends 10 bytes before the next one starts, so none of these 40 merge. The last
    // covers 780 to 790, and the two added below extend it to 800.
    for (uint32_t i = 0; i < 40; ++i) {
        pieces.push_back(BlockPiece{i * 20, 10, b});
    }
    pieces.push_back(BlockPiece{39 * 20 + 10, 5, b});
    pieces.push_back(BlockPiece{39 * 20 + 15, 5, b});
    b->inc_ref(static_cast<uint32_t>(pieces.size()));  // handed over with the pieces

    IOSlice empty_then_many;
    const uint64_t rings = IOSlice::new_bigview_count();
    empty_then_many.move_back_pieces(pieces.data(), pieces.size());
    EXPECT_EQ(IOSlice::new_bigview_count(), rings + 1);  // one ring of 64, not 32 then 64
    EXPECT_EQ(empty_then_many.piece_count(), 40u);
    // 40 pieces of 10 bytes, plus the 10 bytes of the two that merged into the last.
    EXPECT_EQ(empty_then_many.size(), 40u * 10 + 10);
    EXPECT_EQ(empty_then_many.back_piece().length, 20u);
    EXPECT_EQ(b->ref_count(), 1u + 40);  // the two merged pieces' references were released

    // Into a big view with room: no ring; into a small view whose pieces all merge: none either.
    b->inc_ref(2);
    // 2000 does not follow the end at 800, so the first piece is new, and the second continues it.
    // Two pieces in make one more in the slice.
    const BlockPiece more[] = {BlockPiece{2000, 8, b}, BlockPiece{2008, 8, b}};
    empty_then_many.move_back_pieces(more, 2);
    EXPECT_EQ(empty_then_many.piece_count(), 41u);
    IOSlice small;
    small.push_back_piece(BlockPiece{3000, 4, b});
    b->inc_ref(3);
    // The offsets run on from the piece at 3000 to 3004, so the slice ends with one piece of 4 + 3
    // * 4 = 16 bytes.
    const BlockPiece adjacent[] = {BlockPiece{3004, 4, b}, BlockPiece{3008, 4, b},
                                   BlockPiece{3012, 4, b}};
    small.move_back_pieces(adjacent, 3);
    EXPECT_EQ(IOSlice::new_bigview_count(), rings + 2);  // the merging run made one and gave it up
    EXPECT_EQ(small.piece_count(), 1u);
    EXPECT_EQ(small.size(), 16u);
    // The test holds one reference, the large slice one for each of its 41 pieces, and small one
    // for its merged piece.
    EXPECT_EQ(b->ref_count(), 1u + 41 + 1);
    empty_then_many.clear();
    small.clear();
    EXPECT_EQ(b->ref_count(), 1u);
    b->dec_ref();
}

// clear_together releases exactly what clear() on each slice would, whatever the slices' shapes
// (empty, small, big, sharing blocks at the same or other positions, or not at all), and frees
// each block with its last reference.
TEST_F(IOSliceTest, ClearTogetherReleasesEverySliceLikeClear) {
    const std::string bytes = pattern(64 * 40);
    IOSlice source = separate_pieces(bytes, 40);
    IOSlice shard_a;
    IOSlice shard_b;
    IOSlice shifted;
    IOSlice small;
    IOSlice empty;
    // shard_a and shard_b share each block at the same position, while shifted holds the same
    // blocks in reverse order. A release that matched blocks by position alone would get shifted
    // wrong.
    for (size_t i = 0; i < 40; ++i) {
        shard_a.push_back_piece(source.piece_at(i));
        shard_b.push_back_piece(source.piece_at(i));
        shifted.push_back_piece(source.piece_at(39 - i));
    }
    small.push_back_piece(source.piece_at(7));
    IOSlice own = separate_pieces(pattern(300, 1), 5);
    Block* own_first = own.piece_at(0).block;
    // Block 7 is held by source, shard_a, shard_b, shifted and small.
    EXPECT_EQ(source.piece_at(7).block->ref_count(), 5u);
    // The empty slice stands between filled ones, so the release has to pass over it and go on.
    IOSlice* slices[] = {&shard_a, &empty, &shard_b, &shifted, &small, &own};
    own_first->inc_ref();  // kept to look at after the release
    IOSlice::clear_together(slices, 6);
    for (IOSlice* slice : slices) {
        EXPECT_TRUE(slice->empty());
        EXPECT_EQ(slice->piece_count(), 0u);
    }
    // source was not in the list, so its reference must be the one that is left. A lower count
    // would mean one released twice, a higher one a reference left behind.
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(source.piece_at(i).block->ref_count(), 1u) << i;
    }
    EXPECT_EQ(own_first->ref_count(), 1u);
    own_first->dec_ref();
    shard_a.push_back_piece(source.piece_at(0));  // a cleared slice is usable again
    EXPECT_EQ(shard_a.size(), 64u);
}

TEST_F(IOSliceTest, CopyAssignAndSwapShareBlocks) {
    // 70000 bytes fill two blocks and 4464 bytes of a third. Three pieces are the fewest that need
    // the big view.
    const std::string bytes = pattern(70000);
    IOSlice big;
    big.append(bytes);
    ASSERT_EQ(big.piece_count(), 3u);

    const uint64_t rings = IOSlice::new_bigview_count();
    // A copy gets a ring of its own but shares the blocks, so the ring counter and the block's
    // reference count both rise by one.
    IOSlice copy(big);
    EXPECT_EQ(IOSlice::new_bigview_count(), rings + 1);
    EXPECT_TRUE(copy.equals(big));
    EXPECT_EQ(big.piece_at(0).block->ref_count(), 2u);

    copy = copy;  // self-assignment
    EXPECT_EQ(copy.to_string(), bytes);
    IOSlice other_big = separate_pieces(pattern(3), 3);
    const uint64_t before = IOSlice::new_bigview_count();
    other_big = big;  // equal ring capacity: the ring is reused
    EXPECT_EQ(IOSlice::new_bigview_count(), before);
    EXPECT_TRUE(other_big.equals(big));

    // The ring of forty has 64 slots and that of big has 32. A ring is reused for an equal
    // capacity, so this assignment makes a new one.
    IOSlice forty = separate_pieces(pattern(40), 40);  // ring of 64
    const uint64_t before_64 = IOSlice::new_bigview_count();
    forty = big;
    EXPECT_EQ(IOSlice::new_bigview_count(), before_64 + 1);
    EXPECT_EQ(forty.to_string(), bytes);

    IOSlice small;
    small.append("small");
    // The two slices have different layouts here, one small view and one big, so the swap must
    // exchange the layout along with the pieces.
    small.swap(forty);
    EXPECT_EQ(small.to_string(), bytes);
    EXPECT_EQ(forty.to_string(), "small");

    // Moving passes the references on without changing their count. The content goes from small to
    // moved to forty, and the final count of 4 shows that no step added or lost one.
    IOSlice moved(std::move(small));
    EXPECT_TRUE(small.empty());
    EXPECT_EQ(moved.to_string(), bytes);
    forty = std::move(moved);
    EXPECT_EQ(forty.to_string(), bytes);
    EXPECT_EQ(big.piece_at(0).block->ref_count(), 4u);  // big, copy, other_big, forty
}

TEST_F(IOSliceTest, AppendSliceSharesAndMoveAppendTakesPieces) {
    IOSlice a, b;
    a.append(pattern(40000, 1));
    // A string literal can serve as user data because no deleter is given, so nothing tries to
    // free it.
    b.append_user_data(const_cast<char*>("user"), 4, nullptr, nullptr);
    b.append("tail");
    const std::string expected = a.to_string() + b.to_string();

    IOSlice shared = a;
    shared.append(b);
    EXPECT_EQ(shared.to_string(), expected);
    EXPECT_EQ(b.piece_at(0).block->ref_count(), 2u);

    IOSlice moved = a;
    IOSlice source = b;
    // The references of source pass to moved. The block is then held by b, shared and moved, which
    // is 3, and not by the emptied source.
    moved.append(std::move(source));
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(moved.to_string(), expected);
    EXPECT_EQ(b.piece_at(0).block->ref_count(), 3u);

    IOSlice into_empty;
    IOSlice whole = shared;
    into_empty.append(std::move(whole));
    EXPECT_TRUE(whole.empty());
    EXPECT_TRUE(into_empty.equals(shared));

    // The source grows while it is being read, so the append must stop at the pieces that were
    // there at the start.
    shared.append(shared);  // self-append doubles
    EXPECT_EQ(shared.to_string(), expected + expected);

    // The first piece appended merges into the last one, which is appended after it.
    Block* block = ioslice::create_block(20);
    std::memcpy(block->data, pattern(20).data(), 20);
    block->size = 20;
    IOSlice turned;
    // This hands over the reference from create_block and the next line adds one, so the test owns
    // none and needs no dec_ref at the end.
    turned.move_back_piece(BlockPiece{10, 10, block});
    turned.push_back_piece(BlockPiece{0, 10, block});
    const std::string before = turned.to_string();
    // The appended piece 10 to 20 continues the last piece 0 to 10 and turns it into 0 to 20. That
    // last piece is itself appended next and must still count as 10 bytes, or the result would be
    // 10 bytes too long.
    turned.append(turned);
    EXPECT_EQ(turned.to_string(), before + before);
}

TEST_F(IOSliceTest, UserDataDeleterRunsExactlyOnce) {
    // The counters are static so that the lambda can use them without a capture, since a lambda
    // with captures does not convert to a plain function pointer.
    static int calls = 0;
    static void* arg = nullptr;
    auto deleter = [](void* p) {
        ++calls;
        arg = p;
    };
    int user_token = 0;
    {
        IOSlice s;
        // Zero bytes of user data still make a piece, because something has to own the block until
        // the deleter can run. That is why empty() is false at size 0. The deleter receives the
        // user pointer when one is given.
        ASSERT_EQ(s.append_user_data(nullptr, 0, deleter, &user_token), 0);
        EXPECT_EQ(s.piece_count(), 1u);
        EXPECT_EQ(s.size(), 0u);
        EXPECT_FALSE(s.empty());
        IOSlice copy = s;
        IOSlice part;
        s.append_to(&part);
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(arg, &user_token);

    calls = 0;
    char* heap = new char[64];
    std::memcpy(heap, pattern(64).data(), 64);
    {
        IOSlice s;
        s.append_user_data(
            heap, 64,
            [](void* p) {
                delete[] static_cast<char*>(p);
                ++calls;
            },
            nullptr);
        IOSlice front;
        // The cut falls inside the single piece, so front covers bytes 0 to 20 and s covers 20 to
        // 64 of one block. Clearing s must not run the deleter, and the end of front must.
        s.cutn(&front, 20);  // split: both slices hold the block
        EXPECT_EQ(front.to_string() + s.to_string(), pattern(64));
        s.clear();
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(calls, 1);
}

TEST_F(IOSliceTest, UserDataLengthIsLimited) {
    static char bytes[1];
    IOSlice s;
    // The largest accepted length; the memory is never read.
    ASSERT_EQ(s.append_user_data(bytes, UINT32_MAX - 100, nullptr, nullptr), 0);
    EXPECT_EQ(s.size(), uint64_t{4294967195});
    s.clear();  // no deleter: only the block header goes
    // This length is one more than the one accepted above. The conversion to size_t keeps the
    // arithmetic in the parameter's own width.
    EXPECT_ASSERTION_FAILS(s.append_user_data(bytes, size_t{UINT32_MAX} - 99, nullptr, nullptr),
                           "size <= UINT32_MAX - 100");
}

// A 3 GiB user-data slice: piece offsets of 2^31 and more in either view, in copies, ranges,
// cuts and the input stream. The mapping is reserved, not committed: only the pages of the three
// marked bytes are ever touched.
TEST_F(IOSliceTest, UserDataSliceOfThreeGigabytes) {
    // 3221225472 bytes still fit an unsigned 32-bit length, and 2147483648 is the first offset
    // that a signed 32-bit integer cannot hold.
    constexpr size_t kSize = size_t{3} << 30;
    constexpr size_t kHigh = size_t{1} << 31;
    void* mapping = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    char* bytes = static_cast<char*>(mapping);
    bytes[0] = 'a';
    bytes[kHigh] = 'b';
    bytes[kSize - 1] = 'c';
    {
        IOSlice s;
        ASSERT_EQ(s.append_user_data(bytes, kSize, nullptr, nullptr), 0);
        EXPECT_EQ(s.size(), kSize);
        EXPECT_EQ(*s.fetch1(), 'a');

        IOSlice tail;
        // Ten bytes are asked for at the last position, so the range is clipped to one and its
        // piece starts at 3221225471.
        EXPECT_EQ(s.append_to(&tail, 10, kSize - 1), 1u);
        EXPECT_EQ(tail.front_piece().offset, kSize - 1);
        EXPECT_EQ(tail.to_string(), "c");

        // The front piece is shortened by moving its offset forward, so the slice keeps one piece,
        // now starting at 2^31 with 1 GiB left.
        EXPECT_EQ(s.pop_front(kHigh), kHigh);
        ASSERT_EQ(s.piece_count(), 1u);
        EXPECT_EQ(s.front_piece().offset, kHigh);
        EXPECT_EQ(s.size(), kSize - kHigh);
        EXPECT_EQ(*s.fetch1(), 'b');

        // Into the big view and back: the high offset survives both layouts.
        const IOSlice copy(s);
        // Two more pieces make three, which forces the big view. The pop below goes back to two
        // and with it to the small view.
        s.append(separate_pieces(pattern(20), 2));
        ASSERT_EQ(s.piece_count(), 3u);
        EXPECT_EQ(s.size(), kSize - kHigh + 20);
        EXPECT_EQ(s.front_piece().offset, kHigh);
        EXPECT_EQ(s.pop_back_piece(), 0);
        ASSERT_EQ(s.piece_count(), 2u);
        EXPECT_EQ(s.front_piece().offset, kHigh);
        EXPECT_EQ(*s.fetch1(), 'b');
        EXPECT_EQ(s.pop_back_piece(), 0);
        EXPECT_EQ(s.size(), copy.size());
        EXPECT_EQ(copy.front_piece().offset, kHigh);

        IOSlice front;
        // Leaves exactly one byte in s. The piece is split, so front keeps the high offset and s
        // starts at the mapping's last byte.
        EXPECT_EQ(s.cutn(&front, kSize - kHigh - 1), kSize - kHigh - 1);
        EXPECT_EQ(s.front_piece().offset, kSize - 1);
        EXPECT_EQ(s.to_string(), "c");
        EXPECT_EQ(front.front_piece().offset, kHigh);
        EXPECT_EQ(front.front_piece().length, kSize - kHigh - 1);
    }
    {
        // Pieces longer than INT_MAX leave the input stream in parts; BackUp returns into a part.
        IOSlice s;
        ASSERT_EQ(s.append_user_data(bytes, kSize, nullptr, nullptr), 0);
        IOSliceAsZeroCopyInputStream in(s);
        const void* data = nullptr;
        int size = 0;
        // Next reports its size as an int, so a piece of 3221225472 bytes cannot leave in one call
        // and the first part stops at 2147483647.
        ASSERT_TRUE(in.Next(&data, &size));
        EXPECT_EQ(data, bytes);
        EXPECT_EQ(size, INT_MAX);
        in.BackUp(1);
        ASSERT_TRUE(in.Next(&data, &size));
        EXPECT_EQ(data, bytes + INT_MAX - 1);
        // After the byte given back, reading resumes at 2147483646, and 3221225472 - 2147483646 =
        // 1073741826 bytes remain, which fit in one int.
        EXPECT_EQ(static_cast<size_t>(size), kSize - INT_MAX + 1);
        EXPECT_FALSE(in.Next(&data, &size));
        EXPECT_EQ(in.ByteCount(), static_cast<int64_t>(kSize));
        IOSliceAsZeroCopyInputStream skipping(s);
        // Skip takes an int as well, so two calls are needed: 2147483647 + 1073741824 =
        // 3221225471, one byte short of the end.
        EXPECT_TRUE(skipping.Skip(INT_MAX));
        EXPECT_TRUE(skipping.Skip(1 << 30));  // to the last byte
        ASSERT_TRUE(skipping.Next(&data, &size));
        EXPECT_EQ(data, bytes + kSize - 1);
        EXPECT_EQ(size, 1);
        EXPECT_EQ(*static_cast<const char*>(data), 'c');
    }
    ::munmap(mapping, kSize);
}

TEST_F(IOSliceTest, QueriesOverPieces) {
    // Queries on an empty slice answer with null or zero instead of asserting, and a slice with no
    // pieces counts as contiguous.
    IOSlice empty;
    EXPECT_EQ(empty.fetch1(), nullptr);
    EXPECT_EQ(empty.piece_ptr(0), nullptr);
    EXPECT_EQ(empty.backing_block(0).data, nullptr);
    EXPECT_EQ(empty.backing_block(0).size, 0u);
    EXPECT_TRUE(empty.contiguous());
    EXPECT_TRUE(empty.equals(IOSlice()));

    const std::string bytes = pattern(30);
    IOSlice s = separate_pieces(bytes, 3);
    EXPECT_EQ(s.backing_block_num(), 3u);
    EXPECT_EQ(*s.fetch1(), bytes[0]);
    EXPECT_EQ(s.piece_ptr(2), &s.piece_at(2));
    EXPECT_EQ(s.piece_ptr(3), nullptr);
    EXPECT_EQ(&s.back_piece(), &s.piece_at(2));
    EXPECT_EQ(std::string(s.backing_block(1).data, s.backing_block(1).size), bytes.substr(10, 10));
    EXPECT_FALSE(s.contiguous());

    // Pieces that follow each other in memory are contiguous; empty pieces are ignored.
    Block* b = ioslice::create_block(64);
    b->size = 64;
    IOSlice c;
    c.push_back_piece(BlockPiece{0, 8, b});
    // The empty piece keeps its neighbours from merging, so the slice has three pieces whose bytes
    // nevertheless lie side by side in memory.
    c.append_user_data(nullptr, 0, nullptr, nullptr);
    c.push_back_piece(BlockPiece{8, 8, b});
    EXPECT_EQ(c.piece_count(), 3u);
    EXPECT_TRUE(c.contiguous());
    // The previous piece ends at 16 and this one starts at 20, so the gap of 4 bytes breaks the
    // run.
    c.push_back_piece(BlockPiece{20, 8, b});
    EXPECT_FALSE(c.contiguous());
    b->dec_ref();
}

TEST_F(IOSliceTest, EqualsComparesBytesAcrossPieceBoundaries) {
    const std::string bytes = pattern(1000);
    // Three and seven pieces put the boundaries in different places, so the comparison has to
    // advance through both slices by unequal steps.
    IOSlice three = separate_pieces(bytes, 3);
    IOSlice seven = separate_pieces(bytes, 7);
    IOSlice one;
    one.append(bytes);
    EXPECT_TRUE(three.equals(seven));
    EXPECT_TRUE(seven.equals(one));
    EXPECT_TRUE(one.equals(IOPiece(bytes)));
    EXPECT_TRUE(three.equals(IOPiece(bytes)));

    std::string changed = bytes;
    // Only the last byte differs, so a comparison that stops early would wrongly report equality.
    changed[999] ^= 1;
    EXPECT_FALSE(three.equals(separate_pieces(changed, 5)));
    EXPECT_FALSE(seven.equals(IOPiece(changed)));
    EXPECT_FALSE(three.equals(separate_pieces(bytes.substr(1), 3)));
    EXPECT_FALSE(one.equals(IOPiece(bytes.data(), 999)));
}

TEST_F(IOSliceTest, CopyToAndAppendToPositions) {
    const std::string bytes = pattern(300);
    IOSlice s = separate_pieces(bytes, 3);
    char buffer[400];
    // A position equal to the size is allowed and yields nothing. At 250 the request for 1000
    // bytes is clipped to the remaining 50.
    EXPECT_EQ(s.copy_to(buffer, 10, 300), 0u);
    EXPECT_EQ(s.copy_to(buffer, 0, 5), 0u);
    EXPECT_EQ(s.copy_to(buffer, 1000, 250), 50u);
    EXPECT_EQ(std::string(buffer, 50), bytes.substr(250));
    EXPECT_EQ(s.copy_to(buffer, 150, 50), 150u);
    EXPECT_EQ(std::string(buffer, 150), bytes.substr(50, 150));

    std::string text = "old content";
    EXPECT_EQ(s.copy_to(&text, 5, 300), 0u);
    EXPECT_EQ(text, "old content");
    EXPECT_EQ(s.copy_to(&text, 20, 95), 20u);
    EXPECT_EQ(text, bytes.substr(95, 20));
    text = "old";
    EXPECT_EQ(s.append_to(&text, 20, 195), 20u);
    EXPECT_EQ(text, "old" + bytes.substr(195, 20));

    IOSlice shared;
    shared.append("head");
    // Bytes 90 to 210 take 10 from the first piece, all 100 of the second and 10 from the third.
    // They are shared, so the layout shows these cuts and the middle piece keeps its block.
    EXPECT_EQ(s.append_to(&shared, 120, 90), 120u);
    EXPECT_EQ(shared.to_string(), "head" + bytes.substr(90, 120));
    EXPECT_EQ(piece_lengths(shared), (std::vector<uint32_t>{4, 10, 100, 10}));
    EXPECT_EQ(shared.piece_at(2).block, s.piece_at(1).block);

    IOSlice copied;
    EXPECT_EQ(s.copy_to(&copied, 120, 90), 120u);
    EXPECT_EQ(copied.to_string(), bytes.substr(90, 120));
    EXPECT_EQ(copied.piece_count(), 1u);  // copies land in the thread's shared block
}

TEST_F(IOSliceTest, FetchPointsIntoTheFirstPieceOrCopies) {
    const std::string bytes = pattern(30);
    IOSlice s = separate_pieces(bytes, 3);
    char d[32] = {};
    // Ten bytes lie wholly in the first piece, so the result points into the slice and the buffer
    // stays untouched. Twenty-five bytes cross pieces and have to be copied.
    EXPECT_EQ(s.fetch(d, 10), s.backing_block(0).data);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(s.fetch(d, 25), d);
    EXPECT_EQ(std::string(d, 25), bytes.substr(0, 25));
    EXPECT_EQ(s.fetch(d, 31), nullptr);
    EXPECT_EQ(IOSlice().fetch(d, 0), nullptr);
}

TEST_F(IOSliceTest, RemovingFromBothEnds) {
    const std::string bytes = pattern(300);
    IOSlice s = separate_pieces(bytes, 3);
    EXPECT_EQ(s.pop_front(15), 15u);
    // Takes the whole third piece and 15 bytes of the second. With the 15 removed at the front,
    // two pieces of 85 bytes remain.
    EXPECT_EQ(s.pop_back(115), 115u);
    EXPECT_EQ(s.to_string(), bytes.substr(15, 170));
    EXPECT_EQ(piece_lengths(s), (std::vector<uint32_t>{85, 85}));
    EXPECT_EQ(s.pop_front(1000), 170u);
    EXPECT_TRUE(s.empty());
    s = separate_pieces(bytes, 3);
    EXPECT_EQ(s.pop_back(300), 300u);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.piece_count(), 0u);

    s = separate_pieces(bytes, 3);
    IOSlice out;
    out.append("x");
    // The first piece moves over whole and the second is split after 50 bytes, with one half in
    // each slice.
    EXPECT_EQ(s.cutn(&out, 150), 150u);
    EXPECT_EQ(out.to_string(), "x" + bytes.substr(0, 150));
    EXPECT_EQ(s.to_string(), bytes.substr(150));
    EXPECT_EQ(s.front_piece().block, out.back_piece().block);  // the split piece is shared
    EXPECT_EQ(s.cutn(&out, 1000), 150u);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(out.to_string(), "x" + bytes);

    char buffer[300];
    // Takes the x and 100 bytes, which leaves 200 for the string cuts below: 0, then 50, then the
    // remaining 150.
    EXPECT_EQ(out.cutn(buffer, 101), 101u);
    EXPECT_EQ(std::string(buffer, 101), "x" + bytes.substr(0, 100));
    std::string text = "keep:";
    EXPECT_EQ(out.cutn(&text, 0), 0u);
    EXPECT_EQ(out.cutn(&text, 50), 50u);
    EXPECT_EQ(text, "keep:" + bytes.substr(100, 50));
    EXPECT_EQ(out.cutn(&text, 1000), 150u);
    EXPECT_EQ(text, "keep:" + bytes.substr(100));

    char one = '?';
    // On an empty slice cut1 reports 0 and must not write to the output character.
    EXPECT_EQ(out.cut1(&one), 0u);
    EXPECT_EQ(one, '?');
    out.append("ab");
    EXPECT_EQ(out.cut1(&one), 1u);
    EXPECT_EQ(one, 'a');
    EXPECT_EQ(out.to_string(), "b");
}

TEST_F(IOSliceTest, ResizeShrinksOrFills) {
    IOSlice s;
    s.append("abcdef");
    EXPECT_EQ(s.resize(3), 0);
    EXPECT_EQ(s.to_string(), "abc");
    EXPECT_EQ(s.resize(6, 'z'), 0);
    EXPECT_EQ(s.to_string(), "abczzz");
    // Without a fill argument the new bytes are zero. Growing from 6 to 40000 bytes needs more
    // than one block, so the fill has to carry on across them.
    EXPECT_EQ(s.resize(40000), 0);
    EXPECT_EQ(s.size(), 40000u);
    EXPECT_EQ(s.to_string().substr(6), std::string(40000 - 6, '\0'));
    EXPECT_EQ(s.resize(0), 0);
    EXPECT_TRUE(s.empty());
}

TEST_F(IOSliceTest, ResetForgetsMovedOutPieces) {
    IOSlice s;
    s.append("moved out");
    // This copies the piece without taking a reference. reset() then forgets the piece without
    // releasing it, so the slice's reference now belongs to p, and the dec_ref below is what gives
    // it back.
    BlockPiece p = s.front_piece();
    s.reset();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(p.block->ref_count(), 2u);  // the piece's and the cache's
    p.block->dec_ref();
}

TEST_F(IOSliceTest, SlicesMoveAcrossThreads) {
    IOSlice s;
    s.append(pattern(50000));
    // The copy shares its blocks with s, so releasing it on the other thread must leave the bytes
    // of s readable here.
    IOSlice copy = s;
    std::string seen;
    std::thread([moved = std::move(copy), &seen]() mutable {
        seen = moved.to_string();
        moved.clear();  // released on this thread
    }).join();
    EXPECT_EQ(seen, pattern(50000));
    EXPECT_EQ(s.to_string(), pattern(50000));
}

TEST_F(IOSliceTest, CopiesReleasedConcurrentlyFreeEachBlockOnce) {
    IOSlice s;
    s.append(pattern(200000));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The copy is captured by value before the thread starts, so each thread has a slice of
        // its own and only the blocks and their counts are shared.
        threads.emplace_back([copy = s]() mutable {
            for (int i = 0; i < 2000; ++i) {
                IOSlice part;
                // The highest start is 1999 * 61 = 121939 and 70000 more bytes end at 191939, so
                // the range fits inside the 200000 bytes in each round.
                copy.append_to(&part, 70000, static_cast<size_t>(i) * 61);
                IOSlice whole = copy;
                // Cutting from a fresh copy splits or moves pieces without changing the thread's
                // own slice. It adds reference changes that compete with the other threads.
                whole.cutn(&part, 1000);
            }
            copy.clear();
        });
    }
    s.clear();  // the threads' copies may now hold the last references
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace
}  // namespace zumet::vorn::common
