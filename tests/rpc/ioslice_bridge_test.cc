// IOSlice <-> IOBuf bridges and the IOBuf forms of CRC-32C.
#include "rpc/ioslice_bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "rpc/crc32c_iobuf.h"

namespace zumet::vorn::common::buffer {
namespace {

// Counts blocks freed through FreeBytes. The tests that read it set it to 0 first, because it is
// shared by the whole binary.
int g_freed = 0;
void FreeBytes(void* data) {
    ++g_freed;
    delete[] static_cast<char*>(data);
}

// Byte i is seed + 13 * i, cut to 8 bits, so Pattern(3, 1) is 1, 14, 27. Different seeds give
// different bytes at the same position, which exposes swapped or misplaced blocks.
std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(seed + i * 13);
    }
    return s;
}

// An IOBuf of one user-data block per part, so that the parts stay separate backing blocks.
rpc::IOBuf BlocksOf(const std::vector<std::string>& parts) {
    rpc::IOBuf buf;
    for (const std::string& part : parts) {
        // The buffer takes over this allocation and gives it back through FreeBytes, whose
        // delete[] matches the new[] here. A part may be empty, and the append must still succeed.
        char* data = new char[part.size()];
        std::memcpy(data, part.data(), part.size());
        EXPECT_EQ(buf.append_user_data(data, part.size(), &FreeBytes), 0);
    }
    return buf;
}

TEST(IOSliceBridge, EmptyBuffersStayEmpty) {
    EXPECT_TRUE(CopyFromIOBuf(rpc::IOBuf()).empty());
    EXPECT_TRUE(RefFromIOBuf(rpc::IOBuf()).empty());
    EXPECT_TRUE(CopyToIOBuf(IOSlice()).empty());
}

TEST(IOSliceBridge, RefSharesEveryBackingBlockAndReleasesEachOnce) {
    g_freed = 0;
    IOSlice slice;
    std::vector<const char*> addresses;
    {
        rpc::IOBuf buf = BlocksOf({Pattern(1000, 1), Pattern(5000, 2), Pattern(300, 3)});
        ASSERT_EQ(buf.backing_block_num(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            addresses.push_back(buf.backing_block(i).data());
        }
        // Equal addresses below show that the bytes are shared, not copied. The inner scope then
        // destroys buf, so only the slice keeps the blocks alive.
        slice = RefFromIOBuf(buf);
        ASSERT_EQ(slice.backing_block_num(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(slice.backing_block(i).data, addresses[i]);
            EXPECT_EQ(slice.backing_block(i).size, buf.backing_block(i).size());
        }
    }
    // The source is gone; the holders keep the bytes.
    EXPECT_EQ(g_freed, 0);
    EXPECT_TRUE(slice.equals(IOPiece(Pattern(1000, 1) + Pattern(5000, 2) + Pattern(300, 3))));

    // Cutting across the second piece shares it between two slices.
    IOSlice front;
    // The 3000 bytes are all 1000 of the first block and 2000 of the second. The slice keeps the
    // other 3000 of the second and the 300 of the third, so clearing it frees just the third.
    // Clearing front then frees the first two, bringing the count to 3.
    slice.cutn(&front, 3000);
    EXPECT_EQ(front.size(), 3000u);
    slice.clear();
    EXPECT_EQ(g_freed, 1) << "only the third block had no other owner";
    front.clear();
    EXPECT_EQ(g_freed, 3);
}

TEST(IOSliceBridge, RefToIOBufSharesCountedPiecesAndCopiesUncountedOnes) {
    g_freed = 0;
    // Static, and appended below with no deleter, so the slice has no way to keep these bytes
    // alive. RefToIOBuf therefore has to copy them.
    static char uncounted[] = "owner-managed";
    rpc::IOBuf buf;
    std::vector<const char*> counted;
    {
        IOSlice slice;
        for (const std::string& part : {Pattern(4000, 1), Pattern(70000, 2)}) {
            char* data = new char[part.size()];
            std::memcpy(data, part.data(), part.size());
            slice.append_user_data(data, part.size(), &FreeBytes, data);
            counted.push_back(data);
        }
        slice.append_user_data(uncounted, std::strlen(uncounted), nullptr, nullptr);
        IOSlice tail;
        ASSERT_EQ(tail.append(Pattern(100, 3)), 0);
        slice.append(tail);
        slice.pop_front(10);  // a run that starts inside its block

        buf = RefToIOBuf(slice);
        // Four blocks are expected, of 3990, 70000, 13 and 100 bytes. The first starts 10 bytes
        // into its allocation, yet FreeBytes must still get the original pointer when the last
        // reference goes.
        ASSERT_EQ(buf.backing_block_num(), slice.backing_block_num());
        EXPECT_EQ(buf.backing_block(0).data(), counted[0] + 10);
        EXPECT_EQ(buf.backing_block(1).data(), counted[1]);
        EXPECT_NE(buf.backing_block(2).data(), uncounted) << "owner-managed bytes are copied";
        EXPECT_EQ(buf.backing_block(3).data(), slice.backing_block(3).data);
        EXPECT_EQ(buf.to_string(), slice.to_string());
    }
    // The slice is gone; the IOBuf keeps the counted blocks.
    EXPECT_EQ(g_freed, 0);
    EXPECT_EQ(buf.to_string(),
              Pattern(4000, 1).substr(10) + Pattern(70000, 2) + uncounted + Pattern(100, 3));
    buf.clear();
    // Two, because only the counted pieces were given FreeBytes; the copied text and the tail
    // block do not touch the counter.
    EXPECT_EQ(g_freed, 2);
    EXPECT_TRUE(RefToIOBuf(IOSlice()).empty());
}

TEST(IOSliceBridge, CopiesRoundTrip) {
    IOSlice slice;
    slice.append(Pattern(70000, 4));
    slice.append(Pattern(10, 5));
    const rpc::IOBuf copy = CopyToIOBuf(slice);
    EXPECT_TRUE(copy.equals(slice.to_string()));
    // A different first address shows that the bytes were really copied, which equal contents
    // alone would not.
    EXPECT_NE(copy.fetch1(), static_cast<const void*>(slice.fetch1()));
    const IOSlice back = CopyFromIOBuf(copy);
    EXPECT_TRUE(back.equals(slice));
}

TEST(Crc32cIOBuf, MatchesTheSliceOfTheSameBytes) {
    crc32_init();
    // A fixed seed gives the same sequence on every run, so a failing round can be repeated.
    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::string> parts;
        std::string all;
        // One to five parts of 0 to 4999 bytes, so empty blocks, and even a wholly empty buffer,
        // can occur.
        for (int i = 0, n = 1 + static_cast<int>(rng() % 5); i < n; ++i) {
            parts.push_back(Pattern(rng() % 5000, round + i));
            all += parts.back();
        }
        const rpc::IOBuf buf = BlocksOf(parts);
        IOSlice slice;
        slice.append(all);
        const uint32_t seed = static_cast<uint32_t>(rng());
        EXPECT_EQ(crc32c(seed, buf), crc32c(seed, slice));
        EXPECT_EQ(crc32v(buf), crc32v(IOPiece(all)));
        // Offsets and lengths may go up to 9 past the total size, so ranges that start or end
        // beyond the data are compared too. Adding 10 also keeps the modulus from being zero when
        // all is empty.
        const uint32_t offset = static_cast<uint32_t>(rng() % (all.size() + 10));
        const uint32_t length = static_cast<uint32_t>(rng() % (all.size() + 10));
        EXPECT_EQ(crc32c(seed, buf, offset, length), crc32c(seed, slice, offset, length));
        EXPECT_EQ(crc32v(buf, offset, length), crc32v(slice, offset, length));
        const uint32_t block = 1 + static_cast<uint32_t>(rng() % 3000);
        // Both vectors start with an element, so the two forms must also treat existing contents
        // alike.
        std::vector<uint32_t> from_buf = {7};
        std::vector<uint32_t> from_slice = {7};
        EXPECT_EQ(CRC32Blocks(buf, block, &from_buf), CRC32Blocks(slice, block, &from_slice));
        EXPECT_EQ(from_buf, from_slice);
    }
    // A fixed result catches an error that both forms share, and the split makes the running
    // checksum cross a block boundary.
    EXPECT_EQ(crc32v(BlocksOf({"12345", "6789"})), 0x58E3FA20u);
    // With no bytes to read, the seed comes back unchanged even though a length of 10 is asked
    // for.
    EXPECT_EQ(crc32c(99, rpc::IOBuf(), 0, 10), 99u);
}

}  // namespace
}  // namespace zumet::vorn::common::buffer
