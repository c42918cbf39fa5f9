// Batch delete and batch read through the ChunkClient handle against the loopback cluster: one
// completion for many elements, each element with its own result.
#include <gtest/gtest.h>

#include <string>

#include "store/client/chunkclient/libchunkclient.h"
#include "test_support.h"

namespace zumet::vorn::store::cc {
namespace {

// Each test fills per-element contexts, hangs pointers to them on one batch context, submits it
// and then polls the client until the batch callback has bumped a counter. The fixture starts a
// cluster, points the process-wide options at it, and initialises the client before opening pools.
// Every batch but the last includes an element on an uncertain placement group, so refusal at
// submission is checked alongside normal completion. The contexts and the counter live on the
// test's stack and have to outlast the polling.
constexpr uint64_t kPool = 1;
// One replica: appends for the reads need nothing of replication.
constexpr uint64_t kSingleReplicaPool = 4;
constexpr uint32_t kBlock = 4096;

// A handle on the cluster with pools 1, 3 and 4 open; pool 3's placement group 2 is uncertain,
// so it can be neither read nor deleted.
class BatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cluster_ = testing::StartCluster([](testcluster::ClusterBuilder& builder) {
            builder.ReplicatedPool(3, 3, 4).pgs[2].status = ::store::PG_STATUS_UNCERTAIN;
            builder.ReplicatedPool(kSingleReplicaPool, 1, 4).chunk_size = 1u << 20;
        });
        // Stops here on a failed start, because the next statement dereferences the cluster.
        ASSERT_NE(cluster_, nullptr);
        *ChunkClientOptions::GetInstance() = testing::ClusterOptions(*cluster_);
        client_ = std::make_unique<ChunkClient>();
        ASSERT_EQ(client_->Init(), 0);
        PoolInfo info;
        ASSERT_EQ(client_->OpenPool(kPool, &info), 0);
        ASSERT_EQ(client_->OpenPool(3, &info), 0);
        ASSERT_EQ(client_->OpenPool(kSingleReplicaPool, &info), 0);
    }
    void TearDown() override {
        // The client goes first, while the cluster is still running and before the shared options
        // return to their defaults for later tests.
        client_.reset();
        *ChunkClientOptions::GetInstance() = ChunkClientOptions{};
    }

    // Uses EXPECT because gtest's ASSERT macros need a function returning void; a failed
    // allocation is recorded and the test carries on.
    std::vector<uint64_t> Allocate(uint32_t count, uint64_t pool = kPool) {
        std::vector<uint64_t> ids;
        EXPECT_EQ(client_->AllocChunk(pool, count, &ids), 0);
        EXPECT_EQ(ids.size(), count);
        return ids;
    }
    // Polls until `done` holds (at most 5 s of real time).
    bool Until(const std::function<bool()>& done) {
        return testing::PollUntil(*client_->impl(), done);
    }
    // Works for delete and read batches alike. The lambda captures nothing, so the counter travels
    // through user_arg and must outlive the completion.
    template <class Batch>
    static void CountCompletions(Batch* batch, int* completions) {
        batch->user_arg = completions;
        batch->callback = [](Batch* done) { ++*static_cast<int*>(done->user_arg); };
    }

    std::unique_ptr<testcluster::TestCluster> cluster_;
    std::unique_ptr<ChunkClient> client_;
};

// A chunk of pool 3's uncertain placement group.
constexpr uint64_t kUncertainChunk = (uint64_t{3} << 56) | 2;

TEST_F(BatchTest, BatchDeleteCompletesOnceAfterEveryElementWithItsOwnResult) {
    const std::vector<uint64_t> ids = Allocate(6);
    // Sized up front, since the batch keeps raw pointers into this vector and growing it would
    // invalidate them.
    std::vector<AioDeleteChunkContext> elements(ids.size() + 1);
    AioBatchDeleteChunkContext batch;
    int completions = 0;
    CountCompletions(&batch, &completions);
    for (size_t i = 0; i < ids.size(); ++i) {
        elements[i].chunk_id = ids[i];
        // A nonzero start value, so the later check for 0 proves that completion wrote each
        // result.
        elements[i].ret = 1;
    }
    // The id holds 3 from bit 56 up and 2 in its low bits, matching the group marked uncertain in
    // SetUp.
    elements.back().chunk_id = kUncertainChunk;  // refused at submission
    for (AioDeleteChunkContext& element : elements) {
        batch.items.push_back(&element);
    }
    ASSERT_EQ(client_->AioBatchDeleteChunk(&batch), 0);
    // Submission itself must not run the callback, even though one failure is already counted.
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(batch.failed_cnt, 1u);
    ASSERT_TRUE(Until([&] { return completions != 0; }));
    // Keeps polling after the first callback so that a second one would be caught.
    for (int i = 0; i < 10; ++i) {
        client_->ProcessCompletion(16);
    }
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(batch.success_cnt, ids.size());
    EXPECT_EQ(batch.failed_cnt, 1u);
    EXPECT_EQ(batch.ret, -12301);
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(elements[i].ret, 0) << i;
    }
    EXPECT_EQ(elements.back().ret, -12301);
}

TEST_F(BatchTest, BatchReadStopsAtARefusedElementAndCompletesWithTheOnesInFlight) {
    const uint64_t chunk = Allocate(1, kSingleReplicaPool)[0];
    std::string bytes(3 * kBlock, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // 7 * 4096 is a multiple of 256, so i * 7 alone would make all blocks identical. Adding
        // the block index makes them start with 0, 1 and 2, which exposes a read from the wrong
        // block.
        bytes[i] = static_cast<char>(i * 7 + i / kBlock);
    }
    common::IOSlice data;
    data.append(bytes);
    common::IOSlice meta;
    // One meta byte per 64 data bytes: 12288 / 64 = 192.
    meta.append(std::string(bytes.size() / 64, 'm'));
    uint32_t length = 0;
    ASSERT_EQ(client_->AppendChunk(chunk, data, meta, &length), 0);
    ASSERT_EQ(length, bytes.size());

    AioReadChunkContext elements[4];
    AioBatchReadChunkContext batch;
    int completions = 0;
    CountCompletions(&batch, &completions);
    for (uint32_t i = 0; i < 4; ++i) {
        elements[i].chunk_id = chunk;
        elements[i].offset = i * kBlock;
        elements[i].length = kBlock;
        batch.items.push_back(&elements[i]);
    }
    elements[2].chunk_id = kUncertainChunk;
    ASSERT_EQ(client_->AioBatchReadChunk(&batch), 0);
    EXPECT_EQ(batch.failed_cnt, 2u);  // the refused element and the one after it
    EXPECT_EQ(batch.ret, -12122);
    ASSERT_TRUE(Until([&] { return completions != 0; }));
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(batch.success_cnt, 2u);
    EXPECT_EQ(batch.failed_cnt, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(elements[i].ret, 0);
        EXPECT_EQ(elements[i].data.to_string(), bytes.substr(i * kBlock, kBlock)) << i;
    }
    EXPECT_EQ(elements[3].user_arg, nullptr);  // never submitted

    // Reads the block at offset 8192, which element 2 had aimed at before its id was replaced,
    // showing that the client still serves reads after a partly refused batch.
    AioBatchReadChunkContext single;
    AioReadChunkContext last;
    last.chunk_id = chunk;
    last.offset = 2 * kBlock;
    last.length = kBlock;
    single.items.push_back(&last);
    int single_completions = 0;
    CountCompletions(&single, &single_completions);
    ASSERT_EQ(client_->AioBatchReadChunk(&single), 0);
    ASSERT_TRUE(Until([&] { return single_completions != 0; }));
    EXPECT_EQ(single.success_cnt, 1u);
    EXPECT_EQ(single.failed_cnt, 0u);
    EXPECT_EQ(single.ret, 0);
    EXPECT_EQ(last.data.to_string(), bytes.substr(2 * kBlock, kBlock));
}

}  // namespace
}  // namespace zumet::vorn::store::cc
