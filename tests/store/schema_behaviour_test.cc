// Behaviour of the chunk store's generated schema code that the clients rely on: default rpc
// bodies, stubs over a channel they may or may not own, and wire forms (empty messages, packed
// ids, map entries, open enums, enum validity).

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "store/chunk_distribution_map.pb.h"
#include "store/chunk_master.pb.h"
#include "store/chunk_server.pb.h"
#include "store/schema_testing.h"
#include "store/store_type.pb.h"

// The generated enumerator ::store::FILE lives beside libc's ::FILE without hiding it, as long as
// package store is never pulled into scope.
static_assert(::store::FILE == 1);
// The size itself is beside the point: the line compiles only while `::FILE` still names a type at
// global scope. A generated enumerator that leaked out of package store would hide that type and
// break the build here.
static_assert(sizeof(::FILE*) == sizeof(void*));

namespace zumet::vorn::schema_testing {
namespace {

using google::protobuf::Service;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// Service objects that are not stubs: every rpc keeps its default body.
class UnimplementedChunkServer : public ::store::ChunkServerService {};
class UnimplementedChunkMaster : public ::store::ChunkMasterService {};

// Neither class overrides an rpc, so the helper's calls through the generic CallMethod end in the
// default bodies.
TEST(StoreServices, DefaultBodiesFailEveryRpcAndRunDoneOnce) {
    UnimplementedChunkServer chunk_server;
    UnimplementedChunkMaster chunk_master;
    ExpectEveryRpcUnimplemented(chunk_server);
    ExpectEveryRpcUnimplemented(chunk_master);
}

// Here the typed methods are called directly, without the dispatch by method descriptor that the
// generic check goes through. One rpc per service is enough to tie the typed name to its error
// text.
TEST(StoreServices, TypedDefaultBodyNamesItsRpc) {
    UnimplementedChunkServer chunk_server;
    ::store::ChunkIORequest request;
    ::store::ChunkIOResponse response;
    TestController controller;
    CountingClosure done;
    chunk_server.DealChunkIORequest(&controller, &request, &response, &done);
    EXPECT_TRUE(controller.Failed());
    EXPECT_EQ(controller.ErrorText(), "Method DealChunkIORequest() not implemented.");
    EXPECT_EQ(done.runs(), 1);

    UnimplementedChunkMaster chunk_master;
    ::store::AskChunkMasterRequest ask;
    ::store::AskChunkMasterResponse answer;
    // Reset() wipes the first failure before the controller is used again. The closure is not
    // reset, so its count runs on from 1 to 2 with the second call.
    controller.Reset();
    chunk_master.DealAskRequest(&controller, &ask, &answer, &done);
    EXPECT_EQ(controller.ErrorText(), "Method DealAskRequest() not implemented.");
    EXPECT_EQ(done.runs(), 2);
}

TEST(StoreStubs, ForwardEveryRpcToTheChannelUnchanged) {
    RecordingChannel server_channel;
    ::store::ChunkServerService_Stub chunk_server(&server_channel);
    // This is pointer equality: the stub shares the service's own descriptor. The forwarding check
    // below depends on it, since it compares method descriptors by address as well.
    EXPECT_EQ(chunk_server.GetDescriptor(), ::store::ChunkServerService::descriptor());
    ExpectEveryRpcForwarded(chunk_server, server_channel);

    RecordingChannel master_channel;
    ::store::ChunkMasterService_Stub chunk_master(&master_channel);
    EXPECT_EQ(chunk_master.GetDescriptor(), ::store::ChunkMasterService::descriptor());
    ExpectEveryRpcForwarded(chunk_master, master_channel);
}

TEST(StoreStubs, TypedRpcUsesItsOwnSlot) {
    RecordingChannel channel;
    ::store::ChunkMasterService_Stub stub(&channel);
    ::store::AskChunkMasterRequest request;
    ::store::AskChunkMasterResponse response;
    TestController controller;
    // A null `done` asks for a synchronous call. The recording channel returns at once without
    // filling the response, so nothing here waits.
    stub.DealAskRequest(&controller, &request, &response, nullptr);
    // The size has to be asserted first, because the lines below index calls()[0].
    ASSERT_EQ(channel.calls().size(), 1u);
    // Slots count from 0 in order of declaration, so index 10 is the eleventh rpc. Inserting or
    // moving an rpc ahead of it would change the number.
    EXPECT_EQ(channel.calls()[0].method->index(), 10);
    EXPECT_EQ(channel.calls()[0].method->name(), "DealAskRequest");
    // Addresses are compared, not contents: the channel must get the caller's own objects, or a
    // response filled by the channel would not reach the caller.
    EXPECT_EQ(channel.calls()[0].request, &request);
    EXPECT_EQ(channel.calls()[0].response, &response);
}

TEST(StoreStubs, DeleteTheChannelOnlyWhenTheyOwnIt) {
    // The values run against a boolean reading: owning the channel is 0 and not owning it is 1.
    EXPECT_EQ(Service::STUB_OWNS_CHANNEL, 0);
    EXPECT_EQ(Service::STUB_DOESNT_OWN_CHANNEL, 1);
    ExpectChannelOwnership<::store::ChunkServerService_Stub>();
    ExpectChannelOwnership<::store::ChunkMasterService_Stub>();
}

TEST(StoreWire, RequestsWithoutFieldsAreZeroBytes) {
    EXPECT_EQ(::store::PoolListRequest().SerializeAsString(), "");
    EXPECT_EQ(::store::ClusterInfoRequest().SerializeAsString(), "");
    EXPECT_EQ(::store::AskChunkMasterRequest().SerializeAsString(), "");
    ::store::AskChunkMasterRequest parsed;
    // Proto3 has no required fields, so zero bytes are a complete message and parsing them
    // succeeds.
    EXPECT_TRUE(parsed.ParseFromString(""));
}

TEST(StoreWire, FalseLeaderFlagIsNotWritten) {
    ::store::AskChunkMasterResponse response;
    // False is the default of a proto3 bool without presence, so setting it explicitly leaves no
    // trace on the wire. A reader sees the same false whether the flag was set or not.
    response.set_success(false);
    ::store::CDMapInfo* info = response.add_cdmap_info();
    // Inside the entry, 08 03 is field 1 as a varint and 10 09 is field 2. Those four bytes
    // explain the length 0x04, and tag plus length bring the whole message to six.
    info->set_pool_id(3);
    info->set_cdmap_ver(9);
    // Only field 2 (tag 0x12): the entry {pool_id 3, cdmap_ver 9}.
    EXPECT_EQ(response.SerializeAsString(), std::string("\x12\x04\x08\x03\x10\x09", 6));
}

TEST(StoreWire, RepeatedIdsArePacked) {
    ::store::ChunkAllocResponse alloc;
    alloc.add_chunk_id(1);
    // 150 needs two varint bytes: its low seven bits are 0x16, written as 0x96 with the
    // continuation bit, followed by 0x01 for the remaining 128.
    alloc.add_chunk_id(150);
    // Bit 56 is the first bit of the ninth group of seven, so this id takes nine bytes: 0x82 for
    // the low 2, seven times 0x80, then 0x01. With one byte for 1 and two for 150 that makes the
    // 12 of the length byte.
    alloc.add_chunk_id((uint64_t{1} << 56) | 2);  // pool 1
    // One field 2, length-delimited (tag 0x12), 12 bytes of varints.
    EXPECT_EQ(alloc.SerializeAsString(), std::string("\x12\x0c"
                                                     "\x01"
                                                     "\x96\x01"
                                                     "\x82\x80\x80\x80\x80\x80\x80\x80\x01",
                                                     14));

    ::store::PoolCapacityRequest capacity;
    for (uint32_t pool : {1u, 2u, 3u}) {
        capacity.add_pool_ids(pool);
    }
    EXPECT_EQ(capacity.SerializeAsString(), std::string("\x0a\x03\x01\x02\x03", 5));

    // A peer that writes the ids unpacked is still understood.
    ::store::ChunkAllocResponse unpacked;
    // Tag 0x10 is field 2 with wire type varint, repeated before each element. Parsers take both
    // forms of a repeated numeric field, whichever one the schema writes.
    ASSERT_TRUE(unpacked.ParseFromString(std::string("\x10\x05\x10\x07", 4)));
    ASSERT_EQ(unpacked.chunk_id_size(), 2);
    EXPECT_EQ(unpacked.chunk_id(0), 5u);
    EXPECT_EQ(unpacked.chunk_id(1), 7u);
}

TEST(StoreWire, MapFieldsAreRepeatedKeyValueEntries) {
    const google::protobuf::Descriptor* push = ::store::ScrubResultPushRequest::descriptor();
    // The schema compiler makes this nested type itself and derives its name from the field:
    // scrub_results gives ScrubResultsEntry.
    const google::protobuf::Descriptor* entry = push->FindNestedTypeByName("ScrubResultsEntry");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->options().map_entry());
    EXPECT_EQ(push->FindFieldByNumber(3)->message_type(), entry);
    const google::protobuf::Descriptor* shard_entry =
        ::store::ChunkScrubResult::descriptor()->FindNestedTypeByName("ShardsResultsEntry");
    ASSERT_NE(shard_entry, nullptr);
    EXPECT_TRUE(shard_entry->options().map_entry());

    ::store::ScrubResultPushRequest request;
    request.set_count(2);
    // The second key does not fit in 32 bits. Cut to 32 bits it would become 0, which matches
    // neither key in the check below.
    const uint64_t keys[] = {7, uint64_t{1} << 40};
    for (uint64_t key : keys) {
        ::store::ChunkScrubResult& result = (*request.mutable_scrub_results())[key];
        // Deriving the id from the key lets the wire check below prove that a value travels with
        // its own key: key 7 must come with chunk_id 8.
        result.set_chunk_id(key + 1);
        (*result.mutable_shards_results())[4].set_disk_id(11);
    }

    // An UnknownFieldSet parses without a schema, so it shows the raw field numbers and wire types
    // that a peer without map support would see.
    UnknownFieldSet wire;
    ASSERT_TRUE(wire.ParseFromString(request.SerializeAsString()));
    int entries = 0;
    for (int i = 0; i < wire.field_count(); ++i) {
        const UnknownField& field = wire.field(i);
        // The count set above is on the wire too, under another number, and is skipped.
        if (field.number() != 3) {
            continue;
        }
        ++entries;
        // The wire type is asserted before length_delimited() is read, because that accessor is
        // valid only for a field of this type. The same holds for the varint() and
        // length_delimited() calls on the entry's two fields.
        ASSERT_EQ(field.type(), UnknownField::TYPE_LENGTH_DELIMITED);
        UnknownFieldSet entry_wire;
        ASSERT_TRUE(entry_wire.ParseFromString(field.length_delimited()));
        ASSERT_EQ(entry_wire.field_count(), 2);
        EXPECT_EQ(entry_wire.field(0).number(), 1);
        ASSERT_EQ(entry_wire.field(0).type(), UnknownField::TYPE_VARINT);
        uint64_t key = entry_wire.field(0).varint();
        // Map entries are serialised in no defined order, so either key is accepted in either
        // entry.
        EXPECT_TRUE(key == keys[0] || key == keys[1]) << key;
        EXPECT_EQ(entry_wire.field(1).number(), 2);
        ASSERT_EQ(entry_wire.field(1).type(), UnknownField::TYPE_LENGTH_DELIMITED);
        ::store::ChunkScrubResult value;
        ASSERT_TRUE(value.ParseFromString(entry_wire.field(1).length_delimited()));
        EXPECT_EQ(value.chunk_id(), key + 1);
        EXPECT_EQ(value.shards_results().at(4).disk_id(), 11u);
    }
    // Without this count the loop would also pass if no entry had been written at all.
    EXPECT_EQ(entries, 2);
}

TEST(StoreWire, UnknownRequestTypeSurvivesARoundTrip) {
    const std::string wire("\x18\x2a", 2);  // field 3 (type) = 42
    ::store::ChunkIORequest request;
    ASSERT_TRUE(request.ParseFromString(wire));
    // Proto3 enums are open: a number without an enumerator stays in the field instead of moving
    // to the unknown fields. That is why type() yields 42 and serialising gives back the same two
    // bytes.
    EXPECT_EQ(static_cast<int>(request.type()), 42);
    EXPECT_EQ(request.SerializeAsString(), wire);
}

TEST(StoreEnums, ValidityFollowsTheDeclaredNumbers) {
    struct Case {
        bool (*is_valid)(int);
        int value;
        bool valid;
    };
    // The rows sit on both sides of the edges of the declared runs. For the error codes 2016 and
    // 2020 are valid while 2015 and 2021 are not, and likewise around 2100 to 2113 and 2200 to
    // 2215.
    const Case cases[] = {
        {::store::ErrorCode_IsValid, 0, true},
        {::store::ErrorCode_IsValid, 2016, true},
        {::store::ErrorCode_IsValid, 2020, true},
        {::store::ErrorCode_IsValid, 2100, true},
        {::store::ErrorCode_IsValid, 2113, true},
        {::store::ErrorCode_IsValid, 2200, true},
        {::store::ErrorCode_IsValid, 2215, true},
        {::store::ErrorCode_IsValid, -1, false},
        {::store::ErrorCode_IsValid, 1, false},
        {::store::ErrorCode_IsValid, 2015, false},
        {::store::ErrorCode_IsValid, 2021, false},
        {::store::ErrorCode_IsValid, 2099, false},
        {::store::ErrorCode_IsValid, 2114, false},
        {::store::ErrorCode_IsValid, 2199, false},
        {::store::ErrorCode_IsValid, 2216, false},
        {::store::ChunkIORequestType_IsValid, 10, true},
        {::store::ChunkIORequestType_IsValid, 11, false},
        {::store::ECType_IsValid, 2, true},
        {::store::ECType_IsValid, 3, false},
        {::store::PoolSLAType_IsValid, 5, true},
        {::store::PoolSLAType_IsValid, 6, false},
        {::store::AdminCmdType_IsValid, 5, true},
        {::store::AdminCmdType_IsValid, 6, false},
        {::store::DiskType_IsValid, 4, true},
        {::store::DiskType_IsValid, 5, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.is_valid(c.value), c.valid) << "value " << c.value;
    }
}

// Every enum has its descriptor and validity functions, and they agree.
TEST(StoreEnums, EveryEnumHasAgreeingFunctions) {
    struct Functions {
        const google::protobuf::EnumDescriptor* (*descriptor)();
        bool (*is_valid)(int);
    };
    const Functions enums[] = {
        {::store::ChunkIORequestType_descriptor, ::store::ChunkIORequestType_IsValid},
        {::store::FileAuthority_descriptor, ::store::FileAuthority_IsValid},
        {::store::PoolType_descriptor, ::store::PoolType_IsValid},
        {::store::PerformanceLevel_descriptor, ::store::PerformanceLevel_IsValid},
        {::store::ReplicaPlan_descriptor, ::store::ReplicaPlan_IsValid},
        {::store::FileType_descriptor, ::store::FileType_IsValid},
        {::store::ErrorCode_descriptor, ::store::ErrorCode_IsValid},
        {::store::ECType_descriptor, ::store::ECType_IsValid},
        {::store::ProtectPolicy_descriptor, ::store::ProtectPolicy_IsValid},
        {::store::ChunkProtectGroupStatus_descriptor, ::store::ChunkProtectGroupStatus_IsValid},
        {::store::PoolSLAType_descriptor, ::store::PoolSLAType_IsValid},
        {::store::WritePolicy_descriptor, ::store::WritePolicy_IsValid},
        {::store::PartitionType_descriptor, ::store::PartitionType_IsValid},
        {::store::AdminCmdType_descriptor, ::store::AdminCmdType_IsValid},
        {::store::DiskType_descriptor, ::store::DiskType_IsValid},
    };
    for (const Functions& functions : enums) {
        const google::protobuf::EnumDescriptor* descriptor = functions.descriptor();
        SCOPED_TRACE(descriptor->full_name());
        // The range starts below zero and ends above 2215, the highest error code probed in the
        // test above, so gaps and both outer ends are compared.
        for (int value = -2; value <= 2300; ++value) {
            EXPECT_EQ(functions.is_valid(value), descriptor->FindValueByNumber(value) != nullptr)
                << "value " << value;
        }
    }
}

}  // namespace
}  // namespace zumet::vorn::schema_testing
