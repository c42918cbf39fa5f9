// The retrying operation base: its retry table on virtual time, map updates through a mounted
// file system that fetches from the loopback cluster's file-system master, the dead client, and
// the seal and query fan-outs over a scripted chunk-client wrapper, including answers that land
// after the fan-out returned.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock/log_capture.h"
#include "common/coroutine.h"
#include "common/error_code.h"
#include "merix/client/client_configs.h"
#include "merix/client/coroutines/co_client_op.h"
#include "merix/client/fake_chunk_client.h"
#include "merix/client/filesystem/file_system.h"
#include "merix/client/merix_cluster_test.h"
#include "merix/client/work_queue.h"

namespace zumet::vorn::merix::client::testing {
namespace {

using common::coroutine::CoroutineBase;
using common::coroutine::CoroutineEnv;
using zumet::vorn::testing::LogCapture;

// An environment on virtual time for the operations under test: jobs run in order; when none
// waits, the earliest timer fires at once and the clock moves to its due time. Every delay asked
// for is recorded.
class VirtualTimeEnv final : public CoroutineEnv {
  public:
    int AddTimer(std::function<void()>&& fn, unsigned ms, common::CallSite = {}) override {
        delays.push_back(ms);
        timers_.emplace(now_ms + ms, std::move(fn));
        return 0;
    }
    int Run(std::function<void()>&& job, common::CallSite = {}) override {
        jobs_.push_back(std::move(job));
        return 0;
    }
    // Runs one job, or else fires one timer; false when there was neither.
    bool Step() {
        if (!jobs_.empty()) {
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            job();
            return true;
        }
        if (timers_.empty()) {
            return false;
        }
        auto first = timers_.begin();
        now_ms = first->first;
        std::function<void()> fn = std::move(first->second);
        timers_.erase(first);
        fn();
        return true;
    }

    std::vector<unsigned> delays;
    uint64_t now_ms = 0;

  private:
    std::deque<std::function<void()>> jobs_;
    std::multimap<uint64_t, std::function<void()>> timers_;
};

// An operation whose attempts answer from a script (the last answer repeats) and that records
// what the loop did with it. `body`, when set, replaces the script.
class ScriptedOp final : public CoClientOP {
  public:
    ScriptedOp(std::weak_ptr<FileSystem> fs, std::shared_ptr<Client> client,
               std::vector<int> answers)
        : CoClientOP(std::move(fs), std::move(client)), answers_(std::move(answers)) {}

    std::function<int(ScriptedOp&)> body;
    std::function<void(int attempt)> before_attempt;
    int max_retries = -1;  // -1: the configured one
    std::vector<uint64_t> attempt_times_ms;
    std::vector<int> reached_max;
    int done_calls = 0;
    int done_result = -1;
    VirtualTimeEnv* clock = nullptr;

    using CoClientOP::QueryChunkParallel;
    using CoClientOP::QueryMetaForUnsealedChunks;
    using CoClientOP::SealAllUnsealedChunks;
    using CoClientOP::SealChunk;
    using CoClientOP::SealChunkParallel;

  protected:
    int Entry(std::weak_ptr<CoroutineBase>) override {
        attempt_times_ms.push_back(clock != nullptr ? clock->now_ms : 0);
        if (before_attempt) {
            before_attempt(static_cast<int>(attempt_times_ms.size()));
        }
        if (body) {
            return body(*this);
        }
        const size_t i = std::min(attempt_times_ms.size(), answers_.size()) - 1;
        return answers_[i];
    }
    int Done(int result) override {
        ++done_calls;
        done_result = result;
        return result;
    }
    uint32_t MaxRetries() override {
        return max_retries < 0 ? CoClientOP::MaxRetries() : static_cast<uint32_t>(max_retries);
    }
    void OnReachedMaxRetry(int result) override { reached_max.push_back(result); }

  private:
    const std::vector<int> answers_;
};

class ClientOpTest : public ::testing::Test {
  protected:
    void SetUp() override { saved_configs_ = std::make_unique<common::Configs>(configs()); }
    void TearDown() override { configs().CloneConfigsVal(*saved_configs_); }
    static common::Configs& configs() { return *ClientConfigs::GetInstance()->configs; }

    std::shared_ptr<ScriptedOp> MakeOp(std::vector<int> answers,
                                       std::weak_ptr<FileSystem> fs = {}) {
        auto op = std::make_shared<ScriptedOp>(std::move(fs), client_, std::move(answers));
        op->clock = &env_;
        return op;
    }
    // Spawns `op` on the virtual-time env and drives everything the test thread owns (the
    // wrapper, the client's queue, the env) until it is done; false after 30 s of real time.
    bool Finish(const std::shared_ptr<ScriptedOp>& op) {
        EXPECT_EQ(env_.Spawn(op), 0);
        return DriveUntil([&] { return op->state() == CoroutineBase::kFinished; });
    }
    bool DriveUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            fake_->ProcessCompletion(10);
            client_->work_queue().Process(10);
            env_.Step();
        }
        return true;
    }

    std::unique_ptr<common::Configs> saved_configs_;
    std::shared_ptr<Client> client_ = Client::CreateInstance("client-op-test");
    std::shared_ptr<FakeChunkClient> fake_ = std::make_shared<FakeChunkClient>();
    VirtualTimeEnv env_;
};

std::vector<uint64_t> Times(uint64_t step, size_t count) {
    std::vector<uint64_t> times;
    for (size_t i = 0; i < count; ++i) {
        times.push_back(i * step);
    }
    return times;
}

// --- The retry table, with the configured defaults (30 attempts, 1000 ms) ---

TEST_F(ClientOpTest, ARetryableResultIsTriedAgainAfterItsDelayUntilTheLimit) {
    struct Case {
        const char* what;
        std::vector<int> answers;
        int max_retries;  // -1: the configured 30
        int result;
        std::vector<unsigned> delays;
        std::vector<int> reached_max;
    };
    const std::vector<unsigned> thirty_seconds(30, 1000);
    const Case cases[] = {
        {"success at once", {0}, -1, 0, {}, {}},
        {"12308 for ever", {12308}, -1, 12308, thirty_seconds, {12308}},
        {"12538 at once, no suspension", {12538, 12538, 0}, -1, 0, {}, {}},
        {"12141 after the seal transaction time-out", {12141, 0}, -1, 0, {3000}, {}},
        {"a final code on the first attempt", {12532}, -1, 12532, {}, {}},
        {"a final code without a limit", {12533}, 0, 12533, {}, {12533}},
        {"a final code at the limit", {12308, 12308, 12422}, 3, 12422, {1000, 1000}, {12422}},
        {"the limit of 2", {12535}, 2, 12535, {1000, 1000}, {12535}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env_.delays.clear();
        auto op = MakeOp(c.answers);
        op->max_retries = c.max_retries;
        ASSERT_TRUE(Finish(op));
        EXPECT_EQ(op->result(), c.result);
        EXPECT_EQ(op->done_calls, 1);
        EXPECT_EQ(op->done_result, c.result);
        EXPECT_EQ(env_.delays, c.delays);
        EXPECT_EQ(op->reached_max, c.reached_max);
    }
}

TEST_F(ClientOpTest, EveryRetryableCodeWaitsTheRetryPeriod) {
    configs().mrx_client_op_retry_period_ms = 40;
    for (int code : {12202, 12210, 12308, 12535, 12609, 12610, 12619, 12647, 12657, 12664}) {
        SCOPED_TRACE(code);
        env_.delays.clear();
        auto op = MakeOp({code, 0});
        ASSERT_TRUE(Finish(op));
        EXPECT_EQ(op->result(), 0);
        EXPECT_EQ(env_.delays, (std::vector<unsigned>{40}));
        EXPECT_EQ(op->attempt_times_ms.size(), 2u);
    }
}

TEST_F(ClientOpTest, ThirtyAttemptsOneSecondApart) {
    const uint64_t start = env_.now_ms;
    auto op = MakeOp({12308});
    ASSERT_TRUE(Finish(op));
    std::vector<uint64_t> expected = Times(1000, 30);
    for (uint64_t& t : expected) {
        t += start;
    }
    EXPECT_EQ(op->attempt_times_ms, expected);
    EXPECT_EQ(env_.now_ms, start + 30000);  // the 30th failure is followed by its sleep too
}

TEST_F(ClientOpTest, WithoutALimitOnlySuccessOrADeadClientEndsTheLoop) {
    auto op = MakeOp({12308});
    op->max_retries = 0;
    op->before_attempt = [this](int attempt) {
        if (attempt == 100) {
            client_->SetDead();
        }
    };
    ASSERT_TRUE(Finish(op));
    EXPECT_EQ(op->attempt_times_ms.size(), 100u);  // the 100th ran to its end
    EXPECT_EQ(op->result(), error::kMerixClientClientIsAlreadyDead);
    EXPECT_TRUE(op->reached_max.empty());
}

TEST_F(ClientOpTest, ADeadClientRunsNoAttempt) {
    client_->SetDead();
    auto op = MakeOp({0});
    ASSERT_TRUE(Finish(op));
    EXPECT_TRUE(op->attempt_times_ms.empty());
    EXPECT_EQ(op->result(), 12537);
    EXPECT_EQ(op->done_result, 12537);
}

// --- Map updates through the mounted file system ---

class ClientOpMapTest : public ClientOpTest {
  protected:
    void SetUp() override {
        ClientOpTest::SetUp();
        cluster_ = StartMerixCluster();
        ASSERT_NE(cluster_, nullptr);
        client_->OnNewIDApplied({10, 1}, cluster_->fs_master_addresses().at(0));
        fs_ = std::make_shared<FileSystem>(client_, kMerixFsId, "Merix", store::cc::PoolInfo{},
                                           fake_);
    }
    void TearDown() override {
        fs_.reset();
        ClientOpTest::TearDown();
    }
    testcluster::FaultKnobs& master_knobs() { return cluster_->fs_master(0).faults().knobs(); }
    uint64_t fetches() { return master_knobs().Received({"DealGetFSMapRequest"}); }

    std::unique_ptr<testcluster::TestCluster> cluster_;
    std::shared_ptr<FileSystem> fs_;
};

TEST_F(ClientOpMapTest, AStaleMapResultUpdatesTheMapOnceBeforeTheNextAttempt) {
    for (int stale : {12607, 12613, 12615}) {
        SCOPED_TRACE(stale);
        ASSERT_EQ(cluster_->merix().BumpMapVersion(kMerixFsId), 0);
        const uint64_t before = fetches();
        env_.delays.clear();
        auto op = MakeOp({stale, 0}, fs_);
        LogCapture log;
        ASSERT_TRUE(Finish(op));
        EXPECT_EQ(op->result(), 0);
        EXPECT_EQ(op->attempt_times_ms.size(), 2u);
        EXPECT_EQ(fetches(), before + 1);
        EXPECT_EQ(fs_->GetFsMapVersion(), cluster_->merix().MapVersion(kMerixFsId));
        EXPECT_EQ(env_.delays, (std::vector<unsigned>{1000}));
        const std::string text = log.Text();
        const std::string warning =
            "Op returns r=" + std::to_string(stale) + ". We will update map and retry.";
        const std::string debug = "Op returns r=" + std::to_string(stale) + ". (retry=1)";
        EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
        EXPECT_NE(text.find(warning), std::string::npos) << text;
        EXPECT_EQ(text.find(debug), text.rfind(debug)) << text;
        EXPECT_NE(text.find(debug), std::string::npos) << text;
    }
}

TEST_F(ClientOpMapTest, AFailedMapUpdateCountsAsAnAttemptAndIsClassifiedLikeOne) {
    master_knobs().FailNext(1, error::kChunkClientConnectFail, {"DealGetFSMapRequest"});
    auto op = MakeOp({12613, 0}, fs_);
    ASSERT_TRUE(Finish(op));
    EXPECT_EQ(op->result(), 0);
    EXPECT_EQ(op->attempt_times_ms.size(), 2u);  // Entry ran twice
    EXPECT_EQ(fetches(), 2u);                    // the failed update, then the good one
    EXPECT_EQ(env_.delays, (std::vector<unsigned>{1000, 1000}));

    // A final code of the update ends the operation with it.
    master_knobs().FailNext(1, error::kFsMasterFilesysteIsNotExist, {"DealGetFSMapRequest"});
    auto final_op = MakeOp({12613, 0}, fs_);
    ASSERT_TRUE(Finish(final_op));
    EXPECT_EQ(final_op->result(), error::kFsMasterFilesysteIsNotExist);
    EXPECT_EQ(final_op->attempt_times_ms.size(), 1u);
}

TEST_F(ClientOpMapTest, AStaleResultOnTheLastAttemptEndsWithoutAnUpdate) {
    auto op = MakeOp({12613}, fs_);
    op->max_retries = 1;
    ASSERT_TRUE(Finish(op));
    EXPECT_EQ(op->result(), 12613);
    EXPECT_EQ(fetches(), 0u);
    EXPECT_EQ(op->reached_max, (std::vector<int>{12613}));
}

TEST_F(ClientOpMapTest, AFileSystemGoneBeforeTheUpdateEndsTheOperationWith12504) {
    auto op = MakeOp({12607, 0}, fs_);
    fs_.reset();
    ASSERT_TRUE(Finish(op));
    EXPECT_EQ(op->result(), error::kMerixClientFilesystemIsNotMounted);
    EXPECT_EQ(op->attempt_times_ms.size(), 1u);
}

// The file system's side of the wait: one fetch for the waiters queued meanwhile, a fetch again
// for a waiter that wants a newer map, every waiter failed by a failed fetch, and a fetch that
// cannot start returned without queueing.
TEST_F(ClientOpMapTest, WaitersShareAFetchAndAreWokenOrFailedTogether) {
    std::vector<std::pair<int, uint64_t>> woken;
    auto waiter = [&](uint64_t wanted) {
        auto ctx = std::make_unique<FileSystem::WaitMapUpdateCtx>();
        ctx->wanted_version = wanted;
        ctx->callback = [&woken, wanted](int r, uint64_t map_version, uint64_t) {
            woken.emplace_back(r, wanted == 0 ? map_version : wanted);
        };
        return ctx;
    };
    const uint64_t current = cluster_->merix().MapVersion(kMerixFsId);
    auto any = waiter(0);
    auto newer = waiter(current + 1);
    ASSERT_EQ(fs_->UpdateMapAsync(any.get()), 0);
    ASSERT_EQ(fs_->UpdateMapAsync(newer.get()), 0);  // joins the fetch in flight
    EXPECT_EQ(fetches(), 0u);
    // The master's map is too old for the second waiter: nobody is woken, the map is fetched
    // again until the master has a newer one.
    ASSERT_TRUE(DriveUntil([&] { return fetches() >= 2; }));
    EXPECT_TRUE(woken.empty());
    ASSERT_EQ(cluster_->merix().BumpMapVersion(kMerixFsId), 0);
    ASSERT_TRUE(DriveUntil([&] { return woken.size() == 2; }));
    EXPECT_EQ(woken, (std::vector<std::pair<int, uint64_t>>{{0, current + 1}, {0, current + 1}}));

    woken.clear();
    master_knobs().FailNext(1, error::kMdsFsIsBusyPleaseTryLater, {"DealGetFSMapRequest"});
    auto first = waiter(0);
    auto second = waiter(0);
    ASSERT_EQ(fs_->UpdateMapAsync(first.get()), 0);
    ASSERT_EQ(fs_->UpdateMapAsync(second.get()), 0);
    ASSERT_TRUE(DriveUntil([&] { return woken.size() == 2; }));
    EXPECT_EQ(woken, (std::vector<std::pair<int, uint64_t>>{{12657, 0}, {12657, 0}}));

    woken.clear();
    auto orphan = std::make_shared<FileSystem>(std::weak_ptr<Client>(), kMerixFsId, "Merix",
                                               store::cc::PoolInfo{}, fake_);
    auto refused = waiter(0);
    EXPECT_EQ(orphan->UpdateMapAsync(refused.get()), error::kMerixClientClientIsAlreadyReleased);
    EXPECT_TRUE(woken.empty());
}

// --- The seal and query fan-outs ---

Inode MakeInode(std::vector<FileChunkInfo> chunks) {
    Inode inode;
    inode.i_no = 1;
    inode.chunks = std::move(chunks);
    return inode;
}

TEST_F(ClientOpTest, SealingOnlySealedChunksCallsNothing) {
    Inode inode = MakeInode({{1, 10, true}, {2, 20, true}});
    auto op = MakeOp({});
    op->body = [&](ScriptedOp& self) { return self.SealAllUnsealedChunks(fake_, inode, true); };
    ASSERT_TRUE(Finish(op));
    EXPECT_EQ(op->result(), 0);
    EXPECT_TRUE(fake_->submitted().empty());
}

TEST_F(ClientOpTest, ASealMarksTheChunkSealedAndTakesTheSealedLengthWhenAsked) {
    fake_->seal_chunk = [](store::cc::AioSealChunkContext* c) {
        if (c->chunk_id == 2) {
            c->ret = -12132;  // already sealed: a success
        }
        c->length = 4000;
    };
    for (bool update_length : {false, true}) {
        SCOPED_TRACE(update_length);
        Inode inode = MakeInode({{1, 4096, false}, {2, 8192, false}, {3, 100, true}});
        auto op = MakeOp({});
        op->body = [&](ScriptedOp& self) {
            return self.SealAllUnsealedChunks(fake_, inode, update_length);
        };
        ASSERT_TRUE(Finish(op));
        EXPECT_EQ(op->result(), 0);
        EXPECT_TRUE(inode.chunks[0].is_sealed);
        EXPECT_TRUE(inode.chunks[1].is_sealed);
        EXPECT_EQ(inode.chunks[0].chunk_len, update_length ? 4000u : 4096u);
        EXPECT_EQ(inode.chunks[1].chunk_len, update_length ? 4000u : 8192u);
        EXPECT_EQ(inode.chunks[2].chunk_len, 100u);
    }
    // Each sealed at the length the inode held for it.
    const auto& sent = fake_->submitted();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].length, 4096u);
    EXPECT_EQ(sent[1].length, 8192u);
}

TEST_F(ClientOpTest, AFailedSealIsRetriedByTheLoop) {
    struct Case {
        int answer;
        int result;
    };
    for (const Case& c : {Case{-12141, 12141}, Case{-12210, 12535}, Case{-12308, 12535}}) {
        SCOPED_TRACE(c.answer);
        fake_->seal_chunk = [&](store::cc::AioSealChunkContext* ctx) { ctx->ret = c.answer; };
        FileChunkInfo chunk{9, 64, false};
        auto op = MakeOp({});
        op->body = [&](ScriptedOp& self) { return self.SealChunk(fake_, &chunk, true); };
        op->max_retries = 1;
        ASSERT_TRUE(Finish(op));
        EXPECT_EQ(op->result(), c.result);
        EXPECT_FALSE(chunk.is_sealed);
        EXPECT_EQ(chunk.chunk_len, 64u);
    }
    // A seal the wrapper refuses to take is a failed seal too.
    fake_->RefuseNext(-12310);
    FileChunkInfo chunk{9, 64, false};
    auto op = MakeOp({});
    op->body = [&](ScriptedOp& self) { return self.SealChunk(fake_, &chunk, true); };
    op->max_retries = 1;
    ASSERT_TRUE(Finish(op));
    EXPECT_EQ(op->result(), 12535);
}

// One of three seals fails while the other two are held back: the fan-out returns 12535 at once,
// the operation ends and its inode goes; the other two answers land later, into records the
// fan-out shares with them, and never into the freed chunk records (ASan would see it).
TEST_F(ClientOpTest, AnEarlyFailureReturnsAtOnceAndLateSealsTouchNoFreedRecord) {
    fake_->seal_chunk = [](store::cc::AioSealChunkContext* c) {
        if (c->chunk_id == 2) {
            c->ret = -12210;
        }
        c->length = 1;
    };
    fake_->Hold(1);
    fake_->Hold(3);
    auto inode =
        std::make_unique<Inode>(MakeInode({{1, 4096, false}, {2, 4096, false}, {3, 4096, false}}));
    auto op = MakeOp({});
    op->max_retries = 1;
    op->body = [&](ScriptedOp& self) { return self.SealAllUnsealedChunks(fake_, *inode, true); };
    ASSERT_TRUE(Finish(op));
    EXPECT_EQ(op->result(), 12535);
    EXPECT_EQ(fake_->pending(), 2u);
    for (const FileChunkInfo& chunk : inode->chunks) {
        EXPECT_FALSE(chunk.is_sealed);
        EXPECT_EQ(chunk.chunk_len, 4096u);
    }
    inode.reset();
    std::weak_ptr<CoroutineBase> watch = op;
    op.reset();
    fake_->Release(1);
    fake_->Release(3);
    ASSERT_TRUE(DriveUntil([&] { return fake_->pending() == 0 && watch.expired(); }));
}

TEST_F(ClientOpTest, AQueryTakesTheAnswerAndAMissingChunkIsEmptyAndUnsealed) {
    fake_->query_chunk = [](store::cc::AioQueryChunkContext* c) {
        if (c->chunk_id == 2) {
            c->ret = -12102;
            c->info = {2, 999, true};  // a failed answer's record: never copied
        } else {
            c->info = {c->chunk_id, 700, true};
        }
    };
    Inode inode = MakeInode({{1, 100, false}, {2, 200, false}, {3, 300, true}});
    auto op = MakeOp({});
    op->body = [&](ScriptedOp& self) { return self.QueryMetaForUnsealedChunks(fake_, inode); };
    ASSERT_TRUE(Finish(op));
    EXPECT_EQ(op->result(), 0);
    EXPECT_EQ(inode.chunks[0].chunk_len, 700u);
    EXPECT_TRUE(inode.chunks[0].is_sealed);
    EXPECT_EQ(inode.chunks[1].chunk_len, 0u);
    EXPECT_FALSE(inode.chunks[1].is_sealed);
    EXPECT_EQ(inode.chunks[2].chunk_len, 300u);
    EXPECT_EQ(fake_->submitted().size(), 2u);  // the sealed chunk is not asked
}

TEST_F(ClientOpTest, AFailedQueryReturnsItsCodeAndLateAnswersTouchNoFreedRecord) {
    fake_->query_chunk = [](store::cc::AioQueryChunkContext* c) {
        c->info = {c->chunk_id, 700, true};
        if (c->chunk_id == 1) {
            c->ret = -12308;
        }
    };
    fake_->Hold(2);
    auto inode = std::make_unique<Inode>(MakeInode({{1, 100, false}, {2, 200, false}}));
    auto op = MakeOp({});
    op->max_retries = 1;
    op->body = [&](ScriptedOp& self) { return self.QueryMetaForUnsealedChunks(fake_, *inode); };
    ASSERT_TRUE(Finish(op));
    EXPECT_EQ(op->result(), 12308);
    EXPECT_EQ(inode->chunks[0].chunk_len, 100u);  // the failed answer wrote nothing
    EXPECT_EQ(inode->chunks[1].chunk_len, 200u);
    inode.reset();
    op.reset();
    fake_->Release(2);
    ASSERT_TRUE(DriveUntil([&] { return fake_->pending() == 0; }));
}

}  // namespace
}  // namespace zumet::vorn::merix::client::testing
