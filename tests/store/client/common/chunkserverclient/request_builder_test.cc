// The store::ChunkIORequest messages built from shard and event records.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"

namespace zumet::vorn::store::cc {
namespace {

// Fills shard and event records, passes them to the builders of ChunkServerClientImpl and reads
// the resulting messages back field by field. Reads and appends go through CreateIORequest, sparse
// reads through CreateSparseIORequest, and delete, seal, query and attr events through
// CreateOPRequest. FillShard supplies the common values, and an append must then add slices that
// match its 128 data bytes and 2 meta bytes, or the builder aborts. ExpectNeverSetFields holds the
// checks shared by the read, sparse and event tests.
void FillShard(SingleChunkIORequest* record, uint32_t op) {
    record->op_ = op;
    record->chunk_id = 0x0100000000000007ULL;
    record->disk_address.disk_id = 33;
    record->disk_address.shard_gen = 5;
    record->offset = 4096;
    record->data_length = 128;
    record->meta_length = 2;
    record->lc_chunk_size = 8192;
    record->lc_shard_idx = 1;
    record->io_flag = 0x6;
    record->decode_in_ec = 1;
}

// The two versions are compared by value, so an explicit 0 passes as well as an unset field, while
// the has_ checks demand absence. Despite the function's name, is_client has to be true.
void ExpectNeverSetFields(const ::store::ChunkIORequest& message) {
    EXPECT_EQ(message.cdmap_ver(), 0u);
    EXPECT_EQ(message.pool_ver(), 0u);
    EXPECT_FALSE(message.has_pgver_check());
    EXPECT_FALSE(message.has_txn_param());
    EXPECT_TRUE(message.is_client());
}

class RequestBuilderTest : public ::testing::Test {
  protected:
    // Each TEST_F gets a fresh instance, and the builders are called on it without opening a
    // connection first.
    ChunkServerClientImpl impl_{0};
};

TEST_F(RequestBuilderTest, ReadOfPlainAndCodeShards) {
    SingleChunkIORequest plain;
    FillShard(&plain, OP_READ);
    ::store::ChunkIORequest message;
    EXPECT_EQ(impl_.CreateIORequest(&message, &plain), 0);
    EXPECT_EQ(message.type(), ::store::READ);
    EXPECT_EQ(message.chunk_id(), plain.chunk_id);
    EXPECT_EQ(message.disk_id(), 33u);
    EXPECT_EQ(message.offset(), 4096u);
    EXPECT_EQ(message.data_length(), 128u);
    EXPECT_EQ(message.meta_length(), 2u);
    // The message's shard_ver comes from the shard_gen of the record's disk address, not from a
    // field of the same name.
    EXPECT_EQ(message.shard_ver(), 5u);
    EXPECT_TRUE(message.is_decode_in_ec());
    EXPECT_EQ(message.io_flag(), 0x6u);
    EXPECT_EQ(message.lc().chunk_size(), 8192u);
    EXPECT_EQ(message.lc().shard_idx(), 1u);
    EXPECT_FALSE(message.has_tx());
    ExpectNeverSetFields(message);

    ECSingleChunkIORequest code(kCodeShardRequest);
    FillShard(&code, OP_READ);
    // The extent becomes the tx part of the message: 65536 is its chunk_offset and 300 its length.
    code.extent_chunk_offset_ = 65536;
    code.extent_length_ = 300;
    ::store::ChunkIORequest code_message;
    impl_.CreateIORequest(&code_message, &code);
    ASSERT_TRUE(code_message.has_tx());
    EXPECT_EQ(code_message.tx().chunk_offset(), 65536u);
    EXPECT_EQ(code_message.tx().length(), 300u);

    // The same length of 300 on a data shard produces no tx, so the shard kind decides whether tx
    // is present, not a non-zero extent.
    ECSingleChunkIORequest data_shard(kDataShardRequest);
    FillShard(&data_shard, OP_READ);
    data_shard.extent_length_ = 300;
    ::store::ChunkIORequest data_message;
    impl_.CreateIORequest(&data_message, &data_shard);
    EXPECT_FALSE(data_message.has_tx());
}

TEST_F(RequestBuilderTest, AppendCarriesLengthsButNoBytes) {
    ECSingleChunkIORequest append(kCodeShardRequest);
    FillShard(&append, OP_APPEND);
    // FillShard announced 128 data bytes and 2 meta bytes. Both slices have to hold exactly that
    // much, since the builder compares them before it fills the message.
    append.data.append(std::string(128, 'd'));
    append.meta.append(std::string(2, 'm'));
    append.extent_chunk_offset_ = 10;
    append.extent_length_ = 20;
    ::store::ChunkIORequest message;
    impl_.CreateIORequest(&message, &append);
    EXPECT_EQ(message.type(), ::store::WRITE);
    // FillShard set decode_in_ec to 1, yet the append message must say false: the flag is passed
    // on for reads only.
    EXPECT_FALSE(message.is_decode_in_ec());
    EXPECT_EQ(message.data_length(), 128u);
    EXPECT_EQ(message.meta_length(), 2u);
    EXPECT_EQ(message.tx().length(), 20u);
    // The 128 data bytes alone would break this limit, so a message below 100 bytes cannot contain
    // them.
    EXPECT_LT(message.ByteSizeLong(), 100u);  // the bytes travel in the attachment

    SingleChunkIORequest no_meta;
    FillShard(&no_meta, OP_APPEND);
    no_meta.meta_length = 0;
    no_meta.data.append(std::string(128, 'd'));
    no_meta.meta.append(std::string(9, 'x'));  // not compared when no meta is announced
    ::store::ChunkIORequest no_meta_message;
    impl_.CreateIORequest(&no_meta_message, &no_meta);
    EXPECT_EQ(no_meta_message.meta_length(), 0u);
}

TEST_F(RequestBuilderTest, AppendWhoseSliceDisagreesStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SingleChunkIORequest append;
    FillShard(&append, OP_APPEND);
    // One byte fewer than the 128 announced in data_length. The mismatch must abort the process
    // instead of coming back as an error code.
    append.data.append(std::string(127, 'd'));
    ::store::ChunkIORequest message;
    EXPECT_EXIT(impl_.CreateIORequest(&message, &append), ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(RequestBuilderTest, SparseReadCarriesSegmentsOnly) {
    SparseChunkIORequest sparse;
    sparse.chunk_id = 9;
    sparse.disk_address.disk_id = 4;
    sparse.disk_address.shard_gen = 8;
    sparse.lc_shard_idx = kReplicaShardIndex;
    sparse.io_flag = kIoFlagMetaOnly;
    sparse.read_segs = {{0, 4096}, {8192, 64}};
    ::store::ChunkIORequest message;
    // The builder appends to read_segs and does not clear it, so this one plus the record's two
    // give three. A caller that reuses a message has to clear it first.
    message.add_read_segs()->set_offset(1);  // segments already present stay in front
    EXPECT_EQ(impl_.CreateSparseIORequest(&message, &sparse), 0);
    EXPECT_EQ(message.type(), ::store::SPARSE_READ);
    ASSERT_EQ(message.read_segs_size(), 3);
    EXPECT_EQ(message.read_segs(0).offset(), 1u);
    EXPECT_EQ(message.read_segs(1).length(), 4096u);
    EXPECT_EQ(message.read_segs(2).offset(), 8192u);
    EXPECT_EQ(message.read_segs(2).length(), 64u);
    EXPECT_EQ(message.lc().shard_idx(), kReplicaShardIndex);
    EXPECT_EQ(message.lc().chunk_size(), 0u);
    // The segments cover 4096 + 64 = 4160 bytes, but the top-level offset and data_length stay 0.
    // The ranges are found in read_segs alone.
    EXPECT_EQ(message.offset(), 0u);
    EXPECT_EQ(message.data_length(), 0u);
    EXPECT_EQ(message.io_flag(), kIoFlagMetaOnly);
    EXPECT_EQ(message.shard_ver(), 8u);
    ExpectNeverSetFields(message);

    SparseChunkIORequest empty;
    ::store::ChunkIORequest empty_message;
    // A record without segments is accepted and gives a message with none; the builder does not
    // abort on it.
    impl_.CreateSparseIORequest(&empty_message, &empty);
    EXPECT_EQ(empty_message.read_segs_size(), 0);
}

TEST_F(RequestBuilderTest, EventsMapToTheirTypes) {
    const struct {
        uint32_t op;
        ::store::ChunkIORequestType type;
    } cases[] = {{Chunk_Delete, ::store::PURGE},
                 {Chunk_Seal, ::store::SEAL},
                 {Chunk_Query, ::store::QUERY},
                 {Chunk_Attr, ::store::ATTR}};
    for (const auto& c : cases) {
        SingleChunkEventRequest record;
        record.op_ = c.op;
        record.chunk_id = 77;
        record.disk_address.disk_id = 3;
        record.disk_address.shard_gen = 6;
        // Only the seal case carries a length, 12345 here. The other events use 0, and the check
        // below expects the record's value to be copied in both situations.
        record.data_length = c.op == Chunk_Seal ? 12345 : 0;
        record.lc_shard_idx = 2;
        // These two are non-zero on purpose: the event message must still show io_flag 0 and
        // chunk_size 0, which proves that the builder does not copy them. With zeros here, the
        // checks could not tell the difference.
        record.io_flag = 2;
        record.lc_chunk_size = 999;
        ::store::ChunkIORequest message;
        EXPECT_EQ(impl_.CreateOPRequest(&message, &record), 0);
        EXPECT_EQ(message.type(), c.type);
        EXPECT_EQ(message.chunk_id(), 77u);
        EXPECT_EQ(message.disk_id(), 3u);
        EXPECT_EQ(message.shard_ver(), 6u);
        EXPECT_EQ(message.data_length(), record.data_length);
        EXPECT_EQ(message.lc().shard_idx(), 2u);
        EXPECT_EQ(message.lc().chunk_size(), 0u);
        EXPECT_EQ(message.io_flag(), 0u);
        EXPECT_FALSE(message.is_decode_in_ec());
        ExpectNeverSetFields(message);
    }
    SingleChunkEventRequest wrong;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // OP_READ is not one of the four events in the table, so CreateOPRequest must abort instead of
    // choosing a default type.
    wrong.op_ = OP_READ;
    ::store::ChunkIORequest message;
    EXPECT_EXIT(impl_.CreateOPRequest(&message, &wrong), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace zumet::vorn::store::cc
