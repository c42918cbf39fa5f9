// The shard layout: shard lengths, the append and seal rules of each shard role, and the code
// shard's tail copy, checked against worked examples with k = 4, m = 2, U = 4096 (W = 16384).
#include <gtest/gtest.h>

#include "cluster/shard_layout.h"
#include "common/error_code.h"

namespace zumet::vorn::testcluster {
namespace {

// Four of these make the 16384-byte stripe that the expected figures below are worked out from.
constexpr uint32_t kUnit = 4096;

// The index affects the length of data shards only; the tests pass 4 for a code shard, the first
// index after the four data shards.
ShardGeometry Shard(ShardGeometry::Role role, uint32_t index) {
    // The values are positional and follow the member order of ShardGeometry. Several neighbours
    // share one type, so reordering those members would still compile but change the geometry. The
    // last value is a chunk size of 67108864 bytes.
    return ShardGeometry{role, index, 4, kUnit, 64u << 20};
}

// Besides the single lengths, this checks that the data shards together hold each chunk byte
// exactly once in number, while a code shard's length follows its own rule.
TEST(ShardLayout, ShardLengthsFollowTheStripes) {
    using Role = ShardGeometry::Role;
    struct Case {
        uint64_t chunk_length;
        uint64_t data[4];
        uint64_t code;
    };
    // In the first row, 40000 is two full stripes plus 7232 bytes: shard 0 gets a whole third
    // unit, shard 1 gets 3136 bytes, and the others stay at 8192. The code shard holds 8192 + 7232
    // = 15424. Completing the third stripe at 49152 shrinks it to 12288, because one unit replaces
    // the tail copy, so code shard lengths do not grow steadily with the chunk.
    const Case cases[] = {
        {40000, {12288, 11328, 8192, 8192}, 15424},
        {40960, {12288, 12288, 8192, 8192}, 16384},
        {49152, {12288, 12288, 12288, 12288}, 12288},
        {3000, {3000, 0, 0, 0}, 3000},
        {0, {0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        uint64_t sum = 0;
        for (uint32_t j = 0; j < 4; ++j) {
            EXPECT_EQ(Shard(Role::kDataShard, j).ShardLength(c.chunk_length), c.data[j])
                << c.chunk_length << " shard " << j;
            // Adds the table's expected values, not the computed ones, so the later sum check
            // guards against a mistake in the table itself.
            sum += c.data[j];
        }
        EXPECT_EQ(sum, c.chunk_length);
        EXPECT_EQ(Shard(Role::kCodeShard, 4).ShardLength(c.chunk_length), c.code);
        EXPECT_EQ(Shard(Role::kReplica, 0).ShardLength(c.chunk_length), c.chunk_length);
    }
}

// The code-shard requests of a sequence of appends, as the client's encoder cuts them (offset:
// where the partial stripe begins; extent: the trailing tail bytes), applied to one code shard.
TEST(ShardLayout, CodeShardKeepsUnitsAndTailCopyAcrossAppends) {
    const ShardGeometry code = Shard(ShardGeometry::Role::kCodeShard, 4);
    struct Step {
        const char* what;
        AppendRequest request;  // offset, data length, logical size, extent
        uint32_t write_position;
        CodeShardContent after;  // units, tail chunk offset, tail length
    };
    // The first three steps keep offset 0 because no unit is complete yet, while the write
    // position moves with the tail. The fourth sends one unit and an empty extent, replacing all
    // 12288 tail bytes. The fifth sends 15424 bytes, of which 15424 - 7232 = 8192 are two code
    // units, so the coded length becomes 12288 and the tail starts at chunk byte 49152.
    const Step steps[] = {
        {"10000 bytes in rep", {0, 10000, 10000, true, 0, 10000}, 0, {0, 0, 10000}},
        {"1000 more in rep", {0, 1000, 11000, true, 10000, 1000}, 10000, {0, 0, 11000}},
        {"1288 more, still partial", {0, 1288, 12288, true, 11000, 1288}, 11000, {0, 0, 12288}},
        {"4096 complete the stripe", {0, kUnit, 16384, true, 16384, 0}, 0, {kUnit, 16384, 0}},
        {"40000 more: two stripes and a 7232-byte tail",
         {kUnit, 2 * kUnit + 7232, 56384, true, 49152, 7232},
         kUnit,
         {3 * kUnit, 49152, 7232}},
    };
    // Starts as an empty shard and carries each step's result into the next, so the order of the
    // steps matters.
    CodeShardContent content;
    for (const Step& step : steps) {
        AppendPlan plan;
        // A refused step ends the test here, since the following steps would start from content
        // that was never reached.
        ASSERT_EQ(PlanAppend(code, content.length(), content, step.request, &plan), 0) << step.what;
        EXPECT_EQ(plan.write_position, step.write_position) << step.what;
        EXPECT_EQ(plan.code_content.coded_length, step.after.coded_length) << step.what;
        EXPECT_EQ(plan.code_content.tail_chunk_offset, step.after.tail_chunk_offset) << step.what;
        EXPECT_EQ(plan.code_content.tail_length, step.after.tail_length) << step.what;
        // Ties the append rule to the independent length formula: after the last step both give
        // 12288 + 7232 = 19520.
        EXPECT_EQ(plan.code_content.length(), code.ShardLength(step.request.chunk_length_after))
            << step.what;
        content = plan.code_content;
    }
}

// Covers both result codes. Which one a request gets depends on the order of checks in PlanAppend,
// so a request breaking several rules reports the first one met.
TEST(ShardLayout, RefusesAppendsThatBreakTheLayout) {
    using Role = ShardGeometry::Role;
    const int kMismatch = error::kChunkServerOffsetDoesNotMatchCurrentChunkLength;
    const int kInvalid = error::kChunkServerChunkInvalidParameter;
    const CodeShardContent tail{0, 0, 10000};  // a code shard holding a 10000-byte tail copy
    struct Case {
        const char* what;
        Role role;
        uint32_t index;
        uint32_t current_length;
        CodeShardContent content;
        AppendRequest request;
        int expected;
    };
    // The two 12000-byte tail cases differ in one point. With the extent at 11000 it would end
    // correctly at 12000 but leaves a gap after the 10000 bytes held, giving a mismatch. With the
    // extent at 10000 it continues the tail but ends at 11000, giving an invalid parameter. The
    // 5000 code bytes fail since 904 remain after one unit, and the replica with size 120 fails
    // since its bytes end at 110.
    const Case cases[] = {
        {"replica not at its end",
         Role::kReplica,
         0,
         100,
         {},
         {50, 10, 60, false, 0, 0},
         kMismatch},
        {"replica with a wrong logical size",
         Role::kReplica,
         0,
         100,
         {},
         {100, 10, 120, false, 0, 0},
         kInvalid},
        {"replica beyond the chunk size",
         Role::kReplica,
         0,
         0,
         {},
         {0, 10, (64u << 20) + 1, false, 0, 0},
         kInvalid},
        {"empty append", Role::kReplica, 0, 0, {}, {0, 0, 0, false, 0, 0}, kInvalid},
        {"replica with an extent", Role::kReplica, 0, 0, {}, {0, 10, 10, true, 0, 10}, kInvalid},
        {"data shard given bytes of another shard",
         Role::kDataShard,
         1,
         0,
         {},
         {0, 4096, 4096, false, 0, 0},
         kInvalid},
        {"code shard without extent",
         Role::kCodeShard,
         4,
         0,
         {},
         {0, 100, 100, false, 0, 0},
         kInvalid},
        {"code shard addressed after its tail",
         Role::kCodeShard,
         4,
         10000,
         tail,
         {10000, 1000, 11000, true, 10000, 1000},
         kMismatch},
        {"tail bytes that do not continue the tail",
         Role::kCodeShard,
         4,
         10000,
         tail,
         {0, 1000, 12000, true, 11000, 1000},
         kMismatch},
        {"code bytes that are not whole units",
         Role::kCodeShard,
         4,
         10000,
         tail,
         {0, 5000, 16384, true, 16384, 0},
         kInvalid},
        {"extent longer than the data",
         Role::kCodeShard,
         4,
         10000,
         tail,
         {0, 100, 10100, true, 10000, 200},
         kInvalid},
        {"tail that does not end at the logical size",
         Role::kCodeShard,
         4,
         10000,
         tail,
         {0, 1000, 12000, true, 10000, 1000},
         kInvalid},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so values a refused request left in the plan cannot reach the
        // next one.
        AppendPlan plan;
        EXPECT_EQ(PlanAppend(Shard(c.role, c.index), c.current_length, c.content, c.request, &plan),
                  c.expected)
            << c.what;
    }
}

// Checks shortening for each role, and that a seal can neither lengthen a shard nor reach back
// into its code units.
TEST(ShardLayout, SealKeepsThePrefixOfTheSealedLength) {
    using Role = ShardGeometry::Role;
    const int kInvalid = error::kChunkServerInvalidSealLen;
    // A chunk of 40000 bytes: code shards hold 2 units and a 7232-byte tail copy.
    const CodeShardContent code{8192, 32768, 7232};
    struct Case {
        const char* what;
        Role role;
        uint32_t index;
        uint32_t current_length;
        uint32_t seal_length;
        int expected;
        uint32_t new_length;
    };
    // Sealing at 38000 leaves 5232 bytes in the partial stripe, so data shard 1 keeps 8192 + 1136
    // = 9328. At 33000 a code shard keeps 232 tail bytes, giving 8424. At 30000 the formula gives
    // 4096 + 13616 = 17712, more than the 15424 held, so the length check already refuses it
    // before units are compared.
    const Case cases[] = {
        {"replica at its length", Role::kReplica, 0, 5000, 5000, 0, 5000},
        {"replica shorter", Role::kReplica, 0, 5000, 3000, 0, 3000},
        {"replica longer than it is", Role::kReplica, 0, 5000, 5001, kInvalid, 0},
        {"data shard 1 at the chunk length", Role::kDataShard, 1, 11328, 40000, 0, 11328},
        {"data shard 1 cut inside its tail unit", Role::kDataShard, 1, 11328, 38000, 0, 9328},
        {"code shard at the chunk length", Role::kCodeShard, 4, 15424, 40000, 0, 15424},
        {"code shard cut inside the tail copy", Role::kCodeShard, 4, 15424, 33000, 0, 8424},
        {"code shard cut into its units", Role::kCodeShard, 4, 15424, 30000, kInvalid, 0},
        {"code shard longer than it is", Role::kCodeShard, 4, 15424, 41000, kInvalid, 0},
    };
    for (const Case& c : cases) {
        uint32_t new_length = 0;
        CodeShardContent new_content;
        // The code shard content is passed for every role; for replicas and data shards PlanSeal
        // only copies it through.
        EXPECT_EQ(PlanSeal(Shard(c.role, c.index), c.current_length, code, c.seal_length,
                           &new_length, &new_content),
                  c.expected)
            << c.what;
        // A refusal leaves the length unwritten, so the zeros in the refused rows are placeholders
        // and are not compared.
        if (c.expected == 0) {
            EXPECT_EQ(new_length, c.new_length) << c.what;
        }
    }
}

// A read of a code shard that reaches its tail copy returns the whole copy, even past the bytes
// asked; other reads stop at what was asked or at the shard's end.
TEST(ShardLayout, CodeShardReadReturnsTheWholeTailCopy) {
    using Role = ShardGeometry::Role;
    const ShardGeometry code = Shard(Role::kCodeShard, 4);
    const ShardGeometry data = Shard(Role::kDataShard, 0);
    const CodeShardContent content{8192, 32768, 7232};  // a 40000-byte chunk
    const uint64_t code_length = content.length();      // 15424
    struct Case {
        const char* what;
        // A pointer, so that the loop can tell by address which geometry a row uses and pass the
        // tail content only for the code shard.
        const ShardGeometry* geometry;
        uint64_t shard_length;
        uint64_t offset;
        uint64_t asked;
        uint64_t expected;
    };
    // The first row ends exactly at 8192, where the tail begins, and so is not extended. Asking
    // for one byte from 8192 reaches into the tail and returns all 7232 bytes. Asking for 12288
    // from 0 runs on to 15424. Offset 16000 lies past the end and yields 0.
    const Case cases[] = {
        {"code units only", &code, code_length, 0, 8192, 8192},
        {"the tail stripe's unit", &code, code_length, 8192, 4096, 7232},
        {"all stripes of the chunk", &code, code_length, 0, 12288, 15424},
        {"one byte of the tail copy", &code, code_length, 8192, 1, 7232},
        {"past the shard's end", &code, code_length, 16000, 4096, 0},
        {"a data shard stops at what was asked", &data, 12288, 8192, 1000, 1000},
        {"a data shard stops at its end", &data, 12288, 8192, 8192, 4096},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadLength(*c.geometry, c.geometry == &code ? content : CodeShardContent{},
                             c.shard_length, c.offset, c.asked),
                  c.expected)
            << c.what;
    }
    // A code shard without a tail copy reads like any other shard.
    EXPECT_EQ(ReadLength(code, CodeShardContent{8192, 0, 0}, 8192, 4096, 8192), 4096u);
}

// The content is that of a 40000-byte chunk, with its tail copy at shard bytes 8192 to 15423.
TEST(ShardLayout, CountsTheTailBytesOfARead) {
    const CodeShardContent content{8192, 32768, 7232};
    // The range stops right before the first tail byte.
    EXPECT_EQ(TailBytesWithin(content, 0, 8192), 0u);
    // Half the range lies in code units; bytes 8192 to 12287 are the tail part.
    EXPECT_EQ(TailBytesWithin(content, 4096, 8192), 4096u);
    // A length far past the shard is capped at the tail's end.
    EXPECT_EQ(TailBytesWithin(content, 8192, 100000), 7232u);
    // Starting beyond the tail's end must count nothing.
    EXPECT_EQ(TailBytesWithin(content, 20000, 10), 0u);
}

}  // namespace
}  // namespace zumet::vorn::testcluster
