// Open files through the synchronous API against the loopback cluster: the open (create, modes,
// refusals, a lost reply), appends across 4 MiB chunks (pieces, seals, new chunks, failure
// streaks, waiting for chunks, the inode at its metadata server before a chunk's first use),
// reads (edges, across chunks, random sequences, a 4+2 pool with a chunk server down), the close,
// and lease loss. The chunk store is the cluster's, reached over RPC by the real chunk client; the
// test thread is a caller thread and looks at the client's state only through client-thread jobs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_code.h"
#include "merix/client/client.h"
#include "merix/client/client_configs.h"
#include "merix/client/client_test_helpers.h"
#include "merix/client/fake_chunk_client.h"
#include "merix/client/filesystem/file.h"
#include "merix/client/filesystem/file_system.h"
#include "merix/client/merix_cluster_test.h"
#include "store/store_type.pb.h"

namespace zumet::vorn::merix::client::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMiB = 1u << 20;
// Four 1 MiB pieces fill a chunk, so appends of a few MiB are enough to reach seals and new
// chunks.
constexpr uint32_t kChunkSize = 4 * kMiB;
const char* const kServers[] = {"cs0", "cs1", "cs2"};

// Matches only the writes among the chunk requests. One piece reaches all three replicas, so a
// successful piece raises the sum over the servers by 3.
const testcluster::CallFilter kAppends{"DealChunkIORequest", ::store::WRITE};
const testcluster::CallFilter kOpens{"DealOpenInodeRequest"};
const testcluster::CallFilter kCloses{"DealCloseFileRequest"};
const testcluster::CallFilter kUpdates{"DealUpdateInodeRequest"};
const testcluster::CallFilter kAllocs{"DealChunkAllocRequest"};

// `size` bytes that differ with `seed` and position.
std::string Pattern(size_t size, uint32_t seed) {
    // The bytes depend only on the seed and the position: a shorter pattern is a prefix of a
    // longer one with the same seed. Appends that a test must tell apart therefore need different
    // seeds.
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

// Runs one or more clients over a single cluster. StartCluster has to succeed before NewClient,
// which takes the masters' addresses from it. Each NewClient call adds a client to clients_ and
// returns a plain pointer; the vector keeps the ownership, so callers must not delete it.
class FileTest : public ClusterClientTest {
  protected:
    void SetUp() override {
        ClusterClientTest::SetUp();
        // Keeps short the wait for a reply that a test has the server drop.
        configs().mrx_client_brpc_timeout_ms = 500;
    }

    bool StartCluster(MerixClusterOptions cluster_options = {.chunk_size = kChunkSize}) {
        cluster_ = StartMerixCluster(cluster_options);
        return cluster_ != nullptr;
    }
    // A started client holding an id with "Merix" mounted, over the cluster's chunk store or the
    // wrapper `make_wrapper` makes; null (and a failure) otherwise.
    Client* NewClient(Client::WrapperFactory make_wrapper = {}) {
        // The addresses must be in the options before the client is created and started, or it has
        // no masters to get its id from.
        options().fm_addr_list = cluster_->fs_master_addresses();
        options().cm_addr_list = cluster_->master_addresses();
        clients_.push_back(Client::CreateInstance("file-test", std::move(make_wrapper)));
        Client& client = *clients_.back();
        client.Start();
        // Start returns before an id is held, and mounting needs the id, so the state is polled
        // first. Without this wait the mount would race with the client's registration.
        if (!WaitFor([&] { return client.state() == Client::kIdHeld; })) {
            ADD_FAILURE() << "no client id";
            return nullptr;
        }
        uint32_t fs_id = 0;
        if (const int r = client.MountFS("Merix", &fs_id); r != 0) {
            ADD_FAILURE() << "mount: " << r;
            return nullptr;
        }
        return &client;
    }
    static uint64_t ClientId(Client& client) {
        return OnClientThread(client, [&] { return client.lease_info().client_id; });
    }
    static std::vector<FileChunkInfo> Chunks(Client& client, uint32_t file_id) {
        // The list is copied on the client thread, so the test can look at it while the file goes
        // on changing. A file that is not open gives an empty list, the same as an open file
        // without chunks.
        return OnClientThread(client, [&] {
            std::shared_ptr<File> file = client.GetOpenedFile(file_id);
            return file == nullptr ? std::vector<FileChunkInfo>{} : file->inode().chunks;
        });
    }
    static FileState StateOf(Client& client, uint32_t file_id) {
        return OnClientThread(client, [&] {
            std::shared_ptr<File> file = client.GetOpenedFile(file_id);
            // A file id the client does not know reads as kClosed, so a null file is never asked
            // for its state.
            return file == nullptr ? FileState::kClosed : file->state();
        });
    }
    // Opens, asserting success.
    static uint32_t Open(Client& client, const std::string& path, FileOpenMode mode) {
        // A failed open is recorded as a test failure but does not stop the test; the caller then
        // gets UINT32_MAX unless the open wrote an id.
        uint32_t file_id = UINT32_MAX;
        EXPECT_EQ(client.OpenFile(kMerixFsId, path, mode, &file_id), 0) << path;
        return file_id;
    }
    // Appends all of `data`; the client's result.
    static int Append(Client& client, uint32_t file_id, const std::string& data,
                      uint32_t* written = nullptr) {
        // The count is passed on apart from the result because a failed append can still have
        // written bytes: 3 MiB of 5 MiB, for example, when the next chunk cannot be recorded.
        uint32_t bytes = 0;
        const int r = client.Append(file_id, data.data(), data.size(), &bytes);
        if (written != nullptr) {
            *written = bytes;
        }
        return r;
    }
    // `length` bytes at `offset` (fewer past the end); empty, with a failure, when the read fails.
    static std::string PRead(Client& client, uint32_t file_id, uint64_t offset, uint64_t length) {
        std::string bytes(length, '\0');
        uint32_t read = 0;
        const int r = client.PRead(file_id, offset, length, bytes.data(), &read);
        EXPECT_EQ(r, 0) << "offset " << offset << " length " << length;
        // Cuts the buffer to what was read. Reading 50 bytes at offset 50 of a 60-byte file gives
        // 10, just as substr(50, 50) does on the expected string, so the two can be compared
        // directly even past the end.
        bytes.resize(r == 0 ? read : 0);
        return bytes;
    }
    uint64_t ServerCalls(const testcluster::CallFilter& filter) {
        // The sum runs over all replicas and includes earlier calls, so tests take it before an
        // action and compare the difference.
        uint64_t calls = 0;
        for (const char* name : kServers) {
            calls += cluster_->chunk_server(name)->faults().knobs().Received(filter);
        }
        return calls;
    }
    uint64_t MdsCalls(const testcluster::CallFilter& filter) {
        // Adds up all metadata servers, so a test need not know which one serves its inode.
        uint64_t calls = 0;
        for (uint32_t mds_id : cluster_->merix().MdsIds()) {
            calls += cluster_->mds(mds_id)->faults().knobs().Received(filter);
        }
        return calls;
    }
    // Sets a knob on every metadata server.
    template <class Knob>
    void OnEveryMds(Knob knob) {
        // The knob is set on each server separately. A "fail the next 1" is thus armed on all of
        // them, and stays armed on those that the client does not ask.
        for (uint32_t mds_id : cluster_->merix().MdsIds()) {
            knob(cluster_->mds(mds_id)->faults().knobs());
        }
    }
    testcluster::MerixNamespace::Refs RefsOf(const std::string& path, Client& client) {
        // The namespace lists paths under the file system's name and without a leading slash: "/a"
        // and "a" at the client are both "Merix/a" here. The references returned are those of this
        // one client, not of every client holding the inode.
        const uint64_t inode = cluster_->merix().InodeOf(kMerixFsId, "Merix/" + path);
        return cluster_->merix().RefsOf(kMerixFsId, inode, ClientId(client));
    }
    // Chunks handed out by the chunk master that no inode lists.
    size_t UnreferencedChunks() {
        // Compares what the chunk master gave out with what the inodes list. With 5 chunks
        // allocated and 4 listed the result is 1, which may be a chunk still waiting in a client's
        // pool or one that was lost.
        const std::set<uint64_t> referenced = cluster_->merix().ReferencedChunks(kMerixFsId);
        size_t count = 0;
        for (uint64_t chunk_id : cluster_->state().AllocatedChunks()) {
            count += referenced.count(chunk_id) == 0 ? 1 : 0;
        }
        return count;
    }
};

// --- The open file's own rules (no cluster: the test thread plays the client thread) ---

TEST(FileRecordTest, StateToErrorNamesEveryStateAndAnUnknownOne) {
    struct Case {
        uint32_t state;
        int r;
    };
    // The states are given as numbers, which also pins the numeric value of each state and lets
    // values outside the enumeration, 6 and UINT32_MAX, reach the function. Only state 0 means
    // that an operation may start.
    for (const Case& c :
         {Case{0, 0}, Case{1, error::kMerixClientInAllocatingChunks},
          Case{2, error::kMerixClientFileIsAppending}, Case{3, error::kMerixClientFileIsReading},
          Case{4, error::kMerixClientFileIsClosing}, Case{5, error::kMerixClientFileIsNotOpened},
          Case{6, error::kMerixClientInternalError},
          Case{UINT32_MAX, error::kMerixClientInternalError}}) {
        EXPECT_EQ(File::StateToError(static_cast<FileState>(c.state)), c.r) << c.state;
    }
}

TEST(FileRecordTest, MapFileOfsSkipsEmptyChunksAndFindsNothingFromTheEndOn) {
    Inode inode;
    // The ids become 1 to 5, which leaves 0 free to mean "none" below. Chunks 2 and 4 hold the
    // bytes: 0 to 99 are in chunk 2 and 100 to 149 in chunk 4.
    for (uint32_t length : {0u, 100u, 0u, 50u, 0u}) {
        inode.chunks.push_back({.chunk_id = inode.chunks.size() + 1, .chunk_len = length});
    }
    File file({}, nullptr, inode);
    EXPECT_EQ(file.GetFileLength(), 150u);
    struct Case {
        uint32_t offset;
        uint64_t chunk_id;  // 0: none
        uint32_t inner;
    };
    // Offset 100 is the first byte after chunk 2; the empty chunk 3 is skipped, so it maps to
    // chunk 4 at inner offset 0. Offset 149 is the last byte, 49 into chunk 4, and from 150 on
    // there is no chunk.
    for (const Case& c : {Case{0, 2, 0}, Case{99, 2, 99}, Case{100, 4, 0}, Case{149, 4, 49},
                          Case{150, 0, 0}, Case{UINT32_MAX, 0, 0}}) {
        const File::ChunkOffset at = file.MapFileOfs(c.offset);
        EXPECT_EQ(at.chunk == nullptr ? 0 : at.chunk->chunk_id, c.chunk_id) << c.offset;
        EXPECT_EQ(at.inner, c.inner) << c.offset;
    }
    File empty({}, nullptr, Inode{});
    EXPECT_EQ(empty.MapFileOfs(0).chunk, nullptr);
    EXPECT_EQ(empty.GetFileLength(), 0u);
}

TEST(FileRecordTest, APositionalReadMarksOnlyAnIdleFileReadingAndTheLastOneHandsItBack) {
    File file({}, nullptr, Inode{});
    // Positional reads can overlap, so they are counted: after two entries the first leave keeps
    // the file in kReading, and only the second returns it to kIdle.
    EXPECT_TRUE(file.EnterPositionalRead());
    EXPECT_TRUE(file.EnterPositionalRead());
    EXPECT_EQ(file.state(), FileState::kReading);
    file.LeavePositionalRead();
    EXPECT_EQ(file.state(), FileState::kReading);
    file.LeavePositionalRead();
    EXPECT_EQ(file.state(), FileState::kIdle);
    for (FileState held : {FileState::kAllocating, FileState::kAppending, FileState::kClosing}) {
        // While another operation owns the state, the entry returns false and changes nothing. A
        // caller that got false must not leave either, since it never took the state.
        file.set_state(held);
        EXPECT_FALSE(file.EnterPositionalRead());
        EXPECT_EQ(file.state(), held);
    }
}

// --- Opening ---

TEST_F(FileTest, AnAbsentFileOpenedReadWriteIsCreatedAndASecondWriterIsRefused) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    // A value no open here would return: it shows that a failed open does not touch the caller's
    // id.
    uint32_t file_id = 77;
    // A read-only open does not create the file, and the namespace has no inode for it afterwards;
    // the read-write open below does create it.
    EXPECT_EQ(client->OpenFile(kMerixFsId, "/a", FileOpenMode::RO, &file_id),
              error::kMdsFileIsNotExist);
    EXPECT_EQ(file_id, 77u);
    EXPECT_EQ(cluster_->merix().InodeOf(kMerixFsId, "Merix/a"), 0u);

    const uint32_t writer = Open(*client, "/a", FileOpenMode::RW);
    EXPECT_EQ(writer, 0u);
    EXPECT_NE(cluster_->merix().InodeOf(kMerixFsId, "Merix/a"), 0u);
    EXPECT_EQ(RefsOf("a", *client).rw, 1u);
    // Without the slash it is the same file. This refusal carries the client's own error code,
    // while the second client further down gets its refusal from the metadata server.
    EXPECT_EQ(client->OpenFile(kMerixFsId, "a", FileOpenMode::RW, &file_id),
              error::kMerixClientCanNotOpenAInodeWithRwModeMoreThanOneTimes);
    const uint32_t reader = Open(*client, "a", FileOpenMode::RO);
    EXPECT_EQ(reader, 1u);
    uint32_t written = 7;
    // The missing write right is checked even for an append of 0 bytes, and the count is reset
    // from 7 to 0 although the call fails.
    EXPECT_EQ(client->Append(reader, "x", 0, &written), error::kMerixClientNoWriteAuth);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(OnClientThread(*client, [&] { return client->opening_count(); }), 0u);

    // Another client: the metadata server refuses the second writer, and no mark is left.
    Client* other = NewClient();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->OpenFile(kMerixFsId, "/a", FileOpenMode::RW, &file_id),
              error::kMdsInodeIsWritingByOtherClient);
    EXPECT_EQ(OnClientThread(*other, [&] { return other->opening_count(); }), 0u);
    EXPECT_EQ(OnClientThread(*other, [&] { return other->opened_count(); }), 0u);

    // Modes other than RO and RW are refused before anything is asked.
    const uint64_t opens = MdsCalls(kOpens);
    EXPECT_EQ(client->OpenFile(kMerixFsId, "/a", FileOpenMode::QUERY, &file_id),
              error::kChunkClientWrongParameters);
    EXPECT_EQ(MdsCalls(kOpens), opens);

    EXPECT_EQ(client->CloseFile(writer), 0);
    EXPECT_EQ(client->CloseFile(reader), 0);
    // After a close the id is unknown to the client, so closing it twice is an error and not a
    // second release.
    EXPECT_EQ(client->CloseFile(reader), error::kMerixClientFileIsNotOpened);
    const testcluster::MerixNamespace::Refs refs = RefsOf("a", *client);
    EXPECT_EQ(refs.rw + refs.ro, 0u);
    // With the first client's write reference released, the same open that was refused above goes
    // through.
    EXPECT_EQ(other->OpenFile(kMerixFsId, "/a", FileOpenMode::RW, &file_id), 0);
}

TEST_F(FileTest, AnOpenWhoseReplyIsLostClosesTheInodeByNumberAndIsRetried) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    // Creating and closing the file first makes the open under test one of an existing inode, and
    // leaves no reference that could hide a leaked one.
    const uint32_t created = Open(*client, "lost", FileOpenMode::RW);
    ASSERT_EQ(client->CloseFile(created), 0);
    const uint64_t closes = MdsCalls(kCloses);
    // The server carries out the open and only the reply is lost, so it holds a reference the
    // client has not heard of. Retrying without first releasing it would leave that reference
    // behind.
    OnEveryMds([](testcluster::FaultKnobs& knobs) { knobs.DropAfterServingNext(1, kOpens); });
    const uint32_t file_id = Open(*client, "lost", FileOpenMode::RW);
    // The lost open was tied off by number, the retry opened it again: one reference.
    EXPECT_GE(MdsCalls(kCloses), closes + 1);
    EXPECT_EQ(RefsOf("lost", *client).rw, 1u);
    EXPECT_EQ(client->CloseFile(file_id), 0);
    EXPECT_EQ(RefsOf("lost", *client).rw, 0u);
}

TEST_F(FileTest, AnOpenReplyNamingAnotherInodeFailsWith12526AndLeavesNoReference) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->CloseFile(Open(*client, "stray", FileOpenMode::RW)), 0);
    // The server has already counted the open when the client rejects the reply, so the client
    // must release that reference as well as return the error. Otherwise the inode would look as
    // if it were still being written.
    OnEveryMds([](testcluster::FaultKnobs& knobs) {
        knobs.CorruptNext(1, testcluster::Corruption::kStrayMetadata, kOpens);
    });
    uint32_t file_id = 0;
    EXPECT_EQ(client->OpenFile(kMerixFsId, "stray", FileOpenMode::RW, &file_id),
              error::kMerixClientInternalError);
    EXPECT_EQ(RefsOf("stray", *client).rw, 0u);
    EXPECT_EQ(OnClientThread(*client, [&] { return client->opened_count(); }), 0u);
}

TEST_F(FileTest, AnOpenReplyWithAChunkListThePoolCannotHoldFailsWith12526) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->CloseFile(Open(*client, "huge", FileOpenMode::RW)), 0);
    const uint64_t inode_no = cluster_->merix().InodeOf(kMerixFsId, "Merix/huge");
    struct Case {
        const char* what;
        size_t chunks;
        uint32_t chunk_len;
    };
    // The first case is one byte over the chunk size. In the second each chunk is allowed, but
    // 1024 x 4 MiB is 2^32 bytes, one more than the largest length that 32 bits can hold.
    for (const Case& c : {Case{"a chunk longer than the pool's chunks", 1, kChunkSize + 1},
                          Case{"chunks of 2^32 bytes in all", 1024, kChunkSize}}) {
        SCOPED_TRACE(c.what);
        ::merix::MetaInodeInfo inode;
        for (size_t i = 0; i < c.chunks; ++i) {
            ::merix::MetaChunkInfo* chunk = inode.add_data_map();
            chunk->set_chunk_id(1000 + i);
            chunk->set_chunk_len(c.chunk_len);
            chunk->set_is_seal(true);
        }
        // The list is written straight into the cluster's namespace, so no client had a chance to
        // check it. The refusal has to come from the client that opens the file.
        ASSERT_TRUE(cluster_->merix().SetInode(kMerixFsId, inode_no, inode));
        uint32_t file_id = 0;
        EXPECT_EQ(client->OpenFile(kMerixFsId, "huge", FileOpenMode::RO, &file_id),
                  error::kMerixClientInternalError);
        EXPECT_EQ(RefsOf("huge", *client).ro, 0u);
        EXPECT_EQ(OnClientThread(*client, [&] { return client->opened_count(); }), 0u);
    }
}

// --- Appending ---

TEST_F(FileTest, AppendsCutPiecesSealChunksWithoutRoomAndFillChunksExactly) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "/glog", FileOpenMode::RW);
    std::string written;
    const auto append = [&](size_t size) {
        // The seed is the length so far, which differs for each append, so a piece that lands in
        // the wrong place shows up when everything is read back.
        const std::string data = Pattern(size, static_cast<uint32_t>(written.size()));
        uint32_t bytes = 0;
        EXPECT_EQ(Append(*client, file_id, data, &bytes), 0);
        EXPECT_EQ(bytes, size);
        written += data;
    };

    // 3 MiB into a new file: one chunk, three 1 MiB pieces (each to three replicas).
    const uint64_t appends = ServerCalls(kAppends);
    append(3 * kMiB);
    EXPECT_EQ(ServerCalls(kAppends) - appends, 9u);
    std::vector<FileChunkInfo> chunks = Chunks(*client, file_id);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].chunk_len, 3 * kMiB);
    EXPECT_FALSE(chunks[0].is_sealed);
    // The metadata server knew the chunk before its first byte.
    ::merix::MetaInodeInfo at_mds;
    ASSERT_TRUE(cluster_->merix().GetInode(
        kMerixFsId, cluster_->merix().InodeOf(kMerixFsId, "Merix/glog"), &at_mds));
    ASSERT_EQ(at_mds.data_map_size(), 1);
    EXPECT_EQ(at_mds.data_map(0).chunk_id(), chunks[0].chunk_id);

    // 0.5 MiB of room left and a 1 MiB piece: sealed where it is, the piece goes whole to a new
    // chunk.
    append(kMiB / 2);
    append(kMiB);
    chunks = Chunks(*client, file_id);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].chunk_len, 3 * kMiB + kMiB / 2);
    EXPECT_TRUE(chunks[0].is_sealed);
    EXPECT_EQ(chunks[1].chunk_len, kMiB);

    // A piece that fills its chunk exactly seals it at once; the next byte takes a new chunk.
    append(3 * kMiB);
    // The second chunk held 1 MiB; three more pieces bring it to 4 MiB, exactly the chunk size. No
    // third chunk appears until there is a byte to put in it.
    chunks = Chunks(*client, file_id);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].chunk_len, kChunkSize);
    EXPECT_TRUE(chunks[1].is_sealed);
    append(10);
    chunks = Chunks(*client, file_id);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2].chunk_len, 10u);

    // Every byte reads back, across the chunk ends too.
    EXPECT_EQ(PRead(*client, file_id, 0, written.size()), written);
    // The first chunk was sealed at 3.5 MiB, so file offsets do not line up with multiples of the
    // chunk size. The 10 bytes read here are 5 from the end of the first chunk and 5 from the
    // start of the second.
    const uint64_t end0 = 3 * kMiB + kMiB / 2;
    EXPECT_EQ(PRead(*client, file_id, end0 - 5, 10), written.substr(end0 - 5, 10));
    EXPECT_EQ(client->CloseFile(file_id), 0);

    // Another client sees every byte through the lengths the open settles.
    Client* reader = NewClient();
    ASSERT_NE(reader, nullptr);
    const uint32_t read_id = Open(*reader, "/glog", FileOpenMode::RO);
    // Asks for 100 bytes more than the file has; the read succeeds and returns only what exists.
    EXPECT_EQ(PRead(*reader, read_id, 0, written.size() + 100), written);
}

TEST_F(FileTest, EightFailedPiecesAreRetriedAtOnceSevenTimesThenAfterAPause) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "/failing", FileOpenMode::RW);
    // Every piece fails at one replica; each failed chunk is sealed at its length (0).
    testcluster::FaultKnobs& cs0 = cluster_->chunk_server("cs0")->faults().knobs();
    // One failing replica is enough to fail a piece. The count of 1000 is far above the attempts
    // made here, so the fault lasts until it is cleared.
    cs0.FailNext(1000, error::kChunkServerChunkIsNotExist, kAppends);
    struct Case {
        uint64_t max_retry;
        int r;
    };
    // With a limit of 7 the append ends while the error still asks for an immediate retry; with a
    // limit of 8 it ends with the one that asks for a pause.
    for (const Case& c : {Case{7, error::kMerixClientOpNeedToBeRetriedImmediately},
                          Case{8, error::kMerixClientOpNeedToBeRetried}}) {
        SCOPED_TRACE(c.max_retry);
        configs().mrx_client_op_max_retry = c.max_retry;
        const size_t chunks_before = Chunks(*client, file_id).size();
        uint32_t written = 99;
        EXPECT_EQ(Append(*client, file_id, Pattern(kMiB, 1), &written), c.r);
        EXPECT_EQ(written, 0u);
        const std::vector<FileChunkInfo> chunks = Chunks(*client, file_id);
        // Each failed attempt uses up one chunk: the file goes from 0 to 7 chunks in the first
        // case and from 7 to 15 in the second.
        EXPECT_EQ(chunks.size(), chunks_before + c.max_retry);
        for (const FileChunkInfo& chunk : chunks) {
            EXPECT_TRUE(chunk.is_sealed);
            EXPECT_EQ(chunk.chunk_len, 0u);
        }
        // A failed append must return the file to idle, or the next case would be refused for the
        // file's state.
        EXPECT_EQ(StateOf(*client, file_id), FileState::kIdle);
    }
    cs0.Clear();
    const std::string data = Pattern(kMiB, 2);
    EXPECT_EQ(Append(*client, file_id, data), 0);
    // The empty chunks in front are skipped.
    EXPECT_EQ(PRead(*client, file_id, 0, 2 * kMiB), data);
}

TEST_F(FileTest, AChunkTheStoreReportsSealedIsMarkedSealedAndTheDataGoesToTheNext) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "sealed", FileOpenMode::RW);
    const std::string first = Pattern(1000, 3);
    ASSERT_EQ(Append(*client, file_id, first), 0);
    // Each replica refuses one write, which covers exactly the one piece sent to the old chunk.
    // The write to the new chunk then meets no fault.
    for (const char* name : kServers) {
        cluster_->chunk_server(name)->faults().knobs().FailNext(
            1, error::kChunkServerSealAlreadySealed, kAppends);
    }
    const std::string second = Pattern(2000, 4);
    EXPECT_EQ(Append(*client, file_id, second), 0);
    const std::vector<FileChunkInfo> chunks = Chunks(*client, file_id);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_TRUE(chunks[0].is_sealed);
    // The first chunk keeps the 1000 bytes it had acknowledged; the refused piece adds nothing to
    // its length.
    EXPECT_EQ(chunks[0].chunk_len, 1000u);
    EXPECT_EQ(chunks[1].chunk_len, 2000u);
    // The file holds 3000 bytes, so asking for 5000 returns the two appends joined and nothing
    // more.
    EXPECT_EQ(PRead(*client, file_id, 0, 5000), first + second);
}

// A chunk store that no longer takes appends to the chunks the client holds (12302): the
// scripted wrapper answers the first append so.
TEST_F(FileTest, AnAppendAnswered12302EmptiesTheFreeChunkPoolAndGoesOnInAFreshChunk) {
    ASSERT_TRUE(StartCluster());
    FakeChunkClient* store = nullptr;
    Client* client = NewClient([&store] {
        auto wrapper = std::make_shared<FakeChunkClient>();
        wrapper->open_pool = [](store::cc::AioOpenPoolContext* ctx) {
            // The default answer reports success but fills in nothing, so the pool's id and chunk
            // size have to be written here for the mount to have a usable pool.
            ctx->info.pool_id = static_cast<uint32_t>(ctx->pool_id);
            ctx->info.chunk_size = kChunkSize;
        };
        // Each request runs a copy of its answer: the answers' state is shared.
        auto next = std::make_shared<uint64_t>(100);
        wrapper->alloc_chunk = [next](store::cc::AioAllocChunkContext* ctx) {
            // Hands out consecutive ids: a first batch of 5 is 100 to 104 and a second is 105 to
            // 109. The ids in the file therefore tell which batch a chunk came from.
            for (uint32_t i = 0; i < ctx->chunk_cnt; ++i) {
                ctx->chunk_ids.push_back((*next)++);
            }
        };
        auto appends = std::make_shared<int>(0);
        wrapper->append_chunk = [appends](store::cc::AioAppendChunkContext* ctx) {
            // The store calls report errors as negative values in ret, so the positive error code
            // is negated. Only the first append fails.
            ctx->ret = (*appends)++ == 0 ? -error::kChunkClientNoChunkToBeAppended : 0;
        };
        store = wrapper.get();
        return wrapper;
    });
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "pool", FileOpenMode::RW);
    EXPECT_EQ(Append(*client, file_id, Pattern(100, 17)), 0);
    // Both numbers are taken in one job on the client thread, which also submits to the wrapper,
    // so they belong to the same moment.
    const auto [allocations, free_chunks] = OnClientThread(*client, [&] {
        const auto& submitted = store->submitted();
        const auto count =
            std::count_if(submitted.begin(), submitted.end(),
                          [](const auto& request) { return request.op == "AllocChunk"; });
        return std::pair(count, client->GetMountedFS(kMerixFsId)->free_chunk_count());
    });
    // The first batch of 5 was dropped after its first chunk failed; a second batch served the
    // retry.
    EXPECT_EQ(allocations, 2);
    EXPECT_EQ(free_chunks, 4u);
    const std::vector<FileChunkInfo> chunks = Chunks(*client, file_id);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].chunk_id, 100u);
    EXPECT_TRUE(chunks[0].is_sealed);
    // 105 and not 101: the rest of the first batch was discarded with the failed chunk, and the
    // retry took the first id of the second batch.
    EXPECT_EQ(chunks[1].chunk_id, 105u);
    EXPECT_EQ(chunks[1].chunk_len, 100u);
}

TEST_F(FileTest, TheInodeReachesItsMetadataServerBeforeAChunkTakesData) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "first", FileOpenMode::RW);
    // A refusal that is final: the taken chunk is never written.
    OnEveryMds([](testcluster::FaultKnobs& knobs) {
        // The fault strikes the inode update that records the new chunk, which comes before any
        // data is written to it.
        knobs.FailNext(1, error::kMdsOpIsNotSupportIlleagalParameter, kUpdates);
    });
    const uint64_t appends = ServerCalls(kAppends);
    uint32_t written = 9;
    EXPECT_EQ(Append(*client, file_id, Pattern(100, 5), &written),
              error::kMdsOpIsNotSupportIlleagalParameter);
    EXPECT_EQ(written, 0u);
    // No replica saw a write, and the chunk is off the file's list again: data never goes to a
    // chunk that the metadata server does not know, since no other client could find it.
    EXPECT_EQ(ServerCalls(kAppends), appends);
    EXPECT_TRUE(Chunks(*client, file_id).empty());
    // The chunk taken for it leaks by design, beside the rest of the batch still in the pool.
    const size_t free_chunks = OnClientThread(
        *client, [&] { return client->GetMountedFS(kMerixFsId)->free_chunk_count(); });
    // With a batch of 5, 4 chunks are still in the pool and 1 was taken, so 5 are unreferenced.
    // Putting the taken one back is not expected.
    EXPECT_EQ(UnreferencedChunks(), free_chunks + 1);
    const std::string data = Pattern(100, 6);
    EXPECT_EQ(Append(*client, file_id, data), 0);
    EXPECT_EQ(PRead(*client, file_id, 0, 100), data);
}

TEST_F(FileTest, WhileAnAppendWaitsForChunksOnlySeekTellAndPositionalReadsRun) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "waiting", FileOpenMode::RW);
    // The delay keeps the append in kAllocating long enough for the calls below to find it there.
    cluster_->master(0).faults().knobs().SetDelay(1500ms, kAllocs);
    const std::string data = Pattern(5000, 7);
    // The append blocks its caller, so it runs on a second thread. The future is declared after
    // data and therefore destroyed first; its destructor waits for the thread, so data outlives
    // the append even when an assertion ends the test early.
    std::future<int> append =
        std::async(std::launch::async, [&] { return Append(*client, file_id, data); });
    ASSERT_TRUE(WaitFor([&] { return StateOf(*client, file_id) == FileState::kAllocating; }));
    char buffer[16];
    uint32_t count = 0;
    // Append, Read and Close each need the file's state for themselves and get the error that
    // matches kAllocating. Seek and Tell touch only the position, and a positional read does
    // without the state.
    EXPECT_EQ(client->Append(file_id, buffer, sizeof(buffer), &count),
              error::kMerixClientInAllocatingChunks);
    EXPECT_EQ(client->Read(file_id, sizeof(buffer), buffer, &count),
              error::kMerixClientInAllocatingChunks);
    EXPECT_EQ(client->CloseFile(file_id), error::kMerixClientInAllocatingChunks);
    EXPECT_EQ(client->Seek(file_id, 3), 0);
    uint32_t position = 0;
    EXPECT_EQ(client->Tell(static_cast<int32_t>(file_id), &position), 0);
    EXPECT_EQ(position, 3u);
    // The waiting append has not added a chunk yet, so the file is still empty and the read
    // returns 0 bytes with success.
    EXPECT_EQ(client->PRead(file_id, 0, sizeof(buffer), buffer, &count), 0);
    EXPECT_EQ(count, 0u);
    // The positional read left the waiting append's state alone.
    EXPECT_EQ(StateOf(*client, file_id), FileState::kAllocating);
    cluster_->master(0).faults().knobs().Clear();
    ASSERT_EQ(append.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(append.get(), 0);
    EXPECT_EQ(StateOf(*client, file_id), FileState::kIdle);
    // The seek to 3 moved only the read position; appended data goes to the end of the file, here
    // offset 0.
    EXPECT_EQ(PRead(*client, file_id, 0, data.size()), data);
}

TEST_F(FileTest, AppendsAndReadsOfLengthsThatDoNotFit32BitsAreRefused) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "big", FileOpenMode::RW);
    uint32_t count = 5;
    char byte = 0;
    // Cut to 32 bits, 2^32 would be 0 and the call would look like a successful append of nothing.
    // The full 64-bit value must be checked first; the same holds for the offset and the lengths
    // below.
    EXPECT_EQ(client->Append(file_id, &byte, uint64_t{1} << 32, &count),
              error::kChunkClientWrongParameters);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(client->PRead(file_id, uint64_t{1} << 32, 1, &byte, &count),
              error::kChunkClientWrongParameters);
    EXPECT_EQ(client->PRead(file_id, 0, uint64_t{1} << 32, &byte, &count),
              error::kChunkClientWrongParameters);
    EXPECT_EQ(client->Read(file_id, uint64_t{1} << 33, &byte, &count),
              error::kChunkClientWrongParameters);
    // An append that would take the file past 2^32 - 1 bytes.
    EXPECT_EQ(client->Append(file_id, &byte, 0, &count), 0);
    EXPECT_EQ(OnClientThread(*client,
                             [&] {
                                 Inode inode;
                                 // 1024 chunks of 4 MiB, the last one a byte short, give 2^32 - 1
                                 // bytes, the largest length the file can have. The inode is set
                                 // directly on the open file, which avoids writing 4 GiB.
                                 inode.chunks.resize(1024);
                                 for (FileChunkInfo& chunk : inode.chunks) {
                                     chunk.chunk_len = kChunkSize;
                                     chunk.is_sealed = true;
                                 }
                                 inode.chunks.back().chunk_len = kChunkSize - 1;
                                 client->GetOpenedFile(file_id)->inode() = inode;
                                 return client->GetOpenedFile(file_id)->GetFileLength();
                             }),
              UINT32_MAX);
    EXPECT_EQ(client->Append(file_id, &byte, 1, &count), error::kChunkClientWrongParameters);
}

// --- Reading ---

TEST_F(FileTest, ReadsAtAndPastTheEndAndReadsThatMoveThePosition) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "sixty", FileOpenMode::RW);
    const std::string data = Pattern(60, 8);
    ASSERT_EQ(Append(*client, file_id, data), 0);
    char buffer[100];
    uint32_t count = 7;
    struct Case {
        uint64_t offset;
        uint64_t length;
        uint32_t read;
    };
    const uint64_t reads = ServerCalls({"DealChunkIORequest", ::store::READ});
    // An empty read, a read at the end and a read past the end all succeed with 0 bytes and ask no
    // chunk server. The last case starts 10 bytes before the end and is cut to those 10, which
    // stay in the buffer for the comparison after the loop.
    for (const Case& c : {Case{0, 0, 0}, Case{60, 10, 0}, Case{1000, 10, 0}, Case{50, 50, 10}}) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(client->PRead(file_id, c.offset, c.length, buffer, &count), 0);
        EXPECT_EQ(count, c.read);
    }
    EXPECT_EQ(std::string(buffer, 10), data.substr(50));
    // Only the last case read a stretch (one replica answers).
    EXPECT_EQ(ServerCalls({"DealChunkIORequest", ::store::READ}), reads + 1);

    // The positional reads above did not move the position, so this read starts at 0 and returns
    // the whole file.
    EXPECT_EQ(client->Read(file_id, 100, buffer, &count), 0);
    EXPECT_EQ(count, 60u);
    EXPECT_EQ(std::string(buffer, 60), data);
    uint32_t position = 0;
    EXPECT_EQ(client->Tell(static_cast<int32_t>(file_id), &position), 0);
    // The position moves by the 60 bytes returned, not by the 100 asked for.
    EXPECT_EQ(position, 60u);
    EXPECT_EQ(client->Read(file_id, 100, buffer, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(client->Seek(file_id, 30), 0);
    EXPECT_EQ(client->Read(file_id, 20, buffer, &count), 0);
    EXPECT_EQ(std::string(buffer, 20), data.substr(30, 20));
    // Seeking past the end is allowed; only the read that follows shows it, by returning 0 bytes.
    EXPECT_EQ(client->Seek(file_id, 5000), 0);
    EXPECT_EQ(client->Read(file_id, 20, buffer, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(FileTest, AChunkReadAnsweredShortFailsWith12539AndFailedReadsAreRetriedWithinOneBudget) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "short", FileOpenMode::RW);
    const std::string data = Pattern(3 * kMiB, 9);
    ASSERT_EQ(Append(*client, file_id, data), 0);
    // The file claims more than its chunk holds: the store answers short.
    OnClientThread(*client,
                   [&] { client->GetOpenedFile(file_id)->inode().chunks[0].chunk_len += 10; });
    std::string buffer(100, '\0');
    uint32_t count = 0;
    EXPECT_EQ(client->PRead(file_id, 3 * kMiB - 50, 100, buffer.data(), &count),
              error::kMerixClientBadReadLength);
    // Puts the true length back, so the second half of the test meets only the faults it sets
    // itself.
    OnClientThread(*client,
                   [&] { client->GetOpenedFile(file_id)->inode().chunks[0].chunk_len -= 10; });

    // Every replica failing every read: a read fails after mrx_client_op_max_retry (4) attempts,
    // each one chunk read per replica, not 4 x 4 of them.
    const testcluster::CallFilter reads{"DealChunkIORequest", ::store::READ};
    for (const char* name : kServers) {
        cluster_->chunk_server(name)->faults().knobs().FailNext(
            1000, error::kChunkServerChunkIsNotExist, reads);
    }
    const uint64_t before = ServerCalls(reads);
    EXPECT_EQ(client->Read(file_id, 100, buffer.data(), &count),
              error::kMerixClientOpNeedToBeRetried);
    // Between 4 and 12 reads: each of the 4 attempts asks at least one replica and at most all
    // three. A retry loop nested in another would go over the upper bound.
    EXPECT_LE(ServerCalls(reads) - before, 4u * 3u);
    EXPECT_GE(ServerCalls(reads) - before, 4u);
    uint32_t position = 9;
    EXPECT_EQ(client->Tell(static_cast<int32_t>(file_id), &position), 0);
    // A failed read leaves the position where it was, so the same call can be repeated and returns
    // the first 100 bytes once the faults are cleared.
    EXPECT_EQ(position, 0u);
    for (const char* name : kServers) {
        cluster_->chunk_server(name)->faults().knobs().Clear();
    }
    EXPECT_EQ(client->Read(file_id, 100, buffer.data(), &count), 0);
    EXPECT_EQ(buffer, data.substr(0, 100));
}

TEST_F(FileTest, BytesReadEqualBytesAppendedOverRandomSequences) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "/random", FileOpenMode::RW);
    // The fixed seed makes each run produce the same sequence, so a failure can be repeated and
    // the chunk count checked below stays the same.
    std::mt19937 random(20261217);
    std::string model;
    // An append is 1 byte to 1.5 MiB long, so the loop ends with at least 13 MiB and less than
    // 14.5 MiB.
    while (model.size() < 13 * kMiB) {
        const size_t size = 1 + random() % (3 * kMiB / 2);
        const std::string data = Pattern(size, static_cast<uint32_t>(random()));
        ASSERT_EQ(Append(*client, file_id, data), 0);
        model += data;
        // Now and then, a positional read of what is there.
        const uint64_t offset = random() % model.size();
        const uint64_t length = random() % (2 * kMiB);
        ASSERT_EQ(PRead(*client, file_id, offset, length), model.substr(offset, length));
    }
    for (int i = 0; i < 20; ++i) {
        const uint64_t offset = random() % model.size();
        const uint64_t length = random() % (5 * kMiB);
        ASSERT_EQ(PRead(*client, file_id, offset, length), model.substr(offset, length));
    }
    // 13 MiB and more on 4 MiB chunks: 4 chunks of a batch of 5. The one left is in the pool,
    // and leaks with it at unmount; no other chunk was lost on the way.
    EXPECT_EQ(Chunks(*client, file_id).size(), 4u);
    EXPECT_EQ(UnreferencedChunks(), 1u);
    // The pool holds the one chunk that no inode lists, so the two counts agree and nothing has
    // leaked.
    EXPECT_EQ(OnClientThread(*client,
                             [&] { return client->GetMountedFS(kMerixFsId)->free_chunk_count(); }),
              1u);
    EXPECT_EQ(client->CloseFile(file_id), 0);
    Client* reader = NewClient();
    ASSERT_NE(reader, nullptr);
    const uint32_t read_id = Open(*reader, "/random", FileOpenMode::RO);
    std::string all;
    // A size that does not divide the chunk size makes successive reads start at shifting offsets,
    // so some of them run across a chunk end. The loop stops at the first read of 0 bytes, which
    // marks the end of the file.
    std::string buffer(kMiB + 17, '\0');
    uint32_t count = 0;
    do {
        ASSERT_EQ(reader->Read(read_id, buffer.size(), buffer.data(), &count), 0);
        all.append(buffer.data(), count);
    } while (count != 0);
    EXPECT_EQ(all, model);
}

TEST_F(FileTest, AFileOfTheErasureCodedPoolReadsByteExactWithAChunkServerDown) {
    ASSERT_TRUE(StartCluster({.chunk_size = kChunkSize, .data_pool = kErasureCodedPool}));
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "ec", FileOpenMode::RW);
    // 6 MiB and 12345 bytes reach into a second chunk and end in a piece that is not a whole MiB,
    // so both full and partial pieces are read back with a server down.
    const std::string data = Pattern(6 * kMiB + 12345, 10);
    ASSERT_EQ(Append(*client, file_id, data), 0);
    ASSERT_EQ(client->CloseFile(file_id), 0);
    ASSERT_EQ(cluster_->StopChunkServer("cs0"), 0);
    // A new client has to learn the lengths and read the data with the server already down;
    // nothing the writer knew can help it.
    Client* reader = NewClient();
    ASSERT_NE(reader, nullptr);
    const uint32_t read_id = Open(*reader, "ec", FileOpenMode::RO);
    EXPECT_EQ(PRead(*reader, read_id, 0, data.size()), data);
    // Takes 3 bytes from the end of the first chunk and 4 from the start of the second.
    EXPECT_EQ(PRead(*reader, read_id, 4 * kMiB - 3, 7), data.substr(4 * kMiB - 3, 7));
}

// --- Closing ---

TEST_F(FileTest, ACloseAnsweredThatNothingIsHeldSucceeds) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->CloseFile(Open(*client, "held", FileOpenMode::RW)), 0);
    // Either answer means that the server holds no reference for this client. The close has then
    // reached its goal, so it reports success and the client forgets the file.
    for (int code : {error::kMdsInodeIsNotExist, error::kMdsTheClientIdIsNotInTheRefsOfInode}) {
        SCOPED_TRACE(code);
        const uint32_t file_id = Open(*client, "held", FileOpenMode::RO);
        OnEveryMds([code](testcluster::FaultKnobs& knobs) { knobs.FailNext(1, code, kCloses); });
        EXPECT_EQ(client->CloseFile(file_id), 0);
        EXPECT_EQ(client->Seek(file_id, 1), error::kMerixClientFileIsNotOpened);
        // The failure was armed on every metadata server but used up only on the one that was
        // asked. Clearing the rest keeps it from striking a close in the next round.
        OnEveryMds([](testcluster::FaultKnobs& knobs) { knobs.Clear(); });
    }
    // No open is counted any more.
    EXPECT_EQ(client->UnMountFS(kMerixFsId), 0);
}

TEST_F(FileTest, ACloseThatCannotReachItsServerGivesUpAfterItsLimitAndCanBeAskedAgain) {
    ASSERT_TRUE(StartCluster());
    configs().mrx_client_max_close_retry = 3;
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "/unreachable", FileOpenMode::RW);
    ASSERT_EQ(Append(*client, file_id, Pattern(10, 11)), 0);
    const uint64_t closes = MdsCalls(kCloses);
    OnEveryMds([](testcluster::FaultKnobs& knobs) {
        // Three failures match the limit of three attempts: the first close uses them all up, and
        // the second one meets a server that answers.
        knobs.FailNext(3, error::kChunkClientConnectFail, kCloses);
    });
    EXPECT_EQ(client->CloseFile(file_id), error::kChunkClientConnectFail);
    EXPECT_EQ(MdsCalls(kCloses), closes + 3);
    // Giving up returns the file to idle and keeps its id valid. If it stayed in the closing
    // state, the second close would be refused and the reference would remain.
    EXPECT_EQ(StateOf(*client, file_id), FileState::kIdle);
    EXPECT_EQ(client->CloseFile(file_id), 0);
    EXPECT_EQ(RefsOf("unreachable", *client).rw, 0u);
}

TEST_F(FileTest, SealingAtCloseBringsTheFinalLengthsToTheMetadataServer) {
    ASSERT_TRUE(StartCluster());
    configs().mrx_client_seal_at_close = true;
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "final", FileOpenMode::RW);
    // 5 MiB make one full chunk, sealed when it fills, and a second chunk with 1 MiB that is still
    // open. Only the seal at close can settle the second one.
    ASSERT_EQ(Append(*client, file_id, Pattern(5 * kMiB, 12)), 0);
    ASSERT_EQ(client->CloseFile(file_id), 0);
    ::merix::MetaInodeInfo inode;
    // Reads the server's own record and not a new open, because an open settles the lengths itself
    // and would hide a close that did not deliver them.
    ASSERT_TRUE(cluster_->merix().GetInode(
        kMerixFsId, cluster_->merix().InodeOf(kMerixFsId, "Merix/final"), &inode));
    ASSERT_EQ(inode.data_map_size(), 2);
    EXPECT_EQ(inode.data_map(0).chunk_len(), kChunkSize);
    EXPECT_EQ(inode.data_map(1).chunk_len(), kMiB);
    EXPECT_TRUE(inode.data_map(0).is_seal());
    EXPECT_TRUE(inode.data_map(1).is_seal());
}

// --- Faults ---

TEST_F(FileTest, AMetadataServerGoneMidAppendFailsItAndEveryAcknowledgedByteStaysReadable) {
    ASSERT_TRUE(StartCluster());
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "gone", FileOpenMode::RW);
    const std::string data = Pattern(6 * kMiB, 13);
    uint32_t written = 0;
    // The first MiB gets its chunk recorded while the metadata servers are still up, so further
    // pieces for that chunk need no metadata server.
    ASSERT_EQ(client->Append(file_id, data.data(), kMiB, &written), 0);
    for (uint32_t mds_id : cluster_->merix().MdsIds()) {
        ASSERT_EQ(cluster_->StopMds(mds_id), 0);
    }
    // The first chunk takes 3 MiB more; the next chunk cannot be recorded.
    EXPECT_EQ(client->Append(file_id, data.data() + kMiB, 5 * kMiB, &written),
              error::kChunkClientConnectFail);
    // A failed append still reports the bytes the store acknowledged: three more pieces fill the
    // first chunk, and the fourth needs a chunk that cannot be recorded.
    EXPECT_EQ(written, 3 * kMiB);
    for (uint32_t mds_id : cluster_->merix().MdsIds()) {
        ASSERT_EQ(cluster_->RestartMds(mds_id), 0);
    }
    Client* reader = NewClient();
    ASSERT_NE(reader, nullptr);
    const uint32_t read_id = Open(*reader, "gone", FileOpenMode::RO);
    // 1 MiB from the first append and 3 MiB from the failed one are readable; the request for 6
    // MiB is cut to these 4.
    EXPECT_EQ(PRead(*reader, read_id, 0, 6 * kMiB), data.substr(0, 4 * kMiB));
}

TEST_F(FileTest, LosingTheLeaseMidAppendFailsItAndANewClientTakesTheFileOver) {
    ASSERT_TRUE(StartCluster({.lease_s = 2, .chunk_size = kChunkSize}));
    Client* client = NewClient();
    ASSERT_NE(client, nullptr);
    const uint32_t file_id = Open(*client, "leased", FileOpenMode::RW);
    // The lease is renewed while the file is open: past several lease lengths it still writes.
    const std::string head = Pattern(kMiB, 14);
    ASSERT_EQ(Append(*client, file_id, head), 0);
    // 5 seconds are more than two lease lengths of 2 seconds, so without renewal the client would
    // be dead by now.
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(OnClientThread(*client, [&] { return client->IsDead(); }));
    EXPECT_EQ(RefsOf("leased", *client).rw, 1u);
    const std::string more = Pattern(8 * kMiB, 15);
    for (const char* name : kServers) {
        // The slower writes stretch the append of eight pieces, so that the lease can be ended
        // while it is still running.
        cluster_->chunk_server(name)->faults().knobs().SetDelay(300ms, kAppends);
    }
    const uint64_t appends = ServerCalls(kAppends);
    std::future<int> append = std::async(std::launch::async, [&] {
        uint32_t written = 0;
        const int r = client->Append(file_id, more.data(), more.size(), &written);
        EXPECT_EQ(written, 3 * kMiB);  // the rest of the first chunk
        return r;
    });
    // Waits for the first write to arrive; expiring the client sooner could fail the append before
    // it wrote anything.
    ASSERT_TRUE(WaitFor([&] { return ServerCalls(kAppends) > appends; }));
    ASSERT_TRUE(cluster_->merix().ExpireClient(ClientId(*client)));
    ASSERT_EQ(append.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(append.get(), error::kMerixClientClientIsAlreadyDead);
    for (const char* name : kServers) {
        cluster_->chunk_server(name)->faults().knobs().Clear();
    }
    Client* next = NewClient();
    ASSERT_NE(next, nullptr);
    // The open succeeds because the expired client no longer counts as the writer. With its
    // reference still in place the server would refuse this one, as it does for a second writer.
    const uint32_t next_id = Open(*next, "leased", FileOpenMode::RW);
    // The new client finds 1 MiB of head and the 3 MiB the failed append reported, 4 MiB in all,
    // although 10 MiB are asked for.
    EXPECT_EQ(PRead(*next, next_id, 0, 10 * kMiB), head + more.substr(0, 3 * kMiB));
    const std::string tail = Pattern(100, 16);
    EXPECT_EQ(Append(*next, next_id, tail), 0);
    // The tail starts right after the acknowledged bytes, at 4 MiB; the read asks for 200 bytes
    // and gets the 100 that exist.
    EXPECT_EQ(PRead(*next, next_id, 4 * kMiB, 200), tail);
}

}  // namespace
}  // namespace zumet::vorn::merix::client::testing
