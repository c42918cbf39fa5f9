/*
 * Lets tests append to and read an erasure-coded chunk wholly in memory and compare the outcome
 * with a layout worked out separately. SimShards::Apply places an append's bytes where PlanAppend
 * decides, and the Answer methods serve reads from those same strings. SimChunk keeps the writer's
 * state between appends; its caches move on only in EndAppend, which therefore has to run after
 * one append and before the next is encoded. LayoutOracle shares no state with either and derives
 * the shards from the chunk's bytes with its own codec, so its images can be held against
 * SimShards::Image. Meta positions are data positions shifted right by kFooterOrder.
 */
#include "ec_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/buffer/aligned.h"
#include "common/error_code.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc::ectest {

using common::IOSlice;

namespace {

// Degraded reads and refusals log warnings by design; keep the suites' output to errors.
class QuietLogs : public ::testing::Environment {
  public:
    // googletest calls this once before the first test runs, so the severity level holds for the
    // whole test program.
    void SetUp() override { Logger::SetCoreSeverityLvl(boost::log::trivial::error); }
};
// Registration happens during static initialisation, since it has to precede RUN_ALL_TESTS.
// googletest takes ownership of the environment, so nothing here deletes it; the pointer exists
// only to give the call a place to run.
[[maybe_unused]] ::testing::Environment* const quiet_logs =
    ::testing::AddGlobalTestEnvironment(new QuietLogs);

}  // namespace

// The checks are EXPECTs because ASSERT cannot be used in a function that returns a value. A
// failure marks the running test as failed but still returns, possibly with a null codec.
common::ErasureCodeInterfaceRef MakeCodec(uint32_t k, uint32_t m) {
    common::ErasureCodeInterfaceRef codec;
    EXPECT_EQ(
        common::ErasureCodePluginRegistry::instance()->factory("isa", "reed_sol_van", k, m, &codec),
        0);
    EXPECT_NE(codec, nullptr);
    // EXPECT_NE does not stop the function, so this test keeps a null codec from being
    // dereferenced.
    if (codec != nullptr) {
        EXPECT_EQ(codec->init(), 0);
    }
    return codec;
}

ECStripeInfo StripeInfoOf(uint32_t k, uint32_t unit) {
    ECStripeInfo sinfo;
    EXPECT_TRUE(MakeStripeInfo(k, unit, &sinfo));
    return sinfo;
}

// The index is narrowed to uint8_t, so the shards have distinct indices only for counts up to 256.
// Shard 3, for example, gets index 3 and vdisk 103.
std::vector<ShardInfoS> AllShards(uint32_t count) {
    std::vector<ShardInfoS> shards(count);
    for (uint32_t i = 0; i < count; ++i) {
        shards[i].shard_gen = 1;
        shards[i].vdisk_id = 100 + i;
        shards[i].shard_idx = static_cast<uint8_t>(i);
    }
    return shards;
}

// Takes one draw for every 8 bytes begun, so the generator's state afterwards depends on the
// length: 20 bytes use three draws, and only 4 bytes of the third are kept.
std::string RandomBytes(std::mt19937_64* random, size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i += 8) {
        const uint64_t word = (*random)();
        std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, length - i));
    }
    return bytes;
}

// For 10000 bytes and a piece of 700 this gives 14 full pieces and a last one of 200 bytes. Empty
// input adds no piece when a piece size is given.
IOSlice SliceOf(const std::string& bytes, size_t piece) {
    IOSlice slice;
    if (piece == 0) {
        slice.append(bytes);
        return slice;
    }
    // Each piece in a block of its own, so that neighbouring pieces never merge into one.
    for (size_t pos = 0; pos < bytes.size(); pos += piece) {
        const size_t length = std::min(piece, bytes.size() - pos);
        // The slice's block takes over this array and releases it through the callback, which must
        // use delete[] to match the array new.
        char* copy = new char[length];
        std::memcpy(copy, bytes.data() + pos, length);
        slice.append_user_data(
            copy, length, [](void* data) { delete[] static_cast<char*>(data); }, nullptr);
    }
    return slice;
}

std::string StringOf(const IOSlice& slice) {
    return slice.to_string();
}

::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    const size_t common = std::min(actual.size(), expected.size());
    // When one string is a prefix of the other the loop stops at the shorter length, so "abc"
    // against "abcd" reports a first difference at 3.
    size_t first = 0;
    while (first < common && actual[first] == expected[first]) {
        ++first;
    }
    return ::testing::AssertionFailure() << "got " << actual.size() << " bytes, expected "
                                         << expected.size() << ", first difference at " << first;
}

// ---- LayoutOracle ----

LayoutOracle::LayoutOracle(uint32_t k, uint32_t m, uint32_t unit)
    : k_(k), m_(m), unit_(unit), codec_(MakeCodec(k, m)) {}

// Full stripes are encoded, giving each data shard its own unit and each code shard a parity unit.
// A trailing partial stripe is not encoded: data shards hold their parts of it, and every code
// shard holds a plain copy of all its bytes. With k = 2, a unit of 4096 and a chunk of 13288
// bytes, there is one full stripe of 8192 and a partial one of 5096, so a code shard holds 4096
// parity bytes followed by those 5096 bytes.
std::vector<ShardImage> LayoutOracle::Shards(const std::string& chunk,
                                             const std::string& meta) const {
    const uint64_t width = uint64_t{k_} * unit_;
    const uint64_t meta_unit = unit_ >> kFooterOrder;
    const uint64_t full = chunk.size() / width;
    const uint64_t partial = chunk.size() % width;
    const bool have_meta = !meta.empty();
    std::vector<ShardImage> shards(k_ + m_);
    std::vector<std::string> units(k_ + m_, std::string(unit_, '\0'));
    std::vector<std::string> meta_units(k_ + m_, std::string(meta_unit, '\0'));
    for (uint64_t stripe = 0; stripe < full; ++stripe) {
        std::vector<void*> buffers(k_ + m_);
        std::vector<void*> meta_buffers(k_ + m_);
        for (uint32_t i = 0; i < k_ + m_; ++i) {
            if (i < k_) {
                const uint64_t pos = stripe * width + uint64_t{i} * unit_;
                units[i] = chunk.substr(pos, unit_);
                if (have_meta) {
                    meta_units[i] = meta.substr(pos >> kFooterOrder, meta_unit);
                }
            }
            // The pointers are taken after the assignment above because assigning to a string may
            // move its storage. The code shards' entries point at buffers that encode fills and
            // that are reused for the next stripe.
            buffers[i] = units[i].data();
            meta_buffers[i] = meta_units[i].data();
        }
        EXPECT_EQ(codec_->encode(&buffers, unit_), 0);
        if (have_meta) {
            EXPECT_EQ(codec_->encode(&meta_buffers, static_cast<uint32_t>(meta_unit)), 0);
        }
        for (uint32_t i = 0; i < k_ + m_; ++i) {
            shards[i].data += units[i];
            if (have_meta) {
                shards[i].meta += meta_units[i];
            }
        }
    }
    const uint64_t tail_start = full * width;
    // The starting values suit a code shard, which copies the whole partial stripe. A data shard
    // narrows them to its own unit, and shards the partial stripe does not reach are skipped.
    for (uint32_t i = 0; i < k_ + m_; ++i) {
        uint64_t from = tail_start;
        uint64_t length = partial;
        if (i < k_) {
            from = tail_start + uint64_t{i} * unit_;
            length = PartialStripeBytesOnShard(StripeInfoOf(k_, unit_), partial, i);
        }
        if (length == 0) {
            continue;
        }
        shards[i].data += chunk.substr(from, length);
        if (have_meta) {
            shards[i].meta += meta.substr(from >> kFooterOrder, length >> kFooterOrder);
        }
    }
    return shards;
}

// Walks the stripes row by row, taking one unit from each data shard in turn. Units are added
// whole, so the result can run past the requested length when the shards hold more.
std::string LayoutOracle::Reassemble(const std::vector<ShardImage>& shards, uint64_t length) const {
    std::string chunk;
    for (uint64_t stripe = 0; chunk.size() < length; ++stripe) {
        const size_t before = chunk.size();
        for (uint32_t i = 0; i < k_ && chunk.size() < length; ++i) {
            const std::string& data = shards[i].data;
            const uint64_t pos = stripe * unit_;
            if (pos < data.size()) {
                chunk += data.substr(pos, unit_);
            }
        }
        // A row that added nothing means the shards have run out. Stopping here returns a short
        // chunk instead of looping forever, and the caller sees the loss as a difference in
        // length.
        if (chunk.size() == before) {
            break;
        }
    }
    return chunk;
}

// ---- SimChunk ----

SimChunk::SimChunk(uint32_t k, uint32_t m, uint32_t unit) : width_(k * unit) {
    const size_t data_capacity = size_t{k + m} * unit;
    const size_t meta_capacity = std::max<size_t>(64, data_capacity >> kFooterOrder);
    caches_.data = static_cast<char*>(common::AlignedAlloc(64, data_capacity));
    caches_.writing_data = static_cast<char*>(common::AlignedAlloc(64, data_capacity));
    caches_.meta = static_cast<char*>(common::AlignedAlloc(64, meta_capacity));
    caches_.writing_meta = static_cast<char*>(common::AlignedAlloc(64, meta_capacity));
}

// EndAppend may have swapped the pointers, but each of the four buffers is still held by exactly
// one field, so each is freed once.
SimChunk::~SimChunk() {
    common::AlignedFree(caches_.data);
    common::AlignedFree(caches_.writing_data);
    common::AlignedFree(caches_.meta);
    common::AlignedFree(caches_.writing_meta);
}

void SimChunk::EndAppend(uint64_t appended, bool success) {
    if (success) {
        const uint64_t before = written_length_;
        const uint64_t after = before + appended;
        // Compares the starts of the stripes holding the old and new ends. With a width of 8192,
        // going from 1000 to 3000 stays in the stripe at 0, so the new bytes are added behind the
        // cached ones. Going from 6000 to 10000 moves to the stripe at 8192, so the writing caches
        // replace the old ones. Ending exactly at 8192 also counts as a move.
        if (after - after % width_ == before - before % width_) {
            std::memcpy(caches_.data + caches_.data_length, caches_.writing_data,
                        caches_.writing_data_length);
            caches_.data_length += caches_.writing_data_length;
            std::memcpy(caches_.meta + caches_.meta_length, caches_.writing_meta,
                        caches_.writing_meta_length);
            caches_.meta_length += caches_.writing_meta_length;
        } else {
            // Swapping exchanges buffers without copying, and the old stripe's buffers become the
            // next writing caches. Each length must travel with its pointer; the stale ones are
            // zeroed below.
            std::swap(caches_.data, caches_.writing_data);
            std::swap(caches_.data_length, caches_.writing_data_length);
            std::swap(caches_.meta, caches_.writing_meta);
            std::swap(caches_.meta_length, caches_.writing_meta_length);
        }
        written_length_ = after;
    }
    // Runs after a failed append too, so a retry starts with empty writing caches while the
    // written length and the main caches stay as they were.
    caches_.writing_data_length = 0;
    caches_.writing_meta_length = 0;
}

// ---- SimShards ----

SimShards::SimShards(uint32_t k, uint32_t m, uint32_t unit, uint32_t chunk_size) : shards_(k + m) {
    for (uint32_t i = 0; i < k + m; ++i) {
        testcluster::ShardGeometry& geometry = shards_[i].geometry;
        geometry.role = i < k ? testcluster::ShardGeometry::Role::kDataShard
                              : testcluster::ShardGeometry::Role::kCodeShard;
        geometry.shard_index = i;
        geometry.data_shards = k;
        geometry.stripe_unit = unit;
        geometry.chunk_size = chunk_size;
    }
}

// The shard's bytes change only after both the size check and PlanAppend have passed, so a refused
// append leaves them as they were. A shard index out of range throws from at().
int SimShards::Apply(const SingleChunkIORequest& request) {
    Shard& shard = shards_.at(request.GetShardIndex());
    if (request.data.size() != request.GetDataLength() ||
        request.meta.size() != request.GetMetaLength()) {
        return error::kChunkServerChunkInvalidParameter;
    }
    testcluster::AppendRequest append;
    append.offset = request.offset;
    append.data_length = request.GetDataLength();
    append.chunk_length_after = request.lc_chunk_size;
    append.has_extent = request.GetReqType() == kCodeShardRequest;
    append.extent_chunk_offset = request.GetExtentChunkOffset();
    append.extent_length = request.GetExtentLength();
    testcluster::AppendPlan plan;
    const int ret =
        testcluster::PlanAppend(shard.geometry, static_cast<uint32_t>(shard.data.size()),
                                shard.code_content, append, &plan);
    if (ret != 0) {
        return ret;
    }
    // Drops whatever lies past the write position, so an append can replace the shard's end: with
    // 5000 bytes held and a position of 4096, the last 904 go before the new bytes are added.
    shard.data.resize(plan.write_position);
    shard.data += StringOf(request.data);
    const uint64_t meta_position = plan.write_position >> kFooterOrder;
    shard.meta.resize(std::min<uint64_t>(shard.meta.size(), meta_position));
    if (request.GetMetaLength() != 0) {
        // Earlier appends may have carried no meta, leaving it shorter than the data. The gap is
        // filled with zeros so that the new meta lands at its proper position. An append without
        // meta leaves the gap open.
        shard.meta.resize(meta_position, '\0');
        shard.meta += StringOf(request.meta);
    }
    shard.code_content = plan.code_content;
    return 0;
}

void SimShards::Read(const Shard& shard, uint64_t offset, uint64_t length, std::string* data,
                     uint32_t* tail) const {
    // The count is tested for zero before substr is called, since substr throws when the offset
    // lies past the end.
    const uint64_t count = testcluster::ReadLength(shard.geometry, shard.code_content,
                                                   shard.data.size(), offset, length);
    *data = count == 0 ? std::string() : shard.data.substr(offset, count);
    *tail = shard.geometry.role == testcluster::ShardGeometry::Role::kCodeShard
                ? testcluster::TailBytesWithin(shard.code_content, offset, count)
                : 0;
}

void SimShards::AnswerRead(SingleChunkIORequest* request) const {
    const Shard& shard = shards_.at(request->GetShardIndex());
    // An offset equal to the shard's size is let through; only one beyond it fails. The code is
    // negated here, whereas Apply returns its codes positive.
    if (request->offset > shard.data.size()) {
        Fail(request, -error::kChunkServerReadExceedsTheLengthOfChunk);
        return;
    }
    std::string data;
    uint32_t tail = 0;
    Read(shard, request->offset, request->GetDataLength(), &data, &tail);
    const bool meta_only = (request->io_flag & kIoFlagMetaOnly) != 0;
    const uint64_t meta_offset = request->offset >> kFooterOrder;
    const uint64_t meta_held =
        meta_offset < shard.meta.size() ? shard.meta.size() - meta_offset : 0;
    uint64_t meta_count = 0;
    if (meta_only || request->GetMetaLength() != 0) {
        // Meta covers only the data bytes actually returned and is further cut to what the shard
        // holds. Missing meta shortens this reply, while a sparse read fills it with zeros.
        meta_count = std::min<uint64_t>(data.size() >> kFooterOrder, meta_held);
    }
    request->data.clear();
    request->meta.clear();
    if (!meta_only) {
        request->data = SliceOf(data, reply_piece_);
    }
    request->meta =
        SliceOf(shard.meta.substr(std::min<uint64_t>(meta_offset, shard.meta.size()), meta_count),
                reply_piece_);
    if (request->GetReqType() == kCodeShardRequest) {
        request->SetExtentLength(tail);
    }
    request->responded = 1;
    request->result = 0;
}

// The ranges' bytes are joined into one stream in request order. A meta-only reply leaves the data
// empty, so the next meta position then comes from the size of the meta gathered so far.
void SimShards::AnswerSparseRead(SparseChunkIORequest* request) const {
    const Shard& shard = shards_.at(request->GetShardIndex());
    const bool meta_only = (request->io_flag & kIoFlagMetaOnly) != 0;
    std::string data;
    std::string meta;
    uint64_t tail_total = 0;
    for (const ReadSegment& range : request->read_segs) {
        std::string bytes;
        uint32_t tail = 0;
        if (range.offset < shard.data.size()) {
            Read(shard, range.offset, range.length, &bytes, &tail);
        }
        // Meta of the returned bytes at their stream position, zero where the shard has none.
        const uint64_t meta_at = (meta_only ? meta.size() : data.size() >> kFooterOrder);
        const uint64_t meta_count = bytes.size() >> kFooterOrder;
        meta.resize(meta_at + meta_count, '\0');
        const uint64_t from = uint64_t{range.offset} >> kFooterOrder;
        if (from < shard.meta.size()) {
            const uint64_t held = std::min<uint64_t>(meta_count, shard.meta.size() - from);
            std::memcpy(meta.data() + meta_at, shard.meta.data() + from, held);
        }
        if (!meta_only) {
            data += bytes;
        }
        tail_total += tail;
        // A short range ends the reply, because bytes of later ranges would otherwise slide into
        // its place in the stream. A range starting at or past the shard's end counts as short
        // unless its length is zero.
        if (bytes.size() < range.length) {
            break;
        }
    }
    request->data = SliceOf(data, reply_piece_);
    request->meta = SliceOf(meta, reply_piece_);
    // The sum of tail bytes over the ranges read, which stays zero for a data shard because Read
    // reports none for it.
    request->ex_length = static_cast<uint32_t>(tail_total);
    request->responded = 1;
    request->result = 0;
}

// The result is stored exactly as given, so the caller chooses its sign. Clearing the payload
// keeps a failed request from carrying bytes of its own or of an earlier answer.
void SimShards::Fail(SingleChunkIORequest* request, int result) {
    request->data.clear();
    request->meta.clear();
    request->responded = 1;
    request->result = result;
}

void SimShards::Fail(SparseChunkIORequest* request, int result) {
    request->data.clear();
    request->meta.clear();
    request->responded = 1;
    request->result = result;
}

ShardImage SimShards::Image(uint32_t shard) const {
    return {shards_.at(shard).data, shards_.at(shard).meta};
}

}  // namespace zumet::vorn::store::cc::ectest
