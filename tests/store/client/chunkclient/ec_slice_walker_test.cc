// The forward cursor over a slice's pieces and the batched sharing of its ranges: every range
// gives the slice's bytes whichever piece it starts in and in whatever order it is asked, and a
// batch hands each destination its ranges in order with exactly one block reference per piece.
#include "store/client/chunkclient/ec_slice_walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ec_test_support.h"

namespace zumet::vorn::store::cc::ectest {
namespace {

using common::IOSlice;

constexpr size_t kPiece = 700;

struct Range {
    uint64_t pos;
    uint64_t n;
};

// Ranges inside one piece, across piece boundaries, repeated, going back, and past the end.
const std::vector<Range> kRanges = {
    {0, 100},  {100, 600},  {650, 100},  {650, 100},  {1400, 700}, {2000, 2000},
    {300, 50}, {5000, 700}, {9900, 100}, {9950, 200}, {10000, 1},  {0, 10000},
};

TEST(ECSliceWalker, GivesTheSlicesBytesForEveryRange) {
    std::mt19937_64 random(1);
    const std::string bytes = RandomBytes(&random, 10000);
    const IOSlice slice = SliceOf(bytes, kPiece);
    ECSliceWalker walker(&slice);
    for (const Range& range : kRanges) {
        const std::string what = std::to_string(range.pos) + "+" + std::to_string(range.n);
        const std::string expected =
            range.pos < bytes.size() ? bytes.substr(range.pos, range.n) : std::string();
        const bool in_one_piece = range.pos + range.n <= bytes.size() &&
                                  range.pos / kPiece == (range.pos + range.n - 1) / kPiece;
        const char* in_place = walker.Contiguous(range.pos, range.n);
        EXPECT_EQ(in_place != nullptr, in_one_piece) << what;
        if (in_place != nullptr) {
            EXPECT_EQ(std::string(in_place, range.n), expected) << what;
        }
        // The rest of the piece that holds the range's start, up to the piece's end.
        IOSlice::BlockPiece rest{0, 0, nullptr};
        ASSERT_EQ(walker.PieceFrom(range.pos, &rest), range.pos < bytes.size()) << what;
        if (range.pos < bytes.size()) {
            const size_t piece_end = std::min(bytes.size(), (range.pos / kPiece + 1) * kPiece);
            EXPECT_EQ(std::string(rest.block->data + rest.offset, rest.length),
                      bytes.substr(range.pos, piece_end - range.pos))
                << what;
        }
        IOSlice shared;
        EXPECT_EQ(walker.AppendTo(range.pos, range.n, &shared), expected.size()) << what;
        EXPECT_EQ(StringOf(shared), expected) << what;
        std::string copied(range.n, '\0');
        EXPECT_EQ(walker.CopyTo(range.pos, range.n, copied.data()), expected.size()) << what;
        EXPECT_EQ(copied.substr(0, expected.size()), expected) << what;
    }
}

TEST(ECShareBatch, HandsEveryDestinationItsRangesInOrderWithOneReferencePerPiece) {
    std::mt19937_64 random(2);
    const std::string bytes = RandomBytes(&random, 10000);
    const IOSlice slice = SliceOf(bytes, kPiece);
    std::vector<uint32_t> refs_before;
    for (size_t i = 0; i < slice.piece_count(); ++i) {
        refs_before.push_back(slice.piece_at(i).block->ref_count());
    }
    {
        std::vector<IOSlice> destinations(3);
        std::vector<std::string> expected(3);
        ECSliceWalker walker(&slice);
        ECShareBatch batch(2);  // fewer than the ranges held back: the list grows
        for (size_t i = 0; i < kRanges.size(); ++i) {
            const Range& range = kRanges[i];
            const size_t to = i % destinations.size();
            if (range.pos < bytes.size()) {
                expected[to] += bytes.substr(range.pos, range.n);
            }
            batch.Share(&walker, range.pos, range.n, &destinations[to]);
        }
        batch.Flush();
        for (size_t to = 0; to < destinations.size(); ++to) {
            EXPECT_EQ(StringOf(destinations[to]), expected[to]) << "destination " << to;
        }
        // Every piece of a destination holds one reference more on its block.
        uint32_t pieces = 0;
        for (const IOSlice& destination : destinations) {
            pieces += static_cast<uint32_t>(destination.piece_count());
        }
        uint32_t added = 0;
        for (size_t i = 0; i < slice.piece_count(); ++i) {
            added += slice.piece_at(i).block->ref_count() - refs_before[i];
        }
        EXPECT_EQ(added, pieces);
    }
    for (size_t i = 0; i < slice.piece_count(); ++i) {
        EXPECT_EQ(slice.piece_at(i).block->ref_count(), refs_before[i]) << "piece " << i;
    }
}

}  // namespace
}  // namespace zumet::vorn::store::cc::ectest
