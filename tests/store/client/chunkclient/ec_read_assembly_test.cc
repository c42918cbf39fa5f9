// The assembly of erasure-coded reads from their shard replies (collection, stripe decode, tail
// and shard combining) over chunks written through the append encoder into in-memory shards
// that answer as the test cluster's chunk server does: the collection tables, the decode edge
// cases, the checks made on every reply as it arrives, and a degraded-read matrix for 4+2 and
// 8+3 over every failure set of up to m shards.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/error_code.h"
#include "ec_test_support.h"
#include "store/client/chunkclient/ec_read_collector.h"
#include "store/client/chunkclient/ec_read_planner.h"
#include "store/client/chunkclient/ec_sparse_read_planner.h"
#include "store/client/chunkclient/ec_stripe_decoder.h"
#include "store/client/chunkclient/ec_tail_combiner.h"

namespace zumet::vorn::store::cc::ectest {
namespace {

constexpr int kShardError = -error::kChunkServerChunkReadOrWriteIoError;
constexpr int kNotEnoughShards = -error::kChunkClientNotEnoughChunkShard;

// A codec that forwards to a real one but fails data decodes from the `fail_from`-th call on
// (1 = the first), to stop a read's decode part way.
class DecodeFailingCodec final : public common::ErasureCode {
  public:
    DecodeFailingCodec(common::ErasureCodeInterfaceRef inner, int fail_from)
        : inner_(std::move(inner)), fail_from_(fail_from) {}
    int init() override { return 0; }
    uint32_t get_chunk_count() const override { return inner_->get_chunk_count(); }
    uint32_t get_data_chunk_count() const override { return inner_->get_data_chunk_count(); }
    uint32_t get_chunk_size(uint32_t size) const override { return inner_->get_chunk_size(size); }
    int encode_chunks(const std::set<int>& want, std::map<int, rpc::IOBuf>* encoded) override {
        return inner_->encode_chunks(want, encoded);
    }
    int encode_chunks(std::vector<void*>* chunks, uint32_t length) override {
        return inner_->encode_chunks(chunks, length);
    }
    int decode_chunks(const std::set<int>& want, const std::map<int, rpc::IOBuf>& chunks,
                      std::map<int, rpc::IOBuf>* decoded) override {
        return inner_->decode_chunks(want, chunks, decoded);
    }
    int decode_chunks(const std::vector<void*>& chunks, std::vector<void*>* decoded,
                      uint32_t length) override {
        ++calls_;
        if (fail_from_ != 0 && calls_ >= fail_from_) {
            return -1;
        }
        return inner_->decode_chunks(chunks, decoded, length);
    }

  private:
    common::ErasureCodeInterfaceRef inner_;
    const int fail_from_;
    int calls_ = 0;
};

// What a read delivered.
struct ReadResult {
    int ret = 0;
    std::string data;
    std::string meta;
    std::vector<uint16_t> stages;  // of every group the read went through
};

// One erasure-coded chunk in memory with the whole read side of the backend over it.
class ECReadFixture {
  public:
    ECReadFixture(uint32_t k, uint32_t m, uint32_t unit, int fail_decode_from = 0)
        : k_(k),
          m_(m),
          codec_(std::make_shared<DecodeFailingCodec>(MakeCodec(k, m), fail_decode_from)),
          sinfo_(StripeInfoOf(k, unit)),
          combiner_(sinfo_),
          decoder_(codec_.get(), sinfo_, &stats_, &combiner_),
          collector_(sinfo_, &decoder_, &combiner_),
          active_(AllShards(k + m)),
          planner_(codec_.get(), sinfo_, &active_, &options_),
          sparse_(&planner_),
          encoder_(codec_.get(), sinfo_, &stats_),
          chunk_(k, m, unit),
          shards_(k, m, unit, 64u << 20) {}

    void Write(const std::string& data, const std::string& meta = {}) {
        AioAppendChunkContext ctx;
        ctx.data = SliceOf(data);
        ctx.meta = SliceOf(meta);
        ECChunkGroupIORequest* raw = nullptr;
        ASSERT_EQ(encoder_.GenerateChunkIORequest(ctx, chunk_.written_length(), AllShards(k_ + m_),
                                                  chunk_.caches(), &raw),
                  0);
        std::unique_ptr<ECChunkGroupIORequest> group(raw);
        for (uint32_t i = 0; i < group->TotalCount(); ++i) {
            ASSERT_EQ(shards_.Apply(*group->GetSingleChunkIORequest(i)), 0);
        }
        chunk_.EndAppend(data.size(), true);
        source_ += data;
        source_meta_ += meta;
    }

    // Shards left out of the active list (as the map would) for the next plans.
    void SetUnavailable(const std::set<uint32_t>& shards) {
        active_.clear();
        for (const ShardInfoS& shard : AllShards(k_ + m_)) {
            if (shards.count(shard.shard_idx) == 0) {
                active_.push_back(shard);
            }
        }
    }

    // Answers every request of the group: shards of `failing` with an error, the others from
    // the in-memory shards, each reply checked on receipt as the pool does.
    uint32_t Answer(ECChunkGroupIORequest* group, const std::set<uint32_t>& failing) {
        uint32_t successes = 0;
        for (uint32_t i = 0; i < group->TotalCount(); ++i) {
            SingleChunkIORequest* request = group->GetSingleChunkIORequest(i);
            if (failing.count(request->GetShardIndex()) != 0) {
                SimShards::Fail(request, kShardError);
                continue;
            }
            shards_.AnswerRead(request);
            if (request->result == 0) {
                request->result = collector_.CheckReadReply(request);
            }
            successes += request->result == 0 ? 1 : 0;
        }
        return successes;
    }
    uint32_t Answer(ECChunkGroupSparseIORequest* group, const std::set<uint32_t>& failing) {
        uint32_t successes = 0;
        for (uint32_t i = 0; i < group->SparseIORequestNum(); ++i) {
            SparseChunkIORequest* request = group->GetSparseIORequest(i);
            if (failing.count(request->GetShardIndex()) != 0) {
                SimShards::Fail(request, kShardError);
                continue;
            }
            shards_.AnswerSparseRead(request);
            if (request->result == 0) {
                request->result = collector_.CheckSparseReadReply(request);
            }
            successes += request->result == 0 ? 1 : 0;
        }
        return successes;
    }

    // A plain read through its stages as the pool runs them: the planned group, and once, when
    // it fails or falls short, an all-shards group.
    ReadResult Read(uint32_t offset, uint32_t length, const std::set<uint32_t>& failing,
                    uint64_t io_flag = 0) {
        ReadResult result;
        AioReadChunkContext ctx;
        ctx.chunk_id = 9;
        ctx.offset = offset;
        ctx.length = length;
        ctx.io_flag = io_flag;
        std::unique_ptr<ECChunkGroupIORequest> group(planner_.GenerateChunkIORequest(ctx));
        if (group == nullptr) {
            result.ret = kNotEnoughShards;
            return result;
        }
        for (;;) {
            result.stages.push_back(group->read_stage);
            const uint32_t successes = Answer(group.get(), failing);
            const bool meta_only = (io_flag & kIoFlagMetaOnly) != 0;
            int ret = kShardError;
            if (successes >= group->needed_count) {
                ctx.data.clear();
                ctx.meta.clear();
                ret = collector_.ConstructReadData(&ctx, group->GetSingleChunkIORequest(0));
                const uint64_t filled =
                    meta_only ? uint64_t{ctx.meta.size()} << kFooterOrder : ctx.data.size();
                if (ret != 0 || filled == ctx.length || group->read_stage == 3) {
                    result.ret = ret;
                    break;
                }
            } else if (group->read_stage == 3) {
                result.ret = kShardError;
                break;
            }
            std::set<int> want;
            planner_.GetWantToReadShards(&want);
            std::set<int> available;
            planner_.GetMinAvailToReadShards(want, true, false, &available);
            if (available.size() < k_) {
                result.ret = kNotEnoughShards;
                break;
            }
            ctx.data.clear();
            ctx.meta.clear();
            group.reset(planner_.GenerateAllShardsReadRequest(ctx, available));
        }
        result.data = StringOf(ctx.data);
        result.meta = StringOf(ctx.meta);
        return result;
    }

    // A sparse read through its stages; the segments' bytes back to back.
    ReadResult SparseRead(const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                          const std::set<uint32_t>& failing) {
        ReadResult result;
        std::vector<ReadChunkSegment> segments(ranges.size());
        AioSparseReadChunkContext ctx;
        ctx.chunk_id = 9;
        uint64_t expected = 0;
        for (size_t i = 0; i < ranges.size(); ++i) {
            segments[i].offset = ranges[i].first;
            segments[i].length = ranges[i].second;
            ctx.segments.push_back(&segments[i]);
            expected += ranges[i].second;
        }
        std::unique_ptr<ECChunkGroupSparseIORequest> group(
            sparse_.GenerateChunkSparseIORequest(ctx));
        if (group == nullptr) {
            result.ret = kNotEnoughShards;
            return result;
        }
        for (;;) {
            result.stages.push_back(group->read_stage);
            const uint32_t successes = Answer(group.get(), failing);
            for (ReadChunkSegment& segment : segments) {
                segment.data.clear();
                segment.meta.clear();
            }
            if (successes >= group->needed_count) {
                const int ret = collector_.ConstructReadData(&ctx, group->GetSparseIORequest(0));
                if (ret != 0 || group->read_length == expected || group->read_stage == 3) {
                    result.ret = ret;
                    break;
                }
            } else if (group->read_stage == 3) {
                result.ret = kShardError;
                break;
            }
            std::set<int> want;
            planner_.GetWantToReadShards(&want);
            std::set<int> available;
            planner_.GetMinAvailToReadShards(want, true, false, &available);
            if (available.size() < k_) {
                result.ret = kNotEnoughShards;
                break;
            }
            group.reset(sparse_.GenerateFullStripeSparseReadRequest(ctx, available, 3));
        }
        for (const ReadChunkSegment& segment : segments) {
            result.data += StringOf(segment.data);
            result.meta += StringOf(segment.meta);
        }
        return result;
    }

    // The planned group of a read, answered, for tests that look at one stage alone.
    std::unique_ptr<ECChunkGroupIORequest> PlanAndAnswer(AioReadChunkContext* ctx,
                                                         const std::set<uint32_t>& failing) {
        std::unique_ptr<ECChunkGroupIORequest> group(planner_.GenerateChunkIORequest(*ctx));
        if (group != nullptr) {
            Answer(group.get(), failing);
        }
        return group;
    }

    const std::string& source() const { return source_; }
    const std::string& source_meta() const { return source_meta_; }
    ECReadCollector& collector() { return collector_; }
    ECReadPlanner& planner() { return planner_; }
    ECTailCombiner& combiner() { return combiner_; }
    SimShards& shards() { return shards_; }
    RecordingStats& stats() { return stats_; }
    ChunkClientOptions& options() { return options_; }

  private:
    const uint32_t k_;
    const uint32_t m_;
    RecordingStats stats_;
    std::shared_ptr<DecodeFailingCodec> codec_;
    const ECStripeInfo sinfo_;
    ECTailCombiner combiner_;
    ECStripeDecoder decoder_;
    ECReadCollector collector_;
    ChunkClientOptions options_;
    std::vector<ShardInfoS> active_;
    ECReadPlanner planner_;
    ECSparseReadPlanner sparse_;
    ECAppendEncoder encoder_;
    SimChunk chunk_;
    SimShards shards_;
    std::string source_;
    std::string source_meta_;
};

std::string Expected(const std::string& source, uint32_t offset, uint32_t length) {
    return offset >= source.size() ? std::string() : source.substr(offset, length);
}

// ---- Stage 1 ----

TEST(ECReadAssembly, PartialReadsConcatenateTheDataShards) {
    std::mt19937_64 random(1);
    ECReadFixture fixture(4, 2, 4096);
    fixture.Write(RandomBytes(&random, 5 * 16384), RandomBytes(&random, 5 * 256));
    const std::string& source = fixture.source();
    const std::pair<uint32_t, uint32_t> ranges[] = {
        {1000, 2000}, {3000, 3000}, {15000, 3000}, {2000, 15000}, {16384 + 4000, 12000},
    };
    for (const auto& [offset, length] : ranges) {
        const ReadResult result = fixture.Read(offset, length, {});
        EXPECT_EQ(result.ret, 0);
        EXPECT_EQ(result.stages, std::vector<uint16_t>{1});
        EXPECT_TRUE(SameBytes(result.data, Expected(source, offset, length)))
            << offset << "+" << length;
        EXPECT_TRUE(result.meta.empty());
    }
    // Aligned reads carry their meta, also meta-only ones.
    ReadResult result = fixture.Read(4096, 8192, {});
    EXPECT_TRUE(SameBytes(result.data, source.substr(4096, 8192)));
    EXPECT_TRUE(SameBytes(result.meta, fixture.source_meta().substr(64, 128)));
    result = fixture.Read(4096, 8192, {}, kIoFlagMetaOnly);
    EXPECT_EQ(result.ret, 0);
    EXPECT_TRUE(result.data.empty());
    EXPECT_TRUE(SameBytes(result.meta, fixture.source_meta().substr(64, 128)));
}

TEST(ECReadAssembly, PartialCollectionStopsAtAShortReply) {
    std::mt19937_64 random(2);
    ECReadFixture fixture(4, 2, 4096);
    fixture.Write(RandomBytes(&random, 3 * 16384));
    const std::string& source = fixture.source();
    AioReadChunkContext ctx;
    ctx.offset = 2000;
    ctx.length = 15000;  // shard 0 (head and tail), then shards 1, 2, 3
    std::unique_ptr<ECChunkGroupIORequest> group = fixture.PlanAndAnswer(&ctx, {});
    ASSERT_NE(group, nullptr);

    // A middle reply short by 100 bytes: the prefix up to and with its bytes, no tail.
    SingleChunkIORequest* second = group->GetSingleChunkIORequest(2);
    second->data.pop_back(100);
    ASSERT_EQ(fixture.collector().ConstructReadData(&ctx, second), 0);
    EXPECT_TRUE(SameBytes(StringOf(ctx.data), source.substr(2000, 2096 + 4096 + 3996)));

    // A middle reply longer than asked is cut to what was asked.
    ctx.data.clear();
    second->data.clear();
    second->data = SliceOf(source.substr(8192, 4096) + "extra");
    ASSERT_EQ(fixture.collector().ConstructReadData(&ctx, second), 0);
    EXPECT_TRUE(SameBytes(StringOf(ctx.data), source.substr(2000, 15000)));

    // An empty first reply: nothing.
    ctx.data.clear();
    group->GetSingleChunkIORequest(0)->data.clear();
    ASSERT_EQ(fixture.collector().ConstructReadData(&ctx, second), 0);
    EXPECT_TRUE(ctx.data.empty());

    // A range inside one unit takes its one reply as delivered.
    AioReadChunkContext inside;
    inside.offset = 100;
    inside.length = 1000;
    group = fixture.PlanAndAnswer(&inside, {});
    group->GetSingleChunkIORequest(0)->data.pop_back(300);
    ASSERT_EQ(fixture.collector().ConstructReadData(&inside, group->GetSingleChunkIORequest(0)), 0);
    EXPECT_TRUE(SameBytes(StringOf(inside.data), source.substr(100, 700)));
}

// Every reply is cut to its request as it arrives; a code shard reply whose tail copy is longer
// than the reply or than a stripe, or whose code units exceed the request, is refused.
TEST(ECReadAssembly, RepliesAreCheckedOnReceipt) {
    ECReadFixture fixture(4, 2, 4096);
    ECSingleChunkIORequest data_reply(kDataShardRequest);
    data_reply.lc_shard_idx = 1;
    data_reply.data_length = 100;
    data_reply.meta_length = 1;
    data_reply.data = SliceOf(std::string(150, 'd'));
    data_reply.meta = SliceOf(std::string(3, 'm'));
    EXPECT_EQ(fixture.collector().CheckReadReply(&data_reply), 0);
    EXPECT_EQ(data_reply.data.size(), 100u);
    EXPECT_EQ(data_reply.meta.size(), 1u);

    struct Case {
        const char* what;
        uint32_t asked;
        uint32_t length;
        uint32_t extent;
        int expected;
    };
    const Case cases[] = {
        {"code units and the whole tail copy", 4096, 4096 + 7000, 7000, 0},
        {"the tail copy alone", 4096, 7000, 7000, 0},
        {"ex_length beyond the reply", 4096, 4096, 4097, -error::kNetDataLengthIsWrong},
        {"a tail copy of a whole stripe", 4096, 16384, 16384, -error::kNetDataLengthIsWrong},
        {"code units beyond the request", 4096, 8192 + 10, 10, -error::kNetDataLengthIsWrong},
    };
    for (const Case& c : cases) {
        ECSingleChunkIORequest code_reply(kCodeShardRequest);
        code_reply.lc_shard_idx = 4;
        code_reply.data_length = c.asked;
        code_reply.data = SliceOf(std::string(c.length, 'c'));
        code_reply.SetExtentLength(c.extent);
        EXPECT_EQ(fixture.collector().CheckReadReply(&code_reply), c.expected) << c.what;
    }
}

// ---- Stage 2 ----

TEST(ECReadAssembly, FullStripeReadsCombineOrDecode) {
    std::mt19937_64 random(3);
    ECReadFixture fixture(4, 2, 4096);
    fixture.Write(RandomBytes(&random, 36000));
    const std::string& source = fixture.source();
    // All data shards: combined unit by unit; shard 0's partial unit ends the pass.
    ReadResult result = fixture.Read(0, 36000, {});
    EXPECT_EQ(result.stages, std::vector<uint16_t>{2});
    EXPECT_TRUE(SameBytes(result.data, source));
    EXPECT_EQ(fixture.stats().decode_samples, 0);

    // Shard 1 unavailable: shard 4 stands in and the stripes are decoded, then its tail copy.
    fixture.SetUnavailable({1});
    result = fixture.Read(0, 36000, {});
    EXPECT_EQ(result.stages, std::vector<uint16_t>{2});
    EXPECT_TRUE(SameBytes(result.data, source));
    EXPECT_EQ(fixture.stats().decode_samples, 1);
    EXPECT_EQ(fixture.stats().live_segments, 0);
    result = fixture.Read(20000, 16000, {});
    EXPECT_TRUE(SameBytes(result.data, source.substr(20000)));
}

TEST(ECReadAssembly, FullStripeReadWithTooFewRepliesTakesWhatItCan) {
    std::mt19937_64 random(4);
    ECReadFixture fixture(4, 2, 4096);
    fixture.Write(RandomBytes(&random, 20000));  // one stripe and a 3616-byte tail on shard 0
    const std::string& source = fixture.source();
    fixture.SetUnavailable({1, 5});  // stage 2 over shards 0, 2, 3 and 4

    // The tail stripe with shard 0 failed: shard 4's reply is its tail copy alone.
    AioReadChunkContext ctx;
    ctx.offset = 16384;
    ctx.length = 16384;
    std::unique_ptr<ECChunkGroupIORequest> group = fixture.PlanAndAnswer(&ctx, {0});
    ASSERT_EQ(group->read_stage, 2);
    ASSERT_EQ(fixture.collector().ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)), 0);
    EXPECT_TRUE(SameBytes(StringOf(ctx.data), source.substr(16384)));

    // Both stripes with shard 2 failed: shard 4 holds a code unit before its copy, so the data
    // shards' leading run is all there is: shard 0's first unit.
    AioReadChunkContext both;
    both.offset = 0;
    both.length = 20000;
    group = fixture.PlanAndAnswer(&both, {2});
    ASSERT_EQ(fixture.collector().ConstructReadData(&both, group->GetSingleChunkIORequest(0)), 0);
    EXPECT_TRUE(SameBytes(StringOf(both.data), source.substr(0, 4096)));

    // With shard 0 failed instead nothing can be taken: -12301 and the context untouched.
    AioReadChunkContext none;
    none.offset = 0;
    none.length = 20000;
    group = fixture.PlanAndAnswer(&none, {0});
    EXPECT_EQ(fixture.collector().ConstructReadData(&none, group->GetSingleChunkIORequest(0)),
              kNotEnoughShards);
    EXPECT_TRUE(none.data.empty());
}

TEST(ECReadAssembly, FullStripeDecodeStopsAtAShortReply) {
    std::mt19937_64 random(5);
    ECReadFixture fixture(4, 2, 4096);
    fixture.Write(RandomBytes(&random, 3 * 16384));
    fixture.SetUnavailable({0});  // shards 1, 2, 3 and 4
    AioReadChunkContext ctx;
    ctx.offset = 0;
    ctx.length = 3 * 16384;
    std::unique_ptr<ECChunkGroupIORequest> group = fixture.PlanAndAnswer(&ctx, {});
    ASSERT_EQ(group->read_stage, 2);
    group->GetSingleChunkIORequest(1)->data.pop_back(4096);  // shard 2 lacks its last unit
    ASSERT_EQ(fixture.collector().ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)), 0);
    EXPECT_TRUE(SameBytes(StringOf(ctx.data), fixture.source().substr(0, 2 * 16384)));
    EXPECT_EQ(fixture.stats().live_segments, 0);
}

// Rebuilt meta keeps the first half of every meta unit; the second half comes back zero. Also
// with replies whose data and meta come in small pieces that cut across units.
TEST(ECReadAssembly, DecodedMetaKeepsTheFirstHalfOfEachUnit) {
    for (const size_t piece : {size_t{0}, size_t{1000}, size_t{40}}) {
        std::mt19937_64 random(6);
        ECReadFixture fixture(4, 2, 4096);
        fixture.shards().SetReplyPiece(piece);
        fixture.Write(RandomBytes(&random, 2 * 16384), RandomBytes(&random, 2 * 256));
        fixture.SetUnavailable({2});
        const ReadResult result = fixture.Read(0, 2 * 16384, {});
        ASSERT_EQ(result.ret, 0) << "piece " << piece;
        EXPECT_TRUE(SameBytes(result.data, fixture.source())) << "piece " << piece;
        std::string expected = fixture.source_meta();
        for (size_t unit = 0; unit < expected.size(); unit += 64) {
            std::fill(expected.begin() + unit + 32, expected.begin() + unit + 64, '\0');
        }
        EXPECT_TRUE(SameBytes(result.meta, expected)) << "piece " << piece;
        // Without a failure the meta comes back as written.
        fixture.SetUnavailable({});
        const ReadResult healthy = fixture.Read(0, 2 * 16384, {});
        EXPECT_TRUE(SameBytes(healthy.meta, fixture.source_meta())) << "piece " << piece;
    }
}

// ---- Stage 3 ----

TEST(ECReadAssembly, AllShardsReadsBuildStripeByStripe) {
    std::mt19937_64 random(7);
    ECReadFixture fixture(4, 2, 4096);
    fixture.Write(RandomBytes(&random, 20000));
    const std::string& source = fixture.source();
    AioReadChunkContext ctx;
    ctx.offset = 0;
    ctx.length = 20000;
    std::set<int> all{0, 1, 2, 3, 4, 5};
    std::unique_ptr<ECChunkGroupIORequest> group(
        fixture.planner().GenerateAllShardsReadRequest(ctx, all));
    fixture.Answer(group.get(), {});
    ASSERT_EQ(fixture.collector().ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)), 0);
    EXPECT_TRUE(SameBytes(StringOf(ctx.data), source));

    // Shard 0 failed: stripe 0 decoded, the tail from the highest code shard's copy.
    ctx.data.clear();
    group.reset(fixture.planner().GenerateAllShardsReadRequest(ctx, all));
    fixture.Answer(group.get(), {0});
    ASSERT_EQ(fixture.collector().ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)), 0);
    EXPECT_TRUE(SameBytes(StringOf(ctx.data), source));

    // Assembled before every reply is in: pending replies are skipped.
    ctx.data.clear();
    group.reset(fixture.planner().GenerateAllShardsReadRequest(ctx, all));
    fixture.Answer(group.get(), {});
    group->GetSingleChunkIORequest(1)->responded = 0;
    group->GetSingleChunkIORequest(1)->data.clear();
    ASSERT_EQ(fixture.collector().ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)), 0);
    EXPECT_TRUE(SameBytes(StringOf(ctx.data), source));

    // Fewer than k usable replies: only the replicated tail, when it is the read's first stripe.
    AioReadChunkContext tail;
    tail.offset = 16384;
    tail.length = 3616;
    group.reset(fixture.planner().GenerateAllShardsReadRequest(tail, all));
    fixture.Answer(group.get(), {0, 1, 2});
    ASSERT_EQ(fixture.collector().ConstructReadData(&tail, group->GetSingleChunkIORequest(0)), 0);
    EXPECT_TRUE(SameBytes(StringOf(tail.data), source.substr(16384)));
}

// A stage-3 group without any code shard (every code shard gone) is assembled from the data
// shards.
TEST(ECReadAssembly, AllShardsReadWithoutCodeShards) {
    std::mt19937_64 random(8);
    ECReadFixture fixture(4, 2, 4096);
    fixture.Write(RandomBytes(&random, 30000));
    AioReadChunkContext ctx;
    ctx.offset = 0;
    ctx.length = 30000;
    std::unique_ptr<ECChunkGroupIORequest> group(
        fixture.planner().GenerateAllShardsReadRequest(ctx, {0, 1, 2, 3}));
    EXPECT_FALSE(group->HaveCodeShard());
    fixture.Answer(group.get(), {});
    ASSERT_EQ(fixture.collector().ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)), 0);
    EXPECT_TRUE(SameBytes(StringOf(ctx.data), fixture.source()));
}

TEST(ECReadAssembly, DecodeFailureStopsAfterTheLastGoodStripe) {
    std::mt19937_64 random(9);
    ECReadFixture fixture(4, 2, 4096, /*fail_decode_from=*/3);
    fixture.Write(RandomBytes(&random, 4 * 16384));
    AioReadChunkContext ctx;
    ctx.offset = 0;
    ctx.length = 4 * 16384;
    std::unique_ptr<ECChunkGroupIORequest> group(
        fixture.planner().GenerateAllShardsReadRequest(ctx, {0, 1, 2, 3, 4, 5}));
    fixture.Answer(group.get(), {1});
    ASSERT_EQ(fixture.collector().ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)), 0);
    EXPECT_TRUE(SameBytes(StringOf(ctx.data), fixture.source().substr(0, 2 * 16384)));
    EXPECT_EQ(fixture.stats().live_segments, 0);
}

// ---- Sparse reads ----

TEST(ECReadAssembly, SparseFillStopsWhereTheStripesEnd) {
    std::mt19937_64 random(10);
    ECReadFixture fixture(4, 2, 4096);
    fixture.Write(RandomBytes(&random, 40000));
    const std::string& source = fixture.source();
    ReadResult result = fixture.SparseRead({{100, 200}, {16000, 1000}, {39000, 1000}}, {});
    EXPECT_EQ(result.ret, 0);
    EXPECT_TRUE(SameBytes(result.data, source.substr(100, 200) + source.substr(16000, 1000) +
                                           source.substr(39000, 1000)));
    // Segments past the chunk's end: the third stays empty and the second stops short.
    result = fixture.SparseRead({{100, 200}, {39500, 1000}, {60000, 100}}, {});
    EXPECT_EQ(result.ret, 0);
    EXPECT_EQ(result.stages, (std::vector<uint16_t>{2, 3}));
    EXPECT_TRUE(SameBytes(result.data, source.substr(100, 200) + source.substr(39500)));
}

// ---- The degraded-read matrix ----

// Every failure set of up to m shards, as shards missing from the map and as shards whose
// replies fail, over a grid of plain and sparse reads of a chunk that ends in a partial stripe:
// byte-exact. More than m failures end in an error code, never in wrong bytes. `reply_piece`:
// the replies' pieces at most that long (0: as the shards' blocks give).
void RunDegradedMatrix(uint32_t k, uint32_t m, uint32_t unit, size_t reply_piece = 0) {
    std::mt19937_64 random(k * 100 + m);
    ECReadFixture fixture(k, m, unit);
    fixture.shards().SetReplyPiece(reply_piece);
    const uint32_t width = k * unit;
    // Three full stripes and a tail longer than one unit, written in two appends.
    fixture.Write(RandomBytes(&random, 2 * width + 100));
    fixture.Write(RandomBytes(&random, width + unit + 1000));
    const std::string& source = fixture.source();
    const uint32_t length = static_cast<uint32_t>(source.size());
    const std::vector<std::pair<uint32_t, uint32_t>> reads = {
        {0, length},
        {0, 100},
        {unit - 10, 20},
        {unit + 5, width},
        {width - 1, 2},
        {3 * width, length - 3 * width},
        {3 * width + unit - 1, 500},
        {length - 1, 1},
        {width + 7, 2 * width},
    };
    std::vector<std::set<uint32_t>> failure_sets{{}};
    for (uint32_t size = 1; size <= m + 1; ++size) {
        std::vector<std::set<uint32_t>> grown;
        for (const std::set<uint32_t>& set : failure_sets) {
            if (set.size() != size - 1) {
                continue;
            }
            const uint32_t from = set.empty() ? 0 : *set.rbegin() + 1;
            for (uint32_t shard = from; shard < k + m; ++shard) {
                std::set<uint32_t> next = set;
                next.insert(shard);
                grown.push_back(next);
            }
        }
        failure_sets.insert(failure_sets.end(), grown.begin(), grown.end());
    }
    size_t exact_reads = 0;
    for (const std::set<uint32_t>& failed : failure_sets) {
        std::string name;
        for (uint32_t shard : failed) {
            name += std::to_string(shard) + " ";
        }
        const bool recoverable = failed.size() <= m;
        for (const bool unavailable : {true, false}) {
            fixture.SetUnavailable(unavailable ? failed : std::set<uint32_t>{});
            const std::set<uint32_t> failing = unavailable ? std::set<uint32_t>{} : failed;
            for (const auto& [offset, size] : reads) {
                const std::string what = std::to_string(k) + "+" + std::to_string(m) + " failed {" +
                                         name + "}" + (unavailable ? " unavailable" : " failing") +
                                         " read " + std::to_string(offset) + "+" +
                                         std::to_string(size);
                const ReadResult plain = fixture.Read(offset, size, failing);
                const std::string expected = source.substr(offset, size);
                if (recoverable) {
                    ASSERT_EQ(plain.ret, 0) << what;
                    ASSERT_TRUE(SameBytes(plain.data, expected)) << what;
                    ++exact_reads;
                } else if (plain.ret == 0) {
                    ASSERT_TRUE(SameBytes(plain.data, expected)) << what;
                }
                if (offset < 2) {
                    continue;  // no room for a segment before the read
                }
                const ReadResult sparse =
                    fixture.SparseRead({{offset / 2 - 1, 1}, {offset, size}}, failing);
                const std::string sparse_expected = source.substr(offset / 2 - 1, 1) + expected;
                if (recoverable) {
                    ASSERT_EQ(sparse.ret, 0) << what << " sparse";
                    ASSERT_TRUE(SameBytes(sparse.data, sparse_expected)) << what << " sparse";
                } else if (sparse.ret == 0) {
                    ASSERT_TRUE(SameBytes(sparse.data, sparse_expected)) << what << " sparse";
                }
            }
        }
    }
    size_t recoverable_sets = 0;
    for (const std::set<uint32_t>& failed : failure_sets) {
        recoverable_sets += failed.size() <= m ? 1 : 0;
    }
    EXPECT_EQ(exact_reads, recoverable_sets * 2 * reads.size());
    EXPECT_GT(fixture.stats().decode_samples, 0);
    EXPECT_EQ(fixture.stats().live_segments, 0);
}

TEST(ECReadAssembly, DegradedMatrixFourPlusTwo) {
    RunDegradedMatrix(4, 2, 1024);
}
TEST(ECReadAssembly, DegradedMatrixEightPlusThree) {
    RunDegradedMatrix(8, 3, 512);
}
// Replies in pieces shorter than a unit and not aligned to one: units are read across pieces.
TEST(ECReadAssembly, DegradedMatrixOverSmallReplyPieces) {
    RunDegradedMatrix(4, 2, 1024, 700);
    RunDegradedMatrix(8, 3, 512, 300);
}

}  // namespace
}  // namespace zumet::vorn::store::cc::ectest
