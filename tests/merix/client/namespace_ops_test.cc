// The path operations of a mounted file system (create, delete, rename, access, stat) through
// the client's synchronous API, against the loopback cluster's file-system master and metadata
// servers: the form in which paths reach a server, the codes the servers give and how the
// retrying loop treats them, routing by name and inode shard across shard moves and map
// refreshes, stat over a scripted chunk store, and a dead client.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_code.h"
#include "merix/client/filesystem/co_file_system_op.h"
#include "merix/client/filesystem/co_list_dir.h"
#include "merix/client/filesystem/file_system.h"
#include "merix/client/namespace_test.h"
#include "merix/client/work_queue.h"

namespace zumet::vorn::merix::client::testing {
namespace {

using namespace std::chrono_literals;

// --- Full paths ---

TEST(FullPathTest, LeadingAndTrailingSlashesGoAndTheFileSystemsNameLeads) {
    // Only the outer slashes go: "a//b//" keeps its inner pair and "/./" leaves ".", as nothing is
    // normalised. A path of slashes alone gives the bare name, without a slash behind it.
    const struct {
        const char* path;
        const char* full;
    } cases[] = {
        {"/a/b/", "fsA/a/b"}, {"a", "fsA/a"},  {"//x", "fsA/x"},       {"/", "fsA"},
        {"", "fsA"},          {"///", "fsA"},  {"a//b//", "fsA/a//b"}, {"a/b", "fsA/a/b"},
        {"/./", "fsA/."},     {"x/", "fsA/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FullPath("fsA", c.path), c.full) << "'" << c.path << "'";
    }
}

// --- Entry points, on a client whose thread never runs ---

class EntryPointTest : public ::testing::Test {
  protected:
    // The client is created but its thread is not run, and the file system is built by hand with
    // no mount and no server. Whatever is put on the work queue therefore stays there.
    void SetUp() override {
        client_ = Client::CreateInstance("entry-point-test",
                                         [] { return std::make_shared<FakeChunkClient>(); });
        fs_ = std::make_shared<FileSystem>(client_, kMerixFsId, "Merix", store::cc::PoolInfo{},
                                           nullptr);
    }

    std::shared_ptr<Client> client_;
    std::shared_ptr<FileSystem> fs_;
};

TEST_F(EntryPointTest, AStartTheWorkQueueRefusesCompletesTheContextWith12530) {
    // Nothing takes jobs off, so exactly Capacity jobs fill the coroutine priority and the next
    // one is refused.
    for (uint64_t i = 0; i < WorkQueue::Capacity(kJobPrioCoroutine); ++i) {
        ASSERT_TRUE(client_->work_queue().SubmitJob([] {}, kJobPrioCoroutine));
    }
    auto ctx = std::make_shared<CreateDirAsyncContext>(client_);
    // With no other thread to run it, the callback has to fire inside CreateDirAsync; a -1 would
    // show that it did not. The call still returns 0: the failure is reported through the context
    // alone, so callers must look there.
    int completed_with = -1;
    ctx->callback = [&](AsyncContext* done, void*) { completed_with = done->result; };
    EXPECT_EQ(fs_->CreateDirAsync(ctx), 0);
    EXPECT_EQ(completed_with, error::kMerixClientClientIsBusy);
    EXPECT_EQ(ctx->fs, fs_);
    // A context without a callback gets its result all the same.
    auto quiet = std::make_shared<ListDirAsyncContext>(client_);
    EXPECT_EQ(fs_->ListDirAsync(quiet), 0);
    EXPECT_TRUE(quiet->completed());
    EXPECT_EQ(quiet->result, error::kMerixClientClientIsBusy);
}

// Two listings made from the same context differ, 4096 entries before the change and 7 after it,
// so the count does not come from the context.
TEST_F(EntryPointTest, AListingTakesItsEntriesPerCallFromTheOptionWhenMade) {
    common::Configs& configs = *ClientConfigs::GetInstance()->configs;
    const uint64_t saved = configs.mrx_client_max_list_count;
    auto ctx = std::make_shared<ListDirAsyncContext>(client_);
    ctx->fs = fs_;
    EXPECT_EQ(CoListDir(ctx).max_count(), 4096u);
    configs.mrx_client_max_list_count = 7;
    EXPECT_EQ(CoListDir(ctx).max_count(), 7u);
    // This fixture does not restore settings, so the option is put back by hand; the checks above
    // are EXPECTs, which let this line be reached.
    configs.mrx_client_max_list_count = saved;
}

// --- Operations end to end ---

TEST_F(NamespaceTest, PathsWithAndWithoutSlashesReachTheServerInOneForm) {
    ASSERT_TRUE(Mount());
    // FullPath strips the outer slashes, so "/d/" and "d" are both "Merix/d". The inner pair of
    // "d//e" is kept, and the server refuses it.
    EXPECT_EQ(client().CreateDir(fs_id_, "/d/"), 0);
    EXPECT_EQ(client().CreateDir(fs_id_, "d//e"), error::kMdsTryToCreateAIlleagalPathName);
    EXPECT_EQ(client().CreateFile(fs_id_, "//d/f//"), 0);
    EXPECT_EQ(client().CreateFile(fs_id_, "d/g"), 0);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"Merix/", "Merix/d/", "Merix/d/f", "Merix/d/g"}));
    // The root, as a single slash or empty, is the file system's name alone.
    for (const char* root : {"/", ""}) {
        bool exists = false;
        EXPECT_EQ(client().Access(fs_id_, root, &exists), 0) << root;
        EXPECT_TRUE(exists) << root;
    }
    EXPECT_EQ(client().CreateDir(fs_id_, "/"), error::kMdsDiretoryIsAlreadyExist);
}

// Each step works on what the last one left, ending with the root alone: a/f becomes a/g, then b/g
// when its directory is renamed. The slashes in "/a" and "/b/" make no difference.
TEST_F(NamespaceTest, CreateRenameAccessListAndDeleteATree) {
    ASSERT_TRUE(Mount());
    ASSERT_EQ(client().CreateDir(fs_id_, "a"), 0);
    ASSERT_EQ(client().CreateFile(fs_id_, "a/f"), 0);
    bool exists = false;
    EXPECT_EQ(client().Access(fs_id_, "a/f", &exists), 0);
    EXPECT_TRUE(exists);
    // Answered, and absent: result 0 and the flag false.
    exists = true;
    EXPECT_EQ(client().Access(fs_id_, "a/none", &exists), 0);
    EXPECT_FALSE(exists);

    EXPECT_EQ(client().RenameFile(fs_id_, "a/f", "a/g"), 0);
    EXPECT_EQ(client().RenameDir(fs_id_, "/a", "/b/"), 0);
    std::vector<DirEntry> entries;
    ASSERT_EQ(client().ListDir(fs_id_, "b", &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "g");
    EXPECT_EQ(entries[0].type, ::merix::FILE);

    EXPECT_EQ(client().DeleteFile(fs_id_, "b/g"), 0);
    EXPECT_EQ(client().DeleteDir(fs_id_, "b"), 0);
    EXPECT_EQ(Paths(), std::vector<std::string>{"Merix/"});
    EXPECT_EQ(client().Access(fs_id_, "b", &exists), 0);
    EXPECT_FALSE(exists);
}

// The mounted file system has id 2, so the lookup of 99 fails in the client and no metadata server
// is asked.
TEST_F(NamespaceTest, AnUnmountedFileSystemAnswers12504) {
    ASSERT_TRUE(Mount());
    bool exists = false;
    FileStat stat;
    std::vector<DirEntry> entries;
    EXPECT_EQ(client().CreateDir(99, "a"), error::kMerixClientFilesystemIsNotMounted);
    EXPECT_EQ(client().Access(99, "a", &exists), error::kMerixClientFilesystemIsNotMounted);
    EXPECT_EQ(client().Stat(99, "a", &stat), error::kMerixClientFilesystemIsNotMounted);
    EXPECT_EQ(client().ListDir(99, "", &entries), error::kMerixClientFilesystemIsNotMounted);
    EXPECT_EQ(MdsCalls(""), 0u);
}

// --- The servers' codes and the retrying loop ---

// Each refusal is final after one call; time-outs and unknown client ids are retried up to
// mrx_client_op_max_retry attempts.
TEST_F(NamespaceTest, TheServersCodesAreFinalOrRetriedByClass) {
    configs().mrx_client_op_max_retry = 3;
    // With one name shard and one inode shard, both on MDS 1, every call goes there, so its fault
    // knobs and call counts tell the whole story.
    ASSERT_TRUE(Mount({.name_shards = kOneNameShard, .inode_shards = {{1, 1}}}));
    ASSERT_EQ(client().CreateDir(fs_id_, "d"), 0);
    ASSERT_EQ(client().CreateFile(fs_id_, "d/f"), 0);
    ASSERT_EQ(client().CreateFile(fs_id_, "d/g"), 0);

    const struct {
        const char* name;
        const char* method;
        std::function<int()> op;
        int code;
    } cases[] = {
        {"dir exists", "DealCreateDirRequest", [&] { return client().CreateDir(fs_id_, "d"); },
         error::kMdsDiretoryIsAlreadyExist},
        {"dir's parent missing", "DealCreateDirRequest",
         [&] { return client().CreateDir(fs_id_, "x/y"); }, error::kMdsDiretoryIsNotExist},
        {"file exists", "DealCreateFileRequest", [&] { return client().CreateFile(fs_id_, "d/f"); },
         error::kMdsFileIsExist},
        {"file missing", "DealDeleteFileRequest",
         [&] { return client().DeleteFile(fs_id_, "d/none"); }, error::kMdsFileIsNotExist},
        {"dir missing", "DealDeleteDirRequest", [&] { return client().DeleteDir(fs_id_, "none"); },
         error::kMdsDiretoryIsNotExist},
        {"rename onto a name", "DealRenameFileRequest",
         [&] { return client().RenameFile(fs_id_, "d/f", "d/g"); },
         error::kMdsNameIsExistInFilesystem},
    };
    for (const auto& c : cases) {
        // Cases share methods, so the count is taken anew for each. One more call and no further
        // means that the loop treated the code as final.
        const uint64_t before = MdsCalls(c.method);
        EXPECT_EQ(c.op(), c.code) << c.name;
        EXPECT_EQ(MdsCalls(c.method), before + 1) << c.name;
    }

    // Retryable: answered up to the limit, then the code.
    for (const int code :
         {error::kChunkClientConnectFail, error::kMdsGetAClientIdNotExitInTheClientMap}) {
        // 100 failures outlast the three attempts. What is left must be cleared, or the next
        // operation of this kind would get it.
        mds_knobs(1).FailNext(100, code, {"DealCreateFileRequest"});
        const uint64_t before = MdsCalls("DealCreateFileRequest");
        EXPECT_EQ(client().CreateFile(fs_id_, "d/h"), code);
        EXPECT_EQ(MdsCalls("DealCreateFileRequest"), before + 3) << code;
        mds_knobs(1).Clear();
    }
    // ... and a retry that then succeeds succeeds.
    mds_knobs(1).FailNext(2, error::kMdsGetAClientIdNotExitInTheClientMap,
                          {"DealCreateFileRequest"});
    // Two failures and a success use up the limit of three. The result 0 instead of
    // kMdsFileIsExist shows that none of the failed attempts created d/h.
    EXPECT_EQ(client().CreateFile(fs_id_, "d/h"), 0);
    // A call that is never answered times out (12308) on each attempt.
    configs().mrx_client_op_max_retry = 2;
    mds_knobs(1).DropNext(2, {"DealDeleteFileRequest"});
    const uint64_t before = MdsCalls("DealDeleteFileRequest");
    EXPECT_EQ(client().DeleteFile(fs_id_, "d/h"), error::kChunkClientConnectFail);
    EXPECT_EQ(MdsCalls("DealDeleteFileRequest"), before + 2);
    mds_knobs(1).Clear();
    // The delete succeeds, so the dropped requests had not removed the file.
    EXPECT_EQ(client().DeleteFile(fs_id_, "d/h"), 0);
}

// A map without a shard for the path: 12533 after one attempt, no call made.
TEST_F(NamespaceTest, APathTheMapCannotRouteFailsWith12533AfterOneAttempt) {
    ASSERT_TRUE(Mount());
    // d is created while the map is still good, so the failures below come from routing and not
    // from a missing directory.
    ASSERT_EQ(client().CreateDir(fs_id_, "d"), 0);
    ASSERT_EQ(ns().SetMapInvalid(kMerixFsId, true), 0);
    // The heartbeat sees the new map version and fetches it.
    configs().mrx_client_heartbeat_retry_interval_msec = 20;
    // Until the client has the new map it would route by the old one and reach the servers, so the
    // versions must match before anything is counted.
    ASSERT_TRUE(WaitFor([&] { return ClientMapVersion() == ns().MapVersion(kMerixFsId); }));
    const uint64_t calls = MdsCalls("");
    bool exists = false;
    FileStat stat;
    std::vector<DirEntry> entries;
    EXPECT_EQ(client().CreateDir(fs_id_, "e"),
              error::kMerixClientGetMdsInfoForParticularNameShardFailed);
    EXPECT_EQ(client().Access(fs_id_, "d", &exists),
              error::kMerixClientGetMdsInfoForParticularNameShardFailed);
    EXPECT_EQ(client().Stat(fs_id_, "d", &stat),
              error::kMerixClientGetMdsInfoForParticularNameShardFailed);
    EXPECT_EQ(client().ListDir(fs_id_, "d", &entries),
              error::kMerixClientGetMdsInfoForParticularNameShardFailed);
    EXPECT_EQ(MdsCalls(""), calls);

    ASSERT_EQ(ns().SetMapInvalid(kMerixFsId, false), 0);
    ASSERT_TRUE(WaitFor([&] { return ClientMapVersion() == ns().MapVersion(kMerixFsId); }));
    EXPECT_EQ(client().CreateDir(fs_id_, "e"), 0);
}

// 12613 (the shard's version moved on) once: one map refresh, then the call succeeds.
TEST_F(NamespaceTest, AStaleShardVersionCostsOneMapRefresh) {
    ASSERT_TRUE(Mount());
    // The client is not told and still sends the old version. The first attempt is refused, the
    // map fetched, and the second attempt succeeds, hence two calls and one fetch.
    ASSERT_EQ(ns().BumpNameShardVersion(kMerixFsId, "Merix"), 0);
    const uint64_t fetches = MapFetches();
    const uint64_t calls = MdsCalls("DealCreateDirRequest", 1);
    EXPECT_EQ(client().CreateDir(fs_id_, "a"), 0);
    EXPECT_EQ(MapFetches(), fetches + 1);
    EXPECT_EQ(MdsCalls("DealCreateDirRequest", 1), calls + 2);
    EXPECT_EQ(ClientMapVersion(), ns().MapVersion(kMerixFsId));
}

// --- Routing over two name shards and two inode shards ---

TEST_F(NamespaceTest, EveryOperationGoesToTheServerOwningItsPathOrInode) {
    ASSERT_TRUE(Mount({.name_shards = kTwoNameShards, .inode_shards = {{1, 1}, {2, 2}}},
                      [] { return FakeStore(1u << 20); }));
    // Both parents have to exist before the loop. usr/lib is where the second shard begins, so x
    // below it belongs to MDS 2, while usr belongs to MDS 1.
    ASSERT_EQ(client().CreateDir(fs_id_, "usr"), 0);
    ASSERT_EQ(client().CreateDir(fs_id_, "usr/lib"), 0);
    ASSERT_EQ(client().CreateDir(fs_id_, "usr/lib/x"), 0);

    // Below "Merix/usr/lib" on MDS 2, the rest on MDS 1.
    for (const auto& [dir, owner] : {std::pair<std::string, uint32_t>{"usr", 1},
                                     std::pair<std::string, uint32_t>{"usr/lib/x", 2}}) {
        // The owners are 1 and 2, so 3 - owner is the other one.
        const uint32_t other = 3 - owner;
        // The order matters, as entries use names made by earlier ones: f is created, renamed to
        // g, queried, stated and deleted, and d likewise becomes e before it goes. The directory
        // ends as it began.
        const struct {
            const char* method;
            std::function<int()> op;
        } ops[] = {
            {"DealCreateDirRequest", [&] { return client().CreateDir(fs_id_, dir + "/d"); }},
            {"DealCreateFileRequest", [&] { return client().CreateFile(fs_id_, dir + "/f"); }},
            {"DealRenameFileRequest",
             [&] { return client().RenameFile(fs_id_, dir + "/f", dir + "/g"); }},
            {"DealRenameDirRequest",
             [&] { return client().RenameDir(fs_id_, dir + "/d", dir + "/e"); }},
            {"DealQueryPathRequest",
             [&] {
                 bool exists = false;
                 return client().Access(fs_id_, dir + "/g", &exists);
             }},
            {"DealQueryInodeNoRequest",
             [&] {
                 // Stat makes two kinds of call; this one looks up the inode number by name. The
                 // opening of the inode is routed by inode shard and is checked further down.
                 FileStat stat;
                 return client().Stat(fs_id_, dir + "/g", &stat);
             }},
            {"DealDeleteFileRequest", [&] { return client().DeleteFile(fs_id_, dir + "/g"); }},
            {"DealDeleteDirRequest", [&] { return client().DeleteDir(fs_id_, dir + "/e"); }},
        };
        for (const auto& op : ops) {
            // Both servers are counted, so a call that went to the wrong one first and was then
            // sent on would be seen.
            const uint64_t at_owner = MdsCalls(op.method, owner);
            const uint64_t at_other = MdsCalls(op.method, other);
            EXPECT_EQ(op.op(), 0) << dir << " " << op.method;
            EXPECT_EQ(MdsCalls(op.method, owner), at_owner + 1) << dir << " " << op.method;
            EXPECT_EQ(MdsCalls(op.method, other), at_other) << dir << " " << op.method;
        }
    }

    // New files take their inode shard in turn: each stat opens its inode at the owner of
    // inode_no >> 32.
    std::map<uint32_t, int> prefixes;
    // The upper 32 bits of an inode number hold its shard. Shard 1 lies on MDS 1 and shard 2 on
    // MDS 2, so the prefix names the server too. For example, (2 << 32) + 5 shifted right by 32 is
    // 2.
    for (const char* name : {"usr/s1", "usr/s2", "usr/s3", "usr/s4"}) {
        ASSERT_EQ(client().CreateFile(fs_id_, name), 0);
        const uint64_t inode_no = ns().InodeOf(kMerixFsId, std::string("Merix/") + name);
        const uint32_t owner = static_cast<uint32_t>(inode_no >> 32);
        ++prefixes[owner];
        const uint64_t at_owner = MdsCalls("DealOpenInodeRequest", owner);
        const uint64_t at_other = MdsCalls("DealOpenInodeRequest", 3 - owner);
        FileStat stat;
        EXPECT_EQ(client().Stat(fs_id_, name, &stat), 0) << name;
        EXPECT_EQ(MdsCalls("DealOpenInodeRequest", owner), at_owner + 1) << name;
        EXPECT_EQ(MdsCalls("DealOpenInodeRequest", 3 - owner), at_other) << name;
    }
    // Without files in both shards the loop would have proved the routing for one server only.
    EXPECT_EQ(prefixes.size(), 2u);
}

// A name shard or an inode shard moved to the other server between two calls: the old server
// answers 12607, the client refreshes its map once and the operation succeeds at the new one.
TEST_F(NamespaceTest, AShardMovedToTheOtherServerCostsOneRefreshAndNoFailure) {
    ASSERT_TRUE(Mount({.name_shards = kTwoNameShards, .inode_shards = {{1, 1}, {2, 2}}},
                      [] { return FakeStore(1u << 20); }));
    ASSERT_EQ(client().CreateDir(fs_id_, "usr"), 0);
    ASSERT_EQ(client().CreateDir(fs_id_, "usr/lib"), 0);
    ASSERT_EQ(client().CreateFile(fs_id_, "usr/lib/a"), 0);

    // The client is not told of the move. Its old map sends the next create to MDS 2, which
    // refuses it; after one fetch the create goes to MDS 1.
    ASSERT_EQ(ns().MoveNameShard(kMerixFsId, "Merix/usr/lib", 1), 0);
    uint64_t fetches = MapFetches();
    const uint64_t refused = MdsCalls("DealCreateFileRequest", 2);
    const uint64_t served = MdsCalls("DealCreateFileRequest", 1);
    EXPECT_EQ(client().CreateFile(fs_id_, "usr/lib/b"), 0);
    EXPECT_EQ(MdsCalls("DealCreateFileRequest", 2), refused + 1);
    EXPECT_EQ(MdsCalls("DealCreateFileRequest", 1), served + 1);
    EXPECT_EQ(MapFetches(), fetches + 1);

    // The inode shard of usr/lib/a moves the same way.
    const uint64_t inode_no = ns().InodeOf(kMerixFsId, "Merix/usr/lib/a");
    const uint32_t prefix = static_cast<uint32_t>(inode_no >> 32);
    // The inode keeps its number, since only the shard's server changes: prefix 1 goes to MDS 2
    // and prefix 2 to MDS 1.
    ASSERT_EQ(ns().MoveInodeShard(kMerixFsId, prefix, 3 - prefix), 0);
    fetches = MapFetches();
    FileStat stat;
    EXPECT_EQ(client().Stat(fs_id_, "usr/lib/a", &stat), 0);
    EXPECT_EQ(MapFetches(), fetches + 1);
    // The count can be absolute because this is the first stat of the test, so the new server had
    // opened no inode before.
    EXPECT_EQ(MdsCalls("DealOpenInodeRequest", 3 - prefix), 1u);
}

// --- Stat over a scripted chunk store ---

class StatTest : public NamespaceTest {
  protected:
    static constexpr uint32_t kChunkSize = 3u << 30;  // 3 GiB: two full chunks pass 2^32 bytes

    // The store is scripted before the mount, so no query can meet it without its handler. The
    // factory hands out this same store, which lets the tests read what the client submitted.
    void SetUp() override {
        NamespaceTest::SetUp();
        store_ = FakeStore(kChunkSize);
        store_->query_chunk = [](store::cc::AioQueryChunkContext* ctx) {
            // Errors are set as negative codes, while Stat returns them positive. The 7 of the
            // default case would spoil the sum if a chunk were asked for by mistake: sealed chunk
            // 10 would count 7 and not 100.
            switch (ctx->chunk_id) {
                case 11:  // unsealed, now 250 bytes and sealed
                    ctx->info.length = 250;
                    ctx->info.is_sealed = true;
                    break;
                case 12:  // gone from the store
                    ctx->ret = -error::kChunkServerChunkIsNotExist;
                    break;
                case 13:  // a store that fails
                    ctx->ret = -error::kChunkServerAcquireVerifyRecoveryTransactionFail;
                    break;
                default:
                    ctx->info.length = 7;
            }
        };
        ASSERT_TRUE(Mount({}, [store = store_] { return store; }));
    }

    // Creates `path` whose inode holds `chunks` {id, length, sealed}.
    void FileWithChunks(const std::string& path,
                        std::vector<std::tuple<uint64_t, uint32_t, bool>> chunks) {
        // The file is made through the client, then its inode is changed at the server, as no data
        // is written. The ASSERTs end this helper only, not the test that called it.
        ASSERT_EQ(client().CreateFile(fs_id_, path), 0);
        const uint64_t inode_no = ns().InodeOf(kMerixFsId, "Merix/" + path);
        ::merix::MetaInodeInfo inode;
        ASSERT_TRUE(ns().GetInode(kMerixFsId, inode_no, &inode));
        for (const auto& [id, length, sealed] : chunks) {
            ::merix::MetaChunkInfo* chunk = inode.add_data_map();
            chunk->set_chunk_id(id);
            chunk->set_chunk_len(length);
            chunk->set_is_seal(sealed);
        }
        inode.set_modify_time(1700000000);
        ASSERT_TRUE(ns().SetInode(kMerixFsId, inode_no, inode));
    }
    // Gives the ids of the chunk queries in the order submitted. The list is read on the client's
    // thread so that it cannot change under the reader.
    std::vector<uint64_t> Queried() {
        return OnClientThread(client(), [this] {
            std::vector<uint64_t> ids;
            for (const FakeChunkClient::Submitted& request : store_->submitted()) {
                if (request.op == "QueryChunk") {
                    ids.push_back(request.id);
                }
            }
            return ids;
        });
    }

    std::shared_ptr<FakeChunkClient> store_;
};

TEST_F(StatTest, SealedLengthsAreTakenAndUnsealedChunksAskedOfTheStore) {
    // The recorded lengths of the unsealed chunks 11 and 12 are stale and must not count: summed
    // as recorded, the file would have 100 + 40 + 60 = 200 bytes.
    FileWithChunks("f", {{10, 100, true}, {11, 40, false}, {12, 60, false}});
    FileStat stat;
    ASSERT_EQ(client().Stat(fs_id_, "f", &stat), 0);
    // 100 sealed, 250 as the store now says, 0 for the chunk it no longer has.
    EXPECT_EQ(stat.file_len, 350u);
    EXPECT_EQ(stat.last_modify, 1700000000u);
    EXPECT_EQ(Queried(), (std::vector<uint64_t>{11, 12}));
    // A stat takes no open reference at the server.
    const uint64_t inode_no = ns().InodeOf(kMerixFsId, "Merix/f");
    const auto refs =
        ns().RefsOf(kMerixFsId, inode_no,
                    OnClientThread(client(), [&] { return client().lease_info().client_id; }));
    EXPECT_EQ(refs.rw + refs.ro, 0u);
}

TEST_F(StatTest, AnEmptyFileIsStatedWithoutAnyChunkQuery) {
    ASSERT_EQ(client().CreateFile(fs_id_, "empty"), 0);
    // The 99s show whether a field was written. The modification time comes from the server and is
    // not known here, so the check below asks only for a change.
    FileStat stat{99, 99};
    ASSERT_EQ(client().Stat(fs_id_, "empty", &stat), 0);
    EXPECT_EQ(stat.file_len, 0u);
    EXPECT_NE(stat.last_modify, 99u);
    EXPECT_TRUE(Queried().empty());
}

TEST_F(StatTest, FailuresLeaveTheOutputAlone) {
    // One byte more than a chunk can hold, so the inode contradicts itself.
    FileWithChunks("longer", {{10, kChunkSize + 1, true}});
    // 3 GiB + 10 + 3 GiB is 6442450954 bytes; in 32 bits that would be 2147483658, a plausible but
    // wrong length, so Stat fails instead.
    FileWithChunks("wraps", {{10, kChunkSize, true}, {11, 10, true}, {14, kChunkSize, true}});
    FileWithChunks("failing", {{13, 5, false}});
    ASSERT_EQ(client().CreateDir(fs_id_, "dir"), 0);
    const struct {
        const char* path;
        int code;
    } cases[] = {
        {"longer", error::kMerixClientInternalError},
        {"wraps", error::kMerixClientInternalError},
        {"none", error::kMdsFileIsNotExist},
        {"dir", error::kMdsThePathIsNotAFile},
        // Retried by the loop (after the seal-transaction time-out), then final.
        {"failing", error::kChunkServerAcquireVerifyRecoveryTransactionFail},
    };
    configs().cma_seal_txn_timeout_ms = 10;
    for (const auto& c : cases) {
        // Fresh 99s for each case, so a value left from an earlier case cannot hide a write.
        FileStat stat{99, 99};
        EXPECT_EQ(client().Stat(fs_id_, c.path, &stat), c.code) << c.path;
        EXPECT_EQ(stat.file_len, 99u) << c.path;
        EXPECT_EQ(stat.last_modify, 99u) << c.path;
    }
}

// --- A dead client ---

TEST_F(NamespaceTest, AfterTheLeaseIsLostEveryOperationFails12537WithoutAServerCall) {
    ASSERT_TRUE(Mount());
    ASSERT_EQ(client().CreateDir(fs_id_, "d"), 0);
    configs().mrx_client_heartbeat_retry_interval_msec = 20;
    // One answer that the client does not exist is enough: the client takes its lease as lost and
    // stays dead, although only this single heartbeat is made to fail.
    cluster_->fs_master(0).faults().knobs().FailNext(1, error::kFsMasterClientIsNotExist,
                                                     {"DealClientHeartbeatRequest"});
    ASSERT_TRUE(
        WaitFor([&] { return OnClientThread(client(), [&] { return client().IsDead(); }); }));
    // Counting starts only after the client knows it is dead; before that, operations would still
    // reach the servers.
    const uint64_t calls = MdsCalls("");
    bool exists = false;
    FileStat stat;
    std::vector<DirEntry> entries;
    const int dead = error::kMerixClientClientIsAlreadyDead;
    // The dead client is noticed before anything about the path matters: f does not exist, yet
    // deleting it gives this code too.
    EXPECT_EQ(client().CreateDir(fs_id_, "e"), dead);
    EXPECT_EQ(client().DeleteDir(fs_id_, "d"), dead);
    EXPECT_EQ(client().CreateFile(fs_id_, "f"), dead);
    EXPECT_EQ(client().DeleteFile(fs_id_, "f"), dead);
    EXPECT_EQ(client().RenameFile(fs_id_, "f", "g"), dead);
    EXPECT_EQ(client().RenameDir(fs_id_, "d", "e"), dead);
    EXPECT_EQ(client().Access(fs_id_, "d", &exists), dead);
    EXPECT_EQ(client().Stat(fs_id_, "d", &stat), dead);
    EXPECT_EQ(client().ListDir(fs_id_, "d", &entries), dead);
    EXPECT_EQ(MdsCalls(""), calls);
}

}  // namespace
}  // namespace zumet::vorn::merix::client::testing
