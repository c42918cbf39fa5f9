// The file-system master's and the metadata servers' calls against the loopback cluster's fakes,
// which check every request field they receive: a call whose field is wrong is refused with the
// fake's code, a call whose fields are right takes effect in the fake's namespace. Routing runs
// over three name shards and two inode shards, each call counted at the server that owns it.
// Replies the fakes never send (an `r` beside outputs) come from scripted services. The test
// thread plays the client thread.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock/log_capture.h"
#include "common/error_code.h"
#include "merix/client/client_configs.h"
#include "merix/client/coroutine_env_test.h"
#include "merix/client/coroutines/co_master.h"
#include "merix/client/coroutines/co_mds.h"
#include "merix/client/merix_cluster_test.h"
#include "merix/common/fs_map.h"
#include "rpc/server.h"

namespace zumet::vorn::merix::client::testing {
namespace {

using common::coroutine::CoroutineBase;
using zumet::vorn::testing::LogCapture;

// The cluster is shared by the suite: each test makes its own names.
class ServiceCallTest : public CoroutineEnvTest {
  protected:
    // The suite owns the cluster through a raw static pointer, so TearDownTestSuite has to delete
    // it. A null result is not checked here; the assertion in SetUp reports it for each test.
    static void SetUpTestSuite() { cluster_ = StartMerixCluster().release(); }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
    }
    // Obtains the client id and the map through the same calls this suite tests, so a break in
    // either stops every test here before its body runs. The id and the map must both be in place
    // before NameShard or InodeShard is used, since they route through map_ and stamp client_id_
    // into the header.
    void SetUp() override {
        ASSERT_NE(cluster_, nullptr);
        master_ = cluster_->fs_master_addresses().at(0);
        ClientLeaseInfo lease;
        ASSERT_EQ(Run(std::make_shared<CoDealApplyClientID_Master>(master_, "svc-test", &lease)),
                  0);
        client_id_ = lease.client_id;
        ASSERT_EQ(Run(std::make_shared<CoDealGetFSMap_Master>(master_, kMerixFsId), &map_reply_),
                  0);
        // A reply that is received but not applied would leave map_ without routes, so anything
        // other than kApplied ends the set-up.
        ASSERT_EQ(map_.ApplyFsMapReply(map_reply_, kMerixFsId), FsMapApplyResult::kApplied);
    }
    // Empties both channel caches so that the next test does not start with channels left by this
    // one, such as one to a scripted server that has since stopped.
    void TearDown() override {
        GetChanelCache().clear();
        GetHeartbeatChanelCache().clear();
    }

    // Runs `call` until it has finished; its result. With `map_reply`, a map call's reply is
    // copied there.
    int Run(std::shared_ptr<CoroutineBase> call, ::merix::GetFsMapResponse* map_reply = nullptr) {
        // Run returns -1 when the callback has not come, beside the failed expectation on Spawn or
        // PollUntil. No test expects -1, so a lost call cannot pass for a success or for a
        // refusal.
        int result = -1;
        bool finished = false;
        EXPECT_EQ(env_.Spawn(std::move(call),
                             [&](CoroutineBase* done, int r) {
                                 result = r;
                                 finished = true;
                                 // The cast is unchecked, so map_reply may be given only with a
                                 // CoDealGetFSMap_Master. The copy is made whatever the result,
                                 // which lets a test read the `r` of a refused map call.
                                 if (map_reply != nullptr) {
                                     *map_reply =
                                         static_cast<CoDealGetFSMap_Master*>(done)->response();
                                 }
                             }),
                  0);
        EXPECT_TRUE(PollUntil([&] { return finished; }));
        return result;
    }

    // Builds the header for a call on a path: map_ finds the record of the owning server, and the
    // file system and client ids are added to it. A path without a route fails the expectation and
    // still returns a shard, made from an empty PathInfo. The shard is returned by value, so a
    // test can alter its copy without touching the map.
    NamesShardInfo NameShard(const std::string& path) {
        PathInfo info;
        EXPECT_TRUE(map_.QueryMdsByPath(path, &info)) << path;
        NamesShardInfo shard;
        shard.FromMapPathInfo(&info, kMerixFsId, client_id_);
        return shard;
    }
    // The counterpart of NameShard for calls that carry an inode number. The server found may
    // differ from the one that owns the file's path, because inode shards are routed apart from
    // name shards.
    InodesShardInfo InodeShard(inode_no_t inode_no) {
        PathInfo info;
        EXPECT_TRUE(map_.QueryMdsByInode(inode_no, &info)) << inode_no;
        InodesShardInfo shard;
        shard.FromMapPathInfo(&info, kMerixFsId, client_id_);
        return shard;
    }
    testcluster::MerixNamespace& ns() { return cluster_->merix(); }

    // Calls of `method` received by each MDS.
    std::map<uint32_t, uint64_t> Received(const std::string& method) {
        // The counters live in the cluster, which the whole suite shares, so they include calls
        // made by earlier tests. Callers must take a reading before and after a call and compare
        // the two.
        std::map<uint32_t, uint64_t> counts;
        for (uint32_t mds_id : {1u, 2u, 3u}) {
            counts[mds_id] = cluster_->mds(mds_id)->faults().knobs().Received({method});
        }
        return counts;
    }

    // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object; the
    // members below are new for each test.
    static testcluster::TestCluster* cluster_;
    std::string master_;
    // Goes into the header of each routed call, and also into the paths the tests create, to keep
    // them apart in the shared namespace.
    uint64_t client_id_ = 0;
    ::merix::GetFsMapResponse map_reply_;
    FSMap map_;
};

testcluster::TestCluster* ServiceCallTest::cluster_ = nullptr;

// --- File-system master calls ---

TEST_F(ServiceCallTest, GetFsInfoFillsEveryFieldFromTheMastersReplyOnly) {
    ::merix::GetFSInfoResponse expected;
    // The expected values come from the fake's own namespace, so the test does not depend on
    // particular pool ids or versions.
    ASSERT_EQ(ns().FillFsInfo("Merix", &expected), 0);
    FsInfo info;
    // Set to a different name first, so the check below fails unless the call writes this field.
    info.name = "asked under another name";
    EXPECT_EQ(Run(std::make_shared<CoDealGetFSInfo_Master>(master_, "Merix", &info)), 0);
    EXPECT_EQ(info.name, "Merix");
    EXPECT_EQ(info.fsid, kMerixFsId);
    EXPECT_EQ(info.data_pool, expected.data_pool_id());
    EXPECT_EQ(info.meta_pool, expected.meta_pool_id());
    EXPECT_EQ(info.fs_ver, expected.fs_version());
    EXPECT_EQ(info.map_ver, expected.map_version());
    // Rules out a pass in which both versions are merely the unset value 0.
    EXPECT_NE(info.map_ver, 0u);

    // The name is what the master looks up: another one is unknown, and nothing is written.
    FsInfo untouched;
    // A value that is not the file system's id, so any write by the refused call would show.
    untouched.fsid = 77;
    EXPECT_EQ(Run(std::make_shared<CoDealGetFSInfo_Master>(master_, "Other", &untouched)),
              error::kFsMasterFilesysteIsNotExist);
    EXPECT_EQ(untouched.fsid, 77u);
    // The output pointer is optional: with null the request is still sent and its result returned.
    EXPECT_EQ(Run(std::make_shared<CoDealGetFSInfo_Master>(master_, "Merix", nullptr)), 0);
}

TEST_F(ServiceCallTest, GetFsMapAsksForTheFileSystemItNames) {
    // The reply and the map checked here were fetched by SetUp. Three name shards and two inode
    // shards are what the routing test further down relies on.
    EXPECT_EQ(map_reply_.fsmap_info().fs_id(), kMerixFsId);
    EXPECT_EQ(map_.GetNameShardSize(), 3u);
    EXPECT_EQ(map_.GetInodeShardSize(), 2u);
    ::merix::GetFsMapResponse other;
    // The refusal arrives twice, as the call's result and as `r` in the reply, and the two must
    // agree.
    EXPECT_EQ(Run(std::make_shared<CoDealGetFSMap_Master>(master_, 99), &other),
              error::kFsMasterFilesysteIsNotExist);
    EXPECT_EQ(other.r(), error::kFsMasterFilesysteIsNotExist);
}

// The lease output is written on success alone: both failing calls below start from a lease of
// length 3 and id 4 and must leave it so.
TEST_F(ServiceCallTest, ApplyClientIdWidensTheWiresIdAndWritesTheLeaseOnlyOnSuccess) {
    ClientLeaseInfo lease;
    EXPECT_EQ(Run(std::make_shared<CoDealApplyClientID_Master>(master_, "svc-test-2", &lease)), 0);
    EXPECT_EQ(lease.lease_length, 10u);
    // The fake grants rising ids, so a grant made after the one in SetUp is larger. The upper
    // bound shows that the 64-bit field holds a 32-bit value with no stray high bits.
    EXPECT_GT(lease.client_id, client_id_);
    EXPECT_LE(lease.client_id, uint64_t{UINT32_MAX});

    // An empty wwn is refused by the master, which reads it; the lease stays.
    ClientLeaseInfo kept{3, 4};
    EXPECT_EQ(Run(std::make_shared<CoDealApplyClientID_Master>(master_, "", &kept)),
              error::kFsMasterParameterIsError);
    EXPECT_EQ(kept.lease_length, 3u);
    EXPECT_EQ(kept.client_id, 4u);
    // Arms exactly one failure, which the very next request must use up. Another master call
    // placed between these two lines would take it, and a larger count would leak into later tests
    // through the shared cluster.
    cluster_->fs_master(0).faults().knobs().FailNext(1, error::kFsMasterApplyingCliendIdFailed);
    EXPECT_EQ(Run(std::make_shared<CoDealApplyClientID_Master>(master_, "svc", &kept)),
              error::kFsMasterApplyingCliendIdFailed);
    EXPECT_EQ(kept.client_id, 4u);
}

TEST_F(ServiceCallTest, HeartbeatSendsTheIdsLow32BitsAndTheFileSystemsAndMergesVersions) {
    // Read from the fake before the calls, so the cases can name the version that a heartbeat
    // should bring back.
    const uint64_t map_version = ns().MapVersion(kMerixFsId);
    struct Case {
        const char* what;
        uint64_t client_id;
        std::vector<uint32_t> fs_ids;
        // The version map is both input and output: `before` is what the client holds when the
        // call starts, `after` what it must hold once the reply is merged.
        FsVersionMap before;
        int r;
        FsVersionMap after;
    };
    // A file system listed twice gives one entry, and an unknown one gives none without failing
    // the call. For the high bits, a client id of 12 becomes 12 + 7 * 4294967296 = 30064771084;
    // the low 32 bits are still 12, so the master accepts it. A held version 5 stays even though
    // the reply carries the current one.
    const Case cases[] = {
        {"no file system: only the id", client_id_, {}, {}, 0, {}},
        {"a file system, twice, and an unknown one",
         client_id_,
         {kMerixFsId, kMerixFsId, 99},
         {},
         0,
         {{kMerixFsId, map_version}}},
        {"the high 32 bits do not travel",
         client_id_ | (uint64_t{7} << 32),
         {kMerixFsId},
         {},
         0,
         {{kMerixFsId, map_version}}},
        {"a version already held is kept",
         client_id_,
         {kMerixFsId},
         {{kMerixFsId, 5}},
         0,
         {{kMerixFsId, 5}}},
        {"an id never granted", client_id_ + 1000, {kMerixFsId}, {}, 12421, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The call merges into the map it is given, so each case works on a copy of its `before`.
        FsVersionMap versions = c.before;
        EXPECT_EQ(Run(std::make_shared<CoDealClientHeartbeat_Master>(master_, c.client_id, c.fs_ids,
                                                                     versions)),
                  c.r);
        EXPECT_EQ(versions, c.after);
    }
}

// A master whose heartbeat answers `r` together with versions, which the fakes never do.
class VersionsWithErrorMaster final : public ::merix::ClientToFsMasterService {
  public:
    void DealClientHeartbeatRequest(google::protobuf::RpcController*,
                                    const ::merix::ClientHeartbeatRequest*,
                                    ::merix::ClientHeartbeatResponse* response,
                                    google::protobuf::Closure* done) override {
        response->set_r(error::kFsMasterClientIsNotExist);
        // Two entries for the same file system, in this order, show which one wins: 7 must be kept
        // and 9 dropped.
        for (uint64_t version : {7, 9}) {
            ::merix::FsVersion* fs = response->add_fsversion_list();
            fs->set_fs_id(3);
            fs->set_version(version);
        }
        // Completes the call, so it has to come after the response has been filled.
        done->Run();
    }
};

TEST_F(ServiceCallTest, AHeartbeatsVersionsAreMergedWhateverItsResultFirstListedWins) {
    // Declared before the server so that it is destroyed after it. The server does not own the
    // service and merely points at it.
    VersionsWithErrorMaster scripted;
    rpc::Server server;
    ASSERT_EQ(server.AddService(&scripted, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    // Port 0 lets the system choose a free port; the one actually bound is known only after the
    // start, through listen_port().
    ASSERT_EQ(server.Start("127.0.0.1:0"), 0);
    const std::string address = "127.0.0.1:" + std::to_string(server.listen_port());
    FsVersionMap empty;
    EXPECT_EQ(Run(std::make_shared<CoDealClientHeartbeat_Master>(address, 1,
                                                                 std::vector<uint32_t>{3}, empty)),
              error::kFsMasterClientIsNotExist);
    // Although the call fails with `r`, the reply's versions are merged: the empty map gains file
    // system 3 at version 7, the first one listed.
    EXPECT_EQ(empty, (FsVersionMap{{3, 7}}));
    FsVersionMap held{{3, 5}};
    EXPECT_EQ(Run(std::make_shared<CoDealClientHeartbeat_Master>(address, 1,
                                                                 std::vector<uint32_t>{3}, held)),
              error::kFsMasterClientIsNotExist);
    // Here the entry already held comes before both listed ones, so 5 stays and neither 7 nor 9 is
    // taken.
    EXPECT_EQ(held, (FsVersionMap{{3, 5}}));
    server.Stop();
    server.Join();
}

// --- Metadata-server calls ---

// Every call with the header its routing record makes: each lands on the MDS that owns its shard
// (and on no other), and its request fields take effect in the fake's namespace.
TEST_F(ServiceCallTest, EveryMdsCallReachesTheServerOwningItsShardAndTakesEffect) {
    // One call and what it must do. The steps share one namespace and run in order, so a later
    // step may depend on what an earlier one created, renamed or opened.
    struct Step {
        const char* method;
        // The MDS expected to receive the call. 0 marks an inode call, whose owner is worked out
        // in the loop once the inode number is known.
        uint32_t owner;
        // A function rather than a ready call, because the shard, the inode number and the opened
        // inode are taken from the state that the earlier steps left.
        std::function<std::shared_ptr<CoroutineBase>()> call;
        int r = 0;
        // The default does nothing, so the loop can run `check` for steps without one; calling an
        // empty std::function would throw.
        std::function<void()> check = [] {};
    };
    // The names are chosen by shard: paths starting with a, g and p under Merix are expected at
    // MDS 1, 2 and 3. The client id at the end keeps them apart from those of other tests.
    const std::string a = "Merix/a-" + std::to_string(client_id_);
    const std::string g = "Merix/g-" + std::to_string(client_id_);
    const std::string p = "Merix/p-" + std::to_string(client_id_);
    // Looks the path up in the fake's listing, where a directory ends with a slash and a file does
    // not. has(a + "/") therefore asks for a directory, and has(p + "/f") for a file.
    const auto has = [this](const std::string& path) {
        const std::vector<std::string> paths = ns().Paths(kMerixFsId);
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    // These carry results from step to step, captured by reference, and so must outlive `steps`.
    // The first open looks up inode_no for the steps after it, and `opened` is filled by the open,
    // changed and sent by the update, and passed to the close.
    bool exists = true;
    inode_no_t inode_no = 0;
    Inode opened;
    std::vector<DirEntry> entries;
    const std::vector<Step> steps = {
        {"DealCreateDirRequest", 1,
         [&] { return std::make_shared<CoDealCreateDirBRPC_MDS>(NameShard(a), a); }, 0,
         [&] { EXPECT_TRUE(has(a + "/")); }},
        {"DealCreateDirRequest", 2,
         [&] { return std::make_shared<CoDealCreateDirBRPC_MDS>(NameShard(g), g); }, 0,
         [&] { EXPECT_TRUE(has(g + "/")); }},
        {"DealCreateDirRequest", 3,
         [&] { return std::make_shared<CoDealCreateDirBRPC_MDS>(NameShard(p), p); }, 0,
         [&] { EXPECT_TRUE(has(p + "/")); }},
        {"DealCreateFileRequest", 3,
         [&] { return std::make_shared<CoDealCreateFileBRPC_MDS>(NameShard(p + "/f"), p + "/f"); },
         0, [&] { EXPECT_TRUE(has(p + "/f")); }},
        {"DealCreateFileRequest", 1,
         [&] { return std::make_shared<CoDealCreateFileBRPC_MDS>(NameShard(a + "/f"), a + "/f"); },
         0, [&] { EXPECT_TRUE(has(a + "/f")); }},
        {"DealCreateFileRequest", 1,
         [&] { return std::make_shared<CoDealCreateFileBRPC_MDS>(NameShard(a + "/f"), a + "/f"); },
         error::kMdsFileIsExist},
        {"DealQueryPathRequest", 3,
         [&] {
             return std::make_shared<CoDealQueryPathBRPC_MDS>(NameShard(p + "/f"), p + "/f",
                                                              &exists);
         },
         0, [&] { EXPECT_TRUE(exists); }},
        {"DealQueryPathRequest", 3,
         [&] {
             // The first query left `exists` true, so this step also shows that a successful query
             // for a missing path writes false.
             return std::make_shared<CoDealQueryPathBRPC_MDS>(NameShard(p + "/none"), p + "/none",
                                                              &exists);
         },
         0, [&] { EXPECT_FALSE(exists); }},
        {"DealQueryInodeNoRequest", 3,
         [&] {
             return std::make_shared<CoDealQueryInodeNoBRPC_MDS>(NameShard(p + "/f"), p + "/f",
                                                                 &inode_no);
         },
         0,
         [&] {
             // Comparing with the fake's own number is not enough, as two zeros would agree; the
             // second check excludes that.
             EXPECT_EQ(inode_no, ns().InodeOf(kMerixFsId, p + "/f"));
             EXPECT_NE(inode_no, 0u);
         }},
        {"DealQueryInodeNoRequest", 1,
         [&] { return std::make_shared<CoDealQueryInodeNoBRPC_MDS>(NameShard(a), a, &inode_no); },
         error::kMdsThePathIsNotAFile},
        {"DealRenameFileRequest", 3,
         [&] {
             return std::make_shared<CoDealRenameFileBRPC_MDS>(NameShard(p + "/f"), p + "/f",
                                                               p + "/h");
         },
         0,
         [&] {
             EXPECT_TRUE(has(p + "/h"));
             EXPECT_FALSE(has(p + "/f"));
         }},
        {"DealRenameDirRequest", 1,
         [&] { return std::make_shared<CoDealRenameDirBRPC_MDS>(NameShard(a), a, a + "-moved"); },
         0,
         [&] {
             // The file created earlier inside the directory has to move with it, and the old
             // directory entry must be gone.
             EXPECT_TRUE(has(a + "-moved/f"));
             EXPECT_FALSE(has(a + "/"));
         }},
        {"DealListRequest", 3,
         [&] { return std::make_shared<CoDealListBRPC_MDS>(NameShard(p), p, "", 10, &entries); }, 0,
         [&] {
             // A failed ASSERT leaves only this lambda, which is enough to keep entries[0] from
             // being read when the list is empty; the loop then goes on with the next step.
             ASSERT_EQ(entries.size(), 1u);
             EXPECT_EQ(entries[0].name, p + "/h");
             EXPECT_EQ(entries[0].type, ::merix::FILE);
         }},
        {"DealOpenInodeRequest", 0,
         [&] {
             // Renaming put the file at p + "/h", so its number is looked up under that name. This
             // runs while the call is being built, before the loop works out the owner from
             // inode_no.
             inode_no = ns().InodeOf(kMerixFsId, p + "/h");
             return std::make_shared<CoDealOpenInodeBRPC_MDS>(InodeShard(inode_no), inode_no,
                                                              FileOpenMode::RW, &opened);
         },
         0,
         [&] {
             EXPECT_EQ(opened.i_no, inode_no);
             // The open must be counted in the fake for this client under the mode asked.
             // Read-write and read-only references are counted apart, as the next step shows.
             EXPECT_EQ(ns().RefsOf(kMerixFsId, inode_no, client_id_).rw, 1u);
         }},
        {"DealOpenInodeRequest", 0,
         [&] {
             // Opening without an output still takes a reference on the server, which a later step
             // has to close.
             return std::make_shared<CoDealOpenInodeBRPC_MDS>(InodeShard(inode_no), inode_no,
                                                              FileOpenMode::RO, nullptr);
         },
         0, [&] { EXPECT_EQ(ns().RefsOf(kMerixFsId, inode_no, client_id_).ro, 1u); }},
        {"DealUpdateInodeRequest", 0,
         [&] {
             // Changes the inode that the open filled and sends it back whole. One sealed chunk of
             // 4096 bytes and one unsealed of 10 make a swapped order or a lost flag visible in
             // the stored copy.
             opened.chunks = {{41, 4096, true, false}, {42, 10, false, false}};
             opened.modify_time = 1234;
             return std::make_shared<CoDealUpdateInodeRequestBRPC_MDS>(InodeShard(inode_no),
                                                                       opened);
         },
         0,
         [&] {
             ::merix::MetaInodeInfo stored;
             ASSERT_TRUE(ns().GetInode(kMerixFsId, inode_no, &stored));
             EXPECT_EQ(stored.modify_time(), 1234u);
             ASSERT_EQ(stored.data_map_size(), 2);
             EXPECT_EQ(stored.data_map(0).chunk_id(), 41u);
             EXPECT_EQ(stored.data_map(0).chunk_len(), 4096u);
             EXPECT_TRUE(stored.data_map(0).is_seal());
             EXPECT_EQ(stored.data_map(1).chunk_len(), 10u);
         }},
        {"DealCloseFileRequest", 0,
         [&] {
             // Takes the whole inode, while the two steps after it pass only the number; all three
             // arrive at the server as the same method. This one releases the read-write reference
             // and leaves the read-only one for the next step.
             return std::make_shared<CoDealCloseFileBRPC_MDS>(InodeShard(inode_no), opened,
                                                              FileOpenMode::RW);
         },
         0, [&] { EXPECT_EQ(ns().RefsOf(kMerixFsId, inode_no, client_id_).rw, 0u); }},
        {"DealCloseFileRequest", 0,
         [&] {
             return std::make_shared<CoDealCloseInodeByNumBRPC_MDS>(InodeShard(inode_no), inode_no,
                                                                    FileOpenMode::RO);
         },
         0, [&] { EXPECT_EQ(ns().RefsOf(kMerixFsId, inode_no, client_id_).ro, 0u); }},
        {"DealCloseFileRequest", 0,
         [&] {
             // Repeats the close just made. The client's read-only count is already 0, so the
             // server refuses it.
             return std::make_shared<CoDealCloseInodeByNumBRPC_MDS>(InodeShard(inode_no), inode_no,
                                                                    FileOpenMode::RO);
         },
         error::kMdsTheClientIdIsNotInTheRefsOfInode},
        {"DealDeleteFileRequest", 3,
         [&] { return std::make_shared<CoDealDeleteFileBRPC_MDS>(NameShard(p + "/h"), p + "/h"); },
         0, [&] { EXPECT_FALSE(has(p + "/h")); }},
        {"DealDeleteDirRequest", 2,
         [&] { return std::make_shared<CoDealDeleteDirBRPC_MDS>(NameShard(g), g); }, 0,
         [&] { EXPECT_FALSE(has(g + "/")); }},
    };
    for (const Step& step : steps) {
        // The step's index is its distance from the start of the vector, which holds only because
        // `step` is a reference into it and not a copy.
        SCOPED_TRACE(std::string(step.method) + " #" + std::to_string(&step - steps.data()));
        const std::map<uint32_t, uint64_t> before = Received(step.method);
        // Must come before the owner is computed, since the first open step sets inode_no while
        // building its call. For example, inode number 4294967301 is (1 << 32) + 5, so its high
        // half is 1 and the owner is MDS 1; any other high half gives MDS 3.
        std::shared_ptr<CoroutineBase> call = step.call();
        // Inode calls: the owner is the inode shard's server, from the inode number's high bits.
        const uint32_t owner = step.owner != 0 ? step.owner : (inode_no >> 32) == 1 ? 1u : 3u;
        EXPECT_EQ(Run(call), step.r);
        step.check();
        const std::map<uint32_t, uint64_t> after = Received(step.method);
        for (uint32_t mds_id : {1u, 2u, 3u}) {
            // Exactly one more request at the owner and none elsewhere. This also holds for the
            // steps that expect a refusal, so a refused call must have reached its owner once and
            // must not have been sent again.
            EXPECT_EQ(after.at(mds_id) - before.at(mds_id), mds_id == owner ? 1u : 0u)
                << "at MDS " << mds_id;
        }
    }
}

// Each header field the client stamps is checked by the server: one field off, one refusal.
TEST_F(ServiceCallTest, EveryHeaderFieldIsCheckedByTheServer) {
    const std::string dir = "Merix/hdr-" + std::to_string(client_id_);
    ASSERT_EQ(Run(std::make_shared<CoDealCreateDirBRPC_MDS>(NameShard(dir), dir)), 0);
    const std::string file = dir + "/f";
    ASSERT_EQ(Run(std::make_shared<CoDealCreateFileBRPC_MDS>(NameShard(file), file)), 0);
    const inode_no_t inode_no = ns().InodeOf(kMerixFsId, file);
    // Zero is what a refused open leaves in `opened` below, so a zero inode number here would make
    // success and refusal look alike.
    ASSERT_NE(inode_no, 0u);

    struct Case {
        const char* what;
        // Takes the common base of name and inode shards, so one change can be applied to both
        // kinds of header.
        std::function<void(MDSShardInfo&)> spoil;
        int name_r;
        int inode_r;
    };
    // Each case changes one field and leaves the address alone, so the request still reaches the
    // right server and is refused there for its header. The mds id moves to a neighbour: 1 to 2, 2
    // to 3, 3 to 1. Unlike in the heartbeat, the full client id travels: 12 becomes 4294967308 and
    // is not recognised.
    const Case cases[] = {
        {"as routed", [](MDSShardInfo&) {}, 0, 0},
        {"client id with high bits (64 bits travel)",
         [](MDSShardInfo& s) { s.client_id |= uint64_t{1} << 32; }, 12664, 12664},
        {"client id never granted", [](MDSShardInfo& s) { s.client_id += 1000; }, 12664, 12664},
        {"fs id", [](MDSShardInfo& s) { s.fs_id = 99; }, 12611, 12611},
        {"mds id of another server", [](MDSShardInfo& s) { s.mds_id = s.mds_id % 3 + 1; }, 12607,
         12607},
        {"fs version above", [](MDSShardInfo& s) { ++s.fs_ver; }, 12612, 12612},
        {"fs version below", [](MDSShardInfo& s) { s.fs_ver = 0; }, 12600, 12600},
        {"map version above", [](MDSShardInfo& s) { ++s.map_ver; }, 12614, 12614},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Routed anew for each case, so that a field spoiled by one does not carry over into the
        // next.
        NamesShardInfo name = NameShard(file);
        c.spoil(name);
        bool exists = false;
        EXPECT_EQ(Run(std::make_shared<CoDealQueryPathBRPC_MDS>(name, file, &exists)), c.name_r);
        // A refused query must leave the false set above; only the unspoiled case may turn it to
        // true.
        EXPECT_EQ(exists, c.name_r == 0);
        InodesShardInfo inode = InodeShard(inode_no);
        c.spoil(inode);
        Inode opened;
        EXPECT_EQ(Run(std::make_shared<CoDealOpenInodeBRPC_MDS>(inode, inode_no,
                                                                FileOpenMode::QUERY, &opened)),
                  c.inode_r);
        // A refused open must leave the inode at its default number, 0.
        EXPECT_EQ(opened.i_no, c.inode_r == 0 ? inode_no : 0u);
    }
    // The shard versions, with the type each kind stamps.
    NamesShardInfo name = NameShard(file);
    // Kept out of the table because the two kinds of call are refused with different codes: a name
    // shard one version ahead gives one, an inode shard one version ahead the other.
    ++name.shard_ver;
    EXPECT_EQ(Run(std::make_shared<CoDealQueryPathBRPC_MDS>(name, file, nullptr)),
              error::kMdsReceiveShardVersionIsDifferentMdsShardVerRetry);
    InodesShardInfo inode = InodeShard(inode_no);
    ++inode.shard_ver;
    EXPECT_EQ(Run(std::make_shared<CoDealOpenInodeBRPC_MDS>(inode, inode_no, FileOpenMode::QUERY,
                                                            nullptr)),
              error::kMdsClientInodeShardVersionIsDifferentMdsShardVerRetry);
}

TEST_F(ServiceCallTest, AListingSendsDirStartAndMaxCount) {
    const std::string dir = "Merix/ls-" + std::to_string(client_id_);
    ASSERT_EQ(Run(std::make_shared<CoDealCreateDirBRPC_MDS>(NameShard(dir), dir)), 0);
    for (const char* name : {"/a", "/b", "/c"}) {
        ASSERT_EQ(
            Run(std::make_shared<CoDealCreateFileBRPC_MDS>(NameShard(dir + name), dir + name)), 0);
    }
    struct Case {
        std::string start;
        uint32_t max_count;
        int r;
        std::vector<std::string> names;
    };
    // The start is a full path and is itself left out: from dir + "/b" only "/c" follows, and from
    // the last name the listing is empty yet succeeds. A limit of 2 cuts the three names to the
    // first two, while a limit of 0 is refused rather than read as no limit.
    const Case cases[] = {
        {"", 10, 0, {dir + "/a", dir + "/b", dir + "/c"}},
        {"", 2, 0, {dir + "/a", dir + "/b"}},
        {dir + "/b", 10, 0, {dir + "/c"}},
        {dir + "/c", 10, 0, {}},
        {"", 0, error::kMdsOpIsNotSupportIlleagalParameter, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start + " " + std::to_string(c.max_count));
        // One entry is there beforehand, because a listing appends to the vector and must not
        // clear it.
        std::vector<DirEntry> entries = {{::merix::DIR, "kept"}};
        EXPECT_EQ(Run(std::make_shared<CoDealListBRPC_MDS>(NameShard(dir), dir, c.start,
                                                           c.max_count, &entries)),
                  c.r);
        std::vector<std::string> names;
        // Starts at 1 to skip the entry placed there beforehand, leaving only what the call added.
        for (size_t i = 1; i < entries.size(); ++i) {
            names.push_back(entries[i].name);
        }
        EXPECT_EQ(entries.at(0).name, "kept");
        EXPECT_EQ(names, c.names);
    }
}

// An MDS whose replies the fakes never send: a listing's entries beside an error, a path query's
// is_exist beside an error, and replies without their result part.
class ScriptedMds final : public ::merix::ClientToMdsMetaService {
  public:
    void DealListRequest(google::protobuf::RpcController*, const ::merix::ListRequest*,
                         ::merix::ListResponse* response,
                         google::protobuf::Closure* done) override {
        // Sets an error and still adds an entry, to show what the client does with a listing that
        // carries both.
        response->mutable_response()->set_r(error::kMdsDiretoryIsNotExist);
        ::merix::MetaInfo* entry = response->add_entrys();
        entry->set_type(::merix::DIR);
        entry->set_path("Merix/x");
        done->Run();
    }
    void DealQueryPathRequest(google::protobuf::RpcController*, const ::merix::QueryPathRequest*,
                              ::merix::QueryPathResponse* response,
                              google::protobuf::Closure* done) override {
        // The flag is true on purpose: a client that copied it in spite of the error would be
        // caught.
        response->mutable_response()->set_r(error::kMdsShardIsNotExistInMds);
        response->set_is_exist(true);
        done->Run();
    }
    void DealCreateDirRequest(google::protobuf::RpcController*, const ::merix::CreateDirRequest*,
                              ::merix::CreateDirResponse*,
                              google::protobuf::Closure* done) override {
        // Answers with nothing filled in, so the reply has no result part for the client to read.
        done->Run();
    }
    void DealOpenInodeRequest(google::protobuf::RpcController*, const ::merix::OpenInodeRequest*,
                              ::merix::OpenInodeResponse*,
                              google::protobuf::Closure* done) override {
        done->Run();
    }
};

TEST_F(ServiceCallTest, RepliesTheFakesNeverSend) {
    ScriptedMds scripted;
    rpc::Server server;
    ASSERT_EQ(server.AddService(&scripted, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(server.Start("127.0.0.1:0"), 0);
    // Only the address is set. The scripted service ignores the request header, so no routing
    // record is needed.
    NamesShardInfo name;
    name.mds_addr = "127.0.0.1:" + std::to_string(server.listen_port());
    InodesShardInfo inode;
    inode.mds_addr = name.mds_addr;

    std::vector<DirEntry> entries;
    EXPECT_EQ(Run(std::make_shared<CoDealListBRPC_MDS>(name, "Merix", "", 10, &entries)),
              error::kMdsDiretoryIsNotExist);
    // The entry is taken over although the call failed, so a caller must look at the result before
    // using the list.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "Merix/x");
    EXPECT_EQ(entries[0].type, ::merix::DIR);

    bool exists = false;
    EXPECT_EQ(Run(std::make_shared<CoDealQueryPathBRPC_MDS>(name, "Merix/x", &exists)),
              error::kMdsShardIsNotExistInMds);
    // The opposite of the listing: beside an error, is_exist is dropped and the output keeps its
    // value.
    EXPECT_FALSE(exists);

    // No result part: success, and an open without an inode in its reply gives an empty one.
    EXPECT_EQ(Run(std::make_shared<CoDealCreateDirBRPC_MDS>(name, "Merix/x")), 0);
    Inode opened;
    opened.i_no = 0;
    // Asks for inode 5, so the 0 checked below shows that the number comes from the reply and is
    // not filled in from the request.
    EXPECT_EQ(Run(std::make_shared<CoDealOpenInodeBRPC_MDS>(inode, 5, FileOpenMode::RO, &opened)),
              0);
    EXPECT_EQ(opened.i_no, 0u);
    EXPECT_TRUE(opened.chunks.empty());

    // A server gone: 12308, and a listing adds nothing.
    server.Stop();
    // Waits until the server has really ended; the next call has to find nobody listening.
    server.Join();
    // The first listing left an entry here, which would hide whether the failing call adds one.
    entries.clear();
    EXPECT_EQ(Run(std::make_shared<CoDealListBRPC_MDS>(name, "Merix", "", 10, &entries)),
              error::kChunkClientConnectFail);
    EXPECT_TRUE(entries.empty());
}

// The address "no port" cannot be connected to, so every call fails without a server, and its log
// lines can be compared with the exact text.
TEST_F(ServiceCallTest, EachCallShowsItsArgumentsInItsLogLines) {
    NamesShardInfo name;
    name.mds_addr = "no port";
    InodesShardInfo inode;
    inode.mds_addr = "no port";
    // Only the number is set; the zeros and the empty chunk list in the expected texts are the
    // inode's defaults.
    Inode held;
    held.i_no = 9;
    // The calls in the table take these by reference or pointer, so they are declared first and
    // outlive it.
    FsVersionMap versions;
    std::vector<DirEntry> entries;
    struct Case {
        std::shared_ptr<CoroutineBase> call;
        std::string text;
    };
    // The heartbeat's id is 4294967297, or 2^32 + 1: the log shows all 64 bits, though the low
    // half that travels is only 1. A listing logs no arguments, and closing by number logs a name
    // of its own although it uses the same server method as the other close. Mode 1 stands for RW
    // and 0 for RO.
    const Case cases[] = {
        {std::make_shared<CoDealGetFSInfo_Master>("no port", "Merix", nullptr),
         "Call Master interface 'DealGetFSInfo' on host:'no port'. (args: fs_name=Merix)"},
        {std::make_shared<CoDealGetFSMap_Master>("no port", 2),
         "Call Master interface 'DealGetFSMap' on host:'no port'. (args: fsid=2)"},
        {std::make_shared<CoDealApplyClientID_Master>("no port", "host_1_2", nullptr),
         "Call Master interface 'DealApplyClientID' on host:'no port'. (args: wwn=host_1_2)"},
        {std::make_shared<CoDealClientHeartbeat_Master>("no port", 4294967297,
                                                        std::vector<uint32_t>{}, versions),
         "'DealClientHeartbeat' on host:'no port'. (args: client_id=4294967297)"},
        {std::make_shared<CoDealCreateDirBRPC_MDS>(name, "Merix/d"),
         "Call MDS interface 'DealCreateDir' on host:'no port'. (args: dir_path=Merix/d)"},
        {std::make_shared<CoDealCreateFileBRPC_MDS>(name, "Merix/f"),
         "'DealCreateFile' on host:'no port'. (args: file_path=Merix/f)"},
        {std::make_shared<CoDealDeleteFileBRPC_MDS>(name, "Merix/f"),
         "'DealDeleteFile' on host:'no port'. (args: file_path=Merix/f)"},
        {std::make_shared<CoDealDeleteDirBRPC_MDS>(name, "Merix/d"),
         "'DealDeleteDir' on host:'no port'. (args: file_path=Merix/d)"},
        {std::make_shared<CoDealRenameFileBRPC_MDS>(name, "Merix/a", "Merix/b"),
         "'DealRenameFile' on host:'no port'. (args: old_path=Merix/a, new_path=Merix/b)"},
        {std::make_shared<CoDealRenameDirBRPC_MDS>(name, "Merix/a", "Merix/b"),
         "'DealRenameDir' on host:'no port'. (args: old_path=Merix/a, new_path=Merix/b)"},
        {std::make_shared<CoDealListBRPC_MDS>(name, "Merix", "", 4096, &entries),
         "'DealList' on host:'no port'. (args: )"},
        {std::make_shared<CoDealQueryPathBRPC_MDS>(name, "Merix/q", nullptr),
         "'DealQueryPath' on host:'no port'. (args: path=Merix/q)"},
        {std::make_shared<CoDealQueryInodeNoBRPC_MDS>(name, "Merix/q", nullptr),
         "'DealQueryInodeNo' on host:'no port'. (args: path=Merix/q)"},
        {std::make_shared<CoDealOpenInodeBRPC_MDS>(inode, 9, FileOpenMode::RW, nullptr),
         "'DealOpenInode' on host:'no port'. (args: i_no=9, mode=1)"},
        {std::make_shared<CoDealCloseFileBRPC_MDS>(inode, held, FileOpenMode::RO),
         "'DealCloseFile' on host:'no port'. (args: inode=Inode(i_no=9, file_len=0, "
         "modify_time=0, chunks=[]), mode=0)"},
        {std::make_shared<CoDealCloseInodeByNumBRPC_MDS>(inode, 9, FileOpenMode::RW),
         "'DealCloseFileWithInodeNum' on host:'no port'. (args: i_no=9, mode=1)"},
        {std::make_shared<CoDealUpdateInodeRequestBRPC_MDS>(inode, held),
         "'DealUpdateInodeRequest' on host:'no port'. (args: inode=Inode(i_no=9, file_len=0, "
         "modify_time=0, chunks=[]))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new capture for each case, so a match can come only from lines logged during this
        // call.
        LogCapture log;
        EXPECT_EQ(Run(c.call), error::kChunkClientConnectFail);
        EXPECT_NE(log.Text().find(c.text), std::string::npos) << log.Text();
    }
    // The failed listing in the table must have added nothing to its output.
    EXPECT_TRUE(entries.empty());
}

}  // namespace
}  // namespace zumet::vorn::merix::client::testing
