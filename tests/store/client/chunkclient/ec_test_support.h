// Helpers of the EC backend's tests: a layout oracle that computes what every shard of an
// erasure-coded chunk must hold, an in-memory chunk with the four stripe caches, in-memory shards
// that take append requests and answer reads by the test cluster's chunk-server rule
// (cluster/shard_layout.h), and small byte and slice helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cluster/shard_layout.h"
#include "common/buffer/ioslice.h"
#include "common/erasure_code/erasure_code.h"
#include "store/chunk_distribution/cdmap_interface.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/ec_append_encoder.h"
#include "store/client/chunkclient/ec_backend_stats.h"
#include "store/client/chunkclient/ec_layout.h"

namespace zumet::vorn::store::cc::ectest {

// Counts the backend's samples and its live scratch blocks.
class RecordingStats final : public ECBackendStats {
  public:
    void AddEncodeLat(int64_t, uint64_t) override { ++encode_samples; }
    void AddECEncodeLat(int64_t, uint64_t) override { ++ec_encode_samples; }
    void AddDecodeLat(int64_t, uint64_t) override { ++decode_samples; }
    void AddECDecodeLat(int64_t, uint64_t) override { ++ec_decode_samples; }
    void AddNewReqLat(int64_t, uint64_t) override { ++new_req_samples; }
    void AddLiveSegments(int64_t delta) override {
        live_segments += delta;
        if (delta > 0) {
            ++segments_made;
        }
    }

    int encode_samples = 0;
    int ec_encode_samples = 0;
    int decode_samples = 0;
    int ec_decode_samples = 0;
    int new_req_samples = 0;
    int64_t live_segments = 0;
    int segments_made = 0;
};

// A Reed-Solomon (Vandermonde) codec of k + m.
common::ErasureCodeInterfaceRef MakeCodec(uint32_t k, uint32_t m);
ECStripeInfo StripeInfoOf(uint32_t k, uint32_t unit);
// Active shards 0..count-1 on vdisks 100 + i.
std::vector<ShardInfoS> AllShards(uint32_t count);

std::string RandomBytes(std::mt19937_64* random, size_t length);
// The bytes as a slice of pieces of exactly `piece` bytes each (the last one shorter), each in a
// block of its own; 0: appended as they fit the thread's blocks.
common::IOSlice SliceOf(const std::string& bytes, size_t piece = 0);
std::string StringOf(const common::IOSlice& slice);
// Equal bytes; on a difference, the lengths and the first differing position (not the bytes).
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected);

// What one shard holds.
struct ShardImage {
    std::string data;
    std::string meta;
};

// The stripe layout computed from the chunk's bytes alone.
class LayoutOracle {
  public:
    LayoutOracle(uint32_t k, uint32_t m, uint32_t unit);

    // Every shard of a chunk whose bytes are `chunk` and whose meta is `meta` (empty, or
    // chunk.size() >> 6 bytes written in whole units).
    std::vector<ShardImage> Shards(const std::string& chunk, const std::string& meta) const;
    // The chunk's bytes read back from the data shards alone.
    std::string Reassemble(const std::vector<ShardImage>& shards, uint64_t length) const;

  private:
    const uint32_t k_;
    const uint32_t m_;
    const uint32_t unit_;
    common::ErasureCodeInterfaceRef codec_;
};

// An erasure-coded chunk's append state: its written length and its four stripe caches, kept
// and updated as the chunk does when an append ends.
class SimChunk {
  public:
    SimChunk(uint32_t k, uint32_t m, uint32_t unit);
    ~SimChunk();
    SimChunk(const SimChunk&) = delete;
    SimChunk& operator=(const SimChunk&) = delete;

    uint64_t written_length() const { return written_length_; }
    ECAppendCaches* caches() { return &caches_; }
    // Ends an append of `appended` bytes: on success the writing caches move into the caches;
    // either way the writing caches are emptied.
    void EndAppend(uint64_t appended, bool success);

  private:
    const uint32_t width_;
    uint64_t written_length_ = 0;
    ECAppendCaches caches_;
};

// The shards of one chunk as the test cluster's chunk server keeps them.
class SimShards {
  public:
    SimShards(uint32_t k, uint32_t m, uint32_t unit, uint32_t chunk_size);

    // Applies one shard append; 0 or the server's positive code.
    int Apply(const SingleChunkIORequest& request);
    // Replies carry their data and meta in pieces of at most `piece` bytes (0: as few pieces as
    // the slice's blocks give), as replies cut from network buffers may.
    void SetReplyPiece(size_t piece) { reply_piece_ = piece; }
    // Answers a read request successfully with what the shard returns, as its reply path
    // fills the request (data, meta, extent length, done flag).
    void AnswerRead(SingleChunkIORequest* request) const;
    void AnswerSparseRead(SparseChunkIORequest* request) const;
    // Marks the request answered with a failure.
    static void Fail(SingleChunkIORequest* request, int result);
    static void Fail(SparseChunkIORequest* request, int result);

    ShardImage Image(uint32_t shard) const;

  private:
    struct Shard {
        testcluster::ShardGeometry geometry;
        std::string data;
        std::string meta;
        testcluster::CodeShardContent code_content;
    };
    // The bytes a read returns and how many of them are a code shard's tail copy.
    void Read(const Shard& shard, uint64_t offset, uint64_t length, std::string* data,
              uint32_t* tail) const;

    std::vector<Shard> shards_;
    size_t reply_piece_ = 0;
};

}  // namespace zumet::vorn::store::cc::ectest
