// The client object and its thread, the synchronous API, the lease, mounting and unmounting,
// against the loopback cluster's file-system masters, metadata servers and chunk store (through
// the real chunk-client proxy over RPC), with short intervals. Masters that refuse connections,
// answer late or lack the methods stand beside the cluster's. The test thread is a caller thread:
// it looks at the client's tables only through jobs run on the client thread.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock/log_capture.h"
#include "common/error_code.h"
#include "merix/client/client.h"
#include "merix/client/client_configs.h"
#include "merix/client/client_test_helpers.h"
#include "merix/client/fake_chunk_client.h"
#include "merix/client/filesystem/file_system.h"
#include "merix/client/merix_cluster_test.h"
#include "merix/client/served_service.h"
#include "merix/client/work_queue.h"

namespace zumet::vorn::merix::client::testing {
namespace {

using namespace std::chrono_literals;
using zumet::vorn::testing::LogCapture;

const testcluster::CallFilter kHeartbeats{"DealClientHeartbeatRequest"};
const testcluster::CallFilter kFsInfos{"DealGetFSInfoRequest"};
const testcluster::CallFilter kFsMaps{"DealGetFSMapRequest"};

// A master scripted for one client: it grants id 7 for 10 s, answers heartbeats with 0 and the
// file system's identity under the name and with the data pool it is given.
class ScriptedFsMaster final : public ::merix::ClientToFsMasterService {
  public:
    ScriptedFsMaster(std::string answered_name, uint32_t data_pool)
        : answered_name_(std::move(answered_name)), data_pool_(data_pool) {}

    void DealApplyClientIDRequest(google::protobuf::RpcController*,
                                  const ::merix::ApplyClientIDRequest* request,
                                  ::merix::ApplyClientIDResponse* response,
                                  google::protobuf::Closure* done) override {
        response->set_client_id(7);
        response->set_lease_length(10);
        response->set_wwn(request->wwn());
        done->Run();
    }
    void DealClientHeartbeatRequest(google::protobuf::RpcController*,
                                    const ::merix::ClientHeartbeatRequest*,
                                    ::merix::ClientHeartbeatResponse*,
                                    google::protobuf::Closure* done) override {
        done->Run();
    }
    void DealGetFSInfoRequest(google::protobuf::RpcController*, const ::merix::GetFSInfoRequest*,
                              ::merix::GetFSInfoResponse* response,
                              google::protobuf::Closure* done) override {
        response->set_fs_name(answered_name_);
        response->set_fs_id(kMerixFsId);
        response->set_data_pool_id(data_pool_);
        response->set_map_version(1);
        done->Run();
    }

  private:
    const std::string answered_name_;
    const uint32_t data_pool_;
};

class ClientTest : public ClusterClientTest {
  protected:
    // A client of `masters` over the chunk store of `cluster_` (when there is one).
    Client& NewClient(std::vector<std::string> masters, Client::WrapperFactory wrapper = {}) {
        options().fm_addr_list = std::move(masters);
        if (cluster_ != nullptr) {
            options().cm_addr_list = cluster_->master_addresses();
        }
        clients_.push_back(Client::CreateInstance("client-test", std::move(wrapper)));
        return *clients_.back();
    }
    // Starts `client` and waits until it holds a client id.
    static bool StartAndWaitForId(Client& client) {
        client.Start();
        return WaitFor([&] { return client.state() == Client::kIdHeld; });
    }
    bool StartCluster(MerixClusterOptions cluster_options = {}) {
        cluster_ = StartMerixCluster(cluster_options);
        return cluster_ != nullptr;
    }
    testcluster::FaultKnobs& master_knobs(size_t index = 0) {
        return cluster_->fs_master(index).faults().knobs();
    }
    std::string master(size_t index = 0) const { return cluster_->fs_master_addresses().at(index); }
    uint64_t MdsCalls() {
        uint64_t calls = 0;
        for (uint32_t mds_id : {1u, 2u, 3u}) {
            calls += cluster_->mds(mds_id)->faults().knobs().Received();
        }
        return calls;
    }

    // Waits until the live coroutines are back to `before`: those of the clients that went are
    // freed, with what they hold.
    static bool CoroutinesBackTo(uint32_t before) {
        const bool back = WaitFor(
            [before] { return common::coroutine::CoroutineBase::co_count.load() == before; });
        EXPECT_TRUE(back) << common::coroutine::CoroutineBase::co_count.load() << " coroutines, "
                          << before << " before";
        return back;
    }

    FileSystem::WaitMapUpdateCtx map_waiter_;
};

// --- Start, the client thread and the lease ---

TEST_F(ClientTest, AClientPassesOverAMasterThatRefusesConnectionsGetsAnIdAndHeartbeats) {
    ASSERT_TRUE(StartCluster());
    Client& client = NewClient({"127.0.0.1:1", master()});
    EXPECT_EQ(client.state(), Client::kCreated);
    ASSERT_TRUE(StartAndWaitForId(client));
    EXPECT_EQ(client.start_error(), 0);
    EXPECT_EQ(OnClientThread(client, [&] { return client.master_addr(); }), master());
    EXPECT_EQ(OnClientThread(client, [&] { return client.lease_info().lease_length; }), 10u);
    EXPECT_NE(OnClientThread(client, [&] { return client.lease_info().client_id; }), 0u);
    // Renamed before the lease applied, and the thread is named after the instance.
    const std::string prefix = "client-test_" + std::to_string(getpid()) + "_";
    EXPECT_EQ(OnClientThread(client, [&] { return client.name(); }).rfind(prefix, 0), 0u);
    const std::string thread_name = OnClientThread(client, [] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        return std::string(name);
    });
    EXPECT_EQ(thread_name, "fsclient:" + std::to_string(client.instance_id()));
    // Heartbeats go on, one about every 20 ms.
    const uint64_t heartbeats = master_knobs().Received(kHeartbeats);
    EXPECT_TRUE(WaitFor([&] { return master_knobs().Received(kHeartbeats) >= heartbeats + 3; }));
    EXPECT_FALSE(OnClientThread(client, [&] { return client.IsDead(); }));
}

TEST_F(ClientTest, AMasterLackingTheMethodsDecidesEveryApplyCycleAndItIsRetried) {
    NoMethodFsMaster lacking;
    ServedService served(&lacking);
    LogCapture log;
    {
        Client& client =
            NewClient({served.address()}, [] { return std::make_shared<FakeChunkClient>(); });
        client.Start();
        std::this_thread::sleep_for(1s);  // about 50 cycles
        EXPECT_EQ(client.state(), Client::kApplyingForId);
        clients_.clear();
    }
    const std::string text = log.Text();
    const std::string line =
        "Call Apply Client Id returns r=11301. master_addr=" + served.address();
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(line, first + 1), std::string::npos) << "retried";
}

TEST_F(ClientTest, WithoutAnyMasterEveryApplyCycleIsAConnectFailure) {
    LogCapture log;
    {
        Client& client = NewClient({}, [] { return std::make_shared<FakeChunkClient>(); });
        client.Start();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(client.state(), Client::kApplyingForId);
        clients_.clear();
    }
    const std::string text = log.Text();
    EXPECT_NE(text.find("All masters can not be connected when Calling DealApplyClientID."),
              std::string::npos);
    EXPECT_NE(text.find("Call Apply Client Id returns r=12308."), std::string::npos);
}

TEST_F(ClientTest, AHeartbeatPastItsTimeOutGoesToAllMastersAndTheFirstToAnswerIsKept) {
    ASSERT_TRUE(StartCluster({.lease_s = 10, .fs_masters = 2}));
    Client& client = NewClient({master(0), master(1)});
    ASSERT_TRUE(StartAndWaitForId(client));
    const std::string first = OnClientThread(client, [&] { return client.master_addr(); });
    const size_t slow = first == master(0) ? 0 : 1;
    master_knobs(slow).SetDelay(1000ms, kHeartbeats);
    EXPECT_TRUE(WaitFor([&] {
        return OnClientThread(client, [&] { return client.master_addr(); }) == master(1 - slow);
    }));
    master_knobs(slow).Clear();
    // Connection failures inside the lease are tolerated.
    EXPECT_FALSE(OnClientThread(client, [&] { return client.IsDead(); }));
    const uint64_t heartbeats = master_knobs(1 - slow).Received(kHeartbeats);
    EXPECT_TRUE(
        WaitFor([&] { return master_knobs(1 - slow).Received(kHeartbeats) >= heartbeats + 3; }));
}

TEST_F(ClientTest, AHeartbeatAnsweredWithAnErrorKillsTheClientAndEveryOperationThen12537) {
    ASSERT_TRUE(StartCluster());
    Client& client = NewClient({master()});
    ASSERT_TRUE(StartAndWaitForId(client));
    master_knobs().FailNext(1, error::kFsMasterClientIsNotExist, kHeartbeats);
    EXPECT_TRUE(WaitFor([&] { return OnClientThread(client, [&] { return client.IsDead(); }); }));
    const uint64_t infos = master_knobs().Received(kFsInfos);
    uint32_t fs_id = 99;
    EXPECT_EQ(client.MountFS("Merix", &fs_id), error::kMerixClientClientIsAlreadyDead);
    EXPECT_EQ(fs_id, 99u);
    EXPECT_EQ(master_knobs().Received(kFsInfos), infos);
    // The lease work has ended: no heartbeat any more.
    const uint64_t heartbeats = master_knobs().Received(kHeartbeats);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(master_knobs().Received(kHeartbeats), heartbeats);
}

TEST_F(ClientTest, LosingTheLeaseKillsTheClientWithoutReachingAMetadataServer) {
    ASSERT_TRUE(StartCluster({.lease_s = 1, .fs_masters = 1}));
    Client& client = NewClient({master()});
    ASSERT_TRUE(StartAndWaitForId(client));
    uint32_t fs_id = 0;
    ASSERT_EQ(client.MountFS("Merix", &fs_id), 0);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(cluster_->StopFsMaster(0), 0);
    EXPECT_TRUE(WaitFor([&] { return OnClientThread(client, [&] { return client.IsDead(); }); }));
    // Connection failures were tolerated for the whole lease.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 900ms);
    const uint64_t mds_calls = MdsCalls();
    EXPECT_EQ(client.MountFS("Merix", &fs_id), error::kMerixClientClientIsAlreadyDead);
    EXPECT_EQ(MdsCalls(), mds_calls);
}

TEST_F(ClientTest, AChunkClientThatCannotStartEndsTheStartAndNoCallerWaits) {
    Client& client = NewClient({}, [] {
        auto wrapper = std::make_shared<FakeChunkClient>();
        wrapper->init_result = -error::kChunkClientConnectFail;
        return wrapper;
    });
    client.Start();
    EXPECT_TRUE(WaitFor([&] { return client.start_error() != 0; }));
    EXPECT_EQ(client.start_error(), error::kChunkClientConnectFail);
    EXPECT_NE(client.state(), Client::kIdHeld);
    uint32_t fs_id = 0;
    EXPECT_EQ(client.MountFS("Merix", &fs_id), error::kMerixClientClientIsBusy);
    EXPECT_EQ(client.UnMountFS(2), error::kMerixClientClientIsBusy);
}

// The mount still waits for its master when the client stops: its caller is released, and its
// coroutine, which nothing will resume, is freed with the client.
TEST_F(ClientTest, StopReleasesEveryCallerStillWaitingAndLaterCallsAnswerAtOnce) {
    ASSERT_TRUE(StartCluster());
    const uint32_t before = common::coroutine::CoroutineBase::co_count.load();
    Client& client = NewClient({master()});
    ASSERT_TRUE(StartAndWaitForId(client));
    master_knobs().SetDelay(3000ms, kFsInfos);
    std::future<int> mount = std::async(std::launch::async, [&] {
        uint32_t fs_id = 0;
        return client.MountFS("Merix", &fs_id);
    });
    ASSERT_TRUE(WaitFor([&] { return master_knobs().Received(kFsInfos) >= 1; }));
    client.Stop();
    ASSERT_EQ(mount.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(mount.get(), error::kMerixClientClientIsBusy);
    uint32_t fs_id = 0;
    EXPECT_EQ(client.MountFS("Merix", &fs_id), error::kMerixClientClientIsBusy);
    EXPECT_EQ(client.Seek(0, 1), error::kMerixClientClientIsBusy);
    client.Stop();  // again: nothing more
    clients_.clear();
    CoroutinesBackTo(before);
    master_knobs().Clear();
}

// The apply fan-out decides on the first grant; the call to the slow master is still out when
// the client stops, and is freed once its answer or time-out comes, though nothing runs it on.
TEST_F(ClientTest, StopFreesTheFanOutCallsThatLostTheRace) {
    ASSERT_TRUE(StartCluster({.lease_s = 10, .fs_masters = 2}));
    const uint32_t before = common::coroutine::CoroutineBase::co_count.load();
    const testcluster::CallFilter applies{"DealApplyClientIDRequest"};
    master_knobs(1).SetDelay(1000ms, applies);
    Client& client = NewClient({master(0), master(1)});
    ASSERT_TRUE(StartAndWaitForId(client));
    EXPECT_EQ(OnClientThread(client, [&] { return client.master_addr(); }), master(0));
    ASSERT_TRUE(WaitFor([&] { return master_knobs(1).Received(applies) == 1; }));
    clients_.clear();
    CoroutinesBackTo(before);
    master_knobs(1).Clear();
}

// A stopping client lets its lease work return, asleep or in the middle of a heartbeat, so that
// no coroutine of it outlives the client (each would keep its stack and what that holds).
TEST_F(ClientTest, StopLetsTheLeaseWorkReturnAsleepOrMidHeartbeat) {
    ASSERT_TRUE(StartCluster());
    const uint32_t before = common::coroutine::CoroutineBase::co_count.load();
    configs().mrx_client_heartbeat_retry_interval_msec = 60000;  // asleep once the id is held
    Client& asleep = NewClient({master()});
    ASSERT_TRUE(StartAndWaitForId(asleep));
    ASSERT_TRUE(WaitFor([&] { return master_knobs().Received(kHeartbeats) >= 1; }));
    clients_.clear();
    CoroutinesBackTo(before);

    // The first heartbeat is answered late: the stop finds it in flight, with nothing asleep to
    // wake, and its answer must not put the lease work to sleep for the long interval.
    const uint64_t heartbeats = master_knobs().Received(kHeartbeats);
    master_knobs().SetDelay(200ms, kHeartbeats);
    Client& calling = NewClient({master()});
    ASSERT_TRUE(StartAndWaitForId(calling));
    ASSERT_TRUE(WaitFor([&] { return master_knobs().Received(kHeartbeats) > heartbeats; }));
    clients_.clear();  // a heartbeat is in flight: its answer (or time-out) is waited for
    CoroutinesBackTo(before);
    master_knobs().Clear();
}

// --- Mounting and unmounting ---

TEST_F(ClientTest, MountUnmountAndMountAgain) {
    ASSERT_TRUE(StartCluster());
    Client& client = NewClient({master()});
    ASSERT_TRUE(StartAndWaitForId(client));
    const auto mounted = [&](uint32_t id) {
        return OnClientThread(client, [&client, id] { return client.GetMountedFS(id); });
    };

    uint32_t fs_id = 0;
    ASSERT_EQ(client.MountFS("Merix", &fs_id), 0);
    EXPECT_EQ(fs_id, kMerixFsId);
    const std::shared_ptr<FileSystem> first = mounted(kMerixFsId);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->fs_name(), "Merix");
    EXPECT_EQ(first->pool_info().pool_id, kReplicatedPool);
    EXPECT_EQ(first->pool_info().chunk_size, 1u << 20);
    EXPECT_EQ(OnClientThread(client, [&] { return first->GetFsMapVersion(); }),
              cluster_->merix().MapVersion(kMerixFsId));

    // Twice: a whole attempt, the same id, the first FileSystem kept.
    const uint64_t infos = master_knobs().Received(kFsInfos);
    fs_id = 0;
    ASSERT_EQ(client.MountFS("Merix", &fs_id), 0);
    EXPECT_EQ(fs_id, kMerixFsId);
    EXPECT_EQ(master_knobs().Received(kFsInfos), infos + 1);
    EXPECT_EQ(mounted(kMerixFsId), first);

    // An unknown name: the master's code, final, the id left alone.
    fs_id = 77;
    EXPECT_EQ(client.MountFS("NoSuchFs", &fs_id), error::kFsMasterFilesysteIsNotExist);
    EXPECT_EQ(fs_id, 77u);

    // A map version change reported by a heartbeat brings the new map.
    ASSERT_EQ(cluster_->merix().BumpMapVersion(kMerixFsId), 0);
    EXPECT_TRUE(WaitFor([&] {
        return OnClientThread(client, [&] { return first->GetFsMapVersion(); }) ==
               cluster_->merix().MapVersion(kMerixFsId);
    }));

    // Unmount: refused while an inode is open, then done; a second time not mounted.
    OnClientThread(client, [&] { first->AddOpenedInode(5, FileOpenMode::RO); });
    EXPECT_EQ(client.UnMountFS(kMerixFsId), error::kMerixClientFileIsNotClosed);
    EXPECT_EQ(mounted(kMerixFsId), first);
    OnClientThread(client, [&] { first->RemoveOpenedInode(5, FileOpenMode::RO); });
    EXPECT_EQ(client.UnMountFS(kMerixFsId), 0);
    EXPECT_EQ(mounted(kMerixFsId), nullptr);
    EXPECT_EQ(client.UnMountFS(kMerixFsId), error::kMerixClientFilesystemIsNotMounted);

    // Mounted again: a new FileSystem with a map of its own.
    ASSERT_EQ(client.MountFS("Merix", &fs_id), 0);
    const std::shared_ptr<FileSystem> again = mounted(kMerixFsId);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, first);
    EXPECT_EQ(OnClientThread(client, [&] { return again->GetFsMapVersion(); }),
              cluster_->merix().MapVersion(kMerixFsId));
}

TEST_F(ClientTest, BadRepliesFromTheMasterFailTheMountAndLeaveNothingMounted) {
    ASSERT_TRUE(StartCluster());
    ScriptedFsMaster other_name("Other", kReplicatedPool);
    ServedService scripted(&other_name);
    ScriptedFsMaster unknown_pool("Merix", 9);
    ServedService scripted_pool(&unknown_pool);
    struct Case {
        const char* what;
        std::string master;
        std::function<void()> knob;
        int r;
    };
    const Case cases[] = {
        {"an info reply naming another file system", scripted.address(), [] {},
         error::kChunkClientWrongParameters},
        {"a data pool the chunk master does not know", scripted_pool.address(), [] {},
         error::kChunkMasterPoolIsNotExist},
        {"a map reply failing the map's checks", master(),
         [&] { master_knobs().CorruptNext(100, testcluster::Corruption::kBrokenMap, kFsMaps); },
         error::kMerixClientGetMdsInfoForParticularNameShardFailed},
        {"info replies that never come whole", master(),
         [&] { master_knobs().CloseConnectionOnNext(100, kFsInfos); },
         error::kChunkClientConnectFail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client& client = NewClient({c.master});
        ASSERT_TRUE(StartAndWaitForId(client));
        c.knob();
        uint32_t fs_id = 55;
        EXPECT_EQ(client.MountFS("Merix", &fs_id), c.r);
        EXPECT_EQ(fs_id, 55u);
        EXPECT_TRUE(OnClientThread(client, [&] { return client.mounted_fs().empty(); }));
        EXPECT_FALSE(OnClientThread(client, [&] { return client.IsDead(); }));
        master_knobs().Clear();
        clients_.clear();
    }
}

TEST_F(ClientTest, APoolOfChunksOfSizeZeroFailsTheMountWith12305) {
    ASSERT_TRUE(StartCluster());
    Client& client = NewClient({master()}, [] {
        auto wrapper = std::make_shared<FakeChunkClient>();
        wrapper->open_pool = [](store::cc::AioOpenPoolContext* ctx) {
            ctx->info.pool_id = static_cast<uint32_t>(ctx->pool_id);
            ctx->info.chunk_size = 0;
        };
        return wrapper;
    });
    ASSERT_TRUE(StartAndWaitForId(client));
    uint32_t fs_id = 0;
    EXPECT_EQ(client.MountFS("Merix", &fs_id), error::kChunkClientWrongParameters);
    EXPECT_TRUE(OnClientThread(client, [&] { return client.mounted_fs().empty(); }));
}

TEST_F(ClientTest, AWaiterWantingANewerMapThanTheMastersRefetchesAfterEachRetryPeriod) {
    ASSERT_TRUE(StartCluster());
    configs().mrx_client_op_retry_period_ms = 100;
    Client& client = NewClient({master()});
    ASSERT_TRUE(StartAndWaitForId(client));
    uint32_t fs_id = 0;
    ASSERT_EQ(client.MountFS("Merix", &fs_id), 0);
    const std::shared_ptr<FileSystem> fs =
        OnClientThread(client, [&] { return client.GetMountedFS(fs_id); });
    ASSERT_NE(fs, nullptr);
    const uint64_t wanted = cluster_->merix().MapVersion(kMerixFsId) + 2;
    struct Woken {
        std::atomic<int> result{0};  // 1: woken with 0; -1: with an error
        std::atomic<uint64_t> version{0};
    };
    auto state = std::make_shared<Woken>();
    // The waiter is the fixture's and the state shared: both outlive the client's callbacks.
    FileSystem::WaitMapUpdateCtx* waiter = &map_waiter_;
    waiter->wanted_version = wanted;
    waiter->callback = [state](int r, uint64_t map_version, uint64_t) {
        state->version = map_version;
        state->result = r == 0 ? 1 : -1;
    };
    std::atomic<int>& woken = state->result;
    std::atomic<uint64_t>& woken_version = state->version;
    const uint64_t fetches = master_knobs().Received(kFsMaps);
    ASSERT_EQ(OnClientThread(client, [&] { return fs->UpdateMapAsync(waiter); }), 0);
    std::this_thread::sleep_for(500ms);
    // One fetch, then about one per 100 ms: not one after another.
    EXPECT_LE(master_knobs().Received(kFsMaps), fetches + 8);
    EXPECT_EQ(woken.load(), 0);
    ASSERT_EQ(cluster_->merix().BumpMapVersion(kMerixFsId), 0);
    ASSERT_EQ(cluster_->merix().BumpMapVersion(kMerixFsId), 0);
    EXPECT_TRUE(WaitFor([&] { return woken.load() != 0; }));
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(woken_version.load(), wanted);
}

// --- The synchronous API's call templates ---

TEST_F(ClientTest, FileCallsFindTheOpenFileOrAnswer12506) {
    ASSERT_TRUE(StartCluster());
    Client& client = NewClient({master()});
    ASSERT_TRUE(StartAndWaitForId(client));
    uint32_t position = 9;
    EXPECT_EQ(client.Tell(0, &position), error::kMerixClientFileIsNotOpened);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(client.Seek(0, 5), error::kMerixClientFileIsNotOpened);
    EXPECT_EQ(client.UnMountFS(kMerixFsId), error::kMerixClientFilesystemIsNotMounted);

    uint32_t fs_id = 0;
    ASSERT_EQ(client.MountFS("Merix", &fs_id), 0);
    const uint32_t file_id = OnClientThread(client, [&] {
        uint32_t id = 99;
        Inode inode;
        inode.i_no = 3;
        EXPECT_EQ(client.OpenFilePrepare("Merix/f"), 0);
        EXPECT_EQ(client.OpenFileFinish("Merix/f", inode, client.GetMountedFS(fs_id),
                                        FileOpenMode::RW, &id, nullptr),
                  0);
        return id;
    });
    EXPECT_EQ(client.Seek(file_id, 4096), 0);
    EXPECT_EQ(client.Tell(static_cast<int32_t>(file_id), &position), 0);
    EXPECT_EQ(position, 4096u);
}

// A client whose thread never started: the test thread plays it where needed.
TEST_F(ClientTest, ACallTheQueueRefusesAnswers12530WithoutWaiting) {
    Client& client = NewClient({});
    uint64_t queued = 0;
    while (client.work_queue().SubmitJob([] {}, kJobPrioOperation)) {
        ++queued;
    }
    EXPECT_EQ(queued, WorkQueue::Capacity(kJobPrioOperation));
    LogCapture log;
    EXPECT_EQ(client.UnMountFS(1), error::kMerixClientClientIsBusy);
    uint32_t position = 7;
    EXPECT_EQ(client.Tell(1, &position), error::kMerixClientClientIsBusy);
    EXPECT_NE(log.Text().find(" Client is busy!"), std::string::npos);
}

// --- The client's tables (client thread; here the test thread, the client never started) ---

TEST_F(ClientTest, FileIdsAreTheLowestFreeFirstAndOpensInProgressAreKeptByPath) {
    Client& client = NewClient({});
    auto fs =
        std::make_shared<FileSystem>(clients_.back(), 2, "Merix", store::cc::PoolInfo{}, nullptr);
    const auto open = [&](const std::string& path) {
        uint32_t id = UINT32_MAX;
        std::weak_ptr<File> file;
        EXPECT_EQ(client.OpenFilePrepare(path), 0);
        EXPECT_EQ(client.OpenFileFinish(path, Inode{}, fs, FileOpenMode::RO, &id, &file), 0);
        EXPECT_NE(file.lock(), nullptr);
        EXPECT_EQ(file.lock(), client.GetOpenedFile(id));
        return id;
    };
    EXPECT_EQ(open("Merix/a"), 0u);
    EXPECT_EQ(open("Merix/b"), 1u);
    EXPECT_EQ(open("Merix/c"), 2u);
    client.RemoveOpenedFile(1);
    EXPECT_EQ(client.GetOpenedFile(1), nullptr);
    EXPECT_EQ(open("Merix/d"), 1u);
    for (uint32_t id = 3; id < 20; ++id) {
        EXPECT_EQ(open("Merix/more"), id);
    }
    client.RemoveOpenedFile(12345);  // not open: nothing
    EXPECT_EQ(client.opened_count(), 20u);

    // An open in progress refuses a second one of its path, until it ends or is aborted.
    EXPECT_EQ(client.OpenFilePrepare("Merix/x"), 0);
    EXPECT_EQ(client.OpenFilePrepare("Merix/x"), error::kMerixClientFileIsOpening);
    EXPECT_EQ(client.OpenFilePrepare("Merix/y"), 0);
    EXPECT_EQ(client.opening_count(), 2u);
    client.OpenFileAbort("Merix/x");
    EXPECT_EQ(client.opening_count(), 1u);
    EXPECT_EQ(client.OpenFilePrepare("Merix/x"), 0);
    client.OpenFileAbort("Merix/x");
    client.OpenFileAbort("Merix/y");
    EXPECT_EQ(client.opening_count(), 0u);
}

TEST_F(ClientTest, AFileSystemMountedTwiceKeepsTheFirstAndAReleaseOfNoneChangesNothing) {
    Client& client = NewClient({});
    auto first =
        std::make_shared<FileSystem>(clients_.back(), 2, "Merix", store::cc::PoolInfo{}, nullptr);
    auto second =
        std::make_shared<FileSystem>(clients_.back(), 2, "Merix", store::cc::PoolInfo{}, nullptr);
    client.AddMountedFS(2, first);
    client.AddMountedFS(2, second);
    EXPECT_EQ(client.GetMountedFS(2), first);
    LogCapture log;
    client.ReleaseFileSystem(3);
    EXPECT_EQ(log.Text().find("is released"), std::string::npos);
    EXPECT_EQ(client.GetMountedFS(2), first);
    client.ReleaseFileSystem(2);
    EXPECT_EQ(client.GetMountedFS(2), nullptr);
    EXPECT_NE(log.Text().find("FileSystem with id:2 is released."), std::string::npos);
}

// Resident set size of the process in bytes.
uint64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(ClientTest, AClientCostsFarLessResidentMemoryThanItsFileIdMap) {
    const uint64_t before = ResidentBytes();
    std::shared_ptr<Client> client = Client::CreateInstance("rss-test");
    for (uint32_t id = 0; id < 100; ++id) {
        ASSERT_EQ(client->OpenFilePrepare("Merix/f"), 0);
        uint32_t file_id = 0;
        ASSERT_EQ(client->OpenFileFinish("Merix/f", Inode{}, nullptr, FileOpenMode::RO, &file_id,
                                         nullptr),
                  0);
    }
    // A 512 MiB file-id map written to: a page of it.
    const uint64_t after = ResidentBytes();
    EXPECT_LT(after - std::min(before, after), uint64_t{64} << 20);
}

}  // namespace
}  // namespace zumet::vorn::merix::client::testing
