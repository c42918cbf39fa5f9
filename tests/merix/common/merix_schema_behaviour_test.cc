// Behaviour of the file system's generated schema code that the merix client relies on: default
// rpc bodies, stubs over a channel they may or may not own, and wire forms of zero values,
// packed lists and absent result parts.

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "merix/common/master_client.pb.h"
#include "merix/common/mds_client.pb.h"
#include "merix/common/merix_type.pb.h"
#include "store/schema_testing.h"

// The generated enumerators ::merix::FILE and ::merix::DIR live beside libc's ::FILE and ::DIR
// without hiding them, as long as package merix is never pulled into scope.
static_assert(::merix::FILE == 0 && ::merix::DIR == 1);
// Compiling is already the check: both names here must still resolve to libc's types. An
// enumerator that hid one of them would make the pointer type ill-formed.
static_assert(sizeof(::FILE*) == sizeof(::DIR*));

namespace zumet::vorn::schema_testing {
namespace {

// The generated service base has a protected constructor, so an instance needs a derived class.
// Overriding nothing leaves the generated default body behind every rpc.
class UnimplementedFsMaster : public ::merix::ClientToFsMasterService {};
class UnimplementedMds : public ::merix::ClientToMdsMetaService {};

TEST(MerixServices, DefaultBodiesFailEveryRpcAndRunDoneOnce) {
    UnimplementedFsMaster fs_master;
    UnimplementedMds mds;
    ExpectEveryRpcUnimplemented(fs_master);
    ExpectEveryRpcUnimplemented(mds);
}

TEST(MerixStubs, ForwardEveryRpcToTheChannelUnchanged) {
    RecordingChannel master_channel;
    ::merix::ClientToFsMasterService_Stub fs_master(&master_channel);
    // A stub derives from its service class and reports the same descriptor object, so comparing
    // the two pointers is enough.
    EXPECT_EQ(fs_master.GetDescriptor(), ::merix::ClientToFsMasterService::descriptor());
    ExpectEveryRpcForwarded(fs_master, master_channel);

    RecordingChannel mds_channel;
    ::merix::ClientToMdsMetaService_Stub mds(&mds_channel);
    EXPECT_EQ(mds.GetDescriptor(), ::merix::ClientToMdsMetaService::descriptor());
    ExpectEveryRpcForwarded(mds, mds_channel);
}

TEST(MerixStubs, TypedRpcUsesItsOwnSlot) {
    RecordingChannel channel;
    ::merix::ClientToMdsMetaService_Stub stub(&channel);
    ::merix::OpenInodeRequest request;
    ::merix::OpenInodeResponse response;
    TestController controller;
    CountingClosure done;
    stub.DealOpenInodeRequest(&controller, &request, &response, &done);
    ASSERT_EQ(channel.calls().size(), 1u);
    // Method indexes count from zero in declaration order, so 11 is the twelfth rpc of the
    // service. Moving or inserting an rpc before it changes this number.
    EXPECT_EQ(channel.calls()[0].method->index(), 11);
    EXPECT_EQ(channel.calls()[0].method->name(), "DealOpenInodeRequest");
    // The closure is compared by address: the stub passes on the caller's own object, not a
    // wrapper.
    EXPECT_EQ(channel.calls()[0].done, &done);
}

TEST(MerixStubs, DeleteTheChannelOnlyWhenTheyOwnIt) {
    ExpectChannelOwnership<::merix::ClientToFsMasterService_Stub>();
    ExpectChannelOwnership<::merix::ClientToMdsMetaService_Stub>();
}

TEST(MerixWire, ZeroValuesAreNotWritten) {
    ::merix::MetaInfo file_entry;
    file_entry.set_type(::merix::FILE);
    file_entry.set_path("a");
    // FILE is 0, so type leaves no bytes. Path is field 2, length-delimited: (2 << 3) | 2 = 0x12,
    // then length 1 and the letter. The literal is split because "\x01a" would be read as one
    // longer hex escape.
    EXPECT_EQ(file_entry.SerializeAsString(), std::string("\x12\x01"
                                                          "a",
                                                          3));

    ::merix::ShardVersion inode_shard;
    inode_shard.set_type(::merix::INODE_SHARD_VERSION);
    inode_shard.set_ver(7);
    // INODE_SHARD_VERSION is 0 and is left out. Field 2 as a varint has the tag 2 << 3 = 0x10,
    // followed by 7.
    EXPECT_EQ(inode_shard.SerializeAsString(), std::string("\x10\x07", 2));

    ::merix::CloseFileRequest close;
    close.set_inode_no(5);
    // Setting MODE_RO explicitly gives the same bytes as never setting it, so a receiver can't
    // tell the two apart.
    close.set_mode(::merix::MODE_RO);
    EXPECT_EQ(close.SerializeAsString(), std::string("\x10\x05", 2));
    close.set_mode(::merix::MODE_RW);
    EXPECT_EQ(close.SerializeAsString(), std::string("\x10\x05\x20\x01", 4));  // mode is field 4

    ::merix::ClientHeartbeatRequest heartbeat;
    heartbeat.set_client_id(5);
    // An empty fsid_list leaves out its tag too, not only its elements.
    EXPECT_EQ(heartbeat.SerializeAsString(), std::string("\x08\x05", 2));
}

TEST(MerixWire, RepeatedNumbersArePacked) {
    ::merix::ClientHeartbeatRequest heartbeat;
    heartbeat.set_client_id(5);
    heartbeat.add_fsid_list(1);
    heartbeat.add_fsid_list(300);
    // One tag and one length cover the whole list: 0x12 is field 2, length-delimited, with 3
    // bytes. 1 takes one byte; 300 = 2 * 128 + 44 takes two, low group first: 44 | 0x80 = 0xac,
    // then 0x02.
    EXPECT_EQ(heartbeat.SerializeAsString(), std::string("\x08\x05\x12\x03\x01\xac\x02", 7));

    ::merix::ClientHeartbeatResponse response;
    response.add_locked_inodes(uint64_t{1} << 32);
    response.add_locked_inodes(2);
    // Bit 32 lies in the fifth group of seven bits, so four empty groups (0x80) come before 1 << 4
    // = 0x10. With the one byte for 2 that makes a length of 6.
    EXPECT_EQ(response.SerializeAsString(), std::string("\x1a\x06\x80\x80\x80\x80\x10\x02", 8));
}

TEST(MerixWire, AbsentResultPartReadsAsSuccess) {
    ::merix::CreateDirResponse create;
    ASSERT_TRUE(create.ParseFromString(""));
    EXPECT_FALSE(create.has_response());
    // Reading an unset submessage gives the default instance, whose r is 0. Only has_response()
    // tells a missing result from a reported success.
    EXPECT_EQ(create.response().r(), 0);

    // r 0 and no inode: an empty inode, no chunks.
    ::merix::OpenInodeResponse open;
    // 0x0a is field 1, length-delimited, with length 0: metainfo is present but empty. The
    // explicit size keeps the NUL byte in the string.
    ASSERT_TRUE(open.ParseFromString(std::string("\x0a\x00", 2)));
    EXPECT_TRUE(open.has_metainfo());
    EXPECT_EQ(open.metainfo().r(), 0);
    EXPECT_FALSE(open.has_inode_info());
    EXPECT_EQ(open.inode_info().i_no(), 0u);
    EXPECT_EQ(open.inode_info().data_map_size(), 0);
}

TEST(MerixEnums, ValidityFollowsTheDeclaredNumbers) {
    struct Case {
        // The generated _IsValid functions share the signature bool(int), so one table can hold
        // checks for different enums.
        bool (*is_valid)(int);
        int value;
        bool valid;
    };
    const Case cases[] = {
        {::merix::FSMetaType_IsValid, 0, true},    {::merix::FSMetaType_IsValid, 1, true},
        {::merix::FSMetaType_IsValid, 2, false},   {::merix::FSMetaType_IsValid, -1, false},
        {::merix::ShardType_IsValid, 1, true},     {::merix::ShardType_IsValid, 2, false},
        {::merix::VersionType_IsValid, 1, true},   {::merix::VersionType_IsValid, 2, false},
        {::merix::INodeOpenMode_IsValid, 2, true}, {::merix::INodeOpenMode_IsValid, 3, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.is_valid(c.value), c.valid) << "value " << c.value;
    }
    EXPECT_EQ(::merix::FSMetaType_descriptor()->full_name(), "merix.FSMetaType");
    EXPECT_EQ(::merix::ShardType_descriptor()->full_name(), "merix.ShardType");
    EXPECT_EQ(::merix::VersionType_descriptor()->full_name(), "merix.VersionType");
    EXPECT_EQ(::merix::INodeOpenMode_descriptor()->full_name(), "merix.INodeOpenMode");
}

}  // namespace
}  // namespace zumet::vorn::schema_testing
