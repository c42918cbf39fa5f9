// The chunk server client against the loopback test cluster's fake chunk servers: appends,
// reads, sparse reads and events over RPC, their error mapping, the ownership of the RPC objects
// and the threads the callbacks run on.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/test_cluster.h"
#include "rpc/controller.h"
#include "store/chunk_master.pb.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"

namespace zumet::vorn::store::cc {
namespace {

using testcluster::CallFilter;
using testcluster::Corruption;

// Runs one loopback cluster for the whole suite and a fresh client for each test, and checks both
// what a call returns and what the client writes into the caller's request record. A typical test
// allocates a chunk, looks up its shard addresses in the distribution maps that SetUp fetched,
// fills the replicas through AppendAll, then sends a call and blocks on a Completion until an RPC
// thread reports the result. Faults are set on the shared chunk servers, after the setup appends
// so that these are not hit, and TearDown clears them before the next test. Request records and
// Completions live on the test's stack and are passed by address, so a test waits for each call it
// sent before they go out of scope.
constexpr uint32_t kRepPool = 1;
constexpr uint32_t kEcPool = 2;
// Also the length of the one shard append in the erasure-coded test, which makes its meta 4096 >>
// 6 = 64 bytes.
constexpr uint32_t kStripeUnit = 4096;
// Must stay outside the disks 1 to 9 set up below, because the tests count on the client having no
// channel for it.
constexpr uint32_t kMissingDisk = 999;

// One asynchronous call's completion as seen by the test: how often and on which thread the
// callback ran, and its result.
class Completion {
  public:
    // `map_version`: the answer's map version, where the callback has one to report.
    void Done(int result, uint64_t map_version = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A count rather than a flag, so that a test can tell a callback that ran twice, or not at
        // all, from one that ran once.
        ++calls_;
        result_ = result;
        map_version_ = map_version;
        thread_ = std::this_thread::get_id();
        // Notifying with the mutex held keeps a waiter from returning from Wait and destroying
        // this object while notify_all still uses cv_.
        cv_.notify_all();
    }
    // The result once the callback ran; fails the test after 10 s.
    int Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate also covers a callback that ran before Wait was called. After a timeout
        // the failure is recorded and result_ is returned as it stands, which is 0 if no callback
        // ran.
        EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [this] { return calls_ > 0; }))
            << "callback never ran";
        return result_;
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Tests compare this with their own thread id to prove that the callback did not run inside
    // the sending call.
    std::thread::id thread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return thread_;
    }
    uint64_t map_version() {
        std::lock_guard<std::mutex> lock(mutex_);
        return map_version_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int calls_ = 0;
    int result_ = 0;
    uint64_t map_version_ = 0;
    std::thread::id thread_;
};

// Deterministic bytes.
std::string Pattern(uint64_t seed, size_t length) {
    std::string bytes(length, '\0');
    // An xorshift generator whose state would stay zero forever once it is zero; the + 1 makes
    // seed 0 start from 1. The same seed repeats the same bytes, so a test can call Pattern again
    // for the expected value instead of keeping the string.
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Keeps the low 8 bits of the 64-bit state, one byte for each round.
        c = static_cast<char>(x);
    }
    return bytes;
}

common::IOSlice SliceOf(const std::string& bytes) {
    common::IOSlice slice;
    slice.append(bytes);
    return slice;
}

// The cluster outlives the single tests, so chunks and map versions carry over from one to the
// next. Tests stay apart by allocating their own chunks and by comparing versions with the
// cluster's current one, not with fixed numbers.
class ChunkRpcTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testcluster::ClusterBuilder builder;
        builder.Master("127.0.0.1:0", true);
        // Disk numbers run in threes along the server names, and KnobsOf computes the server from
        // the disk id by that rule. Changing the layout here means changing that formula too.
        builder.ChunkServer("cs0", "127.0.0.1:0").Disks("cs0", {1, 2, 3});
        builder.ChunkServer("cs1", "127.0.0.1:0").Disks("cs1", {4, 5, 6});
        builder.ChunkServer("cs2", "127.0.0.1:0").Disks("cs2", {7, 8, 9});
        // Chunks hold 1 MiB here, well above the 8192 + 40960 = 49152 bytes that the longest test
        // appends.
        builder.ReplicatedPool(kRepPool, 3, 4).chunk_size = 1u << 20;
        builder.ErasureCodedPool(kEcPool, 2, 1, kStripeUnit, 4).chunk_size = 1u << 20;
        testcluster::ClusterDescription description;
        std::string error;
        ASSERT_TRUE(builder.Build(&description, &error)) << error;
        // Ownership passes to the static raw pointer, which TearDownTestSuite deletes. If Build or
        // Start fails, the pointer stays null and SetUp stops each test that still runs.
        cluster_ = testcluster::TestCluster::Start(description, &error).release();
        ASSERT_NE(cluster_, nullptr) << error;
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(cluster_, nullptr);
        // One second is far below the 10 s that Completion::Wait allows, so a dropped reply ends
        // as the client's timeout result before the wait itself fails.
        options_.cs_rpc_timeout_ms = 1000;
        ASSERT_EQ(client_.Init(&options_), 0);
        // The pool order fixes the order of maps_: index 0 is the replicated pool and index 1 the
        // erasure-coded one, which ShardAddresses relies on.
        for (uint32_t pool : {kRepPool, kEcPool}) {
            auto answer = std::make_unique<::store::ChunkDistributionMapResponse>();
            ASSERT_EQ(cluster_->state().FillMap(pool, answer->mutable_cdmap()), 0);
            client_.NotifyCDMapChanged(answer.get());
            // Moving the unique_ptr does not move the response itself, so the address given to the
            // client above stays valid as long as maps_ holds it.
            maps_.push_back(std::move(answer));
        }
    }
    void TearDown() override {
        // The servers are shared by the suite, so a fault still armed at the end of one test would
        // hit calls of the next.
        for (const std::string name : {"cs0", "cs1", "cs2"}) {
            cluster_->chunk_server(name)->faults().knobs().Clear();
        }
        client_.Shutdown();
    }

    // The fake chunk server holding a disk (disks 1-3 on cs0, 4-6 on cs1, 7-9 on cs2).
    static testcluster::FaultKnobs& KnobsOf(const LocalDiskAddress& address) {
        // Holds for disks 1 to 9 only. Disk 3 gives (3 - 1) / 3 = 0, so cs0; disk 4 gives 3 / 3 =
        // 1, so cs1.
        const std::string name = "cs" + std::to_string((address.disk_id - 1) / 3);
        return cluster_->chunk_server(name)->faults().knobs();
    }

    // Returns 0 if the allocation gave no id. The checks are EXPECT because gtest's ASSERT can
    // only be used in functions returning void.
    static uint64_t NewChunk(uint32_t pool) {
        google::protobuf::RepeatedField<uint64_t> ids;
        EXPECT_EQ(cluster_->state().AllocateChunks(pool, 1, &ids), 0);
        return ids.empty() ? 0 : ids[0];
    }

    // The control addresses of every shard of the chunk's placement group, by shard index, as
    // the pools fill them from the distribution map.
    std::vector<LocalDiskAddress> ShardAddresses(uint64_t chunk_id) {
        // The top 8 bits of a chunk id are its pool, and the low 56 bits modulo the pool's group
        // count choose the placement group. With 4 groups, low bits of 6 give index 2.
        const uint32_t pool = static_cast<uint32_t>(chunk_id >> 56);
        // Any pool other than kRepPool falls to the erasure-coded map, so a third pool would need
        // a change here.
        const ::store::ChunkDistributionMap& map = maps_[pool == kRepPool ? 0 : 1]->cdmap();
        const uint32_t pg_index =
            static_cast<uint32_t>((chunk_id & ((1ULL << 56) - 1)) % map.pool().total_pg_cnt());
        std::vector<LocalDiskAddress> addresses;
        for (const ::store::ChunkProtectGroup& pg : map.pgs_set().pgs()) {
            // The shift binds tighter than the or, so a group id is the pool above bit 24 with the
            // index below it. Pool 1 and index 2 make 0x1000002.
            if (pg.pg_id() != (pool << 24 | pg_index)) {
                continue;
            }
            // Addresses are appended in the order of init_set, and the tests use the position in
            // the result as the shard index.
            for (const ::store::ShardInfo& shard : pg.init_set()) {
                ShardInfoS info;
                info.vdisk_id = shard.vdisk_id();
                info.shard_idx = static_cast<uint8_t>(shard.shard_idx());
                info.shard_gen = shard.shard_gen();
                for (const ::store::VDiskInfo& vdisk : map.vdisks_set().vdisks_set()) {
                    if (vdisk.vdisk_id() == shard.vdisk_id()) {
                        // Borrows the address from the map kept in maps_, which outlives this
                        // local info.
                        info.io_address = &vdisk.io_address();
                    }
                }
                LocalDiskAddress address;
                client_.GetControlLocalDiskAddr(info, &address);
                // The generation is taken from the map's shard entry here, whatever the call above
                // left in the address.
                address.shard_gen = info.shard_gen;
                addresses.push_back(address);
            }
        }
        EXPECT_FALSE(addresses.empty());
        return addresses;
    }

    // Appends to one replica; the callback owns and frees the controller and the response, and
    // reports the answer's map version.
    int AppendReplica(ReplicaChunkIORequest* record, const std::string& data,
                      const std::string& meta, const LocalDiskAddress& address,
                      Completion* completion) {
        // A nonzero return means nothing was sent and the callback will not run, so the caller
        // must not wait. After a return of 0 the completion must live until the callback has
        // reported to it.
        return client_.SendReplicaAppendChunkRequestWithBrpc(
            record, SliceOf(data), SliceOf(meta), address,
            [completion](int result, ReplicaChunkIORequest*, rpc::Controller* cntl,
                         ::store::ChunkIOResponse* response) {
                // The version has to be read before the response is deleted. A failed controller
                // means no answer arrived, which is reported as version 0.
                const uint64_t map_version = cntl->Failed() ? 0 : response->cdmap_ver();
                delete cntl;
                delete response;
                // Comes last, because the waiting test may go on and destroy the completion as
                // soon as this has run.
                completion->Done(result, map_version);
            });
    }

    // Appends `data` and `meta` at `offset` to every replica and waits for all replies.
    void AppendAll(uint64_t chunk_id, uint32_t offset, const std::string& data,
                   const std::string& meta) {
        ReplicaChunkIORequest record;
        record.chunk_id = chunk_id;
        record.offset = offset;
        record.data_length = static_cast<uint32_t>(data.size());
        record.meta_length = static_cast<uint32_t>(meta.size());
        // The shard's length once this append is in: an append of 40960 bytes at 8192 gives 49152.
        record.lc_chunk_size = offset + record.data_length;
        const std::vector<LocalDiskAddress> replicas = ShardAddresses(chunk_id);
        // Sized once and never grown, since the callbacks hold pointers to the elements and a
        // Completion, with its mutex, cannot be moved.
        std::vector<Completion> completions(replicas.size());
        for (size_t i = 0; i < replicas.size(); ++i) {
            // All sends go out before the first wait, so the replicas work at the same time on the
            // one shared record.
            ASSERT_EQ(AppendReplica(&record, data, meta, replicas[i], &completions[i]), 0);
        }
        // Waiting for each reply also keeps the record and the completions alive until no callback
        // can still use them.
        for (Completion& completion : completions) {
            ASSERT_EQ(completion.Wait(), 0);
            EXPECT_EQ(completion.calls(), 1);
            EXPECT_NE(completion.thread(), std::this_thread::get_id());
            // Compares with the replicated pool's version, so this helper fits chunks of kRepPool
            // only.
            EXPECT_EQ(completion.map_version(), cluster_->state().MapVersion(kRepPool));
        }
        // The replicas answer on several RPC threads into this one record: its reply fields
        // are left to the record's owner.
        EXPECT_EQ(record.rsp_cdmap_ver, 0u);
        EXPECT_EQ(record.latency_us, 0u);
    }

    // Reads one replica and waits for the callback.
    int Read(SingleChunkIORequest* read, Completion* completion) {
        // The completion goes in twice, captured by the callback and as the opaque argument, so
        // that the callback can check that the argument comes back unchanged.
        const int sent = client_.AioReadChunkWithBrpc(
            read,
            [completion](int result, SingleChunkIORequest*, void* arg) {
                EXPECT_EQ(arg, completion);
                completion->Done(result);
            },
            completion);
        // A refused send brings no callback, and waiting for one would only run into the 10 s
        // limit. The caller gets send errors and callback results through the same return value;
        // completion->calls() tells them apart.
        if (sent != 0) {
            return sent;
        }
        const int result = completion->Wait();
        EXPECT_EQ(completion->calls(), 1);
        EXPECT_NE(completion->thread(), std::this_thread::get_id());
        return result;
    }

    // Sets up a read of one replica. Erasure-coded reads must overwrite lc_shard_idx afterwards,
    // and a read that wants no meta must reset meta_length afterwards.
    static void FillRead(SingleChunkIORequest* read, uint64_t chunk_id,
                         const LocalDiskAddress& address, uint32_t offset, uint32_t length) {
        read->op_ = OP_READ;
        read->chunk_id = chunk_id;
        read->disk_address = address;
        read->offset = offset;
        read->data_length = length;
        // One meta byte stands for 64 data bytes, so a read of 8192 bytes asks for 128 bytes of
        // meta.
        read->meta_length = length >> 6;
        read->lc_shard_idx = kReplicaShardIndex;
    }

    static testcluster::TestCluster* cluster_;
    // Declared before client_, so it is destroyed after the client that was given its address.
    ChunkClientOptions options_;
    ChunkServerClient client_{0};
    // Filled in SetUp in pool order, replicated first; ShardAddresses picks the entry by position.
    std::vector<std::unique_ptr<::store::ChunkDistributionMapResponse>> maps_;
};

testcluster::TestCluster* ChunkRpcTest::cluster_ = nullptr;

// Two appends are read back as one range from each replica, which shows that every replica took
// both and that data and meta are joined in order.
TEST_F(ChunkRpcTest, AppendThenReadRoundTripsByteExact) {
    const uint64_t chunk_id = NewChunk(kRepPool);
    const std::string data1 = Pattern(1, 8192);
    const std::string meta1 = Pattern(2, 8192 >> 6);
    const std::string data2 = Pattern(3, 40960);
    const std::string meta2 = Pattern(4, 40960 >> 6);
    AppendAll(chunk_id, 0, data1, meta1);
    // Starts at 8192, exactly where the first append ended. An append at any offset other than the
    // shard's end is answered with an error, as AppendErrorsHandOverTheRpcObjects shows.
    AppendAll(chunk_id, 8192, data2, meta2);

    for (const LocalDiskAddress& replica : ShardAddresses(chunk_id)) {
        SingleChunkIORequest read;
        // Covers both appends: 49152 data bytes and 49152 >> 6 = 768 meta bytes, which are the 128
        // and 640 bytes appended.
        FillRead(&read, chunk_id, replica, 0, 8192 + 40960);
        Completion completion;
        ASSERT_EQ(Read(&read, &completion), 0);
        EXPECT_EQ(read.result, 0);
        EXPECT_EQ(read.responded, 0);  // marked by the record's owner when it takes the reply
        EXPECT_EQ(read.data.to_string(), data1 + data2);
        EXPECT_EQ(read.meta.to_string(), meta1 + meta2);
        EXPECT_EQ(read.rsp_cdmap_ver, cluster_->state().MapVersion(kRepPool));
        EXPECT_GT(read.latency_us, 0u);
    }

    // A range in the middle, and a read that asks for no meta: meta in the reply is dropped.
    SingleChunkIORequest middle;
    // The range from 4096 to 12288 crosses the seam at 8192, taking the last 4096 bytes of data1
    // and the first 4096 of data2.
    FillRead(&middle, chunk_id, ShardAddresses(chunk_id)[1], 4096, 8192);
    // Has to follow FillRead, which set it to 128.
    middle.meta_length = 0;
    Completion completion;
    ASSERT_EQ(Read(&middle, &completion), 0);
    EXPECT_EQ(middle.data.to_string(), (data1 + data2).substr(4096, 8192));
    EXPECT_TRUE(middle.meta.empty());
}

TEST_F(ChunkRpcTest, ReadSlicesShareTheReplyBlocks) {
    const uint64_t chunk_id = NewChunk(kRepPool);
    const std::string data = Pattern(5, 1024);
    const std::string meta = Pattern(6, 1024 >> 6);
    AppendAll(chunk_id, 0, data, meta);

    SingleChunkIORequest read;
    FillRead(&read, chunk_id, ShardAddresses(chunk_id)[0], 0, 1024);
    Completion completion;
    ASSERT_EQ(Read(&read, &completion), 0);
    // These are ASSERTs because back_piece and front_piece below need slices that hold at least
    // one piece.
    ASSERT_EQ(read.data.to_string(), data);
    ASSERT_EQ(read.meta.to_string(), meta);
    // Every piece references the reply's own buffer (a user-data block over it), never a copy
    // into the slice's blocks; data and meta were cut from one run of the reply: the meta
    // starts in the same block, right where the data ends.
    for (const common::IOSlice* slice : {&read.data, &read.meta}) {
        for (size_t i = 0; i < slice->piece_count(); ++i) {
            EXPECT_EQ(slice->piece_at(i).block->flags, common::IOSlice::Block::kUserData);
        }
    }
    const common::IOSlice::BlockPiece& data_end = read.data.back_piece();
    const common::IOSlice::BlockPiece& meta_start = read.meta.front_piece();
    EXPECT_EQ(data_end.block, meta_start.block);
    // Compares raw addresses: the byte after the last data byte must be the first meta byte. This
    // means something only within one block, which the check above establishes.
    EXPECT_EQ(data_end.block->data + data_end.offset + data_end.length,
              meta_start.block->data + meta_start.offset);
}

TEST_F(ChunkRpcTest, MetaOnlyAndSparseReads) {
    const uint64_t chunk_id = NewChunk(kRepPool);
    const std::string data = Pattern(7, 16384);
    const std::string meta = Pattern(8, 16384 >> 6);
    AppendAll(chunk_id, 0, data, meta);
    const LocalDiskAddress replica = ShardAddresses(chunk_id)[2];

    SingleChunkIORequest meta_only;
    FillRead(&meta_only, chunk_id, replica, 4096, 8192);
    // The data length still names the range whose meta is wanted, though no data comes back.
    meta_only.io_flag = kIoFlagMetaOnly;
    Completion meta_done;
    ASSERT_EQ(Read(&meta_only, &meta_done), 0);
    EXPECT_TRUE(meta_only.data.empty());
    // Meta offsets scale like lengths: data from 4096 for 8192 bytes maps to meta from 64 for 128
    // bytes.
    EXPECT_EQ(meta_only.meta.to_string(), meta.substr(4096 >> 6, 8192 >> 6));

    SparseChunkIORequest sparse;
    sparse.chunk_id = chunk_id;
    sparse.disk_address = replica;
    sparse.lc_shard_idx = kReplicaShardIndex;
    // Three separate ranges with gaps between them, each a multiple of 64 bytes so that its meta
    // is whole. Together they make 4480 data bytes and 70 meta bytes.
    sparse.read_segs = {{0, 128}, {1024, 256}, {12288, 4096}};
    Completion sparse_done;
    ASSERT_EQ(
        client_.AioSparseReadChunkWithBrpc(
            &sparse,
            [&sparse_done](int result, SparseChunkIORequest*, void*) { sparse_done.Done(result); },
            nullptr),
        0);
    ASSERT_EQ(sparse_done.Wait(), 0);
    EXPECT_NE(sparse_done.thread(), std::this_thread::get_id());
    EXPECT_EQ(sparse.result, 0);
    // The ranges come back joined in request order, with nothing put in for the gaps.
    EXPECT_EQ(sparse.data.to_string(),
              data.substr(0, 128) + data.substr(1024, 256) + data.substr(12288, 4096));
    EXPECT_EQ(sparse.meta.size(), (128u + 256 + 4096) >> 6);

    SparseChunkIORequest sparse_meta;
    sparse_meta.chunk_id = chunk_id;
    sparse_meta.disk_address = replica;
    sparse_meta.lc_shard_idx = kReplicaShardIndex;
    sparse_meta.io_flag = kIoFlagMetaOnly;
    sparse_meta.read_segs = {{0, 4096}, {8192, 4096}};
    Completion sparse_meta_done;
    ASSERT_EQ(client_.AioSparseReadChunkWithBrpc(
                  &sparse_meta,
                  [&sparse_meta_done](int result, SparseChunkIORequest*, void*) {
                      sparse_meta_done.Done(result);
                  },
                  nullptr),
              0);
    ASSERT_EQ(sparse_meta_done.Wait(), 0);
    EXPECT_TRUE(sparse_meta.data.empty());
    // The first range owns meta bytes 0 to 63; the second starts at data offset 8192, so its meta
    // starts at 8192 >> 6 = 128.
    EXPECT_EQ(sparse_meta.meta.to_string(), meta.substr(0, 64) + meta.substr(128, 64));
}

TEST_F(ChunkRpcTest, ShortOrDisagreeingReplyFailsTheShard) {
    const uint64_t chunk_id = NewChunk(kRepPool);
    AppendAll(chunk_id, 0, Pattern(9, 8192), Pattern(10, 128));
    // The address is looked up after the append, and the fault is set only then; its filter limits
    // it to a READ.
    const LocalDiskAddress replica = ShardAddresses(chunk_id)[0];
    KnobsOf(replica).CorruptNext(1, Corruption::kShortAttachment,
                                 CallFilter{"DealChunkIORequest", ::store::READ});

    SingleChunkIORequest read;
    FillRead(&read, chunk_id, replica, 0, 8192);
    Completion completion;
    // The server does answer here, so the error comes from the client's own check of the reply,
    // and none of the short reply is left in the slices.
    EXPECT_EQ(Read(&read, &completion), -11828);
    EXPECT_EQ(read.result, -11828);
    EXPECT_TRUE(read.data.empty());
    EXPECT_TRUE(read.meta.empty());
}

TEST_F(ChunkRpcTest, ReadFailuresMapToResults) {
    const uint64_t chunk_id = NewChunk(kRepPool);
    AppendAll(chunk_id, 0, Pattern(11, 4096), Pattern(12, 64));
    const std::vector<LocalDiskAddress> replicas = ShardAddresses(chunk_id);

    // The chunk server's code comes back negated, with its map version.
    KnobsOf(replicas[0]).FailNext(1, 12104);
    SingleChunkIORequest failed;
    FillRead(&failed, chunk_id, replicas[0], 0, 4096);
    Completion failed_done;
    // The fault is used up by this one call, and the callback's result and the record's result
    // field must agree.
    EXPECT_EQ(Read(&failed, &failed_done), -12104);
    EXPECT_EQ(failed.result, -12104);
    EXPECT_TRUE(failed.data.empty());

    // A reply that never comes: the call times out as a transport failure.
    KnobsOf(replicas[1]).DropNext(1);
    SingleChunkIORequest dropped;
    FillRead(&dropped, chunk_id, replicas[1], 0, 4096);
    Completion dropped_done;
    // The callback does run here, after the 1000 ms set in SetUp, unlike in the cases below that
    // return the same code from the send itself.
    EXPECT_EQ(Read(&dropped, &dropped_done), -12308);
    EXPECT_EQ(dropped.result, -12308);
    EXPECT_EQ(dropped.responded, 0);
    EXPECT_EQ(dropped.latency_us, 0u);

    // No channel: nothing is sent and no callback comes.
    SingleChunkIORequest nowhere;
    LocalDiskAddress missing;
    missing.disk_id = kMissingDisk;
    FillRead(&nowhere, chunk_id, missing, 0, 4096);
    // Shared by all the sends to the missing disk below, so one count at the end covers them all.
    Completion never;
    EXPECT_EQ(Read(&nowhere, &never), -12308);
    SparseChunkIORequest sparse;
    sparse.disk_address = missing;
    EXPECT_EQ(
        client_.AioSparseReadChunkWithBrpc(
            &sparse, [&never](int r, SparseChunkIORequest*, void*) { never.Done(r); }, nullptr),
        -12308);
    ReplicaChunkIORequest append;
    EXPECT_EQ(AppendReplica(&append, "x", "", missing, &never), -12308);
    SingleChunkIORequest ec_append;
    ec_append.op_ = OP_APPEND;
    ec_append.disk_address = missing;
    // This callback frees no RPC objects because it must never run; a send that succeeds hands
    // them to its callback, as in ErasureCodedShardAppendAndRead.
    EXPECT_EQ(client_.SendECAppendChunkRequestWithBrpc(
                  &ec_append,
                  [&never](int r, rpc::Controller*, SingleChunkIORequest*,
                           ::store::ChunkIOResponse*, void*) { never.Done(r); },
                  nullptr),
              -12308);
    // Gives a callback that was wrongly queued time to arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(never.calls(), 0);
}

TEST_F(ChunkRpcTest, AppendErrorsHandOverTheRpcObjects) {
    const uint64_t chunk_id = NewChunk(kRepPool);
    const LocalDiskAddress replica = ShardAddresses(chunk_id)[0];
    ReplicaChunkIORequest record;
    record.chunk_id = chunk_id;
    // The chunk is new and its shard empty, so the only offset the server would accept is 0.
    record.offset = 4096;  // not the shard's end
    record.data_length = 64;
    record.lc_chunk_size = 4096 + 64;
    Completion completion;
    ASSERT_EQ(
        AppendReplica(&record, std::string(64, 'a'), std::string(1, 'm'), replica, &completion), 0);
    // The server refused the append but the RPC itself went through, so the response is still
    // there to give its map version. AppendReplica's callback frees both objects on this path as
    // well.
    EXPECT_EQ(completion.Wait(), -12101);
    EXPECT_EQ(completion.map_version(), cluster_->state().MapVersion(kRepPool));
    EXPECT_EQ(record.rsp_cdmap_ver, 0u);
    EXPECT_EQ(record.latency_us, 0u);
}

TEST_F(ChunkRpcTest, ErasureCodedShardAppendAndRead) {
    const uint64_t chunk_id = NewChunk(kEcPool);
    const std::vector<LocalDiskAddress> shards = ShardAddresses(chunk_id);
    // The pool was built with 2 and 1, which makes three shards. An ASSERT, because shards[0] is
    // used below.
    ASSERT_EQ(shards.size(), 3u);
    const std::string unit = Pattern(13, kStripeUnit);
    const std::string unit_meta = Pattern(14, kStripeUnit >> 6);

    // Writes a single shard directly; no stripe is encoded and the other two shards stay
    // unwritten.
    ECSingleChunkIORequest append(kDataShardRequest);
    append.op_ = OP_APPEND;
    append.chunk_id = chunk_id;
    append.disk_address = shards[0];
    append.data_length = kStripeUnit;
    append.meta_length = kStripeUnit >> 6;
    append.data.append(unit);
    append.meta.append(unit_meta);
    append.lc_chunk_size = kStripeUnit;
    append.lc_shard_idx = 0;
    Completion appended;
    ASSERT_EQ(client_.SendECAppendChunkRequestWithBrpc(
                  &append,
                  [&appended](int result, rpc::Controller* cntl, SingleChunkIORequest* request,
                              ::store::ChunkIOResponse* response, void* arg) {
                      // Unlike the replica append, this callback also receives the opaque
                      // argument, and it gets the controller before the request.
                      EXPECT_EQ(arg, &appended);
                      EXPECT_EQ(request->GetOp(), OP_APPEND);
                      // The RPC objects belong to the callback, so they are deleted here, before
                      // Done lets the test go on.
                      delete cntl;
                      delete response;
                      appended.Done(result);
                  },
                  &appended),
              0);
    ASSERT_EQ(appended.Wait(), 0);
    EXPECT_EQ(append.data.to_string(), unit);  // the caller's slices stay untouched

    ECSingleChunkIORequest read(kDataShardRequest);
    FillRead(&read, chunk_id, shards[0], 0, kStripeUnit);
    // Replaces the replica index that FillRead set with the index of the shard the append wrote.
    read.lc_shard_idx = 0;
    Completion completion;
    ASSERT_EQ(Read(&read, &completion), 0);
    EXPECT_EQ(read.data.to_string(), unit);
    EXPECT_EQ(read.meta.to_string(), unit_meta);
}

TEST_F(ChunkRpcTest, EventsMapTheirAnswers) {
    const uint64_t chunk_id = NewChunk(kRepPool);
    AppendAll(chunk_id, 0, Pattern(15, 8192), Pattern(16, 128));
    const std::vector<LocalDiskAddress> replicas = ShardAddresses(chunk_id);
    // Taken once and used for every answer below, including those that carry an error code.
    const uint64_t map_version = cluster_->state().MapVersion(kRepPool);

    // Query: the shard's length and seal state.
    SingleChunkQueryRequest query;
    query.chunk_id = chunk_id;
    query.disk_address = replicas[0];
    Completion queried;
    ASSERT_EQ(client_.AioQueryChunk(
                  &query, [&queried](int r, SingleChunkQueryRequest*, void*) { queried.Done(r); },
                  nullptr),
              0);
    ASSERT_EQ(queried.Wait(), 0);
    EXPECT_NE(queried.thread(), std::this_thread::get_id());
    EXPECT_EQ(query.chunk_info.chunk_id, chunk_id);
    EXPECT_EQ(query.chunk_info.length, 8192u);
    EXPECT_FALSE(query.chunk_info.is_sealed);
    EXPECT_EQ(query.rsp_cdmap_ver, map_version);

    // Seal without an expected length: the answer gives the sealed length.
    SingleChunkSealRequest seal;
    seal.chunk_id = chunk_id;
    seal.disk_address = replicas[0];
    seal.lc_shard_idx = kReplicaShardIndex;
    Completion sealed;
    ASSERT_EQ(
        client_.AioSealChunk(
            &seal, [&sealed](int r, SingleChunkSealRequest*, void*) { sealed.Done(r); }, nullptr),
        0);
    ASSERT_EQ(sealed.Wait(), 0);
    // The request gave no length, so this value can only come from the answer, and it matches the
    // 8192 bytes appended.
    EXPECT_EQ(seal.seal_len, 8192u);
    EXPECT_EQ(seal.rsp_cdmap_ver, map_version);

    // Sealed again at another length: "already sealed", and the sealed length comes back.
    SingleChunkSealRequest again;
    again.chunk_id = chunk_id;
    again.disk_address = replicas[0];
    // Differs from the sealed length on purpose. The field is input and output at once: the 4096
    // asked for is replaced by the real 8192 even though the call reports an error.
    again.seal_len = 4096;
    Completion resealed;
    ASSERT_EQ(client_.AioSealChunk(
                  &again, [&resealed](int r, SingleChunkSealRequest*, void*) { resealed.Done(r); },
                  nullptr),
              0);
    EXPECT_EQ(resealed.Wait(), -12132);
    EXPECT_EQ(again.seal_len, 8192u);

    // A seal length that does not fit the wire's 32 bits is refused, not cut.
    SingleChunkSealRequest huge;
    huge.chunk_id = chunk_id;
    huge.disk_address = replicas[1];
    // Cut to 32 bits this would become 4096, a length that looks valid, so only a check before
    // sending can catch it.
    huge.seal_len = (1ULL << 32) + 4096;
    Completion never;
    EXPECT_EQ(
        client_.AioSealChunk(
            &huge, [&never](int r, SingleChunkSealRequest*, void*) { never.Done(r); }, nullptr),
        -12305);
    // A marker value: it must survive the refused call, which shows that the out parameter is not
    // written when nothing is sent.
    uint64_t out_version = 12345;
    EXPECT_EQ(client_.SealChunk(chunk_id, 1ULL << 32, replicas[1], &out_version), -12305);
    EXPECT_EQ(out_version, 12345u);

    // Query of a chunk the shard does not hold: not-exist, chunk_info untouched.
    SingleChunkQueryRequest missing;
    // Allocated at the master but never appended to, so the shard's server knows nothing of it.
    missing.chunk_id = NewChunk(kRepPool);
    missing.disk_address = ShardAddresses(missing.chunk_id)[0];
    // Another marker, to show that an error answer leaves chunk_info alone while the map version
    // below is still taken from the answer.
    missing.chunk_info.length = 77;
    Completion not_found;
    ASSERT_EQ(
        client_.AioQueryChunk(
            &missing, [&not_found](int r, SingleChunkQueryRequest*, void*) { not_found.Done(r); },
            nullptr),
        0);
    EXPECT_EQ(not_found.Wait(), -12102);
    EXPECT_EQ(missing.chunk_info.length, 77u);
    EXPECT_EQ(missing.chunk_info.chunk_id, 0u);
    EXPECT_EQ(missing.rsp_cdmap_ver, map_version);

    // Delete: 0, then the not-exist code passes through unchanged.
    SingleChunkDeleteRequest remove;
    remove.chunk_id = chunk_id;
    remove.disk_address = replicas[2];
    // The first round deletes the shard and the second finds it gone.
    for (int expected : {0, -12117}) {
        Completion deleted;
        // Reset in each round, so that the second check cannot pass on the version the first
        // answer left behind.
        remove.rsp_cdmap_ver = 0;
        ASSERT_EQ(
            client_.AioDeleteChunk(
                &remove, [&deleted](int r, SingleChunkDeleteRequest*, void*) { deleted.Done(r); },
                nullptr),
            0);
        EXPECT_EQ(deleted.Wait(), expected);
        EXPECT_EQ(deleted.calls(), 1);
        EXPECT_EQ(remove.rsp_cdmap_ver, map_version);
    }

    // No channel for the disk: -12308 and no callback.
    LocalDiskAddress nowhere;
    // Only the disk id is set: the lookup of a channel fails before anything else in the requests
    // could matter.
    nowhere.disk_id = kMissingDisk;
    SingleChunkDeleteRequest lost_delete;
    lost_delete.disk_address = nowhere;
    EXPECT_EQ(client_.AioDeleteChunk(
                  &lost_delete,
                  [&never](int r, SingleChunkDeleteRequest*, void*) { never.Done(r); }, nullptr),
              -12308);
    SingleChunkSealRequest lost_seal;
    lost_seal.disk_address = nowhere;
    EXPECT_EQ(client_.AioSealChunk(
                  &lost_seal, [&never](int r, SingleChunkSealRequest*, void*) { never.Done(r); },
                  nullptr),
              -12308);
    SingleChunkQueryRequest lost_query;
    lost_query.disk_address = nowhere;
    EXPECT_EQ(client_.AioQueryChunk(
                  &lost_query, [&never](int r, SingleChunkQueryRequest*, void*) { never.Done(r); },
                  nullptr),
              -12308);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(never.calls(), 0);
}

TEST_F(ChunkRpcTest, BlockingEventsAndSetAttribute) {
    const uint64_t chunk_id = NewChunk(kRepPool);
    AppendAll(chunk_id, 0, Pattern(17, 4096), Pattern(18, 64));
    const std::vector<LocalDiskAddress> replicas = ShardAddresses(chunk_id);
    const uint64_t map_version = cluster_->state().MapVersion(kRepPool);

    uint64_t version = 0;
    ChunkInfo info;
    EXPECT_EQ(client_.QueryChunk(chunk_id, replicas[0], &version, &info), 0);
    EXPECT_EQ(version, map_version);
    EXPECT_EQ(info.chunk_id, chunk_id);
    EXPECT_EQ(info.length, 4096u);

    // Set back to 0 before the next call, so that the check after it proves a new write and not
    // the value from the query.
    version = 0;
    EXPECT_EQ(client_.SetChunkAttr(chunk_id, {{"k", "v"}}, replicas[0], &version), 0);
    EXPECT_EQ(version, map_version);

    Completion attr;
    uint64_t attr_version = 0;
    ASSERT_EQ(client_.AioSetChunkAttr(
                  chunk_id, {{"k", "v"}}, replicas[1],
                  [&attr, &attr_version](int r, uint64_t cdmap_ver, void*) {
                      // Stored before Done is called: Done releases the mutex that Wait takes, so
                      // the test thread sees this value without a lock of its own.
                      attr_version = cdmap_ver;
                      attr.Done(r);
                  },
                  nullptr),
              0);
    EXPECT_EQ(attr.Wait(), 0);
    EXPECT_EQ(attr_version, map_version);
    EXPECT_NE(attr.thread(), std::this_thread::get_id());

    version = 0;
    // The length given matches the 4096 bytes appended, so the seal is accepted.
    EXPECT_EQ(client_.SealChunk(chunk_id, 4096, replicas[1], &version), 0);
    EXPECT_EQ(version, map_version);
    EXPECT_EQ(client_.DeleteChunk(chunk_id, replicas[2], &version), 0);
    // A value that is not the map version, so the check below can tell a written result from one
    // left alone.
    version = 7;
    EXPECT_EQ(client_.DeleteChunk(chunk_id, replicas[2], &version), -12117);
    EXPECT_EQ(version, map_version);  // a server's code still writes the version

    // No channel: -12308 with the out value left as the caller had it.
    LocalDiskAddress nowhere;
    nowhere.disk_id = kMissingDisk;
    // One marker for the three blocking calls that follow; it is checked once after the last of
    // them.
    version = 5;
    EXPECT_EQ(client_.DeleteChunk(chunk_id, nowhere, &version), -12308);
    EXPECT_EQ(client_.QueryChunk(chunk_id, nowhere, &version, &info), -12308);
    EXPECT_EQ(client_.SetChunkAttr(chunk_id, {}, nowhere, &version), -12308);  // empty address
    EXPECT_EQ(version, 5u);
    Completion never;
    EXPECT_EQ(
        client_.AioSetChunkAttr(
            chunk_id, {}, nowhere, [&never](int r, uint64_t, void*) { never.Done(r); }, nullptr),
        -12308);
    EXPECT_EQ(never.calls(), 0);
}

// This process never started the network layer: no own-protocol channel opens.
TEST_F(ChunkRpcTest, OwnProtocolWithoutNetworkIsRefusedWithoutACallback) {
    const uint64_t chunk_id = NewChunk(kRepPool);
    const LocalDiskAddress replica = ShardAddresses(chunk_id)[0];
    SingleChunkIORequest read;
    FillRead(&read, chunk_id, replica, 0, 64);
    Completion never;
    // Kept in a variable because both refused reads below take the same callback.
    ReadChunkCallback callback = [&never](int r, SingleChunkIORequest*, void*) { never.Done(r); };
    EXPECT_EQ(client_.AioReadChunkWithRDMA(&read, callback, nullptr), -12308);
    // This is the process-wide instance, not the fixture's options_, so the setting outlasts the
    // test unless it is put back at the end.
    ChunkClientOptions::GetInstance()->use_brpc = false;
    // The general entry point picks the transport from use_brpc; with the flag off it ends in the
    // same refusal as the direct call above.
    EXPECT_EQ(client_.AioReadChunk(&read, callback, nullptr), -12308);
    ReplicaChunkIORequest append;
    EXPECT_EQ(client_.SendReplicaAppendChunkRequest(&append, SliceOf("x"), SliceOf(""), replica),
              -12308);
    SingleChunkIORequest ec_append;
    ec_append.op_ = OP_APPEND;
    ec_append.disk_address = replica;
    EXPECT_EQ(client_.SendECAppendChunkRequest(&ec_append, nullptr), -12308);
    EXPECT_EQ(never.calls(), 0);

    // With use_brpc set the same read goes over RPC.
    ChunkClientOptions::GetInstance()->use_brpc = true;
    // AppendAll calls the RPC variant by name, so it does not depend on the flag. Its 64 data
    // bytes go with a single meta byte.
    AppendAll(chunk_id, 0, Pattern(19, 64), Pattern(20, 1));
    Completion done;
    // Sends the same record that was refused above, without filling it again.
    ASSERT_EQ(client_.AioReadChunk(
                  &read, [&done](int r, SingleChunkIORequest*, void*) { done.Done(r); }, nullptr),
              0);
    EXPECT_EQ(done.Wait(), 0);
    EXPECT_EQ(read.data.to_string(), Pattern(19, 64));
    // Puts back the value the test used for its refused calls, so that later tests in this process
    // do not inherit the RPC setting.
    ChunkClientOptions::GetInstance()->use_brpc = false;
}

}  // namespace
}  // namespace zumet::vorn::store::cc
