// The RPC call coroutine, its log layer and the channel cache, over the RPC runtime: against a
// scripted file-system master, a master that lacks every method, and the loopback cluster's
// file-system fakes. The test thread plays the client thread.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "cluster/service_faults.h"
#include "common/clock/log_capture.h"
#include "common/error_code.h"
#include "common/local_timer.h"
#include "merix/client/client_configs.h"
#include "merix/client/coroutine_env_test.h"
#include "merix/client/coroutines/co_master.h"
#include "merix/client/coroutines/co_mds.h"
#include "merix/client/merix_cluster_test.h"
#include "merix/client/served_service.h"
#include "rpc/controller.h"
#include "rpc/server.h"

namespace zumet::vorn::merix::client::testing {
namespace {

using common::coroutine::CoroutineBase;
using std::chrono::milliseconds;
using zumet::vorn::testing::LogCapture;

// A file-system master whose answers the test scripts: every reply carries `r`, a GetFSInfo reply
// with r 0 the name set here; the log id of every call is recorded by method. Fault knobs as the
// cluster's fakes have them.
class ScriptedFsMaster final : public ::merix::ClientToFsMasterService {
  public:
    testcluster::FaultKnobs& knobs() { return faults_.knobs(); }
    // Answers what was held back (delayed and dropped replies); before the server joins.
    void Release() { faults_.StopDeferring(); }
    void set_r(int r) { r_ = r; }
    void set_fs_name(std::string name) {
        std::lock_guard lock(mutex_);
        fs_name_ = std::move(name);
    }
    // Returns a copy made under the lock, so the test can compare it while the server goes on
    // recording. A method that was never called gives an empty list, because operator[] creates
    // its entry.
    std::vector<uint64_t> log_ids(const std::string& method) {
        std::lock_guard lock(mutex_);
        return log_ids_[method];
    }

    void DealGetFSInfoRequest(google::protobuf::RpcController* controller,
                              const ::merix::GetFSInfoRequest*,
                              ::merix::GetFSInfoResponse* response,
                              google::protobuf::Closure* done) override {
        // The fill function takes `mutex_` itself. That works because Serve has let go of the lock
        // by the time it calls the fill function; the mutex is not recursive, so holding it there
        // would deadlock.
        Serve(controller, "DealGetFSInfoRequest", response, done, [&] {
            std::lock_guard lock(mutex_);
            response->set_fs_name(fs_name_);
            response->set_fs_id(kMerixFsId);
        });
    }
    void DealGetFSMapRequest(google::protobuf::RpcController* controller,
                             const ::merix::GetFsMapRequest*, ::merix::GetFsMapResponse* response,
                             google::protobuf::Closure* done) override {
        Serve(controller, "DealGetFSMapRequest", response, done, [] {});
    }
    void DealClientHeartbeatRequest(google::protobuf::RpcController* controller,
                                    const ::merix::ClientHeartbeatRequest*,
                                    ::merix::ClientHeartbeatResponse* response,
                                    google::protobuf::Closure* done) override {
        Serve(controller, "DealClientHeartbeatRequest", response, done, [] {});
    }

  private:
    // The shared path of the three handlers: record the log id, then let the fault layer decide
    // what becomes of the reply. `fill` runs only when the scripted result is 0, so an error reply
    // carries `r` and no other field.
    template <class Response>
    void Serve(google::protobuf::RpcController* controller, const char* method, Response* response,
               google::protobuf::Closure* done, const std::function<void()>& fill) {
        {
            // Recorded ahead of the fault layer, so a call whose reply is then delayed or dropped
            // still shows up in log_ids().
            std::lock_guard lock(mutex_);
            log_ids_[method].push_back(static_cast<rpc::Controller*>(controller)->log_id());
        }
        faults_.Serve(controller, {method}, response, done, [&](testcluster::Corruption) {
            response->set_r(r_);
            if (r_ == 0) {
                fill();
            }
        });
    }

    testcluster::ServiceFaults faults_;
    // Atomic because the test thread sets it while the server's threads read it; the name and the
    // log ids are guarded by `mutex_` instead.
    std::atomic<int> r_{0};
    std::mutex mutex_;
    std::string fs_name_ = "Merix";
    std::map<std::string, std::vector<uint64_t>> log_ids_;
};

// The client's configuration is the process's; each test changes it and gets it back.
class RpcCallTest : public CoroutineEnvTest {
  protected:
    void SetUp() override {
        saved_configs_ = std::make_unique<common::Configs>(configs());
        // Saved on its own because it lives in the options, which the copy of the configs does not
        // cover.
        saved_cm_timeout_ms_ = ClientConfigs::GetInstance()->options->cm_rpc_timeout_ms;
        configs().mrx_client_brpc_timeout_ms = 2000;
    }
    void TearDown() override {
        // Held replies are answered first, so that stopping the server does not wait on them. The
        // caches belong to the test thread and outlive the fixture, so they are emptied here;
        // otherwise the next test would start with channels made under this test's settings and
        // its counts of cached channels would be off.
        master_.Release();
        served_.Stop();
        GetChanelCache().clear();
        GetHeartbeatChanelCache().clear();
        configs().CloneConfigsVal(*saved_configs_);
        ClientConfigs::GetInstance()->options->cm_rpc_timeout_ms = saved_cm_timeout_ms_;
    }

    static common::Configs& configs() { return *ClientConfigs::GetInstance()->configs; }

    // Runs `call` on the test thread's env until it has finished; its result.
    int Run(std::shared_ptr<CoroutineBase> call) {
        // The -1 stays if the call does not finish in time, so such a run cannot pass for a
        // success. Plain variables are enough, because the completion callback runs on the test
        // thread while PollUntil drives the env.
        int result = -1;
        bool finished = false;
        EXPECT_EQ(env_.Spawn(std::move(call),
                             [&](CoroutineBase*, int r) {
                                 result = r;
                                 finished = true;
                             }),
                  0);
        EXPECT_TRUE(PollUntil([&] { return finished; }));
        return result;
    }
    std::shared_ptr<CoroutineBase> Heartbeat(const std::string& address, uint64_t client_id) {
        return std::make_shared<CoDealClientHeartbeat_Master>(address, client_id,
                                                              std::vector<uint32_t>{}, versions_);
    }
    int GetFsInfo(const std::string& address, FsInfo* info = nullptr) {
        return Run(std::make_shared<CoDealGetFSInfo_Master>(address, "Merix", info));
    }
    const std::string& address() const { return served_.address(); }

    ScriptedFsMaster master_;
    // Declared after `master_` because it is built from its address; members are destroyed in
    // reverse order, so the server is gone before the service it serves.
    ServedService served_{&master_};
    FsVersionMap versions_;
    std::unique_ptr<common::Configs> saved_configs_;
    int64_t saved_cm_timeout_ms_ = 0;
};

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa", at 0 and at 1.
size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// --- Results ---

TEST_F(RpcCallTest, TheServicesResultIsTheCallsAndOutputsAreWrittenOnlyOnSuccess) {
    FsInfo info;
    info.name = "untouched";
    // The error travels inside a reply that arrives intact. That is why the call returns the
    // service's own code, 12422 in the log, and why the line about a failed send must be absent.
    master_.set_r(error::kFsMasterFilesysteIsNotExist);
    LogCapture log;
    EXPECT_EQ(GetFsInfo(address(), &info), error::kFsMasterFilesysteIsNotExist);
    EXPECT_EQ(info.name, "untouched");
    EXPECT_EQ(log.Text().find("Send BRPC Request failed!"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("Call Master interface 'DealGetFSInfo' on host:'" + address() +
                              "' failed with r=12422.(args: fs_name=Merix)"),
              std::string::npos)
        << log.Text();

    master_.set_r(0);
    // A fresh capture, so that the failure line of the first call cannot be found in the text
    // checked for the second.
    LogCapture second;
    EXPECT_EQ(GetFsInfo(address(), &info), 0);
    EXPECT_EQ(info.name, "Merix");
    EXPECT_EQ(info.fsid, kMerixFsId);
    EXPECT_NE(second.Text().find("Call Master interface 'DealGetFSInfo' on host:'" + address() +
                                 "'. (args: fs_name=Merix)"),
              std::string::npos)
        << second.Text();
    EXPECT_EQ(second.Text().find("failed with r="), std::string::npos) << second.Text();
}

// Every way a call can fail on the road ends in 12308, logged with the runtime's reason, and
// leaves the caller's record alone.
TEST_F(RpcCallTest, EveryFailureOnTheRoadIs12308AndTouchesNoOutput) {
    // Set before the first call, because a channel takes its time-out when it is created and is
    // then reused from the cache. 300 ms is well below the 3000 ms delay of the first case, so the
    // client gives up long before the reply is sent.
    configs().mrx_client_brpc_timeout_ms = 300;
    struct Case {
        const char* what;
        std::function<void(ScriptedFsMaster&)> arm;
        const char* reason;  // part of the runtime's error text
    };
    // The cases cover both sides of the service: a request dropped unserved, one served whose
    // reply is lost, and one whose reply arrives but holds bytes that are not valid UTF-8. The
    // caller sees the same code for each and can tell them apart only by the logged reason.
    const Case cases[] = {
        {"reply later than the time-out",
         [](ScriptedFsMaster& m) { m.knobs().SetDelay(milliseconds(3000)); }, "[E1008]"},
        {"reply never sent", [](ScriptedFsMaster& m) { m.knobs().DropNext(1); }, "[E1008]"},
        {"served, reply never sent", [](ScriptedFsMaster& m) { m.knobs().DropAfterServingNext(1); },
         "[E1008]"},
        {"connection closed instead of a reply",
         [](ScriptedFsMaster& m) { m.knobs().CloseConnectionOnNext(1); }, ""},
        {"a reply the runtime cannot parse",
         [](ScriptedFsMaster& m) { m.set_fs_name("\xff\xfe not UTF-8"); }, "cannot parse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arm(master_);
        FsInfo info;
        // Marker values: if a failed call wrote even part of its output, one of the two checks
        // below would notice.
        info.name = "untouched";
        info.fsid = 99;
        LogCapture log;
        EXPECT_EQ(GetFsInfo(address(), &info), error::kChunkClientConnectFail);
        EXPECT_EQ(info.name, "untouched");
        EXPECT_EQ(info.fsid, 99u);
        EXPECT_NE(log.Text().find(std::string("Send BRPC Request failed! err=")), std::string::npos)
            << log.Text();
        EXPECT_NE(log.Text().find(c.reason), std::string::npos) << log.Text();
        EXPECT_NE(log.Text().find("failed with r=12308."), std::string::npos) << log.Text();
        // Undoes whatever the case armed, as the cases share one master. Without it the 3000 ms
        // delay of the first case would carry over, and later cases could time out for the wrong
        // reason.
        master_.knobs().Clear();
        master_.set_fs_name("Merix");
    }
}

TEST_F(RpcCallTest, ARefusedConnectionIs12308) {
    // A second server is started just to obtain an address that was really in use and then to free
    // it, so the connection is refused. The fixture's own server keeps running, and the address is
    // copied before the stop.
    ServedService gone(&master_);
    const std::string address = gone.address();
    gone.Stop();
    EXPECT_EQ(GetFsInfo(address), error::kChunkClientConnectFail);
}

TEST_F(RpcCallTest, AnAddressWithoutAChannelIs12308WithoutCallingOrCaching) {
    // Quiet mode drops exactly one of the three lines, the one about failing to get a channel. The
    // failed channel set-up and the call's own failure line appear once in either mode, and the
    // result is the same.
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        auto call = std::make_shared<CoDealGetFSInfo_Master>("no port here", "Merix", nullptr);
        call->set_quiet_no_channel(quiet);
        LogCapture log;
        EXPECT_EQ(Run(call), error::kChunkClientConnectFail);
        const std::string text = log.Text();
        EXPECT_EQ(Count(text, "Init BRPC channel failed with r=-1. server_addr=no port here"), 1u)
            << text;
        EXPECT_EQ(Count(text, "Failed to get BRPC Channel for addr=no port here."), quiet ? 0u : 1u)
            << text;
        EXPECT_EQ(Count(text,
                        "Call Master interface 'DealGetFSInfo' on host:'no port here' "
                        "failed with r=12308.(args: fs_name=Merix)"),
                  1u)
            << text;
        EXPECT_EQ(text.find("Send BRPC Request failed!"), std::string::npos) << text;
        // A failed channel leaves no entry behind. The second pass therefore tries to set it up
        // again, which is why the set-up line is expected once per pass and not just in the first.
        EXPECT_TRUE(GetChanelCache().empty());
    }
}

TEST_F(RpcCallTest, AMethodTheServerLacksIs11301) {
    NoMethodFsMaster lacking;
    ServedService served(&lacking);
    LogCapture log;
    // The server was reached, so the result differs from the 12308 of a broken connection,
    // although both log the same line about a failed send. A caller can thus tell an unsupported
    // method from an unreachable master.
    EXPECT_EQ(GetFsInfo(served.address()), error::kBrpcNoMethod);
    EXPECT_NE(log.Text().find("Send BRPC Request failed! err=[E1002]"), std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find("failed with r=11301."), std::string::npos) << log.Text();
}

TEST_F(RpcCallTest, LogIdsCountPerMethodAndReachTheServer) {
    // Log ids are drawn at construction, as they can be compared before any call has run. The map
    // call made in between does not use up a number of the other method: if `info1` has 7, `info2`
    // has 8. Only differences are checked, because earlier tests may have advanced the counters.
    auto info1 = std::make_shared<CoDealGetFSInfo_Master>(address(), "Merix", nullptr);
    auto map = std::make_shared<CoDealGetFSMap_Master>(address(), kMerixFsId);
    auto info2 = std::make_shared<CoDealGetFSInfo_Master>(address(), "Merix", nullptr);
    EXPECT_EQ(info2->log_id(), info1->log_id() + 1);
    for (const auto& call : std::vector<std::shared_ptr<CoroutineBase>>{info1, map, info2}) {
        EXPECT_EQ(Run(call), 0);
    }
    // The server saw the same ids in the order the calls were run, each under its own method.
    EXPECT_EQ(master_.log_ids("DealGetFSInfoRequest"),
              (std::vector<uint64_t>{info1->log_id(), info2->log_id()}));
    EXPECT_EQ(master_.log_ids("DealGetFSMapRequest"), (std::vector<uint64_t>{map->log_id()}));
    auto map2 = std::make_shared<CoDealGetFSMap_Master>(address(), kMerixFsId);
    EXPECT_EQ(map2->log_id(), map->log_id() + 1);
    EXPECT_EQ(Run(map2), 0);
}

// Many calls in flight at once on the one cached channel all end, each with its own reply.
TEST_F(RpcCallTest, ManyCallsInFlightOnOneChannelEachEnd) {
    constexpr int kCalls = 64;
    // Each reply is held for 20 ms, so calls overlap instead of finishing one by one; the
    // fixture's time-out of 2000 ms leaves ample room for them.
    master_.knobs().SetDelay(milliseconds(20));
    // Sized up front and never resized, because each call keeps a pointer to its element until it
    // has finished.
    std::vector<FsInfo> infos(kCalls);
    int finished = 0;
    for (FsInfo& info : infos) {
        ASSERT_EQ(env_.Spawn(std::make_shared<CoDealGetFSInfo_Master>(address(), "Merix", &info),
                             [&](CoroutineBase*, int r) {
                                 EXPECT_EQ(r, 0);
                                 ++finished;
                             }),
                  0);
    }
    ASSERT_TRUE(PollUntil([&] { return finished == kCalls; }));
    for (const FsInfo& info : infos) {
        EXPECT_EQ(info.name, "Merix");
    }
    // All 64 calls went through the single channel cached for this address.
    EXPECT_EQ(GetChanelCache().size(), 1u);
}

// --- The channel cache ---

TEST_F(RpcCallTest, CallsToOneAddressShareOneChannelPerThread) {
    LogCapture log;
    EXPECT_EQ(GetFsInfo(address()), 0);
    // A different method on purpose: the cache is keyed by address, so this call finds the channel
    // the first one created, giving one creation and one match in the log.
    EXPECT_EQ(Run(std::make_shared<CoDealGetFSMap_Master>(address(), kMerixFsId)), 0);
    EXPECT_EQ(Count(log.Text(), "Create new BRPC Channel. addr='" + address() + "'"), 1u);
    EXPECT_EQ(Count(log.Text(), "BRPC Channel cache matched. addr='" + address() + "'"), 1u);
    ASSERT_EQ(GetChanelCache().size(), 1u);
    const rpc::Channel* mine = GetChanelCache().at(address()).get();

    // Another thread with a client loop of its own makes its own channel.
    const rpc::Channel* theirs = nullptr;
    // The cache belongs to the calling thread, so the second channel has to be both created and
    // looked up inside this thread.
    std::thread other([&] {
        auto queue = std::make_shared<WorkQueue>();
        Client::CoroutineEnvImpl env(queue);
        bool finished = false;
        int result = -1;
        EXPECT_EQ(env.Spawn(std::make_shared<CoDealGetFSInfo_Master>(address(), "Merix", nullptr),
                            [&](CoroutineBase*, int r) {
                                result = r;
                                finished = true;
                            }),
                  0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // This loop does what PollUntil does for the fixture: the call advances and completes only
        // while its queue is processed. The deadline of 30 s turns a hang into a failed check on
        // `result`.
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            queue->Process(10);
        }
        EXPECT_EQ(result, 0);
        theirs = GetChanelCache().at(address()).get();
        common::LocalTimer::Destroy();  // the timers the thread's queue made
    });
    // Joining comes before `theirs` is read, which makes the other thread's write visible here.
    other.join();
    EXPECT_NE(theirs, nullptr);
    // Only the addresses are compared, since the other channel may be gone along with its thread.
    // `mine` is still held by this thread's cache, so its address cannot have been reused for the
    // other one.
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(GetChanelCache().size(), 1u);
    EXPECT_EQ(GetChanelCache().at(address()).get(), mine);
}

TEST_F(RpcCallTest, HeartbeatsHaveTheirOwnChannelsAndSettings) {
    // Six different values, set before any channel exists, so that a setting taken from the wrong
    // group shows up in the checks below.
    configs().mrx_client_brpc_timeout_ms = 2500;
    configs().mrx_client_brpc_connect_timeout_ms = 1500;
    configs().mrx_client_brpc_max_retry = 2;
    configs().mrx_client_heartbeat_timeout_ms = 700;
    configs().mrx_client_heartbeat_connect_timeout_ms = 600;
    configs().mrx_client_heartbeat_max_retry = 1;
    EXPECT_EQ(Run(Heartbeat(address(), 5)), 0);
    EXPECT_EQ(GetFsInfo(address()), 0);
    // The second heartbeat comes after a general call to the same address and must still find its
    // own channel: three calls, two caches, one entry in each.
    EXPECT_EQ(Run(Heartbeat(address(), 5)), 0);
    ASSERT_EQ(GetChanelCache().size(), 1u);
    ASSERT_EQ(GetHeartbeatChanelCache().size(), 1u);
    const rpc::Channel& general = *GetChanelCache().at(address());
    const rpc::Channel& heartbeat = *GetHeartbeatChanelCache().at(address());
    EXPECT_NE(&general, &heartbeat);
    EXPECT_EQ(general.options().timeout_ms, 2500);
    EXPECT_EQ(general.options().connect_timeout_ms, 1500);
    EXPECT_EQ(general.options().max_retry, 2);
    EXPECT_EQ(heartbeat.options().timeout_ms, 700);
    EXPECT_EQ(heartbeat.options().connect_timeout_ms, 600);
    EXPECT_EQ(heartbeat.options().max_retry, 1);
    EXPECT_EQ(master_.log_ids("DealClientHeartbeatRequest").size(), 2u);
}

// A general time-out of 0 stands for the chunk master's; a heartbeat's 0 is passed on (the
// configuration file refuses it, see client_configs_test.cc), and such a heartbeat cannot succeed.
TEST_F(RpcCallTest, ZeroTimeOutsFallBackForGeneralCallsOnly) {
    // An unusual value, so that finding 4321 in the channel proves where it came from. Both the
    // call and the connect time-out fall back to it.
    ClientConfigs::GetInstance()->options->cm_rpc_timeout_ms = 4321;
    configs().mrx_client_brpc_timeout_ms = 0;
    configs().mrx_client_brpc_connect_timeout_ms = 0;
    configs().mrx_client_heartbeat_timeout_ms = 0;
    EXPECT_EQ(GetFsInfo(address()), 0);
    EXPECT_EQ(Run(Heartbeat(address(), 5)), error::kChunkClientConnectFail);
    EXPECT_EQ(GetChanelCache().at(address())->options().timeout_ms, 4321);
    EXPECT_EQ(GetChanelCache().at(address())->options().connect_timeout_ms, 4321);
    // The failed heartbeat still left its channel in the cache, so the 0 it was given can be read
    // back.
    EXPECT_EQ(GetHeartbeatChanelCache().at(address())->options().timeout_ms, 0);
}

TEST_F(RpcCallTest, WithTheCacheOffEveryCallMakesItsOwnChannel) {
    // With the cache off, two calls to one address mean two creations, no match, and a cache that
    // stays empty.
    configs().mrx_client_enable_brpc_channel_cache = false;
    LogCapture log;
    EXPECT_EQ(GetFsInfo(address()), 0);
    EXPECT_EQ(GetFsInfo(address()), 0);
    EXPECT_EQ(Count(log.Text(), "Create new BRPC Channel. addr='" + address() + "'"), 2u);
    EXPECT_EQ(Count(log.Text(), "BRPC Channel cache matched."), 0u);
    EXPECT_TRUE(GetChanelCache().empty());
}

// The runtime re-establishes the connection of a cached channel once its server is back.
TEST_F(RpcCallTest, AfterTheMasterRestartsTheCachedChannelServesAgain) {
    std::unique_ptr<testcluster::TestCluster> cluster = StartMerixCluster();
    ASSERT_NE(cluster, nullptr);
    const std::string master = cluster->fs_master_addresses().at(0);
    FsInfo info;
    EXPECT_EQ(GetFsInfo(master, &info), 0);
    EXPECT_EQ(info.fsid, kMerixFsId);
    EXPECT_EQ(info.data_pool, kReplicatedPool);
    // An unknown name is answered by the master itself, so the error is the service's and the
    // channel stays usable.
    EXPECT_EQ(Run(std::make_shared<CoDealGetFSInfo_Master>(master, "NoSuchFs", nullptr)),
              error::kFsMasterFilesysteIsNotExist);
    // Kept only for comparison: the same pointer after the restart shows that the channel was
    // neither evicted by the failed call nor replaced.
    const rpc::Channel* cached = GetChanelCache().at(master).get();

    ASSERT_EQ(cluster->StopFsMaster(0), 0);
    // With the master down the cached channel yields 12308. The entry remains, and the call after
    // the restart goes to the same address through it.
    EXPECT_EQ(GetFsInfo(master), error::kChunkClientConnectFail);
    ASSERT_EQ(cluster->RestartFsMaster(0), 0);
    EXPECT_EQ(GetFsInfo(master), 0);
    EXPECT_EQ(GetChanelCache().size(), 1u);
    EXPECT_EQ(GetChanelCache().at(master).get(), cached);
}

// --- The metadata server's log layer ---

TEST_F(RpcCallTest, AnMdsCallWithQuietFailureReturnsItsErrorWithoutAFailureLine) {
    std::unique_ptr<testcluster::TestCluster> cluster = StartMerixCluster();
    ASSERT_NE(cluster, nullptr);
    const std::string mds = cluster->merix().MdsAddress(1);
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        NamesShardInfo shard;
        shard.mds_addr = mds;
        // Built anew in each pass, with no record to fill in; the path is needed only because it
        // appears in the logged arguments.
        auto call = std::make_shared<CoDealQueryInodeNoBRPC_MDS>(shard, "Merix/none", nullptr);
        call->set_quiet_failure(quiet);
        LogCapture log;
        const int r = Run(call);
        EXPECT_NE(r, 0);  // no client id, no routing header: the server refuses it
        // Rules out a lost connection: the request reached the server and was refused there, so
        // the failure line under test is the one for a service error.
        EXPECT_NE(r, error::kChunkClientConnectFail);
        const std::string text = log.Text();
        // The plain call line is logged in both passes although the call fails. Its text goes on
        // with a full stop right after the address, so it does not match the failure line, which
        // continues with "failed with r=".
        EXPECT_EQ(Count(text, "Call MDS interface 'DealQueryInodeNo' on host:'" + mds +
                                  "'. (args: path=Merix/none)"),
                  1u)
            << text;
        // Only this line depends on the quiet setting; the error itself is still returned, so a
        // quiet caller has to look at the result.
        EXPECT_EQ(
            Count(text, "Call MDS interface 'DealQueryInodeNo' on host:'" + mds +
                            "' failed with r=" + std::to_string(r) + ".(args: path=Merix/none)"),
            quiet ? 0u : 1u)
            << text;
    }
}

}  // namespace
}  // namespace zumet::vorn::merix::client::testing
