// The fake chunk master, driven through raw stubs over rpc::Channel.
#include <gtest/gtest.h>

#include "cluster/cluster_test_helpers.h"
#include "common/error_code.h"

namespace zumet::vorn::testcluster {
namespace {

// Gives each test a fresh cluster with one channel and one stub per master. Stubs are added in the
// order of master_addresses(), so master(i) reaches the master whose index is i, and a test can
// question a follower directly instead of being led to the leader.
class FakeChunkMasterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cluster_ = StartCluster(SmallCluster());
        ASSERT_NE(cluster_, nullptr);
        for (const std::string& address : cluster_->master_addresses()) {
            // The stub below keeps a plain pointer to its channel. Holding channels by unique_ptr
            // keeps that pointer valid when the vector grows and moves its elements.
            auto& channel = channels_.emplace_back(std::make_unique<rpc::Channel>());
            ASSERT_EQ(channel->Init(address.c_str(), nullptr), 0);
            stubs_.push_back(std::make_unique<::store::ChunkMasterService_Stub>(channel.get()));
        }
    }

    ::store::ChunkMasterService_Stub& master(size_t index) { return *stubs_.at(index); }

    // Members are destroyed in reverse order: the stubs go before the channels they point to, and
    // the channels before the cluster they connect to.
    std::unique_ptr<TestCluster> cluster_;
    std::vector<std::unique_ptr<rpc::Channel>> channels_;
    std::vector<std::unique_ptr<::store::ChunkMasterService_Stub>> stubs_;
};

TEST_F(FakeChunkMasterTest, OnlyTheLeaderSaysSoAndServes) {
    for (size_t index = 0; index < 3; ++index) {
        rpc::Controller cntl;
        ::store::AskChunkMasterRequest request;
        ::store::AskChunkMasterResponse response;
        // A null closure makes the call synchronous, so the response can be read on the next line.
        master(index).DealAskRequest(&cntl, &request, &response, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(response.success(), index == 0) << index;
        // The leader reports one entry for each of the cluster's two pools; a follower's list
        // stays empty.
        EXPECT_EQ(response.cdmap_info_size(), index == 0 ? 2 : 0) << index;
    }
    rpc::Controller cntl;
    ::store::PoolListRequest request;
    ::store::PoolListResponse response;
    master(1).DealPoolListRequest(&cntl, &request, &response, nullptr);
    // A follower's refusal is a successful rpc with an error in `r`, so both have to be checked.
    ASSERT_FALSE(cntl.Failed());
    EXPECT_EQ(response.r(), error::kChunkMasterIsNotLeader);

    // Leadership lives in the shared state, so this takes effect on the next call, with no restart
    // or reconnection.
    cluster_->state().SetLeader(1);
    rpc::Controller again;
    ::store::AskChunkMasterRequest ask;
    ::store::AskChunkMasterResponse answer;
    master(1).DealAskRequest(&again, &ask, &answer, nullptr);
    EXPECT_TRUE(answer.success());
    ASSERT_EQ(answer.cdmap_info_size(), 2);
    // Entries follow pool order: index 1 is pool 2, whose map is still at its first version, 1.
    EXPECT_EQ(answer.cdmap_info(1).pool_id(), 2u);
    EXPECT_EQ(answer.cdmap_info(1).cdmap_ver(), 1u);
}

TEST_F(FakeChunkMasterTest, ListsPoolsCapacitiesAndTheClusterName) {
    {
        rpc::Controller cntl;
        ::store::PoolListRequest request;
        ::store::PoolListResponse response;
        master(0).DealPoolListRequest(&cntl, &request, &response, nullptr);
        ASSERT_FALSE(cntl.Failed());
        EXPECT_EQ(response.r(), 0);
        ASSERT_EQ(response.pool_infos_size(), 2);
        EXPECT_EQ(response.pool_infos(0).pool_name(), "pool1");
        EXPECT_EQ(response.pool_infos(1).chunk_size(), 1u << 20);
        EXPECT_EQ(response.pool_infos(1).pool_type(), ::store::TYPE_PERFORM);
    }
    {
        rpc::Controller cntl;
        ::store::PoolCapacityRequest request;
        request.add_pool_ids(1);
        request.add_pool_ids(2);
        ::store::PoolCapacityResponse response;
        master(0).DealPoolCapRequest(&cntl, &request, &response, nullptr);
        EXPECT_EQ(response.r(), 0);
        EXPECT_EQ(response.pool_cap_infos_size(), 2);
        EXPECT_EQ(response.total_cluster_capacity(), 2u << 20);
        // The request now names pools 1, 2 and 77; a single unknown id is enough to turn `r` into
        // an error. The call gets a new controller because a controller holds the state of one
        // call.
        request.add_pool_ids(77);
        rpc::Controller bad;
        master(0).DealPoolCapRequest(&bad, &request, &response, nullptr);
        EXPECT_EQ(response.r(), error::kChunkMasterPoolIsNotExist);
    }
    {
        rpc::Controller cntl;
        ::store::ClusterInfoRequest request;
        ::store::ClusterInfoResponse response;
        master(0).DealClusterInfoRequest(&cntl, &request, &response, nullptr);
        EXPECT_EQ(response.r(), 0);
        EXPECT_EQ(response.wwn(), "small-test-cluster");
    }
}

TEST_F(FakeChunkMasterTest, GivesMapsAndNewVersionsOnDemand) {
    rpc::Controller cntl;
    ::store::ChunkDistributionMapRequest request;
    request.set_pool_id(2);
    request.set_pool_cdmap_ver(0);
    ::store::ChunkDistributionMapResponse response;
    master(0).DealChunkDistributionMapRequest(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed());
    EXPECT_EQ(response.r(), 0);
    EXPECT_FALSE(response.is_incremental());
    EXPECT_EQ(response.cdmap().pool().pool_id(), 2u);
    EXPECT_EQ(response.cdmap().pgs_set().pgs_size(), 4);
    // Every vdisk's io_address names the chunk server's real port.
    for (const ::store::VDiskInfo& disk : response.cdmap().vdisks_set().vdisks_set()) {
        // rfind with start position 0 can match only at the front, so this is a prefix test.
        EXPECT_EQ(disk.io_address().rfind("127.0.0.1:", 0), 0u);
        EXPECT_NE(disk.io_address(), "127.0.0.1:0");
    }

    // Changing a PG's status raises the pool's map version from 1 to 2, which the leader question
    // and then the map itself must both show.
    ASSERT_EQ(cluster_->state().SetPgStatus(2, 1, ::store::PG_STATUS_DEGRADE), 0);
    rpc::Controller ask_cntl;
    ::store::AskChunkMasterRequest ask;
    ::store::AskChunkMasterResponse versions;
    master(0).DealAskRequest(&ask_cntl, &ask, &versions, nullptr);
    EXPECT_EQ(versions.cdmap_info(1).cdmap_ver(), 2u);
    rpc::Controller again;
    // The client claims to hold version 1: the reply echoes that 1 in req_pool_cdmap_ver, while
    // the map it carries is at version 2.
    request.set_pool_cdmap_ver(1);
    master(0).DealChunkDistributionMapRequest(&again, &request, &response, nullptr);
    EXPECT_EQ(response.req_pool_cdmap_ver(), 1u);
    EXPECT_EQ(response.cdmap().cdmap_ver(), 2u);
    EXPECT_EQ(response.cdmap().pgs_set().pgs(1).pg_status(), ::store::PG_STATUS_DEGRADE);

    rpc::Controller unknown;
    request.set_pool_id(200);
    // The response object still holds pool 2's map from the call before, so a missing cdmap
    // afterwards shows that the new reply replaced it.
    master(0).DealChunkDistributionMapRequest(&unknown, &request, &response, nullptr);
    EXPECT_EQ(response.r(), error::kChunkMasterPoolIsNotExist);
    EXPECT_FALSE(response.has_cdmap());
}

TEST_F(FakeChunkMasterTest, AllocatesChunksWithThePoolInTheTopBits) {
    rpc::Controller cntl;
    ::store::ChunkAllocRequest request;
    request.set_pool_id(2);
    request.set_chunk_cnt(8);
    request.set_pool_cdmap_ver(1);
    ::store::ChunkAllocResponse response;
    master(0).DealChunkAllocRequest(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed());
    EXPECT_EQ(response.r(), 0);
    ASSERT_EQ(response.chunk_id_size(), 8);
    // The pool id fills the top 8 bits, so ids of pool 2 run from 2 << 56 up to, but not
    // including, 3 << 56.
    for (uint64_t id : response.chunk_id())
        EXPECT_EQ(id >> 56, 2u);
    EXPECT_EQ(response.cdmap_rsp().cdmap().pool().pool_id(), 2u);

    rpc::Controller too_many;
    // One more than the limit of 512 chunks per request.
    request.set_chunk_cnt(513);
    master(0).DealChunkAllocRequest(&too_many, &request, &response, nullptr);
    EXPECT_EQ(response.r(), error::kChunkMasterAllocChunkCountGreaterThanConfigDefault512);
    rpc::Controller follower;
    // The count is valid again, so the refusal can come only from master 2 not leading.
    request.set_chunk_cnt(1);
    master(2).DealChunkAllocRequest(&follower, &request, &response, nullptr);
    EXPECT_EQ(response.r(), error::kChunkMasterIsNotLeader);
}

}  // namespace
}  // namespace zumet::vorn::testcluster
