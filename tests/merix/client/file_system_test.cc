// The mounted file system's own bookkeeping: the free-chunk pool and its waiters, open counts,
// routing of paths and inode numbers, and unmount. Allocations go to a scripted chunk-client
// wrapper; the test thread plays the client thread (it polls the wrapper and the client's queue).
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_code.h"
#include "merix/client/async_context.h"
#include "merix/client/client.h"
#include "merix/client/client_configs.h"
#include "merix/client/fake_chunk_client.h"
#include "merix/client/filesystem/file_system.h"
#include "merix/client/work_queue.h"

namespace zumet::vorn::merix::client::testing {
namespace {

// Pool 1 of 1 MiB chunks.
store::cc::PoolInfo DataPool() {
    store::cc::PoolInfo pool;
    pool.pool_id = 1;
    pool.chunk_size = 1u << 20;
    return pool;
}

class FileSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_configs_ = std::make_unique<common::Configs>(configs());
        client_->AddMountedFS(2, fs_);
    }
    void TearDown() override { configs().CloneConfigsVal(*saved_configs_); }
    static common::Configs& configs() { return *ClientConfigs::GetInstance()->configs; }

    // Polls as the client thread does until `done` holds; false after 30 s.
    bool DriveUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            fake_->ProcessCompletion(10);
            client_->work_queue().Process(10);
        }
        return true;
    }
    // The counts the allocations asked for, in order.
    std::vector<uint32_t> AllocCounts() const {
        std::vector<uint32_t> counts;
        for (const FakeChunkClient::Submitted& s : fake_->submitted()) {
            if (s.op == "AllocChunk") {
                counts.push_back(s.length);
            }
        }
        return counts;
    }
    // Answers allocations with the next batches of ids, one batch per allocation.
    void AnswerAllocations(std::vector<std::vector<uint64_t>> batches) {
        auto queue = std::make_shared<std::vector<std::vector<uint64_t>>>(std::move(batches));
        fake_->alloc_chunk = [queue](store::cc::AioAllocChunkContext* ctx) {
            if (queue->empty()) {
                ctx->ret = -12202;
                return;
            }
            ctx->chunk_ids = queue->front();
            queue->erase(queue->begin());
        };
    }

    std::unique_ptr<common::Configs> saved_configs_;
    std::shared_ptr<Client> client_ = Client::CreateInstance("fs-test");
    std::shared_ptr<FakeChunkClient> fake_ = std::make_shared<FakeChunkClient>();
    std::shared_ptr<FileSystem> fs_ =
        std::make_shared<FileSystem>(client_, 2, "Merix", DataPool(), fake_);
};

// A chunk waiter that records when and how it was woken.
struct ChunkWaiter {
    ChunkWaiter(uint64_t count, std::vector<std::pair<uint64_t, int>>* woken) {
        ctx.count = count;
        ctx.callback = [count, woken](int r) { woken->emplace_back(count, r); };
    }
    FileSystem::WaitChunkAllocCtx ctx;
};

TEST_F(FileSystemTest, ChunkWaitersAreServedOldestFirstAgainstWhatIsFree) {
    struct Case {
        const char* what;
        std::vector<uint64_t> needs;                  // waiters, in queue order
        std::vector<std::vector<uint64_t>> batches;   // the allocations' answers
        std::vector<uint32_t> asked;                  // the counts the allocations asked for
        std::vector<std::pair<uint64_t, int>> woken;  // (need, result), in order
        size_t left_free;
    };
    const Case cases[] = {
        {"3 then 1 with 2 free: the 1 first, then a batch of 5 for the 3",
         {3, 1},
         {{10, 11}, {20, 21, 22, 23, 24}},
         {5, 5},
         {{1, 0}, {3, 0}},
         7},
        {"a waiter needing 8 asks for 8", {8}, {{1, 2, 3, 4, 5, 6, 7, 8}}, {8}, {{8, 0}}, 8},
        {"a waiter needing 2 asks for the batch of 5", {2}, {{1, 2, 3, 4, 5}}, {5}, {{2, 0}}, 5},
        {"a short allocation wakes whom it can and asks for the shortfall",
         {2, 4},
         {{1, 2, 3}, {4, 5, 6, 7, 8}},
         {5, 5},
         {{2, 0}, {4, 0}},
         8},
        {"an allocation without any id is 12202 for every waiter",
         {1, 1},
         {{}},
         {5},
         {{1, 12202}, {1, 12202}},
         0},
        {"a failed allocation gives its code to every waiter",
         {1, 2},
         {},
         {5},
         {{1, 12202}, {2, 12202}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_ = std::make_shared<FakeChunkClient>();
        fs_ = std::make_shared<FileSystem>(client_, 2, "Merix", DataPool(), fake_);
        AnswerAllocations(c.batches);
        std::vector<std::pair<uint64_t, int>> woken;
        std::vector<std::unique_ptr<ChunkWaiter>> waiters;
        for (uint64_t need : c.needs) {
            waiters.push_back(std::make_unique<ChunkWaiter>(need, &woken));
            ASSERT_EQ(fs_->AllocChunkAsync(&waiters.back()->ctx), 0);
        }
        ASSERT_TRUE(DriveUntil([&] { return woken.size() == c.needs.size(); }));
        EXPECT_EQ(woken, c.woken);
        EXPECT_EQ(AllocCounts(), c.asked);
        EXPECT_EQ(fs_->free_chunk_count(), c.left_free);
        for (const FakeChunkClient::Submitted& s : fake_->submitted()) {
            EXPECT_EQ(s.id, 1u);  // the data pool
        }
    }
}

TEST_F(FileSystemTest, ARefusedAllocationIsReturnedAndTheNextOneStarts) {
    std::vector<std::pair<uint64_t, int>> woken;
    ChunkWaiter refused(1, &woken);
    fake_->RefuseNext(-12308);
    // The store call is refused inside its coroutine: the allocation ends with the code.
    ASSERT_EQ(fs_->AllocChunkAsync(&refused.ctx), 0);
    ASSERT_TRUE(DriveUntil([&] { return woken.size() == 1; }));
    EXPECT_EQ(woken.front(), (std::pair<uint64_t, int>{1, 12308}));

    // A start the client's queue refuses: returned, nothing queued, nothing left in flight.
    while (client_->work_queue().SubmitJob([] {}, kJobPrioCoroutine)) {
    }
    ChunkWaiter busy(1, &woken);
    EXPECT_EQ(fs_->AllocChunkAsync(&busy.ctx), error::kMerixClientClientIsBusy);
    client_->work_queue().Process(UINT64_MAX);
    AnswerAllocations({{5, 6, 7, 8, 9}});
    ChunkWaiter next(1, &woken);
    ASSERT_EQ(fs_->AllocChunkAsync(&next.ctx), 0);
    ASSERT_TRUE(DriveUntil([&] { return woken.size() == 2; }));
    EXPECT_EQ(woken.back(), (std::pair<uint64_t, int>{1, 0}));
}

TEST_F(FileSystemTest, GetFreeChunkMovesTheSmallestIds) {
    AnswerAllocations({{40, 10, 30, 20}});
    std::vector<std::pair<uint64_t, int>> woken;
    ChunkWaiter waiter(4, &woken);
    configs().mrx_client_chunk_alloc_num = 4;
    ASSERT_EQ(fs_->AllocChunkAsync(&waiter.ctx), 0);
    ASSERT_TRUE(DriveUntil([&] { return !woken.empty(); }));
    std::set<uint64_t> out{99};
    EXPECT_EQ(fs_->GetFreeChunk(&out, 5), error::kMerixClientNoChunkInMetacache);
    EXPECT_EQ(out, (std::set<uint64_t>{99}));
    EXPECT_EQ(fs_->GetFreeChunk(&out, 0), 0);
    EXPECT_EQ(fs_->GetFreeChunk(&out, 3), 0);
    EXPECT_EQ(out, (std::set<uint64_t>{10, 20, 30, 99}));
    EXPECT_EQ(fs_->free_chunk_count(), 1u);
    fs_->CleanFreeChunks();
    EXPECT_EQ(fs_->GetFreeChunk(&out, 1), error::kMerixClientNoChunkInMetacache);
}

TEST_F(FileSystemTest, OpenCountsPerInode) {
    fs_->AddOpenedInode(7, FileOpenMode::RO);
    fs_->AddOpenedInode(7, FileOpenMode::RO);
    fs_->AddOpenedInode(7, FileOpenMode::RW);
    EXPECT_EQ(fs_->GetInodeRWRefCount(7), 1u);
    fs_->RemoveOpenedInode(7, FileOpenMode::RW);
    EXPECT_EQ(fs_->GetInodeRWRefCount(7), 0u);
    fs_->RemoveOpenedInode(8, FileOpenMode::RW);  // never opened: nothing

    // Still open read-only: the unmount is refused and changes nothing.
    auto unmount = std::make_shared<UnMountFSAsyncContext>(client_);
    int completed_with = -1;
    unmount->callback = [&](AsyncContext* ctx, void*) { completed_with = ctx->result; };
    EXPECT_EQ(fs_->UnMountFSAsync(unmount), error::kMerixClientFileIsNotClosed);
    EXPECT_EQ(completed_with, error::kMerixClientFileIsNotClosed);
    EXPECT_EQ(client_->GetMountedFS(2), fs_);

    fs_->RemoveOpenedInode(7, FileOpenMode::RO);
    fs_->RemoveOpenedInode(7, FileOpenMode::RO);
    EXPECT_EQ(fs_->GetInodeRWRefCount(7), 0u);
    EXPECT_EQ(fs_->UnMountFSAsync(std::make_shared<UnMountFSAsyncContext>(client_)), 0);

    // A count below 0 is a broken invariant of the client.
    fs_->AddOpenedInode(9, FileOpenMode::RO);
    EXPECT_DEATH(fs_->RemoveOpenedInode(9, FileOpenMode::RW), "");
}

TEST_F(FileSystemTest, AnUnmountDrainsEveryWaiterWith12504AndTheClientForgetsTheFileSystem) {
    fake_->Hold(0);  // allocations wait
    std::vector<std::pair<uint64_t, int>> woken;
    ChunkWaiter chunks(1, &woken);
    ASSERT_EQ(fs_->AllocChunkAsync(&chunks.ctx), 0);
    std::vector<int> map_results;
    FileSystem::WaitMapUpdateCtx map_waiter;
    map_waiter.callback = [&](int r, uint64_t, uint64_t) { map_results.push_back(r); };
    // No master address: the fetch runs and fails later; the waiter is queued meanwhile.
    ASSERT_EQ(fs_->UpdateMapAsync(&map_waiter), 0);

    auto unmount = std::make_shared<UnMountFSAsyncContext>(client_);
    EXPECT_EQ(fs_->UnMountFSAsync(unmount), 0);
    EXPECT_TRUE(unmount->completed());
    EXPECT_EQ(unmount->result, 0);
    EXPECT_EQ(woken, (std::vector<std::pair<uint64_t, int>>{{1, 12504}}));
    EXPECT_EQ(map_results, (std::vector<int>{12504}));
    EXPECT_EQ(client_->GetMountedFS(2), nullptr);
    // A context completes once: a second completion changes nothing.
    EXPECT_FALSE(unmount->Complete(12530));
    EXPECT_EQ(unmount->result, 0);
    fake_->Release(0);
    ASSERT_TRUE(DriveUntil([&] { return fake_->pending() == 0; }));
}

TEST_F(FileSystemTest, PathsOfSlashesOnlyAreRoutedNowhere) {
    PathInfo info;
    info.mds_id = 42;
    EXPECT_FALSE(fs_->PathMapping("///", &info));
    EXPECT_FALSE(fs_->PathMapping("", &info));
    EXPECT_EQ(info.mds_id, 42u);
    std::vector<PathInfo> infos;
    EXPECT_FALSE(fs_->PathMapping("//", &infos));
    EXPECT_TRUE(infos.empty());
}

}  // namespace
}  // namespace zumet::vorn::merix::client::testing
