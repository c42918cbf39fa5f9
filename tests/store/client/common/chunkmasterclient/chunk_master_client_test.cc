// The chunk master client against three fake chunk masters of the loopback test cluster, each
// behind a recording front (recording_master.h), with short time-outs.
#include "store/client/common/chunkmasterclient/chunk_master_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/test_cluster.h"
#include "common/clock/log_capture.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/common/chunkmasterclient/recording_master.h"

namespace zumet::vorn::store::cc {
namespace {

using namespace std::chrono_literals;
using store::testing::ReceivedCall;
using store::testing::RecordingMaster;
using testcluster::CallFilter;
using vorn::testing::LogCapture;

// Short, because tests wait it out; it is also the lower bound on how long a call to a silent
// master takes.
constexpr int64_t kRpcTimeoutMs = 400;
// The number reappears in the expected request texts as "pool_id: 3" and in the top byte of
// allocated chunk ids.
constexpr uint32_t kPool = 3;

// Collects the callbacks of asynchronous calls, from RPC library threads.
class Completions {
  public:
    // Both lists grow under one lock, so entry i of each belongs to the same callback. Calls that
    // carry no address add an empty one.
    void Add(int result, std::string address = {}) {
        std::lock_guard lock(mutex_);
        results_.push_back(result);
        addresses_.push_back(std::move(address));
        changed_.notify_all();
    }
    // Waits until `count` callbacks arrived (false after 5 s).
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate covers callbacks that came before the wait began as well as spurious
        // wake-ups. More callbacks than asked for also satisfy it, so tests check the exact number
        // afterwards.
        return changed_.wait_for(lock, 5s, [&] { return results_.size() >= count; });
    }
    // Returns a copy, because callbacks may still be adding entries on other threads.
    std::vector<int> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::vector<std::string> addresses() const {
        std::lock_guard lock(mutex_);
        return addresses_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> results_;
    std::vector<std::string> addresses_;
};

// The client knows only the addresses of the fronts, so the calls it makes can be inspected there,
// while faults and leadership are set on the masters behind them. Member order matters: the client
// is destroyed first, then the fronts, and last the cluster whose masters they point to.
class ChunkMasterClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testcluster::ClusterBuilder builder;
        builder.Master("127.0.0.1:0", true).Master("127.0.0.1:0").Master("127.0.0.1:0");
        builder.ChunkServer("cs0", "127.0.0.1:0").Disks("cs0", {1, 2, 3, 4});
        builder.ReplicatedPool(1, 3, 4);
        // Version 41 is what a client that asks for this pool's map should end up with.
        builder.ReplicatedPool(kPool, 3, 8).map_version = 41;
        testcluster::ClusterDescription description;
        std::string error;
        ASSERT_TRUE(builder.Build(&description, &error)) << error;
        cluster_ = testcluster::TestCluster::Start(description, &error);
        ASSERT_NE(cluster_, nullptr) << error;
        for (size_t i = 0; i < cluster_->master_count(); ++i) {
            fronts_.push_back(std::make_unique<RecordingMaster>(&cluster_->master(i)));
            ASSERT_TRUE(fronts_.back()->Start());
        }
    }

    // The front addresses in configuration order.
    std::vector<std::string> Addresses() const {
        std::vector<std::string> addresses;
        for (const auto& front : fronts_) {
            addresses.push_back(front->address());
        }
        return addresses;
    }
    // Front indexes in the order leader discovery asks them: byte order of their addresses.
    std::vector<size_t> AskOrder() const {
        std::vector<size_t> order = {0, 1, 2};
        std::sort(order.begin(), order.end(), [this](size_t a, size_t b) {
            return fronts_[a]->address() < fronts_[b]->address();
        });
        return order;
    }
    void InitClient(std::vector<std::string> addresses) {
        ChunkMasterClientOptions options;
        options.cm_rpc_timeout_ms = kRpcTimeoutMs;
        options.cm_addr_list = std::move(addresses);
        ASSERT_EQ(client_.Init(&options), 0);
    }
    // The front that received the last pool list call of `client_` (-1: none).
    int CurrentFront() {
        // The recordings of every front are wiped first, so that just the probe call below can be
        // found. Ask counts must therefore be read before this method is called, and counts read
        // after it start from zero.
        for (auto& front : fronts_) {
            front->ClearCalls();
        }
        ::store::PoolListResponse response;
        // The result is ignored, because only the front that was reached matters. A master that
        // does not lead refuses the call but still counts as the current one.
        client_.ListPoolsInfo(&response);
        for (size_t i = 0; i < fronts_.size(); ++i) {
            if (!fronts_[i]->Calls("DealPoolListRequest").empty()) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    size_t AskCount(size_t front) const { return fronts_[front]->Calls("DealAskRequest").size(); }

    std::unique_ptr<testcluster::TestCluster> cluster_;
    std::vector<std::unique_ptr<RecordingMaster>> fronts_;
    ChunkMasterClient client_;
};

TEST_F(ChunkMasterClientTest, InitChecksTheListAndKeepsNothingOfAFailure) {
    ChunkMasterClientOptions empty;
    LogCapture log;
    EXPECT_EQ(client_.Init(&empty), -12305);
    EXPECT_NE(log.Text().find("empty master list"), std::string::npos);
    // No channel: calls fail at once, asynchronous ones without a callback.
    ::store::PoolListResponse pools;
    EXPECT_EQ(client_.ListPoolsInfo(&pools), -12308);
    // The return value is the only report of this failure. A callback here would trip the FAIL in
    // the lambda.
    EXPECT_EQ(client_.AioListPoolsInfo(
                  &pools, [](int, ::store::PoolListResponse*, void*) { FAIL(); }, nullptr),
              -12308);

    ChunkMasterClientOptions bad;
    // Port 70000 is above the limit of 65535, so the second channel cannot be made. The first
    // address is good, which shows that a channel already made is given up together with the
    // failed Init.
    bad.cm_addr_list = {fronts_[0]->address(), "127.0.0.1:70000"};
    EXPECT_EQ(client_.Init(&bad), -12308);
    EXPECT_NE(log.Text().find("cm_clientimpl_init : chunkmasterclientimpl init failed"),
              std::string::npos);
    EXPECT_EQ(client_.ListPoolsInfo(&pools), -12308) << "the failed Init kept no channel";

    InitClient(Addresses());
    EXPECT_EQ(CurrentFront(), 0) << "the first configured master is current after Init";
    // The channel table keeps the configured order, so index 2 is the third address.
    EXPECT_EQ(client_.GetCMChannelFIP(2), fronts_[2]->address());
    // A second Init changes nothing; an empty list is refused even now.
    ChunkMasterClientOptions other;
    other.cm_addr_list = {fronts_[1]->address()};
    EXPECT_EQ(client_.Init(&other), 0);
    EXPECT_NE(log.Text().find("cm_clientimpl already init "), std::string::npos);
    // The one-address list given to the second Init did not replace the table: the first master is
    // still current.
    EXPECT_EQ(CurrentFront(), 0);
    EXPECT_EQ(client_.GetCMChannelFIP(1), fronts_[1]->address());
    // The check for an empty list thus comes before the check for an earlier Init, which would
    // have returned 0.
    EXPECT_EQ(client_.Init(&empty), -12305);
    EXPECT_EQ(client_.Shutdown(), 0);
}

TEST_F(ChunkMasterClientTest, SynchronousAskStopsAtTheFirstLeaderInAddressOrder) {
    const std::vector<size_t> order = AskOrder();
    // Configured in reverse byte order, so that configuration order and asking order differ.
    InitClient(
        {fronts_[order[2]]->address(), fronts_[order[1]]->address(), fronts_[order[0]]->address()});
    // Leadership goes to the middle one in asking order, so there is one master to pass over
    // before it and one that must not be reached after it.
    cluster_->state().SetLeader(order[1]);
    LogCapture log;
    client_.AskChunkMasterSync();
    // These counts are read before CurrentFront, which would wipe them.
    EXPECT_EQ(AskCount(order[0]), 1u);
    EXPECT_EQ(AskCount(order[1]), 1u);
    EXPECT_EQ(AskCount(order[2]), 0u) << "no master is asked after the leader";
    EXPECT_EQ(CurrentFront(), static_cast<int>(order[1]));
    const std::string text = log.Text();
    // Nothing stands between "Reason=" and the address, because the call itself succeeded and the
    // master merely said that it does not lead. A call that fails puts the library's error there.
    EXPECT_NE(text.find(" Ask leader Failed, Reason= address=" + fronts_[order[0]]->address()),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" Leader ChunkMaster Address=" + fronts_[order[1]]->address()),
              std::string::npos)
        << text;
}

TEST_F(ChunkMasterClientTest, SynchronousAskPassesUnreachableMastersAndKeepsTheCurrentOne) {
    const std::vector<size_t> order = AskOrder();
    InitClient(Addresses());
    cluster_->state().SetLeader(order[2]);
    // The first master asked is now unreachable and the second does not lead, so the search has to
    // get past both kinds of refusal to find the third.
    fronts_[order[0]]->Stop();
    LogCapture log;
    client_.AskChunkMasterSync();
    EXPECT_EQ(CurrentFront(), static_cast<int>(order[2]));
    // The failed ask's line carries the RPC library's reason.
    const std::string failed = " Ask leader Failed, Reason=[E";
    EXPECT_NE(log.Text().find(failed), std::string::npos) << log.Text();

    // No leader at all: every master is asked, the current master stays.
    cluster_->master(order[2]).faults().knobs().FailNext(1, 1, CallFilter{"DealAskRequest"});
    // The leader's one ask is made to fail too, which leaves this cycle without any leader.
    client_.AskChunkMasterSync();
    // CurrentFront wiped the recordings above, so these counts belong to the second ask alone. The
    // stopped front is left out, since no call can reach it.
    EXPECT_EQ(AskCount(order[1]), 1u);
    EXPECT_EQ(AskCount(order[2]), 1u);
    EXPECT_NE(log.Text().find(" No leader ChunkMaster Found"), std::string::npos);
    EXPECT_EQ(CurrentFront(), static_cast<int>(order[2]));
}

TEST_F(ChunkMasterClientTest, AsynchronousAskCallsBackOnlyForLeaders) {
    InitClient(Addresses());
    cluster_->state().SetLeader(1);
    fronts_[2]->Stop();
    Completions answers;
    auto record = [&answers](::store::AskChunkMasterResponse* response, std::string address) {
        const bool success = response->success();
        // Two entries are expected because the cluster has two pools, 1 and kPool.
        const bool has_versions = response->cdmap_info_size() == 2;
        // The callback owns the response, so everything needed from it is read before this line.
        delete response;
        answers.Add(success && has_versions ? 0 : -1, std::move(address));
    };
    client_.AskChunkMaster(record);
    ASSERT_TRUE(answers.WaitFor(1));
    // Let the two other answers (not leading, unreachable) arrive too.
    std::this_thread::sleep_for(300ms);
    // Exactly one result, although three masters were configured: the refusal and the failed call
    // give no callback at all.
    EXPECT_EQ(answers.results(), std::vector<int>{0});
    EXPECT_EQ(answers.addresses(), std::vector<std::string>{fronts_[1]->address()});
    EXPECT_EQ(AskCount(0), 1u);
    EXPECT_EQ(AskCount(1), 1u);
    EXPECT_EQ(CurrentFront(), 0) << "the owner, not the ask, moves the current master";

    // A leader that answers success false is dropped as well.
    cluster_->master(1).faults().knobs().FailNext(1, 1, CallFilter{"DealAskRequest"});
    client_.AskChunkMaster(record);
    // A dropped answer leaves nothing to wait for, so the test allows a fixed time and then checks
    // that the number of results has not grown.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(answers.results().size(), 1u);
}

TEST_F(ChunkMasterClientTest, SetCurrentMaster) {
    const std::string first = fronts_[0]->address();
    // The first address is listed twice and takes slots 0 and 2 of the table, which is why an
    // address added later lands in slot 3.
    InitClient({first, fronts_[1]->address(), first});
    LogCapture log;
    // Naming the master that is already current succeeds without the update message.
    EXPECT_TRUE(client_.SetCMCurMaster(first));
    EXPECT_EQ(log.Text().find("chunkmaster addr update"), std::string::npos);

    EXPECT_TRUE(client_.SetCMCurMaster(fronts_[1]->address()));
    EXPECT_NE(log.Text().find(" chunkmaster addr update, new_addr=" + fronts_[1]->address()),
              std::string::npos);
    EXPECT_EQ(CurrentFront(), 1);

    // A listed address, even one listed twice, is found; every ask cycle asks it once.
    EXPECT_TRUE(client_.SetCMCurMaster(first));
    EXPECT_EQ(CurrentFront(), 0);
    client_.AskChunkMasterSync();
    client_.AskChunkMasterSync();
    // CurrentFront wiped the recordings just before, so 2 means one ask for each of the two
    // cycles.
    EXPECT_EQ(AskCount(0), 2u);

    // A new address gets a channel at the end of the table.
    EXPECT_TRUE(client_.SetCMCurMaster(fronts_[2]->address()));
    EXPECT_EQ(client_.GetCMChannelFIP(3), fronts_[2]->address());
    EXPECT_EQ(CurrentFront(), 2);

    // One that cannot have a channel leaves the current master as it was.
    EXPECT_FALSE(client_.SetCMCurMaster("127.0.0.1:70000"));
    EXPECT_EQ(CurrentFront(), 2);
}

// One call of the client, run to its end: the result and the number of callbacks it got.
struct CallOutcome {
    // Starts at 1, which is neither success nor a negated error code, so a call that gave no
    // result cannot pass for one that did.
    int result = 1;
    int callbacks = 0;
};

struct CallCase {
    const char* name;
    const char* rpc;
    // The request the master should see.
    const char* request;
    // Whether the call's log line contains the negated result when the master answers with an
    // error. GetCapicityInfo is the one entry that does not.
    bool logs_result;
    // Gets the client as a parameter, because the table is shared by the tests while each test has
    // a client of its own.
    std::function<CallOutcome(ChunkMasterClient&)> run;
};

// Turns an asynchronous call into a blocking one. The response and the collector live on this
// stack frame, so the function waits for the callback before it returns. The issuing call must
// return 0 even when the request later fails; the failure then arrives as the callback's result.
template <typename Response, typename Issue>
CallOutcome RunAsync(Issue issue) {
    Response response;
    Completions done;
    CallOutcome outcome;
    const int issued = issue(
        &response,
        [&done, &response](int result, Response* rsp, void* arg) {
            // The callback must bring back the very response and argument that were passed in. A
            // mismatch is recorded as -999999, a result that no test expects.
            done.Add(rsp == &response && arg == &done ? result : -999999);
        },
        &done);
    EXPECT_EQ(issued, 0);
    EXPECT_TRUE(done.WaitFor(1));
    std::this_thread::sleep_for(20ms);  // a second callback would show now
    outcome.callbacks = static_cast<int>(done.results().size());
    EXPECT_EQ(outcome.callbacks, 1);
    // Without a callback the outcome stays at 1.
    outcome.result = done.results().empty() ? 1 : done.results()[0];
    return outcome;
}

// The response type cannot be deduced from a lambda passed as a std::function, so each table entry
// names it explicitly.
template <typename Response>
CallOutcome RunSync(const std::function<int(Response*)>& call) {
    Response response;
    return {call(&response), 0};
}

const std::vector<uint32_t> kPoolIds = {1, kPool};

// The order of entries matters: tests pick entry 0 as the synchronous pool list call and entry 4
// as its asynchronous form. A new entry placed before them would shift these indexes.
const CallCase kCalls[] = {
    {"ListPoolsInfo", "DealPoolListRequest", "", true,
     [](ChunkMasterClient& c) {
         return RunSync<::store::PoolListResponse>([&c](auto* r) { return c.ListPoolsInfo(r); });
     }},
    {"GetCapicityInfo", "DealPoolCapRequest", "pool_ids: 1 pool_ids: 3", false,
     [](ChunkMasterClient& c) {
         return RunSync<::store::PoolCapacityResponse>(
             [&c](auto* r) { return c.GetCapicityInfo(kPoolIds, r); });
     }},
    {"AllocChunk", "DealChunkAllocRequest", "pool_cdmap_ver: 57 pool_id: 3 chunk_cnt: 8", true,
     [](ChunkMasterClient& c) {
         return RunSync<::store::ChunkAllocResponse>(
             [&c](auto* r) { return c.AllocChunk(57, kPool, 8, r); });
     }},
    {"GetCDMAP", "DealChunkDistributionMapRequest", "pool_cdmap_ver: 57 pool_id: 3", true,
     [](ChunkMasterClient& c) {
         return RunSync<::store::ChunkDistributionMapResponse>(
             [&c](auto* r) { return c.GetCDMAP(57, kPool, r); });
     }},
    {"AioListPoolsInfo", "DealPoolListRequest", "", true,
     [](ChunkMasterClient& c) {
         return RunAsync<::store::PoolListResponse>(
             [&c](auto* r, auto cb, void* arg) { return c.AioListPoolsInfo(r, cb, arg); });
     }},
    {"AioGetPoolsCap", "DealPoolCapRequest", "pool_ids: 1 pool_ids: 3", true,
     [](ChunkMasterClient& c) {
         return RunAsync<::store::PoolCapacityResponse>(
             [&c](auto* r, auto cb, void* arg) { return c.AioGetPoolsCap(kPoolIds, r, cb, arg); });
     }},
    {"AioAllocChunk", "DealChunkAllocRequest", "pool_cdmap_ver: 57 pool_id: 3 chunk_cnt: 8", true,
     [](ChunkMasterClient& c) {
         return RunAsync<::store::ChunkAllocResponse>([&c](auto* r, auto cb, void* arg) {
             return c.AioAllocChunk(57, kPool, 8, r, cb, arg);
         });
     }},
    {"AioGetCDMAP", "DealChunkDistributionMapRequest", "pool_id: 3", true,
     [](ChunkMasterClient& c) {
         // The version 57 is passed in but not sent: the expected request holds the pool id alone,
         // unlike that of the synchronous GetCDMAP.
         return RunAsync<::store::ChunkDistributionMapResponse>(
             [&c](auto* r, auto cb, void* arg) { return c.AioGetCDMAP(57, kPool, r, cb, arg); });
     }},
    {"AioGetClusterInfo", "DealClusterInfoRequest", "", true,
     [](ChunkMasterClient& c) {
         return RunAsync<::store::ClusterInfoResponse>(
             [&c](auto* r, auto cb, void* arg) { return c.AioGetClusterInfo(r, cb, arg); });
     }},
};

TEST_F(ChunkMasterClientTest, EveryCallSendsItsFieldsWithConsecutiveLogIds) {
    InitClient(Addresses());
    std::vector<uint64_t> log_ids;
    for (const CallCase& call : kCalls) {
        SCOPED_TRACE(call.name);
        fronts_[0]->ClearCalls();
        const CallOutcome outcome = call.run(client_);
        EXPECT_EQ(outcome.result, 0);
        const std::vector<ReceivedCall> received = fronts_[0]->Calls();
        // Exactly one received call means that the client neither repeated the request nor sent
        // another along with it.
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].method, call.rpc);
        EXPECT_EQ(received[0].request, call.request);
        log_ids.push_back(received[0].log_id);
    }
    for (size_t i = 1; i < log_ids.size(); ++i) {
        // Numbers are compared with the first one rather than with 0, because earlier tests in
        // this process may have made calls on the same thread. Synchronous and asynchronous calls
        // draw from the same sequence.
        EXPECT_EQ(log_ids[i], log_ids[0] + i) << "call " << kCalls[i].name;
    }
    // A thread's first call carries log id 0; the leader questions carry none.
    fronts_[0]->ClearCalls();
    // A new thread is needed to see a sequence from its start, since this one has already made
    // calls. The join also fixes the order of the two recorded calls.
    std::thread([this] { kCalls[0].run(client_); }).join();
    client_.AskChunkMasterSync();
    const std::vector<ReceivedCall> received = fronts_[0]->Calls();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].log_id, 0u);
    EXPECT_EQ(received[1].log_id, 0u);
}

TEST_F(ChunkMasterClientTest, CallsReturnWhatTheMasterAnswers) {
    InitClient(Addresses());
    ::store::ChunkAllocResponse chunks;
    ASSERT_EQ(client_.AllocChunk(0, kPool, 8, &chunks), 0);
    ASSERT_EQ(chunks.chunk_id_size(), 8);
    for (uint64_t chunk_id : chunks.chunk_id()) {
        // The top 8 bits of a 64-bit chunk id hold the pool, so shifting by 56 must leave 3.
        EXPECT_EQ(chunk_id >> 56, kPool);
    }
    ::store::PoolCapacityResponse capacity;
    // An empty list of ids is allowed: the request then has no pool_ids field, and its text is
    // empty.
    ASSERT_EQ(client_.GetCapicityInfo({}, &capacity), 0);
    EXPECT_EQ(fronts_[0]->Calls("DealPoolCapRequest").back().request, "");

    // The map the master sends is the one the distribution map applies.
    ::store::ChunkDistributionMapResponse map_answer;
    // The request names version 0 as the one already held, and the answer brings version 41.
    ASSERT_EQ(client_.GetCDMAP(0, kPool, &map_answer), 0);
    ChunkDistributionMap map;
    ASSERT_TRUE(map.Init());
    ASSERT_EQ(map.NotifyCDMapChanged(map_answer), 0);
    EXPECT_EQ(map.GetCDMapVer(kPool), 41u);
    std::vector<ShardInfoS>* shards = nullptr;
    // Three addresses, one for each replica of the pool.
    EXPECT_EQ(map.GetAddrsByChunkId(chunks.chunk_id(0), &shards), 3u);
    EXPECT_TRUE(map.CanChunkBeWriten(chunks.chunk_id(0)));

    // A broken map from the master is refused by the map, which keeps the one it had.
    cluster_->state().BumpMapVersion(kPool);
    cluster_->master(0).faults().knobs().CorruptNext(1, testcluster::Corruption::kBrokenMap);
    // The client returns 0 although the map is broken: it hands the answer on unchecked, and the
    // refusal comes from the distribution map. The version was raised beforehand, so the map is
    // not being turned away for being the one already held.
    ASSERT_EQ(client_.GetCDMAP(41, kPool, &map_answer), 0);
    EXPECT_EQ(map.NotifyCDMapChanged(map_answer), -12305);
    EXPECT_EQ(map.GetCDMapVer(kPool), 41u);
}

TEST_F(ChunkMasterClientTest, NonZeroResultsComeBackNegated) {
    InitClient(Addresses());
    for (const CallCase& call : kCalls) {
        SCOPED_TRACE(call.name);
        // The fault is tied to this entry's RPC and is good for one call, so each entry starts
        // with a working master.
        cluster_->master(0).faults().knobs().FailNext(1, 12204, CallFilter{call.rpc});
        LogCapture log;
        const CallOutcome outcome = call.run(client_);
        // The master sends a positive 12204, and the client reports it with the sign turned, like
        // its own error codes.
        EXPECT_EQ(outcome.result, -12204);
        const std::string text = log.Text();
        const size_t first = text.find("-12204");
        EXPECT_EQ(first != std::string::npos, call.logs_result) << text;
        // If the code was not found, first is npos and first + 1 wraps to 0, so this searches the
        // whole text again and still finds nothing.
        EXPECT_EQ(text.find("-12204", first + 1), std::string::npos) << "one line only";
    }
    // A master that is not the leader answers 12204 by itself.
    cluster_->state().SetLeader(1);
    // No fault is set this time: leadership has moved to master 1 while the client still uses
    // master 0.
    EXPECT_EQ(kCalls[0].run(client_).result, -12204);
}

TEST_F(ChunkMasterClientTest, AnUnreachableMasterFailsEveryCallOnce) {
    InitClient(Addresses());
    // Only the current master goes away. The other two still run, but the client does not turn to
    // them by itself, so each call has to fail.
    fronts_[0]->Stop();
    for (const CallCase& call : kCalls) {
        SCOPED_TRACE(call.name);
        // Captured anew for each entry, so the text searched below comes from this call alone.
        LogCapture log;
        const CallOutcome outcome = call.run(client_);
        EXPECT_EQ(outcome.result, -12308);
        // The warning carries the library's reason after the call's own text.
        EXPECT_NE(log.Text().find("[E"), std::string::npos) << log.Text();
    }
}

TEST_F(ChunkMasterClientTest, ASilentMasterFailsTheCallAfterTheTimeOut) {
    InitClient(Addresses());
    // Two dropped requests, one for each of the two calls below.
    cluster_->master(0).faults().knobs().DropNext(2);
    // Entries 0 and 4 are the synchronous and the asynchronous pool list call.
    for (const CallCase* call : {&kCalls[0], &kCalls[4]}) {
        SCOPED_TRACE(call->name);
        const auto start = std::chrono::steady_clock::now();
        const CallOutcome outcome = call->run(client_);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(outcome.result, -12308);
        // The lower bound shows that the call really waited its 400 ms. The upper one, 2400 ms,
        // leaves room for a slow machine and for the short extra sleep in RunAsync.
        EXPECT_GE(elapsed, std::chrono::milliseconds(kRpcTimeoutMs));
        EXPECT_LT(elapsed, std::chrono::milliseconds(kRpcTimeoutMs) + 2s);
    }
}

}  // namespace
}  // namespace zumet::vorn::store::cc
