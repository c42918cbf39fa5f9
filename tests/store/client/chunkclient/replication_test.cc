// Replicated chunks against the loopback test cluster: appends to every replica, reads and
// sparse reads from one replica at a time with fallback, the sparse planning and placing tables,
// the sparse-read checks, and a randomized run compared with a model of the chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "common/error_code.h"
#include "pool_test_support.h"
#include "store/client/chunkclient/rep_backend.h"
#include "store/store_type.pb.h"

namespace zumet::vorn::store::cc::pooltest {
namespace {

using std::chrono::milliseconds;
using testcluster::CallFilter;

// Client codes are kept negated here, the way the engine returns them, so tests compare results
// with them directly.
constexpr int kNotEnoughShard = -error::kChunkClientNotEnoughChunkShard;
constexpr int kAppending = -error::kChunkClientChunkIsAppending;
constexpr int kExceed = -error::kChunkClientExceedChunkLength;
constexpr int kWrongParameters = -error::kChunkClientWrongParameters;
constexpr int kNeedSeal = -error::kChunkClientChunkNeedSeal;
constexpr int kLastAppendError = -error::kChunkClientLastAppendChunkError;
constexpr int kConnectFail = -error::kChunkClientConnectFail;
constexpr int kReplyDoesNotFit = -error::kNetDataLengthIsWrong;
// The two server codes stay positive because FailNext takes them in that form; the engine reports
// them negated, so tests expect values such as -kInvalidParameter.
constexpr int kIoError = error::kChunkServerChunkReadOrWriteIoError;         // as a server sends it
constexpr int kInvalidParameter = error::kChunkServerChunkInvalidParameter;  // as a server sends it

// All chunk I/O shares one call name, so the request type is needed to fail or count writes
// without touching reads.
CallFilter Io(int io_type) {
    return {"DealChunkIORequest", io_type};
}

// The meta of one append: one byte per 64 data bytes.
std::string MetaOf(const std::string& data, uint32_t seed) {
    // The shift rounds down: 5000 bytes get 78 meta bytes, 4096 get 64, and fewer than 64 get
    // none.
    return Bytes(data.size() >> 6, seed);
}

// Adds a synchronous read to the pool fixture. Both output strings are overwritten whatever the
// result is, so a test may reuse one string across reads without seeing old bytes.
class ReplicationTest : public PoolClusterTest {
  protected:
    // Reads synchronously; the result code. `data` and `meta` receive the bytes read.
    int Read(uint64_t chunk_id, uint32_t offset, uint32_t length, std::string* data,
             std::string* meta = nullptr, bool meta_only = false) {
        common::IOSlice data_slice;
        common::IOSlice meta_slice;
        const int ret =
            engine_->ReadChunk(chunk_id, offset, length, meta_only, &data_slice, &meta_slice);
        *data = Text(data_slice);
        if (meta != nullptr) {
            *meta = Text(meta_slice);
        }
        return ret;
    }
};

// ---- Appends ----

TEST_F(ReplicationTest, AnAppendReachesEveryReplica) {
    // Compares the servers' stored shards directly, so a fault in the read path cannot hide a
    // wrong append. The first append is deliberately no multiple of 64: the second starts at data
    // position 5000, which is meta position 5000 >> 6 = 78, just behind the 78 meta bytes already
    // there. The two metas therefore simply follow each other.
    const std::vector<uint64_t> ids = AllocChunks(1);
    const std::string first = Bytes(5000, 1);
    const std::string second = Bytes(4096, 2);
    uint32_t length = 0;
    ASSERT_EQ(Append(ids[0], first, MetaOf(first, 3), &length), 0);
    EXPECT_EQ(length, 5000u);
    ASSERT_EQ(Append(ids[0], second, MetaOf(second, 4), &length), 0);
    EXPECT_EQ(length, 9096u);
    EXPECT_EQ(pool()->GetChunk(ids[0])->writed_length(), 9096u);
    for (uint32_t shard = 0; shard < 3; ++shard) {
        std::vector<ShardInfoS>* shards = nullptr;
        engine_->cdmap()->GetAddrsByChunkId(ids[0], &shards);
        const uint32_t vdisk = (*shards)[shard].vdisk_id;
        testcluster::ShardSnapshot snapshot;
        // A shard is looked up by chunk and disk, so the disk has to come from the same map
        // position as the server.
        ASSERT_TRUE(ServerOfShard(ids[0], shard).store().Snapshot(ids[0], vdisk, &snapshot));
        EXPECT_EQ(snapshot.data, first + second) << "shard " << shard;
        EXPECT_EQ(snapshot.meta, MetaOf(first, 3) + MetaOf(second, 4)) << "shard " << shard;
    }
}

TEST_F(ReplicationTest, AppendOffsetsMustMatchTheWrittenLength) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    ASSERT_EQ(Append(ids[0], Bytes(1000, 5), ""), 0);
    AioAppendChunkContext at_length;
    Completions done;
    // The chunk holds 1000 bytes, so this append is valid and stays in flight while the next three
    // are tried.
    ASSERT_EQ(StartAppend(&at_length, &done, ids[0], 500, 1000), 0);
    AioAppendChunkContext ignored;
    Completions never;
    // The offset check comes first: the end the append in flight will reach is still refused.
    EXPECT_EQ(StartAppend(&ignored, &never, ids[0], 10, 1500), kWrongParameters);
    // 1000 matches the written length, which grows only on completion, so this one passes the
    // offset check and is stopped by the append in flight. kAppendAtEnd has no offset to check and
    // ends the same way.
    EXPECT_EQ(StartAppend(&ignored, &never, ids[0], 10, 1000), kAppending);
    EXPECT_EQ(StartAppend(&ignored, &never, ids[0], 10, kAppendAtEnd), kAppending);
    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    EXPECT_EQ(at_length.ret, 0);
    EXPECT_EQ(at_length.chunk_length, 1500u);
    // The written length is 1500 by now and nothing is in flight, so only the offset is wrong.
    EXPECT_EQ(StartAppend(&ignored, &never, ids[0], 10, 7), kWrongParameters);
    // A refused append does not run its callback, which is also why one record could be reused for
    // all the refused calls.
    EXPECT_EQ(never.count, 0);
}

// After the first append exactly 4096 bytes are free. 4097 are refused, and that refusal must not
// mark the chunk as failed: the 4096 that follow still go in and fill it to the last byte.
TEST_F(ReplicationTest, TheChunkSizeBoundsAppends) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    ASSERT_EQ(Append(ids[0], Bytes(kChunkSize - 4096, 6), ""), 0);
    EXPECT_EQ(Append(ids[0], Bytes(4097, 7), ""), kExceed);
    uint32_t length = 0;
    EXPECT_EQ(Append(ids[0], Bytes(4096, 8), "", &length), 0);
    EXPECT_EQ(length, kChunkSize);
    EXPECT_EQ(Append(ids[0], Bytes(1, 9), ""), kExceed);
}

TEST_F(ReplicationTest, OneFailedReplicaFailsTheAppendAfterTheLastAnswer) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    // Replica 0 fails at once and replica 2 answers after 300 ms. The append must wait for the
    // late answer although its result is already decided, so at 150 ms nothing has completed.
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, kIoError, Io(::store::WRITE));
    ServerOfShard(ids[0], 2).faults().knobs().SetDelay(milliseconds(300), Io(::store::WRITE));
    AioAppendChunkContext ctx;
    Completions done;
    ASSERT_EQ(StartAppend(&ctx, &done, ids[0], 2000), 0);
    PollFor(150);
    EXPECT_EQ(done.count, 0);  // the third replica has not answered yet
    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    EXPECT_EQ(ctx.ret, kNeedSeal);
    // A failed append does not move the written length, even though some replicas may hold its
    // bytes.
    EXPECT_EQ(pool()->GetChunk(ids[0])->writed_length(), 0u);
    EXPECT_EQ(Append(ids[0], Bytes(10, 10), ""), kLastAppendError);
    AioAppendChunkContext at_zero;
    // Offset 0 equals the written length, so the refusal comes from the earlier failure and not
    // from the offset.
    EXPECT_EQ(StartAppend(&at_zero, &done, ids[0], 10, 0), kLastAppendError);
    PollFor(50);
    // The refused append shared `done` with the first one; the count of 1 shows that it was not
    // completed on top of being refused.
    EXPECT_EQ(done.count, 1);
}

TEST_F(ReplicationTest, EverySendFailingAtOnceStillCompletesTheAppend) {
    // An engine whose chunk I/O takes the own protocol while the network layer was never started:
    // every send is refused and polling finds nothing.
    ChunkClientOptions own_options = options_;
    // Works on a copy, so the fixture's own engine keeps its options.
    own_options.use_brpc = false;
    std::unique_ptr<ChunkClientImpl> own = MakeEngine(false, &own_options);
    std::vector<uint64_t> ids;
    ASSERT_EQ(own->AllocChunk(kRepPool, 1, &ids), 0);
    AioAppendChunkContext ctx;
    Completions done;
    ctx.chunk_id = ids[0];
    ctx.data = Slice(Bytes(100, 11));
    Track(&ctx, &done);
    ASSERT_EQ(own->AioAppendChunk(&ctx), 0);
    // Even when every send fails inside the call, the callback must not run before AioAppendChunk
    // returns; the completion is delivered by a later poll.
    EXPECT_EQ(done.count, 0);
    // This engine has to be polled itself; polling the fixture's engine_ would not complete its
    // records.
    ASSERT_TRUE(PollUntil(*own, [&] { return done.count == 1; }));
    EXPECT_EQ(ctx.ret, kNeedSeal);

    // Reads fail on every replica; sparse reads are refused.
    common::IOSlice data;
    common::IOSlice meta;
    EXPECT_EQ(own->ReadChunk(ids[0], 0, 100, false, &data, &meta), kConnectFail);
    ReadChunkSegment segment;
    segment.length = 100;
    AioSparseReadChunkContext sparse;
    sparse.chunk_id = ids[0];
    sparse.segments = {&segment};
    // The refusal comes back as the return value, so the record needs neither a callback nor
    // polling.
    EXPECT_EQ(own->AioSparseReadChunk(&sparse), kWrongParameters);
}

// Pool 6: one placement group whose second replica sits on disk 0, which the map publishes as
// "no disk": the replica is not active.
class MissingReplicaTest : public ReplicationTest {
  protected:
    static constexpr uint64_t kPool = 6;
    void Describe(testcluster::ClusterBuilder& builder) override {
        // The base description is kept, because the base SetUp opens pool 1.
        PoolClusterTest::Describe(builder);
        builder.Disk(0, "cs0");
        testcluster::PoolSpec& spec = builder.ReplicatedPool(kPool, 3, 1);
        spec.chunk_size = kChunkSize;
        spec.candidate_disks = {2, 0, 3};
        // The placement is written out so that disk 0 is surely at position 1. With a single
        // placement group, every chunk of this pool has the same layout.
        spec.pgs[0].disks = {2, 0, 3};
    }
    void SetUp() override {
        // The base SetUp opens only pool 1, so this pool has to be opened here before it is used.
        ReplicationTest::SetUp();
        PoolInfo info;
        ASSERT_EQ(engine_->OpenPool(kPool, &info), 0);
    }
};

TEST_F(MissingReplicaTest, AnAppendNeedsEveryReplica) {
    const std::vector<uint64_t> ids = AllocChunks(1, kPool);
    Pool::PlacementGroup pg;
    ASSERT_EQ(pool(kPool)->FindPlacementGroup(ids[0], &pg), 0);
    // Inactive replicas are left out of the list, but the others keep their original index: the
    // entries are shards 0 and 2, not 0 and 1. Code that uses the list position as the shard index
    // would pick the wrong replica.
    ASSERT_EQ(pg.backend->active_shards().size(), 2u);
    EXPECT_EQ(pg.backend->active_shards()[0].shard_idx, 0);
    EXPECT_EQ(pg.backend->active_shards()[1].shard_idx, 2);
    EXPECT_EQ(pg.backend->GetShardInfoById(1), nullptr);
    // Two of three replicas are not enough. The check comes before any send, so no server received
    // a write and no replica holds bytes that the others lack.
    EXPECT_EQ(Append(ids[0], Bytes(100, 12), ""), kNotEnoughShard);
    EXPECT_EQ(ReceivedByAll(::store::WRITE), 0u);
}

// ---- Reads ----

TEST_F(ReplicationTest, AReadAsksTheFirstReplicaWithMetaOnAlignedRanges) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    const std::string data = Bytes(3 * 4096, 13);
    const std::string meta = MetaOf(data, 14);
    ASSERT_EQ(Append(ids[0], data, meta), 0);
    ResetCounters();
    std::string got;
    std::string got_meta;
    // Offset and length are both multiples of 4096, so meta comes along: 8192 >> 6 = 128 bytes.
    ASSERT_EQ(Read(ids[0], 0, 8192, &got, &got_meta), 0);
    EXPECT_EQ(got, data.substr(0, 8192));
    EXPECT_EQ(got_meta, meta.substr(0, 128));
    EXPECT_EQ(Received(ServerOfShard(ids[0], 0), ::store::READ), 1u);
    // One read in total, and that one at position 0: the other replicas are not asked while the
    // first answers in full.
    EXPECT_EQ(ReceivedByAll(::store::READ), 1u);

    // An offset of 100, or a length of 1000 as in the read after it, breaks the alignment. The
    // data still arrives, but without meta.
    ASSERT_EQ(Read(ids[0], 100, 8192, &got, &got_meta), 0);
    EXPECT_EQ(got, data.substr(100, 8192));
    EXPECT_TRUE(got_meta.empty());
    ASSERT_EQ(Read(ids[0], 4096, 1000, &got, &got_meta), 0);
    EXPECT_EQ(got, data.substr(4096, 1000));
    EXPECT_TRUE(got_meta.empty());
}

TEST_F(ReplicationTest, MetaOnlyReads) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    const std::string data = Bytes(2 * 4096, 15);
    const std::string meta = MetaOf(data, 16);
    ASSERT_EQ(Append(ids[0], data, meta), 0);
    std::string got;
    std::string got_meta;
    // Data bytes 4096 to 8191 belong to meta bytes 64 to 127.
    ASSERT_EQ(Read(ids[0], 4096, 4096, &got, &got_meta, true), 0);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(got_meta, meta.substr(64, 64));

    // An unaligned range asks for no meta: every replica is short; the read ends with nothing.
    ResetCounters();
    ASSERT_EQ(Read(ids[0], 100, 4096, &got, &got_meta, true), 0);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(got_meta.empty());
    EXPECT_EQ(ReceivedByAll(::store::READ), 3u);
}

// FailNext and CorruptNext are armed for one request at a time, so each part starts with healthy
// replicas. After the first failure replica 1 answers in full, and replica 2 is not asked.
TEST_F(ReplicationTest, AReadFallsBackAfterAFailedReplica) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    const std::string data = Bytes(6000, 17);
    ASSERT_EQ(Append(ids[0], data, ""), 0);
    ResetCounters();
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, kIoError, Io(::store::READ));
    std::string got;
    ASSERT_EQ(Read(ids[0], 10, 5000, &got), 0);
    EXPECT_EQ(got, data.substr(10, 5000));
    EXPECT_EQ(Received(ServerOfShard(ids[0], 1), ::store::READ), 1u);
    EXPECT_EQ(Received(ServerOfShard(ids[0], 2), ::store::READ), 0u);

    // A corrupt reply counts as a failed replica too.
    ServerOfShard(ids[0], 0).faults().knobs().CorruptNext(
        1, testcluster::Corruption::kShortAttachment, Io(::store::READ));
    ASSERT_EQ(Read(ids[0], 0, 6000, &got), 0);
    EXPECT_EQ(got, data);

    // Every replica failing: the last one's failure.
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, kIoError, Io(::store::READ));
    ServerOfShard(ids[0], 1).faults().knobs().FailNext(1, kIoError, Io(::store::READ));
    // The last replica fails with another code than the first two, which shows whose failure is
    // reported.
    ServerOfShard(ids[0], 2).faults().knobs().FailNext(1, kInvalidParameter, Io(::store::READ));
    EXPECT_EQ(Read(ids[0], 0, 100, &got), -kInvalidParameter);
}

TEST_F(ReplicationTest, AReadFallsBackAfterShortDataAndTheLastReplicaMayBeShort) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    const std::string first = Bytes(3000, 18);
    const std::string second = Bytes(2000, 19);
    ASSERT_EQ(Append(ids[0], first, ""), 0);
    // The first replica misses the second append, which fails the chunk but leaves the bytes on
    // the other two replicas.
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, kIoError, Io(::store::WRITE));
    // From here on replica 0 holds 3000 bytes and the other two hold 5000, while the chunk refuses
    // further appends. Several tests use this step to get replicas of unequal length.
    ASSERT_EQ(Append(ids[0], second, ""), kNeedSeal);
    ResetCounters();
    std::string got;
    // Replica 0 can give only 3000 of the 5000 bytes, so the read goes on to replica 1, which has
    // them all.
    ASSERT_EQ(Read(ids[0], 0, 5000, &got), 0);
    EXPECT_EQ(got, first + second);
    EXPECT_EQ(Received(ServerOfShard(ids[0], 1), ::store::READ), 1u);

    ResetCounters();
    ASSERT_EQ(Read(ids[0], 0, 5100, &got), 0);  // every replica short
    EXPECT_EQ(got, first + second);             // the longest answer
    EXPECT_EQ(ReceivedByAll(::store::READ), 3u);
}

// Answers and failures are mixed here. A read that got at least one answer succeeds with the
// longest one, and a failure is reported only if no replica answered. Replica 0 holds 3000 bytes,
// replica 1 holds 5000 and replica 2 is down for the rest of the test.
TEST_F(ReplicationTest, AReadFailsOnlyWhenEveryReplicaFailed) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    const std::string first = Bytes(3000, 30);
    const std::string second = Bytes(2000, 31);
    ASSERT_EQ(Append(ids[0], first, ""), 0);
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, kIoError, Io(::store::WRITE));
    ASSERT_EQ(Append(ids[0], second, ""), kNeedSeal);  // replica 0 misses `second`
    // The last replica's server is down: its request fails in transport.
    ASSERT_EQ(cluster_->StopChunkServer(ServerOfShard(ids[0], 2).name()), 0);
    std::string got;

    // Short answers, then the failure: the longest answer, not the first or the last.
    ASSERT_EQ(Read(ids[0], 0, 5100, &got), 0);
    EXPECT_EQ(got, first + second);
    // Only the first replica answers (short), the others fail: its answer.
    ServerOfShard(ids[0], 1).faults().knobs().FailNext(1, kIoError, Io(::store::READ));
    ASSERT_EQ(Read(ids[0], 0, 5100, &got), 0);
    EXPECT_EQ(got, first);
    // An answer that holds nothing is an answer too.
    ServerOfShard(ids[0], 1).faults().knobs().FailNext(1, kIoError, Io(::store::READ));
    // Offset 3000 is exactly the end of replica 0's bytes, so it answers with nothing, and that
    // still counts as success.
    ASSERT_EQ(Read(ids[0], 3000, 100, &got), 0);
    EXPECT_EQ(got, "");
    // Every replica failing: the last one's failure.
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, kIoError, Io(::store::READ));
    ServerOfShard(ids[0], 1).faults().knobs().FailNext(1, kIoError, Io(::store::READ));
    EXPECT_EQ(Read(ids[0], 0, 100, &got), kConnectFail);
    EXPECT_EQ(got, "");
}

TEST_F(ReplicationTest, ReadRangesAreCheckedIn64Bits) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    ASSERT_EQ(Append(ids[0], Bytes(100, 20), ""), 0);
    std::string got;
    // The chunk size bounds a read, not the bytes written so far: 10 bytes are left before the
    // limit and 11 are asked for.
    EXPECT_EQ(Read(ids[0], kChunkSize - 10, 11, &got), kExceed);
    EXPECT_EQ(Read(ids[0], 0xFFFFFFFFu, 2, &got), kExceed);  // wraps to 1 in 32 bits
    EXPECT_EQ(Read(ids[0], 0, 0, &got), kWrongParameters);
    // An offset past the limit is reported as such even with length 0, so the range is checked
    // before the empty length is refused.
    EXPECT_EQ(Read(ids[0], kChunkSize + 1, 0, &got), kExceed);
    AioReadChunkContext at_end;
    Completions done;
    at_end.chunk_id = ids[0];
    at_end.offset = kChunkSize - 10;
    at_end.length = 10;
    Track(&at_end, &done);
    ASSERT_EQ(engine_->AioReadChunk(&at_end), 0);  // accepted; the replicas have no such bytes
    ASSERT_TRUE(PollUntil([&] { return done.count == 1; }));
    // The range lies within the chunk size, so the engine sends it; the chunk holds only 100
    // bytes, and the servers' refusal comes back negated.
    EXPECT_EQ(at_end.ret, -error::kChunkServerReadExceedsTheLengthOfChunk);
}

// ---- Sparse reads: planning and placing ----

struct Span {
    // Ranges are written as offset and length, not as start and end: {4096, 100} covers bytes 4096
    // to 4195.
    uint32_t offset;
    uint32_t length;
};

std::vector<ReadChunkSegment> Segments(const std::vector<Span>& spans) {
    std::vector<ReadChunkSegment> segments(spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
        segments[i].offset = spans[i].offset;
        segments[i].length = spans[i].length;
    }
    return segments;
}

// The pointers refer into the caller's vector. It must neither grow nor go away while a record
// uses them, since the results are written through them.
std::vector<ReadChunkSegment*> Pointers(std::vector<ReadChunkSegment>& segments) {
    std::vector<ReadChunkSegment*> pointers;
    for (ReadChunkSegment& segment : segments) {
        pointers.push_back(&segment);
    }
    return pointers;
}

// Joining needs no cluster: it turns the record's segments into the ranges that are sent and adds
// up their length. Segments are joined only if one ends exactly where the next begins.
TEST(RepBackendSparseTest, TouchingSegmentsAreJoined) {
    struct Row {
        std::vector<Span> segments;
        std::vector<Span> ranges;
        uint32_t expected;
    };
    // In the first row 0 + 4096 meets the next offset, giving 8192 + 100 = 8292 bytes in two
    // ranges. In the third a gap of one byte, at 100, keeps the ranges apart. In the last the end
    // is 0xFFFFFFFF, the highest that still fits 32 bits.
    const Row rows[] = {
        {{{0, 4096}, {4096, 4096}, {16384, 100}}, {{0, 8192}, {16384, 100}}, 8292},
        {{{0, 100}, {100, 100}, {200, 100}}, {{0, 300}}, 300},
        {{{0, 100}, {101, 100}}, {{0, 100}, {101, 100}}, 200},
        {{{7, 9}}, {{7, 9}}, 9},
        {{{0xFFFFF000u, 0x800}, {0xFFFFF800u, 0x7FF}}, {{0xFFFFF000u, 0xFFF}}, 0xFFF},
    };
    for (const Row& row : rows) {
        std::vector<ReadChunkSegment> segments = Segments(row.segments);
        AioSparseReadChunkContext ctx;
        ctx.segments = Pointers(segments);
        RepChunkGroupSparseIORequest group;
        std::vector<ReadSegment> ranges;
        RepBackend::GetSparseReadSegs(&ctx, &group, &ranges);
        ASSERT_EQ(ranges.size(), row.ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i) {
            EXPECT_EQ(ranges[i].offset, row.ranges[i].offset);
            EXPECT_EQ(ranges[i].length, row.ranges[i].length);
        }
        EXPECT_EQ(group.expected_length, row.expected);
    }
}

// A replica's reply to ranges joined from `spans`, placed by a replicated backend.
struct ScatterCase {
    // Must stay the first member: `segments` is built from it in the constructor, and members are
    // initialized in the order of their declaration.
    std::vector<Span> spans;
    bool meta_only = false;
    std::vector<ReadChunkSegment> segments;
    AioSparseReadChunkContext ctx;
    RepChunkGroupSparseIORequest group;
    SparseChunkIORequest reply;

    // After construction the record points into `segments` and the reply points at `group`, so an
    // object must stay where it was built; a copy would still refer to the old one.
    ScatterCase(std::vector<Span> segment_spans, bool only_meta)
        : spans(std::move(segment_spans)), meta_only(only_meta), segments(Segments(spans)) {
        ctx.segments = Pointers(segments);
        ctx.io_flag = meta_only ? kIoFlagMetaOnly : 0;
        // The joined ranges go straight into the reply, as if a request for them had been sent.
        RepBackend::GetSparseReadSegs(&ctx, &group, &reply.read_segs);
        reply.group_request = &group;
    }
    // Plays the server's part: the given bytes become the reply. The backend has neither a pool
    // nor a real group, so placing depends only on the record and the reply.
    int Place(const std::string& data, const std::string& meta) {
        reply.data = Slice(data);
        reply.meta = Slice(meta);
        RepBackend backend(nullptr, 0);
        return backend.ConstructReadData(&ctx, &reply);
    }
};

TEST(RepBackendSparseTest, AReplyIsPlacedIntoTheSegments) {
    // 8292 >> 6 = 129 meta bytes, which split into 64 + 64 + 1 for segments of 4096, 4096 and 100
    // bytes.
    const std::string data = Bytes(8292, 21);
    const std::string meta = Bytes(129, 22);
    {
        ScatterCase full({{0, 4096}, {4096, 4096}, {16384, 100}}, false);
        ASSERT_EQ(full.Place(data, meta), 0);
        EXPECT_EQ(full.group.read_length, 8292u);
        EXPECT_EQ(Text(full.segments[0].data), data.substr(0, 4096));
        EXPECT_EQ(Text(full.segments[0].meta), meta.substr(0, 64));
        EXPECT_EQ(Text(full.segments[1].data), data.substr(4096, 4096));
        EXPECT_EQ(Text(full.segments[1].meta), meta.substr(64, 64));
        // Reply bytes follow each other without the gaps between ranges, so the segment at offset
        // 16384 starts at reply position 8192.
        EXPECT_EQ(Text(full.segments[2].data), data.substr(8192, 100));
        EXPECT_EQ(Text(full.segments[2].meta), meta.substr(128, 1));
    }
    {
        ScatterCase short_reply({{0, 4096}, {4096, 4096}, {16384, 100}}, false);
        // A short reply fills the segments in order. Of 5000 bytes the first takes 4096, the
        // second the remaining 904 and the third none; of the 5000 >> 6 = 78 meta bytes the second
        // gets 14.
        ASSERT_EQ(short_reply.Place(data.substr(0, 5000), meta.substr(0, 78)), 0);
        EXPECT_EQ(short_reply.group.read_length, 5000u);
        EXPECT_EQ(Text(short_reply.segments[1].data), data.substr(4096, 904));
        EXPECT_EQ(Text(short_reply.segments[1].meta), meta.substr(64, 14));
        EXPECT_EQ(short_reply.segments[2].data.size(), 0u);
        EXPECT_EQ(short_reply.segments[2].meta.size(), 0u);
    }
    {
        // Meta only: the ranges' meta follow each other; a segment that is not a whole number
        // of meta bytes ends the walk.
        ScatterCase meta_only({{0, 4096}, {4096, 100}}, true);
        ASSERT_EQ(meta_only.Place("", meta.substr(0, 65)), 0);
        // In a meta-only read the length is counted in the data bytes that the placed meta stands
        // for: 65 x 64 = 4160, not the 4196 asked for.
        EXPECT_EQ(meta_only.group.read_length, 4160u);
        EXPECT_EQ(Text(meta_only.segments[0].meta), meta.substr(0, 64));
        EXPECT_EQ(Text(meta_only.segments[1].meta), meta.substr(64, 1));
        EXPECT_EQ(meta_only.segments[0].data.size(), 0u);
    }
    {
        // Two separate unaligned ranges carry one meta byte each.
        ScatterCase two_ranges({{0, 100}, {200, 100}}, true);
        ASSERT_EQ(two_ranges.Place("", meta.substr(0, 2)), 0);
        // The first segment is 100 bytes long, no multiple of 64, so the walk stops after its
        // single meta byte. That counts as 64 data bytes, and the second range's byte is not
        // placed.
        EXPECT_EQ(two_ranges.group.read_length, 64u);
        EXPECT_EQ(Text(two_ranges.segments[0].meta), meta.substr(0, 1));
    }
}

TEST(RepBackendSparseTest, AReplyThatDoesNotFitItsRangesIsRefusedWhole) {
    struct Row {
        bool meta_only;
        size_t data_size;
        size_t meta_size;
    };
    // The matching meta for 8292 bytes is 129. 8293 >> 6 is also 129, so in the third row the meta
    // fits and only the extra data byte is wrong.
    const Row rows[] = {
        {false, 8292, 100},                      // meta not of the data's length
        {false, 8292, 130}, {false, 8293, 129},  // more data than asked
        {true, 0, 131},                          // more meta than the ranges hold
        {true, 64, 1},                           // data in a meta-only reply
    };
    for (const Row& row : rows) {
        ScatterCase bad({{0, 4096}, {4096, 4096}, {16384, 100}}, row.meta_only);
        EXPECT_EQ(bad.Place(Bytes(row.data_size, 23), Bytes(row.meta_size, 24)), kReplyDoesNotFit)
            << row.data_size << "/" << row.meta_size;
        // Nothing may be placed from a refused reply: the length stays 0 and every segment stays
        // empty, so no part of a bad reply reaches the caller.
        EXPECT_EQ(bad.group.read_length, 0u);
        for (const ReadChunkSegment& segment : bad.segments) {
            EXPECT_EQ(segment.data.size() + segment.meta.size(), 0u);
        }
    }
}

// ---- Sparse reads: checks and end to end ----

class SparseReadTest : public ReplicationTest {
  protected:
    // The 2 MiB limit on a sparse read's total cannot be reached in pool 1, whose 1 MiB chunks end
    // first; larger chunks let the two limits be tested apart.
    static constexpr uint64_t kBigPool = 7;  // 4 MiB chunks
    static constexpr uint32_t kBigChunkSize = 4u << 20;

    void Describe(testcluster::ClusterBuilder& builder) override {
        PoolClusterTest::Describe(builder);
        testcluster::PoolSpec& spec = builder.ReplicatedPool(kBigPool, 3, 1);
        spec.chunk_size = kBigChunkSize;
        spec.candidate_disks = {1, 2, 3};
    }
    void SetUp() override {
        ReplicationTest::SetUp();
        PoolInfo info;
        ASSERT_EQ(engine_->OpenPool(kBigPool, &info), 0);
    }
    // Runs just the check, without any I/O, so the chunk does not have to exist. The pool id sits
    // in the top 8 bits of the chunk id, and << binds tighter than |, so this is (pool_id << 56) |
    // 1.
    int Check(uint64_t pool_id, const std::vector<Span>& spans) {
        std::vector<ReadChunkSegment> segments = Segments(spans);
        AioSparseReadChunkContext ctx;
        ctx.chunk_id = pool_id << 56 | 1;
        ctx.segments = Pointers(segments);
        return pool(pool_id)->CheckSparseReadContext(&ctx);
    }
    // Reads `spans` of the chunk; the record is left in *ctx.
    int SparseRead(uint64_t chunk_id, std::vector<ReadChunkSegment>* segments,
                   AioSparseReadChunkContext* ctx, bool meta_only = false) {
        // The counter lives on this stack frame, so an accepted read is waited for here before the
        // function returns.
        Completions done;
        ctx->chunk_id = chunk_id;
        ctx->io_flag = meta_only ? kIoFlagMetaOnly : 0;
        ctx->segments = Pointers(*segments);
        Track(ctx, &done);
        const int ret = engine_->AioSparseReadChunk(ctx);
        // A refused read will not complete, so its code is returned at once and nothing is polled.
        if (ret != 0) {
            return ret;
        }
        EXPECT_TRUE(PollUntil([&] { return done.count == 1; }));
        return ctx->ret;
    }
};

// Leaves a gap as long as a segment after each one, giving offsets 0, 2 x length, 4 x length and
// so on. The list is ascending and no two segments touch.
std::vector<Span> Spread(size_t count, uint32_t length) {
    std::vector<Span> spans;
    for (size_t i = 0; i < count; ++i) {
        spans.push_back({static_cast<uint32_t>(i * 2 * length), length});
    }
    return spans;
}

TEST_F(SparseReadTest, SegmentListsAreChecked) {
    struct Row {
        const char* what;
        uint64_t pool_id;
        std::vector<Span> spans;
        int expected;
    };
    const uint32_t half = 1u << 20;
    // Sums are made in 64 bits. 0xFFFFFF00 + 0x200 ends at 0x100000100; cut to 32 bits that would
    // be 0x100, and both the exceeded chunk size and the overlap with 0xFFFFFF80 would go unseen.
    // The overlap row also exceeds the chunk size yet expects kWrongParameters, so a bad order
    // wins over a bad range. Touching segments are allowed.
    const Row rows[] = {
        {"256 segments", kBigPool, Spread(256, 1), 0},
        {"257 segments", kBigPool, Spread(257, 1), kWrongParameters},
        {"2 MiB in total", kBigPool, {{0, half}, {half, half}}, 0},
        {"one byte more", kBigPool, {{0, half}, {half, half + 1}}, kWrongParameters},
        {"touching", kRepPool, {{0, 100}, {100, 100}}, 0},
        {"one byte of overlap", kRepPool, {{0, 100}, {99, 100}}, kWrongParameters},
        {"the same offset", kRepPool, {{0, 100}, {0, 100}}, kWrongParameters},
        {"descending", kRepPool, {{200, 10}, {100, 10}}, kWrongParameters},
        {"zero length", kRepPool, {{0, 100}, {200, 0}}, kWrongParameters},
        {"empty list", kRepPool, {}, kWrongParameters},
        {"ending at the chunk size", kRepPool, {{0, 10}, {kChunkSize - 10, 10}}, 0},
        {"one beyond", kRepPool, {{0, 10}, {kChunkSize - 10, 11}}, kExceed},
        {"an end past 2^32", kRepPool, {{0xFFFFFF00u, 0x200}}, kExceed},
        {"an overlap past 2^32",
         kRepPool,
         {{0xFFFFFF00u, 0x200}, {0xFFFFFF80u, 1}},
         kWrongParameters},
        {"a pool without a map", 9, {{0, 1}}, kExceed},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Check(row.pool_id, row.spans), row.expected) << row.what;
    }
    // The entry refuses with the check's code and sends nothing.
    std::vector<ReadChunkSegment> segments = Segments({{0, 100}, {99, 100}});
    AioSparseReadChunkContext ctx;
    EXPECT_EQ(SparseRead(kRepPool << 56 | 1, &segments, &ctx), kWrongParameters);
    // The refused list overlaps by one byte, and no server saw a request for it.
    EXPECT_EQ(ReceivedByAll(::store::SPARSE_READ), 0u);
}

TEST_F(SparseReadTest, SegmentsReceiveTheirBytes) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    const std::string data = Bytes(20000, 25);
    const std::string meta = MetaOf(data, 26);
    ASSERT_EQ(Append(ids[0], data, meta), 0);
    ResetCounters();
    std::vector<ReadChunkSegment> segments =
        Segments({{0, 4096}, {4096, 4096}, {16384, 100}, {16500, 33}, {16533, 7}});
    AioSparseReadChunkContext ctx;
    // The first two segments touch, and so do the last two; after joining, all five still travel
    // in a single request, as the count below shows.
    ASSERT_EQ(SparseRead(ids[0], &segments, &ctx), 0);
    for (const ReadChunkSegment& segment : segments) {
        EXPECT_EQ(Text(segment.data), data.substr(segment.offset, segment.length))
            << segment.offset;
    }
    EXPECT_EQ(Text(segments[0].meta), meta.substr(0, 64));
    EXPECT_EQ(Text(segments[1].meta), meta.substr(64, 64));
    EXPECT_EQ(ReceivedByAll(::store::SPARSE_READ), 1u);

    // Meta only.
    std::vector<ReadChunkSegment> meta_segments = Segments({{4096, 4096}, {12288, 4096}});
    AioSparseReadChunkContext meta_ctx;
    ASSERT_EQ(SparseRead(ids[0], &meta_segments, &meta_ctx, true), 0);
    // Offsets 4096 and 12288 are meta positions 64 and 192; each segment of 4096 bytes takes 64
    // meta bytes from there.
    EXPECT_EQ(Text(meta_segments[0].meta), meta.substr(64, 64));
    EXPECT_EQ(Text(meta_segments[1].meta), meta.substr(192, 64));
    EXPECT_EQ(meta_segments[0].data.size(), 0u);
}

TEST_F(SparseReadTest, ASparseReadFallsBackToTheNextReplica) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    const std::string first = Bytes(3000, 27);
    const std::string second = Bytes(3000, 28);
    ASSERT_EQ(Append(ids[0], first, ""), 0);
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, kIoError, Io(::store::WRITE));
    ASSERT_EQ(Append(ids[0], second, ""), kNeedSeal);  // replica 0 misses `second`
    const std::string data = first + second;
    ResetCounters();

    // Short data from the first replica.
    std::vector<ReadChunkSegment> segments = Segments({{100, 200}, {2900, 3000}});
    AioSparseReadChunkContext ctx;
    // Replica 0 holds all of the first segment but only 100 bytes of the second. The whole read is
    // then taken from replica 1, so both segments end up complete.
    ASSERT_EQ(SparseRead(ids[0], &segments, &ctx), 0);
    EXPECT_EQ(Text(segments[0].data), data.substr(100, 200));
    EXPECT_EQ(Text(segments[1].data), data.substr(2900, 3000));
    EXPECT_EQ(Received(ServerOfShard(ids[0], 1), ::store::SPARSE_READ), 1u);

    // A failed second replica: the third answers.
    ServerOfShard(ids[0], 1).faults().knobs().FailNext(1, kIoError, Io(::store::SPARSE_READ));
    std::vector<ReadChunkSegment> again = Segments({{5000, 1000}});
    AioSparseReadChunkContext again_ctx;
    // Replica 0 holds nothing at offset 5000 and replica 1 is made to fail, so only replica 2 can
    // supply these bytes.
    ASSERT_EQ(SparseRead(ids[0], &again, &again_ctx), 0);
    EXPECT_EQ(Text(again[0].data), data.substr(5000, 1000));

    // Every replica short: the longest answer with result 0.
    std::vector<ReadChunkSegment> beyond = Segments({{5900, 200}});
    AioSparseReadChunkContext beyond_ctx;
    // The data ends at 6000, so 100 of the 200 bytes asked for exist on the replicas that have
    // both appends.
    ASSERT_EQ(SparseRead(ids[0], &beyond, &beyond_ctx), 0);
    EXPECT_EQ(Text(beyond[0].data), data.substr(5900));

    // The last replica's server down: the longest short answer, then, with the second replica
    // failing too, the first replica's short answer; a failure only when every replica failed.
    ASSERT_EQ(cluster_->StopChunkServer(ServerOfShard(ids[0], 2).name()), 0);
    std::vector<ReadChunkSegment> longest = Segments({{2900, 200}, {5900, 200}});
    AioSparseReadChunkContext longest_ctx;
    // Replica 0 has 100 of the wanted bytes (2900 to 2999) and replica 1 has 200 + 100 = 300. The
    // longer answer is kept although the last replica fails.
    ASSERT_EQ(SparseRead(ids[0], &longest, &longest_ctx), 0);
    EXPECT_EQ(Text(longest[0].data), data.substr(2900, 200));
    EXPECT_EQ(Text(longest[1].data), data.substr(5900));
    ServerOfShard(ids[0], 1).faults().knobs().FailNext(1, kIoError, Io(::store::SPARSE_READ));
    std::vector<ReadChunkSegment> first_only = Segments({{2900, 200}, {5900, 200}});
    AioSparseReadChunkContext first_ctx;
    ASSERT_EQ(SparseRead(ids[0], &first_only, &first_ctx), 0);
    // With replica 1 failing as well, replica 0's 100 bytes are the result. The second segment
    // stays empty, since replica 0 holds nothing at 5900.
    EXPECT_EQ(Text(first_only[0].data), first.substr(2900));
    EXPECT_EQ(Text(first_only[1].data), "");
    ServerOfShard(ids[0], 0).faults().knobs().FailNext(1, kIoError, Io(::store::SPARSE_READ));
    ServerOfShard(ids[0], 1).faults().knobs().FailNext(1, kIoError, Io(::store::SPARSE_READ));
    std::vector<ReadChunkSegment> failed = Segments({{0, 100}});
    AioSparseReadChunkContext failed_ctx;
    EXPECT_EQ(SparseRead(ids[0], &failed, &failed_ctx), kConnectFail);
    // When every replica failed, the segments are left without data.
    EXPECT_EQ(Text(failed[0].data), "");
}

TEST_F(SparseReadTest, ASparseReadWithoutACompletionStillEnds) {
    const std::vector<uint64_t> ids = AllocChunks(1);
    const std::string data = Bytes(1000, 29);
    ASSERT_EQ(Append(ids[0], data, ""), 0);
    std::vector<ReadChunkSegment> segments = Segments({{10, 20}});
    AioSparseReadChunkContext ctx;
    ctx.chunk_id = ids[0];
    ctx.segments = Pointers(segments);
    // No callback is set, so `ret` is the only sign that the read has ended; the preset value
    // makes the change to 0 visible.
    ctx.ret = 12345;
    ASSERT_EQ(engine_->AioSparseReadChunk(&ctx), 0);
    ASSERT_TRUE(PollUntil([&] { return ctx.ret != 12345; }));
    EXPECT_EQ(ctx.ret, 0);
    EXPECT_EQ(Text(segments[0].data), data.substr(10, 20));
}

// ---- Randomized end to end ----

// Chunks appended at random, read back at random (plain and sparse reads, several in flight at
// once) and compared with a model; then again with one chunk server stopped.
class RandomReplicationTest : public ReplicationTest {
  protected:
    // A chunk as its shards hold it: an append's meta lands at the meta position of its first
    // byte (data position >> 6); an append without meta cuts the meta there.
    struct Model {
        std::string data;
        std::string meta;

        // With appends of 100 bytes and one meta byte each, the first meta lands at 0 and the
        // second at 100 >> 6 = 1. The third starts at data position 200, which is meta position 3,
        // so position 2 is filled with a zero.
        void Append(const std::string& more, const std::string& more_meta) {
            // Taken before the data grows: the append's start decides where its meta goes, not its
            // end.
            const size_t meta_position = data.size() >> 6;
            data += more;
            if (more_meta.empty()) {
                // The minimum keeps resize from growing the meta; an append without meta may only
                // shorten it.
                meta.resize(std::min(meta.size(), meta_position));
            } else {
                meta.resize(meta_position, '\0');
                meta += more_meta;
            }
        }
    };

    // The meta a shard returns for `count` meta bytes from meta position `first`, zero where it
    // holds none (sparse reads) or cut short there (plain reads).
    static std::string MetaSlice(const Model& model, uint64_t first, uint64_t count, bool pad) {
        // substr throws when the start lies past the end, hence the test; a count that runs past
        // the end is simply clipped.
        std::string slice = first < model.meta.size() ? model.meta.substr(first, count) : "";
        if (pad) {
            slice.resize(count, '\0');
        }
        return slice;
    }

    // The engine keeps the address of the record, and the record that of its counter, while the
    // read is in flight. Each object is therefore allocated on its own, so that a growing vector
    // moves only the pointers.
    struct PendingRead {
        uint64_t chunk_id;
        AioReadChunkContext ctx;
        Completions done;
    };
    struct PendingSparse {
        uint64_t chunk_id;
        std::vector<ReadChunkSegment> segments;
        AioSparseReadChunkContext ctx;
        Completions done;
        // True when the segments begin and end on 64-byte boundaries; only then is their meta
        // compared with the model.
        bool aligned = true;
    };

    // `within_data`: no read passes the chunk's end (with a replica down, a read that every
    // live replica answers short and the dead one fails ends with the dead one's failure).
    void RandomReads(std::mt19937& random, int rounds, bool within_data) {
        // Each round starts up to 6 plain and 6 sparse reads, waits for them together and compares
        // them afterwards, so their requests overlap in time.
        for (int round = 0; round < rounds; ++round) {
            std::vector<std::unique_ptr<PendingRead>> reads;
            std::vector<std::unique_ptr<PendingSparse>> sparse_reads;
            for (int i = 0; i < 6; ++i) {
                const uint64_t chunk_id = ids_[random() % ids_.size()];
                const Model& model = models_[chunk_id];
                auto read = std::make_unique<PendingRead>();
                read->chunk_id = chunk_id;
                const bool aligned = random() % 3 == 0;
                // The chunk must hold at least one byte, or this would be a remainder by zero; the
                // test makes sure of it before the first call.
                uint32_t offset = static_cast<uint32_t>(random() % model.data.size());
                uint32_t length = 1 + static_cast<uint32_t>(random() % 70000);
                if (aligned) {
                    offset &= ~4095u;
                    length = 4096 * (1 + random() % 8);
                }
                // The offset lies inside the data, also after rounding down, so the limit is at
                // least 1. Applying it can turn an aligned length into an unaligned one.
                const uint32_t limit = within_data
                                           ? static_cast<uint32_t>(model.data.size()) - offset
                                           : kChunkSize - offset;
                read->ctx.chunk_id = chunk_id;
                read->ctx.offset = offset;
                read->ctx.length = std::min(length, limit);
                Track(&read->ctx, &read->done);
                ASSERT_EQ(engine_->AioReadChunk(&read->ctx), 0);
                reads.push_back(std::move(read));

                auto sparse = std::make_unique<PendingSparse>();
                sparse->chunk_id = chunk_id;
                sparse->aligned = random() % 2 == 0;
                // 64 data bytes share one meta byte, so steps of 64 keep the segments on whole
                // meta bytes.
                const uint32_t unit = sparse->aligned ? 64 : 1;
                uint64_t position = (random() % 512) * unit;
                const size_t count = 1 + random() % 12;
                for (size_t s = 0; s < count; ++s) {
                    const uint64_t length64 = (1 + random() % 3000) * unit;
                    // Segments stop before the data ends, so each one can be read in full and no
                    // sparse read depends on the rule for short answers.
                    if (position + length64 > model.data.size()) {
                        break;
                    }
                    ReadChunkSegment segment;
                    segment.offset = static_cast<uint32_t>(position);
                    segment.length = static_cast<uint32_t>(length64);
                    sparse->segments.push_back(segment);
                    // At least half of the steps leave no gap, so joined and separate ranges both
                    // occur. The position only moves forward, which keeps the list ascending and
                    // free of overlaps, as the engine's check demands.
                    position += length64 + (random() % 2 == 0 ? 0 : (random() % 5000) * unit);
                }
                if (sparse->segments.empty()) {
                    // The chunk was too short even for the first segment; an empty list would be
                    // refused.
                    continue;
                }
                sparse->ctx.chunk_id = chunk_id;
                // Taken only now that the list is complete, because push_back may move the
                // segments and leave earlier pointers dangling.
                sparse->ctx.segments = Pointers(sparse->segments);
                Track(&sparse->ctx, &sparse->done);
                ASSERT_EQ(engine_->AioSparseReadChunk(&sparse->ctx), 0);
                sparse_reads.push_back(std::move(sparse));
            }
            ASSERT_TRUE(PollUntil(
                [&] {
                    for (const auto& read : reads) {
                        if (read->done.count == 0) {
                            return false;
                        }
                    }
                    for (const auto& sparse : sparse_reads) {
                        if (sparse->done.count == 0) {
                            return false;
                        }
                    }
                    return true;
                },
                20000));
            for (const auto& read : reads) {
                const Model& model = models_[read->chunk_id];
                const AioReadChunkContext& ctx = read->ctx;
                ASSERT_EQ(ctx.ret, 0) << ctx.offset << "+" << ctx.length;
                // substr clips at the end of the data, which matches a short but successful read
                // past it.
                const std::string expected = model.data.substr(ctx.offset, ctx.length);
                ASSERT_EQ(Text(ctx.data), expected) << ctx.offset << "+" << ctx.length;
                // Tests the range that was really asked for, since the limit may have undone the
                // alignment. The meta is counted from the bytes received: if 5000 of 8192 bytes
                // exist, at most 78 meta bytes are expected.
                if (ctx.offset % 4096 == 0 && ctx.length % 4096 == 0) {
                    EXPECT_EQ(Text(ctx.meta),
                              MetaSlice(model, ctx.offset >> 6, expected.size() >> 6, false));
                }
            }
            for (const auto& sparse : sparse_reads) {
                const Model& model = models_[sparse->chunk_id];
                ASSERT_EQ(sparse->ctx.ret, 0);
                for (const ReadChunkSegment& segment : sparse->segments) {
                    ASSERT_EQ(Text(segment.data), model.data.substr(segment.offset, segment.length))
                        << segment.offset << "+" << segment.length;
                    if (sparse->aligned) {
                        EXPECT_EQ(Text(segment.meta),
                                  MetaSlice(model, segment.offset >> 6, segment.length >> 6, true));
                    }
                }
            }
        }
    }

    std::vector<uint64_t> ids_;
    // What each chunk should hold, by chunk id; looking up a new id creates an empty model.
    std::map<uint64_t, Model> models_;
};

TEST_F(RandomReplicationTest, RandomAppendsReadBackAsWritten) {
    // A fixed seed makes every run the same. The one generator also feeds RandomReads, so an added
    // or removed draw changes all the choices that follow.
    std::mt19937 random(20261216);
    ids_ = AllocChunks(4);
    for (int i = 0; i < 48; ++i) {
        const uint64_t chunk_id = ids_[random() % ids_.size()];
        Model& model = models_[chunk_id];
        // Half of the appends are multiples of 64 bytes, up to 25600. The others take any length
        // up to 25000, so that later appends start in the middle of a meta unit.
        const size_t length = random() % 2 == 0 ? 64 * (1 + random() % 400) : 1 + random() % 25000;
        // 48 appends of up to 25600 bytes could overfill a single chunk; those that do not fit are
        // skipped, since the limit has its own test.
        if (model.data.size() + length > kChunkSize) {
            continue;
        }
        const std::string data = Bytes(length, random());
        const std::string meta = random() % 4 == 0 ? "" : MetaOf(data, random());
        uint32_t chunk_length = 0;
        ASSERT_EQ(Append(chunk_id, data, meta, &chunk_length), 0);
        // The model follows only after the append succeeded, and the engine's chunk length is then
        // checked against it.
        model.Append(data, meta);
        ASSERT_EQ(chunk_length, model.data.size());
    }
    for (uint64_t chunk_id : ids_) {
        // The random choice may have left a chunk out; one byte makes it usable for RandomReads,
        // which draws offsets below the data's size.
        if (models_[chunk_id].data.empty()) {
            ASSERT_EQ(Append(chunk_id, "x", ""), 0);
            models_[chunk_id].data = "x";
        }
    }
    RandomReads(random, 8, false);

    // One server down: every read still finds a replica with the bytes, also for the chunks
    // whose first replica was on it.
    ASSERT_TRUE(std::any_of(ids_.begin(), ids_.end(), [&](uint64_t chunk_id) {
        // A read asks position 0 first, so without such a chunk stopping cs0 would not force any
        // read to fall back.
        return ServerOfShard(chunk_id, 0).name() == "cs0";
    }));
    // All appends are finished by now; an append needs every replica and would fail with this
    // server down.
    ASSERT_EQ(cluster_->StopChunkServer("cs0"), 0);
    RandomReads(random, 6, true);
}

}  // namespace
}  // namespace zumet::vorn::store::cc::pooltest
