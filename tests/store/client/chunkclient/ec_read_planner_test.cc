// The EC read planners over a 4+2 placement group with 4 KiB units (W = 16384): the stage chosen
// and the shard spans of plain reads, the mock-down fault injection, and the stripe segments and
// shard ranges of sparse reads.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ec_test_support.h"
#include "store/client/chunkclient/ec_read_planner.h"
#include "store/client/chunkclient/ec_sparse_read_planner.h"

namespace zumet::vorn::store::cc::ectest {
namespace {

// Expected shape of one single-shard request. Offset and length count bytes inside the shard, not
// inside the chunk: chunk byte 15000 sits in the fourth 4096-byte unit of stripe 0, so it is shard
// 3, offset 15000 - 12288 = 2712.
struct ShardSpan {
    uint32_t shard;
    uint32_t offset;
    uint32_t length;
    // 64 for each 4096-byte unit read when the caller's range starts and ends on unit boundaries,
    // so 8192 bytes give 128. It is 0 when the range is unaligned, even if the shard itself is
    // read in whole units.
    uint32_t meta_length;
};

class ECReadPlannerTest : public ::testing::Test {
  protected:
    ECReadPlannerTest()
        : codec_(MakeCodec(4, 2)),
          active_(AllShards(6)),
          planner_(codec_.get(), StripeInfoOf(4, 4096), &active_, &options_),
          sparse_(&planner_) {}

    // Takes ownership of the raw pointer the planner returns; a refused read comes back as null,
    // so callers check before dereferencing. The fixed chunk id, flag and priority are the values
    // ExpectSpans looks for in every request.
    std::unique_ptr<ECChunkGroupIORequest> Plan(uint32_t offset, uint32_t length) {
        AioReadChunkContext ctx;
        ctx.chunk_id = 42;
        ctx.offset = offset;
        ctx.length = length;
        ctx.io_flag = 8;
        ctx.priority = 3;
        return std::unique_ptr<ECChunkGroupIORequest>(planner_.GenerateChunkIORequest(ctx));
    }

    // Matches on shard_idx rather than position, because positions shift after an earlier removal.
    // The erase invalidates the iterator, hence the immediate return. The planner holds a pointer
    // to this vector, so the next plan sees the removal.
    void RemoveShard(uint32_t shard) {
        for (auto it = active_.begin(); it != active_.end(); ++it) {
            if (it->shard_idx == shard) {
                active_.erase(it);
                return;
            }
        }
    }

    // Compares request i with span i, so the order of the requests counts as well as their
    // content. A failed ASSERT here leaves only this helper; the calling test carries on.
    static void ExpectSpans(const ECChunkGroupIORequest& group, const std::vector<ShardSpan>& spans,
                            const std::string& what) {
        ASSERT_EQ(group.TotalCount(), spans.size()) << what;
        for (uint32_t i = 0; i < spans.size(); ++i) {
            const SingleChunkIORequest* request = group.GetSingleChunkIORequest(i);
            EXPECT_EQ(request->GetShardIndex(), spans[i].shard) << what << " request " << i;
            EXPECT_EQ(request->offset, spans[i].offset) << what << " request " << i;
            EXPECT_EQ(request->GetDataLength(), spans[i].length) << what << " request " << i;
            EXPECT_EQ(request->GetMetaLength(), spans[i].meta_length) << what << " request " << i;
            // Shards 0 to 3 hold data and 4 and 5 hold code, so the request type follows from the
            // index alone.
            EXPECT_EQ(request->GetReqType(),
                      spans[i].shard < 4 ? kDataShardRequest : kCodeShardRequest)
                << what;
            EXPECT_EQ(request->op_, OP_READ) << what;
            EXPECT_EQ(request->chunk_id, 42u) << what;
            // The disk id differs per shard, so a request that carried another shard's address
            // would fail here.
            EXPECT_EQ(request->disk_address.disk_id, 100 + spans[i].shard) << what;
            EXPECT_EQ(request->io_flag, 8u) << what;
            EXPECT_EQ(request->priority, 3u) << what;
            EXPECT_FALSE(request->IsDecodeInEC()) << what;
            EXPECT_EQ(request->GetExtentLength(), 0u) << what;
        }
    }

    // Declaration order matters. Members are built top to bottom: planner_ takes pointers to the
    // codec, the shard list and the options, and sparse_ takes a pointer to planner_. Destruction
    // runs in reverse, so the planners go before what they point to. Tests change options_ and
    // active_ in place to steer later plans.
    ChunkClientOptions options_;
    common::ErasureCodeInterfaceRef codec_;
    std::vector<ShardInfoS> active_;
    ECReadPlanner planner_;
    ECSparseReadPlanner sparse_;
};

// Ranges shorter than one 16384-byte stripe whose data shards are all present stay at stage 1 and
// read just the bytes asked for.
TEST_F(ECReadPlannerTest, PartialReadsAskOnlyTheDataShardsOfTheRange) {
    struct Case {
        uint32_t offset;
        uint32_t length;
        std::vector<ShardSpan> spans;
        // Counts the stripes the chunk range touches, not the requests.
        uint32_t stripe_count;
    };
    // Pieces on the same shard merge. 2000+15000 ends at 17000: shard 0 gives 2096 bytes from
    // stripe 0 and 616 from stripe 1, which are adjacent within the shard, so one request of 2712
    // at offset 2000 covers both. For 15000+3000 shard 3 comes before shard 0, because requests
    // follow the order in which the range meets the shards.
    const Case cases[] = {
        {1000, 2000, {{0, 1000, 2000, 0}}, 1},
        {3000, 3000, {{0, 3000, 1096, 0}, {1, 0, 1904, 0}}, 1},
        {15000, 3000, {{3, 2712, 1384, 0}, {0, 4096, 1616, 0}}, 2},
        {2000, 15000, {{0, 2000, 2712, 0}, {1, 0, 4096, 0}, {2, 0, 4096, 0}, {3, 0, 4096, 0}}, 2},
        {4096, 8192, {{1, 0, 4096, 64}, {2, 0, 4096, 64}}, 1},
        {16384 + 12288, 4096, {{3, 4096, 4096, 64}}, 1},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.offset) + "+" + std::to_string(c.length);
        std::unique_ptr<ECChunkGroupIORequest> group = Plan(c.offset, c.length);
        ASSERT_NE(group, nullptr) << what;
        EXPECT_EQ(group->read_stage, 1) << what;
        ExpectSpans(*group, c.spans, what);
        EXPECT_EQ(group->stripe_count, c.stripe_count) << what;
        // Nothing is decoded at this stage, so each request has to succeed and none is spare.
        EXPECT_EQ(group->needed_count, c.spans.size()) << what;
        EXPECT_EQ(group->data_shard_count, 4u) << what;
        EXPECT_FALSE(group->HaveCodeShard()) << what;
        EXPECT_EQ(group->op_, OP_READ) << what;
    }
}

// A read of at least one stripe's length is widened to whole stripes. 1000+16384 ends at 17384, so
// it touches stripes 0 and 1 and takes 8192 bytes from each data shard.
TEST_F(ECReadPlannerTest, WholeReadsAskKShardsForWholeStripes) {
    std::unique_ptr<ECChunkGroupIORequest> group = Plan(1000, 16384);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->read_stage, 2);
    ExpectSpans(*group, {{0, 0, 8192, 0}, {1, 0, 8192, 0}, {2, 0, 8192, 0}, {3, 0, 8192, 0}},
                "1000+16384");
    EXPECT_EQ(group->stripe_count, 2u);
    EXPECT_EQ(group->needed_count, 4u);
    EXPECT_FALSE(group->HaveCodeShard());

    group = Plan(16384, 32768);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->read_stage, 2);
    ExpectSpans(
        *group,
        {{0, 4096, 8192, 128}, {1, 4096, 8192, 128}, {2, 4096, 8192, 128}, {3, 4096, 8192, 128}},
        "16384+32768");

    // A range that ends on a stripe boundary takes no further stripe.
    const ECReadBoundary boundary = planner_.GetReadBoundary(16384, 32768);
    // The arguments are a start and an exclusive end, not a length: 16384 to 32768 is exactly
    // stripe 1. One byte past a boundary, as in 100 to 16385, brings in the next stripe.
    EXPECT_EQ(boundary.aligned_start, 16384u);
    EXPECT_EQ(boundary.aligned_end, 32768u);
    EXPECT_EQ(boundary.stripe_count, 1u);
    EXPECT_EQ(planner_.GetReadBoundary(100, 16385).stripe_count, 2u);
}

// The removals add up through the test: shard 1, then 5, then 0, leaving five, four and three
// shards. Any four can rebuild a stripe, so the last step is the first to be refused.
TEST_F(ECReadPlannerTest, MissingShardsMoveTheReadToCodeShards) {
    RemoveShard(1);
    std::unique_ptr<ECChunkGroupIORequest> group = Plan(0, 16384);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->read_stage, 2);
    // Code shard 4 takes the place of shard 1. The range is still aligned, so the metadata length
    // stays 64.
    ExpectSpans(*group, {{0, 0, 4096, 64}, {2, 0, 4096, 64}, {3, 0, 4096, 64}, {4, 0, 4096, 64}},
                "whole read without shard 1");
    EXPECT_TRUE(group->HaveCodeShard());

    // Shard 1's bytes only: five shards are left, so every one is read whole (stage 3).
    group = Plan(4096 + 100, 200);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->read_stage, 3);
    ExpectSpans(
        *group,
        {{0, 0, 4096, 0}, {2, 0, 4096, 0}, {3, 0, 4096, 0}, {4, 0, 4096, 0}, {5, 0, 4096, 0}},
        "shard 1's bytes without shard 1");
    // Five requests go out, but any four answers are enough to decode.
    EXPECT_EQ(group->needed_count, 4u);
    EXPECT_TRUE(group->HaveCodeShard());

    // With shard 5 gone too exactly k are left: stage 2.
    RemoveShard(5);
    group = Plan(4096 + 100, 200);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->read_stage, 2);
    ExpectSpans(*group, {{0, 0, 4096, 0}, {2, 0, 4096, 0}, {3, 0, 4096, 0}, {4, 0, 4096, 0}},
                "shard 1's bytes without shards 1 and 5");

    // Fewer than k: no group.
    RemoveShard(0);
    EXPECT_EQ(Plan(0, 16384), nullptr);
    EXPECT_EQ(Plan(4096 + 100, 200), nullptr);
}

// Shards are taken down through the options alone; active_ keeps all six entries throughout.
TEST_F(ECReadPlannerTest, MockDownShards) {
    std::set<int> down;
    EXPECT_FALSE(planner_.GetMockDownInfo(&down));

    // Fixed counts take the lowest indexes of each kind: two data shards give 0 and 1, one code
    // shard gives 4. That leaves 2, 3 and 5, one short of the four a whole read needs.
    options_.data_shard_down_num = 2;
    options_.code_shard_down_num = 1;
    down.clear();
    EXPECT_TRUE(planner_.GetMockDownInfo(&down));
    EXPECT_EQ(down, (std::set<int>{0, 1, 4}));
    // A whole read has three shards left: refused; bytes on shards 2 and 3 are still partial.
    EXPECT_EQ(Plan(0, 16384), nullptr);
    // 8192+8192 covers just the units of shards 2 and 3, which are both up, so no decoding is
    // needed.
    std::unique_ptr<ECChunkGroupIORequest> group = Plan(8192, 8192);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->read_stage, 1);

    // Assigning over the object clears the earlier counts while keeping its address, which the
    // planner holds.
    options_ = ChunkClientOptions();
    options_.data_shard_down_num = 1;
    down.clear();
    EXPECT_TRUE(planner_.GetMockDownInfo(&down));
    EXPECT_EQ(down, (std::set<int>{0}));
    group = Plan(0, 16384);
    ASSERT_NE(group, nullptr);
    ExpectSpans(*group, {{1, 0, 4096, 64}, {2, 0, 4096, 64}, {3, 0, 4096, 64}, {4, 0, 4096, 64}},
                "shard 0 mocked down");

    struct Setting {
        uint32_t data_down;
        uint32_t code_down;
        std::vector<uint32_t> ids;
        bool on;
        std::set<int> down;
    };
    // Counts above the group's size, 5 data or 3 code shards, switch the mock off and leave the
    // set empty. The id list {7} alone does too, since the group has only shards 0 to 5, yet {7,
    // 1} turns it on and 7 is kept in the result. Listed ids and counts combine: {3} with two code
    // shards gives 3, 4 and 5.
    const Setting settings[] = {
        {5, 0, {}, false, {}},        {0, 3, {}, false, {}},        {0, 0, {7}, false, {}},
        {0, 0, {7, 1}, true, {1, 7}}, {0, 2, {3}, true, {3, 4, 5}},
    };
    for (const Setting& setting : settings) {
        options_ = ChunkClientOptions();
        options_.data_shard_down_num = setting.data_down;
        options_.code_shard_down_num = setting.code_down;
        options_.mock_down_shard_ids = setting.ids;
        down.clear();
        EXPECT_EQ(planner_.GetMockDownInfo(&down), setting.on);
        EXPECT_EQ(down, setting.down);
    }

    // Random draws stay within their kind and count.
    options_ = ChunkClientOptions();
    options_.data_shard_down_num = 2;
    options_.code_shard_down_num = 1;
    options_.random_mock_down = true;
    for (int i = 0; i < 20; ++i) {
        down.clear();
        ASSERT_TRUE(planner_.GetMockDownInfo(&down));
        ASSERT_EQ(down.size(), 3u);
        // The set is ordered, so its first element is the lowest index and must be a data shard,
        // and its last is the highest and must be a code shard.
        EXPECT_LT(*down.begin(), 4);
        EXPECT_GE(*down.rbegin(), 4);
    }
}

// With the last flag true, only the wanted shards will do. With both flags false, the call settles
// on four shards that can rebuild the stripe, and with the first true it returns every available
// one.
TEST_F(ECReadPlannerTest, MinimumShardsToRead) {
    std::set<int> want{1};
    std::set<int> real;
    EXPECT_EQ(planner_.GetMinAvailToReadShards(want, false, true, &real), 0);
    EXPECT_EQ(real, want);
    RemoveShard(1);
    real.clear();
    // The wanted shard is gone and substitutes are not allowed, so the call fails and leaves the
    // output empty. The clear beforehand keeps the previous result from hiding that.
    EXPECT_EQ(planner_.GetMinAvailToReadShards(want, false, true, &real), -12301);
    EXPECT_TRUE(real.empty());
    EXPECT_EQ(planner_.GetMinAvailToReadShards(want, true, false, &real), 0);
    EXPECT_EQ(real, (std::set<int>{0, 2, 3, 4, 5}));
    real.clear();
    want = {0, 1, 2, 3};
    EXPECT_EQ(planner_.GetMinAvailToReadShards(want, false, false, &real), 0);
    EXPECT_EQ(real, (std::set<int>{0, 2, 3, 4}));
    RemoveShard(2);
    RemoveShard(3);
    real.clear();
    // Shards 0, 4 and 5 remain, fewer than the four needed. This failure has a different code from
    // the one for a missing wanted shard.
    EXPECT_EQ(planner_.GetMinAvailToReadShards(want, false, false, &real), -5);
    EXPECT_TRUE(real.empty());
}

// ---- Sparse reads ----

struct Segment {
    uint32_t offset;
    uint32_t length;
};
// Where a segment's stripes lie. The index counts the stripes fetched, not those of the chunk:
// with segments at 0 and 50000, the second is in chunk stripe 3 but has index 1, as stripes 1 and
// 2 are skipped. Start and end are chunk offsets, with the end exclusive.
struct StripeSpan {
    uint32_t stripe_idx_offset;
    uint32_t count;
    uint32_t start;
    uint32_t end;
};

// Sparse reads fetch whole stripes even for 100 bytes, and segments sharing a stripe share its
// read.
TEST_F(ECReadPlannerTest, SparseReadsFetchEachStripeOnce) {
    struct Case {
        std::vector<Segment> segments;
        std::vector<ReadSegment> ranges;
        std::vector<StripeSpan> spans;
        uint32_t stripe_count;
        uint32_t expected_length;
    };
    // Take (10000,10000) and (25000,20000): the first covers stripes 0 and 1, the second 1 and 2.
    // Stripe 1 is read once, so each shard gets one range of 3 * 4096 = 12288 bytes. Adjacent
    // stripes merge into one range, while a gap, as before 50000, starts another. The expected
    // length sums what the caller asked for, not what is read.
    const Case cases[] = {
        {{{100, 200}}, {{0, 4096}}, {{0, 1, 0, 16384}}, 1, 200},
        {{{16000, 1000}}, {{0, 8192}}, {{0, 2, 0, 32768}}, 2, 1000},
        {{{0, 100}, {200, 100}}, {{0, 4096}}, {{0, 1, 0, 16384}, {0, 1, 0, 16384}}, 1, 200},
        {{{0, 16384}, {16384, 100}},
         {{0, 8192}},
         {{0, 1, 0, 16384}, {1, 1, 16384, 32768}},
         2,
         16484},
        {{{0, 100}, {16384, 100}, {32768, 100}},
         {{0, 12288}},
         {{0, 1, 0, 16384}, {1, 1, 16384, 32768}, {2, 1, 32768, 49152}},
         3,
         300},
        {{{0, 100}, {50000, 100}},
         {{0, 4096}, {12288, 4096}},
         {{0, 1, 0, 16384}, {1, 1, 49152, 65536}},
         2,
         200},
        {{{10000, 10000}, {25000, 20000}},
         {{0, 12288}},
         {{0, 2, 0, 32768}, {1, 2, 16384, 49152}},
         3,
         30000},
        {{{10000, 10000}, {20000, 1000}},
         {{0, 8192}},
         {{0, 2, 0, 32768}, {1, 1, 16384, 32768}},
         2,
         11000},
    };
    for (const Case& c : cases) {
        std::string what;
        // Sized up front, because the context stores pointers to the elements and growing the
        // vector would leave them dangling. It is also declared before the group, whose stripe
        // segments point into it, so it outlives the group.
        std::vector<ReadChunkSegment> segments(c.segments.size());
        AioSparseReadChunkContext ctx;
        ctx.chunk_id = 42;
        ctx.io_flag = 8;
        for (size_t i = 0; i < c.segments.size(); ++i) {
            segments[i].offset = c.segments[i].offset;
            segments[i].length = c.segments[i].length;
            ctx.segments.push_back(&segments[i]);
            what += "(" + std::to_string(c.segments[i].offset) + "," +
                    std::to_string(c.segments[i].length) + ")";
        }
        std::unique_ptr<ECChunkGroupSparseIORequest> group(
            sparse_.GenerateChunkSparseIORequest(ctx));
        ASSERT_NE(group, nullptr) << what;
        EXPECT_EQ(group->read_stage, 2) << what;
        EXPECT_EQ(group->stripe_count, c.stripe_count) << what;
        EXPECT_EQ(group->expected_length, c.expected_length) << what;
        EXPECT_EQ(group->needed_count, 4u) << what;
        EXPECT_EQ(group->data_shard_count, 4u) << what;
        EXPECT_FALSE(group->HaveCodeShardRequest()) << what;
        ASSERT_EQ(group->stripe_segs.size(), c.spans.size()) << what;
        for (size_t i = 0; i < c.spans.size(); ++i) {
            const SegStripe& seg = group->stripe_segs[i];
            EXPECT_EQ(seg.stripe_idx_offset_, c.spans[i].stripe_idx_offset) << what << " " << i;
            EXPECT_EQ(seg.count_, c.spans[i].count) << what << " " << i;
            EXPECT_EQ(seg.start_, c.spans[i].start) << what << " " << i;
            EXPECT_EQ(seg.end_, c.spans[i].end) << what << " " << i;
            // Compares addresses: the plan must refer back to the caller's own segment, not to a
            // copy.
            EXPECT_EQ(seg.segment_, &segments[i]) << what << " " << i;
        }
        ASSERT_EQ(group->SparseIORequestNum(), 4u) << what;
        for (uint32_t i = 0; i < 4; ++i) {
            const SparseChunkIORequest* request = group->GetSparseIORequest(i);
            EXPECT_EQ(request->GetShardIndex(), i) << what;
            EXPECT_EQ(request->disk_address.disk_id, 100 + i) << what;
            EXPECT_EQ(request->is_ec, 1) << what;
            EXPECT_EQ(request->io_flag, 8u) << what;
            EXPECT_EQ(request->group_request, group.get()) << what;
            // Every shard holds one unit of each stripe, so all four requests carry the same
            // ranges.
            ASSERT_EQ(request->read_segs.size(), c.ranges.size()) << what;
            for (size_t r = 0; r < c.ranges.size(); ++r) {
                EXPECT_EQ(request->read_segs[r].offset, c.ranges[r].offset) << what;
                EXPECT_EQ(request->read_segs[r].length, c.ranges[r].length) << what;
            }
        }
    }
}

// The 200 bytes lie wholly on shard 0, yet four shards are read, so losing shard 2 brings in code
// shard 4.
TEST_F(ECReadPlannerTest, SparseReadShardChoice) {
    ReadChunkSegment segment;
    segment.offset = 100;
    segment.length = 200;
    AioSparseReadChunkContext ctx;
    ctx.chunk_id = 42;
    ctx.segments.push_back(&segment);

    RemoveShard(2);
    std::unique_ptr<ECChunkGroupSparseIORequest> group(sparse_.GenerateChunkSparseIORequest(ctx));
    ASSERT_NE(group, nullptr);
    std::vector<uint32_t> shards;
    for (uint32_t i = 0; i < group->SparseIORequestNum(); ++i) {
        shards.push_back(group->GetSparseIORequest(i)->GetShardIndex());
    }
    EXPECT_EQ(shards, (std::vector<uint32_t>{0, 1, 3, 4}));
    EXPECT_TRUE(group->HaveCodeShardRequest());

    // A stage-3 group of the five available shards still needs four successes.
    group.reset(sparse_.GenerateFullStripeSparseReadRequest(ctx, {0, 1, 3, 4, 5}, 3));
    EXPECT_EQ(group->SparseIORequestNum(), 5u);
    EXPECT_EQ(group->needed_count, 4u);
    EXPECT_EQ(group->read_stage, 3);

    // Three shards mocked down: no group.
    active_ = AllShards(6);
    // The shard list is full again, so the refusal comes from the options alone: 0, 1 and 4 are
    // down and three shards remain. The sparse planner sees this through the planner it was built
    // on.
    options_.data_shard_down_num = 2;
    options_.code_shard_down_num = 1;
    EXPECT_EQ(sparse_.GenerateChunkSparseIORequest(ctx), nullptr);
}

}  // namespace
}  // namespace zumet::vorn::store::cc::ectest
