// IOSliceArea and the protocol-buffer zero-copy streams over slices.
#include <cstring>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include "common/buffer/buffer_test_support.h"
#include "common/buffer/ioslice.h"
#include "common/buffer/ioslice_area.h"
#include "common/buffer/ioslice_stream.h"

namespace zumet::vorn::common {
namespace {

using testing::BlockBaselineTest;
using testing::pattern;
using testing::separate_pieces;
using Block = IOSlice::Block;

class AreaTest : public BlockBaselineTest {};
class StreamTest : public BlockBaselineTest {};

TEST_F(AreaTest, ReservationsInOneBlockFormOnePiece) {
    IOSlice s;
    {
        IOSliceArea area(&s);
        EXPECT_EQ(area.reserve(0), nullptr);
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(area.block_space(), 0u);

        char* first = static_cast<char*>(area.reserve(100));
        char* second = static_cast<char*>(area.reserve(100));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(second, first + 100);
        std::memset(first, 'a', 100);
        std::memset(second, 'b', 100);
        EXPECT_EQ(s.piece_count(), 1u);
        EXPECT_EQ(s.size(), 200u);
        EXPECT_EQ(area.reserved_size(), 200u);
        EXPECT_EQ(area.block_space(), ioslice::kDefaultBlockSize - 200);
    }
    // The bytes stay; the 32 KiB block went back to the thread's cache.
    EXPECT_EQ(s.to_string(), std::string(100, 'a') + std::string(100, 'b'));
    EXPECT_EQ(ioslice::get_tls_block_num(), 1);
    EXPECT_EQ(ioslice::get_tls_block_head(), s.front_piece().block);
}

TEST_F(AreaTest, LargeReservationGetsABlockMadeToMeasure) {
    IOSlice s;
    Block* block = nullptr;
    {
        IOSliceArea area(&s);
        ASSERT_NE(area.reserve(40000), nullptr);
        block = s.front_piece().block;
        EXPECT_EQ(block->capacity, 40000u);
        EXPECT_EQ(block->ref_count(), 2u);
        area.release_block();
        EXPECT_EQ(block->ref_count(), 1u);  // dropped, not cached
        EXPECT_EQ(ioslice::get_tls_block_num(), 0);
    }
    EXPECT_EQ(s.size(), 40000u);
}

TEST_F(AreaTest, BackupGivesBackAtMostWhatWasReserved) {
    IOSlice s;
    s.append("prefix");
    IOSliceArea area(&s);
    char* p = static_cast<char*>(area.reserve(50));
    std::memset(p, 'x', 50);
    area.backup(1000);
    EXPECT_EQ(area.reserved_size(), 0u);
    EXPECT_EQ(s.to_string(), "prefix");
    // The given-back bytes are handed out again.
    EXPECT_EQ(area.reserve(10), p);
    area.backup(4);
    EXPECT_EQ(s.size(), 12u);
    EXPECT_EQ(area.reserve(1), p + 6);
}

TEST_F(AreaTest, BackupAcrossBlocks) {
    IOSlice s;
    IOSliceArea area(&s);
    char* first = static_cast<char*>(area.reserve(30000));
    ASSERT_NE(area.reserve(10000), nullptr);  // does not fit: a second block
    ASSERT_EQ(s.piece_count(), 2u);
    area.backup(15000);
    EXPECT_EQ(s.size(), 25000u);
    EXPECT_EQ(s.piece_count(), 1u);
    EXPECT_EQ(area.reserved_size(), 25000u);
    EXPECT_EQ(s.front_piece().block->size, 25000u);
    EXPECT_EQ(area.reserve(100), first + 25000);
}

// The area's block went back to the thread's cache and the area adopts it again in backup: the
// area's reference must not be lost when it releases the block into the cache that holds it.
TEST_F(AreaTest, BackupAdoptingACachedBlockReleasesItsReference) {
    IOSlice s;
    {
        IOSliceArea area(&s);
        ASSERT_NE(area.reserve(100), nullptr);
        area.release_block();
        ASSERT_EQ(ioslice::get_tls_block_num(), 1);
        area.backup(40);
        EXPECT_EQ(s.size(), 60u);
        EXPECT_EQ(s.front_piece().block->size, 60u);
    }
    EXPECT_EQ(s.front_piece().block->ref_count(), 2u);  // the slice's and the cache's
    // The fixture's teardown proves the block is freed once the slice and the cache let go.
}

// The block was written past the reservation and the slice holds the only reference left:
// backup can only drop the bytes from the slice.
TEST_F(AreaTest, BackupDropsBytesOfABlockWrittenPastThem) {
    IOSlice s;
    IOSliceArea area(&s);
    ASSERT_NE(area.reserve(100), nullptr);
    area.release_block();
    {
        IOSlice other;
        other.append("written behind the reservation");
    }
    ioslice::remove_tls_block_chain();
    ASSERT_EQ(s.front_piece().block->ref_count(), 1u);
    area.backup(30);
    EXPECT_EQ(s.size(), 70u);
    EXPECT_EQ(area.reserved_size(), 70u);
}

TEST_F(AreaTest, BackupAssertsTheSliceWasNotChangedBehindItsBack) {
    IOSlice s;
    IOSliceArea area(&s);
    ASSERT_NE(area.reserve(100), nullptr);
    s.append_user_data(const_cast<char*>("other"), 5, nullptr, nullptr);
    EXPECT_ASSERTION_FAILS(area.backup(10), "p.block == cur_block_");
    s.pop_back_piece();
}

TEST_F(StreamTest, OutputStreamHandsOutBlocksAndTakesBackTheRest) {
    IOSlice s;
    IOSliceAsZeroCopyOutputStream out(&s);
    void* data = nullptr;
    int size = 0;
    ASSERT_TRUE(out.Next(&data, &size));
    EXPECT_EQ(size, 32768);
    std::memset(data, 'q', 10);
    out.BackUp(32758);
    EXPECT_EQ(s.size(), 10u);
    EXPECT_EQ(out.ByteCount(), 10);

    void* rest = nullptr;
    ASSERT_TRUE(out.Next(&rest, &size));
    EXPECT_EQ(size, 32758);
    EXPECT_EQ(rest, static_cast<char*>(data) + 10);
    EXPECT_EQ(s.piece_count(), 1u);
    EXPECT_EQ(s.size(), 32768u);

    ASSERT_TRUE(out.Next(&data, &size));  // the block is full: a fresh 32 KiB run
    EXPECT_EQ(size, 32768);
    EXPECT_EQ(s.piece_count(), 2u);
    EXPECT_EQ(out.ByteCount(), 65536);
    EXPECT_FALSE(out.AllowsAliasing());
}

TEST_F(StreamTest, InputStreamWalksThePieces) {
    IOSlice s;
    const std::vector<std::string> parts = {pattern(10, 1), pattern(20, 2), pattern(30, 3)};
    for (const std::string& part : parts) {
        IOSlice piece;
        piece.append_user_data(const_cast<char*>(part.data()), part.size(), nullptr, nullptr);
        s.append(std::move(piece));
    }
    ASSERT_EQ(s.piece_count(), 3u);

    IOSliceAsZeroCopyInputStream in(s);
    in.BackUp(5);  // before the first Next: nothing
    EXPECT_EQ(in.ByteCount(), 0);
    const void* data = nullptr;
    int size = 0;
    for (const std::string& part : parts) {
        ASSERT_TRUE(in.Next(&data, &size));
        EXPECT_EQ(std::string(static_cast<const char*>(data), size), part);
    }
    EXPECT_FALSE(in.Next(&data, &size));
    EXPECT_EQ(in.ByteCount(), 60);

    IOSliceAsZeroCopyInputStream again(s);
    ASSERT_TRUE(again.Next(&data, &size));
    ASSERT_TRUE(again.Next(&data, &size));
    again.BackUp(7);
    EXPECT_EQ(again.ByteCount(), 23);
    ASSERT_TRUE(again.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), parts[1].substr(13));
    EXPECT_ASSERTION_FAILS(
        {
            again.BackUp(7);  // the last Next handed out 7 bytes: fine
            again.BackUp(1);  // not directly after a Next
        },
        "_count >= 0 && _count <= last_next_size_");
    IOSliceAsZeroCopyInputStream over(s);
    ASSERT_TRUE(over.Next(&data, &size));
    EXPECT_ASSERTION_FAILS(over.BackUp(11), "_count >= 0 && _count <= last_next_size_");
}

TEST_F(StreamTest, InputStreamSkip) {
    IOSlice s;
    s.append(pattern(100));
    IOSlice tail;
    tail.append_user_data(const_cast<char*>("0123456789"), 10, nullptr, nullptr);
    s.append(std::move(tail));
    const void* data = nullptr;
    int size = 0;

    IOSliceAsZeroCopyInputStream fresh(s);
    EXPECT_TRUE(fresh.Skip(0));
    EXPECT_EQ(fresh.ByteCount(), 0);
    ASSERT_TRUE(fresh.Next(&data, &size));
    EXPECT_EQ(size, 100);

    IOSliceAsZeroCopyInputStream into_second(s);
    EXPECT_TRUE(into_second.Skip(103));
    ASSERT_TRUE(into_second.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "3456789");

    // Ending exactly at the end is a complete skip.
    IOSliceAsZeroCopyInputStream whole(s);
    EXPECT_TRUE(whole.Skip(110));
    EXPECT_EQ(whole.ByteCount(), 110);
    EXPECT_FALSE(whole.Next(&data, &size));

    IOSliceAsZeroCopyInputStream past(s);
    EXPECT_FALSE(past.Skip(111));
    EXPECT_EQ(past.ByteCount(), 110);
}

google::protobuf::Struct sample_message() {
    google::protobuf::Struct message;
    auto& fields = *message.mutable_fields();
    for (int i = 0; i < 300; ++i) {
        google::protobuf::Value& value = fields["key-" + std::to_string(i)];
        if (i % 3 == 0) {
            // string fields hold UTF-8: printable ASCII only
            std::string text = pattern(static_cast<size_t>(i) * 37, i);
            for (char& c : text) {
                c = static_cast<char>(' ' + (static_cast<unsigned char>(c) % 95));
            }
            value.set_string_value(text);
        } else if (i % 3 == 1) {
            value.set_number_value(i * 1.5);
        } else {
            auto* list = value.mutable_list_value();
            for (int j = 0; j < i % 11; ++j) {
                list->add_values()->set_bool_value(j % 2 == 0);
            }
        }
    }
    return message;
}

TEST_F(StreamTest, MessageRoundTripsThroughBothStreams) {
#if defined(VORN_SANITIZER_THREAD)
    // google::protobuf::Struct is compiled into the system's protobuf library without the
    // sanitizer, while its map's inline code here is compiled with it: the two disagree.
    GTEST_SKIP() << "a message type of the uninstrumented protobuf library";
#endif
    const google::protobuf::Struct message = sample_message();
    const std::string expected = message.SerializeAsString();
    ASSERT_GT(expected.size(), 3 * ioslice::kDefaultBlockSize);

    IOSlice s;
    s.append("head");  // the stream appends behind what the slice holds
    {
        IOSliceAsZeroCopyOutputStream out(&s);
        ASSERT_TRUE(message.SerializeToZeroCopyStream(&out));
        EXPECT_EQ(out.ByteCount(), static_cast<int64_t>(expected.size()));
    }
    EXPECT_EQ(s.size(), 4 + expected.size());
    EXPECT_EQ(s.pop_front(4), 4u);
    EXPECT_TRUE(s.equals(IOPiece(expected)));

    google::protobuf::Struct parsed;
    {
        IOSliceAsZeroCopyInputStream in(s);
        ASSERT_TRUE(parsed.ParseFromZeroCopyStream(&in));
        EXPECT_EQ(in.ByteCount(), static_cast<int64_t>(expected.size()));
    }
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, message));
}

TEST_F(StreamTest, MessageParsesFromManySmallPieces) {
    google::protobuf::FileDescriptorProto message;
    google::protobuf::FileDescriptorProto::descriptor()->file()->CopyTo(&message);
    const std::string bytes = message.SerializeAsString();

    // Pieces of 1 to 64 bytes, each in a block of its own, so that fields straddle pieces.
    std::vector<size_t> lengths;
    for (size_t i = 0, total = 0; total < bytes.size(); ++i) {
        lengths.push_back(1 + (i * 29) % 64);
        total += lengths.back();
    }
    IOSlice s = separate_pieces(bytes, lengths);
    ASSERT_GT(s.piece_count(), 100u);
    ASSERT_TRUE(s.equals(IOPiece(bytes)));

    google::protobuf::FileDescriptorProto parsed;
    IOSliceAsZeroCopyInputStream in(s);
    ASSERT_TRUE(parsed.ParseFromZeroCopyStream(&in));
    EXPECT_EQ(parsed.SerializeAsString(), bytes);
}

}  // namespace
}  // namespace zumet::vorn::common
