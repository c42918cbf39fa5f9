// The public facade MerixClient against the loopback cluster: file ids one above the client's
// descriptors, the folded and negated codes, the unsupported operations, the directory listing's
// order, 64-bit offsets refused instead of cut, the write-only right kept, a file held by another
// client, and Init's bounded wait when no file-system master answers.
#include "merix/client/libmerixclient/libmerixclient.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_code.h"
#include "merix/client/client_configs.h"
#include "merix/client/merix_cluster_test.h"

namespace zumet::vorn::merix::client::testing {
namespace {

using store::fc::FileAuth;
using store::fc::MerixClient;
using store::fc::StandardizeErrCode;

// 2^32, the first value that 32 bits cannot hold. Cut to 32 bits, k4GiB + 5 would become 5, a
// valid position in the 16-byte file used below, so a cut would show as a success and not as an
// error.
constexpr uint64_t k4GiB = uint64_t{1} << 32;

// The sign of the input is dropped and the result is never positive: 5 and -5 both give -5. Codes
// can share a result, as 12625 and 12627 both give -11002. INT_MIN has no positive counterpart in
// int, so it has to come back unchanged.
TEST(StandardizeErrCodeTest, FoldsByMagnitudeAndNegates) {
    struct Case {
        int given;
        int expected;
    };
    for (const Case& c :
         {Case{0, 0}, Case{5, -5}, Case{-5, -5}, Case{12625, -11002}, Case{-12625, -11002},
          Case{12627, -11002}, Case{-12627, -11002}, Case{12628, -12505}, Case{-12628, -12505},
          Case{12534, -12534}, Case{INT_MIN, INT_MIN}, Case{INT_MAX, -INT_MAX}}) {
        EXPECT_EQ(StandardizeErrCode(c.given), c.expected) << c.given;
    }
}

// Two kinds of refusal: GetLeaseTime and CreateFS give the code they also give with a live client,
// while the calls that need a client report kMerixClientClientIsBusy. A caller that forgot Init
// therefore sees a busy client.
TEST(MerixClientWithoutInitTest, EveryOperationFailsWithoutReachingAClient) {
    MerixClient facade;
    EXPECT_EQ(facade.GetLeaseTime(), -error::kMerixClientNotSupportedByTheClient);
    EXPECT_EQ(facade.CreateFS(2, "Merix"), -error::kMerixClientNotSupportedByTheClient);
    EXPECT_EQ(facade.MountFS(2, "Merix"), -error::kMerixClientClientIsBusy);
    EXPECT_EQ(facade.IsExist(2, "/"), -error::kMerixClientClientIsBusy);
    char byte = 0;
    EXPECT_EQ(facade.Read(1, 1, &byte), -error::kMerixClientClientIsBusy);
    EXPECT_EQ(facade.Tell(1), -error::kMerixClientClientIsBusy);
    facade.UnInit();  // harmless without a client
}

// Gives each test a fresh cluster and a facade with Merix mounted. The settings it changes are
// shared by the whole process, so they are saved first and put back afterwards; otherwise they
// would leak into the next test.
class MerixClientTest : public ::testing::Test {
  protected:
    // Both copies are taken before the first ASSERT, because TearDown runs even when SetUp fails
    // and dereferences saved_configs_. The addresses must be in the options before Init, and they
    // are known only once the cluster has started on its free ports.
    void SetUp() override {
        saved_configs_ = std::make_unique<common::Configs>(configs());
        saved_options_ = options();
        configs().mrx_client_apply_id_retry_msec = 20;
        configs().mrx_client_heartbeat_retry_interval_msec = 20;
        configs().mrx_client_op_retry_period_ms = 20;
        configs().mrx_client_op_max_retry = 4;
        configs().mrx_client_brpc_timeout_ms = 1000;
        options().use_brpc = true;
        options().merixclient_use_rdma = false;
        cluster_ = StartMerixCluster();
        ASSERT_NE(cluster_, nullptr);
        options().fm_addr_list = cluster_->fs_master_addresses();
        options().cm_addr_list = cluster_->master_addresses();
        ASSERT_EQ(facade_.Init(), 0);
        fs_ = facade_.MountFS(kReplicatedPool, "Merix");
        ASSERT_EQ(fs_, static_cast<int>(kMerixFsId));
    }
    // UnInit comes first, while the cluster still runs and the settings the client started with
    // still hold. The old values are then written into the existing objects, so references to them
    // stay valid.
    void TearDown() override {
        facade_.UnInit();
        configs().CloneConfigsVal(*saved_configs_);
        options() = saved_options_;
    }
    static common::Configs& configs() { return *ClientConfigs::GetInstance()->configs; }
    static store::cc::ChunkClientOptions& options() {
        return *ClientConfigs::GetInstance()->options;
    }
    // Returns the bytes Pread delivered, which may be fewer than asked for: 100 bytes from offset
    // 10 of a 16-byte file give 6. A negative result fails the test without ending it and yields
    // an empty string.
    std::string ReadAt(int file_id, uint64_t offset, uint64_t length) {
        std::string bytes(length, '\0');
        const int64_t n = facade_.Pread(file_id, offset, length, bytes.data());
        EXPECT_GE(n, 0);
        // A negative count cast to size_t would be a huge length, and resize would throw.
        bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return bytes;
    }

    std::unique_ptr<common::Configs> saved_configs_;
    store::cc::ChunkClientOptions saved_options_;
    // Declared ahead of facade_, as members are destroyed in reverse order: the facade goes while
    // the cluster is still there.
    std::unique_ptr<testcluster::TestCluster> cluster_;
    MerixClient facade_;
    int fs_ = -1;
};

// The client itself reports a name that already exists with an error; the facade answers 0, so a
// create does not tell whether it made anything. An absent file, an absent directory and a missing
// parent share kInfoIsNotExist.
TEST_F(MerixClientTest, NamespaceOperationsFoldWhatTheCallerNeedNotSee) {
    EXPECT_EQ(facade_.Init(), 0);                  // holds a client already: no second one
    EXPECT_EQ(facade_.MountFS(99, "Merix"), fs_);  // the pool id has no effect
    EXPECT_EQ(facade_.CreateDirectory(fs_, "/d"), 0);
    EXPECT_EQ(facade_.CreateDirectory(fs_, "/d"), 0);  // exists: still 0
    EXPECT_EQ(facade_.CreateFile(fs_, "/d/f"), 0);
    EXPECT_EQ(facade_.CreateFile(fs_, "/d/f"), 0);
    EXPECT_EQ(facade_.IsExist(fs_, "/d/f"), 0);
    // Present is 0 and absent is negative, so the result must not be used as a truth value.
    EXPECT_EQ(facade_.IsExist(fs_, "/d/absent"), -error::kInfoIsNotExist);
    EXPECT_EQ(facade_.DeleteFile(fs_, "/d/absent"), -error::kInfoIsNotExist);
    EXPECT_EQ(facade_.CreateFile(fs_, "/missing/f"), -error::kInfoIsNotExist);
    EXPECT_EQ(facade_.RenameFile(fs_, "/d/f", "/d/g"), 0);
    EXPECT_EQ(facade_.IsExist(fs_, "/d/g"), 0);
    EXPECT_EQ(facade_.RenameDirectory(fs_, "/d", "/e"), 0);
    EXPECT_EQ(facade_.DeleteFile(fs_, "/e/g"), 0);
    EXPECT_EQ(facade_.DeleteDirectory(fs_, "/e"), 0);
    EXPECT_EQ(facade_.IsExist(fs_, "/e"), -error::kInfoIsNotExist);

    EXPECT_EQ(facade_.CreateFS(2, "Other"), -error::kMerixClientNotSupportedByTheClient);
    EXPECT_EQ(facade_.DeleteFS(2, "Merix"), -error::kMerixClientNotSupportedByTheClient);
    EXPECT_EQ(facade_.GetLeaseTime(), -error::kMerixClientNotSupportedByTheClient);
    EXPECT_EQ(facade_.UnMountFS(77), -error::kMerixClientFilesystemIsNotMounted);
    EXPECT_EQ(facade_.MountFS(2, "NoSuchFs"), -error::kFsMasterFilesysteIsNotExist);
}

// b is created after a and sorts after it, yet comes first because it is a directory; the slash
// marks it. Earlier content stays in front, so a caller that reuses a list without clearing it
// collects old names too.
TEST_F(MerixClientTest, ListingPutsDirectoriesFirstBehindWhatTheListHeld) {
    ASSERT_EQ(facade_.CreateDirectory(fs_, "/l"), 0);
    ASSERT_EQ(facade_.CreateFile(fs_, "/l/a"), 0);
    ASSERT_EQ(facade_.CreateDirectory(fs_, "/l/b"), 0);
    ASSERT_EQ(facade_.CreateFile(fs_, "/l/c"), 0);
    std::vector<std::string> names = {"x"};
    ASSERT_EQ(facade_.ListDirectory(fs_, "/l", &names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"x", "b/", "a", "c"}));
    EXPECT_EQ(facade_.ListDirectory(fs_, "/l", nullptr), 0);
    EXPECT_EQ(facade_.ListDirectory(fs_, "/absent", &names), -error::kInfoIsNotExist);
    EXPECT_EQ(names.size(), 4u);  // a failed listing leaves the list as it was
}

TEST_F(MerixClientTest, FileIdsAreDescriptorsPlusOneAndDataComesBack) {
    const int id = facade_.OpenFile(fs_, "/data", store::fc::kReadWrite);
    // Descriptor 0 becomes id 1, which leaves 0 as an id that names no file; CloseFile(0) and
    // Tell(0) below are refused.
    ASSERT_EQ(id, 1);
    const std::string bytes = "0123456789abcdef";
    EXPECT_EQ(facade_.Append(id, bytes.data(), bytes.size()), 16);
    EXPECT_EQ(ReadAt(id, 10, 100), "abcdef");
    // Append and Pread leave the file position at 0. Seek returns 0 and not the new position, and
    // Read goes on from there: 4 + 4 = 8.
    EXPECT_EQ(facade_.Tell(id), 0);
    EXPECT_EQ(facade_.Seek(id, 4), 0);
    EXPECT_EQ(facade_.Tell(id), 4);
    std::string four(4, '\0');
    EXPECT_EQ(facade_.Read(id, 4, four.data()), 4);
    EXPECT_EQ(four, "4567");
    EXPECT_EQ(facade_.Tell(id), 8);

    // Beyond 32 bits nothing is cut: the call is refused and nothing moves.
    EXPECT_EQ(facade_.Pread(id, k4GiB + 5, 4, four.data()), -error::kChunkClientWrongParameters);
    EXPECT_EQ(facade_.Pread(id, 0, k4GiB + 4, four.data()), -error::kChunkClientWrongParameters);
    EXPECT_EQ(facade_.Read(id, k4GiB + 4, four.data()), -error::kChunkClientWrongParameters);
    // Cut to 32 bits this length would be 1 and one byte would be appended; the file length of 16
    // checked below shows that nothing was.
    EXPECT_EQ(facade_.Append(id, bytes.data(), k4GiB + 1), -error::kChunkClientWrongParameters);
    EXPECT_EQ(facade_.Seek(id, k4GiB + 5), -error::kChunkClientWrongParameters);
    EXPECT_EQ(facade_.Tell(id), 8);

    store::fc::FileStat stat{.file_len = 99, .last_modify = 99};
    EXPECT_EQ(facade_.GetFileStat(fs_, "/data", &stat), 0);
    EXPECT_EQ(stat.file_len, 16u);
    EXPECT_EQ(stat.last_modify, 0u);  // not passed on
    EXPECT_EQ(facade_.GetFileStat(fs_, "/data", nullptr), 0);
    EXPECT_EQ(facade_.GetFileStat(fs_, "/absent", &stat), -error::kInfoIsNotExist);
    // The client's own Stat differs here: it leaves its output untouched on failure.
    EXPECT_EQ(stat.file_len, 0u);  // written also on failure

    EXPECT_EQ(facade_.ReleaseFileLock(id), -error::kMerixClientNotSupportedByTheClient);
    EXPECT_EQ(facade_.CloseFile(0), -error::kMerixClientFileIsNotOpened);
    EXPECT_EQ(facade_.Tell(0), -error::kMerixClientFileIsNotOpened);
    EXPECT_EQ(facade_.CloseFile(id), 0);
    EXPECT_EQ(facade_.Tell(id), -error::kMerixClientFileIsNotOpened);  // 64-bit, negative
    EXPECT_EQ(facade_.UnMountFS(fs_), 0);
}

TEST_F(MerixClientTest, AWriteOnlyFileRefusesReadsUntilItIsClosed) {
    const int id = facade_.OpenFile(fs_, "/w", store::fc::kWriteOnly);
    ASSERT_GT(id, 0);
    EXPECT_EQ(facade_.Append(id, "abc", 3), 3);
    char bytes[3] = {};
    EXPECT_EQ(facade_.Pread(id, 0, 3, bytes), -error::kMerixClientNoReadAuth);
    EXPECT_EQ(facade_.Read(id, 3, bytes), -error::kMerixClientNoReadAuth);
    ASSERT_EQ(facade_.CloseFile(id), 0);
    // The same id, opened again for reading, reads.
    const int again = facade_.OpenFile(fs_, "/w", store::fc::kReadOnly);
    // The descriptor is handed out again, so the write-only right of the first opening must not
    // stick to the id.
    ASSERT_EQ(again, id);
    EXPECT_EQ(ReadAt(again, 0, 3), "abc");
    EXPECT_EQ(facade_.CloseFile(again), 0);
}

TEST_F(MerixClientTest, AFileAnotherClientWritesIsNotClosed) {
    const int id = facade_.OpenFile(fs_, "/held", store::fc::kReadWrite);
    ASSERT_GT(id, 0);
    MerixClient other;
    ASSERT_EQ(other.Init(), 0);
    const int other_fs = other.MountFS(kReplicatedPool, "Merix");
    ASSERT_GE(other_fs, 0);
    EXPECT_EQ(other.OpenFile(other_fs, "/held", store::fc::kReadWrite),
              -error::kMerixClientFileIsNotClosed);
    other.UnInit();
    EXPECT_EQ(facade_.CloseFile(id), 0);
}

// Stands outside the fixture, whose SetUp needs an Init that succeeds. The default options start a
// single file-system master, so stopping number 0 leaves none to answer. Both ASSERTs come before
// the options change, and the EXPECTs after it let the final restore be reached.
TEST(MerixClientInitTest, WithoutAReachableMasterInitGivesUpAfterItsBound) {
    std::unique_ptr<testcluster::TestCluster> cluster = StartMerixCluster();
    ASSERT_NE(cluster, nullptr);
    ASSERT_EQ(cluster->StopFsMaster(0), 0);
    store::cc::ChunkClientOptions& options = *ClientConfigs::GetInstance()->options;
    const store::cc::ChunkClientOptions saved = options;
    options.fm_addr_list = cluster->fs_master_addresses();
    options.cm_addr_list = cluster->master_addresses();
    options.use_brpc = true;
    options.merixclient_use_rdma = false;
    MerixClient facade;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(facade.Init(std::chrono::milliseconds(300)), -error::kChunkClientConnectFail);
    // Bounded: generous for a loaded machine, far below a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // A failed Init leaves the facade as it was before: it answers like one that was never
    // initialised.
    EXPECT_EQ(facade.MountFS(2, "Merix"), -error::kMerixClientClientIsBusy);
    options = saved;
}

}  // namespace
}  // namespace zumet::vorn::merix::client::testing
