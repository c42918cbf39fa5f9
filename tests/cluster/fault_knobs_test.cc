// Every fault knob of the fake services, seen from a client over rpc::Channel: failing calls
// with a code, delays, dropped replies, closed connections, stopped and restarted servers,
// corrupted replies, and the counters of received calls.
#include <gtest/gtest.h>

#include <chrono>

#include "cluster/cluster_test_helpers.h"
#include "common/error_code.h"

namespace zumet::vorn::testcluster {
namespace {

constexpr uint64_t kChunk = (uint64_t{1} << 56) | 5;

// Gives each test its own small cluster with 4,096 known bytes appended to the first shard of
// kChunk. The knobs for chunk I/O are set on the server holding that shard, and the reads go to
// the same server, so a test sees exactly the faults it set.
class FaultKnobsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cluster_ = StartCluster(SmallCluster());
        // The fatal assertions matter here: the lines after them dereference the pointers, and a
        // fatal failure in SetUp keeps the test body from running.
        ASSERT_NE(cluster_, nullptr);
        replica_ = ShardsOf(*cluster_, kChunk).at(0);
        server_ = ServerOf(replica_);
        ASSERT_NE(server_, nullptr);
        connection_ = std::make_unique<ServerConnection>(replica_.address, 500);
        ::store::ChunkIOResponse response;
        // This append is a received call like any other: the counter test finds it as its one
        // WRITE.
        ASSERT_EQ(connection_->Call(AppendRequest(kChunk, replica_.vdisk_id, 0, 4096, 0, 4096),
                                    data_, &response),
                  0);
        ASSERT_EQ(response.r(), 0);
    }

    // Finds the server's name by its address, since the cluster hands out its servers by name.
    // Null when no server has the address, which SetUp asserts against.
    FakeChunkServer* ServerOf(const ShardTarget& shard) {
        for (const ChunkServerSpec& spec : cluster_->state().Servers()) {
            if (spec.address == shard.address)
                return cluster_->chunk_server(spec.name);
        }
        return nullptr;
    }

    // A read of the whole shard; returns the controller's error code.
    int ReadAll(::store::ChunkIOResponse* response, std::string* reply = nullptr) {
        // A result of 0 says only that a reply arrived; the service's own verdict is in
        // response.r(), so the tests check both.
        return connection_->Call(ReadRequest(kChunk, replica_.vdisk_id, 0, 4096), {}, response,
                                 reply);
    }

    const std::string data_ = Pattern(11, 4096);
    std::unique_ptr<TestCluster> cluster_;
    ShardTarget replica_;
    // Not deleted here. Tests call name() and faults() on it after StopChunkServer, so the object
    // has to outlive a stop of its server.
    FakeChunkServer* server_ = nullptr;
    // Declared after cluster_, so it is destroyed first, while the cluster still exists.
    std::unique_ptr<ServerConnection> connection_;
};

TEST_F(FaultKnobsTest, FailsTheNextCallsThatMatch) {
    FaultKnobs& knobs = server_->faults().knobs();
    // The filter leaves the road at its default, kAny. The query sent next must not use up one of
    // the two failures, or the second read below would succeed.
    knobs.FailNext(2, error::kChunkServerChunkReadOrWriteIoError,
                   {"DealChunkIORequest", ::store::READ});
    ::store::ChunkIOResponse response;
    ASSERT_EQ(
        connection_->Call(EventRequest(::store::QUERY, kChunk, replica_.vdisk_id), {}, &response),
        0);
    EXPECT_EQ(response.r(), 0) << "a query does not match the filter";
    for (int call = 0; call < 2; ++call) {
        ::store::ChunkIOResponse failed;
        std::string reply;
        ASSERT_EQ(ReadAll(&failed, &reply), 0);
        EXPECT_EQ(failed.r(), error::kChunkServerChunkReadOrWriteIoError);
        EXPECT_EQ(reply, "") << "a failed call is not served";
    }
    ::store::ChunkIOResponse served;
    std::string reply;
    ASSERT_EQ(ReadAll(&served, &reply), 0);
    EXPECT_EQ(served.r(), 0);
    EXPECT_EQ(reply, data_);

    // Two failed reads and one served read: a call counts whether or not it was served.
    EXPECT_EQ(knobs.Received({"DealChunkIORequest", ::store::READ}), 3u);
    EXPECT_EQ(knobs.Received({"DealChunkIORequest", ::store::WRITE}), 1u);
    // One append from SetUp, one query and three reads.
    EXPECT_EQ(knobs.Received(), 5u);
    knobs.ResetCounters();
    EXPECT_EQ(knobs.Received(), 0u);
}

TEST_F(FaultKnobsTest, FailsMasterCallsAndTheLeaderQuestion) {
    rpc::Channel channel;
    ASSERT_EQ(channel.Init(cluster_->master_addresses().at(0).c_str(), nullptr), 0);
    ::store::ChunkMasterService_Stub stub(&channel);
    FaultKnobs& knobs = cluster_->master(0).faults().knobs();
    knobs.FailNext(1, error::kChunkMasterIsNotLeader, {"DealAskRequest"});
    // Both knobs wait in the same list. The two DealAskRequest calls pass over this one because
    // its method differs, so it is still there for the map request at the end.
    knobs.FailNext(1, error::kChunkMasterCdmapIsNotExist, {"DealChunkDistributionMapRequest"});
    // The first pass uses up the knob and gets success false; the second is served normally. In
    // both passes the rpc itself succeeds, as the failure travels inside the response.
    for (bool expect_success : {false, true}) {
        rpc::Controller cntl;
        ::store::AskChunkMasterRequest request;
        ::store::AskChunkMasterResponse response;
        stub.DealAskRequest(&cntl, &request, &response, nullptr);
        ASSERT_FALSE(cntl.Failed());
        EXPECT_EQ(response.success(), expect_success);
    }
    rpc::Controller cntl;
    ::store::ChunkDistributionMapRequest request;
    request.set_pool_id(1);
    ::store::ChunkDistributionMapResponse response;
    stub.DealChunkDistributionMapRequest(&cntl, &request, &response, nullptr);
    EXPECT_EQ(response.r(), error::kChunkMasterCdmapIsNotExist);
    EXPECT_FALSE(response.has_cdmap());
    EXPECT_EQ(knobs.Received({"DealAskRequest"}), 2u);
}

TEST_F(FaultKnobsTest, DelaysReplies) {
    // Long enough to measure, yet below the connection's 500 ms time-out, so the delayed read
    // still succeeds.
    server_->faults().knobs().SetDelay(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    ::store::ChunkIOResponse response;
    ASSERT_EQ(ReadAll(&response), 0);
    EXPECT_EQ(response.r(), 0);
    // Only a lower bound is checked, so a slow machine cannot fail the test. The start is taken
    // before the call, which makes the measured time include the whole delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // A delay has no count that runs out, so it stays until it is removed with 0. The read after
    // it checks only that the server still answers, not how fast.
    server_->faults().knobs().SetDelay(std::chrono::milliseconds(0));
    ASSERT_EQ(ReadAll(&response), 0);
}

TEST_F(FaultKnobsTest, DroppedRepliesMakeTheClientTimeOut) {
    server_->faults().knobs().DropNext(1);
    ::store::ChunkIOResponse response;
    EXPECT_NE(ReadAll(&response), 0) << "no reply within the 500 ms time-out";
    // The server keeps hold of the dropped call instead of finishing it, which is what the stop
    // further down has to release.
    EXPECT_EQ(server_->faults().held_replies(), 1u);
    ASSERT_EQ(ReadAll(&response), 0) << "the next call is answered";
    EXPECT_EQ(response.r(), 0);
    // Stopping the server releases the dropped call instead of waiting for it.
    ASSERT_EQ(cluster_->StopChunkServer(server_->name()), 0);
    EXPECT_EQ(server_->faults().held_replies(), 0u);
}

TEST_F(FaultKnobsTest, ClosesTheConnectionInsteadOfAnswering) {
    // Limited to queries, so the read that follows could not trigger the knob even if it were
    // still set.
    server_->faults().knobs().CloseConnectionOnNext(1, {"DealChunkIORequest", ::store::QUERY});
    ::store::ChunkIOResponse response;
    EXPECT_NE(
        connection_->Call(EventRequest(::store::QUERY, kChunk, replica_.vdisk_id), {}, &response),
        0);
    ASSERT_EQ(ReadAll(&response), 0) << "a new connection serves the next call";
    EXPECT_EQ(response.r(), 0);
}

TEST_F(FaultKnobsTest, AStoppedServerRestartsOnItsPortWithItsShards) {
    const std::string address = cluster_->chunk_server_address(server_->name());
    ASSERT_EQ(cluster_->StopChunkServer(server_->name()), 0);
    EXPECT_EQ(cluster_->StopChunkServer(server_->name()), -1) << "already stopped";
    ::store::ChunkIOResponse response;
    EXPECT_NE(ReadAll(&response), 0);
    ASSERT_EQ(cluster_->RestartChunkServer(server_->name()), 0);
    // The address has to be the same, because connection_ was built with it in SetUp and is used
    // again for the next read.
    EXPECT_EQ(cluster_->chunk_server_address(server_->name()), address);
    std::string reply;
    ASSERT_EQ(ReadAll(&response, &reply), 0);
    EXPECT_EQ(response.r(), 0);
    EXPECT_EQ(reply, data_);

    ASSERT_EQ(cluster_->StopMaster(1), 0);
    ASSERT_EQ(cluster_->RestartMaster(1), 0);
    EXPECT_EQ(cluster_->RestartMaster(1), -1) << "already running";
    // A stop that finds nothing to stop returns -1, for a master index as for a server name.
    EXPECT_EQ(cluster_->StopMaster(7), -1);
    EXPECT_EQ(cluster_->StopChunkServer("nobody"), -1);
}

TEST_F(FaultKnobsTest, CorruptsReadReplies) {
    FaultKnobs& knobs = server_->faults().knobs();
    knobs.CorruptNext(1, Corruption::kFlipDataByte);
    ::store::ChunkIOResponse response;
    std::string reply;
    ASSERT_EQ(ReadAll(&response, &reply), 0);
    ASSERT_EQ(reply.size(), data_.size());
    // The operator ~ promotes its operand to int; the cast back to char keeps the comparison
    // independent of whether char is signed.
    EXPECT_EQ(reply[0], static_cast<char>(~data_[0]));
    EXPECT_EQ(reply.substr(1), data_.substr(1));

    knobs.CorruptNext(1, Corruption::kShortAttachment);
    ASSERT_EQ(ReadAll(&response, &reply), 0);
    // The length still announces 4,096 bytes while only 2,048 arrive. This disagreement is what a
    // client has to notice.
    EXPECT_EQ(response.data_length(), 4096u);
    EXPECT_EQ(reply, data_.substr(0, 2048));

    ASSERT_EQ(ReadAll(&response, &reply), 0);
    EXPECT_EQ(reply, data_) << "the knob was used up";
}

TEST_F(FaultKnobsTest, CorruptsMaps) {
    rpc::Channel channel;
    ASSERT_EQ(channel.Init(cluster_->master_addresses().at(0).c_str(), nullptr), 0);
    ::store::ChunkMasterService_Stub stub(&channel);
    cluster_->master(0).faults().knobs().CorruptNext(1, Corruption::kBrokenMap);
    rpc::Controller cntl;
    ::store::ChunkDistributionMapRequest request;
    request.set_pool_id(1);
    ::store::ChunkDistributionMapResponse response;
    stub.DealChunkDistributionMapRequest(&cntl, &request, &response, nullptr);
    // Without this check a failed rpc would leave an empty response, and the comparisons below
    // would fail for a misleading reason.
    ASSERT_FALSE(cntl.Failed());
    // 6 is not a power of two, which is the first of the two defects; the second is a list of
    // groups shorter than the announced count.
    EXPECT_EQ(response.cdmap().pool().total_pg_cnt(), 6u);
    EXPECT_LT(static_cast<uint32_t>(response.cdmap().pgs_set().pgs_size()),
              response.cdmap().pool().avail_pg_cnt());
}

}  // namespace
}  // namespace zumet::vorn::testcluster
