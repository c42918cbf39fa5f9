// The fake file-system master and metadata servers, driven through raw generated stubs over
// rpc::Channel with requests stamped from a file-system map, as the client stamps them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_test_helpers.h"
#include "cluster/merix_description.h"
#include "cluster/merix_test_helpers.h"
#include "common/error_code.h"

namespace zumet::vorn::testcluster {
namespace {

using Stub = ::merix::ClientToMdsMetaService_Stub;

// Holds one running cluster and one client that already has an id and a map. The helpers return
// the result code of their call, so a test compares that code with 0 or an error constant. The
// optional client argument sends the same call under another client's id.
class FakeMerixTest : public ::testing::Test {
  protected:
    // Start uses fatal assertions, which only return from Start itself. As it is the last
    // statement here, gtest sees the fatal failure after SetUp and skips the test body, so tests
    // may use cluster_ and client_ without a null check.
    void SetUp() override { Start(MerixCluster()); }

    void Start(const ClusterDescription& description) {
        std::string error;
        cluster_ = TestCluster::Start(description, &error);
        ASSERT_NE(cluster_, nullptr) << error;
        client_ = std::make_unique<MerixClientStub>(*cluster_);
        // The id and the map are both needed before a routed call: the header carries the client
        // id next to versions and a server id taken from the map.
        client_->ApplyId();
        ASSERT_EQ(client_->FetchMap(), 0);
    }

    // Name calls with only a path after `info`.
    template <class Request, class Response>
    int PathCall(void (Stub::*method)(google::protobuf::RpcController*, const Request*, Response*,
                                      google::protobuf::Closure*),
                 const std::string& path, MerixClientStub* client = nullptr) {
        Request request;
        request.set_path(path);
        Response response;
        // The path is used twice, as the request's own field and as the key by which Routed picks
        // the name shard and its server. The response is dropped, so a test that needs its fields
        // must build the call itself.
        return (client ? client : client_.get())->Routed(method, request, &response, path);
    }
    int CreateDir(const std::string& path) { return PathCall(&Stub::DealCreateDirRequest, path); }
    int CreateFile(const std::string& path) { return PathCall(&Stub::DealCreateFileRequest, path); }
    uint64_t InodeOf(const std::string& path) {
        return cluster_->merix().InodeOf(kMerixFsId, path);
    }
    // An empty path with an inode number makes Routed pick the server by inode shard instead of by
    // name. Pass a response to read the inode back; otherwise a local one takes the reply.
    int Open(uint64_t inode_no, ::merix::INodeOpenMode mode, MerixClientStub* client = nullptr,
             ::merix::OpenInodeResponse* response = nullptr) {
        ::merix::OpenInodeRequest request;
        request.set_i_no(inode_no);
        request.set_mode(mode);
        ::merix::OpenInodeResponse local;
        return (client ? client : client_.get())
            ->Routed(&Stub::DealOpenInodeRequest, request, response ? response : &local, "",
                     inode_no);
    }
    // The mode must be the one the inode was opened with, as references are kept by client and by
    // mode.
    int Close(uint64_t inode_no, ::merix::INodeOpenMode mode, MerixClientStub* client = nullptr) {
        ::merix::CloseFileRequest request;
        request.set_inode_no(inode_no);
        request.set_mode(mode);
        ::merix::CloseFileResponse response;
        return (client ? client : client_.get())
            ->Routed(&Stub::DealCloseFileRequest, request, &response, "", inode_no);
    }
    // The chunks are the file's whole list from its start, not just the additions: after {11, 12}
    // is stored, sending {11} is refused as different.
    int Update(uint64_t inode_no, const std::vector<uint64_t>& chunks,
               MerixClientStub* client = nullptr) {
        ::merix::UpdateInodeRequest request;
        request.set_inode_no(inode_no);
        // The inode number goes into the request and into the nested inode info, and both name the
        // same inode.
        request.mutable_inode_info()->set_i_no(inode_no);
        // A fixed value that a later query can look for, to prove that the update reached the
        // stored inode.
        request.mutable_inode_info()->set_modify_time(42);
        for (uint64_t chunk : chunks) {
            ::merix::MetaChunkInfo* info = request.mutable_inode_info()->add_data_map();
            info->set_chunk_id(chunk);
            info->set_chunk_len(100);
        }
        ::merix::UpdateInodeResponse response;
        return (client ? client : client_.get())
            ->Routed(&Stub::DealUpdateInodeRequest, request, &response, "", inode_no);
    }
    std::unique_ptr<MerixClientStub> SecondClient() {
        auto other = std::make_unique<MerixClientStub>(*cluster_);
        other->ApplyId();
        // A fatal assertion needs a function returning void, so this one is non-fatal and the
        // caller gets the client even when the fetch failed.
        EXPECT_EQ(other->FetchMap(), 0);
        return other;
    }
    uint64_t Received(uint32_t mds_id, const std::string& method = {}) {
        return cluster_->mds(mds_id)->faults().knobs().Received({method});
    }

    // Declared before client_, so it is destroyed after it: the client is built on *cluster_ and
    // must go first.
    std::unique_ptr<TestCluster> cluster_;
    std::unique_ptr<MerixClientStub> client_;
};

// Three name shards and two inode shards on three servers: every call, stamped from the map,
// arrives at the server that owns its key and is served there.
TEST_F(FakeMerixTest, EveryCallIsServedByTheServerOwningItsKey) {
    struct Step {
        std::string path;
        uint32_t owner;
    };
    // The paths sit on both sides of each shard boundary: Merix/f is still on MDS 1 and Merix/g
    // already on MDS 2, Merix/o is on MDS 2 and Merix/p on MDS 3. An off-by-one in the range
    // search would send one of them to the wrong server.
    const std::vector<Step> steps = {{"Merix/a", 1}, {"Merix/f", 1}, {"Merix/g", 2},
                                     {"Merix/o", 2}, {"Merix/p", 3}, {"Merix/zz", 3}};
    // Expected calls by server. Indexing a missing key yields 0, so inode_calls[2], which is never
    // incremented, compares as zero below.
    std::map<uint32_t, uint64_t> name_calls;
    std::map<uint32_t, uint64_t> inode_calls;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        ASSERT_EQ(CreateFile(step.path), 0) << step.path;
        ++name_calls[step.owner];
        // The upper 32 bits of an inode number are its inode shard. The first file (i = 0) gets a
        // number with 1 in those bits, the second (i = 1) a number with 2, the third 1 again.
        const uint64_t inode_no = InodeOf(step.path);
        // New inodes take inode shards 1 and 2 in turn: shard 1 on MDS 1, shard 2 on MDS 3.
        ASSERT_EQ(inode_no >> 32, i % 2 == 0 ? 1u : 2u) << step.path;
        ASSERT_EQ(Open(inode_no, ::merix::MODE_RO), 0);
        // The same alternation expressed as servers: even steps count for MDS 1 and odd steps for
        // MDS 3, three opens each.
        ++inode_calls[i % 2 == 0 ? 1 : 3];
    }
    // Comparing the servers' own counters with the tally shows where the calls arrived. Success
    // codes alone would not tell which server answered.
    for (uint32_t mds_id = 1; mds_id <= 3; ++mds_id) {
        EXPECT_EQ(Received(mds_id, "DealCreateFileRequest"), name_calls[mds_id]) << mds_id;
        EXPECT_EQ(Received(mds_id, "DealOpenInodeRequest"), inode_calls[mds_id]) << mds_id;
    }
    EXPECT_EQ(name_calls[1] + name_calls[2] + name_calls[3], 6u);
    EXPECT_EQ(Received(2, "DealOpenInodeRequest"), 0u) << "MDS 2 holds no inode shard";
}

// One well-stamped request, then one field spoiled at a time.
TEST_F(FakeMerixTest, EveryHeaderFieldIsChecked) {
    // The first inode of a fresh cluster falls in inode shard 1 on MDS 1, which the inode cases
    // below rely on when they send the request to MDS 3 instead.
    ASSERT_EQ(CreateFile("Merix/a"), 0);
    const uint64_t inode_no = InodeOf("Merix/a");
    // One request to send. The spoil function edits the stamped header, while to_mds changes only
    // the channel the request goes out on, so the server named in the header and the server
    // reached can differ.
    struct Case {
        const char* name;
        std::string path;  // empty: an inode call (open of Merix/a)
        std::function<void(::merix::MetaOPCommon*)> spoil;
        uint32_t to_mds;  // 0: the one the map names
        int code;
    };
    // The first case really creates Merix/b. Later cases on that path therefore expect a header
    // error rather than "already exists", which shows that the header is checked before the
    // namespace is touched. The 64-bit client id case sets bit 32 only: a server that cut the id
    // to 32 bits would find the known client and accept it. Merix/q belongs to MDS 3, so its case
    // names and reaches MDS 1 to get past the server id check and fail on the shard.
    const std::vector<Case> cases = {
        {"as stamped", "Merix/b", [](auto*) {}, 0, 0},
        {"unknown client", "Merix/b", [](auto* i) { i->set_client_id(i->client_id() + 99); }, 0,
         error::kMdsGetAClientIdNotExitInTheClientMap},
        {"64-bit client id", "Merix/b",
         [](auto* i) { i->set_client_id(i->client_id() | (uint64_t{1} << 32)); }, 0,
         error::kMdsGetAClientIdNotExitInTheClientMap},
        {"unknown fs", "Merix/b", [](auto* i) { i->set_fs_id(9); }, 0,
         error::kMdsFilesystemIsDeleted},
        {"other mds named", "Merix/b", [](auto* i) { i->set_mds_id(2); }, 0,
         error::kMdsShardIsNotExistInMds},
        {"fs version ahead", "Merix/b", [](auto* i) { i->set_fs_ver(i->fs_ver() + 1); }, 0,
         error::kMdsClientFsVersionIsLargerThanMdsFsVersionImpossible},
        {"fs version behind", "Merix/b", [](auto* i) { i->set_fs_ver(0); }, 0,
         error::kMdsLocalFsVersionIsLargerThanReceived},
        {"map version ahead", "Merix/b", [](auto* i) { i->set_fsmap_ver(i->fsmap_ver() + 1); }, 0,
         error::kMdsOpIsNotSupportIlleagalParameter},
        {"inode version type on a path", "Merix/b",
         [](auto* i) { i->mutable_shard_ver()->set_type(::merix::INODE_SHARD_VERSION); }, 0,
         error::kMdsOpIsNotSupportIlleagalParameter},
        {"name shard version", "Merix/b", [](auto* i) { i->mutable_shard_ver()->set_ver(7); }, 0,
         error::kMdsReceiveShardVersionIsDifferentMdsShardVerRetry},
        {"path of another server", "Merix/q", [](auto* i) { i->set_mds_id(1); }, 1,
         error::kMdsShardIsNotExistInMds},
        {"leading slash", "/Merix/b", [](auto*) {}, 1, error::kMdsTryToCreateAIlleagalPathName},
        {"trailing slash", "Merix/b/", [](auto*) {}, 0, error::kMdsTryToCreateAIlleagalPathName},
        {"double slash", "Merix//b", [](auto*) {}, 0, error::kMdsTryToCreateAIlleagalPathName},
        {"dot dot", "Merix/b/..", [](auto*) {}, 0, error::kMdsTryToCreateAIlleagalPathName},
        {"another file system", "Other/b", [](auto*) {}, 1,
         error::kMdsTryToCreateAIlleagalPathName},
        {"open as stamped", "", [](auto*) {}, 0, 0},
        {"name version type on an inode", "",
         [](auto* i) { i->mutable_shard_ver()->set_type(::merix::NAME_SHARD_VERSION); }, 0,
         error::kMdsOpIsNotSupportIlleagalParameter},
        {"inode shard version", "", [](auto* i) { i->mutable_shard_ver()->set_ver(5); }, 0,
         error::kMdsClientInodeShardVersionIsDifferentMdsShardVerRetry},
        {"inode of another server", "", [](auto* i) { i->set_mds_id(3); }, 3,
         error::kMdsShardIsNotExistInMds},
    };
    // The cases share one cluster and run in table order, so the state left by an accepted case is
    // seen by those after it.
    for (const Case& c : cases) {
        uint32_t mds_id = 0;
        ::merix::MetaOPCommon info;
        if (c.path.empty()) {
            // Fatal, since spoiling and sending a header that was never stamped would test
            // nothing.
            ASSERT_TRUE(client_->InodeHeader(inode_no, &info, &mds_id));
        } else {
            // Paths the map refuses are stamped as Merix/b would be.
            const bool routed = client_->NameHeader(c.path, &info, &mds_id);
            if (!routed) {
                ASSERT_TRUE(client_->NameHeader("Merix/b", &info, &mds_id)) << c.name;
            }
        }
        // Runs after stamping, so the header differs from a valid one just in what the case
        // changes.
        c.spoil(&info);
        // For "inode of another server" the header names MDS 3 and the request goes to MDS 3. The
        // server finds its own id there and must refuse because it does not hold the inode's
        // shard.
        if (c.to_mds != 0)
            mds_id = c.to_mds;
        int result = 0;
        if (c.path.empty()) {
            ::merix::OpenInodeRequest request;
            *request.mutable_info() = info;
            request.set_i_no(inode_no);
            // A query open takes no reference, so this call leaves nothing behind on the inode
            // that would have to be closed.
            request.set_mode(::merix::MODE_QUERY);
            ::merix::OpenInodeResponse response;
            // Call sends the request to the given server with the header just prepared. Routed
            // would pick the server from the map, and the spoiled header could not be aimed.
            result = client_->Call(&Stub::DealOpenInodeRequest, mds_id, request, &response);
        } else {
            ::merix::CreateDirRequest request;
            *request.mutable_info() = info;
            // This is the case's own path even when the header was stamped for Merix/b, so a
            // malformed path meets an otherwise valid header and the path is what gets refused.
            request.set_path(c.path);
            ::merix::CreateDirResponse response;
            result = client_->Call(&Stub::DealCreateDirRequest, mds_id, request, &response);
        }
        EXPECT_EQ(result, c.code) << c.name;
    }
}

// Runs one long sequence in which the steps build on the namespace left by those before. The last
// check on the remaining paths shows that refused steps created nothing and that the accepted ones
// undid each other.
TEST_F(FakeMerixTest, NamespaceAnswersAsTheClientExpects) {
    using Call = std::function<int()>;
    // Routed by the old path only. The new path may lie in another name shard, as in the move from
    // Merix/a/g on MDS 1 to Merix/q in MDS 3's range, and the server of the old path still carries
    // it out.
    auto rename_file = [this](const std::string& from, const std::string& to) {
        ::merix::RenameFileRequest request;
        request.set_old_path(from);
        request.set_new_path(to);
        ::merix::RenameFileResponse response;
        return client_->Routed(&Stub::DealRenameFileRequest, request, &response, from);
    };
    // Routed by the old path like the file rename.
    auto rename_dir = [this](const std::string& from, const std::string& to) {
        ::merix::RenameDirRequest request;
        request.set_old_path(from);
        request.set_new_path(to);
        ::merix::RenameDirResponse response;
        return client_->Routed(&Stub::DealRenameDirRequest, request, &response, from);
    };
    auto del_file = [this](const std::string& p) {
        return PathCall(&Stub::DealDeleteFileRequest, p);
    };
    auto del_dir = [this](const std::string& p) {
        return PathCall(&Stub::DealDeleteDirRequest, p);
    };
    // Gives only the result code; the inode number in the reply is not looked at.
    auto inode_no = [this](const std::string& p) {
        return PathCall(&Stub::DealQueryInodeNoRequest, p);
    };
    // The call is stored, not run, while the table is built. It runs when the loop reaches the
    // step, so the order of the table is the order of the requests.
    struct Step {
        const char* name;
        Call call;
        int code;
    };
    // Inserting or moving a step changes what later ones see. Merix/a/f becomes Merix/a/g and then
    // Merix/q, which leaves Merix/a empty; it becomes Merix/c, and the two deletes at the end
    // leave the root alone. Codes depend on the operation: a directory made over a directory
    // "already exists", while a file made over it meets a "name exists" error. Renaming a file as
    // a directory reports a missing directory, but removing one as a directory reports "not a
    // directory".
    const std::vector<Step> steps = {
        {"mkdir", [&] { return CreateDir("Merix/a"); }, 0},
        {"mkdir again", [&] { return CreateDir("Merix/a"); }, error::kMdsDiretoryIsAlreadyExist},
        {"mkdir without parent", [&] { return CreateDir("Merix/x/y"); },
         error::kMdsDiretoryIsNotExist},
        {"create", [&] { return CreateFile("Merix/a/f"); }, 0},
        {"create again", [&] { return CreateFile("Merix/a/f"); }, error::kMdsFileIsExist},
        {"create over a directory", [&] { return CreateFile("Merix/a"); },
         error::kMdsNameIsExistInFilesystem},
        {"mkdir over a file", [&] { return CreateDir("Merix/a/f"); },
         error::kMdsNameIsExistInFilesystem},
        {"create below a file", [&] { return CreateFile("Merix/a/f/g"); },
         error::kMdsThePathIsNotADirectory},
        {"create without parent", [&] { return CreateFile("Merix/b/f"); },
         error::kMdsDiretoryIsNotExist},
        {"inode of a file", [&] { return inode_no("Merix/a/f"); }, 0},
        {"inode of nothing", [&] { return inode_no("Merix/a/zz"); }, error::kMdsFileIsNotExist},
        {"inode of a directory", [&] { return inode_no("Merix/a"); }, error::kMdsThePathIsNotAFile},
        {"delete nothing", [&] { return del_file("Merix/a/zz"); }, error::kMdsFileIsNotExist},
        {"delete a directory as a file", [&] { return del_file("Merix/a"); },
         error::kMdsThePathIsNotAFile},
        {"rmdir with entries", [&] { return del_dir("Merix/a"); },
         error::kMdsOpIsNotSupportIlleagalParameter},
        {"rmdir nothing", [&] { return del_dir("Merix/b"); }, error::kMdsDiretoryIsNotExist},
        {"rmdir a file", [&] { return del_dir("Merix/a/f"); }, error::kMdsThePathIsNotADirectory},
        {"rmdir the root", [&] { return del_dir("Merix"); },
         error::kMdsOpIsNotSupportIlleagalParameter},
        {"rename", [&] { return rename_file("Merix/a/f", "Merix/a/g"); }, 0},
        {"rename a missing file", [&] { return rename_file("Merix/a/f", "Merix/a/h"); },
         error::kMdsFileIsNotExist},
        {"rename onto a name", [&] { return rename_file("Merix/a/g", "Merix/a"); },
         error::kMdsNameIsExistInFilesystem},
        {"rename into another shard", [&] { return rename_file("Merix/a/g", "Merix/q"); }, 0},
        {"rename a directory", [&] { return rename_dir("Merix/a", "Merix/c"); }, 0},
        {"rename into itself", [&] { return rename_dir("Merix/c", "Merix/c/d"); },
         error::kMdsOpIsNotSupportIlleagalParameter},
        {"rename a file as a directory", [&] { return rename_dir("Merix/q", "Merix/e"); },
         error::kMdsDiretoryIsNotExist},
        {"delete", [&] { return del_file("Merix/q"); }, 0},
        {"rmdir", [&] { return del_dir("Merix/c"); }, 0},
    };
    // Non-fatal, so the other steps still run after a mismatch. When several fail, look at the
    // first, as the rest may only follow from it.
    for (const Step& step : steps)
        EXPECT_EQ(step.call(), step.code) << step.name;
    // Paths writes directories with a trailing slash and files without, so the root alone reads
    // "Merix/".
    EXPECT_EQ(cluster_->merix().Paths(kMerixFsId), std::vector<std::string>{"Merix/"});
}

// The source lies in MDS 1's name shard and the target in MDS 3's, so the entries also change
// shards while the inode keeps its number.
TEST_F(FakeMerixTest, RenameOfADirectoryMovesItsTree) {
    ASSERT_EQ(CreateDir("Merix/a"), 0);
    ASSERT_EQ(CreateDir("Merix/a/b"), 0);
    ASSERT_EQ(CreateFile("Merix/a/b/f"), 0);
    // A move that matched the bare prefix Merix/a, without the slash after it, would turn this
    // file into Merix/z0.
    ASSERT_EQ(CreateFile("Merix/a0"), 0);  // sorts among a's entries but is no part of it
    // Taken before the rename so that the number can be compared afterwards: the file keeps its
    // inode and only its path changes.
    const uint64_t inode_no = InodeOf("Merix/a/b/f");
    ::merix::RenameDirRequest request;
    request.set_old_path("Merix/a");
    request.set_new_path("Merix/z");
    ::merix::RenameDirResponse response;
    ASSERT_EQ(client_->Routed(&Stub::DealRenameDirRequest, request, &response, "Merix/a"), 0);
    EXPECT_EQ(
        cluster_->merix().Paths(kMerixFsId),
        (std::vector<std::string>{"Merix/", "Merix/a0", "Merix/z/", "Merix/z/b/", "Merix/z/b/f"}));
    EXPECT_EQ(InodeOf("Merix/z/b/f"), inode_no);
}

// A missing path is a successful call with is_exist false, not an error code. Its type then reads
// FILE, so the type means something only when is_exist is true.
TEST_F(FakeMerixTest, QueryPathSaysWhetherAndWhat) {
    ASSERT_EQ(CreateDir("Merix/d"), 0);
    for (const auto& [path, exists, type] :
         std::vector<std::tuple<std::string, bool, ::merix::FSMetaType>>{
             {"Merix/d", true, ::merix::DIR},
             {"Merix", true, ::merix::DIR},
             {"Merix/e", false, ::merix::FILE}}) {
        ::merix::QueryPathRequest request;
        request.set_path(path);
        ::merix::QueryPathResponse response;
        ASSERT_EQ(client_->Routed(&Stub::DealQueryPathRequest, request, &response, path), 0);
        EXPECT_EQ(response.is_exist(), exists) << path;
        EXPECT_EQ(response.type(), type) << path;
    }
}

// The root's entries lie in all three name shards; each shard lists its own, strictly after
// the start key, at most max_count at a time.
TEST_F(FakeMerixTest, ListingPagesThroughEveryShardOfTheDirectory) {
    // The second character decides the kind: names ending in 1 become directories and the others
    // files, and the type check in the loop uses the same rule. The a names lie on MDS 1, the h
    // names on MDS 2 and q1 on MDS 3.
    const std::vector<std::string> names = {"a1", "a2", "a3", "h1", "h2", "q1"};
    for (const std::string& name : names)
        ASSERT_EQ(name[1] == '1' ? CreateDir("Merix/" + name) : CreateFile("Merix/" + name), 0);
    ASSERT_EQ(CreateFile("Merix/a1/inner"), 0);  // not a direct child of the root
    std::vector<PathInfo> shards;
    // Yields one entry for each name shard that may hold children of the directory, with the
    // server and the versions to stamp. The final comparison does no sorting, so the shards must
    // come in key order.
    ASSERT_TRUE(client_->map().QueryMdsByPathForList("Merix", &shards));
    ASSERT_EQ(shards.size(), 3u);
    std::vector<std::string> listed;
    for (const PathInfo& shard : shards) {
        // Empty again for each shard, which makes that shard begin with its first entry.
        std::string start;
        while (true) {
            ::merix::ListRequest request;
            // Stamped by hand because Routed would pick a single server for the path, while here
            // each shard needs its own request with its own server id and shard version.
            request.mutable_info()->set_client_id(client_->client_id());
            request.mutable_info()->set_mds_id(shard.mds_id);
            request.mutable_info()->set_fs_id(kMerixFsId);
            request.mutable_info()->set_fs_ver(shard.fs_version);
            request.mutable_info()->set_fsmap_ver(shard.map_version);
            request.mutable_info()->mutable_shard_ver()->set_type(::merix::NAME_SHARD_VERSION);
            request.mutable_info()->mutable_shard_ver()->set_ver(shard.shard_version);
            request.set_dir_path("Merix");
            request.set_start(start);
            // Two a page makes the shards end in different ways. MDS 1 gives a1 and a2, then a3
            // alone. MDS 2 gives h1 and h2, a full page, and then an empty one. MDS 3 gives q1
            // alone. That is five requests in all.
            request.set_max_count(2);
            ::merix::ListResponse response;
            ASSERT_EQ(client_->Call(&Stub::DealListRequest, shard.mds_id, request, &response), 0);
            for (const ::merix::MetaInfo& entry : response.entrys()) {
                listed.push_back(entry.path());
                EXPECT_EQ(entry.type(), entry.path().back() == '1' ? ::merix::DIR : ::merix::FILE);
            }
            // Only a page with fewer than two entries ends a shard. A full page may be the last
            // one, which the next, empty answer then shows.
            if (response.entrys_size() < 2)
                break;
            // The last entry of a full page. Entries carry full paths, so this one can be sent
            // back as it is, and as the start is exclusive it is not listed twice.
            start = response.entrys(1).path();
        }
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"Merix/a1", "Merix/a2", "Merix/a3", "Merix/h1",
                                                "Merix/h2", "Merix/q1"}));
    // A listing call refused: max_count 0, a file, a missing directory, a shard not here.
    ::merix::ListRequest request;
    ::merix::ListResponse response;
    // max_count is left unset here and so reads 0, the first refusal.
    request.set_dir_path("Merix");
    EXPECT_EQ(client_->Routed(&Stub::DealListRequest, request, &response, "Merix"),
              error::kMdsOpIsNotSupportIlleagalParameter);
    request.set_max_count(5);
    request.set_dir_path("Merix/a2");
    EXPECT_EQ(client_->Routed(&Stub::DealListRequest, request, &response, "Merix/a2"),
              error::kMdsThePathIsNotADirectory);
    request.set_dir_path("Merix/a9");
    EXPECT_EQ(client_->Routed(&Stub::DealListRequest, request, &response, "Merix/a9"),
              error::kMdsDiretoryIsNotExist);
    request.set_dir_path("Merix/a1");  // its only shard is on MDS 1
    uint32_t mds_id = 0;
    // The header is stamped for Merix/q and is therefore valid for MDS 3, while the directory
    // asked for has its entries on MDS 1. The refusal comes from the listed directory, not from a
    // bad header.
    ASSERT_TRUE(client_->NameHeader("Merix/q", request.mutable_info(), &mds_id));
    EXPECT_EQ(client_->Call(&Stub::DealListRequest, 3, request, &response),
              error::kMdsShardIsNotExistInMds);
}

// Follows one inode through two clients. The order matters: updates are tried while the write
// reference is held, and the delete succeeds only after the last reference is closed.
TEST_F(FakeMerixTest, OpenReferencesLockWritersOut) {
    ASSERT_EQ(CreateFile("Merix/f"), 0);
    const uint64_t inode_no = InodeOf("Merix/f");
    auto other = SecondClient();
    const uint64_t me = client_->client_id();
    EXPECT_EQ(Open(inode_no, ::merix::MODE_RW), 0);
    EXPECT_EQ(Open(inode_no, ::merix::MODE_RW, other.get()),
              error::kMdsInodeIsWritingByOtherClient);
    EXPECT_EQ(Open(inode_no, ::merix::MODE_RO, other.get()), 0);
    EXPECT_EQ(Open(inode_no, ::merix::MODE_QUERY, other.get()), 0);
    // Adding 100 alters only the low part of the number, so the shard and the server stay the same
    // and the answer is "no such inode" rather than a shard error.
    EXPECT_EQ(Open(inode_no + 100, ::merix::MODE_RO), error::kMdsInodeIsNotExist);
    EXPECT_EQ(Open(inode_no, static_cast<::merix::INodeOpenMode>(7)),
              error::kMdsOpIsNotSupportIlleagalParameter);
    // Exactly one: neither the other client's refused write open nor the invalid mode left a
    // reference under this client.
    EXPECT_EQ(cluster_->merix().RefsOf(kMerixFsId, inode_no, me).rw, 1u);

    // Stores the first two chunks. The three refusals that follow for the writer show the rule:
    // stored chunks must stay in place and in order, and an added one must not repeat. {12, 11,
    // 13} reorders, {11} drops a chunk and {11, 12, 12} repeats one.
    EXPECT_EQ(Update(inode_no, {11, 12}), 0);
    // This list would only append a chunk, so the refusal is due to the client, not to the data.
    EXPECT_EQ(Update(inode_no, {11, 12, 13}, other.get()), error::kMdsInodeIsWritingByOtherClient);
    EXPECT_EQ(Update(inode_no, {12, 11, 13}),
              error::kMdsTryToModifyChunkInInodeButInodeMetaDifferent);
    EXPECT_EQ(Update(inode_no, {11}), error::kMdsTryToModifyChunkInInodeButInodeMetaDifferent);
    EXPECT_EQ(Update(inode_no, {11, 12, 12}),
              error::kMdsTryToModifyChunkInInodeButInodeMetaDifferent);
    // Refused while references exist: at this point the first client holds one for writing and the
    // second one for reading.
    EXPECT_EQ(PathCall(&Stub::DealDeleteFileRequest, "Merix/f"),
              error::kMdsFileIsOpenedByOtherClientid);

    ::merix::OpenInodeResponse opened;
    // Reads the inode back without taking a reference. Two chunks, the second being 12, show that
    // the refused updates changed nothing.
    ASSERT_EQ(Open(inode_no, ::merix::MODE_QUERY, client_.get(), &opened), 0);
    EXPECT_EQ(opened.inode_info().i_no(), inode_no);
    EXPECT_EQ(opened.inode_info().modify_time(), 42u);
    ASSERT_EQ(opened.inode_info().data_map_size(), 2);
    EXPECT_EQ(opened.inode_info().data_map(1).chunk_id(), 12u);

    // This client does hold a read reference, but closing for writing looks only at its write
    // references.
    EXPECT_EQ(Close(inode_no, ::merix::MODE_RW, other.get()),
              error::kMdsTheClientIdIsNotInTheRefsOfInode);
    // A query open leaves no reference, so there is no such thing to close and the mode itself is
    // refused.
    EXPECT_EQ(Close(inode_no, ::merix::MODE_QUERY), error::kMdsOpIsNotSupportIlleagalParameter);
    EXPECT_EQ(Close(inode_no + 100, ::merix::MODE_RW), error::kMdsInodeIsNotExist);
    EXPECT_EQ(Close(inode_no, ::merix::MODE_RW), 0);
    EXPECT_EQ(Close(inode_no, ::merix::MODE_RW), error::kMdsTheClientIdIsNotInTheRefsOfInode);
    // No client is writing now, so the code differs from the one the second client got earlier: an
    // update needs the caller's own write reference.
    EXPECT_EQ(Update(inode_no, {11, 12, 13}), error::kMdsTheClientIdIsNotInTheRefsOfInode);
    EXPECT_EQ(Open(inode_no, ::merix::MODE_RW, other.get()), 0);
    EXPECT_EQ(Close(inode_no, ::merix::MODE_RW, other.get()), 0);
    // The read reference opened near the start is still held and has to go as well before the
    // delete below can succeed.
    EXPECT_EQ(Close(inode_no, ::merix::MODE_RO, other.get()), 0);
    EXPECT_EQ(PathCall(&Stub::DealDeleteFileRequest, "Merix/f"), 0);
}

// Expiry is forced through the namespace instead of waiting for the lease, so the test needs no
// sleep.
TEST_F(FakeMerixTest, ExpiredClientsLoseIdAndReferences) {
    ASSERT_EQ(CreateFile("Merix/f"), 0);
    const uint64_t inode_no = InodeOf("Merix/f");
    auto other = SecondClient();
    ASSERT_EQ(Open(inode_no, ::merix::MODE_RW), 0);
    ASSERT_TRUE(cluster_->merix().ExpireClient(client_->client_id()));
    // Refused while the first client held the inode for writing; its success shows that the lock
    // went away together with the client.
    EXPECT_EQ(Open(inode_no, ::merix::MODE_RW, other.get()), 0);
    // Merix/g1 lies on MDS 2 while the opens went to MDS 1, so the lost id is unknown to a server
    // that never saw the client's file.
    EXPECT_EQ(CreateFile("Merix/g1"), error::kMdsGetAClientIdNotExitInTheClientMap);
    rpc::Controller cntl;
    ::merix::ClientHeartbeatRequest heartbeat;
    heartbeat.set_client_id(static_cast<uint32_t>(client_->client_id()));
    ::merix::ClientHeartbeatResponse answer;
    client_->master().DealClientHeartbeatRequest(&cntl, &heartbeat, &answer, nullptr);
    // The call itself succeeds. The refusal is in the answer's own result field, which has to be
    // checked separately.
    ASSERT_FALSE(cntl.Failed());
    EXPECT_EQ(answer.r(), error::kFsMasterClientIsNotExist);
}

// Stands outside the fixture because it needs a cluster with a three-second lease and two clients
// whose heartbeats it controls.
TEST(FakeMerixLease, HeartbeatsKeepALeaseThatOtherwiseRunsOut) {
    std::string error;
    auto cluster = TestCluster::Start(MerixCluster(/*lease_s=*/3), &error);
    ASSERT_NE(cluster, nullptr) << error;
    // This client only sends heartbeats to the master, so it needs an id but no map. The other
    // sends routed queries and has to fetch one.
    MerixClientStub kept(*cluster);
    kept.ApplyId();
    MerixClientStub lapsed(*cluster);
    lapsed.ApplyId();
    ASSERT_EQ(lapsed.FetchMap(), 0);
    // Sends one heartbeat and returns the master's code. The known file system is listed twice and
    // an unknown id once, and the answer must hold a single version entry.
    auto beat = [](MerixClientStub& client) {
        rpc::Controller cntl;
        ::merix::ClientHeartbeatRequest request;
        request.set_client_id(static_cast<uint32_t>(client.client_id()));
        request.add_fsid_list(kMerixFsId);
        request.add_fsid_list(kMerixFsId);
        request.add_fsid_list(77);
        ::merix::ClientHeartbeatResponse response;
        client.master().DealClientHeartbeatRequest(&cntl, &request, &response, nullptr);
        EXPECT_FALSE(cntl.Failed());
        // The version list is checked only when the heartbeat was accepted, since the helper is
        // also used for the client whose lease has run out.
        if (response.r() == 0) {
            EXPECT_EQ(response.fsversion_list_size(), 1) << "repeats and unknown ids left out";
            EXPECT_EQ(response.fsversion_list(0).version(), 1u);
        }
        return response.r();
    };
    // Beats `kept` every 100 ms while `lapsed` stays silent, until an MDS no longer knows
    // `lapsed` (a query renews nothing); at most 30 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stays 0 if the deadline passes first, and the comparison after the loop then fails instead
    // of passing on a timeout.
    int lapsed_result = 0;
    while (lapsed_result == 0 && std::chrono::steady_clock::now() < deadline) {
        // Fatal on the first refusal: the kept client must still be known on each pass, at
        // intervals far below the three-second lease.
        ASSERT_EQ(beat(kept), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::merix::QueryPathRequest query;
        query.set_path("Merix");
        ::merix::QueryPathResponse answer;
        lapsed_result = lapsed.Routed(&Stub::DealQueryPathRequest, query, &answer, "Merix");
    }
    EXPECT_EQ(lapsed_result, error::kMdsGetAClientIdNotExitInTheClientMap);
    // The master has dropped the client too, and a late heartbeat does not bring the id back.
    EXPECT_EQ(beat(lapsed), error::kFsMasterClientIsNotExist);
    EXPECT_EQ(beat(kept), 0);
}

// Each master call gets its own controller, and refusals are read from the result field of the
// reply.
TEST_F(FakeMerixTest, MasterAnswersAndRefusals) {
    rpc::Controller cntl;
    ::merix::GetFSInfoRequest request;
    request.set_fs_name("Merix");
    ::merix::GetFSInfoResponse info;
    client_->master().DealGetFSInfoRequest(&cntl, &request, &info, nullptr);
    ASSERT_FALSE(cntl.Failed());
    EXPECT_EQ(info.r(), 0);
    EXPECT_EQ(info.fs_id(), kMerixFsId);
    EXPECT_EQ(info.data_pool_id(), 1u);
    EXPECT_EQ(info.meta_pool_id(), 1u);
    for (const auto& [name, code] :
         std::vector<std::pair<std::string, int>>{{"", error::kFsMasterParameterIsError},
                                                  {"Nope", error::kFsMasterFilesysteIsNotExist}}) {
        rpc::Controller again;
        request.set_fs_name(name);
        ::merix::GetFSInfoResponse refused;
        client_->master().DealGetFSInfoRequest(&again, &request, &refused, nullptr);
        EXPECT_EQ(refused.r(), code) << name;
        // A refused lookup leaves the id at 0, so a caller that ignored the code would not get a
        // real file system id.
        EXPECT_EQ(refused.fs_id(), 0u);
    }
    rpc::Controller map_cntl;
    ::merix::GetFsMapRequest map_request;
    map_request.set_fs_id(3);
    ::merix::GetFsMapResponse map;
    client_->master().DealGetFSMapRequest(&map_cntl, &map_request, &map, nullptr);
    EXPECT_EQ(map.r(), error::kFsMasterFilesysteIsNotExist);
    // A refusal carries no map at all, rather than an empty one.
    EXPECT_FALSE(map.has_fsmap_info());
    rpc::Controller apply_cntl;
    ::merix::ApplyClientIDRequest apply;
    ::merix::ApplyClientIDResponse granted;
    // The request is sent without any field set, and the master grants no id for it.
    client_->master().DealApplyClientIDRequest(&apply_cntl, &apply, &granted, nullptr);
    EXPECT_EQ(granted.r(), error::kFsMasterParameterIsError);
    // Counts from the map fetched in SetUp, matching the three name shards and two inode shards
    // the other tests rely on.
    EXPECT_EQ(client_->map().GetNameShardSize(), 3u);
    EXPECT_EQ(client_->map().GetInodeShardSize(), 2u);
}

// Changes the map on the servers while the client keeps its old copy, so that each change is first
// refused and then accepted after a new fetch.
TEST_F(FakeMerixTest, MapKnobsMakeStampsStale) {
    ASSERT_EQ(CreateFile("Merix/h"), 0);
    const uint64_t inode_no = InodeOf("Merix/h");  // inode shard 1, on MDS 1
    MerixNamespace& state = cluster_->merix();

    // A name shard is addressed by the key it starts with. Merix/g moves from MDS 2 to MDS 1, and
    // the client does not hear of it until it fetches the map.
    ASSERT_EQ(state.MoveNameShard(kMerixFsId, "Merix/g", 1), 0);
    EXPECT_EQ(CreateFile("Merix/h2"), error::kMdsShardIsNotExistInMds) << "MDS 2 gave it away";
    ASSERT_EQ(client_->FetchMap(), 0);
    EXPECT_EQ(CreateFile("Merix/h2"), 0);
    // One, because Merix/h and the first try at Merix/h2 both went to MDS 2.
    EXPECT_EQ(Received(1, "DealCreateFileRequest"), 1u);

    // The shard stays on its server and only its version rises, so the request reaches the right
    // place with an old stamp and gets the version error instead of the missing-shard one.
    ASSERT_EQ(state.BumpNameShardVersion(kMerixFsId, "Merix/g"), 0);
    EXPECT_EQ(CreateFile("Merix/h3"), error::kMdsReceiveShardVersionIsDifferentMdsShardVerRetry);
    ASSERT_EQ(state.BumpInodeShardVersion(kMerixFsId, 1), 0);
    EXPECT_EQ(Open(inode_no, ::merix::MODE_RO),
              error::kMdsClientInodeShardVersionIsDifferentMdsShardVerRetry);
    // No fetch came between the two bumps and this move. The single fetch below picks up all three
    // changes.
    ASSERT_EQ(state.MoveInodeShard(kMerixFsId, 1, 2), 0);
    ASSERT_EQ(client_->FetchMap(), 0);
    EXPECT_EQ(Open(inode_no, ::merix::MODE_RO), 0);
    // The earlier open was refused by MDS 1, so the one that succeeded is the first to arrive
    // here.
    EXPECT_EQ(Received(2, "DealOpenInodeRequest"), 1u);

    const uint64_t before = state.MapVersion(kMerixFsId);
    ASSERT_EQ(state.BumpMapVersion(kMerixFsId), 0);
    ASSERT_EQ(state.SetMapInvalid(kMerixFsId, true), 0);
    // Raising the version adds one and marking the map invalid adds another, hence two.
    EXPECT_EQ(state.MapVersion(kMerixFsId), before + 2);
    // An invalid map is still delivered and applied; the client learns of its state from the flag.
    ASSERT_EQ(client_->FetchMap(), 0);
    EXPECT_TRUE(client_->map().GetInvalid());
    EXPECT_EQ(client_->map().GetMapVersion(), before + 2);
    // Merix/x lies inside the third shard but is not the key that shard starts with, so no shard
    // is found. The two lines after it name a server and a file system that do not exist.
    EXPECT_EQ(state.MoveNameShard(kMerixFsId, "Merix/x", 1), error::kFsMasterKeyIsNotExist);
    EXPECT_EQ(state.MoveNameShard(kMerixFsId, "Merix/g", 9), error::kFsMasterMdsIsNotExist);
    EXPECT_EQ(state.BumpMapVersion(5), error::kFsMasterFilesysteIsNotExist);
}

// Each knob is armed for one call of the named method. Both the faulty call and the state after it
// are checked, since later steps use the directories made earlier.
TEST_F(FakeMerixTest, FaultKnobsFailDropCorruptAndStop) {
    FakeMds& mds1 = *cluster_->mds(1);
    // The path used next belongs to MDS 1. A path on another server would not meet the fault and
    // would leave it armed.
    mds1.faults().knobs().FailNext(1, error::kMdsFsIsBusyPleaseTryLater, {"DealCreateDirRequest"});
    EXPECT_EQ(CreateDir("Merix/a"), error::kMdsFsIsBusyPleaseTryLater);
    EXPECT_EQ(CreateDir("Merix/a"), 0) << "the failed call was not applied";

    // A reply dropped after its request was applied: the call fails, the directory exists.
    mds1.faults().knobs().DropAfterServingNext(1, {"DealCreateDirRequest"});
    {
        ::merix::CreateDirRequest request;
        request.set_path("Merix/b");
        uint32_t mds_id = 0;
        ASSERT_TRUE(client_->NameHeader("Merix/b", request.mutable_info(), &mds_id));
        rpc::Controller cntl;
        // No reply will come, so the call ends by timeout. A short one keeps the test quick, and
        // setting it is why the stub is called directly instead of through CreateDir.
        cntl.set_timeout_ms(300);
        ::merix::CreateDirResponse response;
        client_->mds(1).DealCreateDirRequest(&cntl, &request, &response, nullptr);
        EXPECT_TRUE(cntl.Failed());
    }
    // The failed call alone could not tell whether the directory was made. Trying again shows that
    // it was.
    EXPECT_EQ(CreateDir("Merix/b"), error::kMdsDiretoryIsAlreadyExist);

    mds1.faults().knobs().CorruptNext(1, Corruption::kStrayMetadata, {"DealListRequest"});
    ::merix::ListRequest list;
    list.set_dir_path("Merix");
    list.set_max_count(10);
    ::merix::ListResponse listed;
    // The reply still reports success, so a client can notice the fault only by looking at the
    // entries.
    ASSERT_EQ(client_->Routed(&Stub::DealListRequest, list, &listed, "Merix"), 0);
    ASSERT_GE(listed.entrys_size(), 1);
    // A real child of Merix is at least "Merix/" plus a name. A path no longer than "Merix" itself
    // cannot be one, which marks the last entry as stray.
    EXPECT_LE(listed.entrys(listed.entrys_size() - 1).path().size(), std::string("Merix").size());

    cluster_->fs_master(0).faults().knobs().CorruptNext(1, Corruption::kBrokenMap,
                                                        {"DealGetFSMapRequest"});
    // The map is requested by hand to get at the raw reply, which can then be passed to the
    // client's map directly.
    rpc::Controller cntl;
    ::merix::GetFsMapRequest request;
    request.set_fs_id(kMerixFsId);
    ::merix::GetFsMapResponse broken;
    client_->master().DealGetFSMapRequest(&cntl, &request, &broken, nullptr);
    ASSERT_EQ(broken.r(), 0);
    // The result code is 0 but the content is refused. The client keeps its former map, which
    // still stamps the requests further down.
    EXPECT_EQ(client_->map().ApplyFsMapReply(broken, kMerixFsId), FsMapApplyResult::kRefused);

    ASSERT_EQ(cluster_->StopMds(1), 0);
    {
        ::merix::CreateDirRequest stopped;
        stopped.set_path("Merix/c");
        uint32_t mds_id = 0;
        // Stamping works from the client's own map and needs no server, so it succeeds while MDS 1
        // is down.
        ASSERT_TRUE(client_->NameHeader("Merix/c", stopped.mutable_info(), &mds_id));
        rpc::Controller failed;
        ::merix::CreateDirResponse response;
        client_->mds(1).DealCreateDirRequest(&failed, &stopped, &response, nullptr);
        // A stopped server is a failure of the call, not a result code, so the controller is what
        // has to be checked.
        EXPECT_TRUE(failed.Failed());
    }
    ASSERT_EQ(cluster_->RestartMds(1), 0);
    EXPECT_EQ(CreateDir("Merix/c"), 0);
    // Made before the stop and still present: the namespace belongs to the cluster and not to the
    // server that was stopped.
    EXPECT_EQ(CreateDir("Merix/a"), error::kMdsDiretoryIsAlreadyExist) << "state survives";
    ASSERT_EQ(cluster_->StopFsMaster(0), 0);
    ASSERT_EQ(cluster_->RestartFsMaster(0), 0);
    MerixClientStub fresh(*cluster_);  // the old channel's first call would see the old close
    fresh.ApplyId();
    EXPECT_EQ(fresh.FetchMap(), 0);
}

}  // namespace
}  // namespace zumet::vorn::testcluster

namespace zumet::vorn::testcluster {
namespace {

// A seed namespace: directories and files are there from the start, each seeded chunk's bytes
// lie on every replica (sealed where asked), and the held file stays locked to writers while its
// foreign client outlives any lease.
TEST(FakeMerixSeed, TheClusterStartsWithTheSeedWrittenAndHeld) {
    // A one-second lease lets the test outwait it with a short sleep.
    ClusterDescription description = MerixCluster(/*lease_s=*/1);
    // Each entry gives the path, whether it is a directory, its chunks as length and sealed flag,
    // and whether a foreign client holds it open for writing.
    description.merix.seed = {{"Merix/usr", true, {}, false},
                              {"Merix/usr/f", false, {{4096, true}, {1000, false}}, false},
                              {"Merix/usr/ls", false, {}, false},
                              {"Merix/usr/locked", false, {}, true}};
    std::string error;
    auto cluster = TestCluster::Start(description, &error);
    ASSERT_NE(cluster, nullptr) << error;
    MerixNamespace& merix = cluster->merix();
    // The listing is sorted by path, so locked comes before ls although the seed names them the
    // other way round.
    EXPECT_EQ(merix.Paths(kMerixFsId),
              (std::vector<std::string>{"Merix/", "Merix/usr/", "Merix/usr/f", "Merix/usr/locked",
                                        "Merix/usr/ls"}));
    ::merix::MetaInodeInfo inode;
    ASSERT_TRUE(merix.GetInode(kMerixFsId, merix.InodeOf(kMerixFsId, "Merix/usr/f"), &inode));
    ASSERT_EQ(inode.data_map_size(), 2);
    // Position of the current chunk in the file: 0 for the first and 4096 for the second. The
    // expected bytes depend on it, so swapped chunks would not match.
    uint64_t offset = 0;
    for (const ::merix::MetaChunkInfo& chunk : inode.data_map()) {
        const std::vector<ShardTarget> replicas = ShardsOf(*cluster, chunk.chunk_id());
        ASSERT_EQ(replicas.size(), 3u);
        for (const ShardTarget& replica : replicas) {
            ShardSnapshot shard;
            bool found = false;
            for (const char* server : {"cs0", "cs1", "cs2"}) {
                // A replica is known by its virtual disk, not by its server, so all three servers
                // are asked. Once one has it, the left side of the || stops further lookups and
                // the snapshot is not overwritten.
                found = found || cluster->chunk_server(server)->store().Snapshot(
                                     chunk.chunk_id(), replica.vdisk_id, &shard);
            }
            ASSERT_TRUE(found) << chunk.chunk_id() << " on " << replica.vdisk_id;
            EXPECT_EQ(shard.data, SeedContent(offset, chunk.chunk_len()));
            EXPECT_EQ(shard.sealed, chunk.is_seal());
        }
        offset += chunk.chunk_len();
    }
    // 4096 + 1000, so both chunks were visited with their seeded lengths.
    EXPECT_EQ(offset, 5096u);

    // The foreign client keeps its hold past the lease that drops any other client.
    const uint64_t foreign = merix.ForeignClientId();
    ASSERT_NE(foreign, 0u);
    // Half a second longer than the lease. The writer below applies only after the wait, so its
    // own lease is still fresh when its heartbeat arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::merix::ApplyClientIDResponse granted;
    // Calls the namespace directly instead of going through the master, which needs no client
    // stub.
    ASSERT_EQ(merix.ApplyClientId("writer", &granted), 0);
    ::merix::ClientHeartbeatRequest heartbeat;  // runs the lease check
    heartbeat.set_client_id(granted.client_id());
    ::merix::ClientHeartbeatResponse answer;
    ASSERT_EQ(merix.Heartbeat(heartbeat, &answer), 0);
    EXPECT_EQ(merix.RefsOf(kMerixFsId, merix.InodeOf(kMerixFsId, "Merix/usr/locked"), foreign).rw,
              1u);
}

// Such a seed must stop the cluster from starting at all, with a message that tells the reason.
TEST(FakeMerixSeed, ASeedTheChunkSideCannotHoldIsRefused) {
    struct Case {
        SeedEntrySpec entry;
        uint32_t data_pool;
        std::string reason;
    };
    // The first chunk length is fine and only the pool is unsuitable. The other two step just
    // outside the length range: 0 is too short, and (1 << 20) + 1 = 1048577 is one byte over the
    // largest length.
    const std::vector<Case> cases = {
        {{"Merix/f", false, {{100, false}}, false}, 2, "replicated data pool"},
        {{"Merix/f", false, {{0, false}}, false}, 1, "chunk length outside"},
        {{"Merix/f", false, {{(1u << 20) + 1, true}}, false}, 1, "chunk length outside"},
    };
    for (const Case& c : cases) {
        ClusterDescription description = MerixCluster();
        description.merix.file_systems[0].data_pool_id = c.data_pool;
        description.merix.seed = {c.entry};
        std::string error;
        EXPECT_EQ(TestCluster::Start(description, &error), nullptr);
        // Looks for a part of the message only, so its wording around the reason may change.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace zumet::vorn::testcluster
