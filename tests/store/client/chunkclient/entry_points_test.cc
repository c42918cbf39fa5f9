// The chunk operations' entry points: what they refuse before a call reaches the pool, and the
// batch operations' refusals. No refused call ever completes.
#include <gtest/gtest.h>

#include "store/client/chunkclient/libchunkclient.h"
#include "test_support.h"

namespace zumet::vorn::store::cc {
namespace {

using testing::ClusterEngineTest;

constexpr uint64_t kPool = 2;
// Placement groups of kPool (8 in all, the first 4 in the map): 0 active, 1 degraded,
// 2 uncertain, 3 in reconstruction; indexes 4 to 7 lie beyond the map's placement groups.
uint64_t ChunkOfPG(uint64_t pg_index) {
    return (kPool << 56) | (64 + pg_index);
}

class EntryPointsTest : public ClusterEngineTest {
  protected:
    void AdjustCluster(testcluster::ClusterBuilder& builder) override {
        testcluster::PoolSpec& pool = builder.ReplicatedPool(kPool, 3, 8);
        pool.available_pg_count = 4;
        pool.pgs[1].status = ::store::PG_STATUS_DEGRADE;
        pool.pgs[2].status = ::store::PG_STATUS_UNCERTAIN;
        pool.pgs[3].status = ::store::PG_STATUS_RECONSTRUCTION;
    }

    void OpenPool() {
        PoolInfo info;
        ASSERT_EQ(engine_->OpenPool(kPool, &info), 0);
    }
    // Makes the record count its completions in completions_.
    template <class Context>
    Context* Counted(Context* ctx, uint64_t chunk_id = ChunkOfPG(0)) {
        ctx->chunk_id = chunk_id;
        ctx->user_arg = &completions_;
        ctx->callback = [](Context* done) { ++*static_cast<int*>(done->user_arg); };
        return ctx;
    }
    void Poll() {
        for (int i = 0; i < 5; ++i) {
            engine_->ProcessCompletion(16);
        }
    }

    int completions_ = 0;
};

TEST_F(EntryPointsTest, BeforeThePoolsMapArrivesEveryOperationIsRefused) {
    constexpr int kNotOpened = -12310;
    AioDeleteChunkContext del;
    AioSealChunkContext seal;
    AioQueryChunkContext query;
    AioSetChunkAttrContext attr;
    AioReadChunkContext read;
    AioAppendChunkContext append;
    AioSparseReadChunkContext sparse;
    AioAllocChunkContext alloc;
    alloc.pool_id = kPool;
    alloc.user_arg = &completions_;
    alloc.callback = [](AioAllocChunkContext* done) { ++*static_cast<int*>(done->user_arg); };
    EXPECT_EQ(engine_->AioDeleteChunk(Counted(&del)), kNotOpened);
    EXPECT_EQ(engine_->AioSealChunk(Counted(&seal)), kNotOpened);
    EXPECT_EQ(engine_->AioQueryChunk(Counted(&query)), kNotOpened);
    EXPECT_EQ(engine_->AioSetChunkAttr(Counted(&attr)), kNotOpened);
    EXPECT_EQ(engine_->AioReadChunk(Counted(&read)), kNotOpened);
    EXPECT_EQ(engine_->AioAppendChunk(Counted(&append)), kNotOpened);
    EXPECT_EQ(engine_->AioSparseReadChunk(Counted(&sparse)), kNotOpened);
    EXPECT_EQ(engine_->AioAllocChunk(&alloc), kNotOpened);

    const uint64_t chunk = ChunkOfPG(0);
    common::IOSlice data;
    common::IOSlice meta;
    uint32_t length = 7;
    ChunkInfo info;
    EXPECT_EQ(engine_->DeleteChunk(chunk), kNotOpened);
    EXPECT_EQ(engine_->SealChunk(chunk, 0), kNotOpened);
    EXPECT_EQ(engine_->QueryChunk(chunk, &info), kNotOpened);
    EXPECT_EQ(engine_->ReadChunk(chunk, 0, 4096, false, &data, &meta), kNotOpened);
    EXPECT_EQ(engine_->AppendChunk(chunk, data, meta, &length), kNotOpened);
    EXPECT_EQ(engine_->SetChunkAttr(chunk, {{"k", "v"}}), kNotOpened);
    EXPECT_EQ(engine_->GetStripeSizeByChunkId(chunk), kNotOpened);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(engine_->FindPool(kPool), nullptr);
    Poll();
    EXPECT_EQ(completions_, 0);

    EXPECT_TRUE(IsNoNeedToRetry(kNotOpened));
    EXPECT_FALSE(IsNoNeedToRetry(-12308));
    EXPECT_FALSE(IsNoNeedToRetry(0));
}

TEST_F(EntryPointsTest, PlacementGroupStatesRefuseAppendsReadsAndDeletes) {
    OpenPool();
    AioAppendChunkContext append;
    EXPECT_EQ(engine_->AioAppendChunk(Counted(&append, ChunkOfPG(1))), -12122);
    EXPECT_EQ(engine_->AioAppendChunk(Counted(&append, ChunkOfPG(2))), -12122);
    EXPECT_EQ(engine_->AioAppendChunk(Counted(&append, ChunkOfPG(3))), -12122);
    EXPECT_EQ(engine_->AioAppendChunk(Counted(&append, ChunkOfPG(5))), -12122);
    AioReadChunkContext read;
    EXPECT_EQ(engine_->AioReadChunk(Counted(&read, ChunkOfPG(2))), -12122);
    EXPECT_EQ(engine_->AioReadChunk(Counted(&read, ChunkOfPG(5))), -12122);
    AioSparseReadChunkContext sparse;
    EXPECT_EQ(engine_->AioSparseReadChunk(Counted(&sparse, ChunkOfPG(2))), -12122);
    AioDeleteChunkContext del;
    EXPECT_EQ(engine_->AioDeleteChunk(Counted(&del, ChunkOfPG(2))), -12301);
    EXPECT_EQ(engine_->AioDeleteChunk(Counted(&del, ChunkOfPG(3))), -12301);

    // The synchronous append makes no placement-group check: it reaches the pool.
    common::IOSlice data;
    uint32_t length = 0;
    const int ret = engine_->AppendChunk(ChunkOfPG(1), data, data, &length);
    EXPECT_NE(ret, -12122);
    EXPECT_NE(ret, -12310);
    Poll();
    EXPECT_EQ(completions_, 0);
}

TEST_F(EntryPointsTest, QueryAndSealOfAChunkBeyondThePlacementGroupsAreRefusedWith12205) {
    OpenPool();
    const uint64_t chunk = ChunkOfPG(5);
    AioQueryChunkContext query;
    AioSealChunkContext seal;
    ChunkInfo info;
    EXPECT_EQ(engine_->AioQueryChunk(Counted(&query, chunk)), -12205);
    EXPECT_EQ(engine_->AioSealChunk(Counted(&seal, chunk)), -12205);
    EXPECT_EQ(engine_->QueryChunk(chunk, &info), -12205);
    EXPECT_EQ(engine_->SealChunk(chunk, 4096), -12205);
    EXPECT_EQ(engine_->GetStripeSizeByChunkId(chunk), -12205);
    Poll();
    EXPECT_EQ(completions_, 0);
}

TEST_F(EntryPointsTest, PoolIdsAbove255AreRefusedWithWrongParameters) {
    OpenPool();  // pool 256 + kPool would pass a map check made modulo 256
    AioAllocChunkContext alloc;
    alloc.pool_id = 256 + kPool;
    alloc.chunk_cnt = 1;
    EXPECT_EQ(engine_->AioAllocChunk(&alloc), -12305);
    std::vector<uint64_t> ids;
    EXPECT_EQ(engine_->AllocChunk(256 + kPool, 1, &ids), -12305);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(engine_->FindPool(256 + kPool), nullptr);
}

TEST_F(EntryPointsTest, AioSetChunkAttrCompletesWithZeroFromTheQueue) {
    OpenPool();
    AioSetChunkAttrContext attr;
    attr.ret = 5;
    attr.attrs = {{"k", "v"}};
    ASSERT_EQ(engine_->AioSetChunkAttr(Counted(&attr)), 0);
    EXPECT_EQ(completions_, 0);  // never inside the call
    engine_->ProcessCompletion(16);
    EXPECT_EQ(completions_, 1);
    EXPECT_EQ(attr.ret, 0);
    Poll();
    EXPECT_EQ(completions_, 1);
    EXPECT_EQ(engine_->SetChunkAttr(ChunkOfPG(0), {{"k", "v"}}), 0);
}

TEST_F(EntryPointsTest, BatchRefusals) {
    *ChunkClientOptions::GetInstance() = options_;
    {
        ChunkClient client;
        ASSERT_EQ(client.Init(), 0);
        EXPECT_EQ(client.AioBatchDeleteChunk(nullptr), -12305);
        EXPECT_EQ(client.AioBatchReadChunk(nullptr), -12305);
        AioBatchDeleteChunkContext empty_delete;
        EXPECT_EQ(client.AioBatchDeleteChunk(&empty_delete), -12305);
        AioBatchReadChunkContext empty_read;
        EXPECT_EQ(client.AioBatchReadChunk(&empty_read), -12305);

        // This handle's engine has no map of the pool: every element is refused at once.
        AioDeleteChunkContext deletes[3];
        AioBatchDeleteChunkContext batch_delete;
        batch_delete.user_arg = &completions_;
        batch_delete.callback = [](AioBatchDeleteChunkContext* done) {
            ++*static_cast<int*>(done->user_arg);
        };
        for (uint64_t i = 0; i < 3; ++i) {
            deletes[i].chunk_id = ChunkOfPG(i);
            batch_delete.items.push_back(&deletes[i]);
        }
        EXPECT_EQ(client.AioBatchDeleteChunk(&batch_delete), -12310);
        EXPECT_EQ(batch_delete.failed_cnt, 3u);
        EXPECT_EQ(batch_delete.success_cnt, 0u);
        EXPECT_EQ(batch_delete.ret, -12310);
        for (const AioDeleteChunkContext& element : deletes) {
            EXPECT_EQ(element.ret, -12310);
            EXPECT_EQ(element.user_arg, &batch_delete);
        }

        AioReadChunkContext reads[2];
        AioBatchReadChunkContext batch_read;
        batch_read.user_arg = &completions_;
        batch_read.callback = [](AioBatchReadChunkContext* done) {
            ++*static_cast<int*>(done->user_arg);
        };
        for (AioReadChunkContext& element : reads) {
            element.chunk_id = ChunkOfPG(0);
            element.length = 4096;
            batch_read.items.push_back(&element);
        }
        EXPECT_EQ(client.AioBatchReadChunk(&batch_read), -12310);
        EXPECT_EQ(batch_read.ret, 0);
        EXPECT_EQ(batch_read.failed_cnt, 0u);
        EXPECT_EQ(batch_read.success_cnt, 0u);
        EXPECT_EQ(reads[1].user_arg, nullptr);  // never submitted

        for (int i = 0; i < 5; ++i) {
            client.ProcessCompletion(16);
        }
        EXPECT_EQ(completions_, 0);
    }
    *ChunkClientOptions::GetInstance() = ChunkClientOptions{};
}

}  // namespace
}  // namespace zumet::vorn::store::cc
