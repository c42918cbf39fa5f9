// The io_address format, the disk address table rebuilt from map answers, the shard address
// fill-ins and the sharing of RPC channels by address.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/chunk_master.pb.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/client/common/chunkserverclient/io_address.h"

namespace zumet::vorn::store::cc {
namespace {

// The cases fix how ParseIoAddress reads the text. Of two entries, the first gives the data
// address and the second the control address; a single entry serves as both. The "@n" suffix is
// cut from the data address but stays in the control address, so "addrA@3" gives control "addrA@3"
// and data "addrA" with sub-queue 3.
TEST(IoAddressTest, DerivesControlDataAndSubQueue) {
    struct Case {
        std::string io_address;
        std::string control;
        std::string data;
        bool has_sub_queue;
        uint32_t sub_queue;
    };
    // Empty pieces between separators are skipped: ",,addrA@@2,,addrB," reduces to addrA with
    // sub-queue 2, then addrB. Three entries leave the control address empty but still take the
    // data address from the first. The number is read leniently: "7x" gives 7, "x" gives 0 and "
    // -1" wraps to 0xFFFFFFFF, each with has_sub_queue set.
    const std::vector<Case> cases = {
        {"addrA@3,addrB", "addrB", "addrA", true, 3},
        {"addrA", "addrA", "addrA", false, 0},
        {"addrA@3", "addrA@3", "addrA", true, 3},
        {",,addrA@@2,,addrB,", "addrB", "addrA", true, 2},
        {"addrA,addrB,addrC", "", "addrA", false, 0},
        {"addrA@x", "addrA@x", "addrA", true, 0},
        {"addrA@2@5", "addrA@2@5", "addrA", true, 2},
        {"addrA@7x", "addrA@7x", "addrA", true, 7},
        {"addrA@ -1", "addrA@ -1", "addrA", true, 0xFFFFFFFF},
        {"@@", "@@", "", false, 0},
        {"", "", "", false, 0},
        {",,,", "", "", false, 0},
        {"127.0.0.1:9000@1,127.0.0.1:9001", "127.0.0.1:9001", "127.0.0.1:9000", true, 1},
    };
    for (const Case& c : cases) {
        // The cases share the same assertions, so the trace is what tells which address failed.
        SCOPED_TRACE(c.io_address);
        const IoAddress parsed = ParseIoAddress(c.io_address);
        EXPECT_EQ(parsed.control_address, c.control);
        EXPECT_EQ(parsed.data_address, c.data);
        EXPECT_EQ(parsed.has_sub_queue, c.has_sub_queue);
        EXPECT_EQ(parsed.sub_queue, c.sub_queue);
    }
}

::store::ChunkDistributionMapResponse MapAnswer(
    const std::vector<std::pair<uint32_t, std::string>>& vdisks) {
    ::store::ChunkDistributionMapResponse answer;
    // For an empty list mutable_cdmap() is never called, so the answer then carries no map.
    for (const auto& [vdisk_id, io_address] : vdisks) {
        ::store::VDiskInfo* vdisk = answer.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
        vdisk->set_vdisk_id(vdisk_id);
        vdisk->set_io_address(io_address);
    }
    return answer;
}

class DiskTableTest : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so no test runs on a client that did
    // not initialize.
    void SetUp() override { ASSERT_EQ(impl_.Init(&options_), 0); }

    // Init receives a pointer to these options. Being declared before impl_, they are destroyed
    // after it.
    ChunkClientOptions options_;
    ChunkServerClientImpl impl_{/*sub_queue=*/4};
};

// The answers are applied in turn to one table, so each step's expectations depend on the entry
// and cached channel left by the step before. Keep the order when adding a step.
TEST_F(DiskTableTest, MapAnswersAddAndUpdateEntries) {
    const auto first = MapAnswer({{1, "127.0.0.1:7001@3,127.0.0.1:8001"}, {2, ""}});
    impl_.NotifyCDMapChanged(&first);
    const DiskAddressInfo* disk1 = impl_.FindDisk(1);
    ASSERT_NE(disk1, nullptr);
    EXPECT_EQ(disk1->cntl_addr, "127.0.0.1:8001");
    EXPECT_EQ(disk1->data_addr, "127.0.0.1:7001");
    EXPECT_EQ(disk1->sub_queue_id, 3u);
    const DiskAddressInfo* disk2 = impl_.FindDisk(2);  // an empty io_address still makes one
    ASSERT_NE(disk2, nullptr);
    EXPECT_EQ(disk2->cntl_addr, "");
    EXPECT_EQ(disk2->data_addr, "");
    EXPECT_EQ(disk2->sub_queue_id, 0u);

    // This call also stores the channel in disk 1's entry; the cs_channel comparisons below rely
    // on it. The test starts no server on these ports, so creating a channel must not need a peer
    // that answers.
    CSChannel* channel = impl_.GetOrCreateCSChannel(1);
    ASSERT_NE(channel, nullptr);

    // Only the sub-queue changes: the cached channel stays.
    const auto requeue = MapAnswer({{1, "127.0.0.1:7001@9,127.0.0.1:8001"}});
    impl_.NotifyCDMapChanged(&requeue);
    EXPECT_EQ(impl_.FindDisk(1)->sub_queue_id, 9u);
    EXPECT_EQ(impl_.FindDisk(1)->cs_channel, channel);

    // A data address without a sub-queue reads as sub-queue 0; the control channel stays.
    const auto moved_data = MapAnswer({{1, "127.0.0.1:7002,127.0.0.1:8001"}});
    impl_.NotifyCDMapChanged(&moved_data);
    EXPECT_EQ(impl_.FindDisk(1)->data_addr, "127.0.0.1:7002");
    EXPECT_EQ(impl_.FindDisk(1)->sub_queue_id, 0u);
    EXPECT_EQ(impl_.FindDisk(1)->cs_channel, channel);

    // A new control address drops the cached channel; going back reuses the table's channel.
    const auto moved_control = MapAnswer({{1, "127.0.0.1:7002,127.0.0.1:8002"}});
    impl_.NotifyCDMapChanged(&moved_control);
    EXPECT_EQ(impl_.FindDisk(1)->cs_channel, nullptr);
    CSChannel* other = impl_.GetOrCreateCSChannel(1);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, channel);
    // This moves the control address from port 8002 back to 8001. Getting the old pointer shows
    // two things: the channel cached for 8002 was not kept in the entry, and the channel for 8001
    // outlived the time when disk 1 no longer pointed to it.
    impl_.NotifyCDMapChanged(&first);
    EXPECT_EQ(impl_.GetOrCreateCSChannel(1), channel);

    // A vdisk missing from a later answer keeps its entry.
    EXPECT_NE(impl_.FindDisk(2), nullptr);
}

// Sharing goes by control address. Disks 1 and 2 differ in id and sub-queue but both name port
// 8001, so they must get the same pointer.
TEST_F(DiskTableTest, DisksOfOneAddressShareOneChannel) {
    const auto answer = MapAnswer({{1, "127.0.0.1:7001@1,127.0.0.1:8001"},
                                   {2, "127.0.0.1:7001@2,127.0.0.1:8001"},
                                   {3, "127.0.0.1:8003"}});
    impl_.NotifyCDMapChanged(&answer);
    CSChannel* first = impl_.GetOrCreateCSChannel(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(impl_.GetOrCreateCSChannel(2), first);
    // Disk 3 has a single entry, so its control address is its data address, port 8003, and it
    // needs a channel of its own.
    CSChannel* third = impl_.GetOrCreateCSChannel(3);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third, first);

    CSChannel* looked_up = nullptr;
    // Asking by address finds the channel the disks already use, so this path and the per-disk
    // path share one table.
    EXPECT_EQ(impl_.CreateChannel("127.0.0.1:8001", &looked_up), 0);
    EXPECT_EQ(looked_up, first);
    // The output pointer is optional: with null the call still reports 0 for an address that has a
    // channel.
    EXPECT_EQ(impl_.CreateChannel("127.0.0.1:8001", nullptr), 0);
}

TEST_F(DiskTableTest, MissingDiskOrBadAddressGivesNoChannel) {
    EXPECT_EQ(impl_.GetOrCreateCSChannel(42), nullptr);
    // 77 is a marker for "not written". Zero would not do, because it is also the result for an
    // address without a sub-queue.
    uint32_t sub_queue = 77;
    EXPECT_EQ(impl_.GetOrCreateRdmaChannel(42, &sub_queue), nullptr);
    EXPECT_EQ(sub_queue, 77u);

    const auto answer = MapAnswer({{5, ""}, {6, "a,b,c"}});
    impl_.NotifyCDMapChanged(&answer);
    EXPECT_EQ(impl_.GetOrCreateCSChannel(5), nullptr);  // empty control address
    EXPECT_EQ(impl_.GetOrCreateCSChannel(6), nullptr);  // three entries: no control address
    CSChannel* channel = nullptr;
    // A control address that cannot be used gives an error code here and leaves the output null,
    // while the per-disk lookups above report failure by a null return.
    EXPECT_EQ(impl_.CreateChannel("not an address", &channel), -12308);
    EXPECT_EQ(channel, nullptr);
    // An empty data address is no own-protocol target: the lookup of a known disk fails too.
    EXPECT_EQ(impl_.GetOrCreateRdmaChannel(5, &sub_queue), nullptr);
    EXPECT_EQ(sub_queue, 77u);
}

TEST_F(DiskTableTest, SecondInitChangesNothing) {
    ChunkClientOptions other;
    other.cs_rpc_timeout_ms = 1;
    // SetUp already made the first Init, so a repeated call with different options must still
    // return 0 rather than an error.
    EXPECT_EQ(impl_.Init(&other), 0);
    EXPECT_EQ(impl_.Shutdown(), 0);
}

TEST(ShardAddressTest, ControlAndDataAddresses) {
    // Neither Init nor a map answer comes before the calls, so both fill-ins must work from the
    // shard record alone.
    ChunkServerClientImpl impl(0);
    const std::string io_address = "10.0.0.1:7000@5,10.0.0.1:8000";
    ShardInfoS shard;
    shard.vdisk_id = 17;
    shard.shard_idx = 2;
    shard.shard_gen = 99;
    // The record holds a pointer to the string, so the string must stay alive while the record is
    // used.
    shard.io_address = &io_address;

    LocalDiskAddress control;
    // These values are preset to show what gets written: the control fill-in resets the sub-queue
    // from 12 to 0, but leaves shard_gen at 3 although the record holds 99.
    control.sub_queue_id = 12;
    control.shard_gen = 3;
    impl.GetControlLocalDiskAddr(shard, &control);
    EXPECT_EQ(control.disk_id, 17u);
    EXPECT_EQ(control.shard_idx, 2u);
    EXPECT_EQ(control.addr, "10.0.0.1:8000");
    EXPECT_EQ(control.sub_queue_id, 0u);
    EXPECT_EQ(control.shard_gen, 3u);  // not written

    LocalDiskAddress data;
    impl.GetDataLocalDiskAddr(shard, &data);
    EXPECT_EQ(data.addr, "10.0.0.1:7000");
    EXPECT_EQ(data.sub_queue_id, 5u);

    const std::string plain = "10.0.0.2:7000";
    shard.io_address = &plain;
    // Unlike the control fill-in, the data fill-in does not reset a missing sub-queue, so a reused
    // LocalDiskAddress keeps its old value, here 8. A caller that needs 0 must set it first.
    data.sub_queue_id = 8;
    impl.GetDataLocalDiskAddr(shard, &data);
    EXPECT_EQ(data.addr, "10.0.0.2:7000");
    EXPECT_EQ(data.sub_queue_id, 8u);  // no sub-queue in the address: not written
}

}  // namespace
}  // namespace zumet::vorn::store::cc
