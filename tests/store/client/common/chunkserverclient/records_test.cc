// The shard and group request records: adders, getters, success rules and ownership.
#include <gtest/gtest.h>

#include <csignal>

#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/managerequest.h"

namespace zumet::vorn::store::cc {
namespace {

// Builds shard and group records by hand and checks the bookkeeping they share. Adding a shard
// links it back to its group; the I/O and query groups also number it by position, while the
// delete group leaves the number alone. The success tests set the counters directly, so no request
// has to run before a verdict is asked for. The last test covers how the shard kind decides
// whether extent fields are kept.
TEST(RecordsTest, GroupAddersSetIndexAndOwner) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RepChunkGroupIORequest group;
    SingleChunkIORequest* last = nullptr;
    for (int i = 0; i < 3; ++i) {
        last = new SingleChunkIORequest;
        group.AddSingleChunkIORequest(last);
    }
    EXPECT_EQ(group.TotalCount(), 3u);
    EXPECT_EQ(last->index_in_group, 2u);
    EXPECT_EQ(last->group_request, &group);
    EXPECT_EQ(group.GetSingleChunkIORequest(2), last);
    // Three shards were added, so index 3 is one past the end. The getter must abort rather than
    // return null, and the abort happens in a child process, so the test goes on.
    EXPECT_EXIT(group.GetSingleChunkIORequest(3), ::testing::KilledBySignal(SIGABRT), "");

    ChunkGroupDeleteRequest deletes;
    // The delete and query shards live on the stack, so their groups may only point at them. The
    // I/O group above gets heap records because it frees them.
    SingleChunkDeleteRequest shard;
    shard.index_in_group = 7;
    deletes.AddSingleChunkDeleteRequest(&shard);
    EXPECT_EQ(shard.index_in_group, 7u);  // the pool's position is kept
    EXPECT_EQ(shard.group_request, &deletes);

    ChunkGroupQueryRequest queries;
    SingleChunkQueryRequest q0;
    SingleChunkQueryRequest q1;
    queries.AddSingleChunkQueryRequest(&q0);
    queries.AddSingleChunkQueryRequest(&q1);
    EXPECT_EQ(q1.index_in_group, 1u);
    EXPECT_EQ(queries.GetSingleChunkQueryRequest(1), &q1);
}

TEST(RecordsTest, SuccessRules) {
    ECChunkGroupIORequest read;
    read.op_ = OP_READ;
    read.total_count = 6;
    read.needed_count = 4;
    read.success_count = 4;
    EXPECT_TRUE(read.IsSuccess());
    read.success_count = 3;
    read.failed_count = 0;
    // Three of the four needed shards is not enough, even with no failure counted.
    EXPECT_FALSE(read.IsSuccess());

    ECChunkGroupIORequest append;
    append.op_ = OP_APPEND;
    append.total_count = 6;
    append.success_count = 5;
    append.failed_count = 1;
    // An append needs all six shards, so five successes fail it. It is still finished, because 5 +
    // 1 accounts for the total of 6.
    EXPECT_FALSE(append.IsSuccess());
    EXPECT_TRUE(append.IsFinished());

    RepChunkGroupSparseIORequest rep_sparse;
    rep_sparse.total_count = 3;
    rep_sparse.success_count = 2;
    EXPECT_FALSE(rep_sparse.IsSuccess());
    ECChunkGroupSparseIORequest ec_sparse;
    ec_sparse.needed_count = 4;
    ec_sparse.success_count = 4;
    EXPECT_TRUE(ec_sparse.IsSuccess());

    ChunkGroupSealRequest seal;
    for (int i = 0; i < 3; ++i) {
        seal.AddSingleChunkSealRequest(new SingleChunkSealRequest);
    }
    seal.success_count = 1;
    EXPECT_FALSE(seal.IsSuccess());

    ReplicaChunkIORequest replica;
    EXPECT_EQ(replica.op_, OP_APPEND);
    EXPECT_EQ(replica.lc_shard_idx, kReplicaShardIndex);
    replica.replica_count = 3;
    replica.success_count = 3;
    EXPECT_TRUE(replica.IsSuccess());
}

TEST(RecordsTest, ShardKindsAndDefaults) {
    SingleChunkIORequest plain;
    // A plain shard has no extent: the 9 is dropped and the getter still returns 0. The code shard
    // below keeps it.
    plain.SetExtentLength(9);
    EXPECT_EQ(plain.GetReqType(), kReplicaShardRequest);
    EXPECT_EQ(plain.GetExtentLength(), 0u);
    EXPECT_EQ(plain.GetExtentChunkOffset(), 0u);

    ECSingleChunkIORequest code(kCodeShardRequest);
    code.SetExtentLength(9);
    EXPECT_EQ(code.GetReqType(), kCodeShardRequest);
    EXPECT_EQ(code.GetExtentLength(), 9u);

    // A group skips null entries when it frees its shard requests.
    auto* group = new ECChunkGroupIORequest;
    group->AddSingleChunkIORequest(new ECSingleChunkIORequest(kDataShardRequest));
    group->sck_io_req_list_.push_back(nullptr);
    delete group;

    AioAppendChunkContext append;
    EXPECT_EQ(append.offset, kAppendAtEnd);
    PoolInfo pool;
    EXPECT_EQ(pool.pool_type, 1u);
}

}  // namespace
}  // namespace zumet::vorn::store::cc
