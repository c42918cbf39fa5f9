// The own-protocol senders of the chunk server client over a recording protocol client: the
// 124-byte messages byte for byte against images written from the field table, the payload's
// sharing and copying, the contexts, the channel priorities, refused sends, and the channels
// per data address with the targets a chunk master may give.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/chunk_master.pb.h"
#include "store/client/chunkclient/rdma_io_context.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/client/common/recording_protocol_client.h"

namespace zumet::vorn::store::cc {
namespace {

using testing::RecordingClient;
using testing::SentMessage;
using testing::Wire;

// This number must turn up in two places: byte 16 of each message, and the argument passed to the
// protocol client factory.
constexpr int32_t kLocalSubQueue = 6;
// Bits are set in both the high and the low half, so an id cut to 32 bits would not match the
// expected image.
constexpr uint64_t kChunk = 0x0100000000000abcULL;

::store::ChunkDistributionMapResponse MapAnswer(
    const std::vector<std::pair<uint32_t, std::string>>& vdisks) {
    ::store::ChunkDistributionMapResponse answer;
    for (const auto& [vdisk_id, io_address] : vdisks) {
        ::store::VDiskInfo* vdisk = answer.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
        vdisk->set_vdisk_id(vdisk_id);
        vdisk->set_io_address(io_address);
    }
    return answer;
}

// A 124-byte image written field by field at the offsets of the message table.
class Image {
  public:
    // The buffer starts as zeros, so bytes that no Put touches are checked too: the sender has to
    // leave them zero.
    Image() : bytes_(124, '\0') {
        Put(0, 2, 0xB59E);  // magic
        Put(10, 2, 2);      // version
        Put(13, 1, 5);      // type
        Put(16, 1, kLocalSubQueue);
    }
    // Writes the value in little-endian order, lowest byte first: Put(0, 2, 0xB59E) stores 9E,
    // then B5. The caller must keep offset + width within 124, as the index is not checked. A
    // later Put over the same bytes replaces the earlier one, and the returned reference allows
    // chaining.
    Image& Put(size_t offset, size_t width, uint64_t value) {
        for (size_t i = 0; i < width; ++i) {
            bytes_[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

// Renders bytes as hex in groups of four, so a mismatch can be traced to its field. Each group
// takes nine characters, so the field at offset 44 starts at character 99.
std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Where char is signed, a byte such as 0xB5 would be negative and give a negative index;
        // the cast to uint8_t prevents that.
        out += kDigits[static_cast<uint8_t>(bytes[i]) >> 4];
        out += kDigits[static_cast<uint8_t>(bytes[i]) & 0xF];
        if (i % 4 == 3) {
            out += ' ';
        }
    }
    return out;
}

common::IOSlice SliceOf(const std::string& bytes) {
    common::IOSlice slice;
    slice.append(bytes);
    return slice;
}

// Runs the real senders without a network. The client gets its protocol client from the factory
// lambda, and the RecordingClient made there notes opens, sends and closes in wire_, where the
// tests read them back.
class OwnProtocolSendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(impl_.Init(&options_), 0);
        // Vdisks 11 and 12 share one data address but differ in sub-queue, 3 and 4, so they must
        // share a channel. Vdisk 13 has another address and no sub-queue.
        const auto answer = MapAnswer({{11, "198.18.0.2:9400@3,127.0.0.1:9300"},
                                       {12, "198.18.0.2:9400@4,127.0.0.1:9300"},
                                       {13, "198.18.0.2:9401,127.0.0.1:9301"}});
        impl_.NotifyCDMapChanged(&answer);
    }

    // A shard record of vdisk 11 with every field the message carries set apart.
    template <typename Record>
    void Fill(Record* record, uint32_t op) {
        record->op_ = op;
        record->chunk_id = kChunk;
        // The sender looks this id up in the disk table, which is how messages for vdisk 11 come
        // to carry peer sub-queue 3.
        record->disk_address.disk_id = 11;
        // Eight different bytes make a swapped or shortened field visible in the image; io_flag is
        // chosen in the same way.
        record->disk_address.shard_gen = 0x0102030405060708ULL;
        record->disk_address.addr = "198.18.0.2:9400";
        record->offset = 8192;
        record->data_length = 4096;
        record->meta_length = 64;
        record->lc_chunk_size = 1 << 20;
        record->lc_shard_idx = 2;
        record->io_flag = 0x1122334455667788ULL;
        record->priority = 3;
    }

    // The image of a shard record filled by Fill, with the fields that differ per kind.
    static Image ShardImage(uint32_t op, uint32_t ec_or_append, uint32_t has_tx, uint32_t tx_offset,
                            uint32_t tx_length, uint32_t decode) {
        // The constant fields here must match the values set by Fill, so change both together.
        // Offsets 72 to 79 are not written, which requires the message to hold zeros there.
        Image image;
        image.Put(14, 1, 3)
            .Put(44, 4, op)
            .Put(48, 8, kChunk)
            .Put(56, 4, 11)
            .Put(60, 4, 8192)
            .Put(64, 4, 4096)
            .Put(68, 4, 64)
            .Put(80, 4, ec_or_append)
            .Put(84, 4, 1 << 20)
            .Put(88, 4, 2)
            .Put(92, 8, 0x0102030405060708ULL)
            .Put(100, 4, has_tx)
            .Put(104, 4, tx_offset)
            .Put(108, 4, tx_length)
            .Put(112, 4, decode)
            .Put(116, 8, 0x1122334455667788ULL);
        return image;
    }

    // Declared before impl_ so that it is destroyed after it: the recording clients owned through
    // impl_ hold a pointer to this member.
    Wire wire_;
    ChunkClientOptions options_;
    ChunkServerClientImpl impl_{kLocalSubQueue, nullptr, [this](int sub_queue) {
                                    // Checks that the sub-queue given to the constructor reaches
                                    // the factory unchanged.
                                    EXPECT_EQ(sub_queue, kLocalSubQueue);
                                    return std::make_unique<RecordingClient>(&wire_);
                                }};
};

TEST_F(OwnProtocolSendTest, ReadsBuildTheirMessageAndContext) {
    struct Case {
        const char* name;
        uint8_t kind;
        uint8_t decode_in_ec;
        Image image;
    };
    // A read fills the tail extent from the record whatever its kind; only a code shard says so.
    const std::vector<Case> cases = {
        {"plain replica read", kReplicaShardRequest, 1, ShardImage(2, 0, 0, 0, 0, 1)},
        {"data shard read", kDataShardRequest, 0, ShardImage(2, 1, 0, 12288, 512, 0)},
        {"code shard read", kCodeShardRequest, 1, ShardImage(2, 1, 1, 12288, 512, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropping the previous case's record lets sent[0] below refer to this case.
        wire_.sent.clear();
        std::unique_ptr<SingleChunkIORequest> read;
        if (c.kind == kReplicaShardRequest) {
            read = std::make_unique<SingleChunkIORequest>();
        } else {
            // The extent fields are set through the derived pointer before the request moves into
            // the base pointer. The plain request has no such step, and its image expects 0 for
            // both.
            auto shard = std::make_unique<ECSingleChunkIORequest>(c.kind);
            shard->extent_chunk_offset_ = 12288;
            shard->extent_length_ = 512;
            read = std::move(shard);
        }
        Fill(read.get(), OP_READ);
        // The flag travels at offset 112 for each kind of read, replica reads included, whereas an
        // append leaves that field 0.
        read->decode_in_ec = c.decode_in_ec;
        int arg = 0;
        // The callback fails the test if it runs, because a successful send may only queue the
        // read and must not complete it.
        ASSERT_EQ(impl_.AioReadChunkWithRDMA(
                      read.get(), [](int, SingleChunkIORequest*, void*) { FAIL(); }, &arg),
                  0);
        ASSERT_EQ(wire_.sent.size(), 1u);
        const SentMessage& sent = wire_.sent[0];
        EXPECT_EQ(Hex(sent.header), Hex(c.image.bytes()));
        EXPECT_TRUE(sent.payload.empty());
        EXPECT_EQ(sent.peer_sub_queue, 3);
        EXPECT_EQ(sent.channel_priority, 0);
        EXPECT_NE(read->send_time, 0u);

        // After an accepted send the context belongs to whoever handles the completion, so the
        // test takes ownership here. The void pointer is cast to the base type first; the
        // dynamic_cast then checks which concrete context was made.
        std::unique_ptr<RdmaIORequestContext> ctx(static_cast<RdmaIORequestContext*>(sent.ctx));
        auto* read_ctx = dynamic_cast<AioReadIORequestContext*>(ctx.get());
        ASSERT_NE(read_ctx, nullptr);
        EXPECT_EQ(read_ctx->type_, kRdmaContextRead);
        EXPECT_EQ(read_ctx->is_ec_, c.kind == kReplicaShardRequest ? 0 : 1);
        // Read contexts leave the address and disk id at their defaults, unlike append contexts,
        // which are checked below to carry both.
        EXPECT_EQ(read_ctx->address_, "");
        EXPECT_EQ(read_ctx->disk_id_, 0u);
        EXPECT_EQ(read_ctx->user_arg_, &arg);
        EXPECT_EQ(read_ctx->request_, read.get());
        EXPECT_NE(read_ctx->channel_, nullptr);
        EXPECT_TRUE(static_cast<bool>(read_ctx->callback_));
    }
    // Each accepted read adds a build-time sample, so the window must no longer be empty.
    EXPECT_GT(impl_.CreateReadReqLatency(), 0u);
    EXPECT_EQ(wire_.opened, 1);  // disk 11's channel, made once
}

TEST_F(OwnProtocolSendTest, AppendsShareTheDataAndCopyTheMeta) {
    const std::string data = std::string(4096, 'd');
    const std::string meta = std::string(64, 'm');
    const common::IOSlice data_slice = SliceOf(data);
    const common::IOSlice meta_slice = SliceOf(meta);

    // A replica append: its disk and shard version come from the address argument (vdisk 12).
    ReplicaChunkIORequest replica;
    replica.chunk_id = kChunk;
    replica.offset = 8192;
    replica.data_length = 4096;
    replica.meta_length = 64;
    replica.lc_chunk_size = 12288;
    replica.io_flag = 9;
    replica.priority = 7;
    LocalDiskAddress address;
    // Vdisk 12 is listed with "@4", so this id alone decides the peer sub-queue 4 expected below.
    address.disk_id = 12;
    address.shard_gen = 5;
    address.addr = "198.18.0.2:9400";
    ASSERT_EQ(impl_.SendReplicaAppendChunkRequest(&replica, data_slice, meta_slice, address), 0);

    // An erasure-coded code-shard append: the tail extent travels; decode flag never does.
    ECSingleChunkIORequest shard(kCodeShardRequest);
    Fill(&shard, OP_APPEND);
    shard.extent_chunk_offset_ = 12288;
    shard.extent_length_ = 512;
    // Set on purpose to show it is dropped: the image expects 0 at offset 112 despite this 1.
    shard.decode_in_ec = 1;
    shard.data = data_slice;
    shard.meta = meta_slice;
    int ec_arg = 0;
    ASSERT_EQ(impl_.SendECAppendChunkRequest(&shard, &ec_arg), 0);

    ASSERT_EQ(wire_.sent.size(), 2u);
    // The test sets no shard index on the replica request, and the message then carries
    // 0xFFFFFFFF, a 32-bit -1, at offset 88. The tail extent fields from 100 to 111 are not
    // written, so they must be zero.
    Image replica_image;
    replica_image.Put(14, 1, 7)
        .Put(44, 4, 1)
        .Put(48, 8, kChunk)
        .Put(56, 4, 12)
        .Put(60, 4, 8192)
        .Put(64, 4, 4096)
        .Put(68, 4, 64)
        .Put(80, 4, 1)
        .Put(84, 4, 12288)
        .Put(88, 4, 0xFFFFFFFF)
        .Put(92, 8, 5)
        .Put(116, 8, 9);
    EXPECT_EQ(Hex(wire_.sent[0].header), Hex(replica_image.bytes()));
    EXPECT_EQ(wire_.sent[0].peer_sub_queue, 4);
    EXPECT_EQ(wire_.sent[0].channel_priority, 1);  // priority 7
    EXPECT_EQ(Hex(wire_.sent[1].header), Hex(ShardImage(1, 1, 1, 12288, 512, 0).bytes()));
    EXPECT_EQ(wire_.sent[1].peer_sub_queue, 3);
    EXPECT_EQ(wire_.sent[1].channel_priority, 0);

    for (const SentMessage& sent : wire_.sent) {
        // Data then meta; the data's bytes are the caller's own blocks, the meta's a copy.
        EXPECT_EQ(sent.payload.to_string(), data + meta);
        // Equal text would not tell sharing from copying, so the block pointers are compared. The
        // first block must be the caller's data block, and the last, which holds the meta, must
        // differ from the caller's.
        EXPECT_EQ(sent.payload.backing_block(0).data, data_slice.backing_block(0).data);
        EXPECT_NE(sent.payload.backing_block(sent.payload.backing_block_num() - 1).data,
                  meta_slice.backing_block(0).data);
    }
    EXPECT_EQ(data_slice.to_string(), data);  // the caller's slices are untouched
    EXPECT_EQ(meta_slice.to_string(), meta);

    // Another replica of the same append shares the first one's payload: one meta copy for all.
    ASSERT_EQ(impl_.SendReplicaAppendChunkRequest(&replica, data_slice, meta_slice, address), 0);
    ASSERT_EQ(wire_.sent.size(), 3u);
    // Takes ownership of the third context so that it is freed; its fields are not checked.
    std::unique_ptr<RdmaIORequestContext> second_ctx(
        static_cast<RdmaIORequestContext*>(wire_.sent[2].ctx));
    const common::IOSlice& first = wire_.sent[0].payload;
    const common::IOSlice& second = wire_.sent[2].payload;
    EXPECT_EQ(second.to_string(), data + meta);
    ASSERT_EQ(second.backing_block_num(), first.backing_block_num());
    // Here the meta block must match as well, since the second send reuses the joined payload kept
    // from the first instead of copying the meta again.
    for (size_t i = 0; i < first.backing_block_num(); ++i) {
        EXPECT_EQ(second.backing_block(i).data, first.backing_block(i).data);
    }

    std::unique_ptr<RdmaIORequestContext> rep_ctx(
        static_cast<RdmaIORequestContext*>(wire_.sent[0].ctx));
    auto* rep = dynamic_cast<AioAppendIORequestContext*>(rep_ctx.get());
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->type_, kRdmaContextAppend);
    EXPECT_EQ(rep->is_ec_, 0);
    EXPECT_EQ(rep->address_, "198.18.0.2:9400");
    EXPECT_EQ(rep->disk_id_, 12u);
    // SendReplicaAppendChunkRequest takes no user argument, so this stays null.
    EXPECT_EQ(rep->user_arg_, nullptr);
    EXPECT_EQ(rep->request_, &replica);

    std::unique_ptr<RdmaIORequestContext> ec_ctx(
        static_cast<RdmaIORequestContext*>(wire_.sent[1].ctx));
    auto* ec = dynamic_cast<AioAppendECIORequestContext*>(ec_ctx.get());
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(ec->type_, kRdmaContextAppend);
    EXPECT_EQ(ec->is_ec_, 1);
    EXPECT_EQ(ec->disk_id_, 11u);
    // An erasure-coded append carries the caller's argument in append_arg_ and leaves user_arg_
    // null, so a completion handler must read the right one for the context type.
    EXPECT_EQ(ec->user_arg_, nullptr);
    EXPECT_EQ(ec->append_arg_, &ec_arg);
    EXPECT_EQ(ec->request_, &shard);
    EXPECT_NE(replica.send_time, 0u);
    EXPECT_NE(shard.send_time, 0u);
    EXPECT_EQ(wire_.opened, 1);  // vdisks 11 and 12 share 198.18.0.2:9400
}

TEST_F(OwnProtocolSendTest, PriorityPicksTheChannelAndTravelsAsIs) {
    struct Case {
        uint32_t priority;
        int channel_priority;
    };
    // The cases sit on both sides of each limit: 5 to 9 use channel 1, while 4 and below, and 10
    // and above, use channel 0. 255 is the largest value the one-byte header field can hold.
    const std::vector<Case> cases = {{0, 0}, {4, 0}, {5, 1}, {9, 1}, {10, 0}, {255, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priority);
        wire_.sent.clear();
        ECSingleChunkIORequest shard(kDataShardRequest);
        Fill(&shard, OP_APPEND);
        shard.priority = c.priority;
        shard.data = SliceOf(std::string(4096, 'x'));
        shard.meta = SliceOf(std::string(64, 'y'));
        ASSERT_EQ(impl_.SendECAppendChunkRequest(&shard, nullptr), 0);
        ASSERT_EQ(wire_.sent.size(), 1u);
        // The send was accepted, so the context is the test's to free; nothing after this line
        // uses it.
        delete static_cast<RdmaIORequestContext*>(wire_.sent[0].ctx);
        EXPECT_EQ(wire_.sent[0].channel_priority, c.channel_priority);
        // Without the cast a signed char would turn 255 into -1 and the comparison would fail.
        EXPECT_EQ(static_cast<uint8_t>(wire_.sent[0].header[14]), c.priority);
    }
}

TEST_F(OwnProtocolSendTest, RefusedSendLeavesNothingOutstanding) {
    // The protocol client's own code, -1742, must not reach the caller: the three senders report
    // -12308 instead.
    wire_.send_result = common::Error(-1742, "send queue full");
    SingleChunkIORequest read;
    Fill(&read, OP_READ);
    // 77, 78 and 79 are markers: a refused send must leave the request's previous send_time in
    // place.
    read.send_time = 77;
    // The context holds the only other reference to the token: deleting it drops the count.
    auto token = std::make_shared<int>(0);
    bool called = false;
    EXPECT_EQ(
        impl_.AioReadChunkWithRDMA(
            &read, [token, &called](int, SingleChunkIORequest*, void*) { called = true; }, nullptr),
        -12308);
    // The lambda passed in is a temporary that dies with the statement, so a count above 1 would
    // mean that a context holding a copy of the callback was not deleted.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(called);
    EXPECT_EQ(read.send_time, 77u);

    ReplicaChunkIORequest replica;
    replica.send_time = 78;
    LocalDiskAddress address;
    address.disk_id = 12;
    EXPECT_EQ(impl_.SendReplicaAppendChunkRequest(&replica, SliceOf("abc"), SliceOf(""), address),
              -12308);
    EXPECT_EQ(replica.send_time, 78u);
    ECSingleChunkIORequest shard(kDataShardRequest);
    Fill(&shard, OP_APPEND);
    shard.send_time = 79;
    EXPECT_EQ(impl_.SendECAppendChunkRequest(&shard, nullptr), -12308);
    EXPECT_EQ(shard.send_time, 79u);
    // Refused sends add no sample, so both windows still read 0.
    EXPECT_EQ(impl_.CreateReadReqLatency(), 0u);
    EXPECT_EQ(impl_.CreateAppendReqLatency(), 0u);

    // A disk the map never named: nothing opened, nothing sent.
    const int opened = wire_.opened;
    read.disk_address.disk_id = 99;
    // An unknown disk gives the same code as a refused send, so a caller cannot tell the two apart
    // by the return value.
    EXPECT_EQ(impl_.AioReadChunkWithRDMA(&read, nullptr, nullptr), -12308);
    EXPECT_EQ(wire_.opened, opened);
}

TEST_F(OwnProtocolSendTest, ChannelsPerDataAddress) {
    uint32_t sub_queue = 0;
    RdmaChannel* a = impl_.GetOrCreateRdmaChannel(11, &sub_queue);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(sub_queue, 3u);
    EXPECT_EQ(impl_.GetOrCreateRdmaChannel(12, &sub_queue), a);
    EXPECT_EQ(sub_queue, 4u);
    RdmaChannel* b = impl_.GetOrCreateRdmaChannel(13, &sub_queue);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    // Vdisk 13's address has no "@n", so the output is overwritten with 0 rather than keeping the
    // 4 from the previous lookup.
    EXPECT_EQ(sub_queue, 0u);
    ASSERT_EQ(wire_.opened, 2);
    EXPECT_EQ(wire_.open_addresses[0], "198.18.0.2:9400");
    EXPECT_EQ(wire_.open_options[0].conn_type, options_.cc_conn_type);
    EXPECT_EQ(wire_.open_options[0].transport_type, options_.cc_channel_transport_type);

    // A new data address drops the cached channel; the old one stays for whoever names it.
    const auto moved = MapAnswer({{11, "198.18.0.2:9401@1,127.0.0.1:9300"}});
    impl_.NotifyCDMapChanged(&moved);
    // Vdisk 11 now names the address of vdisk 13, so it gets that channel without a new open,
    // together with its own new sub-queue 1.
    EXPECT_EQ(impl_.GetOrCreateRdmaChannel(11, &sub_queue), b);
    EXPECT_EQ(sub_queue, 1u);
    EXPECT_EQ(impl_.GetOrCreateRdmaChannel(12, &sub_queue), a);

    // An open that fails leaves nothing: the next lookup tries again.
    wire_.open_result = common::Error(-11813, "no connection");
    const auto fresh = MapAnswer({{14, "198.18.0.2:9402"}});
    impl_.NotifyCDMapChanged(&fresh);
    // The null result must not be remembered for the address, or the retry below would fail after
    // the error is cleared.
    EXPECT_EQ(impl_.GetOrCreateRdmaChannel(14, &sub_queue), nullptr);
    wire_.open_result = common::Error();
    EXPECT_NE(impl_.GetOrCreateRdmaChannel(14, &sub_queue), nullptr);
    // The counter includes failed attempts: two opens above, the failed one and the retry make 4.
    EXPECT_EQ(wire_.opened, 4);

    // After the own protocol is closed every channel is gone and none opens again.
    impl_.CloseOwnProtocolChannels();
    // Three, not four, because the failed open left no channel to close. The remaining ones belong
    // to ports 9400, 9401 and 9402.
    EXPECT_EQ(wire_.closed, 3);
    // Vdisk 11 had a cached channel, so a null result also shows that closing cleared the pointer
    // held in its entry.
    EXPECT_EQ(impl_.GetOrCreateRdmaChannel(11, &sub_queue), nullptr);
    EXPECT_EQ(wire_.opened, 4);
}

TEST_F(OwnProtocolSendTest, OnlyNumericTargetsWithAOneByteSubQueueOpen) {
    struct Case {
        const char* io_address;
        bool opens;
    };
    // Opening a channel is stricter than parsing: ParseIoAddress reads "@7x" as 7, while "@1x" is
    // refused here. The limits are a sub-queue of 0 to 255, a port of 1 to 65535 and a full
    // four-part decimal address. Cut to one byte, 256 would become 0 and reach the wrong queue.
    const std::vector<Case> cases = {
        {"198.18.0.2:9400@255,127.0.0.1:9300", true},
        {"198.18.0.2:1", true},
        {"198.18.0.2:65535@0", true},
        {"198.18.0.2:9400@256", false},  // would be cut to one byte
        {"198.18.0.2:9400@-1", false},   // a sign
        {"198.18.0.2:9400@ 1", false},   // white space
        {"198.18.0.2:9400@1x", false},   // trailing text
        {"198.18.0.2:65536", false},     // would be cut to 16 bits
        {"198.18.0.2:0", false},         // no port
        {"198.18.0.2:", false},
        {"198.18.0.2", false},
        {"chunkserver.example:9400", false},  // a host name
        {"0x7f.0.0.1:9400", false},
        {"198.18.2:9400", false},  // short form
        {"", false},
    };
    uint32_t vdisk = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.io_address);
        // A new id for each case keeps an entry or channel cached by an earlier case from
        // affecting this one.
        ++vdisk;
        const auto answer = MapAnswer({{vdisk, c.io_address}});
        impl_.NotifyCDMapChanged(&answer);
        const int opened = wire_.opened;
        uint32_t sub_queue = 1234;
        RdmaChannel* channel = impl_.GetOrCreateRdmaChannel(vdisk, &sub_queue);
        EXPECT_EQ(channel != nullptr, c.opens);
        // The three accepted cases use different ports, so each needs an open of its own. A
        // refused target must be turned down before the protocol client is asked to open anything.
        EXPECT_EQ(wire_.opened, opened + (c.opens ? 1 : 0));
        if (!c.opens) {
            // A failed lookup leaves the caller's sub-queue as it was, so it must not be used
            // unless the returned channel is non-null.
            EXPECT_EQ(sub_queue, 1234u);
            SingleChunkIORequest read;
            // The disk id is enough here, since the send has to stop at the channel lookup, before
            // a message is built or recorded.
            read.disk_address.disk_id = vdisk;
            EXPECT_EQ(impl_.AioReadChunkWithRDMA(&read, nullptr, nullptr), -12308);
        }
    }
}

}  // namespace
}  // namespace zumet::vorn::store::cc
