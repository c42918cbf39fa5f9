// The EC append encoder: the worked cuts of a 4+2 chunk with 4 KiB units, random append
// sequences whose shard requests, applied by the chunk server's rule, give exactly the shards the
// layout oracle computes from the bytes alone, the code-shard areas, and the refusals that come
// before any request is built.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/error_code.h"
#include "ec_test_support.h"
#include "store/client/chunkclient/ec_append_encoder.h"

namespace zumet::vorn::store::cc::ectest {
namespace {

using common::IOSlice;

constexpr uint32_t kChunkSize = 64u << 20;

// One chunk of k + m with its encoder, in-memory shards and the bytes appended so far.
class ECAppendFixture {
  public:
    ECAppendFixture(uint32_t k, uint32_t m, uint32_t unit)
        : k_(k),
          m_(m),
          unit_(unit),
          codec_(MakeCodec(k, m)),
          encoder_(codec_.get(), StripeInfoOf(k, unit), &stats_),
          chunk_(k, m, unit),
          shards_(k, m, unit, kChunkSize),
          active_(AllShards(k + m)) {}

    // Builds the group of one append; null (with *ret) when refused.
    std::unique_ptr<ECChunkGroupIORequest> Build(const std::string& data, const std::string& meta,
                                                 int* ret = nullptr, size_t piece = 0) {
        AioAppendChunkContext ctx;
        ctx.chunk_id = 77;
        ctx.data = SliceOf(data, piece);
        ctx.meta = SliceOf(meta, piece);
        ECChunkGroupIORequest* group = nullptr;
        const int result = encoder_.GenerateChunkIORequest(ctx, chunk_.written_length(), active_,
                                                           chunk_.caches(), &group);
        if (ret != nullptr) {
            *ret = result;
        }
        return std::unique_ptr<ECChunkGroupIORequest>(group);
    }

    // Appends through the encoder and the shards; the append succeeds when every shard took it.
    void Append(const std::string& data, const std::string& meta = {}, size_t piece = 0) {
        std::unique_ptr<ECChunkGroupIORequest> group = Build(data, meta, nullptr, piece);
        ASSERT_NE(group, nullptr);
        bool success = true;
        for (uint32_t i = 0; i < group->TotalCount(); ++i) {
            const int ret = shards_.Apply(*group->GetSingleChunkIORequest(i));
            EXPECT_EQ(ret, 0) << "shard " << group->GetSingleChunkIORequest(i)->GetShardIndex();
            success = success && ret == 0;
        }
        chunk_.EndAppend(data.size(), success);
        source_ += data;
        source_meta_ += meta;
    }

    // Every shard equals the oracle's, and the data shards give back the source.
    void ExpectShardsMatchOracle(const std::string& what) {
        const LayoutOracle oracle(k_, m_, unit());
        const std::vector<ShardImage> expected = oracle.Shards(source_, source_meta_);
        std::vector<ShardImage> actual;
        for (uint32_t i = 0; i < k_ + m_; ++i) {
            actual.push_back(shards_.Image(i));
            EXPECT_TRUE(SameBytes(actual[i].data, expected[i].data)) << what << " shard " << i;
            EXPECT_TRUE(SameBytes(actual[i].meta, expected[i].meta))
                << what << " shard " << i << " meta";
        }
        EXPECT_TRUE(SameBytes(oracle.Reassemble(actual, source_.size()), source_)) << what;
        EXPECT_EQ(stats_.live_segments, 0) << what;
    }

    uint32_t unit() const { return unit_; }
    SimChunk& chunk() { return chunk_; }
    RecordingStats& stats() { return stats_; }
    std::vector<ShardInfoS>& active() { return active_; }

  private:
    const uint32_t k_;
    const uint32_t m_;
    const uint32_t unit_;
    RecordingStats stats_;
    common::ErasureCodeInterfaceRef codec_;
    ECAppendEncoder encoder_;
    SimChunk chunk_;
    SimShards shards_;
    std::vector<ShardInfoS> active_;
    std::string source_;
    std::string source_meta_;
};

std::unique_ptr<ECAppendFixture> Fixture(uint32_t k, uint32_t m, uint32_t unit) {
    return std::make_unique<ECAppendFixture>(k, m, unit);
}

struct ShardCut {
    uint32_t shard;
    uint32_t offset;
    uint32_t length;
};

TEST(ECAppendEncoder, WorkedCutsOfAFourPlusTwoChunk) {
    struct Row {
        uint64_t written;
        uint32_t length;
        std::vector<ShardCut> cuts;
        uint32_t extent_offset;
        uint32_t extent_length;
        bool in_batches;
        uint32_t first_batch;
    };
    const Row rows[] = {
        {10000, 1000, {{2, 1808, 1000}, {4, 0, 1000}, {5, 0, 1000}}, 10000, 1000, false, 0},
        {12288, 4096, {{3, 0, 4096}, {4, 0, 4096}, {5, 0, 4096}}, 16384, 0, true, 1},
        {0,
         16384,
         {{0, 0, 4096}, {1, 0, 4096}, {2, 0, 4096}, {3, 0, 4096}, {4, 0, 4096}, {5, 0, 4096}},
         16384,
         0,
         false,
         0},
        {10000,
         40000,
         {{0, 4096, 9040},
          {1, 4096, 8192},
          {2, 1808, 10480},
          {3, 0, 12288},
          {4, 0, 13136},
          {5, 0, 13136}},
         49152,
         848,
         true,
         4},
        {0,
         70000,
         {{0, 0, 20480}, {1, 0, 16752}, {2, 0, 16384}, {3, 0, 16384}, {4, 0, 20848}, {5, 0, 20848}},
         65536,
         4464,
         false,
         0},
    };
    std::mt19937_64 random(11);
    for (const Row& row : rows) {
        const std::string what =
            "written " + std::to_string(row.written) + " append " + std::to_string(row.length);
        auto fixture = Fixture(4, 2, 4096);
        if (row.written != 0) {
            fixture->Append(RandomBytes(&random, row.written));
        }
        std::unique_ptr<ECChunkGroupIORequest> group =
            fixture->Build(RandomBytes(&random, row.length), {});
        ASSERT_NE(group, nullptr) << what;
        ASSERT_EQ(group->TotalCount(), row.cuts.size()) << what;
        for (uint32_t i = 0; i < group->TotalCount(); ++i) {
            const SingleChunkIORequest* request = group->GetSingleChunkIORequest(i);
            EXPECT_EQ(request->GetShardIndex(), row.cuts[i].shard) << what << " request " << i;
            EXPECT_EQ(request->offset, row.cuts[i].offset) << what << " request " << i;
            EXPECT_EQ(request->GetDataLength(), row.cuts[i].length) << what << " request " << i;
            EXPECT_EQ(request->data.size(), row.cuts[i].length) << what << " request " << i;
            EXPECT_EQ(request->lc_chunk_size, row.written + row.length) << what;
            EXPECT_EQ(request->op_, OP_APPEND) << what;
            EXPECT_EQ(request->disk_address.disk_id, 100 + row.cuts[i].shard) << what;
            const bool code = request->GetShardIndex() >= 4;
            EXPECT_EQ(request->GetReqType(), code ? kCodeShardRequest : kDataShardRequest) << what;
            EXPECT_EQ(request->GetExtentChunkOffset(), code ? row.extent_offset : 0u) << what;
            EXPECT_EQ(request->GetExtentLength(), code ? row.extent_length : 0u) << what;
        }
        EXPECT_EQ(group->code_shards_pending != 0, row.in_batches) << what;
        EXPECT_EQ(group->data_shard_req_count, row.first_batch) << what;
        EXPECT_EQ(group->op_, OP_APPEND) << what;
        EXPECT_EQ(fixture->chunk().caches()->writing_data_length, row.extent_length) << what;
        EXPECT_EQ(fixture->stats().new_req_samples, row.written != 0 ? 2 : 1) << what;
    }
}

// Random append sequences of 1 byte to three stripes, without meta and with meta in whole
// units, for several shapes (m = 1 takes the codec's parity path); the shards must equal the
// oracle's after every append.
TEST(ECAppendEncoder, RandomAppendSequencesGiveTheOracleShards) {
    struct Shape {
        uint32_t k;
        uint32_t m;
        uint32_t unit;
    };
    const Shape shapes[] = {{4, 2, 4096}, {8, 3, 4096}, {3, 1, 512}, {2, 2, 1024}};
    for (const Shape& shape : shapes) {
        for (const bool with_meta : {false, true}) {
            for (uint64_t seed = 1; seed <= 3; ++seed) {
                const std::string what = std::to_string(shape.k) + "+" + std::to_string(shape.m) +
                                         " unit " + std::to_string(shape.unit) +
                                         (with_meta ? " with meta" : " without meta") + " seed " +
                                         std::to_string(seed);
                std::mt19937_64 random(seed * 1000 + shape.k);
                auto fixture = Fixture(shape.k, shape.m, shape.unit);
                const uint32_t width = shape.k * shape.unit;
                uint64_t total = 0;
                for (int step = 0; step < 14 && total < 40u * width; ++step) {
                    uint64_t length = 0;
                    if (with_meta) {
                        length = uint64_t{shape.unit} * (1 + random() % (3 * shape.k));
                    } else {
                        length = 1 + random() % (3 * width);
                    }
                    const std::string data = RandomBytes(&random, length);
                    const std::string meta =
                        with_meta ? RandomBytes(&random, length >> kFooterOrder) : std::string();
                    // Odd piece sizes make the encoder copy units that do not lie in one piece.
                    fixture->Append(data, meta, step % 3 == 0 ? 1000 : 0);
                    total += length;
                    fixture->ExpectShardsMatchOracle(what + " step " + std::to_string(step));
                    if (::testing::Test::HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

// Requests add up: D plus m times the code shard's bytes, and each data shard's request ends
// where the shard ends afterwards.
TEST(ECAppendEncoder, RequestLengthsAddUp) {
    std::mt19937_64 random(5);
    auto fixture = Fixture(4, 2, 4096);
    const uint32_t width = 16384;
    for (int step = 0; step < 30; ++step) {
        const uint64_t written = fixture->chunk().written_length();
        const uint64_t length = 1 + random() % (3 * width);
        std::unique_ptr<ECChunkGroupIORequest> group =
            fixture->Build(RandomBytes(&random, length), {});
        ASSERT_NE(group, nullptr);
        const uint64_t total = written % width + length;
        const uint64_t code_len = total >= width ? total / width * 4096 + total % width : length;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < group->TotalCount(); ++i) {
            const SingleChunkIORequest* request = group->GetSingleChunkIORequest(i);
            sum += request->GetDataLength();
            const uint32_t shard = request->GetShardIndex();
            if (shard < 4) {
                testcluster::ShardGeometry geometry{testcluster::ShardGeometry::Role::kDataShard,
                                                    shard, 4, 4096, kChunkSize};
                EXPECT_EQ(request->offset + request->GetDataLength(),
                          geometry.ShardLength(written + length));
            } else {
                EXPECT_EQ(request->GetDataLength(), code_len);
            }
        }
        EXPECT_EQ(sum, length + 2 * code_len);
        fixture->chunk().EndAppend(length, false);  // keep the chunk where it is
        fixture->Append(RandomBytes(&random, 1 + random() % 5000));
    }
}

// A code shard that receives more than 32,767 bytes gets them as one reserved area (one piece);
// at 32,767 bytes it does not.
TEST(ECAppendEncoder, LargeCodeShardDataIsOnePiece) {
    std::mt19937_64 random(3);
    {
        auto fixture = Fixture(4, 2, 8192);
        std::unique_ptr<ECChunkGroupIORequest> group =
            fixture->Build(RandomBytes(&random, 140000), {});
        ASSERT_NE(group, nullptr);
        for (uint32_t i = 0; i < group->TotalCount(); ++i) {
            const SingleChunkIORequest* request = group->GetSingleChunkIORequest(i);
            if (request->GetShardIndex() >= 4) {
                EXPECT_EQ(request->GetDataLength(), 41696u);
                EXPECT_EQ(request->data.piece_count(), 1u);
            }
        }
    }
    for (const uint64_t length : {uint64_t{118783}, uint64_t{131072}}) {
        auto fixture = Fixture(4, 2, 4096);
        std::unique_ptr<ECChunkGroupIORequest> group =
            fixture->Build(RandomBytes(&random, length), {});
        ASSERT_NE(group, nullptr);
        const SingleChunkIORequest* code = group->GetSingleChunkIORequest(group->TotalCount() - 1);
        EXPECT_EQ(code->GetDataLength(), length == 118783 ? 32767u : 32768u);
        if (length == 118783) {
            EXPECT_GT(code->data.piece_count(), 1u);
        } else {
            EXPECT_EQ(code->data.piece_count(), 1u);
        }
    }
}

// The code shards' areas are kept for the next append only once released: a group still in
// flight keeps its code bytes while further appends are built, on this encoder and on another
// encoder of the same thread.
TEST(ECAppendEncoder, CodeBytesOfAGroupInFlightStayWhileOthersAreBuilt) {
    std::mt19937_64 random(9);
    auto first = Fixture(4, 2, 4096);
    auto other = Fixture(4, 2, 4096);
    auto code_bytes = [](const ECChunkGroupIORequest& group) {
        std::string bytes;
        for (uint32_t i = 0; i < group.TotalCount(); ++i) {
            const SingleChunkIORequest* request = group.GetSingleChunkIORequest(i);
            if (request->GetShardIndex() >= 4) {
                std::string shard;
                request->data.copy_to(&shard);
                bytes += shard;
            }
        }
        return bytes;
    };
    std::unique_ptr<ECChunkGroupIORequest> in_flight =
        first->Build(RandomBytes(&random, 1u << 20), {});
    ASSERT_NE(in_flight, nullptr);
    const std::string expected = code_bytes(*in_flight);
    ASSERT_EQ(expected.size(), 2u * (256u << 10));
    first->chunk().EndAppend(1u << 20, false);  // the chunk stays empty
    for (int step = 0; step < 3; ++step) {
        // Released at once: its areas are the ones kept for the next append.
        EXPECT_NE(first->Build(RandomBytes(&random, 1u << 20), {}), nullptr);
        first->chunk().EndAppend(1u << 20, false);
        other->Append(RandomBytes(&random, 1u << 20));
    }
    EXPECT_TRUE(code_bytes(*in_flight) == expected);
    other->ExpectShardsMatchOracle("the other chunk");
}

// Appends that cannot be laid out are refused before any request is built, leaving the caches.
TEST(ECAppendEncoder, RefusesBeforeBuilding) {
    std::mt19937_64 random(9);
    const int kWrong = -error::kChunkClientWrongParameters;
    const int kShards = -error::kChunkClientNotEnoughChunkShard;
    auto fixture = Fixture(4, 2, 4096);
    fixture->Append(RandomBytes(&random, 4096), RandomBytes(&random, 64));
    struct Case {
        const char* what;
        uint64_t length;
        uint64_t meta_length;
        int expected;
    };
    const Case cases[] = {
        {"empty data", 0, 0, kWrong},
        {"meta with a length that is not whole units", 5000, 78, kWrong},
        {"meta shorter than data >> 6", 8192, 127, kWrong},
    };
    for (const Case& c : cases) {
        int ret = 0;
        std::unique_ptr<ECChunkGroupIORequest> group = fixture->Build(
            RandomBytes(&random, c.length), RandomBytes(&random, c.meta_length), &ret);
        EXPECT_EQ(ret, c.expected) << c.what;
        EXPECT_EQ(group, nullptr) << c.what;
        EXPECT_EQ(fixture->chunk().caches()->writing_data_length, 0u) << c.what;
    }
    // A chunk whose written length is not whole units cannot take meta any more.
    auto unaligned = Fixture(4, 2, 4096);
    unaligned->Append(RandomBytes(&random, 1000));
    int ret = 0;
    EXPECT_EQ(unaligned->Build(RandomBytes(&random, 4096), RandomBytes(&random, 64), &ret),
              nullptr);
    EXPECT_EQ(ret, kWrong);

    // The shard list must be exactly k + m entries, entry i holding shard i.
    std::vector<ShardInfoS>& active = fixture->active();
    const std::vector<ShardInfoS> all = active;
    active.pop_back();
    EXPECT_EQ(fixture->Build(RandomBytes(&random, 100), {}, &ret), nullptr);
    EXPECT_EQ(ret, kShards);
    active = all;
    std::swap(active[1], active[2]);
    EXPECT_EQ(fixture->Build(RandomBytes(&random, 100), {}, &ret), nullptr);
    EXPECT_EQ(ret, kShards);
    active = all;
    EXPECT_NE(fixture->Build(RandomBytes(&random, 100), {}, &ret), nullptr);
    EXPECT_EQ(ret, 0);
}

// A codec that refuses to encode refuses the append, with nothing left in the writing caches.
class FailingCodec final : public common::ErasureCode {
  public:
    explicit FailingCodec(common::ErasureCodeInterfaceRef inner) : inner_(std::move(inner)) {}
    int init() override { return 0; }
    uint32_t get_chunk_count() const override { return inner_->get_chunk_count(); }
    uint32_t get_data_chunk_count() const override { return inner_->get_data_chunk_count(); }
    uint32_t get_chunk_size(uint32_t size) const override { return inner_->get_chunk_size(size); }
    int encode_chunks(const std::set<int>&, std::map<int, rpc::IOBuf>*) override { return -5; }
    int encode_chunks(std::vector<void*>*, uint32_t) override { return -5; }
    int decode_chunks(const std::set<int>&, const std::map<int, rpc::IOBuf>&,
                      std::map<int, rpc::IOBuf>*) override {
        return -1;
    }
    int decode_chunks(const std::vector<void*>&, std::vector<void*>*, uint32_t) override {
        return -1;
    }

  private:
    common::ErasureCodeInterfaceRef inner_;
};

TEST(ECAppendEncoder, FailedEncodeRefusesTheAppend) {
    RecordingStats stats;
    FailingCodec codec(MakeCodec(4, 2));
    ECAppendEncoder encoder(&codec, StripeInfoOf(4, 4096), &stats);
    SimChunk chunk(4, 2, 4096);
    std::mt19937_64 random(2);
    AioAppendChunkContext ctx;
    ctx.data = SliceOf(RandomBytes(&random, 3 * 16384 + 100));
    ECChunkGroupIORequest* group = nullptr;
    EXPECT_EQ(encoder.GenerateChunkIORequest(ctx, 0, AllShards(6), chunk.caches(), &group),
              -error::kChunkClientNotEnoughChunkShard);
    EXPECT_EQ(group, nullptr);
    EXPECT_EQ(chunk.caches()->writing_data_length, 0u);
    EXPECT_EQ(stats.live_segments, 0);
}

}  // namespace
}  // namespace zumet::vorn::store::cc::ectest
